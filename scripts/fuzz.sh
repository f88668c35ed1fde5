#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright the libkivc authors

# Runs every fuzz target of a build tree (bin/*_fuzzer) for a bounded time
# each: FUZZ_SECONDS (default 60). Each target keeps its corpus in
# BUILD_DIR/fuzz-corpus/NAME, its output in BUILD_DIR/fuzz-logs/NAME.log,
# and writes crash inputs to BUILD_DIR/fuzz-artifacts. Prints one line per
# target and the total.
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
mkdir -p "$tree/fuzz-artifacts" "$tree/fuzz-logs"
passed=0 failed=0
echo "fuzz: ${#targets[@]} targets, ${seconds} s each"
for t in "${targets[@]}"; do
  name="$(basename "$t")"
  corpus="$tree/fuzz-corpus/$name"
  log="$tree/fuzz-logs/$name.log"
  mkdir -p "$corpus"
  status=0
  "$t" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$tree/fuzz-artifacts/$name-" "$@" "$corpus" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  inputs=$(find "$corpus" -type f | wc -l)
  if [ "$status" -eq 0 ]; then
    passed=$((passed + 1))
    echo "$name: ok, ${runs:-?} runs, corpus of $inputs inputs (log: $log)"
  else
    failed=$((failed + 1))
    echo "$name: FAILED (exit status $status) after ${runs:-?} runs; its log ends:"
    tail -n 40 "$log" | sed 's/^/  /'
    echo "$name: the input that failed is in $tree/fuzz-artifacts (log: $log)"
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
