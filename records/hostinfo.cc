/*
 * Holds the description of the host: reads it from XML, writes it back and keeps the CPU benchmark
 * results in a small file of their own. Parsing passes each element through a chain of readers,
 * first those for the items kept across descriptions, then the rest, with nested blocks handed to
 * the coprocessor and OpenCL CPU records. Parsing does not clear the object, so values that are
 * not mentioned survive. The benchmark file is handled line by line without the XML parser, and
 * its reader relies on the layout its writer produces.
 */
#include "records/hostinfo.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lib/error_numbers.h"
#include "lib/proc_util.h"
#include "records/prefs_util.h"

HOST_INFO::HOST_INFO() {
    // The entries are cleared here because clear_host_info() resets only their count.
    for (OPENCL_CPU_PROP& p : opencl_cpu_prop) p.clear();
    clear_host_info();
}

// Texts are emptied by their first byte alone. The coprocs member and the contents of the
// opencl_cpu_prop entries are not touched; with the count at 0, write() ignores those entries and
// parsing reuses them.
void HOST_INFO::clear_host_info() {
    timezone = 0;
    domain_name[0] = ip_addr[0] = host_cpid[0] = 0;
    p_ncpus = 0;
    p_vendor[0] = p_model[0] = p_features[0] = 0;
    p_fpops = p_iops = p_membw = p_calculated = 0;
    p_vm_extensions_disabled = false;
    m_nbytes = m_cache = m_swap = d_total = d_free = 0;
    os_name[0] = os_version[0] = product_name[0] = mac_address[0] = 0;
    virtualbox_version[0] = 0;
    opencl_cpu_prop_count = 0;
}

// A benchmark result; a negative value is stored with its sign removed.
static bool parse_benchmark(XML_PARSER& xp, const char* name, double& field) {
    if (!xp.parse_double(name, field)) return false;
    if (field < 0) field = -field;
    return true;
}

// The items kept from an earlier description even when only those are read.
static bool parse_kept_item(XML_PARSER& xp, HOST_INFO& h) {
    return parse_benchmark(xp, "p_fpops", h.p_fpops) || parse_benchmark(xp, "p_iops", h.p_iops) ||
           parse_benchmark(xp, "p_membw", h.p_membw) ||
           xp.parse_double("p_calculated", h.p_calculated) ||
           xp.parse_bool("p_vm_extensions_disabled", h.p_vm_extensions_disabled) ||
           parse_cut_str(xp, "host_cpid", h.host_cpid, sizeof h.host_cpid);
}

static bool parse_features(XML_PARSER& xp, HOST_INFO& h) {
    if (!parse_cut_str(xp, "p_features", h.p_features, sizeof h.p_features)) return false;
    for (char* p = h.p_features; *p; p++)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return true;
}

// The || chain stops at the first reader that accepts the element, so at most one field is stored
// per call.
static bool parse_item(XML_PARSER& xp, HOST_INFO& h) {
    return xp.parse_int("timezone", h.timezone) ||
           parse_cut_str(xp, "domain_name", h.domain_name, sizeof h.domain_name) ||
           parse_cut_str(xp, "ip_addr", h.ip_addr, sizeof h.ip_addr) ||
           xp.parse_int("p_ncpus", h.p_ncpus) ||
           parse_cut_str(xp, "p_vendor", h.p_vendor, sizeof h.p_vendor) ||
           parse_cut_str(xp, "p_model", h.p_model, sizeof h.p_model) || parse_features(xp, h) ||
           xp.parse_double("m_nbytes", h.m_nbytes) || xp.parse_double("m_cache", h.m_cache) ||
           xp.parse_double("m_swap", h.m_swap) || xp.parse_double("d_total", h.d_total) ||
           xp.parse_double("d_free", h.d_free) ||
           parse_cut_str(xp, "os_name", h.os_name, sizeof h.os_name) ||
           parse_cut_str(xp, "os_version", h.os_version, sizeof h.os_version) ||
           parse_cut_str(xp, "virtualbox_version", h.virtualbox_version,
                         sizeof h.virtualbox_version);
}

// Reads one <opencl_cpu_prop> into the next free entry; one beyond the
// fourth is skipped.
static void parse_opencl_cpu_prop(XML_PARSER& xp, HOST_INFO& h) {
    // The count is used as an array index, so a negative one is reset before use.
    if (h.opencl_cpu_prop_count < 0) h.opencl_cpu_prop_count = 0;
    if (h.opencl_cpu_prop_count >= kMaxOpenclCpuPlatforms) {
        xp.skip_unexpected(xp.current_item, false, "HOST_INFO::parse");
        return;
    }
    // The count moves on only after a successful parse. An entry that failed, for instance for
    // want of a platform vendor, is overwritten by the next block.
    if (!h.opencl_cpu_prop[h.opencl_cpu_prop_count].parse(xp)) h.opencl_cpu_prop_count++;
}

// Returns 0 only on reaching </host_info>. With kept_items_only set, just the benchmarks, the VM
// extension flag and host_cpid are stored, and other elements are skipped, including the coprocs
// and opencl_cpu_prop blocks. New OpenCL CPU entries are added after those already counted, so
// call clear_host_info() first for a fresh list.
int HOST_INFO::parse(XML_PARSER& xp, bool kept_items_only) {
    while (!xp.get_tag()) {
        if (!xp.is_tag()) continue;
        const INPUT_MARK mark(xp);
        if (xp.match_tag("/host_info")) return 0;
        if (parse_kept_item(xp, *this)) continue;
        if (!kept_items_only) {
            if (parse_item(xp, *this)) continue;
            if (xp.match_tag("coprocs")) {
                // The result is ignored, so a bad coprocessor block does not by itself fail the
                // host description.
                coprocs.parse(xp);
                continue;
            }
            if (xp.match_tag("opencl_cpu_prop")) {
                parse_opencl_cpu_prop(xp, *this);
                continue;
            }
        }
        skip_element(xp, mark, "HOST_INFO::parse");
    }
    return ERR_XML_PARSE;
}

