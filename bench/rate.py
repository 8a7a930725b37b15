#!/usr/bin/env python3
"""
How well ``orvane.components.rate`` holds a graph at its rate, and what
holding it costs.

    python bench/rate.py [--seconds S] [--quick]

One graph of 10 Python components (a counter, seven nodes that each
add one to what the one before wrote, the rate node, and a probe that
notes the time and the rate node's figures) is run twice:

    1 kHz    for S seconds (10 by default): the rounds per second achieved
             against the target, and the lateness the rate node reports
             (the median of its windows' p50, the largest p99 and max)
    100 Hz   for S seconds: the process's CPU time over its wall time,
             the figure runtimes are compared by (a busy-waiting loop
             gives 1.0)

The report gives the figures and their ratios; it never judges them.
``--quick`` runs each for two seconds, only to show that it works.

"""

import argparse
import statistics
import sys
import time
import types

from orvane.components import rate
from orvane.lib.test import counter
from orvane.runtime import Node, run


def adder(key_in, key_out):
    """A small Python component: writes what it reads plus one."""

    def step(inputs, state, outputs):
        outputs[key_out] = inputs.get(key_in, 0) + 1

    return types.SimpleNamespace(reset=lambda *a: None, step=step, finalize=lambda *a: None)


def probe(marks, windows):
    """The last node: notes the time of the first and last round, and each window."""

    def step(inputs, state, outputs):
        now = time.monotonic()
        if marks[0] is None:
            marks[0] = now
        marks[1] = now
        figures = (inputs["rate_hz"], inputs["lateness_p50_s"], inputs["lateness_p99_s"])
        if figures[0] is not None and (not windows or windows[-1][:3] != figures):
            windows.append((*figures, inputs["lateness_max_s"]))

    return types.SimpleNamespace(reset=lambda *a: None, step=step, finalize=lambda *a: None)


def graph(hz, rounds, marks, windows):
    nodes = [Node(counter, {"rounds": rounds, "key": "n0"})]
    for i in range(7):
        nodes.append(Node(adder(f"n{i}", f"n{i + 1}"), inputs=nodes[-1].outputs))
    keeper = Node(rate, {"hz": hz})
    nodes.append(keeper)
    nodes.append(Node(probe(marks, windows), inputs=keeper.outputs))
    return nodes, keeper


def measure(hz, seconds):
    rounds = int(hz * seconds)
    marks, windows = [None, None], []
    nodes, keeper = graph(hz, rounds, marks, windows)
    wall, cpu = time.monotonic(), time.process_time()
    run(nodes)
    wall, cpu = time.monotonic() - wall, time.process_time() - cpu
    achieved = (rounds - 1) / (marks[1] - marks[0])
    return {
        "hz": hz,
        "rounds": rounds,
        "achieved": achieved,
        "cpu": cpu / wall,
        "p50": statistics.median(w[1] for w in windows) if windows else None,
        "p99": max(w[2] for w in windows) if windows else None,
        "max": max(w[3] for w in windows) if windows else None,
        "overruns": keeper.outputs["overruns"],
    }


def us(value):
    return "-" if value is None else f"{value * 1e6:.0f} us"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[1].strip())
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--quick", action="store_true", help="two seconds each")
    args = parser.parse_args(argv)
    seconds = 2.0 if args.quick else args.seconds
    print(f"CPython {sys.version.split()[0]}, 10 Python components, {seconds:g} s each")
    fast = measure(1000.0, seconds)
    print(
        f"1 kHz:  {fast['achieved']:.2f} rounds/s achieved, {fast['achieved'] / 1000:.4f}x the"
        f" target ({(fast['achieved'] / 1000 - 1) * 100:+.3f}%); lateness p50 {us(fast['p50'])},"
        f" p99 {us(fast['p99'])}, max {us(fast['max'])}; {fast['overruns']} overruns;"
        f" CPU/wall {fast['cpu']:.3f}"
    )
    slow = measure(100.0, seconds)
    print(
        f"100 Hz: {slow['achieved']:.3f} rounds/s achieved ({slow['achieved'] / 100:.4f}x);"
        f" CPU time over wall time {slow['cpu']:.4f} ({slow['cpu'] * 100:.2f}% of one core);"
        f" lateness p50 {us(slow['p50'])}, p99 {us(slow['p99'])}"
    )
    return 0


if __name__ == "__main__":
    sys.exit(main())
