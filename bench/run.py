#!/usr/bin/env python3
"""
The benchmark suite: builds, measures, writes the report and the plot.

    python bench/run.py            full run (some eighteen minutes): writes
                                   docs/benchmarks.md and docs/benchmarks.png
    python bench/run.py --quick    a short run that only shows that every
                                   benchmark still works; writes into
                                   bench/build/quick/ unless told otherwise

The full run measures on every supported CPython installed here (3.10 to
3.15, found by scripts/find-python, or given with --python X.Y=PATH; a
missing one is skipped). Each gets
a virtual environment of its own, bench/build/venv-X.Y, made on first use
and kept; at every run the package is built and installed into it anew,
with its benchmark extra, so that what is measured is the current source:
the package's sources are copied when the run starts (or taken from the
commit given by --commit) and every version is built from that copy. The
first version found runs every graph size, the
memory run and the profile, and is the one plotted; the others run the
100-node graphs of the targets, the printer and the pause loop. The quick
run measures only the interpreter running this script, as installed.

The interpreter running this script writes the report: it needs pyperf
and matplotlib (pip install --no-build-isolation '.[bench]'). The run
never judges its numbers: the targets are reported, met or not, and the
exit status says only whether every benchmark ran.

"""

import argparse
import datetime
import io
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tarfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import buildext  # noqa: E402
import graphs  # noqa: E402

SUITE = os.path.join(HERE, "suite.py")
MEMORY = os.path.join(HERE, "memory.py")
NOTES = os.path.join(HERE, "notes.md")
FIND_PYTHON = os.path.join(ROOT, "scripts", "find-python")

VERSIONS = ("3.10", "3.11", "3.12", "3.13", "3.14", "3.15")
# The graph sizes of every version after the first: the targets' graphs.
OTHER_SIZES = (100,)

FULL = {"sweeps": 20, "values": 3, "warmups": 1, "target": 0.025}
QUICK = {"sweeps": 1, "values": 1, "warmups": 0, "target": 0.002}

# (what, benchmark, reference, the most the ratio may be)
TARGETS = [
    (
        "native steps, empty results: native / floor",
        "driver/native/cstep-empty/100",
        "driver/floor/cstep-empty/100",
        1.35,
    ),
    (
        "native steps, empty results: native / Cython (2x faster)",
        "driver/native/cstep-empty/100",
        "driver/cython/cstep-empty/100",
        1 / 2,
    ),
    (
        "native steps, empty results: native / pure Python (5x faster)",
        "driver/native/cstep-empty/100",
        "driver/python/cstep-empty/100",
        1 / 5,
    ),
    (
        "native steps, one continue_ok each: native / floor",
        "driver/native/cstep-signal/100",
        "driver/floor/cstep-signal/100",
        2.0,
    ),
    (
        "native steps, one continue_ok each: native / Cython (3x faster)",
        "driver/native/cstep-signal/100",
        "driver/cython/cstep-signal/100",
        1 / 3,
    ),
    (
        "Python-function steps, empty results: native / floor",
        "driver/native/pystep-empty/100",
        "driver/floor/pystep-empty/100",
        1.1,
    ),
    (
        "printer, plain: echosink step / print",
        "printer/echosink/plain",
        "printer/direct/plain",
        1.05,
    ),
    (
        "printer, pretty: echosink step / pprint",
        "printer/echosink/pretty",
        "printer/direct/pretty",
        1.05,
    ),
    (
        "single step: paused native driver / bare sigwait round trip",
        "pause/native",
        "pause/sigwait",
        1.2,
    ),
    (
        "Node over a component module returning None / plain objects returning ()",
        "node/node-none/100",
        "node/bare-empty/100",
        1.5,
    ),
    (
        "Node over a component object returning None / plain objects returning ()",
        "node/node-none-object/100",
        "node/bare-empty/100",
        1.5,
    ),
    (
        "Node over a component module returning continue_ok / plain objects returning "
        "(continue_ok,)",
        "node/node-signal/100",
        "node/bare-signal/100",
        1.4,
    ),
    (
        "Node over a component object returning continue_ok / plain objects returning "
        "(continue_ok,)",
        "node/node-signal-object/100",
        "node/bare-signal/100",
        1.4,
    ),
]

# (what, benchmark, reference, the most the difference may be, in µs)
DIFF_TARGETS = [
    (
        "run() of a 1-node graph that ends at once, beyond run_with_retry: µs",
        "run/runtime/1",
        "run/driver/1",
        50.0,
    ),
]

LOG_TAG = ""


def log(msg):
    print("[bench %s%s] %s" % (time.strftime("%H:%M:%S"), LOG_TAG, msg), flush=True)


def need_modules(names):
    missing = []
    for name in names:
        try:
            __import__(name)
        except ImportError:
            missing.append(name)
    if missing:
        raise SystemExit(
            "%s: missing %s: install the package with its benchmark extra, "
            "pip install --no-build-isolation '.[bench]'" % (sys.executable, ", ".join(missing))
        )


