// The vendor records: NVIDIA (CUDA), AMD/ATI (CAL) and Intel GPUs.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/error_numbers.h"
#include "records/coproc.h"
#include "records/prefs_util.h"

// Clears the COPROC part and names the vendor type.
static void clear_vendor_base(COPROC& c, const char* type) {
    // The qualified name picks the base version. Each vendor clear() calls this helper, so a call
    // dispatched to the vendor class would come straight back here. The type and delay are set
    // afterwards because the base clear would otherwise come after them.
    c.COPROC::clear();
    snprintf(c.type, sizeof c.type, "%s", type);
    c.estimated_delay = -1;
}

// Numbers the instances 0, 1, 2 and so on. Instances beyond kMaxCoprocInstances get no number,
// which keeps the writes inside the array even when count is larger.
static void set_device_nums(COPROC& c, int instances) {
    for (int i = 0; i < instances && i < kMaxCoprocInstances; i++) c.device_nums[i] = i;
}

// Peak speed from the OpenCL device: compute units x clock x per-clock
// operations.  0 when the device is unknown.
static double opencl_peak_flops(const OPENCL_DEVICE_PROP& d, double ops_per_clock) {
    // Returning 0 lets the set_peak_flops() methods notice that there is no estimate and use their
    // fixed default.
    if (!d.max_compute_units) return 0;
    // The clock is in MHz, hence the 1e6. With 16 units at 1000 MHz and 16 operations per clock
    // this gives 2.56e11, or 256 GFLOPS. The first factor is made a double so the product is not
    // computed in 32 bits.
    return static_cast<double>(d.max_compute_units) * d.max_clock_frequency * ops_per_clock * 1e6;
}

// Reads "a b c" (missing numbers keep their values, as atoi would read them).
static void parse_three_ints(const char* text, int* v) {
    const char* p = text;
    // Set to 0 beforehand because the result of scan_int is ignored. For "4 5" this function
    // stores 4 and 5 and leaves v[2] alone; the NVIDIA record has cleared its arrays by then, so
    // the third number stays 0.
    v[0] = 0;
    scan_int(p, v[0]);
    for (int i = 1; i < 3; i++) {
        const char* space = strchr(text, ' ');
        if (!space) return;
        text = space + 1;
        p = text;
        v[i] = 0;
        scan_int(p, v[i]);
    }
}

// The elements all vendor records share; true when one was read.
static bool parse_common(XML_PARSER& xp, COPROC& c) {
    if (xp.parse_int("count", c.count)) return true;
    if (xp.parse_double("peak_flops", c.peak_flops)) return true;
    if (xp.parse_bool("have_cuda", c.have_cuda)) return true;
    if (xp.parse_bool("have_cal", c.have_cal)) return true;
    if (xp.parse_bool("have_opencl", c.have_opencl)) return true;
    if (xp.parse_double("available_ram", c.available_ram)) return true;
    if (xp.parse_double("req_secs", c.req_secs)) return true;
    if (xp.parse_double("req_instances", c.req_instances)) return true;
    return xp.parse_double("estimated_delay", c.estimated_delay);
}

// Reads a nested <coproc_opencl> block when one starts here: sets `retval`
// and returns true.
static bool parse_opencl_block(XML_PARSER& xp, COPROC& c, int& retval) {
    // When the tag is something else, retval is not set, so callers may look at it only after a
    // true result. The block does not switch have_opencl on; that flag has its own element.
    if (!xp.match_tag("coproc_opencl")) return false;
    retval = c.coproc_opencl.parse(xp, "/coproc_opencl");
    return true;
}

static void write_common(MIOFILE& out, COPROC& c, const char* name) {
    out.printf("   <count>%d</count>\n   <name>%s</name>\n   <available_ram>%f</available_ram>\n",
               c.count, name, c.available_ram);
}

// ---- NVIDIA

void COPROC_NVIDIA::clear() {
    // The base part goes first, then the fields of this class. The chained assignments are grouped
    // by field type, so a new field belongs in the chain of its own type.
    clear_vendor_base(*this, "NVIDIA");
    cudaVersion = drvVersion = 0;
    name[0] = 0;
    totalGlobalMem = sharedMemPerBlock = memPitch = totalConstMem = textureAlignment = 0;
    regsPerBlock = warpSize = maxThreadsPerBlock = clockRate = 0;
    major = minor = deviceOverlap = multiProcessorCount = 0;
    memset(maxThreadsDim, 0, sizeof maxThreadsDim);
    memset(maxGridSize, 0, sizeof maxGridSize);
}

