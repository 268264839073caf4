#!/bin/sh
# The run report as a browser shows it. Two pages: a known run (suspend,
# resume, trickle-up, upload, temporary exit and restart) and a day-long run
# drawn from a made-up timeline (86400 status messages, twelve runs, a
# trickle and a checkpoint every ten minutes). Each is rendered by headless
# Chromium at 800 and 1400 px: no element may reach past the viewport, every
# mark must have its legend entry, the known run's states, marks and outcome
# must show, and the day's curves stay within their bound of points.
# Screenshots are kept as test artefacts in $GW_TEST_ARTEFACTS (default:
# test-artefacts/run_report beside the build's sim/ folder). Exit 77
# (skipped) when chromium is not installed.
set -eu
bin=$(cd "$1" && pwd)
command -v chromium >/dev/null 2>&1 || { echo "SKIP: chromium not installed (make test installs it)"; exit 77; }
art=${GW_TEST_ARTEFACTS:-$bin/../../test-artefacts}/run_report
mkdir -p "$art"
work=$(mktemp -d "${TMPDIR:-/tmp}/gw_report.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$bin/talox-client" --slot "$work/slot" --quiet --no-interactive --at 1:suspend --at 2:resume \
  --report "$work/run.html" --timeline "$work/run.jsonl" "$bin/sample_app" -- --steps 10 --step-ms 200 \
  --trickle-at 3 --upload-at 4 --temporary-exit-at 6 --temporary-exit-delay 1

# A day: a status message a second, a restart every two hours, a trickle-up
# and a checkpoint every ten minutes, a suspension of an hour.
awk 'BEGIN {
  run = 0; cpu = 0; ck = 0
  for (t = 0; t <= 86400; t++) {
    if (t % 7200 == 0) {
      if (t > 0) {
        printf "{\"t\":%d,\"event\":\"exit\",\"status\":0,\"signal\":0}\n", t - 2
        printf "{\"t\":%d,\"event\":\"restart\",\"delay\":2,\"requested\":2}\n", t - 2
      }
      if (t < 86400) printf "{\"t\":%d,\"event\":\"start\",\"run\":%d,\"pid\":%d}\n", t, ++run, 1000 + run
    }
    if (t == 30000) print "{\"t\":30000,\"event\":\"send\",\"channel\":\"process_control\",\"text\":\"<suspend/>\"}"
    if (t == 33600) print "{\"t\":33600,\"event\":\"send\",\"channel\":\"process_control\",\"text\":\"<resume/>\"}"
    if (t < 30000 || t > 33600) cpu += 0.9
    if (t % 600 == 300) { ck = cpu; printf "{\"t\":%d,\"event\":\"trickle_up\",\"text\":\"<variety>day</variety>\\n<n>%d</n>\"}\n", t, t }
    printf "{\"t\":%d,\"event\":\"recv\",\"channel\":\"app_status\",\"text\":\"<current_cpu_time>%f</current_cpu_time><checkpoint_cpu_time>%f</checkpoint_cpu_time><fraction_done>%f</fraction_done>\"}\n", t, cpu, ck, t / 86400
  }
  print "{\"t\":86400,\"event\":\"exit\",\"status\":0,\"signal\":0}"
  print "{\"t\":86400,\"event\":\"marker\",\"file\":\"talox_finish_called\",\"text\":\"0\\n\"}"
  print "{\"t\":86400,\"event\":\"end\",\"outcome\":\"finished\",\"exit_status\":0}"
}' >"$work/day.jsonl"
"$bin/talox-client" --from-timeline "$work/day.jsonl" --report "$work/day.html"

sandbox=""
[ "$(id -u)" -eq 0 ] && sandbox=--no-sandbox
browse() {  # browse WIDTH OUTPUT_OPTION PAGE
  timeout 60 chromium --headless --disable-gpu --disable-quic --no-first-run --hide-scrollbars \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$work/profile" $sandbox --window-size="$1,1600" "$2" "file://$3" 2>>"$work/chromium.log"
}

