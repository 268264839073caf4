#!/bin/sh
# Installs the Debian packages of cmake/debian-packages.txt that are missing:
# `ensure-packages.sh build` those `make demo` needs, `ensure-packages.sh test`
# all of them. It installs with apt-get as root, or through sudo when sudo
# needs no password; otherwise it stops at once (exit 1) with the one
# apt-get line that would install them. On a system without dpkg it says so
# and does nothing. GW_NO_INSTALL=1 only checks.
set -eu
list="$(dirname "$0")/debian-packages.txt"
want=${1:-test}

wanted() {
  grep -v '^#' "$list" | while read -r name purpose; do
    [ -n "$name" ] || continue
    if [ "$want" = test ] || [ "$purpose" = build ]; then echo "$name"; fi
  done
}

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "ensure-packages: no dpkg here; make sure these are installed:" $(wanted) >&2
  exit 0
fi

missing=""
for p in $(wanted); do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  case "$status" in *" installed") ;; *) missing="$missing $p" ;; esac
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  sudo=""
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  sudo="sudo -n"
else
  sudo=none
fi
if [ "$sudo" = none ] || [ "${GW_NO_INSTALL:-0}" = 1 ]; then
  echo "guestwarden needs Debian packages that are not installed. Install them with:" >&2
  echo "  sudo apt-get install$missing" >&2
  exit 1
fi
echo "ensure-packages: installing$missing"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq$missing
