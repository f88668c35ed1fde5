#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Copyright the libkivc authors

"""The report's verdicts: a row that subtracts one figure from another and
comes out at or below zero (noise larger than the figure) never reads as
meeting its target, and a limit on the measured figure itself holds at the
limit and fails above it.

Usage: bench_report_test.py BENCH_REPORT WORK_DIR
"""
import json
import os
import subprocess
import sys

DIFFERENCE = "kiv_get minus its bare transaction vs the system calls it must make"
SWITCHES = "voluntary context switches per call, client side: kiv_get"

# A row, the counters of kivc_bench's alternating benchmark, and the verdict.
CASES = [
    (DIFFERENCE, {"kiv_get_us": 30.0, "transaction_us": 29.0, "syscalls_us": 1.0}, "yes"),
    (DIFFERENCE, {"kiv_get_us": 30.0, "transaction_us": 28.0, "syscalls_us": 1.0}, "**NO**"),
    (DIFFERENCE, {"kiv_get_us": 30.0, "transaction_us": 30.0, "syscalls_us": 1.0},
     "**NO** (below zero: noise)"),
    (DIFFERENCE, {"kiv_get_us": 30.0, "transaction_us": 32.5, "syscalls_us": 1.0},
     "**NO** (below zero: noise)"),
    (SWITCHES, {"kiv_get_client_vcsw": 1.0, "raw_client_vcsw": 1.0}, "yes"),
    (SWITCHES, {"kiv_get_client_vcsw": 1.05, "raw_client_vcsw": 1.0}, "yes"),
    (SWITCHES, {"kiv_get_client_vcsw": 1.06, "raw_client_vcsw": 1.0}, "**NO**"),
]


def verdict(report, work, row, counters):
    os.makedirs(work, exist_ok=True)
    path = os.path.join(work, "kivc_bench.json")
    entry = {"name": "BM_KivGetVsRaw/repeats:5/real_time", "run_type": "aggregate",
             "aggregate_name": "median", "raw_us": 20.0, **counters}
    with open(path, "w") as f:
        json.dump({"benchmarks": [entry]}, f)
    # The other programs' figures are missing, which makes the exit status 1.
    out = subprocess.run([sys.executable, report, path], capture_output=True, text=True).stdout
    for line in out.splitlines():
        if line.startswith(f"| {row} |") or line.startswith(f"|   {row} |"):
            return line.rstrip(" |").rsplit("|", 1)[1].strip()
    return f"no row in:\n{out}"


def main():
    report, work = sys.argv[1], sys.argv[2]
    failed = 0
    for row, counters, expected in CASES:
        got = verdict(report, work, row, counters)
        if got != expected:
            print(f"{row}, {counters}: '{got}', expected '{expected}'")
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