// "    <name>escaped text</name>\n", the text escaped into `size` bytes.
static void write_escaped(MIOFILE& out, const char* name, const char* text, int size) {
    char buf[1024];
    // The limit applies to the escaped text, which can be longer than the original, and is never
    // larger than the local buffer.
    if (size > static_cast<int>(sizeof buf)) size = sizeof buf;
    xml_escape(text, buf, size);
    out.printf("    <%s>%s</%s>\n", name, buf, name);
}

int HOST_INFO::write(MIOFILE& out, bool include_net_info, bool include_coprocs) {
    out.printf("<host_info>\n    <timezone>%d</timezone>\n", timezone);
    if (include_net_info)
        out.printf("    <domain_name>%s</domain_name>\n    <ip_addr>%s</ip_addr>\n", domain_name,
                   ip_addr);
    out.printf("    <host_cpid>%s</host_cpid>\n    <p_ncpus>%d</p_ncpus>\n", host_cpid, p_ncpus);
    write_escaped(out, "p_vendor", p_vendor, 265);
    write_escaped(out, "p_model", p_model, 256);
    write_escaped(out, "p_features", p_features, 1024);
    out.printf(
        "    <p_fpops>%f</p_fpops>\n"
        "    <p_iops>%f</p_iops>\n"
        "    <p_membw>%f</p_membw>\n"
        "    <p_calculated>%f</p_calculated>\n"
        "    <p_vm_extensions_disabled>%d</p_vm_extensions_disabled>\n"
        "    <m_nbytes>%f</m_nbytes>\n"
        "    <m_cache>%f</m_cache>\n"
        "    <m_swap>%f</m_swap>\n"
        "    <d_total>%f</d_total>\n"
        "    <d_free>%f</d_free>\n",
        p_fpops, p_iops, p_membw, p_calculated, p_vm_extensions_disabled, m_nbytes, m_cache, m_swap,
        d_total, d_free);
    write_escaped(out, "os_name", os_name, 256);
    write_escaped(out, "os_version", os_version, 256);
    // The next three items are optional and are left out when empty, while the items above are
    // written even when they have no value.
    if (product_name[0]) write_escaped(out, "product_name", product_name, 256);
    if (mac_address[0]) out.printf("    <mac_address>%s</mac_address>\n", mac_address);
    if (virtualbox_version[0]) write_escaped(out, "virtualbox_version", virtualbox_version, 256);
    if (include_coprocs) coprocs.write_xml(out, false);
    for (int i = 0; i < opencl_cpu_prop_count && i < kMaxOpenclCpuPlatforms; i++)
        opencl_cpu_prop[i].write_xml(out);
    out.printf("</host_info>\n");
    return 0;
}

namespace {

struct BenchmarkTag {
    const char* tag;
    // A pointer to member, so one loop can store into whichever field belongs to the tag.
    double HOST_INFO::*field;
};

const BenchmarkTag kBenchmarkTags[] = {
    {"<p_fpops>", &HOST_INFO::p_fpops}, {"<p_iops>", &HOST_INFO::p_iops},
    {"<p_membw>", &HOST_INFO::p_membw}, {"<p_calculated>", &HOST_INFO::p_calculated},
    {"<m_cache>", &HOST_INFO::m_cache},
};

// Stores the value of the first benchmark tag on the line whose value
// converts cleanly and is finite.
void parse_benchmark_line(const char* line, HOST_INFO& h) {
    for (const BenchmarkTag& t : kBenchmarkTags) {
        const char* p = strstr(line, t.tag);
        if (!p) continue;
        // strtod sets errno on a range error but does not reset it on success, so an old error
        // would otherwise reject a good value.
        errno = 0;
        // Conversion stops at the '<' of the closing tag, so "<p_fpops>1000.0</p_fpops>" gives
        // 1000 without cutting the line. A rejected value leaves the field alone and the search
        // goes on with the next tag.
        double v = strtod(p + strlen(t.tag), nullptr);
        if (errno || !talox_is_finite(v)) continue;
        h.*t.field = v;
        return;
    }
}

}  // namespace

// Returns 0 in every case, also for a null or empty file; fields without a usable line keep their
// values.
int HOST_INFO::parse_cpu_benchmarks(FILE* f) {
    if (!f) return 0;
    char buf[256];
    // The first line is read and dropped. In a file from write_cpu_benchmarks() it is the opening
    // tag, so no value is lost.
    if (!fgets(buf, sizeof buf, f)) return 0;
    while (fgets(buf, sizeof buf, f)) {
        if (strstr(buf, "<cpu_benchmarks>")) continue;
        if (strstr(buf, "</cpu_benchmarks>")) break;
        parse_benchmark_line(buf, *this);
    }
    return 0;
}

// Each value needs its own line, because the reader stores at most one value per line.
int HOST_INFO::write_cpu_benchmarks(FILE* f) {
    if (!f) return 0;
    fprintf(f,
            "<cpu_benchmarks>\n"
            "    <p_fpops>%f</p_fpops>\n"
            "    <p_iops>%f</p_iops>\n"
            "    <p_membw>%f</p_membw>\n"
            "    <p_calculated>%f</p_calculated>\n"
            "    <m_cache>%f</m_cache>\n"
            "</cpu_benchmarks>\n",
            p_fpops, p_iops, p_membw, p_calculated, m_cache);
    return 0;
}
