#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Copyright the libkivc authors

"""Builds and tests configured trees one after the other, and sums them up.

usage: scripts/test.py [--jobs N] [--repeat N [--cpus LIST]] [--suites NAMES]
                       LABEL=TREE...

For each tree: the build's output goes to TREE/build.log and ctest's to
TREE/ctest.log. The terminal shows progress (one line that is rewritten on a
terminal, a line every tenth of the tests otherwise), every failure in full,
and at the end one row per tree and the closing line "N passed, M failed".
Exits with 1 when anything failed.

--repeat N runs each test up to N times, until it fails (ctest --repeat
until-fail:N), on the CPUs of LIST ("0,1" or "2-3"; by default the first two
this process may use), four tests at a time per CPU: more runnable threads
than CPUs, so that a test that counts on timing meets preemption.
--suites "events hostile" runs only the tests of those directories of tests/
(ctest's labels).
"""

import argparse
import os
import re
import subprocess
import sys
import time

# "  12/461 Test  #40: NAME .....   Passed    0.03 sec", or "***Failed" and
# the like; parameterised names hold blanks. Under --repeat a run before a
# test's last, and a failed last one, comes without the "12/461".
STATUS = re.compile(
    r"^\s*(?:(\d+)/(\d+) )?Test\s+#\d+: (.*) \.+\s*(\**)(\S.*?)\s+([\d.]+) sec\s*$")
# The counts come from ctest's own summary, the names from its list.
COUNTS = re.compile(r"^\d+% tests passed, (\d+) tests? failed out of (\d+)")
FAILED_ITEM = re.compile(r"^\s+\d+ - (.*) \(([^()]*)\)\s*$")
SUMMARY = re.compile(r"^\d+% tests passed|^The following tests|^Total Test time|^Errors while")
START = re.compile(r"^\s*Start\s+\d+: ")


class Terminal:
    def __init__(self):
        self.tty = sys.stdout.isatty()
        self.pending = False

    def progress(self, text):
        if self.tty:
            try:
                width = os.get_terminal_size().columns - 1
            except OSError:
                width = 99
            sys.stdout.write("\r\033[K" + text[:width])
            self.pending = True
        else:
            print(text)
        sys.stdout.flush()

    def line(self, text=""):
        if self.pending:
            sys.stdout.write("\r\033[K")
            self.pending = False
        print(text)
        sys.stdout.flush()


def build(label, tree, jobs, term):
    log = os.path.join(tree, "build.log")
    term.progress(f"{label}: building {tree} (log: {log})")
    start = time.monotonic()
    with open(log, "w") as out:
        code = subprocess.call(
            ["cmake", "--build", tree, "-j", str(jobs)],
            stdout=out,
            stderr=subprocess.STDOUT,
            env=dict(os.environ, MAKEFLAGS="--no-print-directory"),
        )
    took = time.monotonic() - start
    if code != 0:
        with open(log, errors="replace") as f:
            lines = f.read().splitlines()
        term.line(f"{label}: the build of {tree} failed; {log} ends:")
        for text in lines[-80:]:
            term.line("  " + text)
    return code == 0, took


