/*
 * Formats progress values and the fields of talox_status as a small XML document, reads such a
 * document back, and names and maps a block file that two programs can share. Writer and reader
 * are tied together only by the tag names, so a tag changed in one has to change in the other.
 * Both mapping functions build the file name through get_shmem_name; two processes therefore meet
 * only when they pass the same program name, obtain the same slot and run in the same directory.
 */
#include "runtime/graphics.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/util.h"
#include "records/app_init_data.h"
#include "runtime/app_ipc.h"
#include "runtime/talox_api.h"

namespace {

const char kStatusFile[] = "graphics_status.xml";

// Reads the <talox_status> block up to its end tag; false if the input ends.
bool parse_status_block(XML_PARSER& xp, TALOX_STATUS& s) {
    int v;
    // A tag that matches none of the names is passed over, and a field that doesn't appear keeps
    // the value it had on entry.
    while (!xp.get_tag()) {
        if (!xp.is_tag()) continue;
        if (xp.match_tag("/talox_status")) return true;
        if (xp.parse_int("no_heartbeat", v))
            s.no_heartbeat = v;
        else if (xp.parse_int("suspended", v))
            s.suspended = v;
        else if (xp.parse_int("quit_request", v))
            s.quit_request = v;
        else if (xp.parse_int("abort_request", v))
            s.abort_request = v;
        else if (xp.parse_int("network_suspended", v))
            s.network_suspended = v;
    }
    return false;
}

int parse_status_document(XML_PARSER& xp, double* update_time, double* cpu_time,
                          double* elapsed_time, double* fraction_done, TALOX_STATUS* status) {
    if (!xp.parse_start("graphics_status")) return ERR_XML_PARSE;
    while (!xp.get_tag()) {
        if (!xp.is_tag()) continue;
        if (xp.match_tag("/graphics_status")) return 0;
        if (xp.match_tag("talox_status")) {
            // The block is consumed through its own end tag, so the outer loop goes on with the
            // next sibling; failure here means that the input ended inside the block.
            if (!parse_status_block(xp, *status)) return ERR_XML_PARSE;
            continue;
        }
        if (xp.parse_double("updated_time", *update_time)) continue;
        if (xp.parse_double("cpu_time", *cpu_time)) continue;
        if (xp.parse_double("elapsed_time", *elapsed_time)) continue;
        if (xp.parse_double("fraction_done", *fraction_done)) continue;
    }
    return ERR_XML_PARSE;
}

}  // namespace

// Written over in place each pass: the text keeps its length from one pass to
// the next, so the file is neither truncated nor reallocated.
int talox_write_graphics_status(double cpu_time, double elapsed_time, double fraction_done) {
    char text[1024];
    // Each flag is loaded on its own, so the five values need not belong to one instant.
    int n =
        snprintf(text, sizeof text,
                 "<graphics_status>\n"
                 "    <updated_time>%f</updated_time>\n"
                 "    <cpu_time>%f</cpu_time>\n"
                 "    <elapsed_time>%f</elapsed_time>\n"
                 "    <fraction_done>%f</fraction_done>\n"
                 "    <talox_status>\n"
                 "        <no_heartbeat>%d</no_heartbeat>\n"
                 "        <suspended>%d</suspended>\n"
                 "        <quit_request>%d</quit_request>\n"
                 "        <abort_request>%d</abort_request>\n"
                 "        <network_suspended>%d</network_suspended>\n"
                 "    </talox_status>\n"
                 "</graphics_status>\n",
                 dtime(), cpu_time, elapsed_time, fraction_done, talox_status.no_heartbeat.load(),
                 talox_status.suspended.load(), talox_status.quit_request.load(),
                 talox_status.abort_request.load(), talox_status.network_suspended.load());
    // snprintf returns the length the full text would have had, which huge values can push past
    // the buffer. With n = 1200 only 1023 bytes are written, and the reader then misses the end
    // tag and reports ERR_XML_PARSE.
    if (n > 0)
        talox_overwrite_file(kStatusFile, text, std::min(static_cast<size_t>(n), sizeof text - 1));
    return 0;
}

int talox_parse_graphics_status(double* update_time, double* cpu_time, double* elapsed_time,
                                double* fraction_done, TALOX_STATUS* status) {
    FILE* f = talox_fopen(kStatusFile, "r");
    if (!f) return ERR_FOPEN;
    *update_time = *cpu_time = *elapsed_time = *fraction_done = 0;
    *status = TALOX_STATUS();
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    // The result is held back so that the file is closed on failure as well as on success.
    int rc = parse_status_document(xp, update_time, cpu_time, elapsed_time, fraction_done, status);
    fclose(f);
    return rc;
}

void get_shmem_name(const char* prog_name, char* shmem_name) {
    APP_INIT_DATA aid;
    int slot = talox_get_init_data(aid) == 0 ? aid.slot : 0;
    // Program "demo" in slot 3 gives "talox_demo_3"; the bound of 256 is the buffer size that
    // callers must provide.
    snprintf(shmem_name, 256, "talox_%s_%d", prog_name, slot);
}

void* talox_graphics_make_shmem(const char* prog_name, int size) {
    char name[256];
    get_shmem_name(prog_name, name);
    void* p = nullptr;
    // The size is tested before the cast, which would turn -1 into an enormous unsigned length.
    if (size <= 0 || create_shmem_mmap(name, static_cast<unsigned long>(size), &p)) return nullptr;
    // Unlike the mode given at creation, chmod isn't reduced by the umask, so the group gets read
    // and write access.
    chmod(name, 0660);
    return p;
}

void* talox_graphics_get_shmem(const char* prog_name) {
    char name[256];
    get_shmem_name(prog_name, name);
    void* p = nullptr;
    // The block's size isn't reported, so the caller must already know its layout.
    if (attach_shmem_mmap(name, &p)) return nullptr;
    return p;
}
