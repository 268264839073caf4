// Host description: time zone and network identity, processor, memory and
// disk sizes, operating system, the VirtualBox version the client found,
// the coprocessors and the OpenCL CPU platforms.  The client writes it as
// the <host_info> element of the init data file; a small CPU benchmark file
// has its own reader and writer.
//
// A plain value (no pointers), copied by plain copy with its coprocessor
// list.  Fixed text fields are cut to fit.  Not shared between threads.
#pragma once

#include <cstdio>

#include "lib/miofile.h"
#include "lib/parse.h"
#include "records/coproc.h"

struct HOST_INFO {
    int timezone;  // offset from universal time
    char domain_name[256];
    char ip_addr[256];
    char host_cpid[64];
    int p_ncpus;
    char p_vendor[256];
    char p_model[256];
    char p_features[1024];  // held in lower case
    double p_fpops;
    double p_iops;
    double p_membw;
    double p_calculated;  // time the benchmarks were run
    bool p_vm_extensions_disabled;
    double m_nbytes;
    double m_cache;
    double m_swap;
    double d_total;
    double d_free;
    char os_name[256];
    char os_version[256];
    char product_name[256];  // written, never read
    char mac_address[256];   // written, never read
    char virtualbox_version[256];
    COPROCS coprocs;
    int opencl_cpu_prop_count;
    OPENCL_CPU_PROP opencl_cpu_prop[kMaxOpenclCpuPlatforms];

    // Empty coprocessor list, cleared OpenCL entries, then clear_host_info().
    HOST_INFO();
    // Numbers, flags and texts to zero/empty, opencl_cpu_prop_count 0.
    // Leaves coprocs and the opencl_cpu_prop entries' contents alone.
    void clear_host_info();

    // Reads the content of <host_info> through its end tag, over the current
    // values.  With `kept_items_only` only the benchmark results,
    // p_vm_extensions_disabled and host_cpid are read.  OpenCL CPU platforms
    // beyond the fourth are skipped.  0 at the end tag, ERR_XML_PARSE (-112)
    // when the input ends first or a tag cannot be read.
    int parse(XML_PARSER& xp, bool kept_items_only);
    // Writes the <host_info> element; domain_name and ip_addr only with
    // `include_net_info`, the coprocessor list only with `include_coprocs`.
    // Returns 0.
    int write(MIOFILE& out, bool include_net_info, bool include_coprocs);

    // Reads the benchmark values (p_fpops, p_iops, p_membw, p_calculated,
    // m_cache) from a <cpu_benchmarks> file, keeping a field whose value is
    // missing, out of range or not finite.  Always returns 0.
    int parse_cpu_benchmarks(FILE* f);
    // Writes the <cpu_benchmarks> file (seven lines).  Returns 0.
    int write_cpu_benchmarks(FILE* f);
};
