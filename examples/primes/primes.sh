#!/bin/sh
# A small guest application: counts the primes below 30000 in 15 chunks of
# 2000. It keeps its place in the shared folder (state: next chunk and the
# count so far), so a guest that boots afresh after a quit, or a process
# guest restarted by the simulator, goes on where it stopped. Halfway it
# uploads its partial result and sends one trickle; at the end it finishes
# with the count as a notice.
. "${GUESTWARDEN_TOOLKIT:-$(dirname "$0")}/guestwarden.sh"
GW_PROGRESS_FILE=progress
GW_COMPLETION_FILE=done

chunks=15
size=2000
half=8

# The task's identity comes on the floppy, once, at the first boot: keep it.
if ! gw_exists task; then
    if init=$(gw_floppy_read 60); then
        gw_put task "$(printf '%s\n' "$init" | sed -n 's:.*<result_name>\(.*\)</result_name>.*:\1:p')"
    else
        gw_put task unknown
    fi
fi
echo "primes: task $(gw_get task)"

state=$(gw_get state) || state="0 0"
set -- $state
next=$1 total=$2
if [ "$next" -gt 0 ]; then
    echo "primes: resuming at chunk $next with $total primes"
else
    echo "primes: starting"
fi

count_primes() {
    awk -v lo="$1" -v hi="$2" 'BEGIN {
        c = 0
        for (n = lo; n < hi; n++) {
            if (n < 2) continue
            p = 1
            for (d = 2; d * d <= n; d++) if (n % d == 0) { p = 0; break }
            c += p
        }
        print c
    }'
}

while [ "$next" -lt "$chunks" ]; do
    lo=$((next * size))
    total=$((total + $(count_primes "$lo" $((lo + size)))))
    sleep 1  # the real work would take longer
    next=$((next + 1))
    gw_put state "$next $total"
    gw_progress "$(awk -v a="$next" -v b="$chunks" 'BEGIN { printf "%.4f", a / b }')"
    echo "primes: chunk $next of $chunks done, $total so far"
    if [ "$next" -eq "$half" ] && ! gw_exists partial.txt; then
        printf 'primes below %d: %d\n' $((next * size)) "$total" | gw_upload partial.txt
        gw_trickle halfway "<chunks>$next</chunks><primes>$total</primes>"
    fi
done

# The harness ends the task on the first pass that sees the completion
# file: let it send the trickle (and with it ask for the upload) first.
gw_wait_gone halfway 600
gw_finish 0 "primes below $((chunks * size)): $total" 1
echo "primes: finished"
