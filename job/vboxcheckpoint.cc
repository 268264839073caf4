/*
 * Turns a small record of run times and host ports into files and back, and does the same for a
 * task's finish in a short text file. Each write replaces the checkpoint, while a port file is
 * left alone once it exists, so the ports have to be set before the first write(). The finish
 * functions share no state with the record; the reader undoes the layout that the writer puts
 * down.
 */
#include "job/vboxcheckpoint.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "job/vboxlogging.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/proc_util.h"
#include "lib/syscalls.h"
#include "lib/util.h"

const char* const kCheckpointFile = "vbox_checkpoint.xml";
const char* const kWebApiFile = "vbox_webapi.xml";
const char* const kRemoteDesktopFile = "vbox_remote_desktop.xml";
const char* const kFinishFile = "vbox_finish.txt";

namespace {

// Replaces path with text so that a crash or a full disk leaves the old file
// whole; a failure is logged.
int replace_file(const char* path, const char* text) {
    int retval = talox_replace_file(path, text);
    if (retval) vboxlog_msg("VBOX_CHECKPOINT::write(): can't write %s (%d)", path, retval);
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

// Nothing is cleared first, so an element missing from the file leaves its field as it was. Only
// the end tag gives success.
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
    // The checkpoint's own error wins over a port file's: results 0, 0 and -105 return -105, while
    // -109, 0 and -105 return -109.
    if (!retval) retval = r1 ? r1 : r2;
    return retval;
}

int VBOX_CHECKPOINT::update(double elapsed, double cpu) {
    elapsed_time = elapsed;
    cpu_time = cpu;
    return write();
}

int gw_record_finish(const GW_RECORDED_FINISH& f) {
    std::string text = std::to_string(f.status) + "\n";
    // The message goes last and gets no closing newline, so it may hold newlines itself: status 0
    // with the notice "done" becomes "0\n1\ndone".
    if (f.has_message) text += std::string(f.is_notice ? "1" : "0") + "\n" + f.message;
    int retval = talox_replace_file(kFinishFile, text);
    if (retval)
        vboxlog_msg("ERROR: Could not record the task's finish in %s (%d).", kFinishFile, retval);
    return retval;
}

int gw_read_recorded_finish(GW_RECORDED_FINISH& f) {
    std::string text;
    if (read_file_string(kFinishFile, text) != 0) return ERR_FOPEN;
    size_t nl = text.find('\n');
    std::string first = text.substr(0, nl);
    char* end = nullptr;
    // strtol sets errno on overflow but never resets it, so a stale value would refuse a good
    // number. An empty line needs its own check below because *end is null there too.
    errno = 0;
    long status = strtol(first.c_str(), &end, 10);
    if (first.empty() || *end || errno || status < -2147483647L - 1 || status > 2147483647L) {
        return ERR_XML_PARSE;
    }
    // f is touched only once the status is known to be good; the reset drops any message it held
    // before.
    f = GW_RECORDED_FINISH();
    f.status = static_cast<int>(status);
    // An empty message still counts as one: in "0\n1\n" nl is 1 and the size 4, so has_message is
    // set, and the text after nl2 = 3 is empty.
    if (nl == std::string::npos || nl + 1 >= text.size()) return 0;
    f.has_message = true;
    f.is_notice = text[nl + 1] == '1';
    size_t nl2 = text.find('\n', nl + 1);
    f.message = nl2 == std::string::npos ? "" : text.substr(nl2 + 1);
    return 0;
}
