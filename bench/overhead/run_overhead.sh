#!/usr/bin/env bash
# Whole-process overhead of guestwarden against a bare supervision loop, and
# the latency from a client's suspend request to the harness's "controlvm
# pause". One run, three parts:
#
#  1. harness: talox-client runs guestwarden (under overhead_probe) on the job
#     of bench/overhead/job with the VirtualBox simulator; the job's duration
#     ends it after PASSES passes. The probe reads guestwarden's own and
#     children's CPU time from /proc/PID/stat when it has exited, and samples
#     its private memory and peak RSS every second.
#  2. bare: bare_loop replays the simulator's command log of part 1 (the same
#     VBoxManage commands, one pass a second, waking every 0.1 s on a thread
#     and on an interval timer), measured by the same probe.
#  3. latency: talox-client runs guestwarden again and sends TRIALS suspends
#     (each followed by a resume) at times that drift against the harness's
#     one-second pass; overhead_probe follows the client's timeline and the
#     command log and times each "sent <suspend/>" to the matching pause
#     command's line. The pause command's own time comes from replaying that
#     run's command log unpaced.
#
#   bench/overhead/run_overhead.sh [BUILD_DIR]   (default build/release)
#   bench/overhead/run_overhead.sh --summary RUN_DIR [BUILD_DIR]
#       prints and rewrites the figures of an earlier run from its files
#   PASSES=300 TRIALS=50 environment variables choose the sizes; CPUS=12,13
#   runs the whole measurement pinned to those cores (taskset); HARNESS=PATH
#   measures another guestwarden binary (an older build, for a before/after).
#
# guestwarden runs with libgw_alloc_count.so preloaded (its allocations,
# counted from outside) and the probe counts its passes in the command log,
# so the allocations per steady pass are those of the whole process. The
# elapsed-time drift compares the fraction of the job's duration that the
# harness reports in its status messages with the client's clock.
#
# The run's files stay in build/overhead/run-*/; the figures are printed and
# written to summary.txt there. Exits non-zero when a part did not run as
# planned or left a VM or process behind.
set -u

if [ -n "${CPUS:-}" ] && [ -z "${OVERHEAD_PINNED:-}" ]; then
  OVERHEAD_PINNED="$CPUS" exec taskset -c "$CPUS" "$0" "$@"
fi

root="$(cd "$(dirname "$0")/../.." && pwd)"
summary_of=""
if [ "${1:-}" = "--summary" ]; then
  summary_of="$(cd "${2:-}" 2>/dev/null && pwd)" || { echo "overhead: no run folder" >&2; exit 1; }
  shift 2
fi
build="$(cd "${1:-$root/build/release}" 2>/dev/null && pwd)" || { echo "overhead: no build folder" >&2; exit 1; }
passes="${PASSES:-300}"
[ -z "$summary_of" ] || [ ! -f "$summary_of/sizes" ] || read -r passes trials <"$summary_of/sizes"
trials="${TRIALS:-50}"
job="$root/bench/overhead/job"
bin="$build/sim/bin"
probe="$build/bench/overhead_probe"
bare="$build/bench/bare_loop"
harness="${HARNESS:-$build/guestwarden}"
alloc_lib="$build/bench/libgw_alloc_count.so"

fail() { echo "overhead FAILED: $*" >&2; exit 1; }
for f in "$harness" "$probe" "$bare" "$bin/talox-client" "$bin/VBoxManage" "$bin/VBoxHeadless" "$alloc_lib"; do
  [ -x "$f" ] || fail "$f is missing; build the release preset first (make overhead does)"
done

export PATH="$bin:$PATH"

# $1 slot, $2 job duration: the slot's job description and disk image.
prepare_job() {
  sed "s/@JOB_DURATION@/$2/" "$job/vbox_job.xml" >"$run/$(basename "$1").vbox_job.xml"
}

# talox-client on the job: $1 slot, $2 VirtualBox home, $3 timeout, then
# client options; the application is guestwarden under the probe.
client_run() {
  local slot="$1" home="$2" timeout="$3" name
  shift 3
  name="$(basename "$slot")"
  mkdir -p "$home"
  VBOX_USER_HOME="$home" "$bin/talox-client" --slot "$slot" --quiet --no-interactive \
    --copy "$run/$name.vbox_job.xml:vbox_job.xml" --copy "$job/guest.txt:vm_image.vdi" \
    --set checkpoint_period=60 --timeout "$timeout" \
    --summary "$run/$name.summary.json" --timeline "$run/$name.timeline.jsonl" "$@" \
    "$probe" -- run "$run/$name.probe" -- "$harness"
}