static bool parse_cuda_element(XML_PARSER& xp, COPROC_NVIDIA& c) {
    // Scratch space for the two elements that hold three numbers in one text; they are copied here
    // and then split by parse_three_ints.
    char buf[256];
    if (xp.parse_int("cudaVersion", c.cudaVersion)) return true;
    if (xp.parse_int("drvVersion", c.drvVersion)) return true;
    if (parse_cut_str(xp, "name", c.name, sizeof c.name)) return true;
    if (xp.parse_double("totalGlobalMem", c.totalGlobalMem)) return true;
    if (xp.parse_double("sharedMemPerBlock", c.sharedMemPerBlock)) return true;
    if (xp.parse_int("regsPerBlock", c.regsPerBlock)) return true;
    if (xp.parse_int("warpSize", c.warpSize)) return true;
    if (xp.parse_double("memPitch", c.memPitch)) return true;
    if (xp.parse_int("maxThreadsPerBlock", c.maxThreadsPerBlock)) return true;
    if (parse_cut_str(xp, "maxThreadsDim", buf, sizeof buf)) {
        parse_three_ints(buf, c.maxThreadsDim);
        return true;
    }
    if (parse_cut_str(xp, "maxGridSize", buf, sizeof buf)) {
        parse_three_ints(buf, c.maxGridSize);
        return true;
    }
    if (xp.parse_int("clockRate", c.clockRate)) return true;
    if (xp.parse_double("totalConstMem", c.totalConstMem)) return true;
    if (xp.parse_int("major", c.major)) return true;
    if (xp.parse_int("minor", c.minor)) return true;
    if (xp.parse_double("textureAlignment", c.textureAlignment)) return true;
    if (xp.parse_int("deviceOverlap", c.deviceOverlap)) return true;
    return xp.parse_int("multiProcessorCount", c.multiProcessorCount);
}

// Starts from a cleared record, so absent elements end up with their cleared or derived values and
// not those of an earlier parse. The opening tag must already have been read. Running out of input
// before </coproc_cuda> gives ERR_XML_PARSE.
int COPROC_NVIDIA::parse(XML_PARSER& xp) {
    clear();
    int npci = 0;
    while (!xp.get_tag()) {
        if (!xp.is_tag()) continue;
        const INPUT_MARK mark(xp);
        if (xp.match_tag("/coproc_cuda")) {
            // The fallbacks wait for the closing tag because they depend on elements that may come
            // in any order, such as clockRate, major or the OpenCL block. A stored nonzero
            // peak_flops or available_ram is left untouched.
            if (!peak_flops) set_peak_flops();
            if (!available_ram) available_ram = totalGlobalMem;
            return 0;
        }
        if (parse_common(xp, *this) || parse_cuda_element(xp, *this)) continue;
        if (xp.match_tag("pci_info")) {
            // The block is parsed even when the array is full, so that its elements are consumed
            // and not taken for elements of the GPU record. Surplus entries are then dropped.
            PCI_INFO p;
            p.parse(xp);
            if (npci < kMaxCoprocInstances) pci_info[npci++] = p;
            continue;
        }
        int retval;
        if (parse_opencl_block(xp, *this, retval)) {
            if (retval) return retval;
            continue;
        }
        skip_element(xp, mark, "COPROC_NVIDIA::parse");
    }
    return ERR_XML_PARSE;
}

