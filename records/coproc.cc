// Type names, PCI locations, requests, the generic coprocessor record and
// the coprocessor list.
#include "records/coproc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/error_numbers.h"
#include "records/prefs_util.h"

// Indexed by the kProcType numbers, so the order here and in kTypeNames must follow those
// constants. Apart from "CPU", these are also spellings that coproc_type_name_to_num turns back
// into the same number.
static const char* const kTypeNamesXml[kNProcTypes] = {"CPU", "NVIDIA", "ATI", "intel_gpu",
                                                       "miner_asic"};
static const char* const kTypeNames[kNProcTypes] = {"CPU", "NVIDIA GPU", "AMD/ATI GPU", "Intel GPU",
                                                    "Miner ASIC"};

// The range test guards the table lookup, so the -1 that coproc_type_name_to_num gives for an
// unknown name comes back as "unknown".
const char* proc_type_name_xml(int type) {
    return type >= 0 && type < kNProcTypes ? kTypeNamesXml[type] : "unknown";
}

const char* proc_type_name(int type) {
    return type >= 0 && type < kNProcTypes ? kTypeNames[type] : "unknown";
}

int coproc_type_name_to_num(const char* name) {
    if (!name) return -1;
    // Both spellings map to 1, so going back through proc_type_name_xml always yields "NVIDIA".
    if (!strcmp(name, "CUDA") || !strcmp(name, "NVIDIA")) return kProcTypeNvidiaGpu;
    if (!strcmp(name, "ATI")) return kProcTypeAmdGpu;
    if (!strcmp(name, "intel_gpu")) return kProcTypeIntelGpu;
    if (!strcmp(name, "miner_asic")) return kProcTypeMinerAsic;
    return -1;
}

// ---- PCI_INFO, COPROC_REQ

void PCI_INFO::clear() {
    is_set = false;
    bus_id = device_id = domain_id = 0;
}

int PCI_INFO::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (!xp.is_tag()) continue;
        const INPUT_MARK mark(xp);
        if (xp.match_tag("/pci_info")) return 0;
        if (xp.parse_int("bus_id", bus_id)) continue;
        if (xp.parse_int("device_id", device_id)) continue;
        if (xp.parse_int("domain_id", domain_id)) continue;
        skip_element(xp, mark, "PCI_INFO::parse");
    }
    return ERR_XML_PARSE;
}

void PCI_INFO::write(MIOFILE& out) {
    out.printf(
        "<pci_info>\n   <bus_id>%d</bus_id>\n   <device_id>%d</device_id>\n"
        "   <domain_id>%d</domain_id>\n</pci_info>\n",
        bus_id, device_id, domain_id);
}

int COPROC_REQ::parse(XML_PARSER& xp) {
    // Both fields are reset first, so a request without a count element ends with count 0, while
    // one without a type fails at the end tag.
    type[0] = 0;
    count = 0;
    while (!xp.get_tag()) {
        if (!xp.is_tag()) continue;
        const INPUT_MARK mark(xp);
        if (xp.match_tag("/coproc")) return type[0] ? 0 : ERR_XML_PARSE;
        if (parse_cut_str(xp, "type", type, sizeof type)) continue;
        if (xp.parse_double("count", count)) continue;
        skip_element(xp, mark, "COPROC_REQ::parse");
    }
    return ERR_XML_PARSE;
}

// ---- COPROC

void COPROC::clear() {
    type[0] = 0;
    count = 0;
    non_gpu = false;
    peak_flops = 0;
    have_cuda = have_cal = have_opencl = false;
    available_ram = 0;
    req_secs = req_instances = estimated_delay = 0;
    memset(device_nums, 0, sizeof device_nums);
    for (PCI_INFO& p : pci_info) p.clear();
    coproc_opencl.clear();
}

// Reads "3 5 7" into device_nums from index 0, at most kMaxCoprocInstances.
static void parse_device_nums(char* text, int* nums) {
    // strtok_r overwrites the separators in text, so the caller must pass a scratch buffer it no
    // longer needs.
    char* save = nullptr;
    int i = 0;
    for (char* p = strtok_r(text, " ", &save); p && i < kMaxCoprocInstances;
         p = strtok_r(nullptr, " ", &save)) {
        const char* q = p;
        // v starts again at 0 for each token, so a value can't carry over from the token before.
        int v = 0;
        scan_int(q, v);
        nums[i++] = v;
    }
}