# Passes of a command log: state queries after the VM's start.
count_passes() { awk '/"startvm"/ { s = 1; next } s && /"showvminfo"/ { n++ } END { print n + 0 }' "$1"; }
value() { awk -v k="$1" '$1 == k { print $2 }' "$2"; }

# Processes started with one of this run's VirtualBox homes.
run_processes() {
  local p
  for p in /proc/[0-9]*; do
    tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -q "^VBOX_USER_HOME=$run/" && echo "${p#/proc/}"
  done
}

# The figures of the run in $run, printed and written to summary.txt there.
print_figures() {
  local log_h="$run/home-harness/command-log.txt"
  h="$run/harness.probe" b="$run/bare.probe"
  summary="$(
    awk -v ho="$(value own_cpu_s "$h")" -v hc="$(value children_cpu_s "$h")" \
        -v bo="$(value own_cpu_s "$b")" -v bc="$(value children_cpu_s "$b")" \
        -v hp="$(count_passes "$log_h")" -v bp="$(count_passes "$run/home-bare/command-log.txt")" 'BEGIN {
      printf "passes (state queries after startvm): guestwarden %d, bare %d\n", hp, bp
      printf "%-12s %10s %12s %10s %14s\n", "", "own CPU s", "children s", "total s", "own ms/pass"
      printf "%-12s %10.2f %12.2f %10.2f %14.2f\n", "guestwarden", ho, hc, ho + hc, 1000 * ho / hp
      printf "%-12s %10.2f %12.2f %10.2f %14.2f\n", "bare", bo, bc, bo + bc, 1000 * bo / bp
      printf "whole run, ticks: ratio own %.2f (target <= 1.2), total %.3f (target <= 1.05)\n", ho / bo, (ho + hc) / (bo + bc)
    }'
    # Steady passes (20 % to 90 % of each run), by both instruments; the
    # stricter (larger) ratio of each is the one that counts.
    awk -v hto="$(value steady_tick_own_ms_per_pass "$h")" -v htt="$(value steady_tick_total_ms_per_pass "$h")" \
        -v hso="$(value steady_sched_own_ms_per_pass "$h")" -v hpt="$(value steady_perf_total_ms_per_pass "$h")" \
        -v bto="$(value steady_tick_own_ms_per_pass "$b")" -v btt="$(value steady_tick_total_ms_per_pass "$b")" \
        -v bso="$(value steady_sched_own_ms_per_pass "$b")" -v bpt="$(value steady_perf_total_ms_per_pass "$b")" \
        -v hpw="$(value perf_total_cpu_s "$h")" -v bpw="$(value perf_total_cpu_s "$b")" 'BEGIN {
      printf "whole run, perf task-clock: total guestwarden %.3f s, bare %.3f s, ratio %.3f\n", hpw, bpw, (bpw > 0 ? hpw / bpw : 0)
      printf "%-28s %12s %12s %8s\n", "steady pass, ms CPU", "guestwarden", "bare", "ratio"
      printf "%-28s %12.3f %12.3f %8.3f\n", "own, ticks", hto, bto, (bto > 0 ? hto / bto : 0)
      printf "%-28s %12.3f %12.3f %8.3f\n", "own, schedstat ns", hso, bso, (bso > 0 ? hso / bso : 0)
      printf "%-28s %12.3f %12.3f %8.3f\n", "own + children, ticks", htt, btt, (btt > 0 ? htt / btt : 0)
      printf "%-28s %12.3f %12.3f %8.3f\n", "own + children, perf ns", hpt, bpt, (bpt > 0 ? hpt / bpt : 0)
      ro = bso > 0 ? hso / bso : 0; if (bto > 0 && hto / bto > ro) ro = hto / bto
      rt = bpt > 0 ? hpt / bpt : 0; if (btt > 0 && htt / btt > rt) rt = htt / btt
      printf "stricter steady ratios: own %.3f (target <= 1.2), own + children %.3f (target <= 1.05)\n", ro, rt
    }'
    echo "guestwarden private memory KiB: early $(value private_kb_early "$h"), mid $(value private_kb_mid "$h")," \
      "last $(value private_kb_last "$h"), max $(value private_kb_max "$h") (target <= 1024);" \
      "peak RSS (VmHWM) $(value vmhwm_kb "$h") KiB"
    echo "bare private memory KiB: last $(value private_kb_last "$b"); peak RSS $(value vmhwm_kb "$b") KiB"
    echo "guestwarden private memory KiB over the steady passes (20-90 % of the run): max $(value private_kb_steady_max "$h")"
    echo "  of which shared libraries' pages (private while no other process maps them): min" \
      "$(value private_kb_steady_libraries_min "$h"), max $(value private_kb_steady_libraries_max "$h");" \
      "the rest (heap, stacks, the program's own file): min $(value private_kb_steady_own_min "$h")," \
      "max $(value private_kb_steady_own_max "$h")"
    # Allocations per pass over windows of 10 passes in the steady part (a
    # window holds one tenth pass); the median leaves out the windows with a
    # checkpoint (a snapshot every checkpoint_period), the mean keeps them.
    awk '!/^#/ { a[n] = $3; p[n] = $4; n++ }
      END { lo = int(n / 5); hi = int(n * 9 / 10)
        for (i = lo; i < hi; i++) for (j = i + 1; j <= hi; j++) if (p[j] - p[i] >= 10) { print (a[j] - a[i]) / (p[j] - p[i]); break }
        if (p[hi] > p[lo]) printf "mean %.2f %d\n", (a[hi] - a[lo]) / (p[hi] - p[lo]), p[hi] - p[lo] }' \
      "$run/harness.probe.samples" 2>/dev/null | sort -n | awk '$1 == "mean" { m = $2; mp = $3; next } { r[++k] = $1 }
      END { if (k) printf "guestwarden allocations per pass (whole process): median %.2f over %d windows of 10 passes (target <= 10), min %.2f, max %.2f; mean %.2f over all %d steady passes, checkpoints included\n",
        r[int((k + 1) / 2)], k, r[1], r[k], m, mp }'
    echo "wake-ups per second (context switches, steady part): guestwarden main thread" \
      "$(value wakeups_main_per_s "$h"), other threads $(value wakeups_other_per_s "$h");" \
      "bare main thread $(value wakeups_main_per_s "$b"), other threads $(value wakeups_other_per_s "$b")"
    # Elapsed time reported (fraction of the job's duration in the status
    # messages) against the client's clock, first to last status received.
    awk -v d="$passes" -F'"t":' '/"channel":"app_status"/ && /<fraction_done>/ {
        t = $2 + 0; f = $0; sub(/.*<fraction_done>/, "", f); f += 0
        if (f > 0 && f < 1 && n++ == 0) { t0 = t; f0 = f } ; if (f > 0 && f < 1) { t1 = t; f1 = f } }
      END { if (t1 > t0) printf "elapsed-time drift: %+.3f %% over %.1f s (elapsed %.2f s reported, target within 0.1 %%)\n",
        100 * ((f1 - f0) * d - (t1 - t0)) / (t1 - t0), t1 - t0, (f1 - f0) * d }' "$run/harness.timeline.jsonl"
    sort -n "$run/latency.txt" | awk '{ v[NR] = $1 } END {
      p50 = v[int((NR + 1) / 2)]; i = int(0.99 * NR + 0.999); p99 = v[i]
      printf "suspend -> pause: %d trials, p50 %.3f s, p99 %.3f s, min %.3f s, max %.3f s\n", NR, p50, p99, v[1], v[NR] }'
    awk -F'[:,]' '/"private_kb_at_1000"|"private_kb_at_10000"|"allocs\/pass_after_1000"|"live_blocks_growth"/ {
        gsub(/[" ]/, "", $1); v[$1] = $2 + 0 }
      END { if (length(v)) printf "10,000 controller passes in one process (fake clock): private memory %d KiB at pass 1,000, %d KiB at 10,000; %.2f allocations per pass; %+d blocks kept\n",
        v["private_kb_at_1000"], v["private_kb_at_10000"], v["allocs/pass_after_1000"], v["live_blocks_growth"] }' \
      "$run/ten_thousand.json" 2>/dev/null
    awk '$1 == "controlvm" && $2 == "pause" { printf "controlvm pause own time: median %s ms, max %s ms (%s calls)\n", $4, $5, $3 }' \
      "$run/latency.times"
    awk '$1 == "showvminfo" { printf "showvminfo own time (bare run): median %s ms, max %s ms (%s calls)\n", $3, $4, $2 }' \
      "$run/bare.times"
  )"
  echo "$summary" | tee "$run/summary.txt"
}

