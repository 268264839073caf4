// OpenCL device and CPU platform records.
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lib/error_numbers.h"
#include "records/coproc.h"
#include "records/prefs_util.h"

// Zeroing the raw bytes empties each text field and sets each number to 0 in one step. This holds
// only while the struct has plain members: one that owned memory, such as a std::string, would be
// corrupted here. After a clear use_state is 0, which description() reports as ignored by config.
void OPENCL_DEVICE_PROP::clear() { memset(static_cast<void*>(this), 0, sizeof(*this)); }

// Tries the typed elements in turn; true when one was read.
static bool parse_device_element(XML_PARSER& xp, OPENCL_DEVICE_PROP& d) {
    unsigned long long u;
    int n;
    if (parse_cut_str(xp, "name", d.name, sizeof d.name)) return true;
    if (parse_cut_str(xp, "vendor", d.vendor, sizeof d.vendor)) return true;
    if (xp.parse_ulonglong("vendor_id", u)) {
        // The value is read as 64 bits and narrowed, so only its low 32 bits are kept.
        d.vendor_id = static_cast<unsigned int>(u);
        return true;
    }
    if (xp.parse_int("available", d.available)) return true;
    if (xp.parse_ulonglong("half_fp_config", d.half_fp_config)) return true;
    if (xp.parse_ulonglong("single_fp_config", d.single_fp_config)) return true;
    if (xp.parse_ulonglong("double_fp_config", d.double_fp_config)) return true;
    if (xp.parse_int("endian_little", d.endian_little)) return true;
    if (xp.parse_ulonglong("execution_capabilities", d.execution_capabilities)) return true;
    if (parse_cut_str(xp, "extensions", d.extensions, sizeof d.extensions)) return true;
    if (xp.parse_ulonglong("global_mem_size", d.global_mem_size)) return true;
    if (xp.parse_ulonglong("local_mem_size", d.local_mem_size)) return true;
    if (xp.parse_int("max_clock_frequency", n)) {
        // The field is unsigned but parse_int fills an int, so the value passes through n;
        // max_compute_units below does the same.
        d.max_clock_frequency = static_cast<unsigned int>(n);
        return true;
    }
    if (xp.parse_int("max_compute_units", n)) {
        d.max_compute_units = static_cast<unsigned int>(n);
        return true;
    }
    if (parse_cut_str(xp, "opencl_platform_version", d.opencl_platform_version,
                      sizeof d.opencl_platform_version))
        return true;
    if (parse_cut_str(xp, "opencl_device_version", d.opencl_device_version,
                      sizeof d.opencl_device_version))
        return true;
    if (parse_cut_str(xp, "opencl_driver_version", d.opencl_driver_version,
                      sizeof d.opencl_driver_version))
        return true;
    if (xp.parse_int("device_num", d.device_num)) return true;
    if (xp.parse_double("peak_flops", d.peak_flops)) return true;
    if (xp.parse_double("opencl_available_ram", d.opencl_available_ram)) return true;
    if (xp.parse_int("opencl_device_index", d.opencl_device_index)) return true;
    return xp.parse_bool("warn_bad_cuda", d.warn_bad_cuda);
}

// Reads elements in whatever order they come until end_tag, which the caller gives with its
// leading slash, as in "/opencl_cpu_info". Nothing is cleared first, so a field whose element is
// absent keeps its earlier value. Input that ends before end_tag gives ERR_XML_PARSE, with the
// fields read so far already stored.
int OPENCL_DEVICE_PROP::parse(XML_PARSER& xp, const char* end_tag) {
    while (!xp.get_tag()) {
        if (!xp.is_tag()) continue;
        // The mark is taken before any reader tries the element, because skip_element needs it
        // when none of them accepts the tag.
        const INPUT_MARK mark(xp);
        if (xp.match_tag(end_tag)) {
            // The two derived numbers come from opencl_device_version, which may appear anywhere
            // in the block, so they are worked out only once the closing tag is reached. Their
            // results are ignored: a version text that can't be read does not fail the record.
            get_device_version_int();
            get_opencl_driver_revision();
            return 0;
        }
        if (parse_device_element(xp, *this)) continue;
        skip_element(xp, mark, "OPENCL_DEVICE_PROP::parse");
    }
    return ERR_XML_PARSE;
}

