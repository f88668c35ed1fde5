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
load_start="$(cut -d' ' -f1-3 /proc/loadavg)"
failed=()
for ((run = 1; run <= runs; run++)); do
  for b in "${benches[@]}"; do
    [ -x "$b" ] || continue
    name="$(basename "$b")"
    out="$results/$name.json"
    label="$name"
    if [ "$runs" -gt 1 ]; then
      out="$results/$name.$run.json"
      label="$name (run $run of $runs)"
    fi
    echo "== $label"
    "$b" --benchmark_out="$out" --benchmark_out_format=json "$@" || failed+=("$name")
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
  --output "$tree/bench-report.md" "$results"/*.json || report=$?
[ ${#failed[@]} -eq 0 ] && [ "$report" -eq 0 ]