if [ -n "$summary_of" ]; then
  run="$summary_of"
  print_figures
  exit 0
fi
mkdir -p "$root/build/overhead"
run="$(mktemp -d "$root/build/overhead/run-XXXXXX")" || fail "cannot create a run directory"
echo "$passes $trials" >"$run/sizes"

echo "== overhead run in $run ($passes passes, $trials suspend trials, cores ${OVERHEAD_PINNED:-not pinned})"

echo "-- 1. guestwarden under talox-client"
prepare_job "$run/harness" "$passes"
GW_PROBE_ALLOC_LIB="$alloc_lib" GW_PROBE_PASS_LOG="$run/home-harness/command-log.txt" \
  client_run "$run/harness" "$run/home-harness" $((passes + 180)) >"$run/harness.client.out" 2>&1 ||
  fail "talox-client ended with status $? (see $run/harness.client.out)"
grep -q '"outcome":"finished"' "$run/harness.summary.json" || fail "the harness run did not finish"
log_h="$run/home-harness/command-log.txt"

echo "-- 2. bare loop replaying $(wc -l <"$log_h") commands"
cp "$job/guest.txt" "$run/harness/vm_image.vdi"
mkdir -p "$run/home-bare"
(cd "$run/harness" && VBOX_USER_HOME="$run/home-bare" GW_PROBE_PASS_LOG="$run/home-bare/command-log.txt" \
  "$probe" run "$run/bare.probe" -- \
  "$bare" "$log_h" --times "$run/bare.times") 2>"$run/bare.out" || fail "bare loop failed ($run/bare.out)"
