#!/usr/bin/env python3
"""
    The benchmark suite: builds, measures, writes the report and the plot.

        python bench/run.py            full run (some minutes): writes
                                       docs/benchmarks.md and docs/benchmarks.png
        python bench/run.py --quick    a short run that only shows that every
                                       benchmark still works; writes into
                                       bench/build/quick/ unless told otherwise

    Needs the package installed with its benchmark extra (pyperf, Cython,
    matplotlib): pip install '.[bench]'. The run never judges its numbers:
    the targets are reported, met or not, and the exit status says only
    whether every benchmark ran.

"""

import argparse
import datetime
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

import buildext  # noqa: E402
import graphs  # noqa: E402

SUITE = os.path.join(HERE, "suite.py")
MEMORY = os.path.join(HERE, "memory.py")
NOTES = os.path.join(HERE, "notes.md")

FULL = {"sweeps": 20, "values": 3, "warmups": 1, "target": 0.025}
QUICK = {"sweeps": 1, "values": 1, "warmups": 0, "target": 0.002}

# (what, benchmark, reference, the most the ratio may be)
TARGETS = [
    ("native steps, empty results: native / floor",
     "driver/native/cstep-empty/100", "driver/floor/cstep-empty/100", 1.35),
    ("native steps, empty results: native / Cython (2x faster)",
     "driver/native/cstep-empty/100", "driver/cython/cstep-empty/100", 1 / 2),
    ("native steps, empty results: native / pure Python (5x faster)",
     "driver/native/cstep-empty/100", "driver/python/cstep-empty/100", 1 / 5),
    ("native steps, one signal each: native / floor",
     "driver/native/cstep-signal/100", "driver/floor/cstep-signal/100", 2.0),
    ("native steps, one signal each: native / Cython (3x faster)",
     "driver/native/cstep-signal/100", "driver/cython/cstep-signal/100", 1 / 3),
    ("Python-function steps, empty results: native / floor",
     "driver/native/pystep-empty/100", "driver/floor/pystep-empty/100", 1.1),
    ("printer, plain: echosink step / print",
     "printer/echosink/plain", "printer/direct/plain", 1.05),
    ("printer, pretty: echosink step / pprint",
     "printer/echosink/pretty", "printer/direct/pretty", 1.05),
    ("single step: paused native driver / bare sigwait round trip",
     "pause/native", "pause/sigwait", 1.2),
]


def log(msg):
    print("[bench %s] %s" % (time.strftime("%H:%M:%S"), msg), flush=True)


def need_modules():
    missing = []
    for name in ("pyperf", "Cython", "matplotlib", "orvane.proc.roundrun",
                 "orvane.lib.test.native.echosink"):
        try:
            __import__(name)
        except ImportError:
            missing.append(name)
    if missing:
        raise SystemExit("missing %s: install the package with its benchmark extra, "
                         "pip install --no-build-isolation '.[bench]'" % ", ".join(missing))


def run_checked(cmd, logfile=None):
    if logfile is None:
        proc = subprocess.run(cmd, cwd=ROOT)
    else:
        with open(logfile, "a") as f:
            proc = subprocess.run(cmd, cwd=ROOT, stdout=f, stderr=subprocess.STDOUT)
    if proc.returncode != 0:
        if logfile:
            with open(logfile) as f:
                sys.stderr.write(f.read()[-4000:])
        raise SystemExit("failed (%d): %s" % (proc.returncode, " ".join(cmd)))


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


def git_revision():
    """The last commit that changed src/ (the code measured), and whether src/ differs."""
    try:
        rev = subprocess.run(["git", "log", "-1", "--format=%h", "--", "src"], cwd=ROOT,
                             capture_output=True, text=True).stdout.strip()
        dirty = subprocess.run(["git", "status", "--porcelain", "--", "src"], cwd=ROOT,
                               capture_output=True, text=True).stdout.strip()
        return rev + (" (src modified)" if dirty else "") if rev else "unknown"
    except OSError:
        return "unknown"


def machine():
    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:
        cores = os.cpu_count()
    return {
        "cpu": cpu_model(),
        "cores": "%d cores" % cores if cores == os.cpu_count()
                 else "%d of %d cores" % (cores, os.cpu_count()),
        "python": "%s %s (%s)" % (platform.python_implementation(), platform.python_version(),
                                  platform.python_compiler()),
        "os": "%s %s" % (platform.system(), platform.release()),
        "revision": git_revision(),
        "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
    }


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


