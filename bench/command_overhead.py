#!/usr/bin/env python3
"""
What the ``orvane run`` command adds to a run of the same nodes.

    python bench/command_overhead.py [--rounds R] [--repeat K]

One graph file (a counter feeding NODES printers that write to the null
device) is run K times each way, interleaved, and the best time of each
way is compared with ``orvane.runtime.run`` of the same nodes:

    run          orvane.runtime.run(graph.build())        (the baseline)
    quiet        the command with --quiet: no node of its own
    plain        the command off a terminal: its round-counting node
    stats        the command with --stats --quiet: every operation timed

The report gives ns per round and each way's ratio to the baseline;
it never judges them. Standard error of the command's own lines goes
to the null device.

"""

import argparse
import contextlib
import os
import sys
import tempfile
import time

from orvane import cli, graphfile
from orvane.runtime import run


def graph_file(folder, nodes, rounds):
    text = (
        '[[node]]\nname = "source"\ncomponent = "orvane.lib.test.counter"\n'
        f"cfg = {{ rounds = {rounds} }}\n"
    )
    for i in range(nodes):
        text += (
            f'[[node]]\nname = "p{i}"\ncomponent = "orvane.lib.test.native.echosink"\n'
            f'cfg = {{ output = "{os.devnull}" }}\ninputs = "source"\n'
        )
    path = os.path.join(folder, f"graph-{nodes}.toml")
    with open(path, "w") as file:
        file.write(text)
    return graphfile.load(path)


WAYS = {
    "run": lambda graph: run(graph.build()),
    "quiet": lambda graph: cli.run_graph(graph, quiet=True),
    "plain": lambda graph: cli.run_graph(graph),
    "stats": lambda graph: cli.run_graph(graph, stats=True, quiet=True),
}


def measure(graph, repeat):
    best = {way: float("inf") for way in WAYS}
    with open(os.devnull, "w") as null, contextlib.redirect_stderr(null):
        for _ in range(repeat):
            for way, call in WAYS.items():
                start = time.perf_counter()
                call(graph)
                best[way] = min(best[way], time.perf_counter() - start)
    return best


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[1].strip())
    parser.add_argument("--rounds", type=int, default=20000)
    parser.add_argument("--repeat", type=int, default=7)
    parser.add_argument(
        "--nodes",
        default="0,1,10,100",
        help="printer counts, comma-separated (default: 0,1,10,100)",
    )
    args = parser.parse_args(argv)
    print(f"CPython {sys.version.split()[0]}, {args.rounds} rounds, best of {args.repeat}")
    print(f"{'printers':>8}  " + "  ".join(f"{way:>14}" for way in WAYS))
    with tempfile.TemporaryDirectory() as folder:
        for nodes in map(int, args.nodes.split(",")):
            best = measure(graph_file(folder, nodes, args.rounds), args.repeat)
            base = best["run"]
            cells = [
                f"{best[way] / args.rounds * 1e9:7.0f} ns {best[way] / base:4.2f}x" for way in WAYS
            ]
            print(f"{nodes:>8}  " + "  ".join(f"{cell:>14}" for cell in cells))
    print("(ns per round; the ratio is to orvane.runtime.run of the same nodes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