// With with_request set, the record carries the work request and leaves out the PCI details;
// otherwise it is the other way round. The name, count and memory come first in both forms.
void COPROC_NVIDIA::write_xml(MIOFILE& out, bool with_request) {
    out.printf("<coproc_cuda>\n");
    write_common(out, *this, name);
    out.printf("   <have_cuda>%d</have_cuda>\n   <have_opencl>%d</have_opencl>\n", have_cuda,
               have_opencl);
    if (with_request) write_request(out);
    out.printf(
        "   <peak_flops>%f</peak_flops>\n"
        "   <cudaVersion>%d</cudaVersion>\n"
        "   <drvVersion>%d</drvVersion>\n"
        "   <totalGlobalMem>%f</totalGlobalMem>\n"
        "   <sharedMemPerBlock>%f</sharedMemPerBlock>\n"
        "   <regsPerBlock>%d</regsPerBlock>\n"
        "   <warpSize>%d</warpSize>\n"
        "   <memPitch>%f</memPitch>\n"
        "   <maxThreadsPerBlock>%d</maxThreadsPerBlock>\n"
        "   <maxThreadsDim>%d %d %d</maxThreadsDim>\n"
        "   <maxGridSize>%d %d %d</maxGridSize>\n"
        "   <clockRate>%d</clockRate>\n"
        "   <totalConstMem>%f</totalConstMem>\n"
        "   <major>%d</major>\n"
        "   <minor>%d</minor>\n"
        "   <textureAlignment>%f</textureAlignment>\n"
        "   <deviceOverlap>%d</deviceOverlap>\n"
        "   <multiProcessorCount>%d</multiProcessorCount>\n",
        peak_flops, cudaVersion, drvVersion, totalGlobalMem, sharedMemPerBlock, regsPerBlock,
        warpSize, memPitch, maxThreadsPerBlock, maxThreadsDim[0], maxThreadsDim[1],
        maxThreadsDim[2], maxGridSize[0], maxGridSize[1], maxGridSize[2], clockRate, totalConstMem,
        major, minor, textureAlignment, deviceOverlap, multiProcessorCount);
    // The OpenCL block is written only when the flag says the device has it, and without the
    // device-specific values.
    if (have_opencl) coproc_opencl.write_xml(out, "coproc_opencl", false);
    // The loop is bounded by the array size as well as by count, since count comes from input and
    // may exceed it.
    if (!with_request)
        for (int i = 0; i < count && i < kMaxCoprocInstances; i++) pci_info[i].write(out);
    out.printf("</coproc_cuda>\n");
}

// Estimates speed as processors x clock x cores per processor x operations per clock, with the
// last two chosen from the compute capability. With major 1, 14 processors and a clockRate of
// 1250000, it is 14 * 1.25e9 * 8 * 3 = 4.2e11, or 420 GFLOPS. The result is always above zero, so
// parse() will not see a missing value after calling it.
void COPROC_NVIDIA::set_peak_flops() {
    double x = 0;
    if (clockRate) {
        // The starting values apply to each major version not listed below, so versions above 3
        // count as 128 cores with 2 operations.
        int cores = 128, ops = 2;
        if (major == 1) {
            cores = 8;
            ops = 3;
        } else if (major == 2) {
            // Capability 2.0 has 32 cores per processor; the other 2.x versions are counted with
            // 48.
            cores = minor == 0 ? 32 : 48;
        } else if (major == 3) {
            cores = 192;
        }
        // In double: a 32-bit product of these overflows on current devices.
        x = static_cast<double>(multiProcessorCount) * clockRate * 1000.0 * cores * ops;
    } else {
        // Without a CUDA clock rate the estimate comes from the OpenCL device. This is not tried
        // when the clock is known but the processor count is 0; that case goes directly to the
        // default below.
        x = opencl_peak_flops(coproc_opencl, 16);
    }
    peak_flops = x > 0 ? x : 5e10;
}

void COPROC_NVIDIA::description(char* buf, int len) {
    if (!buf || len <= 0) return;
    char driver[64] = "unknown", cuda[64] = "unknown";
    // The driver version is packed as one number with the first part from bit 16 up and eight bits
    // for each of the other two, so 66051 is shown as 1.2.3. Zero means not known and leaves the
    // text "unknown".
    if (drvVersion)
        snprintf(driver, sizeof driver, "%d.%d.%d", drvVersion >> 16, (drvVersion >> 8) & 0xff,
                 drvVersion & 0xff);
    // The CUDA version holds the major number in thousands and the minor in tens: 5000 is shown as
    // 5.0 and 4020 as 4.2.
    if (cudaVersion)
        snprintf(cuda, sizeof cuda, "%d.%d", cudaVersion / 1000, (cudaVersion % 1000) / 10);
    snprintf(buf, len,
             "%s (driver version %s, CUDA version %s, compute capability %d.%d, %.0fMB, "
             "%.0fMB available, %.0f GFLOPS peak)",
             name, driver, cuda, major, minor, totalGlobalMem / kMega, available_ram / kMega,
             peak_flops / 1e9);
}

