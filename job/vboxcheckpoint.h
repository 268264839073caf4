// The harness's checkpoint record and the two port files.
//
// VBOX_CHECKPOINT carries what the harness needs across restarts of a task:
// accumulated elapsed and CPU time and the two host ports chosen for the VM.
// It lives in vbox_checkpoint.xml in the current (slot) directory. Writing the
// record also publishes the ports, once, in vbox_webapi.xml and
// vbox_remote_desktop.xml. Every file is written to a temporary file in the
// slot directory, flushed, synced and renamed over the target, so a reader
// sees the old file or the new one, never a torn one. Worker thread only.
#pragma once

#include <cstdio>
#include <string>

extern const char* const kCheckpointFile;     // "vbox_checkpoint.xml"
extern const char* const kWebApiFile;         // "vbox_webapi.xml"
extern const char* const kRemoteDesktopFile;  // "vbox_remote_desktop.xml"

struct VBOX_CHECKPOINT {
    double elapsed_time;      // seconds of wall-clock run time
    double cpu_time;          // seconds of CPU time
    int webapi_port;          // 0 if none
    int remote_desktop_port;  // 0 if none

    VBOX_CHECKPOINT() { clear(); }
    ~VBOX_CHECKPOINT() { clear(); }
    void clear();

    // Reads vbox_checkpoint.xml. Returns 0; -108 when it can't be opened (the
    // record is unchanged); -112 when the root is not vbox_checkpoint or the
    // input ends before its end tag (fields read so far are kept). Unknown
    // elements and stray text are logged and skipped.
    int parse();

    // The same on an open stream, which the caller closes; 0 or -112.
    int parse(FILE* f);

    // Replaces vbox_checkpoint.xml with the record, then creates each port
    // file that does not exist yet. Returns 0 on success, else the first
    // error (-108 open, -105 write, -216 flush, -217 sync, -109 rename); on a
    // failure the previous checkpoint file is left intact and no temporary
    // file remains. Port files are attempted even when the record failed.
    int write();

    // Stores the two times, then write(); returns write()'s result.
    int update(double elapsed_time, double cpu_time);
};

// The decided finish of a task, kept from just before the VM is removed
// until the process ends. Removing the VM and writing the client's finish
// marker are seconds apart; a host that dies between them would otherwise
// leave a record with CPU time and no VM, and the next start would run the
// task again. With this file the next start finishes the same way.
extern const char* const kFinishFile;  // "vbox_finish.txt"

struct GW_RECORDED_FINISH {
    int status = 0;
    bool has_message = false;
    std::string message;
    bool is_notice = false;
};

// Writes the finish as "status\n", then with a message "1 or 0 (notice)\n"
// and the message, as one step (see write()). 0 or write()'s errors.
int gw_record_finish(const GW_RECORDED_FINISH& f);
// Reads a recorded finish: 0 with f set; -108 when there is none or it can't
// be read; -112 when its first line is no number.
int gw_read_recorded_finish(GW_RECORDED_FINISH& f);
