// The graphics status file and the graphics shared-memory block.
//
// An application publishes its state for a separate graphics program in
// "graphics_status.xml" in the slot directory; the graphics program reads it
// back with talox_parse_graphics_status. The file is rewritten in place, so a
// reader may meet a truncated file: it then gets ERR_XML_PARSE and tries
// again later. The two may also share a memory-mapped file "talox_<prog>_<slot>"
// in the working directory, which has no synchronisation of its own.
#pragma once

struct TALOX_STATUS;

// Writes "graphics_status.xml" with the current time, the three values and
// the fields of talox_status. Always returns 0 (nothing is written if the
// file can't be created).
int talox_write_graphics_status(double cpu_time, double elapsed_time, double fraction_done);

// Reads "graphics_status.xml". Returns 0; ERR_FOPEN (-108) if it can't be
// opened (outputs untouched); ERR_XML_PARSE (-112) if it isn't a
// graphics_status document or ends early (values read so far are kept; the
// rest are 0).
int talox_parse_graphics_status(double* update_time, double* cpu_time, double* elapsed_time,
                                double* fraction_done, TALOX_STATUS* status);

// "talox_<prog_name>_<slot>" into `shmem_name` (at least 256 bytes), slot 0
// if the init data can't be had.
void get_shmem_name(const char* prog_name, char* shmem_name);

// Creates (or opens and, if shorter, extends) the block file, maps it and
// makes it mode 0660. Returns the address, or null on failure.
void* talox_graphics_make_shmem(const char* prog_name, int size);

// Maps an existing block file. Returns the address, or null on failure.
void* talox_graphics_get_shmem(const char* prog_name);
