// Coprocessor descriptions: the host's GPUs (NVIDIA via CUDA, AMD/ATI via
// CAL, Intel), other coprocessor types by name, and the matching OpenCL
// devices, as the client lists them in the <coprocs> element of host_info.
// Also the OpenCL platforms usable on the CPU (<opencl_cpu_prop>).
//
// COPROCS holds up to kMaxCoprocTypes entries (entry 0 is always the CPU)
// plus one full record per GPU vendor; a vendor's list entry is a copy of
// the COPROC part of its vendor record.  All records are plain values and
// are copied by plain copy (the OpenCL device handle aside, which means
// nothing outside the process that found it).  Readers are entered after
// the element's start tag and read through its end tag.  Fixed text fields
// are cut to fit, never overflowed.  Nothing here is shared between threads.
#pragma once

#include "lib/miofile.h"
#include "lib/parse.h"

constexpr int kMaxCoprocInstances = 64;    // device_nums, pci_info
constexpr int kMaxCoprocTypes = 8;         // COPROCS::coprocs, CPU included
constexpr int kMaxOpenclCpuPlatforms = 4;  // HOST_INFO::opencl_cpu_prop

// COPROCS::add() result when the list already has an entry of that type
// (an error number without an entry in lib/error_numbers.h).
constexpr int kCoprocDuplicateType = -220;

// Processor type numbers.
constexpr int kProcTypeCpu = 0;
constexpr int kProcTypeNvidiaGpu = 1;
constexpr int kProcTypeAmdGpu = 2;
constexpr int kProcTypeIntelGpu = 3;
constexpr int kProcTypeMinerAsic = 4;
constexpr int kNProcTypes = 5;

// "CPU", "NVIDIA", "ATI", "intel_gpu", "miner_asic"; "unknown" otherwise.
const char* proc_type_name_xml(int type);
// "CPU", "NVIDIA GPU", "AMD/ATI GPU", "Intel GPU", "Miner ASIC"; "unknown"
// otherwise.
const char* proc_type_name(int type);
// 1 for "CUDA" or "NVIDIA", 2 "ATI", 3 "intel_gpu", 4 "miner_asic"; -1 for
// anything else, "CPU" included.
int coproc_type_name_to_num(const char* name);

struct PCI_INFO {
    bool is_set;  // never set true by the reader
    int bus_id;
    int device_id;
    int domain_id;

    PCI_INFO() { clear(); }
    void clear();
    // Zeroes the record and reads through </pci_info>: 0, or ERR_XML_PARSE
    // when the input ends first.
    int parse(XML_PARSER& xp);
    void write(MIOFILE& out);
};

// A request for coprocessor instances.
struct COPROC_REQ {
    char type[256];
    double count;

    // Reads type and count through </coproc>: 0, or ERR_XML_PARSE when the
    // type is empty or the input ends first.
    int parse(XML_PARSER& xp);
};

// Properties of one OpenCL device.
struct OPENCL_DEVICE_PROP {
    void* device_handle;  // platform handle; never serialised
    char name[256];
    char vendor[256];
    unsigned int vendor_id;
    int available;
    unsigned long long half_fp_config;
    unsigned long long single_fp_config;
    unsigned long long double_fp_config;
    int endian_little;
    unsigned long long execution_capabilities;
    char extensions[1024];
    unsigned long long global_mem_size;
    unsigned long long local_mem_size;
    unsigned int max_clock_frequency;  // MHz
    unsigned int max_compute_units;
    char opencl_platform_version[64];
    char opencl_device_version[64];
    int opencl_device_version_int;  // derived: major * 100 + minor
    int opencl_driver_revision;     // derived from the device version
    char opencl_driver_version[32];
    int device_num;
    double peak_flops;
    int use_state;  // 0 ignored by configuration, 1 not used, 2 used
    double opencl_available_ram;
    int opencl_device_index;
    bool warn_bad_cuda;

    OPENCL_DEVICE_PROP() { clear(); }
    void clear();  // everything zero or empty

    // Reads properties up to `end_tag` ("/coproc_opencl", "/opencl_cpu_info")
    // over the current values, then derives the version number and driver
    // revision.  0 at the end tag, ERR_XML_PARSE when the input ends first.
    int parse(XML_PARSER& xp, const char* end_tag);
    // Writes the element named `tag`; the device_num .. warn_bad_cuda lines
    // only with `include_device_info`.
    void write_xml(MIOFILE& out, const char* tag, bool include_device_info);
    // Reads "OpenCL <major>.<minor>" from the device version: 0 and sets
    // opencl_device_version_int, or ERR_NOT_FOUND (-161) leaving it alone.
    int get_device_version_int();
    // Sets opencl_driver_revision from the number after the last "(" of the
    // device version (1800.11 gives 180011), 0 when there is none.  Returns 0.
    int get_opencl_driver_revision();
    // One-line description "OpenCL: <type> <device_num>...: ..." into `buf`
    // (at most len - 1 characters).
    void description(char* buf, int len, const char* type);
};

// An OpenCL platform usable on the CPU.
struct OPENCL_CPU_PROP {
    char platform_vendor[256];
    OPENCL_DEVICE_PROP opencl_cpu_info;

    OPENCL_CPU_PROP() { clear(); }
    void clear();
    // Empties the record and reads through </opencl_cpu_prop>: 0, or
    // ERR_XML_PARSE when platform_vendor is empty, the input ends first or
    // the device block fails.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out);
    void description(char* buf, int len);
};

