"""
The results of a run, as its workers left them in the run's directory:
versions.json (the run: its settings, the machine, the versions measured
and skipped), and a directory per version holding run.json (what the
worker ran), results.json (pyperf's values) and, for the first version,
memory.json. The report is written from these alone, so that the same
results always give the same report (`python bench/run.py --report-only`).

"""

import json
import os
import statistics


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


def load(work):
    """(the run's versions.json, a Measured per version, in the run's order)."""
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
    return top, measured
