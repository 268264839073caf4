// The init data record and its file, init_data.xml.
//
// The client writes init_data.xml into the slot directory to tell a task who
// it runs for, where, with what limits, how far earlier runs got, and the
// user's preferences, host description and proxy settings (nested records).
// APP_INIT_DATA is its in-memory form. The runtime keeps one process-wide
// record, fills it once with parse_init_data_file and hands out copies.
//
// Ownership: the record owns its project_preferences text (a heap string, or
// null for none); copies duplicate it. Every other field is a plain value.
// Reader and writer run on one thread: their messages use time_to_string's
// static buffer.
#pragma once

#include <cstdio>

#include "records/hostinfo.h"
#include "records/prefs.h"
#include "records/proxy_info.h"

struct APP_INIT_DATA {
    int major_version;
    int minor_version;
    int release;
    int app_version;
    char app_name[256];
    char symstore[256];
    char acct_mgr_url[256];
    char* project_preferences;  // raw XML text, owned; null when none
    int userid;
    int teamid;
    int hostid;
    char user_name[256];
    char team_name[256];
    char project_dir[256];
    char talox_dir[256];
    char wu_name[256];
    char result_name[256];
    char authenticator[256];
    int slot;
    int client_pid;
    double user_total_credit;
    double user_expavg_credit;
    double host_total_credit;
    double host_expavg_credit;
    double resource_share_fraction;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_preferences;
    double starting_elapsed_time;
    bool using_sandbox;
    bool vm_extensions_disabled;
    double rsc_fpops_est;
    double rsc_fpops_bound;
    double rsc_memory_bound;
    double rsc_disk_bound;
    double computation_deadline;
    double fraction_done_start;
    double fraction_done_end;
    char gpu_type[64];         // empty when no GPU is assigned
    int gpu_device_num;        // -1 when none
    int gpu_opencl_dev_index;  // -1 when none
    double gpu_usage;
    double ncpus;
    bool vbox_window;
    double checkpoint_period;
    int shm_key;
    double wu_cpu_time;

    APP_INIT_DATA();
    APP_INIT_DATA(const APP_INIT_DATA& a);
    APP_INIT_DATA& operator=(const APP_INIT_DATA& a);  // self-assignment is a no-op
    ~APP_INIT_DATA();

    // Empties all texts, zeroes numbers and flags, sets the two GPU indices to
    // -1, frees project_preferences, clears host_info and proxy_info and puts
    // global_preferences at its defaults.
    void clear();

    // Copies every field of a into this record (texts cut to their capacity,
    // project_preferences duplicated). Used by the copy operations.
    void copy(const APP_INIT_DATA& a);
};

// Writes the init_data.xml format of a to f, one element per line; returns 0.
int write_init_data_file(FILE* f, APP_INIT_DATA& a);

// Reads the init_data.xml format from f into a. Returns 0 at </app_init_data>.
// -112 when the first tag is not app_init_data (a unchanged) or the input ends
// inside the element (fields read so far kept). The error of project_preferences
// (-112 without its end tag, -101 out of memory) or of the nested global
// preferences is returned at once; errors inside host_info and proxy_info are
// ignored. A repeated project_preferences replaces the earlier text. Stray text
// is reported on stderr, unknown elements skipped. Text fields longer than
// their capacity are cut to fit; user_name and team_name are unescaped twice.
int parse_init_data_file(FILE* f, APP_INIT_DATA& a);