// Fills the record with made-up values around the given driver, memory sizes and instance count.
// It does not call clear(), so fields not assigned here keep what they held.
void COPROC_NVIDIA::fake(int driver, double memory, double free_memory, int instances) {
    snprintf(type, sizeof type, "%s", "NVIDIA");
    count = instances;
    set_device_nums(*this, instances);
    available_ram = free_memory;
    drvVersion = driver;
    cudaVersion = 5000;
    have_cuda = true;
    snprintf(name, sizeof name, "%s", "Fake NVIDIA GPU");
    totalGlobalMem = memory;
    sharedMemPerBlock = 100;
    regsPerBlock = 8;
    warpSize = 10;
    memPitch = 10;
    maxThreadsPerBlock = 20;
    for (int i = 0; i < 3; i++) {
        maxThreadsDim[i] = 2;
        maxGridSize[i] = 10;
    }
    clockRate = 1250000;
    totalConstMem = 10;
    major = 1;
    minor = 2;
    textureAlignment = 1000;
    deviceOverlap = 0;
    multiProcessorCount = 14;
    have_opencl = true;
    snprintf(coproc_opencl.opencl_device_version, sizeof coproc_opencl.opencl_device_version, "%s",
             "OpenCL 3.17");
    // Set by hand to match the text above, 3 * 100 + 17, because get_device_version_int() is not
    // run on this path.
    coproc_opencl.opencl_device_version_int = 317;
    // Must come after the clock, the major version and the processor count have been set; they
    // give 420 GFLOPS here.
    set_peak_flops();
}

// ---- ATI

void COPROC_ATI::clear() {
    clear_vendor_base(*this, "ATI");
    name[0] = 0;
    CALVersion[0] = 0;
    cal_version_number = 0;
    atirt_detected = amdrt_detected = false;
    target = localRAM = uncachedRemoteRAM = cachedRemoteRAM = 0;
    engineClock = 0;
    memoryClock = wavefrontSize = numberOfSIMD = doublePrecision = 0;
    pitch_alignment = surface_alignment = 0;
    maxResource1DWidth = maxResource2DWidth = maxResource2DHeight = 0;
}

static bool parse_cal_element(XML_PARSER& xp, COPROC_ATI& c) {
    int n;
    if (parse_cut_str(xp, "name", c.name, sizeof c.name)) return true;
    if (parse_cut_str(xp, "CALVersion", c.CALVersion, sizeof c.CALVersion)) return true;
    if (xp.parse_bool("amdrt_detected", c.amdrt_detected)) return true;
    if (xp.parse_bool("atirt_detected", c.atirt_detected)) return true;
    if (xp.parse_int("target", c.target)) return true;
    if (xp.parse_int("localRAM", c.localRAM)) return true;
    if (xp.parse_int("uncachedRemoteRAM", c.uncachedRemoteRAM)) return true;
    if (xp.parse_int("cachedRemoteRAM", c.cachedRemoteRAM)) return true;
    if (xp.parse_int("engineClock", n)) {
        // engineClock is unsigned while parse_int fills an int, so the value passes through n.
        c.engineClock = static_cast<unsigned int>(n);
        return true;
    }
    if (xp.parse_int("memoryClock", c.memoryClock)) return true;
    if (xp.parse_int("wavefrontSize", c.wavefrontSize)) return true;
    if (xp.parse_int("numberOfSIMD", c.numberOfSIMD)) return true;
    if (xp.parse_int("doublePrecision", n)) {
        // Any nonzero number is stored as 1, so the field works as a flag.
        c.doublePrecision = n ? 1 : 0;
        return true;
    }
    if (xp.parse_int("pitch_alignment", c.pitch_alignment)) return true;
    if (xp.parse_int("surface_alignment", c.surface_alignment)) return true;
    if (xp.parse_int("maxResource1DWidth", c.maxResource1DWidth)) return true;
    if (xp.parse_int("maxResource2DWidth", c.maxResource2DWidth)) return true;
    return xp.parse_int("maxResource2DHeight", c.maxResource2DHeight);
}

