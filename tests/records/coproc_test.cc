#include "records/coproc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "lib/error_numbers.h"
#include "tests/support/record_text.h"

namespace {

int read_coprocs(COPROCS& c, const std::string& body) {
    return read_text(body, [&](XML_PARSER& xp) { return c.parse(xp); });
}

std::string coprocs_text(COPROCS& c, bool with_request = false) {
    return written_text([&](MIOFILE& out) { c.write_xml(out, with_request); });
}

// Reads `body` (the content after the start tag) into a fresh record.
template <class RECORD>
RECORD read_record(const std::string& body, int expected_result = 0) {
    RECORD r;
    EXPECT_EQ(read_text(body, [&](XML_PARSER& xp) { return r.parse(xp); }), expected_result)
        << body;
    return r;
}

void fill_opencl(OPENCL_DEVICE_PROP& d, const char* name) {
    snprintf(d.name, sizeof d.name, "%s", name);
    snprintf(d.vendor, sizeof d.vendor, "%s", "Vendor Inc");
    d.vendor_id = 4318;
    d.available = 1;
    d.half_fp_config = 1;
    d.single_fp_config = 2;
    d.double_fp_config = 63;
    d.endian_little = 1;
    d.execution_capabilities = 5;
    snprintf(d.extensions, sizeof d.extensions, "%s", "cl_khr_fp64 cl_khr_icd");
    d.global_mem_size = 4294967296ULL * 3;
    d.local_mem_size = 49152;
    d.max_clock_frequency = 1500;
    d.max_compute_units = 20;
    snprintf(d.opencl_platform_version, sizeof d.opencl_platform_version, "%s", "OpenCL 1.2 CUDA");
    snprintf(d.opencl_device_version, sizeof d.opencl_device_version, "%s",
             "OpenCL 1.2 CUDA (1800.11)");
    snprintf(d.opencl_driver_version, sizeof d.opencl_driver_version, "%s", "418.56");
    d.device_num = 2;
    d.peak_flops = 3.5e12;
    d.opencl_available_ram = 2.5e9;
    d.opencl_device_index = 1;
    d.warn_bad_cuda = true;
}

// A list with one record of each vendor and one generic entry, every field
// given a value of its own.
COPROCS filled_coprocs() {
    COPROCS c;
    COPROC_NVIDIA& n = c.nvidia;
    n.fake(0x1a2b3c, 4e9, 3e9, 2);
    n.peak_flops = 1.5e12;
    n.sharedMemPerBlock = 49152;
    n.regsPerBlock = 65536;
    n.warpSize = 32;
    n.memPitch = 2147483647;
    n.maxThreadsPerBlock = 1024;
    n.maxThreadsDim[0] = 1024, n.maxThreadsDim[1] = 512, n.maxThreadsDim[2] = 64;
    n.maxGridSize[0] = 2147483647, n.maxGridSize[1] = 65535, n.maxGridSize[2] = 65534;
    n.totalConstMem = 65536;
    n.major = 7;
    n.minor = 5;
    n.textureAlignment = 512;
    n.deviceOverlap = 1;
    n.multiProcessorCount = 40;
    n.pci_info[0].bus_id = 1, n.pci_info[0].device_id = 2, n.pci_info[0].domain_id = 3;
    n.pci_info[1].bus_id = 4, n.pci_info[1].device_id = 5, n.pci_info[1].domain_id = 6;
    fill_opencl(n.coproc_opencl, "GeForce Test");
    EXPECT_EQ(c.add(n), 0);

    COPROC_ATI& a = c.ati;
    a.fake(2147483648.0, 1e9, 1);
    a.have_opencl = true;
    a.target = 8, a.uncachedRemoteRAM = 9, a.cachedRemoteRAM = 10, a.memoryClock = 11;
    a.doublePrecision = 1, a.pitch_alignment = 12, a.surface_alignment = 13;
    a.maxResource1DWidth = 14, a.maxResource2DWidth = 15, a.maxResource2DHeight = 16;
    a.atirt_detected = true;
    fill_opencl(a.coproc_opencl, "Radeon Test");
    EXPECT_EQ(c.add(a), 0);

    COPROC_INTEL& i = c.intel_gpu;
    i.fake(1.5e9, 1.25e9, 1);
    fill_opencl(i.coproc_opencl, "Iris Test");
    EXPECT_EQ(c.add(i), 0);

    COPROC asic;
    snprintf(asic.type, sizeof asic.type, "%s", "miner_asic");
    asic.count = 3;
    asic.have_opencl = true;
    fill_opencl(asic.coproc_opencl, "Asic Test");
    EXPECT_EQ(c.add(asic), 0);
    return c;
}

TEST(Coprocs, EmptyListHoldsTheCpuOnly) {
    COPROCS c;
    ASSERT_EQ(read_coprocs(c, "</coprocs>"), 0);
    EXPECT_EQ(c.count, 1);
    EXPECT_STREQ(c.coprocs[0].type, "CPU");
    EXPECT_EQ(c.nvidia.count, 0);
    EXPECT_EQ(coprocs_text(c), "    <coprocs>\n    </coprocs>\n");
}

TEST(Coprocs, RoundTripKeepsEveryWrittenField) {
    COPROCS c = filled_coprocs();
    const std::string text = coprocs_text(c);
    COPROCS back;
    ASSERT_EQ(read_coprocs(back, text.substr(text.find('\n') + 1)), 0) << text;
    EXPECT_EQ(coprocs_text(back), text);
    ASSERT_EQ(back.count, 5);
    EXPECT_STREQ(back.coprocs[1].type, "NVIDIA");
    EXPECT_STREQ(back.coprocs[2].type, "ATI");
    EXPECT_STREQ(back.coprocs[3].type, "intel_gpu");
    EXPECT_STREQ(back.coprocs[4].type, "miner_asic");
    EXPECT_EQ(back.coprocs[4].count, 3);
    EXPECT_STREQ(back.coprocs[4].coproc_opencl.name, "Asic Test");
    // A list entry carries the COPROC part of its vendor record.
    EXPECT_EQ(back.coprocs[1].available_ram, 3e9);
    EXPECT_EQ(back.coprocs[1].peak_flops, 1.5e12);
    EXPECT_EQ(back.nvidia.pci_info[1].domain_id, 6);
    EXPECT_EQ(back.nvidia.maxGridSize[2], 65534);
    // Derived values come back from the text.
    EXPECT_EQ(back.ati.cal_version_number, 10040003);
    EXPECT_EQ(back.nvidia.coproc_opencl.opencl_device_version_int, 102);
    EXPECT_EQ(back.nvidia.coproc_opencl.opencl_driver_revision, 180011);
    EXPECT_EQ(back.intel_gpu.coproc_opencl.global_mem_size,
              c.intel_gpu.coproc_opencl.global_mem_size);
    EXPECT_EQ(back.nvidia.estimated_delay, -1);
}

TEST(Coprocs, WriteWithRequestAddsRequestLinesAndDropsPciLines) {
    COPROCS c = filled_coprocs();
    c.nvidia.req_secs = 100;
    c.nvidia.req_instances = 2;
    c.nvidia.estimated_delay = 5;
    const std::string text = coprocs_text(c, true);
    EXPECT_NE(
        text.find("<coproc_cuda>\n   <count>2</count>\n   <name>Fake NVIDIA GPU</name>\n"
                  "   <available_ram>3000000000.000000</available_ram>\n"
                  "   <have_cuda>1</have_cuda>\n   <have_opencl>1</have_opencl>\n"
                  "   <req_secs>100.000000</req_secs>\n   <req_instances>2.000000</req_instances>\n"
                  "   <estimated_delay>5.000000</estimated_delay>\n   <peak_flops>"),
        std::string::npos)
        << text;
    EXPECT_EQ(text.find("pci_info"), std::string::npos);
    EXPECT_NE(coprocs_text(c, false).find("<pci_info>\n   <bus_id>4</bus_id>\n"),
              std::string::npos);
}

TEST(Coprocs, PeakFlopsEstimates) {
    struct Case {
        const char* element;
        double peak_flops;
    };
    const Case cases[] = {
        {"<coproc_cuda><clockRate>1000000</clockRate><major>2</major><minor>0</minor>"
         "<multiProcessorCount>2</multiProcessorCount></coproc_cuda>",
         1.28e11},
        {"<coproc_cuda><clockRate>1000000</clockRate><major>2</major><minor>1</minor>"
         "<multiProcessorCount>2</multiProcessorCount></coproc_cuda>",
         1.92e11},
        {"<coproc_cuda><clockRate>1000000</clockRate><major>1</major>"
         "<multiProcessorCount>2</multiProcessorCount></coproc_cuda>",
         4.8e10},
        {"<coproc_cuda><clockRate>1000000</clockRate><major>3</major>"
         "<multiProcessorCount>2</multiProcessorCount></coproc_cuda>",
         7.68e11},
        // Beyond the range of 32-bit arithmetic.
        {"<coproc_cuda><clockRate>1500000</clockRate><major>7</major>"
         "<multiProcessorCount>80</multiProcessorCount></coproc_cuda>",
         3.072e13},
        {"<coproc_cuda><name>x</name></coproc_cuda>", 5e10},
        {"<coproc_cuda><coproc_opencl><max_compute_units>10</max_compute_units>"
         "<max_clock_frequency>1000</max_clock_frequency></coproc_opencl></coproc_cuda>",
         1.6e11},
        {"<coproc_cuda><peak_flops>7e12</peak_flops><clockRate>1</clockRate></coproc_cuda>", 7e12},
        {"<coproc_ati><numberOfSIMD>20</numberOfSIMD><wavefrontSize>64</wavefrontSize>"
         "<engineClock>850</engineClock></coproc_ati>",
         5.44e12},
        {"<coproc_ati><coproc_opencl><max_compute_units>4</max_compute_units>"
         "<max_clock_frequency>500</max_clock_frequency></coproc_opencl></coproc_ati>",
         1.6e11},
        {"<coproc_ati></coproc_ati>", 5e10},
        {"<coproc_intel_gpu></coproc_intel_gpu>", 4.5e10},
        {"<coproc_intel_gpu><coproc_opencl><max_compute_units>24</max_compute_units>"
         "<max_clock_frequency>1100</max_clock_frequency></coproc_opencl></coproc_intel_gpu>",
         2.112e11},
    };
    for (const Case& c : cases) {
        COPROCS list;
        ASSERT_EQ(read_coprocs(list, std::string(c.element) + "</coprocs>"), 0) << c.element;
        ASSERT_EQ(list.count, 2) << c.element;
        EXPECT_DOUBLE_EQ(list.coprocs[1].peak_flops, c.peak_flops) << c.element;
    }
}

TEST(Coprocs, VendorDerivedValues) {
    COPROC_ATI a = read_record<COPROC_ATI>(
        "<CALVersion>1.4.1</CALVersion><localRAM>512</localRAM></coproc_ati>");
    EXPECT_EQ(a.cal_version_number, 10040001);
    EXPECT_EQ(a.available_ram, 536870912.0);
    EXPECT_EQ(
        read_record<COPROC_ATI>("<CALVersion>1.4</CALVersion></coproc_ati>").cal_version_number, 0);

    COPROC_NVIDIA n = read_record<COPROC_NVIDIA>(
        "<totalGlobalMem>1e9</totalGlobalMem><maxThreadsDim>7 8</maxThreadsDim></coproc_cuda>");
    EXPECT_EQ(n.available_ram, 1e9);
    EXPECT_EQ(n.maxThreadsDim[0], 7);
    EXPECT_EQ(n.maxThreadsDim[1], 8);
    EXPECT_EQ(n.maxThreadsDim[2], 0);  // missing: keeps its value
    EXPECT_STREQ(n.type, "NVIDIA");

    COPROC_INTEL i = read_record<COPROC_INTEL>(
        "<coproc_opencl><global_mem_size>123456</global_mem_size></coproc_opencl>"
        "</coproc_intel_gpu>");
    EXPECT_EQ(i.available_ram, 123456);
}

TEST(Coprocs, GenericCoprocElement) {
    COPROC c = read_record<COPROC>(
        "<type>miner_asic</type><count>2</count><device_nums>3 5</device_nums>"
        "<non_gpu>1</non_gpu><peak_flops>9</peak_flops></coproc>");
    EXPECT_STREQ(c.type, "miner_asic");
    EXPECT_EQ(c.count, 2);
    EXPECT_TRUE(c.non_gpu);
    EXPECT_EQ(c.peak_flops, 9);
    const int expected[] = {3, 5, 2, 3, 4};
    for (int k = 0; k < 5; k++) EXPECT_EQ(c.device_nums[k], expected[k]) << k;
    EXPECT_EQ(c.device_nums[63], 63);

    read_record<COPROC>("<count>2</count></coproc>", ERR_XML_PARSE);
    COPROC_REQ req = read_record<COPROC_REQ>("<type>NVIDIA</type><count>1.5</count></coproc>");
    EXPECT_EQ(req.count, 1.5);
    read_record<COPROC_REQ>("<count>1</count></coproc>", ERR_XML_PARSE);
}

TEST(Coprocs, PciInfo) {
    PCI_INFO p;
    p.bus_id = p.device_id = 9;
    ASSERT_EQ(read_text("<domain_id>2</domain_id><bus_id>0x1f</bus_id><x>1</x></pci_info>",
                        [&](XML_PARSER& xp) { return p.parse(xp); }),
              0);
    EXPECT_EQ(p.bus_id, 31);
    EXPECT_EQ(p.device_id, 0);  // zeroed before reading
    EXPECT_EQ(p.domain_id, 2);
    EXPECT_FALSE(p.is_set);
    EXPECT_EQ(read_text("<bus_id>1</bus_id>", [&](XML_PARSER& xp) { return p.parse(xp); }),
              ERR_XML_PARSE);
    EXPECT_EQ(p.bus_id, 1);
}

TEST(Coprocs, FailedElementsAddNoEntry) {
    COPROCS c;
    testing::internal::CaptureStderr();
    EXPECT_EQ(read_coprocs(c,
                           "<coproc><count>1</count></coproc><junk><x/></junk>"
                           "<coproc><type>t</type></coproc></coprocs>"),
              0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "failed to parse <coproc>: -112\n");
    ASSERT_EQ(c.count, 2);
    EXPECT_STREQ(c.coprocs[1].type, "t");

    // A vendor element cut off by the end of input clears its record.
    EXPECT_EQ(read_coprocs(c, "<coproc_cuda><count>1</count>"), ERR_XML_PARSE);
    EXPECT_EQ(c.count, 1);
    EXPECT_EQ(c.nvidia.count, 0);
}

TEST(Coprocs, AddRefusesDuplicatesAndAFullList) {
    COPROCS c;
    COPROC_NVIDIA n;
    EXPECT_EQ(c.add(n), 0);
    EXPECT_EQ(c.add(n), kCoprocDuplicateType);
    for (int k = 2; k < kMaxCoprocTypes; k++) {
        COPROC x;
        snprintf(x.type, sizeof x.type, "type%d", k);
        EXPECT_EQ(c.add(x), 0);
    }
    COPROC ninth;
    snprintf(ninth.type, sizeof ninth.type, "%s", "ninth");
    EXPECT_EQ(c.add(ninth), ERR_BUFFER_OVERFLOW);
    EXPECT_EQ(c.count, kMaxCoprocTypes);
}

TEST(Coprocs, ElementsBeyondTheListAreSkipped) {
    std::string body;
    for (int k = 1; k <= 10; k++)
        body += "<coproc><type>t" + std::to_string(k) + "</type></coproc>";
    body += "<coproc_cuda><name>late</name></coproc_cuda></coprocs>";
    COPROCS c;
    ASSERT_EQ(read_coprocs(c, body), 0);
    EXPECT_EQ(c.count, kMaxCoprocTypes);
    EXPECT_STREQ(c.coprocs[7].type, "t7");
    EXPECT_STREQ(c.nvidia.name, "late");  // reading went on
}

TEST(Coprocs, LongTextsAreCutToFit) {
    const std::string name(300, 'n');
    COPROC_NVIDIA n = read_record<COPROC_NVIDIA>("<name>" + name + "</name></coproc_cuda>");
    EXPECT_EQ(std::string(n.name), name.substr(0, sizeof n.name - 1));
    COPROC_ATI a = read_record<COPROC_ATI>("<CALVersion>" + name + "</CALVersion></coproc_ati>");
    EXPECT_EQ(strlen(a.CALVersion), sizeof a.CALVersion - 1);
}

TEST(OpenclDeviceProp, VersionNumbers) {
    struct Case {
        const char* version;
        int version_result;
        int version_int;
        int revision;
    };
    const Case cases[] = {
        {"OpenCL 1.2 CUDA (1800.11)", 0, 102, 180011},
        {"OpenCL 2.0 AMD-APP (1912.5)", 0, 200, 191250},
        {"OpenCL 3.0 ", 0, 300, 0},
        {"OpenCL x", ERR_NOT_FOUND, -7, 0},
        {"", ERR_NOT_FOUND, -7, 0},
        {"(12.5", ERR_NOT_FOUND, -7, 0},  // a '(' at the very start is not searched
    };
    for (const Case& c : cases) {
        OPENCL_DEVICE_PROP d;
        d.opencl_device_version_int = -7;
        snprintf(d.opencl_device_version, sizeof d.opencl_device_version, "%s", c.version);
        EXPECT_EQ(d.get_device_version_int(), c.version_result) << c.version;
        EXPECT_EQ(d.opencl_device_version_int, c.version_int) << c.version;
        EXPECT_EQ(d.get_opencl_driver_revision(), 0);
        EXPECT_EQ(d.opencl_driver_revision, c.revision) << c.version;
    }
}

TEST(OpenclDeviceProp, RoundTripWithDeviceInfo) {
    OPENCL_DEVICE_PROP d;
    fill_opencl(d, "Device");
    const std::string text =
        written_text([&](MIOFILE& out) { d.write_xml(out, "coproc_opencl", true); });
    EXPECT_NE(text.find("      <vendor_id>4318</vendor_id>\n"), std::string::npos);
    EXPECT_NE(text.find("      <warn_bad_cuda>1</warn_bad_cuda>\n   </coproc_opencl>\n"),
              std::string::npos);
    OPENCL_DEVICE_PROP back;
    ASSERT_EQ(read_text(text.substr(text.find('\n') + 1),
                        [&](XML_PARSER& xp) { return back.parse(xp, "/coproc_opencl"); }),
              0);
    EXPECT_EQ(written_text([&](MIOFILE& out) { back.write_xml(out, "coproc_opencl", true); }),
              text);
    EXPECT_EQ(back.global_mem_size, d.global_mem_size);
    EXPECT_EQ(read_text("<name>x</name>", [&](XML_PARSER& xp) { return back.parse(xp, "/x"); }),
              ERR_XML_PARSE);
}

TEST(OpenclCpuProp, RoundTripAndErrors) {
    OPENCL_CPU_PROP p;
    snprintf(p.platform_vendor, sizeof p.platform_vendor, "%s", "Portable CL");
    fill_opencl(p.opencl_cpu_info, "CPU device");
    const std::string text = written_text([&](MIOFILE& out) { p.write_xml(out); });
    OPENCL_CPU_PROP back = read_record<OPENCL_CPU_PROP>(text.substr(text.find('\n') + 1));
    EXPECT_EQ(written_text([&](MIOFILE& out) { back.write_xml(out); }), text);
    read_record<OPENCL_CPU_PROP>("<opencl_cpu_info></opencl_cpu_info></opencl_cpu_prop>",
                                 ERR_XML_PARSE);
    read_record<OPENCL_CPU_PROP>("<platform_vendor>v</platform_vendor><opencl_cpu_info>",
                                 ERR_XML_PARSE);

    char buf[256];
    snprintf(p.opencl_cpu_info.opencl_device_version, 64, "%s", "OpenCL 1.2 pocl ");
    p.description(buf, sizeof buf);
    EXPECT_STREQ(buf,
                 "OpenCL CPU: CPU device (OpenCL driver vendor: Portable CL, driver version "
                 "418.56, device version OpenCL 1.2 pocl)");
}

TEST(Coprocs, FakeDevices) {
    COPROC_NVIDIA n;
    n.fake(0x1a2b3c, 4 * 1048576.0 * 1024, 3 * 1048576.0 * 1024, 2);
    EXPECT_DOUBLE_EQ(n.peak_flops, 4.2e11);
    EXPECT_EQ(n.device_nums[1], 1);
    COPROC_ATI a;
    a.fake(2147483648.0, 1e9, 4);
    EXPECT_DOUBLE_EQ(a.peak_flops, 2.56e11);
    EXPECT_EQ(a.localRAM, 2048);
    EXPECT_EQ(a.device_nums[3], 3);
    COPROC_INTEL i;
    i.fake(1.5e9, 1e9, 1);
    EXPECT_DOUBLE_EQ(i.peak_flops, 4.5e10);
    EXPECT_EQ(i.coproc_opencl.global_mem_size, 1500000000ULL);
    COPROC_INTEL many;
    many.fake(1, 1, 1000);  // more instances than device numbers: no overrun
    EXPECT_EQ(many.device_nums[kMaxCoprocInstances - 1], kMaxCoprocInstances - 1);
}

TEST(Coprocs, DescriptionsAndSummary) {
    char buf[1024];
    COPROC_NVIDIA n;
    n.fake(0x1a2b3c, 4 * 1048576.0 * 1024, 3 * 1048576.0 * 1024, 2);
    n.description(buf, sizeof buf);
    EXPECT_STREQ(buf,
                 "Fake NVIDIA GPU (driver version 26.43.60, CUDA version 5.0, compute "
                 "capability 1.2, 4096MB, 3072MB available, 420 GFLOPS peak)");
    n.drvVersion = n.cudaVersion = 0;
    n.description(buf, 40);
    EXPECT_STREQ(buf, "Fake NVIDIA GPU (driver version unknown");

    COPROC_ATI a;
    a.fake(512 * 1048576.0, 256 * 1048576.0, 1);
    a.description(buf, sizeof buf);
    EXPECT_STREQ(buf, "foobar (CAL version 1.4.3, 512MB, 256MB available, 256 GFLOPS peak)");

    OPENCL_DEVICE_PROP d;
    fill_opencl(d, "Dev");
    snprintf(d.opencl_device_version, sizeof d.opencl_device_version, "%s", "OpenCL 1.2 ");
    const char* expected[] = {"OpenCL: NVIDIA 2 (ignored by config): ",
                              "OpenCL: NVIDIA 2 (not used): ", "OpenCL: NVIDIA 2: "};
    for (int state = 0; state < 3; state++) {
        d.use_state = state;
        d.description(buf, sizeof buf, "NVIDIA");
        EXPECT_EQ(std::string(buf), std::string(expected[state]) +
                                        "Dev (driver version 418.56, device version OpenCL 1.2, "
                                        "12288MB, 2384MB available, 3500 GFLOPS peak)");
    }

    COPROCS c = filled_coprocs();
    c.summary_string(buf, sizeof buf);
    EXPECT_STREQ(buf,
                 "[CUDA|Fake NVIDIA GPU|2|3814MB|1715004|317]"
                 "[CAL|foobar|1|2048MB|1.4.3|0][INTEL|foobar|1|12288MB|1.4.3|0]");
    c.summary_string(buf, 10);
    EXPECT_STREQ(buf, "[CUDA|Fak");
}

TEST(Coprocs, TypeNames) {
    EXPECT_STREQ(proc_type_name_xml(kProcTypeIntelGpu), "intel_gpu");
    EXPECT_STREQ(proc_type_name(kProcTypeAmdGpu), "AMD/ATI GPU");
    EXPECT_STREQ(proc_type_name(5), "unknown");
    EXPECT_STREQ(proc_type_name_xml(-1), "unknown");
    EXPECT_EQ(coproc_type_name_to_num("CUDA"), 1);
    EXPECT_EQ(coproc_type_name_to_num("NVIDIA"), 1);
    EXPECT_EQ(coproc_type_name_to_num("miner_asic"), 4);
    EXPECT_EQ(coproc_type_name_to_num("CPU"), -1);
}

}  // namespace
