"""
Runs one benchmark graph with one driver over and over, for profiling.

    python bench/perfprofile.py [--impl native] [--graph cstep-empty/100]
                            [--seconds 3] [--perf]

Without --perf it only runs (attach perf, valgrind or any profiler to
it); with --perf it records itself under `perf record` and prints the
functions where the samples fell (self time), heaviest first. Under
valgrind, --seconds counts runs of the graph instead of seconds.

"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)


def spin(impl, graph_name, seconds, count_runs):
    import graphs

    kind, n = graph_name.split("/")
    step_kind, result_kind = kind.split("-")
    n = int(n)
    graph = graphs.Graph(n, step_kind, result_kind, graphs.rounds_for(n))
    graphs.check(impl, graph)
    call = graphs.make_call(impl)
    runs = 0
    end = time.perf_counter() + seconds
    while (runs < seconds) if count_runs else (time.perf_counter() < end):
        graph.rearm()
        call(graph)
        runs += 1
    return runs * graph.node_steps


def perf_top(impl, graph_name, seconds, limit=25):
    """The perf report of a run, as text: the top `limit` symbols by self time."""
    perf = shutil.which("perf")
    if perf is None:
        return None
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "perf.data")
        cmd = [
            perf,
            "record",
            "-q",
            "-F",
            "4999",
            "-o",
            data,
            "--",
            sys.executable,
            os.path.abspath(__file__),
            "--impl",
            impl,
            "--graph",
            graph_name,
            "--seconds",
            str(seconds),
        ]
        rec = subprocess.run(cmd, capture_output=True, text=True)
        if rec.returncode != 0:
            return None
        rep = subprocess.run(
            [
                perf,
                "report",
                "-i",
                data,
                "--stdio",
                "--no-children",
                "-q",
                "--sort",
                "dso,symbol",
                "--percent-limit",
                "0.5",
            ],
            capture_output=True,
            text=True,
        )
        if rep.returncode != 0:
            return None
        lines = [
            re.sub(r"(\s+-)+$", "", line.rstrip())
            for line in rep.stdout.splitlines()
            if line.strip()
        ]
        return "\n".join(lines[:limit])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0].strip())
    parser.add_argument("--impl", default="native", choices=("native", "python", "cython", "floor"))
    parser.add_argument("--graph", default="cstep-empty/100")
    parser.add_argument("--seconds", type=float, default=3.0)
    parser.add_argument(
        "--runs", action="store_true", help="--seconds counts runs of the graph (for valgrind)"
    )
    parser.add_argument("--perf", action="store_true")
    args = parser.parse_args()
    if args.perf:
        top = perf_top(args.impl, args.graph, args.seconds)
        print(top if top is not None else "perf is missing or cannot record here")
        return
    steps = spin(args.impl, args.graph, args.seconds, args.runs)
    print("%d node-steps" % steps, file=sys.stderr)


if __name__ == "__main__":
    main()