int COPROC::parse(XML_PARSER& xp) {
    clear();
    // Presets each instance to its own index. A list "3 5 7" then replaces only the first three
    // entries, and index 3 keeps the value 3.
    for (int i = 0; i < kMaxCoprocInstances; i++) device_nums[i] = i;
    // Room for a full list: the numbers 0 to 63 with single spaces between them take 181
    // characters.
    char buf[256];
    while (!xp.get_tag()) {
        if (!xp.is_tag()) continue;
        const INPUT_MARK mark(xp);
        // An empty type is refused because COPROCS compares entries by type and chooses by type
        // how to write them.
        if (xp.match_tag("/coproc")) return type[0] ? 0 : ERR_XML_PARSE;
        if (parse_cut_str(xp, "type", type, sizeof type)) continue;
        if (xp.parse_int("count", count)) continue;
        if (xp.parse_double("req_secs", req_secs)) continue;
        if (xp.parse_double("req_instances", req_instances)) continue;
        if (xp.parse_double("peak_flops", peak_flops)) continue;
        if (parse_cut_str(xp, "device_nums", buf, sizeof buf)) {
            parse_device_nums(buf, device_nums);
            continue;
        }
        if (xp.parse_bool("non_gpu", non_gpu)) continue;
        // The writer puts the OpenCL block here only when there is one.
        if (xp.match_tag("coproc_opencl")) {
            int retval = coproc_opencl.parse(xp, "/coproc_opencl");
            if (retval) return retval;
            // Set only after the block was read successfully, since write_xml uses this flag to
            // decide whether to write the block.
            have_opencl = true;
            continue;
        }
        skip_element(xp, mark, "COPROC::parse");
    }
    return ERR_XML_PARSE;
}

void COPROC::write_request(MIOFILE& out) {
    out.printf(
        "   <req_secs>%f</req_secs>\n   <req_instances>%f</req_instances>\n"
        "   <estimated_delay>%f</estimated_delay>\n",
        req_secs, req_instances, estimated_delay);
}

void COPROC::write_xml(MIOFILE& out, bool with_request) {
    out.printf("<coproc>\n   <type>%s</type>\n   <count>%d</count>\n", type, count);
    if (with_request) write_request(out);
    if (have_opencl) coproc_opencl.write_xml(out, "coproc_opencl", false);
    out.printf("</coproc>\n");
}

// ---- COPROCS

static void set_cpu_entry(COPROCS& list) {
    COPROC cpu;
    snprintf(cpu.type, sizeof cpu.type, "%s", "CPU");
    // The result can be ignored because both callers set count to 0 first: the list can't be full,
    // and the entry lands at index 0.
    list.add(cpu);
}

COPROCS::COPROCS() {
    nvidia.clear();
    ati.clear();
    intel_gpu.clear();
    nvidia.count = ati.count = intel_gpu.count = 0;
    // Must come before set_cpu_entry, because add() uses count both as its bound and as the index
    // to write to.
    count = 0;
    set_cpu_entry(*this);
}

void COPROCS::clear() {
    // Wipes all the slots, not just those in use, so nothing stale remains beyond count.
    for (COPROC& c : coprocs) c.clear();
    nvidia.clear();
    ati.clear();
    intel_gpu.clear();
    count = 0;
    set_cpu_entry(*this);
}

int COPROCS::add(COPROC& c) {
    // Tested before the duplicate search, so a type already present in a full list gives the
    // overflow error. With the CPU entry in place, seven more fit.
    if (count >= kMaxCoprocTypes) return ERR_BUFFER_OVERFLOW;
    // Starts at 1 to leave the CPU entry out of the comparison.
    for (int i = 1; i < count; i++)
        if (!strcmp(c.type, coprocs[i].type)) return kCoprocDuplicateType;
    coprocs[count++] = c;
    return 0;
}

// Appends without the duplicate check; an entry beyond the list's room is
// dropped.
static void append_entry(COPROCS& list, const COPROC& c) {
    if (list.count < kMaxCoprocTypes) list.coprocs[list.count++] = c;
}