// The tag is a parameter because the same block is written as coproc_opencl by the GPU records and
// as opencl_cpu_info by the CPU record. The derived version and revision numbers are not written;
// parse() works them out again from the text.
void OPENCL_DEVICE_PROP::write_xml(MIOFILE& out, const char* tag, bool include_device_info) {
    out.printf(
        "   <%s>\n"
        "      <name>%s</name>\n"
        "      <vendor>%s</vendor>\n"
        "      <vendor_id>%lu</vendor_id>\n"
        "      <available>%d</available>\n"
        "      <half_fp_config>%llu</half_fp_config>\n"
        "      <single_fp_config>%llu</single_fp_config>\n"
        "      <double_fp_config>%llu</double_fp_config>\n"
        "      <endian_little>%d</endian_little>\n"
        "      <execution_capabilities>%llu</execution_capabilities>\n"
        "      <extensions>%s</extensions>\n"
        "      <global_mem_size>%llu</global_mem_size>\n"
        "      <local_mem_size>%llu</local_mem_size>\n"
        "      <max_clock_frequency>%lu</max_clock_frequency>\n"
        "      <max_compute_units>%lu</max_compute_units>\n"
        "      <opencl_platform_version>%s</opencl_platform_version>\n"
        "      <opencl_device_version>%s</opencl_device_version>\n"
        "      <opencl_driver_version>%s</opencl_driver_version>\n",
        tag, name, vendor, static_cast<unsigned long>(vendor_id), available ? 1 : 0, half_fp_config,
        single_fp_config, double_fp_config, endian_little ? 1 : 0, execution_capabilities,
        extensions, global_mem_size, local_mem_size,
        static_cast<unsigned long>(max_clock_frequency),
        static_cast<unsigned long>(max_compute_units), opencl_platform_version,
        opencl_device_version, opencl_driver_version);
    // These five values are left out by the callers in the vendor and CPU records, which pass
    // false. A block written that way leaves them unset by parse() when it is read back.
    if (include_device_info) {
        out.printf(
            "      <device_num>%d</device_num>\n"
            "      <peak_flops>%f</peak_flops>\n"
            "      <opencl_available_ram>%f</opencl_available_ram>\n"
            "      <opencl_device_index>%d</opencl_device_index>\n"
            "      <warn_bad_cuda>%d</warn_bad_cuda>\n",
            device_num, peak_flops, opencl_available_ram, opencl_device_index, warn_bad_cuda);
    }
    out.printf("   </%s>\n", tag);
}

// Turns "OpenCL 1.2" into 1 * 100 + 2 = 102. The text must start with exactly "OpenCL" and have a
// dot directly after the major number; whatever follows the minor number is ignored. On
// ERR_NOT_FOUND the stored number is left as it was, not reset.
int OPENCL_DEVICE_PROP::get_device_version_int() {
    const char* p = opencl_device_version;
    int major, minor;
    if (strncmp(p, "OpenCL", 6)) return ERR_NOT_FOUND;
    p += 6;
    if (!scan_int(p, major) || *p != '.') return ERR_NOT_FOUND;
    p++;
    if (!scan_int(p, minor)) return ERR_NOT_FOUND;
    // Widened before multiplying, so a huge major number cannot overflow int; the clamp then
    // brings the result back into range.
    long long v = static_cast<long long>(major) * 100 + minor;
    opencl_device_version_int = clamp_to_int(static_cast<double>(v));
    return 0;
}

