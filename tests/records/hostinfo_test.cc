/*
 * Takes HOST_INFO records through text and back to fix what the writer emits and what the reader
 * accepts. A record built by filled_host() is written by host_text(), read again by read_host(),
 * then compared field by field and as text. Hand-written elements cover kept items, surplus
 * entries, truncated input and malformed values. Reading changes a record in place, so a field
 * that the input does not set shows its earlier value. The CPU benchmark functions work on a
 * FILE*, so their tests go through tmpfile() and must rewind between writing and reading.
 */
#include "records/hostinfo.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "lib/error_numbers.h"
#include "tests/support/record_text.h"

namespace {

// Reads the content of a host_info element (its start tag skipped).
int read_host(HOST_INFO& h, const std::string& element, bool kept_items_only = false) {
    // The element must contain the start tag: with npos from find, adding the tag length would
    // wrap round to a small offset. Whatever precedes the tag is dropped with it.
    std::string body = element.substr(element.find("<host_info>") + strlen("<host_info>"));
    return read_text(body, [&](XML_PARSER& xp) { return h.parse(xp, kept_items_only); });
}

std::string host_text(HOST_INFO& h, bool net = true, bool coprocs = true) {
    return written_text([&](MIOFILE& out) { h.write(out, net, coprocs); });
}

void set(char* field, size_t size, const char* text) { snprintf(field, size, "%s", text); }
// The field must be a char array in scope, since sizeof on a pointer would give the pointer's size
// and cut the text short.
#define SET(field, text) set(field, sizeof field, text)

HOST_INFO filled_host() {
    HOST_INFO h;
    h.timezone = -18000;
    SET(h.domain_name, "node7.example.org");
    SET(h.ip_addr, "10.0.0.7");
    SET(h.host_cpid, "abcdef0123456789");
    h.p_ncpus = 12;
    // The ampersand here and the angle brackets and byte 0xE9 in the model make the round trip
    // depend on escaping and unescaping.
    SET(h.p_vendor, "Vendor & Sons");
    SET(h.p_model, "Model <X> \xe9");
    SET(h.p_features, "fpu sse2 vmx");
    h.p_fpops = 3.5e9;
    h.p_iops = 7.25e9;
    h.p_membw = 1.5e10;
    h.p_calculated = 1.6e9;
    h.p_vm_extensions_disabled = true;
    h.m_nbytes = 3.4e10;
    h.m_cache = 8388608;
    h.m_swap = 2.1e9;
    h.d_total = 5e11;
    h.d_free = 2.5e11;
    SET(h.os_name, "Darwin");
    SET(h.os_version, "10.8.5");
    SET(h.product_name, "MacPro5,1");
    SET(h.mac_address, "00:11:22:33:44:55");
    SET(h.virtualbox_version, "5.2.44");
    h.coprocs.nvidia.fake(0x050505, 2e9, 1.5e9, 1);
    // EXPECT is used because gtest's ASSERT macros need a function that returns void.
    EXPECT_EQ(h.coprocs.add(h.coprocs.nvidia), 0);
    // The count is set by hand and must agree with the slots filled below.
    h.opencl_cpu_prop_count = 2;
    SET(h.opencl_cpu_prop[0].platform_vendor, "Apple");
    SET(h.opencl_cpu_prop[0].opencl_cpu_info.name, "cpu0");
    SET(h.opencl_cpu_prop[1].platform_vendor, "Intel");
    h.opencl_cpu_prop[1].opencl_cpu_info.max_compute_units = 12;
    return h;
}

// The numbers are whole, so the doubles can be compared exactly after passing through decimal
// text.
TEST(HostInfo, RoundTripKeepsEveryWrittenField) {
    HOST_INFO h = filled_host();
    const std::string text = host_text(h);
    HOST_INFO b;
    ASSERT_EQ(read_host(b, text), 0) << text;
    EXPECT_EQ(b.timezone, h.timezone);
    EXPECT_STREQ(b.domain_name, h.domain_name);
    EXPECT_STREQ(b.ip_addr, h.ip_addr);
    EXPECT_STREQ(b.host_cpid, h.host_cpid);
    EXPECT_EQ(b.p_ncpus, h.p_ncpus);
    EXPECT_STREQ(b.p_vendor, h.p_vendor);
    EXPECT_STREQ(b.p_model, h.p_model);
    EXPECT_STREQ(b.p_features, h.p_features);
    EXPECT_EQ(b.p_fpops, h.p_fpops);
    EXPECT_EQ(b.p_iops, h.p_iops);
    EXPECT_EQ(b.p_membw, h.p_membw);
    EXPECT_EQ(b.p_calculated, h.p_calculated);
    EXPECT_EQ(b.p_vm_extensions_disabled, h.p_vm_extensions_disabled);
    EXPECT_EQ(b.m_nbytes, h.m_nbytes);
    EXPECT_EQ(b.m_cache, h.m_cache);
    EXPECT_EQ(b.m_swap, h.m_swap);
    EXPECT_EQ(b.d_total, h.d_total);
    EXPECT_EQ(b.d_free, h.d_free);
    EXPECT_STREQ(b.os_name, h.os_name);
    EXPECT_STREQ(b.os_version, h.os_version);
    EXPECT_STREQ(b.virtualbox_version, h.virtualbox_version);
    EXPECT_STREQ(b.product_name, "");  // written, never read
    EXPECT_STREQ(b.mac_address, "");
    ASSERT_EQ(b.coprocs.count, 2);
    EXPECT_STREQ(b.coprocs.nvidia.name, "Fake NVIDIA GPU");
    ASSERT_EQ(b.opencl_cpu_prop_count, 2);
    EXPECT_STREQ(b.opencl_cpu_prop[1].platform_vendor, "Intel");
    EXPECT_EQ(b.opencl_cpu_prop[1].opencl_cpu_info.max_compute_units, 12u);
    // The reader leaves these two empty and the writer omits them when empty, so they are put back
    // first. Comparing the whole text then catches any other difference that reaches the output.
    SET(b.product_name, h.product_name);
    SET(b.mac_address, h.mac_address);
    EXPECT_EQ(host_text(b), text);
}

// The first switch drops the domain name and address, the second the coprocessor list. The OpenCL
// CPU entries depend on neither and stay.
TEST(HostInfo, WriterSwitchesAndEscapes) {
    HOST_INFO h = filled_host();
    std::string text = host_text(h, false, false);
    EXPECT_EQ(text.find("domain_name"), std::string::npos);
    EXPECT_EQ(text.find("ip_addr"), std::string::npos);
    EXPECT_EQ(text.find("coprocs"), std::string::npos);
    EXPECT_NE(text.find("    <p_vendor>Vendor &amp; Sons</p_vendor>\n"), std::string::npos);
    // Only the opening bracket is escaped, and byte 0xE9 becomes its decimal reference, 233.
    EXPECT_NE(text.find("    <p_model>Model &lt;X> &#233;</p_model>\n"), std::string::npos);
    EXPECT_NE(text.find("<opencl_cpu_prop>"), std::string::npos);
    // Position 0 means the text starts this way, with host_cpid directly after timezone because
    // the network fields are left out.
    EXPECT_EQ(text.find("<host_info>\n    <timezone>-18000</timezone>\n    <host_cpid>"), 0u);

    // Empty optional strings produce no element at all, whereas the coprocessor element is written
    // even with nothing inside.
    HOST_INFO empty;
    text = host_text(empty);
    EXPECT_EQ(text.find("mac_address"), std::string::npos);
    EXPECT_EQ(text.find("product_name"), std::string::npos);
    EXPECT_EQ(text.find("virtualbox_version"), std::string::npos);
    EXPECT_NE(text.find("    <coprocs>\n    </coprocs>\n</host_info>\n"), std::string::npos);
}

TEST(HostInfo, ReadsAClientFile) {
    std::ifstream in(GW_SOURCE_DIR "/tests/fixtures/records/hostinfo_mac.xml");
    std::stringstream ss;
    ss << in.rdbuf();
    HOST_INFO h;
    ASSERT_EQ(read_host(h, ss.str()), 0);
    EXPECT_EQ(h.timezone, 3600);
    EXPECT_EQ(h.p_ncpus, 4);
    EXPECT_EQ(h.p_fpops, 2e9);  // negative benchmark stored without its sign
    EXPECT_STREQ(h.p_features,
                 "fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca cmov pat sse sse2 vmx");
    EXPECT_STREQ(h.p_model,
                 "Intel(R) Core(TM) i5-2500S CPU @ 2.70GHz [x86 Family 6 Model 42 Stepping 7]");
    EXPECT_EQ(h.d_free, 123456789012.0);
    EXPECT_STREQ(h.virtualbox_version, "4.3.12");
    EXPECT_STREQ(h.product_name, "");
    ASSERT_EQ(h.coprocs.count, 2);
    const COPROC_ATI& ati = h.coprocs.ati;
    EXPECT_STREQ(h.coprocs.coprocs[1].type, "ATI");
    EXPECT_EQ(ati.cal_version_number, 0);
    // The product is 2.88e11. The tolerant comparison allows for rounding if the factors are
    // multiplied in another order.
    EXPECT_DOUBLE_EQ(ati.peak_flops, 6 * 600 * 80 * 1e6);
    EXPECT_EQ(ati.available_ram, 536870912.0);
    EXPECT_EQ(ati.coproc_opencl.opencl_device_version_int, 101);
    ASSERT_EQ(h.opencl_cpu_prop_count, 1);
    EXPECT_STREQ(h.opencl_cpu_prop[0].platform_vendor, "Apple");
    EXPECT_EQ(h.opencl_cpu_prop[0].opencl_cpu_info.max_compute_units, 4u);
}

// With the flag set, p_iops and host_cpid are taken from the text while p_ncpus stays at 2 instead
// of becoming 8.
TEST(HostInfo, KeptItemsOnly) {
    HOST_INFO h;
    h.p_ncpus = 2;
    SET(h.os_name, "Darwin");
    ASSERT_EQ(read_host(h,
                        "<host_info><p_iops>100</p_iops><p_ncpus>8</p_ncpus>"
                        "<coprocs><coproc><type>x</type></coproc></coprocs>"
                        "<host_cpid>id</host_cpid></host_info>",
                        true),
              0);
    EXPECT_EQ(h.p_iops, 100);
    EXPECT_EQ(h.p_ncpus, 2);
    EXPECT_STREQ(h.host_cpid, "id");
    EXPECT_STREQ(h.os_name, "Darwin");  // absent elements keep their values
    // filled_host() reaches 2 with a single add, so 1 means that the coprocessor in the text was
    // not added.
    EXPECT_EQ(h.coprocs.count, 1);
}

// Six valid entries exceed the limit. The empty element after v0 fails without using up a slot, so
// v1 still lands at index 1. Raising the limit to six or more would need a longer loop.
TEST(HostInfo, OpenclCpuPlatforms) {
    std::string body = "<host_info>";
    for (int k = 0; k < 6; k++) {
        body += "<opencl_cpu_prop><platform_vendor>v" + std::to_string(k) +
                "</platform_vendor></opencl_cpu_prop>";
        if (k == 0) body += "<opencl_cpu_prop></opencl_cpu_prop>";  // fails, slot reused
    }
    body += "<p_ncpus>3</p_ncpus></host_info>";
    HOST_INFO h;
    ASSERT_EQ(read_host(h, body), 0);
    EXPECT_EQ(h.opencl_cpu_prop_count, kMaxOpenclCpuPlatforms);
    EXPECT_STREQ(h.opencl_cpu_prop[1].platform_vendor, "v1");
    EXPECT_STREQ(h.opencl_cpu_prop[3].platform_vendor, "v3");
    EXPECT_EQ(h.p_ncpus, 3);  // reading went on after the extra elements
}

TEST(HostInfo, InputEndingEarly) {
    HOST_INFO h;
    // A missing end tag is an error, yet values read before it stay in the record, so a failed
    // read does not mean an unchanged one.
    EXPECT_EQ(read_host(h, "<host_info><p_ncpus>6</p_ncpus>"), ERR_XML_PARSE);
    EXPECT_EQ(h.p_ncpus, 6);
    // An overlong tag name fails the read, but an overlong value, as below, is cut to the field
    // size less its terminator and still succeeds.
    EXPECT_EQ(read_host(h, "<host_info><" + std::string(5000, 'x') + "></host_info>"),
              ERR_XML_PARSE);
    const std::string long_name(2000, 'n');
    ASSERT_EQ(read_host(h, "<host_info><os_name>" + long_name + "</os_name></host_info>"), 0);
    EXPECT_EQ(std::string(h.os_name), long_name.substr(0, sizeof h.os_name - 1));
}

// An empty boolean, a number with trailing letters and an unknown element are passed over without
// failing the read. "1x" leaves timezone at 0 rather than storing 1.
TEST(HostInfo, MalformedValueDoesNotHideTheRest) {
    HOST_INFO h;
    ASSERT_EQ(read_host(h,
                        "<host_info><p_vm_extensions_disabled></p_vm_extensions_disabled>"
                        "<timezone>1x</timezone><future><p_ncpus>5</p_ncpus></future>"
                        "<p_ncpus>8</p_ncpus><p_vm_extensions_disabled>1</p_vm_extensions_disabled>"
                        "</host_info>"),
              0);
    EXPECT_EQ(h.p_ncpus, 8);
    EXPECT_EQ(h.timezone, 0);
    EXPECT_TRUE(h.p_vm_extensions_disabled);
}

TEST(HostInfo, ClearHostInfoLeavesCoprocessors) {
    HOST_INFO h = filled_host();
    h.clear_host_info();
    EXPECT_EQ(h.p_ncpus, 0);
    EXPECT_STREQ(h.virtualbox_version, "");
    EXPECT_EQ(h.opencl_cpu_prop_count, 0);
    EXPECT_EQ(h.coprocs.count, 2);
    // Clearing resets the count but not the slots, so old contents remain and code must go by the
    // count.
    EXPECT_STREQ(h.opencl_cpu_prop[0].platform_vendor, "Apple");
}

// Runs parse_cpu_benchmarks on `text` over a record with known values.
HOST_INFO read_benchmarks(const std::string& text) {
    HOST_INFO h;
    // Minus one marks a field the parser has not assigned, which tells it apart from a stored 0.
    h.p_fpops = h.p_iops = h.p_membw = h.p_calculated = h.m_cache = -1;
    h.p_ncpus = 5;
    FILE* f = tmpfile();
    EXPECT_NE(f, nullptr);
    fputs(text.c_str(), f);
    rewind(f);
    // Zero is expected for all texts passed in, even an empty file or one whose values are
    // rejected.
    EXPECT_EQ(h.parse_cpu_benchmarks(f), 0);
    fclose(f);
    return h;
}

TEST(HostInfo, CpuBenchmarkFile) {
    HOST_INFO h = filled_host();
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(h.write_cpu_benchmarks(f), 0);
    rewind(f);
    std::string text;
    for (int c; (c = fgetc(f)) != EOF;) text += static_cast<char>(c);
    fclose(f);
    // The exact text fixes six decimals and one element per line, which matters because the reader
    // goes line by line.
    EXPECT_EQ(text,
              "<cpu_benchmarks>\n    <p_fpops>3500000000.000000</p_fpops>\n"
              "    <p_iops>7250000000.000000</p_iops>\n"
              "    <p_membw>15000000000.000000</p_membw>\n"
              "    <p_calculated>1600000000.000000</p_calculated>\n"
              "    <m_cache>8388608.000000</m_cache>\n</cpu_benchmarks>\n");
    HOST_INFO b = read_benchmarks(text);
    EXPECT_EQ(b.p_fpops, h.p_fpops);
    EXPECT_EQ(b.p_iops, h.p_iops);
    EXPECT_EQ(b.p_membw, h.p_membw);
    EXPECT_EQ(b.p_calculated, h.p_calculated);
    EXPECT_EQ(b.m_cache, h.m_cache);
    EXPECT_EQ(b.p_ncpus, 5);

    struct Case {
        const char* text;
        double p_fpops, p_iops;
    };
    // 1e999 overflows and is rejected like nan, leaving -1, but "many" is stored as 0. A line
    // yields one value: after p_fpops takes 2, the p_iops beside it is not read, while a rejected
    // p_fpops lets p_iops take 4. The closing tag ends reading.
    const Case cases[] = {
        {"<cpu_benchmarks>\n<p_fpops>1e999</p_fpops>\n</cpu_benchmarks>\n", -1, -1},
        {"<cpu_benchmarks>\n<p_fpops>nan</p_fpops>\n</cpu_benchmarks>\n", -1, -1},
        {"<cpu_benchmarks>\n<p_fpops>many</p_fpops>\n</cpu_benchmarks>\n", 0, -1},
        {"<p_fpops>5</p_fpops>\n", -1, -1},  // the first line is never read
        {"\n<p_fpops>1e999</p_fpops><p_iops>4</p_iops>\n", -1, 4},
        {"\n<p_fpops>2</p_fpops><p_iops>4</p_iops>\n", 2, -1},
        {"\n</cpu_benchmarks>\n<p_fpops>2</p_fpops>\n", -1, -1},
        {"", -1, -1},
    };
    for (const Case& c : cases) {
        HOST_INFO r = read_benchmarks(c.text);
        EXPECT_EQ(r.p_fpops, c.p_fpops) << c.text;
        EXPECT_EQ(r.p_iops, c.p_iops) << c.text;
    }
}

}  // namespace