def run_checked(cmd, logfile=None):
    if logfile is None:
        proc = subprocess.run(cmd, cwd=ROOT)
    else:
        with open(logfile, "a") as f:
            f.write("$ %s\n" % " ".join(cmd))
            f.flush()
            proc = subprocess.run(cmd, cwd=ROOT, stdout=f, stderr=subprocess.STDOUT)
    if proc.returncode != 0:
        if logfile:
            with open(logfile) as f:
                sys.stderr.write(f.read()[-4000:])
        raise SystemExit("failed (%d): %s" % (proc.returncode, " ".join(cmd)))


def rel(path):
    return os.path.relpath(path, ROOT)


# ---------------------------------------------------------------------------
# The machine


def cpu_model():
    fields = {}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                key, _, value = line.partition(":")
                key = key.strip()
                if key in ("model name", "cpu family", "model") and key not in fields:
                    fields[key] = value.strip()
                if not line.strip() and fields:
                    break
    except OSError:
        pass
    name = fields.get("model name") or platform.processor() or "unknown"
    if "cpu family" in fields and "model" in fields:
        name += " (family %s, model %s)" % (fields["cpu family"], fields["model"])
    return name


def git_revision(commit=None):
    """The last commit that changed src/ (the code measured), and whether src/ differs;
    of `commit` when one is given, the work tree's otherwise."""
    try:
        rev = subprocess.run(
            ["git", "log", "-1", "--format=%h", commit or "HEAD", "--", "src"],
            cwd=ROOT,
            capture_output=True,
            text=True,
        ).stdout.strip()
        dirty = (
            ""
            if commit
            else subprocess.run(
                ["git", "status", "--porcelain", "--", "src"],
                cwd=ROOT,
                capture_output=True,
                text=True,
            ).stdout.strip()
        )
        return rev + (" (src modified)" if dirty else "") if rev else "unknown"
    except OSError:
        return "unknown"


def machine(commit=None):
    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:
        cores = os.cpu_count()
    return {
        "cpu": cpu_model(),
        "cores": "%d cores" % cores
        if cores == os.cpu_count()
        else "%d of %d cores" % (cores, os.cpu_count()),
        "os": "%s %s" % (platform.system(), platform.release()),
        "revision": git_revision(commit),
        "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
    }


def this_interpreter():
    return "%s %s (%s)" % (
        platform.python_implementation(),
        platform.python_version(),
        platform.python_compiler(),
    )


# ---------------------------------------------------------------------------
# Results


class Stat:
    def __init__(self, values):
        ns = sorted(v * 1e9 for v in values)
        self.n = len(ns)
        self.median = statistics.median(ns)
        if len(ns) >= 4:
            q = statistics.quantiles(ns, n=4)
            self.p25, self.p75 = q[0], q[2]
        else:
            self.p25, self.p75 = ns[0], ns[-1]

    @property
    def spread(self):
        """Half the interquartile range, relative to the median."""
        return (self.p75 - self.p25) / 2 / self.median if self.median else 0.0


def load_stats(raw):
    import pyperf

    suite = pyperf.BenchmarkSuite.load(raw)
    return {bench.get_name(): Stat(bench.get_values()) for bench in suite.get_benchmarks()}


class Measured:
    """One interpreter version's results, as its worker left them."""

    def __init__(self, entry, run, stats, mem):
        self.version = entry["version"]
        self.entry = entry
        self.run = run
        self.stats = stats
        self.mem = mem


def fmt_ns(x):
    if x >= 100:
        return "%.0f" % x
    if x >= 10:
        return "%.1f" % x
    return "%.2f" % x


def cell(stat):
    return "%s ±%.0f%%" % (fmt_ns(stat.median), 100 * stat.spread) if stat else "–"


def ratio(stats, a, b):
    if a in stats and b in stats and stats[b].median:
        return stats[a].median / stats[b].median
    return None


def fmt_ratio(r):
    return "–" if r is None else "%.2f" % r


def driver_table(stats):
    head = (
        "| graph | nodes | native | pure Python | Cython | floor "
        "| native/Python | native/Cython | native/floor |\n"
        "|---|--:|--:|--:|--:|--:|--:|--:|--:|"
    )
    rows = [head]
    for step_kind in graphs.STEP_KINDS:
        for result_kind in graphs.RESULT_KINDS:
            for n in graphs.SIZES:
                key = "%s-%s/%d" % (step_kind, result_kind, n)
                names = {impl: "driver/%s/%s" % (impl, key) for impl in graphs.IMPLS}
                if names["native"] not in stats:
                    continue
                cells = [cell(stats.get(names[impl])) for impl in graphs.IMPLS]
                ratios = [
                    fmt_ratio(ratio(stats, names["native"], names[other]))
                    for other in ("python", "cython", "floor")
                ]
                rows.append(
                    "| %s, %s | %d | %s | %s |"
                    % (
                        graphs.STEP_LABELS[step_kind],
                        graphs.RESULT_LABELS[result_kind],
                        n,
                        " | ".join(cells),
                        " | ".join(ratios),
                    )
                )
    return "\n".join(rows)


IMPL_SHORT = {"native": "native", "python": "pure Python", "cython": "Cython", "floor": "floor"}