// Reads one vendor element into its record; on failure the record is cleared
// and no entry is added.
template <class VENDOR>
static void parse_vendor(XML_PARSER& xp, COPROCS& list, VENDOR& vendor) {
    if (vendor.parse(xp)) {
        // Drops values read before the failure and puts the instance count back to 0, which keeps
        // this vendor out of summary_string.
        vendor.clear();
        return;
    }
    // Copies only the COPROC part, and only once parsing has finished. Later changes to the vendor
    // record don't reach the list entry.
    append_entry(list, vendor);
}

int COPROCS::parse(XML_PARSER& xp) {
    clear();
    while (!xp.get_tag()) {
        if (!xp.is_tag()) continue;
        if (xp.match_tag("/coprocs")) return 0;
        if (xp.match_tag("coproc_cuda")) {
            parse_vendor(xp, *this, nvidia);
        } else if (xp.match_tag("coproc_ati")) {
            parse_vendor(xp, *this, ati);
        } else if (xp.match_tag("coproc_intel_gpu")) {
            parse_vendor(xp, *this, intel_gpu);
        } else if (xp.match_tag("coproc")) {
            // A fresh record for each element. It joins the list only if it parsed, and a failure
            // doesn't end the loop.
            COPROC c;
            int retval = c.parse(xp);
            if (retval)
                fprintf(stderr, "failed to parse <coproc>: %d\n", retval);
            else
                append_entry(*this, c);
        } else {
            xp.skip_unexpected(xp.current_item, false, "COPROCS::parse");
        }
    }
    return ERR_XML_PARSE;
}

void COPROCS::write_xml(MIOFILE& out, bool with_request) {
    out.printf("    <coprocs>\n");
    // Entry 0 is left out because parse() creates the CPU entry itself through clear(). The second
    // bound keeps the index inside the array even if the public count was set too high.
    for (int i = 1; i < count && i < kMaxCoprocTypes; i++) {
        // For a GPU, the list entry supplies only the type and the position in the output. The
        // values come from the vendor record, which has the fields the entry lacks, so editing the
        // entry's count doesn't change what is written.
        switch (coproc_type_name_to_num(coprocs[i].type)) {
            case kProcTypeNvidiaGpu:
                nvidia.write_xml(out, with_request);
                break;
            case kProcTypeAmdGpu:
                ati.write_xml(out, with_request);
                break;
            case kProcTypeIntelGpu:
                intel_gpu.write_xml(out, with_request);
                break;
            // Takes types without a vendor record: "miner_asic" and names that map to -1.
            default:
                coprocs[i].write_xml(out, with_request);
                break;
        }
    }
    out.printf("    </coprocs>\n");
}

void COPROCS::summary_string(char* buf, int len) {
    if (!buf || len <= 0) return;
    // Gives the appends below an empty string to start from, and is the whole result when no
    // vendor has instances.
    buf[0] = 0;
    char piece[1024];
    // Goes by the vendor records' own counts, not by the list entries.
    if (nvidia.count) {
        // The memory is divided down to megabytes and clamped, since a large double might not fit
        // the int that %d expects.
        snprintf(piece, sizeof piece, "[CUDA|%s|%d|%dMB|%d|%d]", nvidia.name, nvidia.count,
                 clamp_to_int(nvidia.totalGlobalMem / kMega), nvidia.drvVersion,
                 nvidia.coproc_opencl.opencl_device_version_int);
        append_cut(buf, piece, len);
    }
    if (ati.count) {
        // localRAM is already in megabytes, so it needs no scaling.
        snprintf(piece, sizeof piece, "[CAL|%s|%d|%dMB|%s|%d]", ati.name, ati.count, ati.localRAM,
                 ati.CALVersion, ati.coproc_opencl.opencl_device_version_int);
        append_cut(buf, piece, len);
    }
    if (intel_gpu.count) {
        // The memory size is taken from the OpenCL device, as the Intel record has no total memory
        // field of its own.
        snprintf(piece, sizeof piece, "[INTEL|%s|%d|%dMB|%s|%d]", intel_gpu.name, intel_gpu.count,
                 clamp_to_int(intel_gpu.coproc_opencl.global_mem_size / kMega), intel_gpu.version,
                 intel_gpu.coproc_opencl.opencl_device_version_int);
        append_cut(buf, piece, len);
    }
}
