#!/usr/bin/env python3
"""One table of every benchmark beside its baseline, from the JSON files the
benchmark programs wrote (--benchmark_out=FILE --benchmark_out_format=json).

Usage: bench_report.py [--output FILE] [--load-start "1m 5m 15m"]
                       [--build-type TYPE] JSON...

A file is named PROGRAM.json, or PROGRAM.N.json for the Nth of several runs
of one program. Within a run each figure is the median over the benchmark's
repetitions, and a measurement and its baseline come from one benchmark
that alternates blocks of both, so that both saw the same load. Over several
runs each cell is the median of the runs' figures, and the ratio the median
of the runs' ratios. Prints the table (Markdown), last, and writes it to
FILE.
"""
import argparse
import datetime
import json
import os
import platform
import statistics
import sys


def run_key(run_name):
    """"BM_X/16/repeats:5/real_time/threads:8" -> "BM_X/16/threads:8"."""
    parts = [p for p in run_name.split("/") if p != "real_time" and not p.startswith("repeats:")]
    return "/".join(parts)


def load_run(path):
    """benchmark key -> that benchmark's median (or only) entry in one file."""
    with open(path) as f:
        data = json.load(f)
    entries = {}
    for b in data.get("benchmarks", []):
        if b.get("error_occurred"):
            continue
        key = run_key(b.get("run_name", b["name"]))
        if b.get("run_type") == "aggregate":
            if b.get("aggregate_name") == "median":
                entries[key] = b
        elif key not in entries or entries[key].get("run_type") != "aggregate":
            entries[key] = b
    return entries


def load_results(paths):
    """program -> list of runs, each benchmark key -> entry."""
    results = {}
    for path in sorted(paths):
        program = os.path.basename(path).split(".")[0]
        try:
            results.setdefault(program, []).append(load_run(path))
        except (OSError, ValueError) as e:
            print(f"bench_report: cannot read {path}: {e}", file=sys.stderr)
    return results


class Figure:
    """One figure per run of its program (None where a run lacks it)."""

    def __init__(self, values):
        self.values = values

    def median(self):
        present = [v for v in self.values if v is not None]
        return statistics.median(present) if present else None

    def combine(self, other, f):
        return Figure([f(a, b) if a is not None and b is not None else None
                       for a, b in zip(self.values, other.values)])


def figure(results, program, benchmark, field):
    values = []
    for run in results.get(program, [None]):
        entry = run.get(benchmark) if run is not None else None
        value = entry.get(field) if entry is not None else None
        values.append(float(value) if isinstance(value, (int, float)) else None)
    return Figure(values)


def us(v):
    return f"{v:.2f} us"


def ns(v):
    return f"{v:.0f} ns"


def rate(v):
    return f"{v / 1000:.1f}k/s"


def rows(results):
    """Each row: label, measured and baseline figures, a formatter, what the
    baseline is, and the target: ("<=" or ">=", limit) on the ratio, ("abs<",
    limit) on the measured value itself, or None."""
    out = []

    def get(program, benchmark, field):
        return figure(results, program, benchmark, field)

    def add(label, measured, baseline, fmt, base_label, target=None):
        ratio = measured.combine(baseline, lambda m, b: m / b if b else None)
        out.append(dict(label=label, measured=measured.median(), baseline=baseline.median(),
                        ratio=ratio.median(), fmt=fmt, base_label=base_label, target=target))

    for size in (16, 256, 4096):
        key = f"BM_TransactionVsRaw/{size}"
        add(f"host transaction vs raw socket round trip, {size} B",
            get("binder_bench", key, "transaction_us"), get("binder_bench", key, "raw_us"), us,
            "raw round trip", ("<=", 1.25))

    key = "BM_KivGetVsRaw"
    raw = get("kivc_bench", key, "raw_us")
    add("kiv_get vs raw socket round trip (aout to /dev/null)",
        get("kivc_bench", key, "kiv_get_us"), raw, us, "raw round trip", ("<=", 1.3))
    add("  its bare get_property transaction vs the same raw round trip",
        get("kivc_bench", key, "transaction_us"), raw, us, "raw round trip")

    key = "BM_BindVsPeek"
    add("kiv_bind while bound (absolute)", get("kivc_bench", key, "bind_ns"),
        get("kivc_bench", key, "peek_ns"), ns, "its one system call", ("abs<", 1000))

    key = "BM_TimedVsDirect"
    timed = get("timed_bench", key, "timed_us")
    direct = get("timed_bench", key, "direct_us")
    add("timed get (kiv_exec) vs direct get", timed, direct, us, "direct get")
    add("timed get minus direct get vs bare thread start+join",
        timed.combine(direct, lambda t, d: t - d), get("timed_bench", key, "thread_us"), us,
        "thread start+join", ("<=", 1.2))

    for lines in (1000, 20000):
        key = f"BM_ListenerVsRaw/{lines}"
        add(f"event rate through the listener vs raw pipe getline, {lines}-line batches",
            get("events_bench", key, "listener_per_s"), get("events_bench", key, "raw_per_s"),
            rate, "raw getline", (">=", 0.7))

    single = get("kivc_bench", "BM_KivGetThroughput/threads:1", "items_per_second")
    for threads in (1, 8, 32):
        suffix = f"/threads:{threads}"
        plural = "s" if threads > 1 else ""
        ours = get("kivc_bench", "BM_KivGetThroughput" + suffix, "items_per_second")
        add(f"kiv_get throughput, {threads} client thread{plural}", ours,
            get("kivc_bench", "BM_RawThroughput" + suffix, "items_per_second"), rate,
            f"raw round trips, {threads} thread{plural}")
        if threads > 1:
            add(f"  kiv_get throughput scaling, {threads} threads vs 1", ours, single, rate,
                "kiv_get, 1 thread")
    return out