def versions_table(measured, n=100):
    """ns per node-step at n nodes and the native driver's ratios, a column per version."""
    rows = [
        "| graph | per node-step | %s |" % " | ".join(m.version for m in measured),
        "|---|---|%s" % ("--:|" * len(measured)),
    ]
    for step_kind in graphs.STEP_KINDS:
        for result_kind in graphs.RESULT_KINDS:
            key = "%s-%s/%d" % (step_kind, result_kind, n)
            names = {impl: "driver/%s/%s" % (impl, key) for impl in graphs.IMPLS}
            label = "%s, %s" % (graphs.STEP_LABELS[step_kind], graphs.RESULT_LABELS[result_kind])
            for impl in graphs.IMPLS:
                rows.append(
                    "| %s | %s, ns | %s |"
                    % (
                        label,
                        IMPL_SHORT[impl],
                        " | ".join(cell(m.stats.get(names[impl])) for m in measured),
                    )
                )
                label = ""
            for other in ("floor", "cython", "python"):
                rows.append(
                    "| | **native/%s** | %s |"
                    % (
                        IMPL_SHORT[other],
                        " | ".join(
                            "**%s**" % fmt_ratio(ratio(m.stats, names["native"], names[other]))
                            for m in measured
                        ),
                    )
                )
    return "\n".join(rows)


def pair_table(stats, pairs, unit):
    rows = ["| what | %s | reference | %s | ratio |" % (unit, unit), "|---|--:|---|--:|--:|"]
    for label, a, ref_label, b in pairs:
        rows.append(
            "| %s | %s | %s | %s | %s |"
            % (
                label,
                cell(stats.get(a)),
                ref_label,
                cell(stats.get(b)),
                fmt_ratio(ratio(stats, a, b)),
            )
        )
    return "\n".join(rows)


def verdict(r, limit):
    if r is None:
        return "not measured"
    if r <= limit:
        return "yes"
    if r / limit < 2:
        return "no, %.1f%% over" % (100 * (r / limit - 1))
    return "no, %.2fx the limit" % (r / limit)


def targets_table(measured):
    """Target and limit; per version, the measured ratio and whether it meets the limit."""
    rows = [
        "| target | at most | %s |"
        % " | ".join("%s: measured, met?" % m.version for m in measured),
        "|---|--:|%s" % ("---|" * len(measured)),
    ]
    for label, a, b, limit in TARGETS:
        cells = []
        for m in measured:
            r = ratio(m.stats, a, b)
            cells.append(verdict(r, limit) if r is None else "%.3f, %s" % (r, verdict(r, limit)))
        rows.append("| %s | %.3f | %s |" % (label, limit, " | ".join(cells)))
    for label, a, b, limit in DIFF_TARGETS:
        cells = []
        for m in measured:
            d = difference_us(m.stats, a, b)
            cells.append(verdict(d, limit) if d is None else "%.1f, %s" % (d, verdict(d, limit)))
        rows.append("| %s | %.0f | %s |" % (label, limit, " | ".join(cells)))
    return "\n".join(rows)


def difference_us(stats, a, b):
    if a in stats and b in stats:
        return (stats[a].median - stats[b].median) / 1e3
    return None


def node_table(measured, n=100):
    """ns per node-step of the graphs built with Node and of their plain
    counterparts, and the ratios, a column per version."""
    rows = [
        "| graph, %d nodes | %s |" % (n, " | ".join(m.version for m in measured)),
        "|---|%s" % ("--:|" * len(measured)),
    ]
    for kind in graphs.NODE_KINDS:
        name = "node/%s/%d" % (kind, n)
        rows.append(
            "| %s, ns | %s |"
            % (graphs.NODE_LABELS[kind], " | ".join(cell(m.stats.get(name)) for m in measured))
        )
    for kind, reference in graphs.NODE_REFERENCE.items():
        a, b = "node/%s/%d" % (kind, n), "node/%s/%d" % (reference, n)
        rows.append(
            "| **%s / %s** | %s |"
            % (
                SHORT_NODE[kind],
                SHORT_NODE[reference],
                " | ".join("**%s**" % fmt_ratio(ratio(m.stats, a, b)) for m in measured),
            )
        )
    return "\n".join(rows)


SHORT_NODE = {
    "bare-empty": "plain ()",
    "bare-signal": "plain (continue_ok,)",
    "node-none": "Node/module None",
    "node-none-object": "Node/object None",
    "node-signal": "Node/module continue_ok",
    "node-signal-object": "Node/object continue_ok",
}


def short_run_table(measured):
    rows = [
        "| a whole run of a 1-node graph that ends at once, µs | %s |"
        % " | ".join(m.version for m in measured),
        "|---|%s" % ("--:|" * len(measured)),
    ]
    for label, name in (
        ("`orvane.runtime.run(nodes)`", "run/runtime/1"),
        ("`run_with_retry(nodes, [])`", "run/driver/1"),
    ):
        rows.append(
            "| %s | %s |"
            % (
                label,
                " | ".join(
                    "%.2f" % (m.stats[name].median / 1e3) if name in m.stats else "–"
                    for m in measured
                ),
            )
        )
    rows.append(
        "| **run() beyond run_with_retry** | %s |"
        % " | ".join(
            "**%s**"
            % (
                "–"
                if difference_us(m.stats, "run/runtime/1", "run/driver/1") is None
                else "%.2f" % difference_us(m.stats, "run/runtime/1", "run/driver/1")
            )
            for m in measured
        )
    )
    return "\n".join(rows)


def mib(x):
    return "%.1f" % (x / 2**20)


