// The guest's trigger files in the slot's shared directory.
//
// The guest writes these files; it is not trusted with the host. Every file
// is therefore read only when it is a regular file directly inside "shared"
// (a symbolic link is never followed, a FIFO or device never opened), and
// what is read is bounded: a completion or temporary-exit message
// kTriggerMessageLimit bytes, a trickle body kTrickleBodyLimit bytes, the
// progress file its last 32 bytes. A file with a second link (a hard link to
// a file outside the slot) is refused too. A refusal or a cut is logged in
// one line (a refused trigger file once),
// except for the progress file, which is read every pass and simply counts
// as absent when it can't be used.
// Trickle and upload names that are not a single path component or are over
// 255 characters are refused with a log line, so a guest can't make the
// harness send, upload, delete or print a file outside the slot. Names and
// messages reach the log escaped (vboxlog_escape).
//
// Each reader is a pure text parser (gw_parse_*) plus a thin open-and-read.
// Worker thread only.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "controller/vbox_common.h"

extern const char* const kSharedDir;  // "shared"
constexpr size_t kTriggerMessageLimit = 4096;
constexpr size_t kTrickleBodyLimit = 65536;
constexpr size_t kProgressTailBytes = 32;
constexpr size_t kTriggerNameLimit = 255;

// A completion or temporary-exit file: line 1 a number (as atoi reads it,
// held within int's range), line 2 the
// notice flag, the rest (newlines kept) the message. Lines hold up to 1023
// characters; a longer one is read in pieces as separate lines.
struct GW_TRIGGER_INFO {
    int number = 0;
    bool has_notice_line = false;
    bool is_notice = false;
    std::string message;
};
GW_TRIGGER_INFO gw_parse_trigger_text(const std::string& text);

// The fraction done a progress file's text gives: the last line (of at most
// 255 characters) that reads as a number with "%lf", clamped to 0..1; 0 when
// none does.
double gw_parse_fraction_done(const std::string& text);

// True when `name` may be used for a guest file: a single path component
// (no "/", not "." or "..", not empty) of at most 255 characters.
bool gw_is_safe_trigger_name(const std::string& name);

// True when the job names a completion file and "shared/" + it can be read
// (a regular file with one link, its name a single component). A file the
// harness refuses counts as absent; the refusal is logged once per name and
// reason in the process.
bool completion_file_exists(VBOX_VM& vm);
// exit_code = 1 if line 1 is not 0, else 0; is_notice from line 2 (kept when
// there is none); message = the rest. True when the file was read; a file
// that is missing or refused gives false, 0 and an empty message.
bool read_completion_file_info(unsigned long& exit_code, bool& is_notice, std::string& message,
                               VBOX_VM& vm);
// As completion_file_exists, for the temporary-exit file.
bool temporary_exit_file_exists(VBOX_VM& vm);
// temp_delay = line 1, a negative value taken as 0 (0 when missing or
// refused, with false); is_notice and message as above.
bool read_temporary_exit_file_info(int& temp_delay, bool& is_notice, std::string& message,
                                   VBOX_VM& vm);
// Deletes "shared/" + the temporary-exit file; talox_delete_file's result.
int delete_temporary_exit_trigger_file(VBOX_VM& vm);
// fraction_done from the progress file; unchanged when it can't be read.
void read_fraction_done(double& fraction_done, VBOX_VM& vm);
// Sends each existing trickle trigger file as a trickle-up (variety = its
// name), then deletes it.
void check_trickle_triggers(VBOX_VM& vm);

// A guest that writes a trigger file in place, not by rename, can be read
// half-written, and every prefix of these files is itself a valid file: a
// completion file "1\n1\nFailed" read after its first byte is an empty
// message, read before it a success. The loop therefore acts on a
// completion, temporary-exit or trickle file only when the look of the pass
// before saw it with the same size and modification time; a file that is
// still changing is logged and left for a later pass. This catches a writer
// that adds to the file at least once a pass (about a second); the guest
// toolkit writes every file under a temporary name and renames it.
struct GW_FILE_LOOK {
    bool present = false;  // something (a link too) is there
    double size = -1;      // -1 when it can't be read
    double mtime = -1;
    bool operator==(const GW_FILE_LOOK& o) const {
        return present == o.present && size == o.size && mtime == o.mtime;
    }
};
GW_FILE_LOOK gw_look_at_guest_file(const std::string& name);
// True when "shared/" + name is there and looks as `before` saw it; logs
// when it is there but changed since. `before` becomes this look.
bool gw_guest_file_settled(const std::string& name, GW_FILE_LOOK& before);
// The look of each trickle trigger file, in the job's order.
std::vector<GW_FILE_LOOK> gw_look_at_trickle_triggers(VBOX_VM& vm);
// check_trickle_triggers for the files that look as `before` (taken by the
// pass before) saw them; the others are left for a later pass.
void check_settled_trickle_triggers(VBOX_VM& vm, std::vector<GW_FILE_LOOK> before);
// Requests the upload of each existing intermediate upload file once and
// notes when it was uploaded.
void check_intermediate_uploads(VBOX_VM& vm);
// Sends a "cpu_time" trickle carrying elapsed_time once trickle_period has
// passed since last_report (which it then sets to elapsed_time).
void check_trickle_period(double& elapsed_time, double& trickle_period, double& last_report);
// The same with the process's own last report time (0 at start).
void check_trickle_period(double& elapsed_time, double& trickle_period);
