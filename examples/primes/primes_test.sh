#!/bin/sh
# The primes example end to end: talox-client -> guestwarden -> simulator,
# whose VM runs examples/primes/primes.sh as its guest. The test suspends the
# task once the guest has done 3 chunks (the guest's count must stand still
# while it is suspended), quits it once the guest has done 5 (the client
# restarts it), and checks that the restarted guest went on from its saved
# place and that the task finished with the right count, its trickle and its
# upload, leaving no VM, medium or process behind. Every step waits for
# something the guest or the simulator shows, never for a fixed time alone.
#
#   examples/primes/primes_test.sh SOURCE_DIR BUILD_DIR
set -eu
src=$1
build=$2
bin=$build/sim/bin
work=$(mktemp -d "${TMPDIR:-/tmp}/gw_primes.XXXXXX")
export VBOX_USER_HOME="$work/vbox-home"
mkdir -p "$VBOX_USER_HOME"
client=
cleanup() {
    exec 3>&- 2> /dev/null || true
    [ -n "$client" ] && kill "$client" 2> /dev/null && wait "$client" 2> /dev/null
    rm -rf "$work"  # a VM process of the run exits by itself once its home is gone
}
trap cleanup EXIT
fail() {
    printf 'primes example: %s\n' "$*"
    [ -f "$work/slot/stderr.txt" ] && sed 's/^/  | /' "$work/slot/stderr.txt" | tail -40
    exit 1
}
shared=$work/slot/shared
chunks_done() {
    [ -f "$shared/state" ] && set -- $(cat "$shared/state") && echo "${1:-0}" || echo 0
}
# until SECONDS COMMAND...: polls COMMAND every 0.2 s.
until_true() {
    limit=$(($1 * 5))
    shift
    i=0
    while ! "$@"; do
        i=$((i + 1))
        [ "$i" -le "$limit" ] || return 1
        sleep 0.2
    done
}
at_least() { [ "$(chunks_done)" -ge "$1" ]; }
vm_state() {
    name=$("$bin/VBoxManage" -q list vms | sed -n 's/^"\(.*\)" {.*/\1/p' | head -1)
    [ -n "$name" ] && "$bin/VBoxManage" -q showvminfo "$name" --machinereadable |
        sed -n 's/^VMState="\(.*\)"/\1/p'
}
paused() { [ "$(vm_state)" = paused ]; }
running() { [ "$(vm_state)" = running ]; }

cd "$work"
mkfifo control
PATH="$bin:$build/guest/bin:$PATH" "$bin/talox-client" --slot "$work/slot" --quiet --interactive \
    --copy "$src/examples/primes/vbox_job.xml" --copy "$src/examples/primes/guest.txt:vm_image.vdi" \
    --link "$src/examples/primes/primes.sh:primes.sh" \
    --link "$src/guest/guestwarden.sh:guestwarden.sh" \
    --max-restart-delay 1 --timeout 240 --summary "$work/summary.json" \
    "$build/guestwarden" < control > "$work/client.txt" 2>&1 &
client=$!
exec 3> control

until_true 60 at_least 3 || fail "the guest did not get to chunk 3"
echo suspend >&3
until_true 30 paused || fail "the VM was not paused"
frozen=$(cat "$shared/state")
sleep 2
[ "$(cat "$shared/state")" = "$frozen" ] || fail "the guest worked on while suspended"
echo resume >&3
until_true 30 at_least 5 || fail "the guest did not get to chunk 5 after the resume"
echo quit >&3
wait "$client" || true
client=

summary=$(cat "$work/summary.json")
for want in '"outcome":"finished"' '"exit_status":0,' '"restarts":1' \
    '"finish_marker":"0\nprimes below 30000: 3245\nnotice\n"' \
    '"trickles":["<variety>halfway</variety>\n<chunks>8</chunks><primes>1862</primes>"]' \
    '"name":"partial.txt"'; do
    case $summary in *"$want"*) ;; *) fail "summary lacks $want: $summary" ;; esac
done
log=$work/slot/stderr.txt
resumed=$(sed -n 's/.*Guest Log: primes: resuming at chunk \([0-9]*\) .*/\1/p' "$log" | head -1)
[ -n "$resumed" ] && [ "$resumed" -ge 5 ] || fail "the restarted guest did not go on from chunk 5 or later"
grep -q "Guest Log: primes: task " "$log" || fail "no task line"
[ "$(sed -n 's/.*Guest Log: primes: task //p' "$log" | sort -u)" = "$(sed -n 's:.*<result_name>\(.*\)</result_name>.*:\1:p' "$work/slot/init_data.xml")" ] ||
    fail "the guest did not keep the task name it read from the floppy"
[ "$(cat "$shared/partial.txt")" = "primes below 16000: 1862" ] || fail "partial result: $(cat "$shared/partial.txt")"

[ -z "$("$bin/VBoxManage" -q list vms)" ] || fail "a VM is left registered"
[ -z "$("$bin/VBoxManage" -q list hdds)" ] || fail "a medium is left registered"
if pgrep -f -- "--home $VBOX_USER_HOME" > /dev/null; then fail "a VM process is left"; fi
if pgrep -f -- "$work/slot/primes.sh" > /dev/null; then fail "a guest process is left"; fi
exit 0