def memory_table(mem):
    rows = [
        "| graph (native driver) | node-steps | allocated blocks, after warm-up → end "
        "(range) | peak RSS MiB, after warm-up → end | blocks after 1 → 21 short runs |",
        "|---|--:|---|---|---|",
    ]
    for r in mem:
        rows.append(
            "| %s | %d | %d → %d (%+d; range %d) | %s → %s | %d → %d (%+d) |"
            % (
                r["graph"],
                r["node_steps"],
                r["blocks_first"],
                r["blocks_last"],
                r["blocks_last"] - r["blocks_first"],
                r["blocks_max"] - r["blocks_min"],
                mib(r["peak_rss_first"]),
                mib(r["peak_rss_last"]),
                r["blocks_after_first_run"],
                r["blocks_after_last_run"],
                r["blocks_after_last_run"] - r["blocks_after_first_run"],
            )
        )
    return "\n".join(rows)


# ---------------------------------------------------------------------------
# The plot


def plot(stats, path, title):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import LogLocator, NullFormatter, ScalarFormatter

    fig, axes = plt.subplots(2, 2, figsize=(11, 9), sharex=True)
    styles = {
        "native": ("C0", "o"),
        "python": ("C3", "s"),
        "cython": ("C2", "^"),
        "floor": ("0.3", "v"),
    }
    for row, step_kind in enumerate(graphs.STEP_KINDS):
        for col, result_kind in enumerate(graphs.RESULT_KINDS):
            ax = axes[row][col]
            for impl in graphs.IMPLS:
                xs, ys, lo, hi = [], [], [], []
                for n in graphs.SIZES:
                    s = stats.get("driver/%s/%s-%s/%d" % (impl, step_kind, result_kind, n))
                    if s:
                        xs.append(n)
                        ys.append(s.median)
                        lo.append(s.median - s.p25)
                        hi.append(s.p75 - s.median)
                color, marker = styles[impl]
                ax.errorbar(
                    xs,
                    ys,
                    yerr=[lo, hi],
                    color=color,
                    marker=marker,
                    capsize=3,
                    label=graphs.IMPL_LABELS[impl],
                )
            ax.set_xscale("log")
            ax.set_yscale("log")
            # Values on the log axis: 10, 20, 50, 100, ... labelled plainly.
            ax.yaxis.set_major_locator(LogLocator(base=10, subs=(1.0, 2.0, 5.0)))
            ax.yaxis.set_major_formatter(ScalarFormatter())
            ax.yaxis.set_minor_formatter(NullFormatter())
            ax.set_xticks(graphs.SIZES)
            ax.set_xticklabels([str(n) for n in graphs.SIZES])
            ax.set_title(
                "%s, %s" % (graphs.STEP_LABELS[step_kind], graphs.RESULT_LABELS[result_kind])
            )
            ax.grid(True, which="both", alpha=0.3)
            if col == 0:
                ax.set_ylabel("ns per node-step (median)")
            if row == 1:
                ax.set_xlabel("nodes in the graph")
    handles, labels = axes[0][0].get_legend_handles_labels()
    fig.suptitle(title)
    fig.legend(
        handles, labels, loc="lower center", ncol=len(labels), fontsize="small", frameon=False
    )
    fig.tight_layout(rect=(0, 0.04, 1, 1))
    fig.savefig(path, dpi=110)
    plt.close(fig)


# ---------------------------------------------------------------------------
# The report


