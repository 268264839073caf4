#!/bin/sh
# Runs the small job that README.md offers a new user ("A small job of your
# own"), taken from the README itself, so that the example and what the text
# says it does stay true: guestwarden --check finds nothing but the missing disk
# image, and under the README's client schedule (suspend at 10 s, resume at
# 15 s) the task sends its one trickle, finishes with status 0 and the notice
# "All done", and leaves no VM, medium or VM process behind.
#
#   examples/readme_job_test.sh SOURCE_DIR BUILD_DIR
set -eu
src=$1
build=$2
bin=$build/sim/bin
work=$(mktemp -d "${TMPDIR:-/tmp}/gw_readme_job.XXXXXX")
export VBOX_USER_HOME="$work/vbox-home"
mkdir -p "$work/my_job" "$VBOX_USER_HOME"
cleanup() {
  # A VM process of the run exits by itself once its home is gone.
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  printf "README job: %s\n" "$*"
  exit 1
}

# The indented block that follows the README line naming FILE.
block() {
  awk -v want="$1" '
    index($0, want) { found = 1; next }
    found && /^    / { print substr($0, 5); started = 1; next }
    found && started { exit }
  ' "$src/README.md"
}
block 'own, `my_job/vbox_job.xml`' > "$work/my_job/vbox_job.xml"
block 'its guest, `my_job/guest.txt`' > "$work/my_job/guest.txt"
grep -q '<vbox_job>' "$work/my_job/vbox_job.xml" || fail "no job block in README.md"
grep -q 'write done.txt' "$work/my_job/guest.txt" || fail "no guest block in README.md"

# The checker's only complaint is the disk image that is not there yet.
if "$build/guestwarden" --check "$work/my_job/vbox_job.xml" > "$work/check.txt"; then
  fail "--check passed without vm_image.vdi"
fi
[ "$(cat "$work/check.txt")" = "$work/my_job/vbox_job.xml:1:1: disk image: vm_image.vdi is missing" ] ||
  fail "--check reports: $(cat "$work/check.txt")"

cd "$work"
PATH="$bin:$PATH" "$bin/talox-client" --slot "$work/slot" --quiet --no-interactive \
  --copy my_job/vbox_job.xml --copy my_job/guest.txt:vm_image.vdi \
  --set checkpoint_period=30 --at 10:suspend --at 15:resume --timeout 90 \
  --summary "$work/summary.json" "$build/guestwarden" || true

summary=$(cat "$work/summary.json")
for want in '"outcome":"finished"' '"exit_status":0,' '"finish_marker":"0\nAll done\nnotice\n"' \
  '"trickles":["<variety>hello</variety>\n<msg>hi</msg>"]'; do
  case $summary in *"$want"*) ;; *) fail "summary lacks $want: $summary" ;; esac
done

[ -z "$("$bin/VBoxManage" -q list vms)" ] || fail "a VM is left registered"
[ -z "$("$bin/VBoxManage" -q list hdds)" ] || fail "a medium is left registered"
if pgrep -f -- "--home $VBOX_USER_HOME" > /dev/null; then fail "a VM process is left"; fi
exit 0