# The layout check runs in a copy of the page (the page itself runs no
# script): it writes what reaches past the viewport, and the mark kinds
# without a legend entry, into the body.
probe='<script>
const w = document.documentElement.clientWidth, wide = [];
for (const e of document.querySelectorAll("body *")) {
  const r = e.getBoundingClientRect();
  if (r.width > 0 && (r.right > w + 1 || r.left < -1)) wide.push(e.tagName.toLowerCase() + "." + (e.getAttribute("class") || ""));
}
if (document.documentElement.scrollWidth > w + 1) wide.push("page:" + document.documentElement.scrollWidth);
const legend = new Set([...document.querySelectorAll("[data-legend]")].map(e => e.dataset.legend));
const missing = [...new Set([...document.querySelectorAll("svg.chart .mark")].map(e => e.dataset.kind))].filter(k => !legend.has(k));
document.body.setAttribute("data-wide", wide.slice(0, 8).join(" ") || "none");
document.body.setAttribute("data-unlegended", missing.join(" ") || "none");
document.body.setAttribute("data-viewport", String(w));
</script>'

fail=0
for page in run day; do
  { sed 's/<meta http-equiv="Content-Security-Policy"[^>]*>//; s#</body></html>##' "$work/$page.html"
    printf '%s\n</body></html>\n' "$probe"; } >"$work/$page-probe.html"
  for width in 800 1400; do
    browse "$width" --dump-dom "$work/$page-probe.html" >"$work/$page-$width.dom"
    browse "$width" --screenshot="$art/$page-$width.png" "$work/$page.html" >/dev/null
    grep -q "data-viewport=\"$width\"" "$work/$page-$width.dom" ||
      { echo "$page at $width px: the layout check did not run"; fail=1; }
    grep -q 'data-wide="none"' "$work/$page-$width.dom" ||
      { echo "$page at $width px: wider than the viewport: $(grep -o 'data-wide="[^"]*"' "$work/$page-$width.dom")"; fail=1; }
    grep -q 'data-unlegended="none"' "$work/$page-$width.dom" ||
      { echo "$page at $width px: marks without a legend entry: $(grep -o 'data-unlegended="[^"]*"' "$work/$page-$width.dom")"; fail=1; }
  done
done

for want in 'data-state="running"' 'data-state="suspended"' 'data-state="waiting"' \
  'data-kind="suspend"' 'data-kind="resume"' 'data-kind="trickle_up"' \
  'data-kind="upload_request"' 'data-kind="upload_status"' 'data-kind="restart"' \
  'data-kind="exit"' 'data-outcome="finished"' 'data-exit-status="0"' \
  'class="fraction-done"' 'class="cpu-time"' 'temporary exit, restart after 1.0 s' \
  'Finished: the task completed with exit status 0 after 2 runs' 'time since the first start (s)' \
  'CPU time (s)' 'fraction done' 'sample_app: starting at step'; do
  grep -qF "$want" "$work/run-800.dom" || { echo "missing in the rendered run: $want"; fail=1; }
done
# The day: 12 runs listed, binned marks, and curves of a bounded number of points.
for want in 'time since the first start (h)' 'Finished: the task completed with exit status 0 after 12 runs' \
  'CPU time (h)' "$(printf '\303\227 trickle-up sent from')"; do
  grep -qF "$want" "$work/day-1400.dom" || { echo "missing in the rendered day: $want"; fail=1; }
done
[ "$(grep -c '<tr class="run">' "$work/day.html")" -eq 12 ] || { echo "the day's runs table does not list 12 runs"; fail=1; }
for n in $(grep -o 'data-points="[0-9]*"' "$work/day.html" | tr -dc '0-9\n'); do
  [ "$n" -le 420 ] || { echo "a curve of the day draws $n points"; fail=1; }
done
size=$(wc -c <"$work/day.html")
[ "$size" -lt 400000 ] || { echo "the day's page is $size bytes"; fail=1; }
# Nothing leaves the page: no scripts, no outside addresses.
if grep -qiE '<script|https?://' "$work/run.html" "$work/day.html"; then echo "a page fetches or runs something"; fail=1; fi
[ $fail -eq 0 ] && echo "run report: 2 pages at 800 and 1400 px; screenshots in $art"
exit $fail
