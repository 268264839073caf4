#include "job/vboxjob.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "job/vboxlogging.h"
#include "lib/error_numbers.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "lib/resolve.h"
#include "lib/util.h"

namespace {

const long long kMaxPort = 65535;

// Appends the rule, or the range of rules it stands for. A range is cut where
// either side would pass the highest port, so it stays finite and no port
// number wraps.
void add_port_forward(std::vector<VBOX_PORT_FORWARD>& list, const VBOX_PORT_FORWARD& pf) {
    if (pf.nports < 0) {
        vboxlog_msg("VBOX_JOB::parse(): port range of %d ports from %d ignored", pf.nports,
                    pf.host_port);
        return;
    }
    if (pf.nports == 0) {
        list.push_back(pf);
        return;
    }
    for (long long i = 0; i < pf.nports; ++i) {
        if (pf.host_port + i > kMaxPort || pf.guest_port + i > kMaxPort || i >= kMaxPort) {
            vboxlog_msg("VBOX_JOB::parse(): port range of %d ports from %d cut after %lld ports",
                        pf.nports, pf.host_port, i);
            return;
        }
        VBOX_PORT_FORWARD one = pf;
        one.host_port = static_cast<int>(pf.host_port + i);
        one.guest_port = static_cast<int>(pf.guest_port + i);
        one.nports = 0;
        list.push_back(one);
    }
}

bool parse_value_field(XML_PARSER& xp, VBOX_JOB& j) {
    return xp.parse_string("vm_disk_controller_type", j.vm_disk_controller_type) ||
           xp.parse_string("vm_disk_controller_model", j.vm_disk_controller_model) ||
           xp.parse_string("os_name", j.os_name) ||
           xp.parse_double("memory_size_mb", j.memory_size_mb) ||
           xp.parse_double("job_duration", j.job_duration) ||
           xp.parse_double("minimum_checkpoint_interval", j.minimum_checkpoint_interval) ||
           xp.parse_string("fraction_done_filename", j.fraction_done_filename);
}

bool parse_flag_or_port(XML_PARSER& xp, VBOX_JOB& j) {
    return xp.parse_bool("enable_cern_dataformat", j.enable_cern_dataformat) ||
           xp.parse_bool("enable_network", j.enable_network) ||
           xp.parse_bool("network_bridged_mode", j.network_bridged_mode) ||
           xp.parse_bool("enable_shared_directory", j.enable_shared_directory) ||
           xp.parse_bool("enable_floppyio", j.enable_floppyio) ||
           xp.parse_bool("enable_cache_disk", j.enable_cache_disk) ||
           xp.parse_bool("enable_isocontextualization", j.enable_isocontextualization) ||
           xp.parse_bool("enable_remotedesktop", j.enable_remotedesktop) ||
           xp.parse_bool("enable_quib", j.enable_quib) ||
           xp.parse_bool("enable_graphics_support", j.enable_graphics_support) ||
           xp.parse_bool("enable_vm_savestate_usage", j.enable_vm_savestate_usage) ||
           xp.parse_bool("disable_automatic_checkpoints", j.disable_automatic_checkpoints) ||
           xp.parse_int("pf_guest_port", j.pf_guest_port) ||
           xp.parse_int("pf_host_port", j.pf_host_port);
}

bool parse_list_field(XML_PARSER& xp, VBOX_JOB& j) {
    std::string s;
    if (xp.parse_string("copy_to_shared", s)) {
        j.copy_to_shared.push_back(s);
        return true;
    }
    if (xp.parse_string("trickle_trigger_file", s)) {
        j.trickle_trigger_files.push_back(s);
        return true;
    }
    if (xp.parse_string("completion_trigger_file", j.completion_trigger_file) ||
        xp.parse_string("temporary_exit_trigger_file", j.temporary_exit_trigger_file)) {
        return true;
    }
    if (xp.parse_string("intermediate_upload_file", s)) {
        VBOX_INTERMEDIATE_UPLOAD iu;
        iu.file = s;
        j.intermediate_upload_files.push_back(iu);
        return true;
    }
    if (!strcmp(xp.current_item, "port_forward")) {
        VBOX_PORT_FORWARD pf;
        pf.parse(xp);
        add_port_forward(j.port_forwards, pf);
        return true;
    }
    return false;
}

// Reads one value argument for an option; false when the option stands last.
bool option_value(int argc, char** argv, int& i, const char* option, int& missing) {
    if (i + 1 < argc) {
        ++i;
        return true;
    }
    vboxlog_msg("WARNING: Command line option %s has no value; ignored.", option);
    ++missing;
    return false;
}

}  // namespace

void VBOX_PORT_FORWARD::clear() {
    host_port = 0;
    guest_port = 0;
    is_remote = false;
    nports = 0;
}

