#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Copyright the libkivc authors

"""scripts/test.py --repeat against a scripted ctest: the failure is shown in
full also when ctest prints its line without the count, as it does under
--repeat; ctest runs each test until-fail:N, only the suites asked for, four
at a time per CPU, on the first two CPUs the runner may use or on those of
--cpus; CPUs it may not use are refused before anything runs.

Usage: test_runner_test.py TEST_PY WORK_DIR
"""
import os
import subprocess
import sys

# What the scripted ctest prints: one test passes on its last run, the other
# fails on its second.
CTEST_OUTPUT = """\
      Start  1: Good.Test
      Test  #1: Good.Test ........   Passed    0.01 sec
      Start  1: Good.Test
1/2 Test  #1: Good.Test ........   Passed    0.01 sec
      Start  2: Flaky.Test
      Test  #2: Flaky.Test .......   Passed    0.02 sec
      Start  2: Flaky.Test
      Test  #2: Flaky.Test .......***Failed    0.02 sec
what the failed run printed

50% tests passed, 1 tests failed out of 2

The following tests FAILED:
\t  2 - Flaky.Test (Failed)
Errors while running CTest
"""

# Records its arguments and the CPUs it may use, then prints the script.
FAKE_CTEST = """#!/bin/sh
echo "$@" > "$WORK/ctest.args"
sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status > "$WORK/ctest.cpus"
cat "$WORK/ctest.out"
exit 8
"""


def cpu_text(cpus):
    """[2, 3] -> "2-3", [2, 5] -> "2,5": as the kernel lists them."""
    ranges, start = [], None
    for i, cpu in enumerate(cpus):
        if start is None:
            start = cpu
        if i + 1 == len(cpus) or cpus[i + 1] != cpu + 1:
            ranges.append(str(start) if start == cpu else f"{start}-{cpu}")
            start = None
    return ",".join(ranges)


def main():
    test_py, work = sys.argv[1], sys.argv[2]
    os.makedirs(os.path.join(work, "tree"), exist_ok=True)
    for name, text in (("ctest", FAKE_CTEST), ("cmake", "#!/bin/sh\nexit 0\n")):
        path = os.path.join(work, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)
    with open(os.path.join(work, "ctest.out"), "w") as f:
        f.write(CTEST_OUTPUT)
    env = dict(os.environ, PATH=work + os.pathsep + os.environ["PATH"], WORK=work)
    allowed = sorted(os.sched_getaffinity(0))

    # --cpus given, and what the runner's ctest is then run on, or None when
    # the runner must refuse it.
    cases = [(None, allowed[:2]), (str(allowed[-1]), allowed[-1:]), ("9999", None)]
    failed = 0
    for cpus, expected in cases:
        for stale in ("ctest.args", "ctest.cpus"):
            if os.path.exists(os.path.join(work, stale)):
                os.remove(os.path.join(work, stale))
        command = [sys.executable, test_py, "--jobs", "3", "--repeat", "3",
                   "--suites", "events hostile"]
        command += ["--cpus", cpus] if cpus else []
        run = subprocess.run(command + ["label=" + os.path.join(work, "tree")], env=env,
                             capture_output=True, text=True)
        problems = []
        if expected is None:
            if run.returncode != 2 or "9999" not in run.stdout:
                problems.append(f"not refused (exit {run.returncode})")
            if os.path.exists(os.path.join(work, "ctest.args")):
                problems.append("ctest ran")
        else:
            with open(os.path.join(work, "ctest.args")) as f:
                args = f.read().split()
            with open(os.path.join(work, "ctest.cpus")) as f:
                ran_on = f.read().strip()
            wanted = {"--repeat": "until-fail:3", "-L": "^(events|hostile)$",
                      "-j": str(4 * len(expected))}
            for flag, value in wanted.items():
                if flag not in args or args[args.index(flag) + 1] != value:
                    problems.append(f"ctest not given {flag} {value}: {args}")
            if ran_on != cpu_text(expected):
                problems.append(f"ctest ran on CPUs {ran_on}, not {cpu_text(expected)}")
            for line in ("label: FAILED Flaky.Test (Failed, 0.02 s):",
                         "  what the failed run printed", "1 passed, 1 failed"):
                if line not in run.stdout.splitlines():
                    problems.append(f"no line '{line}'")
            if run.returncode != 1:
                problems.append(f"exit {run.returncode}, not 1")
        if problems:
            failed += 1
            print(f"--cpus {cpus}: " + "; ".join(problems) + "\n" + run.stdout + run.stderr)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
