#include "harness/guestwarden_triggers.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

#include "job/vboxlogging.h"
#include "lib/error_numbers.h"
#include "lib/filesys.h"
#include "lib/str_util.h"
#include "lib/util.h"
#include "runtime/talox_api.h"

// The path is relative, so the process must run in the slot directory. The extern declaration in
// the header gives this constant external linkage; a namespace-scope const is otherwise local to
// its file.
const char* const kSharedDir = "shared";

namespace {

// The next piece of text as fgets with a buffer of `size` would read it.
bool next_line(const std::string& text, size_t& pos, size_t size, std::string& line) {
    if (pos >= text.size()) return false;
    size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    // A piece holds at most size - 1 characters, as fgets keeps one for the terminator. With size
    // 256, a 300-character line comes back as 255 characters, then as the other 45 with the
    // newline.
    if (end - pos > size - 1) end = pos + size - 1;
    line = text.substr(pos, end - pos);
    pos = end;
    return true;
}

// atoi's reading of a line, with a value beyond int's range held at its
// bounds instead of left undefined.
int line_number(const std::string& line) {
    // Text without leading digits gives 0, and strtol itself saturates at the bounds of long. So
    // "3000000000" ends as INT_MAX whether long has 32 or 64 bits.
    long v = strtol(line.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

std::string shared_path(const std::string& name) { return std::string(kSharedDir) + "/" + name; }

bool present_in_shared(const std::string& name) {
    // An empty name means the job sets no such file. Without that test the path would be
    // "shared/", the directory itself, which exists.
    return !name.empty() && talox_file_or_symlink_exists(shared_path(name).c_str());
}

const char* refusal_text(int r) {
    switch (r) {
        case ERR_SYMLINK:
            return "it is a symbolic link";
        case ERR_INVALID_PARAM:
            return "it is not a regular file";
        case ERR_NOT_UNIQUE:
            return "it has more than one link";
        case ERR_BAD_FILENAME:
            return "its name is not a plain file name";
        default:
            return taloxerror(r);
    }
}

// A guest may keep a refused file in place for the whole run: its refusal is
// logged once per name and reason, not every pass.
void log_refusal(const std::string& name, int r) {
    static std::set<std::pair<std::string, int>> logged;
    if (!logged.insert({name, r}).second) return;
    vboxlog_msg("WARNING: Refused to read 'shared/%s': %s; it counts as absent.",
                vboxlog_escape(name).c_str(), refusal_text(r));
}

// Reads a guest file within the bound, logging a refusal or a cut. 0 or the
// reader's error (ERR_NOT_FOUND is not logged).
int read_guest_file(const std::string& name, std::string& text, size_t limit, bool tail) {
    bool cut = false;
    int r = read_regular_file_in_dir(kSharedDir, name.c_str(), text, limit, tail, &cut);
    if (r && r != ERR_NOT_FOUND) {
        log_refusal(name, r);
    } else if (cut) {
        vboxlog_msg("WARNING: 'shared/%s' is longer than %lu bytes; only those were read.",
                    vboxlog_escape(name).c_str(), static_cast<unsigned long>(limit));
    }
    return r;
}

// A trigger file is there only when it can be read: one the harness refuses
// (a link, a second link to a file elsewhere, a name with "/") counts as
// absent, or a guest could end the run with a file it never wrote.
bool usable_in_shared(const std::string& name) {
    if (name.empty()) return false;
    std::string ignored;
    int r = read_regular_file_in_dir(kSharedDir, name.c_str(), ignored, 0, false);
    if (r && r != ERR_NOT_FOUND) log_refusal(name, r);
    return r == 0;
}

bool name_usable(const std::string& name) {
    if (gw_is_safe_trigger_name(name)) return true;
    vboxlog_msg(
        "WARNING: Ignoring guest file name '%.255s': not a plain file name of at most 255 "
        "characters.",
        vboxlog_escape(name).c_str());
    return false;
}

// Reads a completion or temporary-exit file; false when it can't be used.
bool read_trigger_file(const std::string& name, GW_TRIGGER_INFO& info) {
    std::string text;
    if (read_guest_file(name, text, kTriggerMessageLimit, false)) return false;
    info = gw_parse_trigger_text(text);
    return true;
}

void send_trickle(const std::string& name) {
    const std::string shown = vboxlog_escape(name);
    vboxlog_msg("Reporting a trickle. (%s)", shown.c_str());
    std::string body;
    if (read_guest_file(name, body, kTrickleBodyLimit, false)) {
        vboxlog_msg("ERROR: can't read trickle trigger file %s", shown.c_str());
    } else {
        int r = talox_send_trickle_up(name.c_str(), body.c_str());
        if (r) vboxlog_msg("talox_send_trickle_up() failed: %s (%d)", taloxerror(r), r);
    }
    // A directory can't be deleted as a file: leave it rather than retry.
    if (!is_dir(shared_path(name).c_str())) talox_delete_file(shared_path(name).c_str());
}

void check_upload(VBOX_INTERMEDIATE_UPLOAD& up) {
    if (up.done) return;
    const std::string shown = vboxlog_escape(up.file);
    if (up.requested) {
        if (talox_upload_status(up.file) == 0) {
            vboxlog_msg("Intermediate file uploaded. (%s)", shown.c_str());
            up.done = true;
        }
        return;
    }
    std::string ignored;
    int refused = read_regular_file_in_dir(kSharedDir, up.file.c_str(), ignored, 0, false);
    if (refused) {
        vboxlog_msg("WARNING: Refused to upload 'shared/%s': %s.", shown.c_str(),
                    refusal_text(refused));
        up.done = true;
        return;
    }
    vboxlog_msg("Reporting an intermediate file. (%s)", shown.c_str());
    int r = talox_upload_file(up.file);
    if (r) {
        vboxlog_msg("talox_upload_file() failed: %s", taloxerror(r));
        up.done = true;
    } else {
        up.requested = true;
    }
}

}  // namespace

// For "7\n1\nDisk full\n" this gives number 7, the notice flag set and the message "Disk full\n".
// With only "7\n" there is no notice line, which lets the callers keep their earlier flag.
GW_TRIGGER_INFO gw_parse_trigger_text(const std::string& text) {
    GW_TRIGGER_INFO info;
    size_t pos = 0;
    std::string line;
    if (next_line(text, pos, 1024, line)) info.number = line_number(line);
    if (next_line(text, pos, 1024, line)) {
        info.has_notice_line = true;
        info.is_notice = line_number(line) != 0;
    }
    // next_line never moves pos past the end, so substr can't throw and gives an empty message
    // when nothing is left.
    info.message = text.substr(pos);
    return info;
}

double gw_parse_fraction_done(const std::string& text) {
    double value = 0;
    size_t pos = 0;
    std::string line;
    while (next_line(text, pos, 256, line)) {
        double x;
        // A line that is no number leaves the last good value: "0.25\n0.5\nabc\n" gives 0.5. A
        // tail that starts in mid-line may yield a wrong first number, but the complete lines
        // after it replace that.
        if (sscanf(line.c_str(), "%lf", &x) == 1) value = x;
    }
    if (!(value > 0)) return 0;  // NaN too
    return value > 1 ? 1 : value;
}

bool gw_is_safe_trigger_name(const std::string& name) {
    // An embedded NUL is refused because c_str() would end there, and the path opened would differ
    // from the name checked.
    return !name.empty() && name.size() <= kTriggerNameLimit &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
           name != "." && name != "..";
}

bool completion_file_exists(VBOX_VM& vm) { return usable_in_shared(vm.completion_trigger_file); }

bool read_completion_file_info(unsigned long& exit_code, bool& is_notice, std::string& message,
                               VBOX_VM& vm) {
    exit_code = 0;
    message.clear();
    GW_TRIGGER_INFO info;
    if (!read_trigger_file(vm.completion_trigger_file, info)) return false;
    exit_code = info.number != 0 ? 1 : 0;
    if (info.has_notice_line) is_notice = info.is_notice;
    message = info.message;
    return true;
}

bool temporary_exit_file_exists(VBOX_VM& vm) {
    return usable_in_shared(vm.temporary_exit_trigger_file);
}

bool read_temporary_exit_file_info(int& temp_delay, bool& is_notice, std::string& message,
                                   VBOX_VM& vm) {
    temp_delay = 0;
    message.clear();
    GW_TRIGGER_INFO info;
    if (!read_trigger_file(vm.temporary_exit_trigger_file, info)) return false;
    // A delay is never negative: the client would restart at once.
    temp_delay = info.number < 0 ? 0 : info.number;
    if (info.has_notice_line) is_notice = info.is_notice;
    message = info.message;
    return true;
}

int delete_temporary_exit_trigger_file(VBOX_VM& vm) {
    // Call this only after temporary_exit_file_exists has answered true: with an empty name the
    // path would be the shared directory itself.
    return talox_delete_file(shared_path(vm.temporary_exit_trigger_file).c_str());
}

void read_fraction_done(double& fraction_done, VBOX_VM& vm) {
    // Read every pass: reading only the tail is the rule, not a cut, and a
    // file that can't be used counts as absent without a line a second.
    std::string text;
    if (read_regular_file_in_dir(kSharedDir, vm.fraction_done_filename.c_str(), text,
                                 kProgressTailBytes, true, nullptr)) {
        return;
    }
    // A file that was read but holds no number sets 0, whereas one that could not be read keeps
    // the previous value.
    fraction_done = gw_parse_fraction_done(text);
}

void check_trickle_triggers(VBOX_VM& vm) {
    for (const std::string& name : vm.trickle_trigger_files) {
        // Presence is tested first, so an unusable name is logged only once something exists at
        // its path.
        if (!present_in_shared(name) || !name_usable(name)) continue;
        send_trickle(name);
    }
}

void check_intermediate_uploads(VBOX_VM& vm) {
    // Taken by reference, because the flags set here and in check_upload must persist in vm until
    // the next call.
    for (VBOX_INTERMEDIATE_UPLOAD& up : vm.intermediate_upload_files) {
        if (up.done || !present_in_shared(up.file)) continue;
        if (!name_usable(up.file)) {
            up.done = true;
            continue;
        }
        check_upload(up);
    }
}

GW_FILE_LOOK gw_look_at_guest_file(const std::string& name) {
    GW_FILE_LOOK look;
    look.present = present_in_shared(name);
    if (look.present && (file_size(shared_path(name).c_str(), look.size) ||
                         file_mtime(shared_path(name).c_str(), look.mtime))) {
        look.size = look.mtime = -1;  // a dangling link: its refusal comes when it is read
    }
    return look;
}

bool gw_guest_file_settled(const std::string& name, GW_FILE_LOOK& before) {
    GW_FILE_LOOK now = gw_look_at_guest_file(name);
    bool settled = now.present && now == before;
    if (now.present && !settled && before.present)
        vboxlog_msg(
            "'shared/%s' is still being written; it is read once it stays the same for a pass.",
            name.c_str());
    before = now;
    return settled;
}

std::vector<GW_FILE_LOOK> gw_look_at_trickle_triggers(VBOX_VM& vm) {
    std::vector<GW_FILE_LOOK> looks;
    for (const std::string& name : vm.trickle_trigger_files)
        looks.push_back(gw_look_at_guest_file(name));
    return looks;
}

void check_settled_trickle_triggers(VBOX_VM& vm, std::vector<GW_FILE_LOOK> before) {
    before.resize(vm.trickle_trigger_files.size());
    for (size_t i = 0; i < before.size(); ++i) {
        const std::string& name = vm.trickle_trigger_files[i];
        if (!present_in_shared(name) || !name_usable(name)) continue;
        if (gw_guest_file_settled(name, before[i])) send_trickle(name);
    }
}

void check_trickle_period(double& elapsed_time, double& trickle_period, double& last_report) {
    // With a period of 3600 and a last report at 7200, a call at 10799 waits and one at 10800
    // sends. A period of 0 would send on every call while the time does not go back, so a caller
    // for which 0 means no trickles must test that itself.
    if (elapsed_time - last_report < trickle_period) return;
    // Set before sending, so a failed send is not repeated until another full period has passed.
    last_report = elapsed_time;
    vboxlog_msg("Status Report: Trickle-Up Event.");
    char text[256];
    snprintf(text, sizeof text, "<cpu_time>%f</cpu_time>", elapsed_time);
    int r = talox_send_trickle_up("cpu_time", text);
    if (r) vboxlog_msg("Sending Trickle-Up Event failed (%d).", r);
}

void check_trickle_period(double& elapsed_time, double& trickle_period) {
    // Shared by all callers of this overload for the life of the process. As it starts at 0, a
    // first call with elapsed_time already beyond one period sends at once.
    static double last_trickle_report_time = 0;
    check_trickle_period(elapsed_time, trickle_period, last_trickle_report_time);
}
