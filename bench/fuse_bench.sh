#!/usr/bin/env bash
# The FUSE host beside ntfs-3g, each mounted through FUSE on its own copy of
# one volume, in one run:
#
#   sudo bash bench/fuse_bench.sh [DIR]    # default /tmp/ntfs-bench
#
# Uses DIR/bench.img from make-bench-volumes.sh (made when missing: its
# many/ holds 100,000 names). Rows, by key:
#   create     create 10,000 files in one directory (touch)
#   tar        tar x of a 15,000-file tree (make-tree-archive.py, seed 1; no links)
#   ls-lR      ls -lR of that tree (cold)
#   du         du -s of it (cold)
#   read       read every file of it (cold)
#   lstat      20,000 lstat calls on its files, in turn (stat_loop.c)
#   getxattr   20,000 getxattr calls of an absent user attribute on them
#   rm         rm -rf of it
#   sqlite     sqlite3 inserts 100,000 rows in 100 transactions (indexed table)
#   ls-cold    ls -l of the 100,000-name directory (cold)
#   ls-warm    the same again (warm)
#   dd-write   1 GiB written with dd bs=1M conv=fsync
#   dd-read    read back (cold)
# Cold: unmounted, synced, page cache dropped, mounted again, for both drivers.
# FUSE_BENCH_ROWS="tar du ..." runs only those rows (what a row needs, such as
# the tree, is made untimed); FUSE_BENCH_REPEAT=N runs each row N times, each
# time on fresh copies with the drivers in alternating order, and reports the
# median. Prints one table of seconds and ours/ntfs-3g; a step a driver
# refused shows why. Every mount is let go on any exit.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
out=${1:-/tmp/ntfs-bench}
repeat=${FUSE_BENCH_REPEAT:-1}
all_rows=(create tar ls-lR du read lstat getxattr rm sqlite ls-cold ls-warm dd-write dd-read)
read -r -a rows <<<"${FUSE_BENCH_ROWS:-${all_rows[*]}}"
for r in "${rows[@]}"; do
  [[ " ${all_rows[*]} " == *" $r "* ]] || { echo "fuse_bench: no row '$r' (rows: ${all_rows[*]})" >&2; exit 2; }
done
[[ $repeat =~ ^[1-9][0-9]*$ ]] || { echo "fuse_bench: FUSE_BENCH_REPEAT must be a positive count" >&2; exit 2; }
[[ $(id -u) == 0 ]] || { echo "fuse_bench: needs root (mounts, dropping the page cache)" >&2; exit 2; }
[[ -f $out/bench.img ]] || bash "$here/make-bench-volumes.sh" "$out"

# Where the host's target lives in the source tree.
host_dir=fusehost
build=$root/build/host
[[ -f $build/CMakeCache.txt ]] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j "${NTFS_JOBS:-$(nproc)}" --target varnontfs-fuse >/dev/null
host=$build/$host_dir/varnontfs-fuse

work=$(mktemp -d "${TMPDIR:-/tmp}/varnontfs-bench.XXXXXX")
export VARNO_GROUP_CONTAINERS=$work/containers VARNO_FUSE_RUNTIME=$work/runtime
drivers=(varnontfs ntfs-3g)
declare -A pid=()

