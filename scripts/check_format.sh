#!/bin/sh
# Fails (exit 1) when a tracked C/C++ source or header differs from what
# clang-format makes of it with the repository's .clang-format, and names
# the files. The layout is pinned to clang-format 14 (other versions lay out
# some constructs differently), so without clang-format 14 it says so and
# passes. `check_format.sh --fix` rewrites the files in place instead.
set -eu
cd "$(dirname "$0")/.."

fmt=""
for c in clang-format-14 clang-format; do
  if command -v "$c" >/dev/null 2>&1; then fmt=$c; break; fi
done
if [ -z "$fmt" ]; then
  echo "check_format: clang-format not installed; layout not checked"
  exit 0
fi
case "$("$fmt" --version)" in
  *"version 14."*) ;;
  *) echo "check_format: $("$fmt" --version) is not clang-format 14; layout not checked"
     exit 0 ;;
esac

files=$(git ls-files '*.c' '*.cc' '*.cpp' '*.h' '*.hh' '*.hpp')
if [ "${1:-}" = --fix ]; then
  echo "$files" | xargs "$fmt" -i
  exit 0
fi
# --dry-run names each file that would change, with the first difference.
if ! echo "$files" | xargs "$fmt" --dry-run --Werror --ferror-limit=1; then
  echo "check_format: the files above differ from $fmt's layout (fix: scripts/check_format.sh --fix)"
  exit 1
fi
echo "check_format: $(echo "$files" | wc -l) files laid out"
