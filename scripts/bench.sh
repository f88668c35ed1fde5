#!/usr/bin/env bash
# Runs every benchmark program of a build tree (bin/*_bench), each writing
# its results as JSON to BUILD_DIR/bench-results/, then prints one table of
# every benchmark beside its baseline (scripts/bench_report.py), also written
# to BUILD_DIR/bench-report.md.
# Usage: scripts/bench.sh [BUILD_DIR] [benchmark flags...]
set -euo pipefail
tree="${1:-build-bench}"
shift || true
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
for b in "${benches[@]}"; do
  [ -x "$b" ] || continue
  name="$(basename "$b")"
  echo "== $name"
  "$b" --benchmark_out="$results/$name.json" --benchmark_out_format=json "$@" || failed+=("$name")
done
echo
build_type="$(sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$tree/CMakeCache.txt" 2>/dev/null || true)"
python3 "$(dirname "$0")/bench_report.py" --load-start "$load_start" --build-type "$build_type" \
  --output "$tree/bench-report.md" "$results"/*.json
if [ ${#failed[@]} -gt 0 ]; then
  echo "bench.sh: failed: ${failed[*]}" >&2
  exit 1
fi
