#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Copyright the libkivc authors

"""The report's verdicts on the rows that subtract one figure from another:
a difference at or below zero (noise larger than the figure) is no
measurement and never reads as meeting its target.

Usage: bench_report_test.py BENCH_REPORT WORK_DIR
"""
import json
import os
import subprocess
import sys

ROW = "kiv_get minus its bare transaction vs the system calls it must make"

# kiv_get, its bare transaction and its system calls (us) -> the verdict.
CASES = [
    ((30.0, 29.0, 1.0), "yes"),
    ((30.0, 28.0, 1.0), "**NO**"),
    ((30.0, 30.0, 1.0), "**NO** (below zero: noise)"),
    ((30.0, 32.5, 1.0), "**NO** (below zero: noise)"),
]


def verdict(report, work, kiv, bare, syscalls):
    os.makedirs(work, exist_ok=True)
    path = os.path.join(work, "kivc_bench.json")
    entry = {"name": "BM_KivGetVsRaw/repeats:5/real_time", "run_type": "aggregate",
             "aggregate_name": "median", "raw_us": 20.0, "kiv_get_us": kiv,
             "transaction_us": bare, "syscalls_us": syscalls}
    with open(path, "w") as f:
        json.dump({"benchmarks": [entry]}, f)
    # The other programs' figures are missing, which makes the exit status 1.
    out = subprocess.run([sys.executable, report, path], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith(f"| {ROW} |") or line.startswith(f"|   {ROW} |"):
            return line.rstrip(" |").rsplit("|", 1)[1].strip()
    return f"no row in:\n{out}"


def main():
    report, work = sys.argv[1], sys.argv[2]
    failed = 0
    for (kiv, bare, syscalls), expected in CASES:
        got = verdict(report, work, kiv, bare, syscalls)
        if got != expected:
            print(f"kiv_get {kiv}, bare {bare}, system calls {syscalls}: "
                  f"'{got}', expected '{expected}'")
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
