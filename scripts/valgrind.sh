#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright the libkivc authors

# Runs every test of the given gtest programs once under valgrind's memcheck,
# each test in a process of its own as ctest runs them (the library's binding,
# registry and listener are process-wide). Fails on any invalid access,
# definite leak, descriptor left open at exit, or failed test. Daemons that
# the tests spawn run natively.
#
# usage: valgrind.sh LIST_FILE   (lines "gtest PROGRAM", run test by test, or
#        "whole PROGRAM", run once; logs go beside LIST_FILE)
# JOBS: parallel processes (default: nproc); VALGRIND_TIMEOUT: seconds per test.
set -euo pipefail

list=$1
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
export VALGRIND_TIMEOUT=${VALGRIND_TIMEOUT:-300}
export SUPPRESSIONS=$root/tests/valgrind.supp
export LOGS
LOGS=$(cd "$(dirname "$list")" && pwd)/valgrind-logs

command -v valgrind >/dev/null || { echo "valgrind: not installed (scripts/setup.sh)" >&2; exit 1; }
mapfile -t programs < <(grep -v '^$' "$list")
[ ${#programs[@]} -gt 0 ] || { echo "valgrind: no test programs in $list" >&2; exit 1; }
rm -rf "$LOGS"
mkdir -p "$LOGS"

# Frames whose descriptors are kept until exit on purpose, one a line.
KEPT_FDS=$(grep -v -e '^#' -e '^$' "$root/tests/valgrind-kept-fds.txt" || true)
export KEPT_FDS

# The descriptors open at exit that were neither inherited nor kept on
# purpose, with the stacks that opened them.
leaked_fds() {
    sed 's/^==[0-9]*== \{0,1\}//' "$1" | awk '
        BEGIN { n = split(ENVIRON["KEPT_FDS"], frames, "\n") }
        function flush(   i) {
            if (block != "" && block !~ /<inherited from parent>/) {
                for (i = 1; i <= n; i++) if (index(block, frames[i]) > 0) break
                if (i > n) printf "%s\n", block
            }
            block = ""
        }
        /^Open .* [0-9]+:/ { flush(); block = $0; next }
        /^$/ { flush(); next }
        block != "" { block = block "\n" $0 }
        END { flush() }'
}
export -f leaked_fds

# One test ("-": the whole program) under memcheck; leaves a .result file.
run_one() {
    local program=$1 test=$2 base log rc=0 verdict=""
    local args=()
    [ "$test" = - ] || args=(--gtest_filter="$test")
    base=$LOGS/$(basename "$program").${test//\//_}
    log=$base.valgrind
    local started=$SECONDS
    timeout -k 10 "$VALGRIND_TIMEOUT" valgrind --error-exitcode=1 --fair-sched=yes --leak-check=full \
        --errors-for-leak-kinds=definite --track-fds=yes --child-silent-after-fork=yes \
        --suppressions="$SUPPRESSIONS" --log-file="$log" \
        "$program" "${args[@]}" >"$base.out" 2>&1 || rc=$?

    local errors fds took=$((SECONDS - started))
    errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$log" | tail -n 1)
    fds=$(leaked_fds "$log")
    [ "$rc" -ne 124 ] && [ "$rc" -ne 137 ] || verdict+=" timed-out"
    [ "${errors:-x}" = 0 ] || verdict+=" memcheck-errors"
    [ -z "$fds" ] || verdict+=" descriptors-open-at-exit"
    if [ "$test" = - ]; then
        [ "$rc" -eq 0 ] || verdict+=" exit-$rc"
    elif ! grep -qE '^\[  (PASSED|SKIPPED) +\] 1 test' "$base.out"; then
        verdict+=" test-failed"
    fi
    if [ -z "$verdict" ]; then
        echo "ok ${took}s $(basename "$program") $test" >"$base.result"
        rm -f "$base.out"
    else
        { echo "FAIL$verdict ${took}s $(basename "$program") $test"
          [ -z "$fds" ] || printf 'descriptors open at exit:\n%s\n' "$fds"; } >"$base.result"
    fi
    head -n 1 "$base.result"
}
export -f run_one

# Every test of every program as "PROGRAM TEST" lines; disabled ones stay out.
for line in "${programs[@]}"; do
    kind=${line%% *}
    program=${line#* }
    if [ "$kind" = whole ]; then
        echo "$program -"
        continue
    fi
    "$program" --gtest_list_tests | awk -v p="$program" '
        /^[^ ].*\.$/ { suite = $1; next }
        /^[^ ].*\.  #/ { suite = $1; next }
        /^  / && suite != "" { name = suite $1; if (name !~ /DISABLED_/) print p, name }'
done >"$LOGS/tests.txt"

count=$(wc -l <"$LOGS/tests.txt")
echo "valgrind: $count tests from ${#programs[@]} programs, $jobs at a time (logs: $LOGS)"
start=$SECONDS
xargs -P "$jobs" -L 1 bash -c 'run_one "$@"' _ <"$LOGS/tests.txt"
elapsed=$((SECONDS - start))

passed=$(cat "$LOGS"/*.result | grep -c '^ok ' || true)
failed=$((count - passed))
if [ "$failed" -gt 0 ]; then
    for result in "$LOGS"/*.result; do
        grep -q '^ok ' "$result" || { cat "$result"; echo "  log: ${result%.result}.valgrind"; }
    done
fi
slowest=$(cat "$LOGS"/*.result | awk '/^(ok|FAIL)/ {
        for (i = 2; i <= NF; i++) if ($i ~ /^[0-9]+s$/) break
        if ($i + 0 >= max) { max = $i + 0; line = $i " " $(i + 1) " " $(i + 2) }
    } END { print line }')
echo "valgrind: slowest test: $slowest"
echo "valgrind: $passed passed, $failed failed in ${elapsed} s"
[ "$failed" -eq 0 ]
