#!/bin/sh
# The shared library's defined dynamic symbols are exactly the functions that
# the C header declares, and there are as many as the third argument says.
set -eu
lib=$1
header=$2
count=$3
exported=$(nm -D --defined-only "$lib" | awk '{ print $NF }' | sort -u)
declared=$(grep -oE '\bntfs_[a-z_]+\(' "$header" | tr -d '(' | sort -u)
if [ "$exported" != "$declared" ]; then
  echo "exported and declared symbols differ:" >&2
  printf '%s\n' "$exported" > "${TMPDIR:-/tmp}/ffi-exported.$$"
  printf '%s\n' "$declared" | diff -u - "${TMPDIR:-/tmp}/ffi-exported.$$" >&2 || true
  rm -f "${TMPDIR:-/tmp}/ffi-exported.$$"
  exit 1
fi
n=$(printf '%s\n' "$exported" | wc -l)
if [ "$n" -ne "$count" ]; then
  echo "$n symbols exported and declared, expected $count" >&2
  exit 1
fi
echo "$n symbols exported, all declared"
