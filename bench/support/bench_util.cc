/*
 * Gives benchmarks their inputs, a private working directory and allocation figures per iteration.
 * A missing input or scratch directory ends the process with status 2 instead of letting a
 * benchmark run without it.
 */
#include "bench/support/bench_util.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/miofile.h"
#include "lib/parse.h"

std::string source_path(const std::string& rel) { return std::string(GW_SOURCE_DIR) + "/" + rel; }

std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "benchmark input missing: %s\n", path.c_str());
        std::exit(2);
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int64_t count_xml_items(const std::string& text) {
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    int64_t n = 0;
    while (!xp.get_tag()) ++n;
    return n;
}

SCRATCH_DIR::SCRATCH_DIR() {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/gw_bench_XXXXXX";
    // mkdtemp overwrites the six X's in place, so templ holds the real directory name afterwards.
    if (!mkdtemp(templ.data())) {
        perror("mkdtemp");
        std::exit(2);
    }
    path_ = templ;
    previous_ = std::filesystem::current_path().string();
    std::filesystem::current_path(path_);
}

SCRATCH_DIR::~SCRATCH_DIR() {
    // The error_code overloads report failure without throwing out of the destructor. The working
    // directory is left before its tree is removed.
    std::error_code ec;
    std::filesystem::current_path(previous_, ec);
    std::filesystem::remove_all(path_, ec);
}

// With 300 allocations over 100 iterations of 10 items, this gives 3 per iteration and 0.3 per
// item.
void report_allocs(benchmark::State& state, const ALLOC_MARK& mark, int64_t items_per_iteration) {
    const double iters = static_cast<double>(state.iterations());
    const double count = static_cast<double>(mark.count_since());
    state.counters["allocs/iter"] = count / iters;
    state.counters["alloc_bytes/iter"] = static_cast<double>(mark.bytes_since()) / iters;
    if (items_per_iteration > 0)
        state.counters["allocs/item"] = count / (iters * static_cast<double>(items_per_iteration));
}
