#!/bin/sh
# cmake --install into a temporary prefix: the tools in bin/, the simulator
# only in libexec/guestwarden/, the READMEs in share/doc/guestwarden/, and
# talox-client --sim puts the simulator first on the application's PATH.
set -eu
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/gw_install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
fail=0
for f in bin/talox-client libexec/guestwarden/VBoxManage libexec/guestwarden/VBoxHeadless \
  libexec/guestwarden/sample_app share/doc/guestwarden/README.md \
  share/doc/guestwarden/README.talox-client.md share/doc/guestwarden/README.vboxmanage.md; do
  [ -e "$prefix/$f" ] || { echo "not installed: $f"; fail=1; }
done
[ ! -e "$prefix/bin/VBoxManage" ] || { echo "VBoxManage must not be in bin/"; fail=1; }
if [ -e "$build/guestwarden" ]; then
  [ -e "$prefix/bin/guestwarden" ] || { echo "not installed: bin/guestwarden"; fail=1; }
fi
export VBOX_USER_HOME="$prefix/vbox"
PATH=/usr/bin:/bin "$prefix/bin/talox-client" --sim --slot "$prefix/slot" --quiet --no-interactive \
  /bin/sh -- -c 'command -v VBoxManage > found; VBoxManage --version >> found'
grep -qx "$prefix/libexec/guestwarden/VBoxManage" "$prefix/slot/found" || { echo "--sim: VBoxManage not first on PATH"; cat "$prefix/slot/found"; fail=1; }
exit $fail
