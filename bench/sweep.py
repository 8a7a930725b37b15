#!/usr/bin/env python3
"""
What a sweep adds to its points' runs, per executor.

    python bench/sweep.py [--points N] [--jobs J] [--dask] [--quick]

A small graph (a counter of 5 rounds feeding a printer to the null
device) is swept over N points (default 1,000) with local processes,
J at a time (default: the cores), and with ``--dask`` on a
``distributed.LocalCluster`` of J single-threaded worker processes on
loopback. For each the report gives:

    wall          the sweep's wall time
    runs/workers  the points' own times (each point's process, start to
                  end) summed, divided by the points run at once
    ratio         wall / (runs/workers): 1.0 is a sweep that costs
                  nothing beyond its runs (goal for local: within 1.3)
    overhead/pt   (wall * workers - runs) / N: the sweep's own time per point

and, for local processes, the peak RSS of the sweeping process (its
children not counted) at N/10 and at N points: flat when the sweep
holds nothing per point. It never judges the figures; the machine's
load average is printed beside them.

"""

import argparse
import os
import subprocess
import sys
import tempfile
import time

GRAPH = """\
[[node]]
name = "source"
component = "orvane.lib.test.counter"
cfg = { rounds = 5 }

[[node]]
name = "printer"
component = "orvane.lib.test.native.echosink"
cfg = { output = "%s" }
inputs = "source"
"""


def measure(path, points, executor, jobs, scheduler=None):
    from orvane.sweep import Sweep

    plan = Sweep(
        path,
        {"source.rounds": list(range(1, points + 1))},
        jobs=jobs,
        executor=executor,
        scheduler=scheduler,
    )
    started = time.perf_counter()
    runs = 0.0
    count = 0
    for row in plan:
        assert row["status"] == 0, row
        runs += row["seconds"]
        count += 1
    wall = time.perf_counter() - started
    workers = plan.workers()
    return {"wall": wall, "runs": runs, "workers": workers, "points": count}


def rss_child(path, points, jobs):
    """The peak RSS (KiB) of a process that sweeps ``points`` points."""
    code = (
        "import resource, sys\n"
        "sys.path.insert(0, %r)\n"
        "from sweep import measure\n"
        "measure(%r, %d, 'local', %d)\n"
        "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)\n"
    ) % (os.path.dirname(os.path.abspath(__file__)), path, points, jobs)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return int(done.stdout.split()[-1])


def line(name, figures):
    share = figures["runs"] / figures["workers"]
    overhead = (figures["wall"] * figures["workers"] - figures["runs"]) / figures["points"]
    return "%-6s %6d %7d %9.2f s %12.2f s %7.2f %12.1f ms" % (
        name,
        figures["points"],
        figures["workers"],
        figures["wall"],
        share,
        figures["wall"] / share,
        overhead * 1e3,
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--points", type=int, default=1000)
    parser.add_argument("--jobs", type=int, default=os.cpu_count())
    parser.add_argument("--dask", action="store_true", help="also on a LocalCluster")
    parser.add_argument("--quick", action="store_true", help="40 points: only shows it runs")
    args = parser.parse_args()
    points = 40 if args.quick else args.points
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "graph.toml")
        with open(path, "w") as file:
            file.write(GRAPH % os.devnull)
        print("load average before: %.1f %.1f %.1f (%d cores)" % (*os.getloadavg(), os.cpu_count()))
        print(
            "%-6s %6s %7s %11s %14s %7s %15s"
            % ("", "points", "workers", "wall", "runs/workers", "ratio", "overhead/pt")
        )
        print(line("local", measure(path, points, "local", args.jobs)))
        if args.dask:
            from distributed import LocalCluster

            with LocalCluster(
                n_workers=args.jobs,
                threads_per_worker=1,
                processes=True,
                host="127.0.0.1",
                dashboard_address=None,
            ) as cluster:
                measure(path, min(points, 20), "dask", args.jobs, cluster.scheduler_address)
                print(
                    line(
                        "dask", measure(path, points, "dask", args.jobs, cluster.scheduler_address)
                    )
                )
        small = rss_child(path, max(1, points // 10), args.jobs)
        large = rss_child(path, points, args.jobs)
        print(
            "peak RSS of the sweep: %d KiB at %d points, %d KiB at %d points (%.2fx)"
            % (small, max(1, points // 10), large, points, large / small)
        )
        print("load average after: %.1f %.1f %.1f" % os.getloadavg())


if __name__ == "__main__":
    main()
