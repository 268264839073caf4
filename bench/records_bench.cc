// Round trips of the records the runtime and the harness keep in files: the
// init data written and read back, and the checkpoint record replaced
// (temporary file, flush, fsync, rename) and read back. The checkpoint runs
// twice: with the real fsync, and with fsync a no-op, to separate the cost of
// the disk from the cost of the code.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "bench/support/bench_util.h"
#include "job/vboxcheckpoint.h"
#include "lib/syscalls.h"
#include "records/app_init_data.h"

namespace {

// The init data of the records fixture, read once.
bool load_fixture(APP_INIT_DATA& aid) {
    FILE* f = fopen(source_path("tests/fixtures/records/init_data.xml").c_str(), "r");
    if (!f) return false;
    const int rc = parse_init_data_file(f, aid);
    fclose(f);
    return rc == 0;
}

long file_size(FILE* f) {
    fseek(f, 0, SEEK_END);
    return ftell(f);
}

void BM_WriteInitDataFile(benchmark::State& state) {
    APP_INIT_DATA aid;
    if (!load_fixture(aid)) return state.SkipWithError("fixture");
    SCRATCH_DIR dir;
    long bytes = 0;
    int rc = 0;
    ALLOC_MARK mark;
    for (auto _ : state) {
        FILE* f = fopen("init_data.xml", "w");
        rc |= write_init_data_file(f, aid);
        bytes = ftell(f);
        fclose(f);
    }
    report_allocs(state, mark);
    state.SetBytesProcessed(state.iterations() * bytes);
    if (rc) state.SkipWithError("write_init_data_file failed");
}
BENCHMARK(BM_WriteInitDataFile);

// Write to a stream, rewind, read into a second record.
void BM_InitDataRoundTrip(benchmark::State& state) {
    APP_INIT_DATA aid, back;
    if (!load_fixture(aid)) return state.SkipWithError("fixture");
    FILE* f = tmpfile();
    if (!f) return state.SkipWithError("tmpfile");
    int rc = 0;
    ALLOC_MARK mark;
    for (auto _ : state) {
        rewind(f);
        rc |= write_init_data_file(f, aid);
        fflush(f);
        rewind(f);
        back.clear();
        rc |= parse_init_data_file(f, back);
        keep(back.hostid);
    }
    report_allocs(state, mark);
    state.SetBytesProcessed(state.iterations() * file_size(f));
    fclose(f);
    if (rc || back.hostid != aid.hostid) state.SkipWithError("round trip failed");
}
BENCHMARK(BM_InitDataRoundTrip);

int no_fsync(int) { return 0; }

// update() (replace the record, ports already published) then parse().
void BM_CheckpointRoundTrip(benchmark::State& state, bool real_fsync) {
    SCRATCH_DIR dir;
    if (!real_fsync) sys_calls.fsync = no_fsync;
    VBOX_CHECKPOINT cp, back;
    cp.webapi_port = 34567;
    cp.remote_desktop_port = 45678;
    int rc = cp.write();  // creates the port files once
    double t = 0;
    ALLOC_MARK mark;
    for (auto _ : state) {
        t += 1.0;
        rc |= cp.update(t, t / 2);
        rc |= back.parse();
        keep(back.elapsed_time);
    }
    report_allocs(state, mark);
    sys_calls_reset();
    if (rc || back.elapsed_time != t) state.SkipWithError("checkpoint round trip failed");
}
BENCHMARK_CAPTURE(BM_CheckpointRoundTrip, fsync, true)->UseRealTime()->MinTime(0.5);
BENCHMARK_CAPTURE(BM_CheckpointRoundTrip, no_fsync, false)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
