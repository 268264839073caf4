/*
 * Finds the path behind a slot file's name. The logical name goes into the result first, so every
 * later return of 0 leaves a usable name there, replaced only when a link element parses.
 */
#include "lib/resolve.h"

#include <cstdio>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/parse.h"
#include "lib/util.h"

int talox_resolve_filename(const char* logical, char* physical, int len) {
    if (!logical || !physical || len < 1) return ERR_NULL;
    snprintf(physical, static_cast<size_t>(len), "%s", logical);
    if (is_symlink(logical)) return 0;
    FILE* f = talox_fopen(logical, "r");
    if (!f) return 0;
    char line[512];
    const char* p = fgets(line, sizeof(line), f);
    fclose(f);
    // parse_str leaves `physical` alone when the element is incomplete.
    if (p && strstr(line, "<soft_link>")) parse_str(line, "<soft_link>", physical, len);
    return 0;
}

int talox_resolve_filename_s(const char* logical, std::string& physical) {
    char buf[1024];
    const int retval = talox_resolve_filename(logical, buf, sizeof(buf));
    // On an error buf was never filled, so physical keeps its old value.
    if (retval) return retval;
    physical = buf;
    return 0;
}