def write_report(path, png, measured, top):
    primary = measured[0]
    stats, run, mem = primary.stats, primary.run, primary.mem
    quick = top["quick"]
    settings = top["settings"]
    info = top["machine"]
    command = (
        "`python bench/run.py --quick`"
        if quick
        else "`make bench` (that is, `python bench/run.py`)"
    )
    rel_png = os.path.relpath(png, os.path.dirname(os.path.abspath(path)))
    printer = [
        (
            "echosink step, plain",
            "printer/echosink/plain",
            "print(inputs, file=f)",
            "printer/direct/plain",
        ),
        (
            "echosink step, pretty",
            "printer/echosink/pretty",
            "pprint.pprint(inputs, stream=f)",
            "printer/direct/pretty",
        ),
        (
            "a graph of 10 echosink nodes through Node, run by the driver, per printout",
            "printer/node-graph/plain",
            "echosink step, plain",
            "printer/echosink/plain",
        ),
    ]
    pause = [
        ("single step, native driver", "pause/native", "pthread_kill + sigwait", "pause/sigwait"),
        (
            "single step, pure-Python model",
            "pause/python",
            "pthread_kill + sigwait",
            "pause/sigwait",
        ),
    ]
    first = "CPython %s" % primary.version
    lines = [
        "# Benchmarks",
        "",
        "Written by `bench/run.py`%s; do not edit by hand (hand-written notes go in "
        "`bench/notes.md`, which is copied in below)." % (" in quick mode" if quick else ""),
        "",
        "- Command: %s" % command,
        "- Machine: %s; %s; %s" % (info["cpu"], info["cores"], info["os"]),
        "- Measured: the package built from src/ of revision %s, as it stood when the run "
        "started; %s; whole run %.0f s" % (info["revision"], info["date"], top["elapsed"]),
        "- pyperf: %d sweep%s per version, each running every benchmark once in a fresh "
        "worker process, in a new shuffled order; %d warm-up and %d measured values per "
        "process, each value some %.0f ms of work"
        % (
            settings["sweeps"],
            "" if settings["sweeps"] == 1 else "s",
            settings["warmups"],
            settings["values"],
            settings["target"] * 1e3,
        ),
        "",
        "| version | interpreter | installed | measured | time |",
        "|---|---|---|---|--:|",
    ]
    for m in measured:
        sizes = m.run["sizes"]
        what = "drivers on %s nodes, printer, pause loop" % ", ".join(map(str, sizes))
        if m.mem is not None:
            what += ", memory"
        if m.run["profiles"]:
            what += ", perf profile"
        lines.append(
            "| %s | %s | %s | %s | %.0f s |"
            % (
                m.version,
                m.run["python"],
                m.entry["installed"],
                what,
                m.entry["install_seconds"] + m.run["elapsed"],
            )
        )
    for version, why in top["skipped"]:
        lines.append("| %s | – | – | skipped: %s | – |" % (version, why))
    lines += [
        "",
        "Each version is one interleaved run of its own; the versions run one after "
        "another. Cells give the median and, after ±, half the interquartile range "
        "relative to the median. Ratios are of medians within one version; below 1 the "
        "native driver is faster.",
    ]
    if quick:
        lines += [
            "",
            "**Quick mode**: smaller graphs and a single value per benchmark; "
            "these numbers only show that the suite runs.",
        ]
    lines += [
        "",
        "![ns per node-step against graph size, %s](%s)" % (first, rel_png),
        "",
        "## Drivers: ns per node-step, %s" % first,
        "",
        "Every run resets the graph, runs R schedule rounds and ends by `exit_ok` from "
        "the last node at round R, then finalizes; the time of the whole run is divided "
        "by n·R. R is %s rounds for n nodes."
        % ("max(5, 1000/n)" if quick else "max(100, 20000/n)"),
        "",
        driver_table(stats),
        "",
        "- native: `orvane.proc.roundrun.run_with_retry`.",
        "- pure Python: the driver's model `orvane.proc.roundrun_model`, run as the driver.",
        "- Cython: the same file compiled by Cython, unchanged, with the interpreter's own "
        "compiler flags (`bench/buildext.py`).",
        "- floor: `bench/floor.c`, which for every node of every pass only looks the "
        "operation up, calls it and walks its result (an exact tuple by index), and stops "
        "after R rounds by counting.",
        "- Native steps are `itertools.repeat(result).__next__` stored on the node; "
        "Python-function steps are `def step(): return result`, one function per node. "
        "The last node's step walks a prebuilt list of results ending in `(exit_ok,)` "
        "(a Python function calling that walk in the Python-function graphs).",
        "",
        "## Drivers on each interpreter version: 100 nodes",
        "",
        "ns per node-step of the 100-node graphs, and the native driver's ratios to the "
        "other three, one column per version. The floor and the Cython-compiled model "
        "are built for each interpreter with its own compiler flags.",
        "",
        versions_table(measured),
        "",
        "## Graphs built with Node: 100 nodes",
        "",
        "ns per node-step of 100-node graphs run by `run_with_retry`, one column per "
        "version. Plain objects are the graph nodes the driver takes directly: a class "
        "whose `step()` method returns `()` or `(continue_ok,)`. A Node graph is 100 "
        "`orvane.runtime.Node` objects over one component, a module or an instance of a "
        "class, whose `step(inputs, state, outputs)` returns None or a bare "
        "`continue_ok`; the Node hands the driver `()` or `(continue_ok,)`. In every "
        "graph the last node ends the run at round R (R = %s) with `exit_ok`, through "
        "the graph's own kind of node." % ("max(5, 1000/n)" if quick else "max(100, 20000/n)"),
        "",
        node_table(measured),
        "",
        "## Printer: ns per printout, %s" % first,
        "",
        "The node's `step(inputs, state, outputs)` against the direct call on the same "
        "open file (`%s`), both in the same plain Python loop; inputs `%s`. The graph "
        'row is 10 `Node(echosink, {"output": %r}, inputs=...)` nodes and a last '
        "node that ends the run, run by `run_with_retry`, timed per printout (10 a "
        "round), against the echosink step called directly."
        % (os.devnull, run["printer_inputs"], os.devnull),
        "",
        pair_table(stats, printer, "ns"),
        "",
        "## A whole run of a graph that ends at once",
        "",
        "One node whose first step returns `(exit_ok,)`: `orvane.runtime.run` (the "
        "signal set-up, the relay thread, the restore) against `run_with_retry` alone, "
        "µs per run.",
        "",
        short_run_table(measured),
        "",
        "## Pause loop: ns per single step, %s" % first,
        "",
        "The control signals are blocked in the worker. A one-node graph starts paused "
        "(`control_pause` in `list_signal`); its reset sends `control_step` to its own "
        "thread and each step sends the next one, so the paused driver single-steps back "
        "to back: one single step is the latency from sending the step signal to the step "
        "pass running, plus the step itself. The reference is the same send and the same "
        "`signal.sigwait([control_pause, control_step])` in a plain Python loop.",
        "",
        pair_table(stats, pause, "ns"),
    ]
    if mem is not None:
        lines += [
            "",
            "## Memory, %s" % first,
            "",
            "One long run of 100 nodes by the native driver (`bench/memory.py`); the first "
            "node samples the interpreter's allocated blocks and the peak RSS a hundred "
            "times into a buffer made before the run; the first tenth of the run is "
            "warm-up. Then 21 short runs of the same graph, counting the blocks after each.",
            "",
            memory_table(mem),
        ]
    lines += [
        "",
        "## Targets",
        "",
        "Ratios at 100 nodes, each from its version's interleaved run. Reported, never enforced.",
        "",
        targets_table(measured),
    ]
    profiles = run["profiles"]
    if profiles:
        lines += [
            "",
            "## Where the native driver's time goes, %s" % first,
            "",
            "`perf record` of the native driver on the 100-node graphs with native "
            "steps (`python bench/perfprofile.py --perf --graph ...`), self time by "
            "function, heaviest first:",
        ]
        for name, text in profiles:
            lines += ["", "%s:" % name, "", "```", text, "```"]
    if os.path.exists(NOTES):
        with open(NOTES) as f:
            notes = f.read().strip()
        if notes:
            lines += ["", notes]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