def fmt_ns(x):
    if x >= 1e5:
        return "%.0f" % x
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
    head = ("| graph | nodes | native | pure Python | Cython | floor "
            "| native/Python | native/Cython | native/floor |\n"
            "|---|--:|--:|--:|--:|--:|--:|--:|--:|")
    rows = [head]
    for step_kind in graphs.STEP_KINDS:
        for result_kind in graphs.RESULT_KINDS:
            for n in graphs.SIZES:
                key = "%s-%s/%d" % (step_kind, result_kind, n)
                names = {impl: "driver/%s/%s" % (impl, key) for impl in graphs.IMPLS}
                cells = [cell(stats.get(names[impl])) for impl in graphs.IMPLS]
                ratios = [fmt_ratio(ratio(stats, names["native"], names[other]))
                          for other in ("python", "cython", "floor")]
                rows.append("| %s, %s | %d | %s | %s |" % (
                    graphs.STEP_LABELS[step_kind], graphs.RESULT_LABELS[result_kind], n,
                    " | ".join(cells), " | ".join(ratios)))
    return "\n".join(rows)


def pair_table(stats, pairs, unit):
    rows = ["| what | %s | reference | %s | ratio |" % (unit, unit), "|---|--:|---|--:|--:|"]
    for label, a, ref_label, b in pairs:
        rows.append("| %s | %s | %s | %s | %s |" % (
            label, cell(stats.get(a)), ref_label, cell(stats.get(b)),
            fmt_ratio(ratio(stats, a, b))))
    return "\n".join(rows)


def target_rows(stats):
    rows = []
    for label, a, b, limit in TARGETS:
        r = ratio(stats, a, b)
        if r is None:
            rows.append((label, limit, None, None))
        else:
            rows.append((label, limit, r, r <= limit))
    return rows


def targets_table(stats):
    rows = ["| target | at most | measured | met? |", "|---|--:|--:|---|"]
    for label, limit, r, met in target_rows(stats):
        if r is None:
            verdict = "not measured"
        elif met:
            verdict = "yes"
        elif r / limit < 2:
            verdict = "no, %.1f%% over" % (100 * (r / limit - 1))
        else:
            verdict = "no, %.2fx the limit" % (r / limit)
        rows.append("| %s | %.3f | %s | %s |" % (
            label, limit, "–" if r is None else "%.3f" % r, verdict))
    return "\n".join(rows)


def mib(x):
    return "%.1f" % (x / 2 ** 20)


def memory_table(mem):
    rows = ["| graph (native driver) | node-steps | allocated blocks, after warm-up → end "
            "(range) | peak RSS MiB, after warm-up → end | blocks after 1 → 21 short runs |",
            "|---|--:|---|---|---|"]
    for r in mem:
        rows.append("| %s | %d | %d → %d (%+d; range %d) | %s → %s | %d → %d (%+d) |" % (
            r["graph"], r["node_steps"], r["blocks_first"], r["blocks_last"],
            r["blocks_last"] - r["blocks_first"], r["blocks_max"] - r["blocks_min"],
            mib(r["peak_rss_first"]), mib(r["peak_rss_last"]),
            r["blocks_after_first_run"], r["blocks_after_last_run"],
            r["blocks_after_last_run"] - r["blocks_after_first_run"]))
    return "\n".join(rows)


# ---------------------------------------------------------------------------
# The plot

