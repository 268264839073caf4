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

// What reading a job description came upon, item by item in file order.
enum class VBOX_JOB_FOUND {
    ROOT,             // the root element's start tag
    VALUE,            // an element read and stored; text: its value
    UNEXPECTED_TAG,   // a tag its reader has no element for ("x", "/x", "x/")
    UNEXPECTED_TEXT,  // text outside any element
    REFUSED_VALUE,    // an element of the reader whose value it refused; text: the tag
    NO_HOST_PORT,     // a port_forward without its host port (ends the reading)
    NO_GUEST_PORT,    // ... without its guest port (ends the reading)
    RANGE_IGNORED,    // a port range of a negative count: count, first = host port
    RANGE_CUT,        // a port range cut at the highest port: count, first, kept rules
    LEFT_OUT,         // count: unexpected items not reported one by one
    CANT_OPEN,        // the job file can't be opened; text: its path
};

// One item of the reading. `reader` names the element whose content the
// item stands in: "vbox_job" for the job's own elements, "port_forward"
// inside one rule. Line and column (from 1) are where the item starts in
// the file; 0 for what stands nowhere (LEFT_OUT, CANT_OPEN).
struct VBOX_JOB_RECORD {
    VBOX_JOB_FOUND what = VBOX_JOB_FOUND::ROOT;
    const char* reader = "vbox_job";
    std::string element;  // the element concerned (a tag's name, '/'s kept off)
    std::string text;     // the item as read, or the value (VALUE), or the path
    long line = 0, column = 0;
    long long count = 0, first = 0, kept = 0;
};

// Receives the records of a reading as they are found.
class VBOX_JOB_LISTENER {
  public:
    virtual ~VBOX_JOB_LISTENER() = default;
    virtual void found(const VBOX_JOB_RECORD& record) = 0;
};

// The harness-log line a record stands for ("VBOX_JOB::parse(): ..."), or
// "" for the records that are not logged (ROOT, VALUE).
std::string vbox_job_log_text(const VBOX_JOB_RECORD& record);

// The element names of the job's reader ("vbox_job") or of one rule's
// reader ("port_forward"), in the order of their tables; empty for another.
std::vector<const char*> vbox_job_element_names(const char* reader);

// One port-forwarding rule of the job.
struct VBOX_PORT_FORWARD {
    int host_port;
    int guest_port;
    bool is_remote;  // accept connections from other hosts too
    int nports;      // consecutive ports the rule stands for; only used while reading

    VBOX_PORT_FORWARD() { clear(); }
    void clear();

    // Reads the body of one port_forward element (its start tag just read).
    // Returns 0 at </port_forward> when both ports are set; -112 (and a
    // record) when the host or guest port is missing, or when the input ends.
    // The fields read are kept whatever the result. Without a listener the
    // records are logged.
    int parse(XML_PARSER& xp, VBOX_JOB_LISTENER* listener = nullptr);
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
    // Stray text and unknown or malformed elements are skipped. Every item
    // read goes to the listener as a record; without one, the records that
    // tell of a problem are logged (vbox_job_log_text) as they are found.
    // Of the unexpected items, in the job's own elements and in its rules
    // together, the first 50 are reported one by one and the rest counted in
    // one LEFT_OUT record at the end.
    int parse(VBOX_JOB_LISTENER* listener = nullptr);

    // The same on an open stream, which the caller closes. Returns 0 or -112
    // as above.
    int parse(FILE* f, VBOX_JOB_LISTENER* listener = nullptr);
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