// "x.y.z" as x * 10000000 + y * 10000 + z; false unless three numbers.
static bool parse_cal_version(const char* text, int& number) {
    const char* p = text;
    int v[3];
    for (int i = 0; i < 3; i++) {
        // The dot is checked, and p moved past it, only ahead of the second and third numbers.
        if (i && *p++ != '.') return false;
        if (!scan_int(p, v[i])) return false;
    }
    // Computed in double and clamped, since a major version of 215 or more would not fit in an
    // int.
    number = clamp_to_int(v[0] * 1e7 + v[1] * 1e4 + v[2]);
    return true;
}

int COPROC_ATI::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (!xp.is_tag()) continue;
        const INPUT_MARK mark(xp);
        if (xp.match_tag("/coproc_ati")) {
            // The result is ignored on purpose of control flow: with a malformed version,
            // cal_version_number stays at the 0 set by clear() and the rest of the record is still
            // used.
            if (CALVersion[0]) parse_cal_version(CALVersion, cal_version_number);
            if (!peak_flops) set_peak_flops();
            // localRAM is in megabytes and available_ram in bytes, so 512 becomes 536870912. Using
            // a double constant avoids int overflow from 2048 MB up.
            if (!available_ram) available_ram = localRAM * 1048576.0;
            return 0;
        }
        if (parse_common(xp, *this) || parse_cal_element(xp, *this)) continue;
        int retval;
        if (parse_opencl_block(xp, *this, retval)) {
            if (retval) return retval;
            continue;
        }
        skip_element(xp, mark, "COPROC_ATI::parse");
    }
    return ERR_XML_PARSE;
}

void COPROC_ATI::write_xml(MIOFILE& out, bool with_request) {
    out.printf("<coproc_ati>\n");
    write_common(out, *this, name);
    out.printf("   <have_cal>%d</have_cal>\n   <have_opencl>%d</have_opencl>\n", have_cal,
               have_opencl);
    if (with_request) write_request(out);
    out.printf(
        "   <peak_flops>%f</peak_flops>\n"
        "   <CALVersion>%s</CALVersion>\n"
        "   <target>%d</target>\n"
        "   <localRAM>%d</localRAM>\n"
        "   <uncachedRemoteRAM>%d</uncachedRemoteRAM>\n"
        "   <cachedRemoteRAM>%d</cachedRemoteRAM>\n"
        "   <engineClock>%u</engineClock>\n"
        "   <memoryClock>%d</memoryClock>\n"
        "   <wavefrontSize>%d</wavefrontSize>\n"
        "   <numberOfSIMD>%d</numberOfSIMD>\n"
        "   <doublePrecision>%d</doublePrecision>\n"
        "   <pitch_alignment>%d</pitch_alignment>\n"
        "   <surface_alignment>%d</surface_alignment>\n"
        "   <maxResource1DWidth>%d</maxResource1DWidth>\n"
        "   <maxResource2DWidth>%d</maxResource2DWidth>\n"
        "   <maxResource2DHeight>%d</maxResource2DHeight>\n",
        peak_flops, CALVersion, target, localRAM, uncachedRemoteRAM, cachedRemoteRAM, engineClock,
        memoryClock, wavefrontSize, numberOfSIMD, doublePrecision, pitch_alignment,
        surface_alignment, maxResource1DWidth, maxResource2DWidth, maxResource2DHeight);
    // These two are written as empty elements, and only when set; a missing element stands for
    // false because clear() resets both flags.
    if (atirt_detected) out.printf("    <atirt_detected/>\n");
    if (amdrt_detected) out.printf("    <amdrt_detected/>\n");
    if (have_opencl) coproc_opencl.write_xml(out, "coproc_opencl", false);
    out.printf("</coproc_ati>\n");
}

void COPROC_ATI::set_peak_flops() {
    double x;
    if (numberOfSIMD)
        x = static_cast<double>(numberOfSIMD) * wavefrontSize * engineClock * 5 * 1e6;
    else
        x = opencl_peak_flops(coproc_opencl, 80);
    peak_flops = x > 0 ? x : 5e10;
}

