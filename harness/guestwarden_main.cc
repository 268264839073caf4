// The guestwarden executable: the harness's entry, and a word to a user who
// starts it by hand.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "harness/guestwarden.h"
#include "harness/guestwarden_check.h"
#include "lib/util.h"

namespace {

bool asks_for_information(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string w = argv[i];
        if (w == "-h" || w == "--help" || w == "-V" || w == "--version") return true;
    }
    return false;
}

// A client always writes init_data.xml into the slot before the start and
// never gives the harness a terminal: without both, someone typed the
// command, and the run about to start (with its files in this directory and a
// VM of its own) deserves a word first.
void tell_a_user_at_a_terminal(int argc, char** argv) {
    if (!isatty(STDIN_FILENO) || talox_file_exists("init_data.xml")) return;
    if (asks_for_information(argc, argv) || gw_check_requested(argc, argv)) return;
    char cwd[4096];
    if (!getcwd(cwd, sizeof cwd)) snprintf(cwd, sizeof cwd, ".");
    fprintf(
        stderr,
        "guestwarden: no init_data.xml here, so no client started this: running standalone in %s\n"
        "  (VM talox_standalone, the log in stderr.txt; Ctrl-C stops the harness but not the VM:\n"
        "  VBoxManage controlvm talox_standalone poweroff; VBoxManage unregistervm "
        "talox_standalone "
        "--delete). guestwarden --help lists the options.\n",
        cwd);
}

}  // namespace

int main(int argc, char** argv) {
    tell_a_user_at_a_terminal(argc, argv);
    return guestwarden_main(argc, argv);
}
