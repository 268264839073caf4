// Slot preparation: the slot directory, the job's input files (copied,
// symbolically linked, or as <soft_link> link files) and init_data.xml,
// written with the system's own record writer.
#pragma once

#include <string>

#include "sim/client/options.h"

namespace client {

struct SlotSetup {
    int shm_key;     // -1 for the mapped file
    int client_pid;  // as written into the init data
};

// Removes what an earlier run left in the slot of the client protocol's own
// files (end markers, trickle and upload files), so that this run reports
// only its own.
void remove_protocol_files(const std::string& slot);

// Creates the slot, removes stale protocol files and places the input files.
// False with *err on failure.
bool place_inputs(const Options& o, std::string* err);

// Writes slot/init_data.xml from the defaults, the fragments and the --set
// fields of o. False with *err (an unknown field, a bad value, a fragment
// that does not parse) on failure.
bool write_init_data(const Options& o, const SlotSetup& s, std::string* err);

// Checks that field is a scalar field of the init data and value fits its
// type and capacity. False with *err naming the problem.
bool check_init_data_field(const std::string& field, const std::string& value, std::string* err);

// Reads a whole file; false when it can't be opened.
bool read_file(const std::string& path, std::string* text);

// Largest protocol file (trickle-up, end marker) the client takes in.
constexpr size_t kMaxProtocolFile = 1u << 20;

// Reads a file the application left in the slot: only a regular file, opened
// without blocking (a FIFO never stalls the client), at most `limit` bytes
// (the rest is not read). False when there is no such regular file.
bool read_protocol_file(const std::string& path, std::string* text,
                        size_t limit = kMaxProtocolFile);

// The logical name of an upload request file ("talox_ufr_" + name); false
// for any other file name and for an empty logical name.
bool upload_request_name(const std::string& file_name, std::string* logical);

}  // namespace client
