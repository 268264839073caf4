// Shared-memory message channels and the timer thread's tick, plus MD5.
//
// The channel benchmarks put a message in and take it out again: within one
// thread (the cost of the code), and between two threads that answer each
// other through a pair of channels (the cost of a hand-over through the
// cache). The tick benchmarks run the timer thread's pass on a block in
// memory, with and without a waiting heartbeat and control message, and
// count heap allocations per tick: the tick is meant to do only
// non-blocking, bounded work.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "bench/support/bench_util.h"
#include "lib/md5.h"
#include "runtime/app_ipc.h"
#include "runtime/runtime_state.h"

namespace {

const char kStatusMsg[] =
    "<current_cpu_time>1.234568e+03</current_cpu_time>\n"
    "<checkpoint_cpu_time>1.200000e+03</checkpoint_cpu_time>\n"
    "<fraction_done>4.250000e-01</fraction_done>\n";

// The round trip in one thread, for a short and a channel-filling message.
void BM_ChannelRoundTrip(benchmark::State& state) {
    static SHARED_MEM block;
    const std::string msg = state.range(0) ? std::string(MSG_CHANNEL_TEXT_MAX, 'x') : kStatusMsg;
    char buf[MSG_CHANNEL_SIZE];
    bool ok = true;
    for (auto _ : state) {
        ok &= block.app_status.send_msg(msg.c_str());
        ok &= block.app_status.get_msg(buf);
        keep(buf[0]);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(msg.size()));
    state.SetLabel(state.range(0) ? "1022-byte message" : "status message");
    if (!ok || strcmp(buf, msg.c_str())) state.SkipWithError("message lost");
}
BENCHMARK(BM_ChannelRoundTrip)->Arg(0)->Arg(1);

// What the tick pays on a channel with nothing waiting.
void BM_ChannelEmptyPoll(benchmark::State& state) {
    static SHARED_MEM block;
    char buf[MSG_CHANNEL_SIZE];
    bool got = false;
    for (auto _ : state) got |= block.heartbeat.get_msg(buf);
    if (got) state.SkipWithError("empty channel gave a message");
}
BENCHMARK(BM_ChannelEmptyPoll);

// Ping-pong between two threads: the benchmark thread sends on one
// channel, the echo thread copies each message back on the other.
void BM_ChannelPingPong(benchmark::State& state) {
    static SHARED_MEM block;
    std::atomic<bool> stop{false};
    std::thread echo([&] {
        char b[MSG_CHANNEL_SIZE];
        while (!stop.load(std::memory_order_relaxed)) {
            if (!block.process_control_request.get_msg(b)) continue;
            while (!block.process_control_reply.send_msg(b)) {
            }
        }
    });
    char buf[MSG_CHANNEL_SIZE];
    for (auto _ : state) {
        while (!block.process_control_request.send_msg(kStatusMsg)) {
        }
        while (!block.process_control_reply.get_msg(buf)) {
        }
    }
    stop = true;
    echo.join();
    if (strcmp(buf, kStatusMsg)) state.SkipWithError("message lost");
}
BENCHMARK(BM_ChannelPingPong)->UseRealTime();

// The runtime as the harness starts it (control requests recorded, not
// acted on), attached to a block in memory; put back afterwards.
class TICK_RUNTIME {
  public:
    TICK_RUNTIME() {
        using namespace talox_rt;
        reset_state();
        records.options.watch_client = 1;
        records.options.accept_control = 1;
        records.options.report_progress = 1;
        shm_.shm = &block_;
        state.app_client_shm = &shm_;
        state.fraction_done = 0.25;
        state.time_until_checkpoint = 1 << 30;
    }
    ~TICK_RUNTIME() { talox_rt::reset_state(); }
    SHARED_MEM& block() { return block_; }

