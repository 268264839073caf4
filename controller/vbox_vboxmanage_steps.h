// Shorthand for the VBoxManage steps of vboxmanage::VBOX_VM: one command run
// through vbm_popen with one of the few flag sets the operations use.
// Internal to controller/vbox_vboxmanage*.cc.
#pragma once

#include <string>
#include <utility>

#include "controller/vbox_common.h"

struct VBM_FLAGS {
    bool log_error;
    bool retry_failures;
    unsigned int timeout;
    bool log_trace;
};

// Time limits of one attempt, in seconds. The runner kills a command's
// process group once its limit has passed and the attempt fails with -182.
// Most commands answer within seconds even on a busy host.
constexpr unsigned int kVbmCommandLimit = 45;
// startvm, snapshot take/list/delete and restorecurrent write or read the
// VM's whole memory image: a 16 GB guest on a slow disk can take well over
// ten minutes to save. 30 minutes keeps such a save alive while a command
// that truly hangs still ends.
constexpr unsigned int kVbmLongCommandLimit = 30 * 60;

// The limit an attempt gets: `seconds`, lowered to the value of the
// environment variable GUESTWARDEN_TEST_COMMAND_LIMIT when that holds a whole
// number from 1 to 45. It is a test hook (tests of hung commands set it so
// that a hang costs seconds, not half an hour); it is read once, can only
// shorten a limit, and never removes one.
unsigned int vbm_limit(unsigned int seconds);

// Logged when the guest would need VT-x/AMD-V that the host lacks.
extern const char kNoHardwareVirtualisationNote[];

// Error report, retries, 45 s, traced.
constexpr VBM_FLAGS kVbmChecked = {true, true, kVbmCommandLimit, true};
// No error report, no retries, 45 s, traced.
constexpr VBM_FLAGS kVbmQuiet = {false, false, kVbmCommandLimit, true};

// Runs `command` (arguments after "VBoxManage -q "). Returns vbm_popen's
// result; the output goes to *output when given, and a failure's output to
// vm.last_failure_output.
inline int vbm_run(VBOX_BASE& vm, std::string command, const char* item, VBM_FLAGS f,
                   std::string* output = nullptr) {
    std::string out;
    int r = vm.vbm_popen(command, out, item, f.log_error, f.retry_failures, vbm_limit(f.timeout),
                         f.log_trace);
    if (r) vm.last_failure_output = out;
    if (output) *output = std::move(out);
    return r;
}

// The text after `key` in `text` up to `stop` (or the end); empty and false
// when `key` is absent.
inline bool vbm_text_after(const std::string& text, const std::string& key, char stop,
                           std::string& value) {
    size_t p = text.find(key);
    value.clear();
    if (p == std::string::npos) return false;
    p += key.size();
    size_t e = text.find(stop, p);
    value = text.substr(p, e == std::string::npos ? std::string::npos : e - p);
    return true;
}

// The slot directory for `operation`; false, with the reason logged, when it
// can't be had (the operation must then do nothing: its files would land at
// the file-system root).
bool vbm_slot_directory(VBOX_BASE& vm, std::string& dir, const char* operation);

inline bool vbm_contains(const std::string& text, const char* needle) {
    return text.find(needle) != std::string::npos;
}