// Takes the number after the last '(' in the device version text and stores it times 100, so
// "OpenCL 1.2 AMD-APP (923.1)" gives 92310. The result is 0 when there is no parenthesis or no
// number follows it, and the return value is 0 in each case.
int OPENCL_DEVICE_PROP::get_opencl_driver_revision() {
    opencl_driver_revision = 0;
    // Only the text itself is searched: bytes after its terminator may be
    // left over from a longer earlier value.
    size_t n = strnlen(opencl_device_version, sizeof opencl_device_version);
    // Walks backwards from the last character and stops before index 0, so a parenthesis as the
    // very first character is not considered. With n of 0 or 1 the body never runs.
    for (size_t i = n; i-- > 1;) {
        if (opencl_device_version[i] != '(') continue;
        char* end;
        float f = strtof(opencl_device_version + i + 1, &end);
        // strtof read nothing, so the text after the last parenthesis is no number. Earlier
        // parentheses are not tried.
        if (end == opencl_device_version + i + 1) return 0;
        float scaled = f * 100.0f;
        // Adding 0.5 before floor rounds to the nearest integer. A float such as 923.1 is stored
        // slightly low, and plain truncation could lose one from the result.
        opencl_driver_revision = clamp_to_int(std::floor(static_cast<double>(scaled) + 0.5));
        return 0;
    }
    return 0;
}

// The device version with one trailing space removed.
static void trimmed_version(const char* version, char* out, size_t len) {
    snprintf(out, len, "%s", version);
    size_t n = strlen(out);
    // The length test leaves a text that is just one space as it is.
    if (n >= 2 && out[n - 1] == ' ') out[n - 1] = 0;
}

void OPENCL_DEVICE_PROP::description(char* buf, int len, const char* type) {
    if (!buf || len <= 0) return;
    // A copy is trimmed so that describing the device does not alter the stored text.
    char version[sizeof opencl_device_version];
    trimmed_version(opencl_device_version, version, sizeof version);
    char inner[256];
    snprintf(inner, sizeof inner,
             "%s (driver version %s, device version %s, %.0fMB, %.0fMB available, "
             "%.0f GFLOPS peak)",
             name, opencl_driver_version, version, global_mem_size / kMega,
             opencl_available_ram / kMega, peak_flops / 1e9);
    // State 2 means in use and 0 means excluded by configuration; each other value is shown as not
    // used. All three formats take the same arguments in the same order: type, device number,
    // details.
    const char* format = use_state == 2   ? "OpenCL: %s %d: %s"
                         : use_state == 0 ? "OpenCL: %s %d (ignored by config): %s"
                                          : "OpenCL: %s %d (not used): %s";
    snprintf(buf, len, format, type ? type : "", device_num, inner);
}

void OPENCL_CPU_PROP::clear() {
    platform_vendor[0] = 0;
    opencl_cpu_info.clear();
}

int OPENCL_CPU_PROP::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (!xp.is_tag()) continue;
        const INPUT_MARK mark(xp);
        // A closed block without a platform vendor counts as an error, so the vendor is the one
        // required element. HOST_INFO uses this result to decide whether to keep the entry.
        if (xp.match_tag("/opencl_cpu_prop")) return platform_vendor[0] ? 0 : ERR_XML_PARSE;
        if (parse_cut_str(xp, "platform_vendor", platform_vendor, sizeof platform_vendor)) continue;
        if (xp.match_tag("opencl_cpu_info")) {
            int retval = opencl_cpu_info.parse(xp, "/opencl_cpu_info");
            // The nested parser consumes input up to its own closing tag. If that fails the input
            // has run out, so the error goes straight to the caller.
            if (retval) return retval;
            continue;
        }
        skip_element(xp, mark, "OPENCL_CPU_PROP::parse");
    }
    return ERR_XML_PARSE;
}

void OPENCL_CPU_PROP::write_xml(MIOFILE& out) {
    out.printf("<opencl_cpu_prop>\n   <platform_vendor>%s</platform_vendor>\n", platform_vendor);
    opencl_cpu_info.write_xml(out, "opencl_cpu_info", false);
    out.printf("</opencl_cpu_prop>\n");
}

void OPENCL_CPU_PROP::description(char* buf, int len) {
    if (!buf || len <= 0) return;
    char version[sizeof opencl_cpu_info.opencl_device_version];
    trimmed_version(opencl_cpu_info.opencl_device_version, version, sizeof version);
    snprintf(buf, len,
             "OpenCL CPU: %s (OpenCL driver vendor: %s, driver version %s, device version %s)",
             opencl_cpu_info.name, platform_vendor, opencl_cpu_info.opencl_driver_version, version);
}
