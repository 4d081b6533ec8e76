#!/bin/sh
# The shared library's defined dynamic symbols are exactly the functions that
# the C header declares.
set -eu
lib=$1
header=$2
exported=$(nm -D --defined-only "$lib" | awk '{ print $NF }' | sort -u)
declared=$(grep -oE '\bntfs_[a-z_]+\(' "$header" | tr -d '(' | sort -u)
if [ "$exported" != "$declared" ]; then
  echo "exported and declared symbols differ:" >&2
  printf '%s\n' "$exported" > "${TMPDIR:-/tmp}/ffi-exported.$$"
  printf '%s\n' "$declared" | diff -u - "${TMPDIR:-/tmp}/ffi-exported.$$" >&2 || true
  rm -f "${TMPDIR:-/tmp}/ffi-exported.$$"
  exit 1
fi
echo "$(printf '%s\n' "$exported" | wc -l) symbols exported, all declared"
