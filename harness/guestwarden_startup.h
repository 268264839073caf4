// Phase 1 of the harness: start-up and run configuration.
//
// gw_start_runtime starts diagnostics and the runtime (only main calls it;
// tests set the runtime up themselves). gw_configure then logs the start-up
// line, reads the init data and the command line, creates the controller,
// checks VirtualBox, reads the job description, prepares the shared
// directory, names the VM and its files, and loads the checkpoint record. It
// returns go on, or the outcome that ends the run (temporary exit, finish,
// or return 197). Before any of that, a slot whose init data the client
// wrote but that can't be read, or a slot that can't be written, finishes
// with the error; after naming the VM, a finish recorded by an earlier run
// (vbox_finish.txt) is repeated, removing a VM that is left. The pure helpers below carry the rules
// a table can test. Worker thread only.
#pragma once

#include <string>

#include "harness/guestwarden_state.h"

// The version the harness reports.
constexpr int kVersionMajor = 7;
constexpr int kVersionMinor = 5;
constexpr int kVersionRelease = 26162;

// Diagnostics (flags 0x227) and the runtime with owns_slot, watch_client and
// accept_control. The runtime's start result.
int gw_start_runtime();

// Steps after the runtime's start. st.vm is created when null.
GW_OUTCOME gw_configure(GW_STATE& st, int argc, char** argv);

// The VM's names and image files for a run.
struct GW_VM_NAMES {
    std::string master_name, description, image, floppy;
};
// The VM name is never shared by two slots: "talox_" and 16 hexadecimal
// digits of the result name's MD5 (of slot_dir's when the result name is
// empty); standalone, "talox_standalone_" and 8 digits of slot_dir's.
GW_VM_NAMES gw_vm_names(bool standalone, const char* result_name, int vm_image, int slot,
                        bool enable_floppyio, const std::string& slot_dir);

// vm_cpu_count's text for the init data's and the command line's CPU counts.
std::string gw_cpu_count(double aid_ncpus, double option_ncpus);

// The random seed of the checkpoint offset: now * mtime as 32-bit integers
// (wrapping) when the disk image's time is known, else now.
unsigned int gw_checkpoint_seed(double now, bool have_mtime, double mtime);
// The offset (0..599 s) for a rand() value.
int gw_checkpoint_offset(int rand_value);

// True for the VirtualBox versions the harness refuses (4.2.6, 4.2.18,
// 4.3.0 anywhere in the text).
bool gw_version_blocked(const std::string& version);
