#!/bin/sh
# A known run (suspend, resume, trickle-up, upload, temporary exit and
# restart) written as a run report, rendered by headless Chromium; the DOM it
# dumps must hold the run's states, marks and outcome. Exit 77 (skipped) when
# chromium is not installed.
set -eu
bin=$1
command -v chromium >/dev/null 2>&1 || { echo "SKIP: chromium not installed (CI installs it)"; exit 77; }
work=$(mktemp -d "${TMPDIR:-/tmp}/gw_report.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$bin/talox-client" --slot "$work/slot" --quiet --no-interactive --at 1:suspend --at 2:resume \
  --report "$work/run.html" "$bin/sample_app" -- --steps 10 --step-ms 200 --trickle-at 3 \
  --upload-at 4 --temporary-exit-at 6 --temporary-exit-delay 1
sandbox=""
[ "$(id -u)" -eq 0 ] && sandbox=--no-sandbox
timeout 60 chromium --headless --disable-gpu --disable-quic --no-first-run \
  --disable-background-networking --disable-component-update --disable-sync \
  --user-data-dir="$work/profile" $sandbox --dump-dom "file://$work/run.html" \
  >"$work/dom.html" 2>"$work/chromium.log"
fail=0
for want in 'data-state="running"' 'data-state="suspended"' 'data-state="waiting"' \
  'data-kind="suspend"' 'data-kind="resume"' 'data-kind="trickle_up"' \
  'data-kind="upload_request"' 'data-kind="upload_status"' 'data-kind="restart"' \
  'data-kind="exit"' 'data-outcome="finished"' 'data-exit-status="0"' \
  'class="fraction-done"' 'class="cpu-time"' 'temporary exit, restart after 1.0 s' \
  'sample_app: starting at step'; do
  grep -qF "$want" "$work/dom.html" || { echo "missing in the rendered page: $want"; fail=1; }
done
# Nothing leaves the page: no scripts, no outside addresses.
if grep -qiE '<script|https?://' "$work/run.html"; then echo "the page fetches or runs something"; fail=1; fi
exit $fail