def run_tests(label, tree, jobs, term, repeat=None, cpus=None, suites=None):
    """Runs ctest in `tree`, each test up to `repeat` times until it fails,
    on `cpus`, only the tests labelled with one of `suites`, each when given;
    returns (passed, failed names, seconds)."""
    log = os.path.join(tree, "ctest.log")
    start = time.monotonic()
    counts, failed = None, []
    seen_failures, next_note = 0, 0
    in_failure = in_list = False
    command = ["ctest", "-j", str(jobs), "--output-on-failure", "--test-output-size-failed", "0"]
    if repeat is not None:
        command += ["--repeat", f"until-fail:{repeat}"]
    if suites:
        command += ["-L", "^(" + "|".join(map(re.escape, suites)) + ")$"]
    with open(log, "w") as out:
        proc = subprocess.Popen(
            command,
            cwd=tree,
            preexec_fn=(lambda: os.sched_setaffinity(0, cpus)) if cpus else None,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
            errors="replace",
        )
        for text in proc.stdout:
            out.write(text)
            text = text.rstrip("\n")
            match = STATUS.match(text)
            if match:
                name, verdict = match.group(3), match.group(5)
                # ctest counts a skipped test (GTEST_SKIP, say when not root) as passed.
                in_failure = not verdict.startswith(("Passed", "Skipped"))
                seen_failures += in_failure
                if match.group(1):
                    done, total = int(match.group(1)), int(match.group(2))
                    if term.tty:
                        term.progress(f"{label} {done}/{total} ({seen_failures} failed) {name}")
                    elif done >= next_note:
                        term.progress(f"{label}: {done}/{total} tests done, {seen_failures} failed")
                        next_note = done + max(1, total // 10)
                if in_failure:
                    term.line(f"{label}: FAILED {name} ({verdict}, {match.group(6)} s):")
                continue
            counted = COUNTS.match(text)
            if counted:
                counts = (int(counted.group(2)) - int(counted.group(1)), int(counted.group(1)))
            if text.startswith("The following tests FAILED"):
                in_list = True
            elif in_list and FAILED_ITEM.match(text):
                failed.append(FAILED_ITEM.match(text).group(1))
            elif in_list:
                in_list = False
            if START.match(text) or SUMMARY.match(text):
                in_failure = False
            elif in_failure and text.strip():
                term.line("  " + text)
        code = proc.wait()
    took = time.monotonic() - start
    if counts is None or counts[0] + counts[1] == 0:
        # No test ran: ctest itself failed, or found none.
        term.line(f"{label}: ctest ran no test (exit status {code}); see {log}")
        return 0, ["(no test ran)"], took
    passed = counts[0]
    if len(failed) < counts[1]:
        failed += ["(unnamed)"] * (counts[1] - len(failed))
    if code != 0 and not failed:
        failed.append(f"(ctest exited with {code}; see {log})")
    return passed, failed, took


def cpu_list(text):
    """"0,1" or "2-3,5" -> [0, 1] or [2, 3, 5]."""
    cpus = []
    for part in text.split(","):
        first, _, last = part.partition("-")
        cpus += range(int(first), int(last or first) + 1)
    return cpus


def repeat_cpus(text):
    """The CPUs to repeat the tests on: those of `text`, else the first two of
    this process's affinity mask; an error message when `text` names one that
    this process may not use."""
    allowed = sorted(os.sched_getaffinity(0))
    if not text:
        return allowed[:2], None
    try:
        cpus = cpu_list(text)
    except ValueError:
        return None, f"CPUs {text}: not a list of CPUs such as 0,1 or 2-3"
    if not cpus or not set(cpus) <= set(allowed):
        return None, f"CPUs {text}: this process may use {','.join(map(str, allowed))} only"
    return cpus, None


def seconds(value):
    return f"{value:.0f} s" if value is not None else "-"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--repeat", type=int, metavar="N")
    parser.add_argument("--cpus", metavar="LIST")
    parser.add_argument("--suites", metavar="NAMES")
    parser.add_argument("runs", nargs="+", metavar="LABEL=TREE")
    args = parser.parse_args()
    term = Terminal()

    suites = args.suites.replace(",", " ").split() if args.suites else None
    cpus, test_jobs = None, args.jobs
    if args.repeat is not None:
        cpus, error = repeat_cpus(args.cpus)
        if error:
            term.line(error)
            return 2
        test_jobs = 4 * len(cpus)
        term.line(f"every test up to {args.repeat} times, until it fails, on CPUs "
                  f"{','.join(map(str, cpus))}, {test_jobs} at a time")

    rows = []
    for run in args.runs:
        label, _, tree = run.partition("=")
        built, build_time = build(label, tree, args.jobs, term)
        if built:
            passed, failed, test_time = run_tests(label, tree, test_jobs, term, args.repeat, cpus,
                                                  suites)
        else:
            passed, failed, test_time = 0, ["(build)"], None
        term.line(
            f"{label}: {passed} passed, {len(failed)} failed"
            + ("" if built else " (the build failed)")
            + f" (logs: {tree}/build.log, {tree}/ctest.log)"
        )
        rows.append((label, passed, failed, build_time, test_time, built))

    term.line()
    term.line(f"{'run':<12} {'passed':>7} {'failed':>7} {'build':>8} {'tests':>8}")
    for label, passed, failed, build_time, test_time, built in rows:
        term.line(
            f"{label:<12} {passed:>7} {len(failed):>7} {seconds(build_time):>8} "
            f"{seconds(test_time):>8}" + ("" if built else "  build failed")
        )
    failures = [(label, name) for label, _, failed, _, _, _ in rows for name in failed]
    for label, name in failures:
        term.line(f"  failed in {label}: {name}")
    total_passed = sum(row[1] for row in rows)
    term.line(f"{total_passed} passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
