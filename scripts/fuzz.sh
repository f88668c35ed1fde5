#!/usr/bin/env bash
# Runs every fuzz target of a build tree (bin/*_fuzzer) for a bounded time
# each: FUZZ_SECONDS (default 60). Each target keeps its corpus in
# BUILD_DIR/fuzz-corpus/NAME and writes crash inputs to BUILD_DIR/fuzz-artifacts.
# Usage: scripts/fuzz.sh [BUILD_DIR] [libFuzzer flags...]
set -euo pipefail
tree="${1:-build-fuzz}"
shift || true
seconds="${FUZZ_SECONDS:-60}"
shopt -s nullglob
targets=("$tree"/bin/*_fuzzer)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz.sh: no *_fuzzer programs in $tree/bin" >&2
  exit 1
fi
mkdir -p "$tree/fuzz-artifacts"
status=0
for t in "${targets[@]}"; do
  name="$(basename "$t")"
  corpus="$tree/fuzz-corpus/$name"
  mkdir -p "$corpus"
  echo "== $name: ${seconds}s"
  if ! "$t" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$tree/fuzz-artifacts/$name-" "$@" "$corpus"; then
    echo "fuzz.sh: $name found a failure (see $tree/fuzz-artifacts)" >&2
    status=1
  fi
done
exit $status
