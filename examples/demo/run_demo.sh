#!/usr/bin/env bash
# Runs one whole simulated task: talox-client starts guestwarden in a fresh
# slot on the demo job of examples/jobs/demo, with the VirtualBox simulator
# first on PATH and a VirtualBox home of its own. The client suspends and
# resumes the task once, then asks it to quit and restarts it, so the run
# shows the VM paused, its state saved in a snapshot and restored, and the
# task's elapsed time carried over. At the end it prints the outcome, the slot
# and the key lines of the harness log, and fails if any VM, medium, process
# or shared block of the run is left.
#
#   examples/demo/run_demo.sh [BUILD_DIR]     (default build/release)
#
# The run's files stay in build/demo/run-*/ (slot/, vbox-home/, summary.json,
# timeline.jsonl, report.html); `make clean` removes them.
set -u

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build/release}" 2>/dev/null && pwd)" || { echo "demo FAILED: no build folder ${1:-build/release}" >&2; exit 1; }
job="$root/examples/jobs/demo"
bin="$build/sim/bin"
harness="$build/guestwarden"

fail() {
  echo "demo FAILED: $*" >&2
  exit 1
}

for f in "$harness" "$bin/talox-client" "$bin/VBoxManage" "$bin/VBoxHeadless"; do
  [ -x "$f" ] || fail "$f is missing; build the release preset first (make demo does)"
done

mkdir -p "$root/build/demo"
run="$(mktemp -d "$root/build/demo/run-XXXXXX")" || fail "cannot create a run directory"
slot="$run/slot"
home="$run/vbox-home"
mkdir -p "$home"

# The simulator comes first on PATH. VBOX_USER_HOME is given to the client
# (and through it to the harness and the simulator) and to the checks below,
# not to this script, so that a process of the run is known by it.
export PATH="$bin:$PATH"
vbox() { VBOX_USER_HOME="$home" VBoxManage -q "$@"; }

# Schedule, in seconds after the first start: the VM is up after a few
# seconds, paused from 12 to 18, its state saved at 28; the client restarts
# the task 2 s later and the guest completes about 20 guest seconds after.
schedule=(--at 12:suspend --at 18:resume --at 28:quit)

echo "== guestwarden demo: slot $slot"
echo "   client schedule: ${schedule[*]}"
echo

# The disk image is a copy of the scenario: removing the VM at the end
# deletes its disk, as VirtualBox does.
VBOX_USER_HOME="$home" "$bin/talox-client" --slot "$slot" \
  --copy "$job/vbox_job.xml" \
  --copy "$job/guest.txt:vm_image.vdi" \
  --copy "$job/job_input.txt" \
  --set checkpoint_period=5 \
  --set wu_name=demo_wu \
  --set result_name=demo_wu_0 \
  "${schedule[@]}" \
  --max-restart-delay 2 --upload-delay 1 --timeout 110 \
  --summary "$run/summary.json" --timeline "$run/timeline.jsonl" \
  --report "$run/report.html" \
  "$harness"
client_status=$?

# Values of the flat summary the client wrote.
summary="$(cat "$run/summary.json" 2>/dev/null)"
value() { printf '%s' "$summary" | sed -n "s/.*\"$1\":\(\"[^\"]*\"\|[^,}]*\).*/\1/p" | head -n 1; }
xml_value() { sed -n "s:.*<$2>\(.*\)</$2>.*:\1:p" "$1" 2>/dev/null | head -n 1; }

echo
echo "== outcome"
echo "   client exit status: $client_status"
echo "   outcome: $(value outcome), exit status $(value exit_status), runs $(value runs), restarts $(value restarts)"
echo "   finish marker: $(value finish_marker)"
echo "   elapsed time carried over the restart: $(xml_value "$slot/vbox_checkpoint.xml" elapsed_time) s," \
  "CPU time $(xml_value "$slot/vbox_checkpoint.xml" cpu_time) s (vbox_checkpoint.xml)"
echo "   task elapsed time at the end: $(xml_value "$slot/graphics_status.xml" elapsed_time) s (graphics_status.xml)"
echo "   guest boots: $(grep -c boot "$slot/shared/boots.txt" 2>/dev/null || echo 0) (the restart resumed the saved state)"
echo "   slot: $slot"
echo "   harness log: $slot/stderr.txt"
echo "   client timeline: $run/timeline.jsonl"
echo "   run report: $run/report.html (open it in a browser)"

echo
echo "== key lines of the harness log"
grep -E 'guestwarden \(|Detected:|Feature:|Starting VM|Successfully started VM|state change detected|Guest Log: demo|floppy|Creating new snapshot|Checkpoint completed|Restore|Stopping VM|Powering off|Reporting|uploaded|Trickle|Completion|Preference change|ERROR' \
  "$slot/stderr.txt" 2>/dev/null | sed 's/^/   /'

# Nothing of the run may be left: no VM registered in the private home, no
# medium of the slot (the installation's guest additions image may stay
# known), no process started with the home, no shared block in the slot.
leftovers=()
out="$(vbox list vms 2>&1)"
[ -z "$out" ] || leftovers+=("registered VMs: $out")
for what in hdds dvds floppies; do
  out="$(vbox list "$what" 2>&1 | grep -F "$slot")"
  [ -z "$out" ] || leftovers+=("registered $what: $out")
done
run_processes() {
  local p
  for p in /proc/[0-9]*; do
    tr '\0' '\n' 2>/dev/null <"$p/environ" | grep -qxF "VBOX_USER_HOME=$home" && echo "${p#/proc/}"
  done
}
procs=""
for _ in 1 2 3 4 5 6 7 8 9 10; do
  procs="$(run_processes | tr '\n' ' ')"
  [ -z "$procs" ] && break
  sleep 0.5
done
[ -z "$procs" ] || leftovers+=("processes still running: $procs")
[ ! -e "$slot/talox_mmap_file" ] || leftovers+=("shared block $slot/talox_mmap_file")

echo
if [ ${#leftovers[@]} -gt 0 ]; then
  printf '   left behind: %s\n' "${leftovers[@]}" >&2
  fail "the run left things behind"
fi
echo "== nothing left behind: no VM, medium, process or shared block"

[ "$client_status" -eq 0 ] || fail "talox-client ended with status $client_status"
[ "$(value outcome)" = '"finished"' ] || fail "the task did not finish (outcome $(value outcome))"
[ "$(value restarts)" = 1 ] || fail "expected one restart after the quit, got $(value restarts)"
grep -q "new = 'paused'" "$slot/stderr.txt" || fail "the VM was never paused"
grep -q 'Restore completed.' "$slot/stderr.txt" || fail "the snapshot was not restored"
echo "== demo passed"
