// XML reader throughput on the system's real inputs and on a large synthetic
// document, with heap allocations per item. The reader is meant to allocate
// nothing per item; parse_string alone takes one large buffer per call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "bench/support/bench_util.h"
#include "job/vboxjob.h"
#include "lib/miofile.h"
#include "lib/parse.h"
#include "records/app_init_data.h"

namespace {

// The fixture as an open stream, rewound before each parse.
struct FIXTURE_STREAM {
    std::string text;
    int64_t items;
    FILE* f;

    explicit FIXTURE_STREAM(const std::string& rel)
        : text(read_text_file(source_path(rel))),
          items(count_xml_items(text)),
          f(fopen(source_path(rel).c_str(), "r")) {}
    ~FIXTURE_STREAM() {
        if (f) fclose(f);
    }
    FILE* rewound() {
        rewind(f);
        return f;
    }
};

void set_throughput(benchmark::State& state, size_t bytes, int64_t items) {
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
    state.SetItemsProcessed(state.iterations() * items);
}

void BM_ParseInitDataFile(benchmark::State& state) {
    FIXTURE_STREAM fx("tests/fixtures/records/init_data.xml");
    APP_INIT_DATA aid;
    int rc = 0;
    ALLOC_MARK mark;
    for (auto _ : state) {
        aid.clear();
        rc |= parse_init_data_file(fx.rewound(), aid);
        keep(aid.userid);
    }
    report_allocs(state, mark, fx.items);
    set_throughput(state, fx.text.size(), fx.items);
    if (rc) state.SkipWithError("parse_init_data_file failed");
}
BENCHMARK(BM_ParseInitDataFile);

void BM_ParseVboxJob(benchmark::State& state) {
    FIXTURE_STREAM fx("tests/fixtures/harness/vbox_job.xml");
    int rc = 0;
    ALLOC_MARK mark;
    for (auto _ : state) {
        VBOX_JOB job;  // parsed once per run in production; a fresh record each time
        rc |= job.parse(fx.rewound());
        keep(job.memory_size_mb);
    }
    report_allocs(state, mark, fx.items);
    set_throughput(state, fx.text.size(), fx.items);
    if (rc) state.SkipWithError("VBOX_JOB::parse failed");
}
BENCHMARK(BM_ParseVboxJob);

// A document of `records` elements, each with six typed fields.
std::string synthetic_document(int records) {
    std::string doc = "<?xml version=\"1.0\"?>\n<!-- synthetic -->\n<doc>\n";
    char rec[512];
    for (int i = 0; i < records; ++i) {
        snprintf(rec, sizeof rec,
                 "  <rec>\n    <id>%d</id>\n    <name>record_%d &amp; co</name>\n"
                 "    <value>%.6f</value>\n    <mask>0x%X</mask>\n    <flag/>\n"
                 "    <note>  free text of a typical length for a record field  </note>\n"
                 "  </rec>\n",
                 i, i, i * 1.25, i & 0xFFFF);
        doc += rec;
    }
    return doc + "</doc>\n";
}

// Sum of what the typed readers gave, so nothing is optimised away; -1 on
// a malformed document.
struct SYNTH_TOTALS {
    long ids = 0;
    double values = 0;
    long masks = 0;
    long flags = 0;
    size_t text = 0;
};

// Reads every record; names go through parse_string when `use_string`.
bool parse_synthetic(MIOFILE& mf, bool use_string, SYNTH_TOTALS& t) {
    XML_PARSER xp(&mf);
    if (!xp.parse_start("doc")) return false;
    char buf[256];
    std::string s;
    int iv;
    double dv;
    bool bv;
    while (!xp.get_tag()) {
        if (!xp.is_tag()) continue;
        if (xp.match_tag("/doc")) return true;
        if (xp.match_tag("rec") || xp.match_tag("/rec")) continue;
        if (xp.parse_int("id", iv)) {
            t.ids += iv;
            continue;
        }
        if (use_string && xp.parse_string("name", s)) {
            t.text += s.size();
            continue;
        }
        if (xp.parse_str("name", buf, sizeof buf)) {
            t.text += strlen(buf);
            continue;
        }
        if (xp.parse_double("value", dv)) {
            t.values += dv;
            continue;
        }
        if (xp.parse_int("mask", iv)) {
            t.masks += iv;
            continue;
        }
        if (xp.parse_bool("flag", bv)) {
            t.flags += bv;
            continue;
        }
        if (xp.parse_str("note", buf, sizeof buf)) {
            t.text += strlen(buf);
            continue;
        }
        xp.skip_unexpected(xp.current_item, false, "parser_bench");
    }
    return false;
}

void check_totals(benchmark::State& state, const SYNTH_TOTALS& t, int records) {
    if (t.flags != static_cast<long>(records) * state.iterations())
        state.SkipWithError("synthetic document misread");
    benchmark::DoNotOptimize(t.ids + t.masks + t.values + t.text);
}

// From memory: the reader alone.
void BM_ParseSyntheticMemory(benchmark::State& state, bool use_string) {
    const int records = static_cast<int>(state.range(0));
    const std::string doc = synthetic_document(records);
    const int64_t items = count_xml_items(doc);
    SYNTH_TOTALS t;
    ALLOC_MARK mark;
    for (auto _ : state) {
        MIOFILE mf;
        mf.init_buf_read(doc.c_str());
        parse_synthetic(mf, use_string, t);
    }
    report_allocs(state, mark, items);
    state.counters["allocs/record"] = static_cast<double>(mark.count_since()) /
                                      (static_cast<double>(state.iterations()) * records);
    set_throughput(state, doc.size(), items);
    check_totals(state, t, records);
}
BENCHMARK_CAPTURE(BM_ParseSyntheticMemory, parse_str, false)->Arg(1000)->Arg(10000);
BENCHMARK_CAPTURE(BM_ParseSyntheticMemory, parse_string, true)->Arg(1000);

// From a stdio stream, as the record readers use it (one fgetc per byte).
void BM_ParseSyntheticStream(benchmark::State& state) {
    const int records = static_cast<int>(state.range(0));
    const std::string doc = synthetic_document(records);
    const int64_t items = count_xml_items(doc);
    FILE* f = tmpfile();
    if (!f || fwrite(doc.data(), 1, doc.size(), f) != doc.size()) {
        state.SkipWithError("tmpfile");
        if (f) fclose(f);
        return;
    }
    SYNTH_TOTALS t;
    ALLOC_MARK mark;
    for (auto _ : state) {
        rewind(f);
        MIOFILE mf;
        mf.init_file(f);
        parse_synthetic(mf, false, t);
    }
    report_allocs(state, mark, items);
    set_throughput(state, doc.size(), items);
    check_totals(state, t, records);
    fclose(f);
}
BENCHMARK(BM_ParseSyntheticStream)->Arg(10000);

// Escaping a 4 KiB text with a mix of plain, markup and non-ASCII bytes.
void BM_XmlEscape(benchmark::State& state) {
    std::string in;
    while (in.size() < 4096) in += "plain text <tag> & \xE9t\xE9 \"quoted\"\t";
    in.resize(4096);
    std::string out(6 * in.size() + 16, '\0');
    ALLOC_MARK mark;
    for (auto _ : state) {
        xml_escape(in.c_str(), out.data(), static_cast<int>(out.size()));
        benchmark::DoNotOptimize(out.data());
    }
    report_allocs(state, mark);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in.size()));
}
BENCHMARK(BM_XmlEscape);

}  // namespace

BENCHMARK_MAIN();
