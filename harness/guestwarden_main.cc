// The guestwarden executable: the harness's entry and nothing else.
#include "harness/guestwarden.h"

int main(int argc, char** argv) { return guestwarden_main(argc, argv); }
