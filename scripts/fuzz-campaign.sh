#!/usr/bin/env bash
# Runs every fuzz target (or those named) in parallel for a given time, each
# on a corpus that grows from run to run, and prints per target the
# executions, executions per second, coverage (edges and features), corpus
# size and the crashes, hangs and memory blow-ups found by this run.
#
#   scripts/fuzz-campaign.sh [-t SECONDS] [-j PARALLEL] [TARGET...]
#
# -t  seconds each target runs (default 600); a target that crashes is
#     started again on its corpus until its time is used up
# -j  targets run at once (default: all); more targets than that run in
#     turns, each for the full time
#
# Corpora, crash inputs and logs live outside the tree, in NTFS_FUZZ_DIR
# (default /var/tmp/varnontfs-fuzz): corpus/<target>/ starts from the
# committed seeds in ntfs-core/fuzz/corpus/<target>/ and keeps what each run
# adds; artifacts/<target>/ holds crash-, timeout- and oom- inputs (reproduce
# one with build/fuzz/ntfs-core/<target> <file>; one that shows a fault
# becomes a committed seed or a test once the fault is mended). The fuzz build
# (NTFS_FUZZ_BUILD, default build/fuzz) is configured and built first unless
# NTFS_FUZZ_NO_BUILD=1.
# Every process runs under nice -n 19.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=600
parallel=0
while getopts "t:j:" opt; do
  case $opt in
    t) seconds=$OPTARG ;;
    j) parallel=$OPTARG ;;
    *) sed -n '2,24p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

root=${NTFS_FUZZ_DIR:-/var/tmp/varnontfs-fuzz}
build=${NTFS_FUZZ_BUILD:-build/fuzz}
if [[ "${NTFS_FUZZ_NO_BUILD:-}" != 1 ]]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DNTFS_FUZZ=ON "${launcher[@]}" >/dev/null
  nice -n 19 cmake --build "$build" -j "${NTFS_JOBS:-$(nproc)}" >/dev/null
fi

targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  for src in ntfs-core/fuzz/*/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
[[ $parallel -gt 0 ]] || parallel=${#targets[@]}

# One target for its whole time: runs again after a crash, hang or blow-up.
run_target() {
  local t=$1 bin=$build/ntfs-core/$1
  local corpus=$root/corpus/$t art=$root/artifacts/$t log=$root/logs/$t.log
  mkdir -p "$corpus" "$art" "$root/logs"
  : >"$log"
  local end=$((SECONDS + seconds)) left
  while left=$((end - SECONDS)); [[ $left -gt 0 ]]; do
    nice -n 19 "$bin" -max_total_time="$left" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$art/" "$corpus" "ntfs-core/fuzz/corpus/$t" >>"$log" 2>&1 || true
  done
}

echo "fuzzing ${#targets[@]} targets for ${seconds}s each, $parallel at a time; corpora in $root"
# Inputs kept in artifacts/ by earlier runs are not this run's findings.
started=$(mktemp)
trap 'rm -f "$started"' EXIT
running=0
for t in "${targets[@]}"; do
  [[ -x $build/ntfs-core/$t ]] || { echo "no such target: $t" >&2; exit 2; }
  run_target "$t" &
  running=$((running + 1))
  if [[ $running -ge $parallel ]]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait

printf '%-22s %12s %9s %7s %8s %7s %7s\n' target executions exec/s edges features corpus found
for t in "${targets[@]}"; do
  log=$root/logs/$t.log
  execs=$(awk '/stat::number_of_executed_units:/ {n += $2} END {print n + 0}' "$log")
  last=$(grep -E '^#[0-9]+.*cov: ' "$log" | tail -1 || true)
  edges=$(sed -nE 's/.*cov: ([0-9]+).*/\1/p' <<<"$last")
  features=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$last")
  corpus=$(find "$root/corpus/$t" -type f | wc -l)
  found=$(find "$root/artifacts/$t" -type f -newer "$started" | wc -l)
  printf '%-22s %12s %9s %7s %8s %7s %7s\n' "$t" "$execs" "$((execs / seconds))" "${edges:--}" \
    "${features:--}" "$corpus" "$found"
done
