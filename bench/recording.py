#!/usr/bin/env python3
"""
What recording a run costs, and a long recording replayed in flat memory.

    python bench/recording.py [--rounds R] [--long N]

1. A graph of 100 nodes, each writing a small dict a round, run R rounds
   through ``orvane.cli.run_graph`` (quiet) with and without
   ``--record``'s recorder: the recording's cost per node-step (ns), its
   ratio to the unrecorded run, and the file's size per round.
2. A small graph (a counter and one node) recorded for N rounds, then
   replayed with ``--check`` in a child for N/10 and for N rounds: the
   peak RSS of each replay. Flat memory: the two are about equal.

The report gives figures and ratios; it never judges them.

"""

import argparse
import contextlib
import os
import subprocess
import sys
import tempfile
import time

from orvane import cli, graphfile
from orvane.recording.writer import Recorder

SMALL = """
def reset(runtime, cfg, inputs, state, outputs):
    state["n"] = 0

def step(inputs, state, outputs):
    state["n"] += 1
    outputs["n"] = state["n"]
    outputs["x"] = 0.5
    outputs["tag"] = "ok"

def finalize(runtime, cfg, inputs, state, outputs):
    pass
"""


def graph_file(folder, nodes, rounds):
    with open(os.path.join(folder, "small.py"), "w") as file:
        file.write(SMALL)
    text = (
        '[[node]]\nname = "source"\ncomponent = "orvane.lib.test.counter"\n'
        f"cfg = {{ rounds = {rounds} }}\n"
    )
    for i in range(nodes - 1):
        text += f'[[node]]\nname = "n{i}"\ncomponent = "small"\n'
    path = os.path.join(folder, f"graph-{nodes}.toml")
    with open(path, "w") as file:
        file.write(text)
    return path


def timed_run(graph, record):
    recorder = None
    if record is not None:
        recorder = Recorder(record, graph_text="", graph_path=graph.path)
    start = time.perf_counter()
    with open(os.devnull, "w") as null, contextlib.redirect_stderr(null):
        cli.run_graph(
            graph,
            quiet=True,
            observers=None if recorder is None else (lambda nodes: [recorder.node(nodes)]),
        )
    if recorder is not None:
        recorder.close()
    return time.perf_counter() - start


def cost(folder, rounds, repeat):
    path = graph_file(folder, 100, rounds)
    graph = graphfile.load(path)
    record = os.path.join(folder, "cost.mcap")
    best = {"plain": float("inf"), "recorded": float("inf")}
    for _ in range(repeat):
        best["plain"] = min(best["plain"], timed_run(graph, None))
        best["recorded"] = min(best["recorded"], timed_run(graph, record))
    steps = rounds * 100
    extra = (best["recorded"] - best["plain"]) / steps * 1e9
    print(f"100 nodes, {rounds} rounds, best of {repeat}")
    print(f"  not recorded  {best['plain'] / steps * 1e9:8.0f} ns per node-step")
    print(f"  recorded      {best['recorded'] / steps * 1e9:8.0f} ns per node-step")
    print(
        f"  recording     {extra:8.0f} ns per node-step ({best['recorded'] / best['plain']:.1f}x)"
    )
    print(f"  file          {os.path.getsize(record) / rounds:8.0f} bytes per round (zstd chunks)")


REPLAY = """
import resource, sys
from orvane import cli
status = cli.main(["replay", sys.argv[1], "--check", "--quiet", "--max-rounds", sys.argv[2]])
print(status, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def flat(folder, rounds):
    path = graph_file(folder, 2, rounds)
    record = os.path.join(folder, "long.mcap")
    orvane = [sys.executable, "-m", "orvane"]
    start = time.perf_counter()
    subprocess.run([*orvane, "run", path, "--record", record, "--quiet"], check=True)
    took = time.perf_counter() - start
    print(f"{rounds} rounds of 2 nodes recorded in {took:.1f} s: {os.path.getsize(record)} bytes")
    for n in (rounds // 10, rounds):
        start = time.perf_counter()
        done = subprocess.run(
            [sys.executable, "-c", REPLAY, record, str(n)],
            capture_output=True,
            text=True,
            check=True,
        )
        status, rss = done.stdout.split()
        took = time.perf_counter() - start
        print(
            f"  replay --check of {n:>8} rounds: status {status},"
            f" peak RSS {int(rss) / 1024:.1f} MiB, {took:.1f} s"
        )


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[1].strip())
    parser.add_argument("--rounds", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--long", type=int, default=1_000_000)
    args = parser.parse_args(argv)
    print(f"CPython {sys.version.split()[0]}")
    with tempfile.TemporaryDirectory() as folder:
        cost(folder, args.rounds, args.repeat)
        flat(folder, args.long)


if __name__ == "__main__":
    main()