unmount_driver() {  # driver; returns once the driver has let go of its image
  local mnt=$work/mnt-$1 p=${pid[$1]:-}
  if mountpoint -q "$mnt"; then
    fusermount3 -u "$mnt" 2>/dev/null || umount "$mnt" 2>/dev/null || umount -l "$mnt"
  fi
  [[ -n $p ]] || return 0
  for _ in $(seq 600); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
  kill -0 "$p" 2>/dev/null && { echo "fuse_bench: $1 still running after unmount; stopping it" >&2; kill "$p"; }
  wait "$p" 2>/dev/null || true
  pid[$1]=
}
cleanup() {
  trap - EXIT INT TERM
  for d in "${drivers[@]}"; do unmount_driver "$d" || true; done
  for d in "$work"/mnt-*; do mountpoint -q "$d" 2>/dev/null && umount -l "$d"; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

gcc -O2 -Wall -Wextra -o "$work/stat_loop" "$here/stat_loop.c"
python3 "$here/make-tree-archive.py" "$work/tree.tar" 1 15000
stat_calls=20000
sqlite_transactions=100 sqlite_rows=1000

declare -A failure=()
mount_driver() {  # driver; on failure leaves the reason in failure[driver]
  local d=$1 mnt=$work/mnt-$1 log=$work/$1.log
  mkdir -p "$mnt"
  : >"$log"
  case $d in
    varnontfs) "$host" --foreground --allow-writing "$work/$d.img" "$mnt" >>"$log" 2>&1 & ;;
    ntfs-3g) ntfs-3g -o no_detach,big_writes "$work/$d.img" "$mnt" >>"$log" 2>&1 & ;;
  esac
  pid[$d]=$!
  for _ in $(seq 600); do  # up to 30 s: a loaded machine
    if mountpoint -q "$mnt"; then
      failure[$d]=
      return 0
    fi
    kill -0 "${pid[$d]}" 2>/dev/null || break
    sleep 0.05
  done
  failure[$d]="mount: $(grep -v '^$' "$log" | tail -n1)"
  unmount_driver "$d"
  return 1
}
cold() {  # driver
  unmount_driver "$1"
  sync
  echo 3 >/proc/sys/vm/drop_caches
  mount_driver "$1"
}

# The rows' commands, run in the mount.
run_create() { mkdir files && seq -f "files/f%05g" 10000 | xargs touch; }
run_tar() { tar --no-same-owner -xf "$work/tree.tar"; }
run_ls_lR() { ls -lR tree >/dev/null; }
run_du() { du -s tree >/dev/null; }
run_read() { find tree -type f -print0 | xargs -0 cat >/dev/null; }
run_lstat() { "$work/stat_loop" lstat tree "$stat_calls"; }
run_getxattr() { "$work/stat_loop" getxattr tree "$stat_calls"; }
run_rm() { rm -rf tree; }
run_sqlite() {
  {
    echo "CREATE TABLE t(id INTEGER PRIMARY KEY, k TEXT, v BLOB); CREATE INDEX t_k ON t(k);"
    for ((i = 0; i < sqlite_transactions; ++i)); do
      echo "BEGIN; WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < $sqlite_rows)"
      echo "INSERT INTO t(k, v) SELECT printf('%08x', ((x + $i * $sqlite_rows) * 2654435761) % 4294967296),"
      echo "zeroblob(100) FROM c; COMMIT;"
    done
  } | sqlite3 -bail bench.db
}
run_ls_cold() { ls -l many >/dev/null; }
run_ls_warm() { ls -l many >/dev/null; }
run_dd_write() { dd if=/dev/zero of=w.bin bs=1M count=1024 conv=fsync status=none; }
run_dd_read() { dd if=w.bin of=/dev/null bs=1M status=none; }

declare -A times=() failed=() per_call=()
selected() { [[ " ${rows[*]} " == *" $1 "* ]]; }
step() {  # row driver: times the row (or, not selected, runs it untimed)
  local row=$1 d=$2 start end status=0 seconds micros why
  if [[ -n ${failure[$d]:-} ]]; then
    selected "$row" && failed[$row,$d]=${failure[$d]}
    return 0
  fi
  start=$EPOCHREALTIME
  (cd "$work/mnt-$d" && "run_${row//-/_}") >"$work/step.out" 2>"$work/step.err" || status=$?
  end=$EPOCHREALTIME
  if ((status == 0)); then
    selected "$row" || return 0
    seconds=$(echo "$end - $start" | bc)
    if [[ $row == lstat || $row == getxattr ]]; then  # self-timed: the walk is not counted
      read -r seconds micros <"$work/step.out"
      per_call[$row,$d]+="$micros "
    fi
    times[$row,$d]+="$seconds "
    return 0
  fi
  why=$(grep -v '^$' "$work/step.err" | tail -n1 || true)
  why=${why:-exit status $status}
  mountpoint -q "$work/mnt-$d" || { why="mount gone: $why"; failure[$d]=$why; }
  if selected "$row"; then
    failed[$row,$d]=$why
  else
    echo "fuse_bench: $d: $row (untimed, needed by a row) failed: $why" >&2
  fi
}