# ---------------------------------------------------------------------------
# One version: runs in the interpreter measured


def settings_for(quick, sweeps):
    settings = dict(QUICK if quick else FULL)
    if sweeps:
        settings["sweeps"] = sweeps
    return settings


def measure(args):
    """Runs the benchmarks in this interpreter; leaves results.json, run.json
    (and memory.json) in the directory given by --worker."""
    started = time.perf_counter()
    need_modules(("pyperf", "Cython", "orvane.proc.roundrun", "orvane.lib.test.native.echosink"))
    import suite

    settings = settings_for(args.quick, args.sweeps)
    sizes = args.sizes
    work = args.worker
    log("building the floor and the Cython-compiled model")
    buildext.build_all()

    os.makedirs(work, exist_ok=True)
    counts = os.path.join(work, "counts.json")
    raw = os.path.join(work, "results.json")
    pyperf_log = os.path.join(work, "pyperf.log")
    for stale in (counts, raw, pyperf_log):
        if os.path.exists(stale):
            os.remove(stale)
    common = ["--sizes", ",".join(map(str, sizes))] + (["--quick"] if args.quick else [])

    log("sizing the benchmarks")
    run_checked(
        [sys.executable, SUITE, "--calibrate", counts, "--target", str(settings["target"])]
        + common,
        pyperf_log,
    )

    for sweep in range(settings["sweeps"]):
        t0 = time.perf_counter()
        cmd = [
            sys.executable,
            SUITE,
            "--counts",
            counts,
            "--sweep",
            str(sweep),
            "--processes",
            "1",
            "--values",
            str(settings["values"]),
            "--warmups",
            str(settings["warmups"]),
            "--loops",
            "1",
            "--append",
            raw,
            "--quiet",
        ] + common
        if args.affinity:
            cmd += ["--affinity", args.affinity]
        run_checked(cmd, pyperf_log)
        log(
            "sweep %d/%d done in %.0f s" % (sweep + 1, settings["sweeps"], time.perf_counter() - t0)
        )

    if args.memory:
        log("memory over a long run")
        run_checked(
            [sys.executable, MEMORY, "--out", os.path.join(work, "memory.json")]
            + (["--quick"] if args.quick else [])
        )

    profiles = []
    if args.profile:
        import perfprofile

        for graph in ("cstep-empty/100", "cstep-signal/100"):
            log("profiling the native driver on " + graph)
            top = perfprofile.perf_top("native", graph, 3)
            if top is None:
                log("perf is missing or cannot record here: no profile")
                break
            profiles.append((graph, top))

    with open(os.path.join(work, "run.json"), "w") as f:
        json.dump(
            {
                "settings": settings,
                "quick": args.quick,
                "sizes": list(sizes),
                "python": this_interpreter(),
                "executable": sys.executable,
                "benchmarks": [b.name for b in suite.all_benchmarks(args.quick, sizes)],
                "printer_inputs": repr(suite.PRINTER_INPUTS),
                "profiles": profiles,
                "elapsed": time.perf_counter() - started,
            },
            f,
            indent=1,
        )


# ---------------------------------------------------------------------------
# Every version: the interpreters, their environments, one worker each


def find_python(version):
    """The interpreter scripts/find-python gives for `version`, or (None, why).

    PYTHON names the interpreter of one version: it is used for that version,
    and the others are looked for as if it were not set."""

    def find(env):
        try:
            found = subprocess.run([FIND_PYTHON, version], capture_output=True, text=True, env=env)
        except OSError as exc:
            return None, str(exc)
        path = found.stdout.strip().splitlines()[-1] if found.stdout.strip() else ""
        if found.returncode != 0 or not path:
            return None, found.stderr.strip() or "not found"
        return path, None

    path, why = find(None)
    if path is None and os.environ.get("PYTHON"):
        path, why = find({k: v for k, v in os.environ.items() if k != "PYTHON"})
    return path, why


