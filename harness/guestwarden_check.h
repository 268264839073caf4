// guestwarden --check: the job checker a project runs on a job before it
// ships it.
//
// gw_check_job reads a job description with VBOX_JOB::parse, exactly as the
// harness's start-up does, and takes the records that reading reports (each
// with its line and column; nothing is logged) together with what the
// harness and the VM's creation would later clamp, cut, ignore or refuse,
// and the files the job relies on that are missing. It never starts the
// runtime and never runs VBoxManage; it writes no file. Each problem is one
// line "<element>: <what happens>", where <element> is the job element
// concerned (or "disk image" for the disk image); an unknown element close
// to a known one gets a "did you mean". The images the job attaches must
// exist, be readable regular files and start like an image of a format
// VirtualBox reads.
#pragma once

#include <string>
#include <vector>

// What the job relies on besides its description.
struct GW_CHECK_INPUT {
    std::string job_file;  // empty: the slot's vbox_job.xml in the current
                           // directory, link file followed, as the harness reads it
    std::string dir;       // where the disk images and copied files are looked for
    int vm_image = 0;      // the --vmimage index (0: vm_image.vdi)
};

// One finding of the check, at the place of the job file it concerns: the
// element's start tag, the text itself, or the root element for what belongs
// to no element (the disk image). A note changes nothing: the job is clean
// all the same (a simulator guest scenario given as the disk image).
struct GW_CHECK_PROBLEM {
    std::string element;
    std::string what;
    bool is_note = false;
    int line = 1, column = 1;  // from 1, in the job file
};

// The problems of the job in the order found; empty when it is clean. A job
// file that can't be opened or doesn't parse gives that one problem (the
// harness would end the task there) and nothing else.
std::vector<std::string> gw_check_job(const GW_CHECK_INPUT& in);

// The same findings, notes included, each with its line and column; `path`
// receives the job file they refer to (the link file's target when the
// slot's vbox_job.xml is a link file).
std::vector<GW_CHECK_PROBLEM> gw_check_job_located(const GW_CHECK_INPUT& in, std::string& path);

// True when the command line asks for the check (a word "--check").
bool gw_check_requested(int argc, char** argv);

// The words of the command line that name no option of this version, in
// order: neither an option (those of vbox_scan_command_line, --check with its
// FILE, -h/--help, -V/--version) nor the value an option took. The client may
// pass options a later version knows; the harness ignores them.
std::vector<std::string> gw_unknown_options(int argc, char** argv);

// Logs one harness-log line naming the words of gw_unknown_options, when
// there are any.
void gw_log_unknown_options(int argc, char** argv);

// The --check entry: "--check" checks the current directory as a slot,
// "--check FILE" the job file FILE with its files beside it; --vmimage N is
// honoured. Prints the problems on stdout, or one line saying there are
// none. Returns 0 when clean, 1 otherwise.
int gw_check_main(int argc, char** argv);
