#!/bin/bash
# Runs the README's two commands as a new user would on a fresh Debian 12:
# bootstraps a minimal root in DIR, installs there only what a new C++
# machine has (g++, make, cmake, ninja-build, git, python3, clang), copies a
# fresh clone of this checkout's branch in, and runs `make demo` and then
# `make test` inside it with chroot. Everything else they need they must
# install themselves. Needs root and the network; not run by CI.
#
#   scripts/fresh_root_check.sh DIR [MIRROR]
#
# MIRROR defaults to the first Debian mirror of this machine's apt sources.
# DIR must not exist or be empty. The log of the run is DIR.log; the mounts
# are removed on every way out. The exit status is that of the run inside.
set -eu
dir=${1:?usage: $0 DIR [MIRROR]}
repo=$(cd "$(dirname "$0")/.." && pwd)
log="$dir.log"

if [ "$(id -u)" -ne 0 ]; then
  echo "$0: needs root (debootstrap, mount, chroot)" >&2
  exit 1
fi
if [ -e "$dir" ] && [ -n "$(ls -A "$dir" 2>/dev/null)" ]; then
  echo "$0: $dir is not empty; give a new directory" >&2
  exit 1
fi

mirror=${2:-}
if [ -z "$mirror" ]; then
  mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.sources /etc/apt/sources.list.d/*.list 2>/dev/null |
           grep -Eo 'https?://[^ ]*/debian/?( |$)' | head -n 1 | tr -d ' ')
fi
mirror=${mirror:-http://deb.debian.org/debian}

mounted=()
unmount_all() {
  local i
  for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[$i]}" || umount -l "${mounted[$i]}"; done
  mounted=()
}
trap unmount_all EXIT

step() { echo "== $(date -u +%H:%M:%S) $*" | tee -a "$log"; }

: >"$log"
command -v debootstrap >/dev/null || { step "installing debootstrap"; apt-get install -y -qq debootstrap >>"$log" 2>&1; }
step "debootstrap --variant=minbase bookworm $dir $mirror"
mkdir -p "$dir"
debootstrap --variant=minbase bookworm "$dir" "$mirror" >>"$log" 2>&1

for m in /proc /dev /dev/shm /sys; do
  mount --bind "$m" "$dir$m"
  mounted+=("$dir$m")
done
cp /etc/resolv.conf "$dir/etc/resolv.conf"

step "installing what a new C++ machine has"
chroot "$dir" /usr/bin/env DEBIAN_FRONTEND=noninteractive sh -c \
  'apt-get update -qq && apt-get install -y -qq g++ make cmake ninja-build git python3 clang' >>"$log" 2>&1

branch=$(git -C "$repo" rev-parse --abbrev-ref HEAD)
step "fresh clone of $branch ($(git -C "$repo" rev-parse --short HEAD))"
git clone -q --no-local --branch "$branch" "$repo" "$dir/root/guestwarden" >>"$log" 2>&1

run() {
  local start=$SECONDS rc=0
  step "make $1"
  chroot "$dir" /usr/bin/env -i HOME=/root PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin TERM=dumb \
    sh -c "cd /root/guestwarden && make $1 ${JOBS:+JOBS=$JOBS}" >>"$log" 2>&1 || rc=$?
  step "make $1: exit status $rc after $((SECONDS - start)) s"
  return $rc
}
rc=0
run demo || rc=$?
[ $rc -eq 0 ] && { run test || rc=$?; }
tail -n 5 "$log"
exit $rc
