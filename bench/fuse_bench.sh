#!/usr/bin/env bash
# The FUSE host beside ntfs-3g, each mounted through FUSE on its own copy of
# one volume, in one run:
#
#   sudo bash bench/fuse_bench.sh [DIR]    # default /tmp/ntfs-bench
#
# Uses DIR/bench.img from make-bench-volumes.sh (made when missing: its
# many/ holds 100,000 names, big/1g.bin 1 GiB). Steps: create 10,000 files in
# one directory, ls -l of the 100,000-name directory (cold: just mounted;
# warm: again), write a 1 GiB file with dd bs=1M conv=fsync, read it back
# (cold), read big/1g.bin (cold), cp -a of a source tree, remove it all.
# Prints one table of seconds; a step a driver refused shows why.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
out=${1:-/tmp/ntfs-bench}
[[ -f $out/bench.img ]] || bash "$here/make-bench-volumes.sh" "$out"

build=$root/build/host
[[ -f $build/CMakeCache.txt ]] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${NTFS_JOBS:-$(nproc)}" --target varnontfs-fuse >/dev/null
host=$build/platform/fusehost/varnontfs-fuse

work=$(mktemp -d "${TMPDIR:-/tmp}/varnontfs-bench.XXXXXX")
export VARNO_GROUP_CONTAINERS=$work/containers VARNO_FUSE_RUNTIME=$work/runtime
cleanup() {
  for d in "$work"/mnt-*; do mountpoint -q "$d" && fusermount3 -u "$d"; done
  rm -rf "$work"
}
trap cleanup EXIT
tree=$work/tree
mkdir -p "$tree"
cp -a "$root/ntfs-core" "$root/ntfs-ffi" "$root/fsmodule" "$root/platform" "$root/shared" "$tree/"

drivers=(varnontfs ntfs-3g)
mount_driver() {  # driver
  local mnt=$work/mnt-$1
  mkdir -p "$mnt"
  case $1 in
    varnontfs) "$host" --allow-writing --log "$work/host.log" "$work/$1.img" "$mnt" 2>>"$work/host.log" ;;
    ntfs-3g) ntfs-3g -o big_writes "$work/$1.img" "$mnt" ;;
  esac
}
unmount_driver() {  # driver; waits until the driver has let go of the image
  fusermount3 -u "$work/mnt-$1"
  while fuser -s "$work/$1.img" 2>/dev/null; do sleep 0.1; done
}
remount() { unmount_driver "$1"; sync; echo 3 >/proc/sys/vm/drop_caches; mount_driver "$1"; }

declare -A result
step() {  # name driver command...
  local name=$1 driver=$2
  shift 2
  local start end
  start=$(date +%s.%N)
  if (cd "$work/mnt-$driver" && "$@") >"$work/step.log" 2>&1; then
    end=$(date +%s.%N)
    result[$name,$driver]=$(printf '%.2f' "$(echo "$end - $start" | bc)")
  else
    result[$name,$driver]="failed: $(grep -m1 -o '[^:]*$' "$work/step.log" | sed 's/^ *//')"
  fi
}

steps=("create 10,000 files" "ls -l 100,000 names (cold)" "ls -l 100,000 names (warm)"
       "dd write 1 GiB (fsync)" "read it back (cold)" "read big/1g.bin (cold)" "cp -a source tree" "rm -rf all")
for d in "${drivers[@]}"; do
  cp --sparse=always "$out/bench.img" "$work/$d.img"
  mount_driver "$d"
  step "${steps[0]}" "$d" bash -c 'mkdir files && seq -f "files/f%05g" 10000 | xargs touch'
  remount "$d"
  step "${steps[1]}" "$d" bash -c 'ls -l many >/dev/null'
  step "${steps[2]}" "$d" bash -c 'ls -l many >/dev/null'
  step "${steps[3]}" "$d" dd if=/dev/zero of=w.bin bs=1M count=1024 conv=fsync status=none
  remount "$d"
  step "${steps[4]}" "$d" dd if=w.bin of=/dev/null bs=1M status=none
  step "${steps[5]}" "$d" dd if=big/1g.bin of=/dev/null bs=1M status=none
  step "${steps[6]}" "$d" cp -a "$tree" copy
  step "${steps[7]}" "$d" rm -rf files w.bin copy
  unmount_driver "$d"
  rm -f "$work/$d.img"
done

printf '| step | VarnoNTFS (s) | ntfs-3g (s) |\n|---|---|---|\n'
for s in "${steps[@]}"; do
  printf '| %s | %s | %s |\n' "$s" "${result[$s,varnontfs]}" "${result[$s,ntfs-3g]}"
done
