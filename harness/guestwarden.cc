/*
 * Drives a run from command line to exit status and turns whatever the phases decide into one call
 * on the runtime. The phases never end the process here: each hands back a GW_OUTCOME, and the
 * next one runs only while that outcome says go on. They share one GW_STATE, filled by
 * gw_configure first. The first outcome that ends the run skips everything left and reaches
 * gw_carry_out, which passes it to a GW_EXECUTOR.
 */
#include "harness/guestwarden.h"

#include <cstdio>
#include <cstring>

#include "harness/guestwarden_check.h"
#include "harness/guestwarden_launch.h"
#include "harness/guestwarden_pass.h"
#include "harness/guestwarden_startup.h"
#include "job/vboxlogging.h"
#include "lib/str_util.h"
#include "runtime/talox_api.h"

namespace {

class RUNTIME_EXECUTOR : public GW_EXECUTOR {
  public:
    // Without a message only talox_finish runs; with one, talox_finish is reached only if
    // talox_finish_message returns.
    void finish(int status, const char* message, bool is_notice) override {
        if (message) talox_finish_message(status, message, is_notice);
        talox_finish(status);
    }
    int temporary_exit(int delay, const char* reason, bool is_notice) override {
        return talox_temporary_exit(delay, reason, is_notice);
    }
};

// --help and --version; true when one was answered.
bool answer_information_option(int argc, char** argv) {
    // The first match in word order wins, and values of other options are scanned too: "--trickle
    // --help" prints the usage text.
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            fputs(gw_usage_text().c_str(), stdout);
            return true;
        }
        if (strcmp(argv[i], "--version") == 0 || strcmp(argv[i], "-V") == 0) {
            printf("guestwarden %d.%d.%d\n", kVersionMajor, kVersionMinor, kVersionRelease);
            return true;
        }
    }
    return false;
}

// The VM controller is never freed: the runtime ends the process from
// finish and temporary exit with the VM in whatever state they leave it.
// The one return from the entry point (the job's time already used up)
// keeps it reachable here, so a leak checker run at exit doesn't count it.
decltype(GW_STATE::vm) live_controller = nullptr;

}  // namespace

GW_OUTCOME GW_OUTCOME::finish(int status) {
    GW_OUTCOME o;
    o.kind = FINISH;
    o.status = status;
    return o;
}

// has_text is kept apart from text so that an empty message still reaches the executor as an empty
// string, not as null.
GW_OUTCOME GW_OUTCOME::finish_message(int status, const std::string& message, bool is_notice) {
    GW_OUTCOME o = finish(status);
    o.text = message;
    o.has_text = true;
    o.is_notice = is_notice;
    return o;
}

// A null reason is stored as has_text false, because a std::string can't be built from null;
// gw_carry_out turns it back into null.
GW_OUTCOME GW_OUTCOME::temporary(int delay, const char* reason, bool is_notice) {
    GW_OUTCOME o;
    o.kind = TEMPORARY_EXIT;
    o.delay = delay;
    o.has_text = reason != nullptr;
    o.text = reason ? reason : "";
    o.is_notice = is_notice;
    return o;
}

GW_OUTCOME GW_OUTCOME::return_status(int status) {
    GW_OUTCOME o;
    o.kind = RETURN;
    o.status = status;
    return o;
}

GW_EXECUTOR& gw_runtime_executor() {
    static RUNTIME_EXECUTOR executor;
    return executor;
}

// text points into o, so it is valid only while o lives. A temporary exit leaves the switch and is
// handled below it.
int gw_carry_out(const GW_OUTCOME& o, GW_EXECUTOR& ex) {
    const char* text = o.has_text ? o.text.c_str() : nullptr;
    switch (o.kind) {
        case GW_OUTCOME::GO_ON:
            return 0;
        case GW_OUTCOME::RETURN:
            return o.status;
        case GW_OUTCOME::FINISH:
            ex.finish(o.status, text, o.is_notice);
            return o.status;
        case GW_OUTCOME::TEMPORARY_EXIT:
            break;
    }
    int r = ex.temporary_exit(o.delay, text, o.is_notice);
    vboxlog_msg("ERROR: Could not record the temporary exit: %s (%d). Finishing the task instead.",
                taloxerror(r), r);
    ex.finish(r, nullptr, false);
    return r;
}

std::string gw_usage_text() {
    return "Usage: guestwarden [options]\n"
           "  --trickle SECONDS        send a trickle-up with the elapsed time every SECONDS\n"
           "  --ncpus N                number of virtual CPUs (rounded up)\n"
           "  --memory_size_mb MB      memory of the VM, replacing the job's memory_size_mb\n"
           "  --vmimage N              use the disk image vm_image_N.vdi\n"
           "  --register_only          register or create the VM, then stop\n"
           "  --check [FILE]           check the slot's vbox_job.xml (or FILE) and the files it\n"
           "                           needs, print one line per problem; exit 1 if any\n"
           "  -h, --help               show this text and exit\n"
           "  -V, --version            show the version and exit\n"
           "Other words are ignored (and logged in stderr.txt). Started by hand in a\n"
           "directory without init_data.xml, it runs standalone there (VM talox_standalone).\n";
}

int guestwarden_main(int argc, char** argv) {
    // Both tests come before gw_start_runtime, and this one first, so "--check --help" prints the
    // usage and checks nothing.
    if (answer_information_option(argc, argv)) return 0;
    if (gw_check_requested(argc, argv)) return gw_check_main(argc, argv);
    GW_STATE st;
    gw_start_runtime();
    GW_OUTCOME o = gw_configure(st, argc, argv);
    // Set before the outcome is tested, so the pointer is kept even when gw_configure already
    // ended the run.
    live_controller = st.vm;
    if (o.go_on()) o = gw_launch(st);
    if (o.go_on()) {
        gw_loop_start(st);
        // The assignment inside the condition leaves the ending outcome in o for gw_carry_out.
        while ((o = gw_pass(st)).go_on()) {
        }
    }
    return gw_carry_out(o, gw_runtime_executor());
}