[ "$(wc -l <"$run/home-bare/command-log.txt")" = "$(wc -l <"$log_h")" ] ||
  fail "the bare loop issued another number of commands"

echo "-- 3. suspend to pause latency"
at=()
for ((k = 0; k < trials; k++)); do
  s="$(awk -v k="$k" 'BEGIN { printf "%.2f", 20 + 3.37 * k }')"
  at+=(--at "$s:suspend" --at "$(awk -v s="$s" 'BEGIN { printf "%.2f", s + 1.7 }'):resume")
done
quit_at="$(awk -v n="$trials" 'BEGIN { printf "%.2f", 20 + 3.37 * n + 2 }')"
prepare_job "$run/latency" 100000
"$probe" latency "$run/latency.timeline.jsonl" "$run/home-latency/command-log.txt" "$run/latency.txt" \
  "$trials" "$(awk -v q="$quit_at" 'BEGIN { print q + 60 }')" 2>"$run/latency.out" &
watcher=$!
client_run "$run/latency" "$run/home-latency" "$(awk -v q="$quit_at" 'BEGIN { print int(q) + 120 }')" \
  "${at[@]}" --at "$quit_at:quit" --max-restarts 0 >"$run/latency.client.out" 2>&1
wait "$watcher" || fail "the latency watcher did not see $trials pairs ($run/latency.out)"
cp "$job/guest.txt" "$run/latency/vm_image.vdi"
mkdir -p "$run/home-replay"
(cd "$run/latency" && VBOX_USER_HOME="$run/home-replay" "$bare" "$run/home-latency/command-log.txt" \
  --no-pace --times "$run/latency.times") 2>"$run/replay.out" || fail "replay of the latency run failed"
grep -q '"outcome":"temporary_exit"' "$run/latency.summary.json" || fail "the latency run did not end on its quit"
# The quit leaves the VM's saved state registered for a restart, and the
# unpaced replay ends where that run did: remove both VMs.
remove_vms() {
  VBOX_USER_HOME="$1" VBoxManage -q list vms | awk -F'"' '{ print $2 }' | while read -r vm; do
    VBOX_USER_HOME="$1" VBoxManage -q controlvm "$vm" poweroff >/dev/null 2>&1
    VBOX_USER_HOME="$1" VBoxManage -q unregistervm "$vm" --delete >/dev/null 2>&1
  done
}
remove_vms "$run/home-latency"
remove_vms "$run/home-replay"

echo "-- 4. 10,000 controller passes on the fake clock (supervise_bench)"
if [ -x "$build/bench/supervise_bench" ]; then
  "$build/bench/supervise_bench" --benchmark_filter=TenThousand --benchmark_format=json \
    >"$run/ten_thousand.json" 2>"$run/ten_thousand.out" || echo "supervise_bench failed ($run/ten_thousand.out)" >&2
fi

print_figures

sleep 2
procs="$(run_processes | tr '\n' ' ')"
[ -z "$procs" ] || fail "processes left running: $procs"
for home in "$run"/home-*; do
  [ -z "$(VBOX_USER_HOME="$home" VBoxManage -q list vms 2>&1)" ] || fail "a VM is left in $home"
done
echo "== nothing left behind; figures in $run/summary.txt"