def is_version(python, version):
    try:
        out = subprocess.run(
            [python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
            capture_output=True,
            text=True,
        )
    except OSError:
        return False
    return out.returncode == 0 and out.stdout.strip() == version


# What building the package reads.
PACKAGE_FILES = ("pyproject.toml", "CMakeLists.txt", "README.md", "src")


def snapshot_source(dest, commit=None):
    """A copy of the package's sources, as they stand in the work tree now or at
    `commit`: every version is built from the same code, whatever happens to the
    work tree while the run goes on."""
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    if commit:
        archive = subprocess.run(
            ["git", "archive", "--format=tar", commit, "--", *PACKAGE_FILES],
            cwd=ROOT,
            capture_output=True,
        )
        if archive.returncode != 0:
            raise SystemExit("git archive %s: %s" % (commit, archive.stderr.decode().strip()))
        with tarfile.open(fileobj=io.BytesIO(archive.stdout)) as tar:
            if hasattr(tarfile, "data_filter"):
                tar.extractall(dest, filter="data")
            else:
                tar.extractall(dest)
        return
    skip = shutil.ignore_patterns("__pycache__", "*.so", "*.pyc")
    for name in PACKAGE_FILES:
        src = os.path.join(ROOT, name)
        if os.path.isdir(src):
            shutil.copytree(src, os.path.join(dest, name), ignore=skip)
        else:
            shutil.copy2(src, dest)


def prepare_venv(version, base, source, logfile, is_given=False):
    """bench/build/venv-X.Y, made once from `base`; the package installed anew
    from `source`."""
    venv = os.path.join(buildext.BUILD, "venv-" + version)
    python = os.path.join(venv, "bin", "python")
    if not is_version(python, version):
        log("making %s from %s" % (rel(venv), base))
        shutil.rmtree(venv, ignore_errors=True)
        run_checked([base, "-m", "venv", venv], logfile)
        run_checked([python, "-m", "pip", "install", "--upgrade", "pip"], logfile)
    log("installing the package into %s (log: %s)" % (rel(venv), rel(logfile)))
    run_checked([python, "-m", "pip", "install", "scikit-build-core>=0.10"], logfile)
    run_checked(
        [python, "-m", "pip", "install", "--no-build-isolation"]
        + (["--ignore-requires-python"] if is_given else [])
        + [source + "[bench]"],
        logfile,
    )
    return python


def measure_all(args, settings, versions, work):
    """A worker per version; leaves versions.json and a directory per version in
    `work`. The results of the last run stay there until this one is complete."""
    started = time.perf_counter()
    info = machine(args.commit)
    final, work = work, work + ".partial"
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    source = os.path.join(work, "source")
    if versions != ["current"]:
        log(
            "the package's sources%s copied to %s"
            % (" at " + args.commit if args.commit else "", rel(source))
        )
        snapshot_source(source, args.commit)
    entries, skipped = [], []
    for wanted in versions:
        t0 = time.perf_counter()
        if wanted == "current":
            version = "%d.%d" % sys.version_info[:2]
            python = sys.executable
            installed = "as found (`%s`)" % (
                rel(sys.prefix) if sys.prefix.startswith(ROOT + os.sep) else sys.prefix
            )
        else:
            version = wanted
        if any(e["version"] == version for e in entries):
            log("CPython %s is measured already: not again" % version)
            continue
        vwork = os.path.join(work, version)
        os.makedirs(vwork)
        if wanted != "current":
            base, why = (
                (GIVEN_PYTHONS[version], None) if version in GIVEN_PYTHONS else find_python(version)
            )
            if base is None:
                print("[bench] CPython %s not found: skipped (%s)" % (version, why), flush=True)
                skipped.append((version, "not found"))
                shutil.rmtree(vwork)
                continue
            python = prepare_venv(
                version, base, source, os.path.join(vwork, "install.log"), version in GIVEN_PYTHONS
            )
            installed = "`%s`, installed anew" % rel(os.path.dirname(os.path.dirname(python)))
        install_seconds = time.perf_counter() - t0
        primary = not entries
        sizes = graphs.SIZES if primary or args.all_sizes else OTHER_SIZES
        log(
            "CPython %s: %s on %s nodes%s"
            % (
                version,
                rel(python) if python.startswith(ROOT) else python,
                ", ".join(map(str, sizes)),
                ", and the memory run" if primary else "",
            )
        )
        cmd = [
            python,
            os.path.abspath(__file__),
            "--worker",
            vwork,
            "--tag",
            version,
            "--sizes",
            ",".join(map(str, sizes)),
            "--sweeps",
            str(settings["sweeps"]),
        ]
        if args.quick:
            cmd.append("--quick")
        if primary:
            cmd.append("--memory")
            if not args.quick and not args.no_profile:
                cmd.append("--profile")
        if args.affinity:
            cmd += ["--affinity", args.affinity]
        run_checked(cmd)
        entries.append(
            {
                "version": version,
                "dir": version,
                "installed": installed,
                "install_seconds": install_seconds,
            }
        )
        log("CPython %s done in %.0f s" % (version, time.perf_counter() - t0))
    if not entries:
        raise SystemExit("no interpreter to measure (wanted: %s)" % ", ".join(versions))
    with open(os.path.join(work, "versions.json"), "w") as f:
        json.dump(
            {
                "settings": settings,
                "quick": args.quick,
                "machine": info,
                "versions": entries,
                "skipped": skipped,
                "elapsed": time.perf_counter() - started,
            },
            f,
            indent=1,
        )
    shutil.rmtree(final, ignore_errors=True)
    os.rename(work, final)


def report_from(work, report, png):
    with open(os.path.join(work, "versions.json")) as f:
        top = json.load(f)
    measured = []
    for entry in top["versions"]:
        vwork = os.path.join(work, entry["dir"])
        with open(os.path.join(vwork, "run.json")) as f:
            run = json.load(f)
        stats = load_stats(os.path.join(vwork, "results.json"))
        missing = sorted(set(run["benchmarks"]) - set(stats))
        if missing:
            raise SystemExit(
                "CPython %s: benchmarks without results: %s"
                % (entry["version"], ", ".join(missing))
            )
        mem = None
        if os.path.exists(os.path.join(vwork, "memory.json")):
            with open(os.path.join(vwork, "memory.json")) as f:
                mem = json.load(f)
        measured.append(Measured(entry, run, stats, mem))

    primary = measured[0]
    plot(
        primary.stats,
        png,
        "orvane drivers, ns per node-step (%s; %s)"
        % (top["machine"]["cpu"], primary.run["python"].split(" (")[0]),
    )
    write_report(report, png, measured, top)
    log("wrote %s and %s" % (rel(report), rel(png)))
    print()
    print(targets_table(measured))


def parse_python(text):
    version, sep, path = text.partition("=")
    if not sep or version not in VERSIONS or not path:
        raise argparse.ArgumentTypeError(
            "%s: give X.Y=PATH, X.Y one of %s" % (text, ", ".join(VERSIONS))
        )
    return version, path


GIVEN_PYTHONS = {}


def parse_versions(text):
    versions = [part.strip() for part in text.split(",") if part.strip()]
    for v in versions:
        if v != "current" and v not in VERSIONS:
            raise argparse.ArgumentTypeError(
                "%s: not a supported version (%s, or current)" % (v, ", ".join(VERSIONS))
            )
    if not versions:
        raise argparse.ArgumentTypeError("no version given")
    return versions


def main():
    global LOG_TAG
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0].strip())
    parser.add_argument(
        "--quick",
        action="store_true",
        help="a short run that only checks that every benchmark works",
    )
    parser.add_argument(
        "--versions",
        type=parse_versions,
        help="the CPython versions to measure, in order, e.g. 3.10,3.12; "
        "'current' is the interpreter running this script, as "
        "installed (default: %s; quick: current)" % ",".join(VERSIONS),
    )
    parser.add_argument(
        "--python",
        action="append",
        default=[],
        metavar="X.Y=PATH",
        type=parse_python,
        help="the interpreter to use for version X.Y (repeatable); the "
        "package is installed into its environment even where its "
        "metadata does not list X.Y",
    )
    parser.add_argument(
        "--commit",
        metavar="REV",
        help="build the package from the sources of this commit rather "
        "than from the work tree as it stands",
    )
    parser.add_argument(
        "--all-sizes",
        action="store_true",
        help="every graph size on every version, not only on the first",
    )
    parser.add_argument(
        "--sweeps", type=int, help="interleaved sweeps per version (default 20; quick 1)"
    )
    parser.add_argument("--report", help="the Markdown report to write")
    parser.add_argument("--plot", help="the PNG plot to write")
    parser.add_argument("--affinity", help="CPU list to pin the pyperf workers to")
    parser.add_argument(
        "--no-profile", action="store_true", help="skip the perf profile of the native driver"
    )
    parser.add_argument(
        "--report-only",
        action="store_true",
        help="measure nothing: write the report and the plot again from "
        "the results of the last run (after editing bench/notes.md)",
    )
    # A worker: one version's benchmarks, in the interpreter running it.
    parser.add_argument("--worker", metavar="DIR", help=argparse.SUPPRESS)
    parser.add_argument("--tag", default="", help=argparse.SUPPRESS)
    parser.add_argument(
        "--sizes",
        default=",".join(map(str, graphs.SIZES)),
        type=lambda text: tuple(int(x) for x in text.split(",")),
        help=argparse.SUPPRESS,
    )
    parser.add_argument("--memory", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--profile", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()

    if args.worker:
        LOG_TAG = " " + args.tag if args.tag else ""
        measure(args)
        return

    need_modules(("pyperf", "matplotlib"))
    GIVEN_PYTHONS.update(args.python)
    settings = settings_for(args.quick, args.sweeps)
    versions = args.versions or (["current"] if args.quick else list(VERSIONS))
    if args.commit and "current" in versions:
        raise SystemExit(
            "--commit builds the package into each version's environment; "
            "'current' measures the package as installed here"
        )
    if args.quick:
        outdir = os.path.join(buildext.BUILD, "quick")
        report = args.report or os.path.join(outdir, "benchmarks.md")
        png = args.plot or os.path.join(outdir, "benchmarks.png")
    else:
        report = args.report or os.path.join(ROOT, "docs", "benchmarks.md")
        png = args.plot or os.path.join(ROOT, "docs", "benchmarks.png")
    for path in (report, png):
        os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    work = os.path.join(buildext.BUILD, "quick-run" if args.quick else "run")

    if not args.report_only:
        measure_all(args, settings, versions, work)
    elif not os.path.exists(os.path.join(work, "versions.json")):
        raise SystemExit("no results to report in %s: run without --report-only first" % rel(work))
    report_from(work, report, png)


if __name__ == "__main__":
    main()
