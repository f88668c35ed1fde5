#!/usr/bin/env bash
# Runs every benchmark program of a build tree (bin/*_bench) and prints its
# output. Usage: scripts/bench.sh [BUILD_DIR] [benchmark flags...]
set -euo pipefail
tree="${1:-build-bench}"
shift || true
shopt -s nullglob
benches=("$tree"/bin/*_bench)
if [ ${#benches[@]} -eq 0 ]; then
  echo "bench.sh: no *_bench programs in $tree/bin" >&2
  exit 1
fi
for b in "${benches[@]}"; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