void COPROC_ATI::description(char* buf, int len) {
    if (!buf || len <= 0) return;
    // localRAM is already in megabytes and is printed as it is, while available_ram is in bytes
    // and must be divided.
    snprintf(buf, len, "%s (CAL version %s, %dMB, %.0fMB available, %.0f GFLOPS peak)", name,
             CALVersion, localRAM, available_ram / kMega, peak_flops / 1e9);
}

void COPROC_ATI::fake(double memory, double free_memory, int instances) {
    snprintf(type, sizeof type, "%s", "ATI");
    snprintf(CALVersion, sizeof CALVersion, "%s", "1.4.3");
    snprintf(name, sizeof name, "%s", "foobar");
    count = instances;
    available_ram = free_memory;
    have_cal = true;
    target = uncachedRemoteRAM = cachedRemoteRAM = memoryClock = doublePrecision = 0;
    pitch_alignment = surface_alignment = 0;
    maxResource1DWidth = maxResource2DWidth = maxResource2DHeight = 0;
    // The given size is in bytes; the clamp keeps a very large one within the int field.
    localRAM = clamp_to_int(memory / kMega);
    numberOfSIMD = 32;
    wavefrontSize = 32;
    engineClock = 50;
    set_device_nums(*this, instances);
    set_peak_flops();
}

// ---- Intel

void COPROC_INTEL::clear() {
    clear_vendor_base(*this, "intel_gpu");
    name[0] = 0;
    version[0] = 0;
}

// This record has no hardware fields of its own to estimate from, so both fallbacks at the closing
// tag read the nested OpenCL block. They therefore have to wait until that block has been parsed.
int COPROC_INTEL::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (!xp.is_tag()) continue;
        const INPUT_MARK mark(xp);
        if (xp.match_tag("/coproc_intel_gpu")) {
            if (!peak_flops) set_peak_flops();
            if (!available_ram) available_ram = static_cast<double>(coproc_opencl.global_mem_size);
            return 0;
        }
        if (parse_common(xp, *this)) continue;
        if (parse_cut_str(xp, "name", name, sizeof name)) continue;
        if (parse_cut_str(xp, "version", version, sizeof version)) continue;
        int retval;
        if (parse_opencl_block(xp, *this, retval)) {
            if (retval) return retval;
            continue;
        }
        skip_element(xp, mark, "COPROC_INTEL::parse");
    }
    return ERR_XML_PARSE;
}

void COPROC_INTEL::write_xml(MIOFILE& out, bool with_request) {
    out.printf("<coproc_intel_gpu>\n");
    write_common(out, *this, name);
    out.printf("   <have_opencl>%d</have_opencl>\n", have_opencl);
    if (with_request) write_request(out);
    out.printf("   <peak_flops>%f</peak_flops>\n   <version>%s</version>\n", peak_flops, version);
    if (have_opencl) coproc_opencl.write_xml(out, "coproc_opencl", false);
    out.printf("</coproc_intel_gpu>\n");
}

void COPROC_INTEL::set_peak_flops() {
    // Counts 8 operations per clock, so 20 units at 1000 MHz give 1.6e11. The default for an
    // unknown device is 4.5e10, slightly lower than for the other two vendors.
    double x = opencl_peak_flops(coproc_opencl, 8);
    peak_flops = x > 0 ? x : 4.5e10;
}

void COPROC_INTEL::fake(double memory, double free_memory, int instances) {
    snprintf(type, sizeof type, "%s", "intel_gpu");
    snprintf(version, sizeof version, "%s", "1.4.3");
    snprintf(name, sizeof name, "%s", "foobar");
    count = instances;
    available_ram = free_memory;
    have_opencl = true;
    set_device_nums(*this, instances);
    set_peak_flops();
    // Converting a double that is out of range to an integer is undefined, so sizes from 1.8e19
    // up, just below 2^64, become the largest value. Zero, negative and NaN sizes fail the first
    // test and become 0.
    coproc_opencl.global_mem_size =
        memory > 0 ? (memory < 1.8e19 ? static_cast<unsigned long long>(memory) : ~0ULL) : 0;
}
