#!/usr/bin/env bash
# Runs every fuzz target for a bounded time; fails if any target finds a crash.
set -u
build=${1:-build/fuzz}
secs=${2:-60}
corpus_root=${build}/corpus
status=0
for t in $(cat "${build}/fuzz_targets.txt" | tr ';' ' '); do
  mkdir -p "${corpus_root}/${t}"
  seeds=fuzz/seeds/${t%_fuzz}
  echo "== ${t} (${secs}s)"
  args=("${corpus_root}/${t}")
  [ -d "${seeds}" ] && args+=("${seeds}")
  if ! "${build}/fuzz/${t}" -max_total_time="${secs}" -print_final_stats=1 \
       -rss_limit_mb=2048 "${args[@]}" 2>"${build}/${t}.log"; then
    echo "FAILED: ${t} (see ${build}/${t}.log)"; status=1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "${build}/${t}.log" | tail -1)
  done_line=$(grep -E '^#[0-9]+.*DONE' "${build}/${t}.log" | tail -1)
  cov=$(echo "${done_line}" | sed -n 's/.*cov: \([0-9]*\).*/\1/p')
  ft=$(echo "${done_line}" | sed -n 's/.*ft: \([0-9]*\).*/\1/p')
  echo "   executions ${execs:-?}, coverage ${cov:-?} edges, ${ft:-?} features"
done
exit ${status}