// One coprocessor type with its instances.
struct COPROC {
    char type[256];
    int count;
    bool non_gpu;
    double peak_flops;
    bool have_cuda;
    bool have_cal;
    bool have_opencl;
    double available_ram;  // bytes
    double req_secs;
    double req_instances;
    double estimated_delay;
    int device_nums[kMaxCoprocInstances];
    PCI_INFO pci_info[kMaxCoprocInstances];
    OPENCL_DEVICE_PROP coproc_opencl;

    COPROC() { clear(); }
    void clear();  // everything zero, empty or false

    // Reads a generic <coproc> element; device_nums is preset to 0, 1, 2, ...
    // before the listed numbers overwrite its start.  A <coproc_opencl> block
    // is read into coproc_opencl and sets have_opencl.  0, or ERR_XML_PARSE
    // when the type is empty, the input ends first or the OpenCL block fails.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out, bool with_request);
    // The req_secs, req_instances and estimated_delay lines.
    void write_request(MIOFILE& out);
};

struct COPROC_NVIDIA : public COPROC {
    int cudaVersion;  // e.g. 5000 for 5.0
    int drvVersion;   // major << 16 | minor << 8 | patch
    char name[256];
    double totalGlobalMem;
    double sharedMemPerBlock;
    int regsPerBlock;
    int warpSize;
    double memPitch;
    int maxThreadsPerBlock;
    int maxThreadsDim[3];
    int maxGridSize[3];
    int clockRate;  // kHz
    double totalConstMem;
    int major;  // compute capability
    int minor;
    double textureAlignment;
    int deviceOverlap;
    int multiProcessorCount;

    COPROC_NVIDIA() { clear(); }
    // Clears the COPROC part, type "NVIDIA", estimated_delay -1, CUDA fields 0.
    void clear();
    // Reads <coproc_cuda> through its end tag; fills in peak_flops and
    // available_ram when absent.  0, or ERR_XML_PARSE (input ended, or the
    // OpenCL block's error).
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out, bool with_request);
    // Estimate from clock rate, multiprocessors and compute capability (or
    // from the OpenCL device); 5e10 when nothing is known.
    void set_peak_flops();
    void description(char* buf, int len);
    void fake(int driver, double memory, double free_memory, int instances);
};

struct COPROC_ATI : public COPROC {
    char name[256];
    char CALVersion[50];
    int cal_version_number;  // x.y.z as x*10000000 + y*10000 + z
    bool atirt_detected;
    bool amdrt_detected;
    int target;
    int localRAM;  // MB
    int uncachedRemoteRAM;
    int cachedRemoteRAM;
    unsigned int engineClock;  // MHz
    int memoryClock;
    int wavefrontSize;
    int numberOfSIMD;
    int doublePrecision;  // 0/1
    int pitch_alignment;
    int surface_alignment;
    int maxResource1DWidth;
    int maxResource2DWidth;
    int maxResource2DHeight;

    COPROC_ATI() { clear(); }
    // Clears the COPROC part, type "ATI", estimated_delay -1, CAL fields 0.
    void clear();
    // Reads <coproc_ati> through its end tag; derives cal_version_number and
    // fills in peak_flops and available_ram when absent.  0 or ERR_XML_PARSE.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out, bool with_request);
    // Estimate from SIMDs, wavefront size and engine clock (or the OpenCL
    // device); 5e10 when nothing is known.
    void set_peak_flops();
    void description(char* buf, int len);
    void fake(double memory, double free_memory, int instances);
};

struct COPROC_INTEL : public COPROC {
    char name[256];
    char version[50];

    COPROC_INTEL() { clear(); }
    // Clears the COPROC part, type "intel_gpu", estimated_delay -1.
    void clear();
    // Reads <coproc_intel_gpu> through its end tag; fills in peak_flops and
    // available_ram when absent.  0 or ERR_XML_PARSE.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out, bool with_request);
    // Estimate from the OpenCL device; 4.5e10 when nothing is known.
    void set_peak_flops();
    void fake(double memory, double free_memory, int instances);
};

struct COPROCS {
    int count;  // entries in use, the CPU entry included
    COPROC coprocs[kMaxCoprocTypes];
    COPROC_NVIDIA nvidia;
    COPROC_ATI ati;
    COPROC_INTEL intel_gpu;

    // An empty list holding only the "CPU" entry; vendor counts 0.
    COPROCS();
    // Back to the state of a new list (count 1, the "CPU" entry).
    void clear();
    // Appends a copy of `c`: 0; ERR_BUFFER_OVERFLOW (-118) when the list is
    // full; kCoprocDuplicateType (-220) when an entry after the CPU already
    // has c's type.
    int add(COPROC& c);
    // Reads the <coprocs> element after clear().  Vendor elements that fail
    // are dropped (their record cleared); a generic <coproc> that fails is
    // reported on stderr.  Elements beyond the list's room are skipped.
    // 0 at </coprocs>, ERR_XML_PARSE when the input ends first.
    int parse(XML_PARSER& xp);
    // Writes the list: each entry after the CPU through its vendor record
    // or as a generic <coproc>.
    void write_xml(MIOFILE& out, bool with_request);
    // "[CUDA|...][CAL|...][INTEL|...]" for each vendor with instances, cut to
    // len - 1 characters.
    void summary_string(char* buf, int len);
};
