// The job description (vbox_job.xml) and the harness's command-line options.
//
// VBOX_JOB says how to build and run the task's virtual machine. It is read
// once at start-up by VBOX_JOB::parse on the worker thread and never written
// back. The VM controller derives from it, so its fields are read as controller
// fields everywhere. VBOX_JOB is a plain record without virtual operations.
//
// vbox_scan_command_line reads the options the client passes on the command
// line (--trickle, --ncpus, --memory_size_mb, --vmimage, --register_only) into
// a VBOX_COMMAND_LINE; the harness's entry point calls it once, before it reads
// the job description, and applies the values.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

class XML_PARSER;

// One port-forwarding rule of the job.
struct VBOX_PORT_FORWARD {
    int host_port;
    int guest_port;
    bool is_remote;  // accept connections from other hosts too
    int nports;      // consecutive ports the rule stands for; only used while reading

    VBOX_PORT_FORWARD() { clear(); }
    void clear();

    // Reads the body of one port_forward element (its start tag consumed).
    // Returns 0 at </port_forward> when both ports are set; -112 (and a log
    // line) when the host or guest port is missing, or when the input ends.
    // The fields read are kept whatever the result.
    int parse(XML_PARSER& xp);
};

// A guest output file that is uploaded while the job runs.
struct VBOX_INTERMEDIATE_UPLOAD {
    std::string file;  // relative to the shared directory
    bool requested;    // the upload has been asked for
    bool done;         // needs no further attention

    VBOX_INTERMEDIATE_UPLOAD() { clear(); }
    void clear();
};

struct VBOX_JOB {
    std::string os_name;
    std::string vm_disk_controller_type;
    std::string vm_disk_controller_model;
    double memory_size_mb;
    bool enable_cern_dataformat;
    bool enable_isocontextualization;
    bool enable_cache_disk;
    bool enable_network;
    bool network_bridged_mode;
    bool enable_shared_directory;
    bool enable_floppyio;
    bool enable_remotedesktop;
    bool enable_quib;
    bool enable_graphics_support;
    bool enable_vm_savestate_usage;
    bool disable_automatic_checkpoints;
    double job_duration;  // 0: no fixed duration
    std::string fraction_done_filename;
    int pf_guest_port;
    int pf_host_port;
    std::vector<VBOX_PORT_FORWARD> port_forwards;
    double minimum_checkpoint_interval;
    std::vector<std::string> copy_to_shared;
    std::vector<std::string> trickle_trigger_files;
    std::vector<VBOX_INTERMEDIATE_UPLOAD> intermediate_upload_files;
    std::string completion_trigger_file;
    std::string temporary_exit_trigger_file;

    VBOX_JOB();

    // Resets every field to its default (controller ide/PIIX4, minimum
    // checkpoint interval 600, the rest empty or zero) except copy_to_shared
    // and trickle_trigger_files, which are left as they are.
    void clear();

    // Reads vbox_job.xml from the current (slot) directory, following a link
    // file. Fields not in the file keep their values; fields read before a
    // failure keep their new values. Returns 0; -108 when the file can't be
    // opened; -112 when the root is not vbox_job or the input ends early.
    // Stray text and unknown or malformed elements are logged and skipped.
    int parse();

    // The same on an open stream, which the caller closes. Returns 0 or -112
    // as above. parse() calls it.
    int parse(FILE* f);
};

// The values of the harness's command line. Absent options leave the numbers
// 0 and the request off.
struct VBOX_COMMAND_LINE {
    double trickle_period;  // --trickle (atof)
    double ncpus;           // --ncpus (atof)
    double memory_size_mb;  // --memory_size_mb (atof)
    int vm_image;           // --vmimage (atoi)
    bool register_only;     // --register_only

    VBOX_COMMAND_LINE() { clear(); }
    void clear();

    // Replaces the job's memory size with the --memory_size_mb value, rounded
    // up to whole megabytes, when that value is positive; logs the change.
    // Call after VBOX_JOB::parse. Otherwise leaves the job alone.
    void apply_memory_size(VBOX_JOB& job) const;
};

// Scans argv[1..argc-1] from left to right. An option with a value consumes
// the next word, which is then compared with the options that follow in the
// table (so a value is never taken for an option in the same step). Words that
// match nothing are ignored. An option that needs a value but stands last is
// ignored with a warning line in the harness log. Returns the number of such
// ignored options (0 normally).
int vbox_scan_command_line(int argc, char** argv, VBOX_COMMAND_LINE& cl);
