// The harness's entry: the three phases and the one place that ends the run.
//
// guestwarden_main answers --help and --version, and runs the job checker
// for --check (guestwarden_check.h), without starting the runtime; otherwise
// it starts the runtime, runs the start-up, the launch and then passes of
// the supervision loop until one decides an outcome, and carries that
// outcome out. gw_carry_out is the only caller of the runtime's
// finish and temporary-exit calls (through GW_EXECUTOR, so tests can watch
// an outcome without ending their process). Worker thread only.
#pragma once

#include <string>

#include "harness/guestwarden_state.h"

// Ends the process through the runtime. finish never returns;
// temporary_exit returns only when it could not end the process, with the
// runtime's error.
class GW_EXECUTOR {
  public:
    virtual ~GW_EXECUTOR() = default;
    virtual void finish(int status, const char* message, bool is_notice) = 0;
    virtual int temporary_exit(int delay, const char* reason, bool is_notice) = 0;
};

// The executor of the real program: talox_finish / talox_finish_message /
// talox_temporary_exit.
GW_EXECUTOR& gw_runtime_executor();

// Carries out an ending outcome. A temporary exit that fails (its marker
// can't be written) is logged and the task finishes with the returned code
// instead, so nothing runs on as if the process had ended. Returns the exit
// status main returns (for RETURN, and for go on, which ends nothing: 0),
// or after an executor that returns.
int gw_carry_out(const GW_OUTCOME& o, GW_EXECUTOR& ex);

// The usage text of --help, one line per option.
std::string gw_usage_text();

int guestwarden_main(int argc, char** argv);
