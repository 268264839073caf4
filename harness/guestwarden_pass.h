// Phase 3 of the harness: the supervision loop.
//
// gw_loop_start sets the loop's counters and asks for the preferences to be
// applied on the first unsuspended pass. gw_pass runs one pass of about a
// second: the steps of kPassSteps in order, each a small function that
// returns go on or the outcome that ends the run; while the client suspends
// the task only the steps flagged to run then are taken. The loop calls
// gw_pass until it returns an outcome other than go on.
//
// A pass makes no VirtualBox call beyond those its steps name (a poll each
// pass, CPU time every tenth pass, traffic totals every 600th counted pass,
// and the calls of an exit, a pause or resume, a checkpoint or a preference
// change), and nothing in it grows with the task's age. Worker thread only.
//
// The client's requests are read from the runtime once a pass, by its first
// step, into st.requests; the other steps act on that copy alone. A request
// recorded after it was taken ends the pass's sleep, so the next pass acts
// on it at once. The re-read of the init data is the one request the pass
// clears in the runtime (when it acts on it).
#pragma once

#include <cstddef>

#include "harness/guestwarden_state.h"

struct GW_PASS_STEP {
    const char* name;
    GW_OUTCOME (*run)(GW_STATE&);
    bool while_suspended;  // still taken while the client suspends the task
};

extern const GW_PASS_STEP kPassSteps[];
extern const size_t kPassStepCount;

// Loop counters from the start-up's state; asks the runtime for a re-read of
// the init data (talox_status.reread_app_info).
void gw_loop_start(GW_STATE& st);

// Whether the pass takes the step: every step, or while the client suspends
// the task (as st.requests has it) only those flagged to run then.
bool gw_step_taken(const GW_STATE& st, const GW_PASS_STEP& step);

// One pass; go on, or the outcome that ends the run.
GW_OUTCOME gw_pass(GW_STATE& st);

// Applies the preferences' CPU and network limits to the VM.
void set_throttles(APP_INIT_DATA& aid, VBOX_VM& vm);

// The limit set_throttles gives the network in KB/s, 0 for none: the smaller
// non-zero of the two rates (bytes per second) in whole KB/s, at least 1.
int gw_network_limit_kb(double max_bytes_sec_up, double max_bytes_sec_down);
// The CPU cap for cpu_usage_limit (0 = 100; kept within 1..100).
int gw_cpu_limit(double cpu_usage_limit);

// A number of seconds from the init data as a whole number for the log:
// truncated, held within int's range, 0 for NaN.
int gw_whole_seconds(double seconds);

// The pass's length as counted: dtime() - pass_start, 0 when negative or
// above 60 s.
double gw_pass_time(double now, double pass_start);
// The elapsed time after a pass of `pass_length` seconds (from its start to
// the end of its sleep): unchanged while suspended, else + pass_length, or
// + 1 s for a length below 0 or above 60 s (the clock jumped, the host slept).
double gw_next_elapsed(double elapsed, bool suspended, double pass_length);