  private:
    SHARED_MEM block_{};
    APP_CLIENT_SHM shm_;
};

// One tick; what the client would do meanwhile: send a heartbeat (each tick
// when `heartbeat`, else only often enough to keep the client alive), a
// control message when `control`, and read the status channel.
void BM_TimerTick(benchmark::State& state, bool heartbeat, bool control) {
    TICK_RUNTIME rt;
    SHARED_MEM& b = rt.block();
    char buf[MSG_CHANNEL_SIZE];
    int64_t n = 0, status_msgs = 0;
    ALLOC_MARK mark;
    for (auto _ : state) {
        if (heartbeat || n % 100 == 0) b.heartbeat.send_msg("<heartbeat/><wss>1.5e8</wss>");
        if (control) b.process_control_request.send_msg(n & 1 ? "<resume/>" : "<suspend/>");
        talox_rt::timer_tick();
        status_msgs += b.app_status.get_msg(buf);
        ++n;
    }
    report_allocs(state, mark);
    state.counters["status_msgs/s_of_ticks"] =
        static_cast<double>(status_msgs) * 10.0 / static_cast<double>(n);
    if (talox_status.no_heartbeat) state.SkipWithError("client taken for dead");
}
BENCHMARK_CAPTURE(BM_TimerTick, idle, false, false);
BENCHMARK_CAPTURE(BM_TimerTick, heartbeat, true, false);
BENCHMARK_CAPTURE(BM_TimerTick, heartbeat_and_control, true, true);

// What one poll of the process-control channel costs the tick when nothing
// waits: the handler takes the runtime lock (signal mask and mutex) before
// it tests the channel's flag.
void BM_ControlChannelPoll(benchmark::State& state) {
    TICK_RUNTIME rt;
    for (auto _ : state) talox_rt::handle_process_control_msg();
}

// The two kinds of tick timed apart: the nine that only poll the channels,
// and the tenth, which also does the once-a-second work. Each iteration is
// one second's ten ticks; the manual time covers only the chosen kind.
void BM_TimerTickSplit(benchmark::State& state, bool once_a_second) {
    TICK_RUNTIME rt;
    SHARED_MEM& b = rt.block();
    char buf[MSG_CHANNEL_SIZE];
    ALLOC_MARK mark;
    for (auto _ : state) {
        b.heartbeat.send_msg("<heartbeat/>");
        double timed = 0;
        for (int i = 0; i < 10; ++i) {
            const bool last = talox_rt::state.interrupt_count % 10 == 9;
            const auto t0 = std::chrono::steady_clock::now();
            talox_rt::timer_tick();
            const auto t1 = std::chrono::steady_clock::now();
            if (last == once_a_second) timed += std::chrono::duration<double>(t1 - t0).count();
        }
        b.app_status.get_msg(buf);
        state.SetIterationTime(timed);
    }
    report_allocs(state, mark);
    state.SetLabel(once_a_second ? "1 tick per iteration" : "9 ticks per iteration");
}
BENCHMARK_CAPTURE(BM_TimerTickSplit, polling_ticks, false)->UseManualTime();
BENCHMARK_CAPTURE(BM_TimerTickSplit, once_a_second_tick, true)->UseManualTime();
BENCHMARK(BM_ControlChannelPoll);

void BM_Md5Block(benchmark::State& state) {
    const std::string data(static_cast<size_t>(state.range(0)), 'q');
    char out[33];
    ALLOC_MARK mark;
    for (auto _ : state) {
        md5_block(reinterpret_cast<const unsigned char*>(data.data()),
                  static_cast<int>(data.size()), out);
        keep(out[0]);
    }
    report_allocs(state, mark);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Md5Block)->Arg(64)->Arg(4096)->Arg(1 << 20);

// md5_file on a 4 MiB file (in the page cache after the first pass).
void BM_Md5File(benchmark::State& state) {
    SCRATCH_DIR dir;
    const size_t size = 4u << 20;
    FILE* f = fopen("data.bin", "wb");
    std::string chunk(1 << 16, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131);
    for (size_t done = 0; f && done < size; done += chunk.size())
        fwrite(chunk.data(), 1, chunk.size(), f);
    if (f) fclose(f);
    char out[33];
    double nbytes = 0;
    int rc = 0;
    for (auto _ : state) rc |= md5_file("data.bin", out, nbytes);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
    if (rc || nbytes != static_cast<double>(size)) state.SkipWithError("md5_file failed");
}
BENCHMARK(BM_Md5File)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
