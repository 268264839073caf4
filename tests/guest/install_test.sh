#!/bin/sh
# cmake --install puts the guest toolkit in share/guestwarden/guest/, and the
# installed library and gw-floppy work together from there.
set -eu
build=$1
prefix=$(mktemp -d "${TMPDIR:-/tmp}/gw_guest_install.XXXXXX")
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" > /dev/null
dir=$prefix/share/guestwarden/guest
for f in guestwarden.sh gw_floppy.c gw-floppy README.md guestwarden-app.service; do
    [ -e "$dir/$f" ] || { echo "not installed: share/guestwarden/guest/$f"; exit 1; }
done
[ -x "$dir/gw-floppy" ] || { echo "gw-floppy is not executable"; exit 1; }
mkdir "$prefix/shared"
head -c 28672 /dev/zero > "$prefix/floppy.img"
GUESTWARDEN_SHARED=$prefix/shared GUESTWARDEN_FLOPPY=$prefix/floppy.img PATH=$dir:$PATH sh -c '
    . "$1/guestwarden.sh"
    GW_COMPLETION_FILE=done
    gw_floppy_write "from the guest" && gw_finish 0 "ok"' sh "$dir"
[ "$(cat "$prefix/shared/done")" = "$(printf '0\n0\nok')" ] || { echo "completion file: $(cat "$prefix/shared/done")"; exit 1; }
[ "$(dd if="$prefix/floppy.img" bs=1 skip=14335 count=14 2> /dev/null)" = "from the guest" ] ||
    { echo "floppy area B not written"; exit 1; }