def plot(stats, path, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(2, 2, figsize=(11, 8.5), sharex=True)
    styles = {"native": ("C0", "o"), "python": ("C3", "s"), "cython": ("C2", "^"),
              "floor": ("0.3", "v")}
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
                ax.errorbar(xs, ys, yerr=[lo, hi], color=color, marker=marker,
                            capsize=3, label=graphs.IMPL_LABELS[impl])
            ax.set_xscale("log")
            ax.set_yscale("log")
            ax.set_xticks(graphs.SIZES)
            ax.set_xticklabels([str(n) for n in graphs.SIZES])
            ax.set_title("%s, %s" % (graphs.STEP_LABELS[step_kind],
                                      graphs.RESULT_LABELS[result_kind]))
            ax.grid(True, which="both", alpha=0.3)
            if col == 0:
                ax.set_ylabel("ns per node-step (median)")
            if row == 1:
                ax.set_xlabel("nodes in the graph")
    axes[0][0].legend(fontsize="small")
    fig.suptitle(title)
    fig.tight_layout()
    fig.savefig(path, dpi=110)
    plt.close(fig)


# ---------------------------------------------------------------------------
# The report

def write_report(path, png, stats, mem, info, settings, quick, command, profiles, elapsed):
    import suite
    rel_png = os.path.relpath(png, os.path.dirname(os.path.abspath(path)))
    printer = [
        ("echosink step, plain", "printer/echosink/plain",
         "print(inputs, file=f)", "printer/direct/plain"),
        ("echosink step, pretty", "printer/echosink/pretty",
         "pprint.pprint(inputs, stream=f)", "printer/direct/pretty"),
    ]
    pause = [
        ("single step, native driver", "pause/native",
         "pthread_kill + sigwait", "pause/sigwait"),
        ("single step, pure-Python model", "pause/python",
         "pthread_kill + sigwait", "pause/sigwait"),
    ]
    lines = [
        "# Benchmarks",
        "",
        "Written by `bench/run.py`%s; do not edit by hand (hand-written notes go in "
        "`bench/notes.md`, which is copied in below)." % (" in quick mode" if quick else ""),
        "",
        "- Command: %s" % command,
        "- Machine: %s; %s; %s; %s" % (info["cpu"], info["cores"], info["python"],
                                           info["os"]),
        "- Measured: the package as installed from src/ of revision %s; %s; whole run %.0f s" % (
            info["revision"], info["date"], elapsed),
        "- pyperf: %d sweeps, each running every benchmark once in a fresh worker "
        "process, in a new shuffled order; %d warm-up and %d measured values per "
        "process, each value some %.0f ms of work" % (
            settings["sweeps"], settings["warmups"], settings["values"],
            settings["target"] * 1e3),
        "",
        "Cells give the median and, after ±, half the interquartile range relative to "
        "the median. Ratios are of medians; below 1 the native driver is faster.",
    ]
    if quick:
        lines += ["", "**Quick mode**: smaller graphs and a single value per benchmark; "
                  "these numbers only show that the suite runs."]
    lines += [
        "",
        "![ns per node-step against graph size](%s)" % rel_png,
        "",
        "## Drivers: ns per node-step",
        "",
        "Every run resets the graph, runs R schedule rounds and ends by `exit_ok` from "
        "the last node at round R, then finalizes; the time of the whole run is divided "
        "by n·R. R is %s rounds for n nodes." % (
            "max(5, 1000/n)" if quick else "max(100, 20000/n)"),
        "",
        driver_table(stats),
        "",
        "- native: `orvane.proc.roundrun.run_with_retry`.",
        "- pure Python: the driver's model `tests/proc/roundrun_model.py`, loaded from its "
        "path, run as the driver.",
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
        "## Printer: ns per printout",
        "",
        "The node's `step(inputs, state, outputs)` against the direct call on the same "
        "open file (`%s`), both in the same plain Python loop; inputs `%r`." % (
            os.devnull, suite.PRINTER_INPUTS),
        "",
        pair_table(stats, printer, "ns"),
        "",
        "## Pause loop: ns per single step",
        "",
        "The control signals are blocked in the worker. A one-node graph starts paused "
        "(`control_pause` in `list_signal`); its reset sends `control_step` to its own "
        "thread and each step sends the next one, so the paused driver single-steps back "
        "to back: one single step is the latency from sending the step signal to the step "
        "pass running, plus the step itself. The reference is the same send and the same "
        "`signal.sigwait([control_pause, control_step])` in a plain Python loop.",
        "",
        pair_table(stats, pause, "ns"),
        "",
        "## Memory",
        "",
        "One long run of 100 nodes by the native driver (`bench/memory.py`); the first "
        "node samples the interpreter's allocated blocks and the peak RSS a hundred times "
        "into a buffer made before the run; the first tenth of the run is warm-up. Then "
        "21 short runs of the same graph, counting the blocks after each.",
        "",
        memory_table(mem),
        "",
        "## Targets",
        "",
        "Ratios at 100 nodes, from the same interleaved run. Reported, never enforced.",
        "",
        targets_table(stats),
    ]
    if profiles:
        lines += ["", "## Where the native driver's time goes", "",
                  "`perf record` of the native driver on the 100-node graphs with native "
                  "steps (`python bench/perfprofile.py --perf --graph ...`), self time by "
                  "function, heaviest first:"]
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

def measure(args, settings, work):
    """Runs every benchmark; leaves results.json, memory.json and run.json in `work`."""
    started = time.perf_counter()
    info = machine()
    log("building the floor and the Cython-compiled model")
    buildext.build_all()

    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    counts = os.path.join(work, "counts.json")
    raw = os.path.join(work, "results.json")
    pyperf_log = os.path.join(work, "pyperf.log")
    quick_flag = ["--quick"] if args.quick else []

    log("sizing the benchmarks")
    run_checked([sys.executable, SUITE, "--calibrate", counts, "--target",
                 str(settings["target"])] + quick_flag, pyperf_log)

    for sweep in range(settings["sweeps"]):
        t0 = time.perf_counter()
        cmd = [sys.executable, SUITE, "--counts", counts, "--sweep", str(sweep),
               "--processes", "1", "--values", str(settings["values"]),
               "--warmups", str(settings["warmups"]), "--loops", "1",
               "--append", raw, "--quiet"] + quick_flag
        if args.affinity:
            cmd += ["--affinity", args.affinity]
        run_checked(cmd, pyperf_log)
        log("sweep %d/%d done in %.0f s" % (sweep + 1, settings["sweeps"],
                                            time.perf_counter() - t0))

    log("memory over a long run")
    run_checked([sys.executable, MEMORY, "--out", os.path.join(work, "memory.json")]
                + quick_flag)

    profiles = []
    if not args.quick and not args.no_profile:
        import perfprofile
        for graph in ("cstep-empty/100", "cstep-signal/100"):
            log("profiling the native driver on " + graph)
            top = perfprofile.perf_top("native", graph, 3)
            if top is None:
                log("perf is missing or cannot record here: no profile")
                break
            profiles.append((graph, top))

    with open(os.path.join(work, "run.json"), "w") as f:
        json.dump({"settings": settings, "quick": args.quick, "machine": info,
                   "profiles": profiles, "elapsed": time.perf_counter() - started}, f,
                  indent=1)


def report_from(work, report, png):
    with open(os.path.join(work, "run.json")) as f:
        run = json.load(f)
    with open(os.path.join(work, "memory.json")) as f:
        mem = json.load(f)
    stats = load_stats(os.path.join(work, "results.json"))
    expected = {b.name for b in __import__("suite").all_benchmarks(run["quick"])}
    missing = sorted(expected - set(stats))
    if missing:
        raise SystemExit("benchmarks without results: " + ", ".join(missing))

    info = run["machine"]
    command = ("`python bench/run.py --quick`" if run["quick"]
               else "`make bench` (that is, `python bench/run.py`)")
    plot(stats, png, "orvane drivers, ns per node-step (%s; %s)" % (
        info["cpu"], info["python"].split(" (")[0]))
    write_report(report, png, stats, mem, info, run["settings"], run["quick"], command,
                 [tuple(p) for p in run["profiles"]], run["elapsed"])
    log("wrote %s and %s" % (os.path.relpath(report, ROOT), os.path.relpath(png, ROOT)))
    print()
    print(targets_table(stats))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0].strip())
    parser.add_argument("--quick", action="store_true",
                        help="a short run that only checks that every benchmark works")
    parser.add_argument("--sweeps", type=int, help="interleaved sweeps (default 20; quick 1)")
    parser.add_argument("--report", help="the Markdown report to write")
    parser.add_argument("--plot", help="the PNG plot to write")
    parser.add_argument("--affinity", help="CPU list to pin the pyperf workers to")
    parser.add_argument("--no-profile", action="store_true",
                        help="skip the perf profile of the native driver")
    parser.add_argument("--report-only", action="store_true",
                        help="measure nothing: write the report and the plot again from "
                             "the results of the last run (after editing bench/notes.md)")
    args = parser.parse_args()

    need_modules()
    settings = dict(QUICK if args.quick else FULL)
    if args.sweeps:
        settings["sweeps"] = args.sweeps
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
        measure(args, settings, work)
    elif not os.path.exists(os.path.join(work, "run.json")):
        raise SystemExit("no results to report in %s: run without --report-only first" % work)
    report_from(work, report, png)


if __name__ == "__main__":
    main()
