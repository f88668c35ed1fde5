#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Copyright the libkivc authors

"""One table of every benchmark beside its baseline, from the JSON files the
benchmark programs wrote (--benchmark_out=FILE --benchmark_out_format=json).

Usage: bench_report.py [--output FILE] [--load-start "1m 5m 15m"]
                       [--build-type TYPE] [--cpus LIST] [--allowed LIST] JSON...

A file is named PROGRAM.json, or PROGRAM.N.json for the Nth of several runs
of one program; kivc_bench_unpinned holds kivc_bench's throughput runs made
without pinning, on every CPU in --allowed, where the others ran on --cpus. Within a run each figure is the median over the benchmark's
repetitions, and a measurement and its baseline come from one benchmark
that alternates blocks of both, so that both saw the same load. Over several
runs each cell is the median of the runs' figures, and the ratio the median
of the runs' ratios. Prints the table (Markdown), last, ending with the count
of targets met, and writes it to FILE. Exits 0 whether or not targets are
met, 1 when a figure is missing (a benchmark did not run).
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
    parts = [p for p in run_name.split("/") if p != "real_time" and
             not p.startswith(("repeats:", "iterations:"))]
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


def per_call(v):
    return f"{v:.2f}"


def rows(results):
    """Each row: label, measured and baseline figures, a formatter, what the
    baseline is, and the target: ("<=" or ">=", limit) on the ratio, ("abs<",
    limit) in nanoseconds or ("abs<=", limit) per call on the measured value
    itself, or None."""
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
            "raw round trip", ("<=", 1.10))

    key = "BM_KivGetVsRaw"
    raw = get("kivc_bench", key, "raw_us")
    kiv = get("kivc_bench", key, "kiv_get_us")
    bare = get("kivc_bench", key, "transaction_us")
    devnull = get("kivc_bench", key, "kiv_get_devnull_us")
    add("kiv_get vs raw socket round trip (aout to the benchmark's /dev/null sink)", kiv, raw, us,
        "raw round trip", ("<=", 1.20))
    add("  its bare get_property transaction vs the same raw round trip", bare, raw, us,
        "raw round trip")
    add("  kiv_get minus its bare transaction vs the system calls it must make",
        kiv.combine(bare, lambda k, b: k - b), get("kivc_bench", key, "syscalls_us"), us,
        "its dumps' writes", ("<=", 1.3))
    add("kiv_get with /dev/null as standard output vs through the sink", devnull, kiv, us,
        "kiv_get, sink", ("<=", 1.10))
    for side in ("client", "server"):
        base = get("kivc_bench", key, f"raw_{side}_vcsw")
        add(f"voluntary context switches per call, {side} side: raw round trip", base,
            Figure([]), per_call, "none")
        add(f"voluntary context switches per call, {side} side: bare transaction",
            get("kivc_bench", key, f"transaction_{side}_vcsw"), base, per_call, "raw round trip")
        add(f"voluntary context switches per call, {side} side: kiv_get",
            get("kivc_bench", key, f"kiv_get_{side}_vcsw"), base, per_call, "raw round trip",
            ("abs<=", 1.05))

    key = "BM_CallLogVsNone"
    add("  its bare transaction to a kivd with --calls FILE vs to one without",
        get("kivc_bench", key, "logged_us"), get("kivc_bench", key, "plain_us"), us,
        "the same, no call log", ("<=", 1.1))

    key = "BM_BindVsPeek"
    bind = get("kivc_bench", key, "bind_ns")
    peek = get("kivc_bench", key, "peek_ns")
    add("kiv_bind while bound (absolute)", bind, peek, ns, "its one system call", ("abs<", 1000))
    add("kiv_bind while bound vs its one system call", bind, peek, ns, "its one system call",
        ("<=", 1.3))

    key = "BM_TimedVsDirect"
    timed = get("timed_bench", key, "timed_us")
    direct = get("timed_bench", key, "direct_us")
    add("timed get (kiv_exec) vs direct get", timed, direct, us, "direct get")
    add("timed get minus direct get vs bare thread start+join",
        timed.combine(direct, lambda t, d: t - d), get("timed_bench", key, "thread_us"), us,
        "thread start+join", ("<=", 1.2))
    add("timed get (kiv_exec) vs a direct get on a freshly started thread", timed,
        get("timed_bench", key, "fresh_thread_get_us"), us, "start, get, join", ("<=", 1.05))

    for lines in (1000, 20000):
        key = f"BM_ListenerVsRaw/{lines}"
        add(f"event rate through the listener vs raw pipe getline, {lines}-line batches",
            get("events_bench", key, "listener_per_s"), get("events_bench", key, "raw_per_s"),
            rate, "raw getline", (">=", 0.8))

    key = "BM_DispatchAfterChurn"
    add("dispatch after 100,000 register/unregister cycles vs with no removed slot",
        get("events_bench", key, "churned_ns"), get("events_bench", key, "fresh_ns"), ns,
        "no removed slot", ("<=", 2))

    counts = sorted({int(k.split("threads:")[1]) for run in results.get("kivc_bench", [])
                     for k in run if k.startswith("BM_KivGetThroughput/threads:")})
    for program, where in (("kivc_bench", ""), ("kivc_bench_unpinned", ", unpinned")):
        if program != "kivc_bench" and program not in results:
            continue
        single = get(program, "BM_KivGetThroughput/threads:1", "items_per_second")
        for threads in counts or (1, 8, 32):
            suffix = f"/threads:{threads}"
            plural = "s" if threads > 1 else ""
            ours = get(program, "BM_KivGetThroughput" + suffix, "items_per_second")
            target = (">=", 0.85) if threads > 1 and not where else None
            add(f"kiv_get throughput, {threads} client thread{plural}{where}", ours,
                get(program, "BM_RawThroughput" + suffix, "items_per_second"), rate,
                f"raw round trips, {threads} thread{plural}", target)
            if threads > 1:
                add(f"  kiv_get throughput scaling, {threads} threads vs 1{where}", ours, single,
                    rate, "kiv_get, 1 thread")

    one, eight = "BM_PeersVsRaw/threads:1", "BM_PeersVsRaw/threads:8"
    for peer, name in (("sdbus_broker", "sd-bus through a private dbus-daemon"),
                       ("sdbus_direct", "sd-bus peer to peer")):
        add(f"{name} vs raw socket round trip, 1 thread", get("peer_bench", one, f"{peer}_us"),
            get("peer_bench", one, "raw_us"), us, "raw round trip")
        add(f"{name} vs raw socket round trips, 8 threads",
            get("peer_bench", eight, f"{peer}_per_s"), get("peer_bench", eight, "raw_per_s"),
            rate, "raw round trips, 8 threads")
    devnull_rate = get("kivc_bench", "BM_KivGetThroughputDevNull/threads:8", "items_per_second")
    add("kiv_get (/dev/null as standard output) vs sd-bus peer to peer, per call", devnull,
        get("peer_bench", one, "sdbus_direct_us"), us, "sd-bus peer to peer", ("<=", 0.6))
    add("kiv_get (/dev/null as standard output) vs sd-bus peer to peer, 8 threads", devnull_rate,
        get("peer_bench", eight, "sdbus_direct_per_s"), rate, "sd-bus peer to peer",
        (">=", 1.5))
    return out


def transport_rows(results):
    """The transport candidates beside the raw round trip of the same
    benchmark: label, us per round trip and raw's, voluntary context switches
    per round trip on each side."""
    def order(key):
        parts = key.replace("threads:", "").split("/")
        numbers = [int(p) for p in parts[1:]]
        return (parts[0] != "BM_TransportsVsRaw", numbers[-1], numbers[:-1])

    out = []
    runs = results.get("transport_bench", [])
    for key in sorted({k for run in runs for k in run}, key=order):
        parts = key.split("/")
        pairs = key.split("threads:")[1]
        if parts[0] == "BM_TransportsVsRaw":
            what = f"{parts[1]} B, {parts[2]} us work per side, {pairs} pair(s)"
        else:
            what = f"1 MiB, messages of {int(parts[1]) // 1024} KiB at most, {pairs} pair(s)"
        entry = next(run[key] for run in runs if key in run)
        names = sorted((c[:-3] for c in entry if c.endswith("_us")),
                       key=lambda n: (n != "raw", n))

        def fig(field):
            return figure(results, "transport_bench", key, field)

        for name in names:
            ratio = fig(f"{name}_us").combine(fig("raw_us"), lambda m, b: m / b if b else None)
            out.append((f"{what}: {name}", fig(f"{name}_us").median(), fig("raw_us").median(),
                        ratio.median(), fig(f"{name}_client_vcsw").median(),
                        fig(f"{name}_server_vcsw").median()))
    return out


def meets(op, limit, value):
    if op == "abs<":
        return value < limit
    return value <= limit if op in ("<=", "abs<=") else value >= limit


def show_ratio(row):
    """Two decimals, or as many more as it takes for the shown figure to meet
    the target exactly when the figure itself does (0.6956 against >= 0.7
    shows as 0.696, not 0.70)."""
    value = row["ratio"]
    if value is None:
        return "—"
    target = row["target"]
    for digits in range(2, 9):
        text = f"{value:.{digits}f}"
        if target is None or target[0].startswith("abs") or \
                meets(target[0], target[1], float(text)) == meets(target[0], target[1], value):
            return text
    return repr(value)


def verdict(row):
    target = row["target"]
    if target is None:
        return "—", "info"
    op, limit = target
    if op == "abs<":
        text = f"< {limit:g} ns"
        value = row["measured"]
    elif op == "abs<=":
        text = f"≤ {limit:g} per call"
        value = row["measured"]
    else:
        text = f"{'≤' if op == '<=' else '≥'} {limit:g}"
        value = row["ratio"]
    if value is None:
        return text, "missing"
    if value <= 0 or (row["measured"] is not None and row["measured"] <= 0):
        # A difference of two figures that came out at or below zero: the
        # noise was larger than what it measures, and its ratio means nothing.
        return text, "**NO** (below zero: noise)"
    return text, "yes" if meets(op, limit, value) else "**NO**"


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


def cpu_list(text):
    """ "0,1,2,3,7" -> "0-3,7"."""
    cpus = sorted({int(c) for c in text.split(",") if c.strip()})
    spans, start = [], None
    for i, c in enumerate(cpus):
        if start is None:
            start = c
        if i + 1 == len(cpus) or cpus[i + 1] != c + 1:
            spans.append(f"{start}-{c}" if c > start else f"{start}")
            start = None
    return ",".join(spans)


def where_run(cpus, allowed):
    mine = f"{len(allowed.split(','))} CPUs ({cpu_list(allowed)})" if allowed else "its CPUs"
    if not cpus:
        return f"Every program ran unpinned, on the {mine} this run may use."
    return (f"Every program ran pinned to CPUs {cpu_list(cpus)}, of the {mine} this run may "
            "use; the rows marked unpinned ran on all of them.")


def transport_table(results):
    candidates = transport_rows(results)
    if not candidates:
        return []
    lines = ["### Transport candidates", "",
             "Each candidate beside a plain stream-socket ping-pong of the same bytes in the "
             "same benchmark, each side busy for the given time between receiving and sending; "
             "voluntary context switches per round trip on each side. No targets: the figures "
             "that choose the transport.", "",
             "| round trips | us | raw us | / raw | client switches | server switches |",
             "|---|---:|---:|---:|---:|---:|"]
    for label, measured, raw, ratio, client, server in candidates:
        cells = [f"{v:.2f}" if v is not None else "—" for v in (measured, raw, ratio, client,
                                                                 server)]
        lines.append(f"| {label} | " + " | ".join(cells) + " |")
    lines.append("")
    return lines


def table(results, load_start, build_type, cpus=None, allowed=None):
    runs = max((len(r) for r in results.values()), default=0)
    lines = []
    when = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    lines.append(f"## libkivc performance report ({when})")
    lines.append("")
    lines.append(f"Machine: {machine()}. Load average (1, 5, 15 min): "
                 f"{load_start or 'unknown'} at the start, {load_average()} at the end. "
                 f"Build: {build_type or 'unknown'}. {where_run(cpus, allowed)}")
    across = (f" Each program ran {runs} times; each cell is the median of its runs, each "
              "ratio the median of the runs' ratios." if runs > 1 else "")
    lines.append("Medians over each benchmark's repetitions. A measurement and its baseline "
                 "come from one benchmark that alternates blocks of both, so both see the same "
                 "load; the throughput rows are separate runs, one per thread count." + across)
    lines.append("")
    lines.extend(transport_table(results))
    lines.append("| benchmark | measured | baseline | ratio | target | met? |")
    lines.append("|---|---:|---|---:|---|---|")
    met = targets = missing = 0
    for row in rows(results):
        fmt = row["fmt"]
        measured = fmt(row["measured"]) if row["measured"] is not None else "—"
        baseline = (f"{fmt(row['baseline'])} ({row['base_label']})"
                    if row["baseline"] is not None else f"— ({row['base_label']})")
        target, verdict_text = verdict(row)
        if row["target"] is not None:
            targets += 1
            met += verdict_text == "yes"
            missing += verdict_text == "missing"
        lines.append(f"| {row['label']} | {measured} | {baseline} | {show_ratio(row)} | "
                     f"{target} | {verdict_text} |")
    lines.append("")
    summary = f"{met} of {targets} targets met"
    if missing:
        summary += f"; {missing} figure(s) missing"
    lines.append(summary + ".")
    return "\n".join(lines) + "\n", missing


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--output", help="also write the table to this file")
    parser.add_argument("--load-start", help="the load average when the run started")
    parser.add_argument("--build-type", help="the build type of the benchmarked tree")
    parser.add_argument("--cpus", help="the CPUs the programs were pinned to, comma-separated")
    parser.add_argument("--allowed", help="every CPU the run may use, comma-separated")
    parser.add_argument("json", nargs="+")
    args = parser.parse_args()
    results = load_results(args.json)
    text, missing = table(results, args.load_start, args.build_type, args.cpus, args.allowed)
    if args.output:
        with open(args.output, "w") as f:
            f.write(text)
        print(f"bench_report: the table is also in {args.output}\n")
    # The table comes last, and its last line counts the targets met. A
    # missed target is no failure (these machines are noisy); a figure that
    # no benchmark gave is.
    print(text, end="")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