# One pass of every selected row on a fresh copy.
pass() {  # driver
  local d=$1
  failure[$d]=
  cp --sparse=always "$out/bench.img" "$work/$d.img"
  mount_driver "$d" || true
  selected create && step create "$d"
  if selected tar || selected ls-lR || selected du || selected read || selected lstat ||
     selected getxattr || selected rm; then
    step tar "$d"
    selected ls-lR && { cold "$d" || true; step ls-lR "$d"; }
    selected du && { cold "$d" || true; step du "$d"; }
    selected read && { cold "$d" || true; step read "$d"; }
    selected lstat && step lstat "$d"
    selected getxattr && step getxattr "$d"
    selected rm && step rm "$d"
  fi
  selected sqlite && step sqlite "$d"
  if selected ls-cold || selected ls-warm; then
    cold "$d" || true
    step ls-cold "$d"
    selected ls-warm && step ls-warm "$d"
  fi
  if selected dd-write || selected dd-read; then
    step dd-write "$d"
    selected dd-read && { cold "$d" || true; step dd-read "$d"; }
  fi
  unmount_driver "$d"
  rm -f "$work/$d.img"
}

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "fuse_bench: ${rows[*]}; $repeat run(s); load average $load_before" >&2
for ((run = 0; run < repeat; ++run)); do
  order=("${drivers[@]}")
  ((run % 2 == 0)) || order=("${drivers[1]}" "${drivers[0]}")
  for d in "${order[@]}"; do
    echo "fuse_bench: run $((run + 1))/$repeat, $d" >&2
    pass "$d"
  done
done

median() {  # of the words on stdin
  tr ' ' '\n' | grep -v '^$' | sort -g | awk '{v[NR] = $1} END {
    if (NR > 0) print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
label() {
  case $1 in
    create) echo "create 10,000 files" ;;
    tar) echo "tar x 15,000 files" ;;
    ls-lR) echo "ls -lR of the tree (cold)" ;;
    du) echo "du -s of the tree (cold)" ;;
    read) echo "read every file (cold)" ;;
    lstat) echo "lstat x $stat_calls" ;;
    getxattr) echo "getxattr x $stat_calls" ;;
    rm) echo "rm -rf the tree" ;;
    sqlite) echo "sqlite3 100,000 rows, $sqlite_transactions transactions" ;;
    ls-cold) echo "ls -l 100,000 names (cold)" ;;
    ls-warm) echo "ls -l 100,000 names (warm)" ;;
    dd-write) echo "dd write 1 GiB (conv=fsync)" ;;
    dd-read) echo "dd read it back (cold)" ;;
  esac
}
cell() {  # row driver
  if [[ -n ${failed[$1,$2]:-} ]]; then
    echo "failed: ${failed[$1,$2]}"
    return
  fi
  printf '%.2f' "$(median <<<"${times[$1,$2]:-}")"
  [[ -z ${per_call[$1,$2]:-} ]] || printf ' (%.1f us/call)' "$(median <<<"${per_call[$1,$2]}")"
}
printf '\n%s run(s) on %s cores, load average %s before, %s after\n' "$repeat" "$(nproc)" \
  "$load_before" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '\n| row | ours (s) | ntfs-3g (s) | ours/ntfs-3g |\n|---|---|---|---|\n'
for r in "${all_rows[@]}"; do
  selected "$r" || continue
  a=$(cell "$r" varnontfs) b=$(cell "$r" ntfs-3g) ratio=-
  if [[ $a =~ ^[0-9.]+ && $b =~ ^[0-9.]+ ]]; then
    x=$(median <<<"${times[$r,varnontfs]}") y=$(median <<<"${times[$r,ntfs-3g]}")
    ratio=$(awk -v x="$x" -v y="$y" 'BEGIN { if (y > 0) printf "%.2f", x / y; else print "-" }')
  fi
  printf '| %s | %s | %s | %s |\n' "$(label "$r")" "$a" "$b" "$ratio"
done
