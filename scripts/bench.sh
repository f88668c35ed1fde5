#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright the libkivc authors

# Runs every benchmark program of a build tree (bin/*_bench), each writing
# its results as JSON to BUILD_DIR/bench-results/, then prints one table of
# every benchmark beside its baseline and target (scripts/bench_report.py),
# last, and writes it to BUILD_DIR/bench-report.md. Exits 0 when targets are
# missed, non-zero only when a benchmark fails to run.
# Usage: [BENCH_RUNS=N] scripts/bench.sh [BUILD_DIR] [benchmark flags...]
# BENCH_RUNS (default 1) runs every program N times, one after the other in
# turn; the table then gives the median of the runs. Each run is a new pair
# of processes, whose threads the scheduler places anew, and on a shared or
# virtual machine that placement moves round trips by a fifth or more.
# Every program runs pinned (taskset) to BENCH_CPUS (a list as taskset -c
# takes it), else to the first 4 CPUs this script may use when there are that
# many, else unpinned; kivc_bench's throughput runs are made a second time
# unpinned, on every CPU this script may use.
set -euo pipefail
tree="${1:-build-bench}"
shift || true
runs="${BENCH_RUNS:-1}"
shopt -s nullglob
benches=("$tree"/bin/*_bench)
if [ ${#benches[@]} -eq 0 ]; then
  echo "bench.sh: no *_bench programs in $tree/bin" >&2
  exit 1
fi
results="$tree/bench-results"
rm -rf "$results"
mkdir -p "$results"
allowed="$(python3 -c 'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0)))))')"
if [ -n "${BENCH_CPUS:-}" ]; then
  # As taskset reads the list, comma-separated.
  cpus="$(taskset -c "$BENCH_CPUS" python3 -c \
    'import os; print(",".join(map(str, sorted(os.sched_getaffinity(0)))))')" || {
    echo "bench.sh: BENCH_CPUS=$BENCH_CPUS: not CPUs this run may use" >&2
    exit 1
  }
else
  cpus="$(echo "$allowed" | cut -d, -f1-4)"
  [ "$(echo "$cpus" | tr ',' '\n' | wc -l)" -eq 4 ] || cpus=""
fi
pin=()
if [ -n "$cpus" ]; then
  pin=(taskset -c "$cpus")
  echo "bench.sh: every program runs on CPUs $cpus (of $allowed)"
fi
load_start="$(cut -d' ' -f1-3 /proc/loadavg)"
failed=()
# run LABEL OUT COMMAND...: the benchmark program COMMAND runs, its results in OUT.
run() {
  local label=$1 out=$2
  shift 2
  echo "== $label"
  "$@" --benchmark_out="$out" --benchmark_out_format=json || failed+=("$label")
}
for ((pass = 1; pass <= runs; pass++)); do
  for b in "${benches[@]}"; do
    [ -x "$b" ] || continue
    name="$(basename "$b")"
    suffix=""
    label="$name"
    if [ "$runs" -gt 1 ]; then
      suffix=".$pass"
      label="$name (run $pass of $runs)"
    fi
    run "$label" "$results/$name$suffix.json" "${pin[@]}" "$b" "$@"
    if [ "$name" = kivc_bench ] && [ -n "$cpus" ]; then
      run "$label, throughput unpinned" "$results/kivc_bench_unpinned$suffix.json" "$b" \
        --benchmark_filter='Throughput' "$@"
    fi
  done
done
echo
if [ ${#failed[@]} -gt 0 ]; then
  echo "bench.sh: failed to run: ${failed[*]}" >&2
fi
build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$tree/CMakeCache.txt" 2>/dev/null || true)"
# The table ends the output; its last line counts the targets met. A missed
# target does not fail the run, a benchmark that did not run does.
report=0
python3 "$(dirname "$0")/bench_report.py" --load-start "$load_start" --build-type "$build_type" \
  --cpus "$cpus" --allowed "$allowed" --output "$tree/bench-report.md" "$results"/*.json ||
  report=$?
[ ${#failed[@]} -eq 0 ] && [ "$report" -eq 0 ]
