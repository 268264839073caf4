// Small helpers shared by the benchmarks: fixture paths and texts, a scratch
// directory, XML item counts, and the allocation counters as benchmark
// counters.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "bench/support/alloc_counter.h"

// GW_SOURCE_DIR + "/" + rel.
std::string source_path(const std::string& rel);

// The whole file as a string; aborts the benchmark binary when the file
// can't be read (a benchmark without its input measures nothing).
std::string read_text_file(const std::string& path);

// The number of items (tags and runs of text) XML_PARSER::get_tag reads
// from `text`.
int64_t count_xml_items(const std::string& text);

// A fresh directory under TMPDIR (or /tmp) made the current directory for
// its lifetime; on destruction the previous directory is restored and the
// scratch directory removed with everything in it.
class SCRATCH_DIR {
  public:
    SCRATCH_DIR();
    ~SCRATCH_DIR();
    SCRATCH_DIR(const SCRATCH_DIR&) = delete;
    SCRATCH_DIR& operator=(const SCRATCH_DIR&) = delete;
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    std::string previous_;
};

// Keeps the compiler from dropping the computation of `v`. Always through a
// const reference: the library's read-write form of DoNotOptimize (1.7.1
// with GCC) has been seen to lose the value of a double it was given.
template <class T>
inline void keep(const T& v) {
    benchmark::DoNotOptimize(v);
}

// Sets "allocs/iter" and "alloc_bytes/iter" from the allocations since
// `mark`, and "allocs/item" when items_per_iteration > 0.
void report_allocs(benchmark::State& state, const ALLOC_MARK& mark,
                   int64_t items_per_iteration = 0);