def verdict(row):
    target = row["target"]
    if target is None:
        return "—", "info"
    op, limit = target
    if op == "abs<":
        text = f"< {limit:g} ns"
        value = row["measured"]
        ok = value is not None and value < limit
    else:
        text = f"{'≤' if op == '<=' else '≥'} {limit:g}"
        value = row["ratio"]
        ok = value is not None and (value <= limit if op == "<=" else value >= limit)
    if value is None:
        return text, "missing"
    return text, "yes" if ok else "**NO**"


def machine():
    model = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} CPUs, Linux {platform.release()}"


def load_average():
    try:
        with open("/proc/loadavg") as f:
            return " ".join(f.read().split()[:3])
    except OSError:
        return "unknown"


def table(results, load_start, build_type):
    runs = max((len(r) for r in results.values()), default=0)
    lines = []
    when = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    lines.append(f"## libkivc performance report ({when})")
    lines.append("")
    lines.append(f"Machine: {machine()}. Load average (1, 5, 15 min): "
                 f"{load_start or 'unknown'} at the start, {load_average()} at the end. "
                 f"Build: {build_type or 'unknown'}.")
    across = (f" Each program ran {runs} times; each cell is the median of its runs, each "
              "ratio the median of the runs' ratios." if runs > 1 else "")
    lines.append("Medians over each benchmark's repetitions. A measurement and its baseline "
                 "come from one benchmark that alternates blocks of both, so both see the same "
                 "load; the throughput rows are separate runs, one per thread count." + across)
    lines.append("")
    lines.append("| benchmark | measured | baseline | ratio | target | met? |")
    lines.append("|---|---:|---|---:|---|---|")
    unmet = 0
    for row in rows(results):
        fmt = row["fmt"]
        measured = fmt(row["measured"]) if row["measured"] is not None else "—"
        baseline = (f"{fmt(row['baseline'])} ({row['base_label']})"
                    if row["baseline"] is not None else f"— ({row['base_label']})")
        ratio = f"{row['ratio']:.2f}" if row["ratio"] is not None else "—"
        target, met = verdict(row)
        if met in ("**NO**", "missing"):
            unmet += 1
        lines.append(f"| {row['label']} | {measured} | {baseline} | {ratio} | {target} | {met} |")
    return "\n".join(lines) + "\n", unmet


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", help="also write the table to this file")
    parser.add_argument("--load-start", help="the load average when the run started")
    parser.add_argument("--build-type", help="the build type of the benchmarked tree")
    parser.add_argument("json", nargs="+")
    args = parser.parse_args()
    results = load_results(args.json)
    text, unmet = table(results, args.load_start, args.build_type)
    if args.output:
        with open(args.output, "w") as f:
            f.write(text)
    # The table comes last, so that it ends the run's output.
    where = f"; also in {args.output}" if args.output else ""
    print(f"bench_report: {unmet} target(s) not met or missing{where}\n")
    print(text, end="")
    return 0


if __name__ == "__main__":
    sys.exit(main())
