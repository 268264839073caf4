#include "harness/vboxcheckpoint.h"

#include <cstring>

#include "harness/vboxlogging.h"
#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/syscalls.h"
#include "lib/util.h"

const char* const kCheckpointFile = "vbox_checkpoint.xml";
const char* const kWebApiFile = "vbox_webapi.xml";
const char* const kRemoteDesktopFile = "vbox_remote_desktop.xml";

namespace {

// Writes text to "<path>.tmp", flushes and syncs it. Returns 0 or the error
// of the first step that failed; the stream is closed either way.
int write_synced(const char* tmp, const char* text) {
    FILE* f = talox_fopen(tmp, "w");
    if (!f) return ERR_FOPEN;
    const size_t n = strlen(text);
    int retval = 0;
    if (sys_calls.fwrite(text, 1, n, f) != n) {
        retval = ERR_FWRITE;
    } else if (sys_calls.fflush(f)) {
        retval = ERR_FFLUSH;
    } else if (sys_calls.fsync(fileno(f))) {
        retval = ERR_FSYNC;
    }
    if (sys_calls.fclose(f) && !retval) retval = ERR_FWRITE;
    return retval;
}

// Replaces path with text through a temporary file renamed over it, so a
// crash or a full disk leaves the old file whole. On failure the temporary
// file is removed.
int replace_file(const char* path, const char* text) {
    char tmp[1024];
    snprintf(tmp, sizeof(tmp), "%s.tmp", path);
    int retval = write_synced(tmp, text);
    if (!retval && sys_calls.rename(tmp, path)) retval = ERR_RENAME;
    if (retval) {
        sys_calls.unlink(tmp);
        vboxlog_msg("VBOX_CHECKPOINT::write(): can't write %s (%d)", path, retval);
    }
    return retval;
}

// Publishes a host port once: an existing port file is never rewritten.
int write_port_file(const char* path, const char* root, int port) {
    if (talox_file_exists(path)) return 0;
    char buf[256];
    snprintf(buf, sizeof(buf), "<%s>\n  <host_port>%d</host_port>\n</%s>\n", root, port, root);
    return replace_file(path, buf);
}

}  // namespace

void VBOX_CHECKPOINT::clear() {
    elapsed_time = 0;
    cpu_time = 0;
    webapi_port = 0;
    remote_desktop_port = 0;
}

int VBOX_CHECKPOINT::parse() {
    FILE* f = talox_fopen(kCheckpointFile, "r");
    if (!f) return ERR_FOPEN;
    const int retval = parse(f);
    fclose(f);
    return retval;
}

int VBOX_CHECKPOINT::parse(FILE* f) {
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    if (!xp.parse_start("vbox_checkpoint")) return ERR_XML_PARSE;
    while (!xp.get_tag()) {
        if (xp.item_is_tag) {
            if (!strcmp(xp.current_item, "/vbox_checkpoint")) return 0;
            if (xp.parse_double("elapsed_time", elapsed_time) ||
                xp.parse_double("cpu_time", cpu_time) || xp.parse_int("webapi_port", webapi_port) ||
                xp.parse_int("remote_desktop_port", remote_desktop_port)) {
                continue;
            }
        }
        vboxlog_msg("VBOX_CHECKPOINT::parse(): unexpected text %s", xp.current_item);
    }
    return ERR_XML_PARSE;
}

int VBOX_CHECKPOINT::write() {
    // %f of a double can run to over 300 digits; room for two and the tags.
    char buf[2048];
    snprintf(buf, sizeof(buf),
             "<vbox_checkpoint>\n"
             "    <elapsed_time>%f</elapsed_time>\n"
             "    <cpu_time>%f</cpu_time>\n"
             "    <webapi_port>%d</webapi_port>\n"
             "    <remote_desktop_port>%d</remote_desktop_port>\n"
             "</vbox_checkpoint>\n",
             elapsed_time, cpu_time, webapi_port, remote_desktop_port);
    int retval = replace_file(kCheckpointFile, buf);
    const int r1 = write_port_file(kWebApiFile, "webapi", webapi_port);
    const int r2 = write_port_file(kRemoteDesktopFile, "remote_desktop", remote_desktop_port);
    if (!retval) retval = r1 ? r1 : r2;
    return retval;
}

int VBOX_CHECKPOINT::update(double elapsed, double cpu) {
    elapsed_time = elapsed;
    cpu_time = cpu;
    return write();
}