int VBOX_PORT_FORWARD::parse(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (xp.item_is_tag && !strcmp(xp.current_item, "/port_forward")) {
            if (!host_port) {
                vboxlog_msg("VBOX_PORT_FORWARD::parse(): unspecified host port");
                return ERR_XML_PARSE;
            }
            if (!guest_port) {
                vboxlog_msg("VBOX_PORT_FORWARD::parse(): unspecified guest port");
                return ERR_XML_PARSE;
            }
            return 0;
        }
        if (xp.item_is_tag &&
            (xp.parse_bool("is_remote", is_remote) || xp.parse_int("host_port", host_port) ||
             xp.parse_int("guest_port", guest_port) || xp.parse_int("nports", nports))) {
            continue;
        }
        vboxlog_msg("VBOX_PORT_FORWARD::parse(): unexpected text %s", xp.current_item);
    }
    return ERR_XML_PARSE;
}

void VBOX_INTERMEDIATE_UPLOAD::clear() {
    file.clear();
    requested = false;
    done = false;
}

VBOX_JOB::VBOX_JOB() { clear(); }

void VBOX_JOB::clear() {
    os_name.clear();
    vm_disk_controller_type = "ide";
    vm_disk_controller_model = "PIIX4";
    memory_size_mb = 0;
    enable_cern_dataformat = false;
    enable_isocontextualization = false;
    enable_cache_disk = false;
    enable_network = false;
    network_bridged_mode = false;
    enable_shared_directory = false;
    enable_floppyio = false;
    enable_remotedesktop = false;
    enable_quib = false;
    enable_graphics_support = false;
    enable_vm_savestate_usage = false;
    disable_automatic_checkpoints = false;
    job_duration = 0;
    fraction_done_filename.clear();
    pf_guest_port = 0;
    pf_host_port = 0;
    port_forwards.clear();
    minimum_checkpoint_interval = 600;
    intermediate_upload_files.clear();
    completion_trigger_file.clear();
    temporary_exit_trigger_file.clear();
}

namespace {

// A job file may hold any number of unknown items: the first few are
// logged (escaped), the rest only counted, in one line at the end.
class UNEXPECTED_LOG {
  public:
    ~UNEXPECTED_LOG() {
        if (left_out_) {
            vboxlog_msg("VBOX_JOB::parse(): %lu more unexpected items left out of the log",
                        left_out_);
        }
    }
    void item(const char* text) {
        if (logged_ >= kLogged) {
            left_out_++;
            return;
        }
        logged_++;
        vboxlog_msg("VBOX_JOB::parse(): unexpected text %s", vboxlog_escape(text).c_str());
    }

  private:
    static constexpr unsigned long kLogged = 50;
    unsigned long logged_ = 0, left_out_ = 0;
};

}  // namespace

int VBOX_JOB::parse() {
    char path[1024];
    talox_resolve_filename("vbox_job.xml", path, sizeof(path));
    FILE* f = talox_fopen(path, "r");
    if (!f) {
        vboxlog_msg("VBOX_JOB::parse(): can't open job file %s", path);
        return ERR_FOPEN;
    }
    const int retval = parse(f);
    fclose(f);
    return retval;
}

int VBOX_JOB::parse(FILE* f) {
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    if (!xp.parse_start("vbox_job")) return ERR_XML_PARSE;
    UNEXPECTED_LOG unexpected;
    while (!xp.get_tag()) {
        if (xp.item_is_tag) {
            if (!strcmp(xp.current_item, "/vbox_job")) return 0;
            if (parse_value_field(xp, *this) || parse_flag_or_port(xp, *this) ||
                parse_list_field(xp, *this)) {
                continue;
            }
        }
        unexpected.item(xp.current_item);
    }
    return ERR_XML_PARSE;
}

void VBOX_COMMAND_LINE::clear() {
    trickle_period = 0;
    ncpus = 0;
    memory_size_mb = 0;
    vm_image = 0;
    register_only = false;
}

void VBOX_COMMAND_LINE::apply_memory_size(VBOX_JOB& job) const {
    if (!(memory_size_mb > 0)) return;
    const double mb = std::ceil(memory_size_mb);
    vboxlog_msg("Feature: Memory size from the command line (%.0f MB, job file %.0f MB)", mb,
                job.memory_size_mb);
    job.memory_size_mb = mb;
}

int vbox_scan_command_line(int argc, char** argv, VBOX_COMMAND_LINE& cl) {
    int missing = 0;
    for (int i = 1; i < argc; ++i) {
        if (!strcmp(argv[i], "--trickle") && option_value(argc, argv, i, "--trickle", missing)) {
            cl.trickle_period = atof(argv[i]);
        }
        if (!strcmp(argv[i], "--ncpus") && option_value(argc, argv, i, "--ncpus", missing)) {
            cl.ncpus = atof(argv[i]);
        }
        if (!strcmp(argv[i], "--memory_size_mb") &&
            option_value(argc, argv, i, "--memory_size_mb", missing)) {
            cl.memory_size_mb = atof(argv[i]);
        }
        if (!strcmp(argv[i], "--vmimage") && option_value(argc, argv, i, "--vmimage", missing)) {
            cl.vm_image = atoi(argv[i]);
        }
        if (!strcmp(argv[i], "--register_only")) cl.register_only = true;
    }
    return missing;
}
