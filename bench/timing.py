#!/usr/bin/env python3
"""
What timing costs a run, counted in clock reads, and the memory of a long
traced run.

    python bench/timing.py [--rounds R] [--repeat K]
    python bench/timing.py --memory      # peak RSS of traced runs, 10^6 and 10^7 node-steps

A graph of 100 trivial nodes (``orvane.runtime.Node`` over a component
whose operations do nothing) and a last node that ends it after R rounds
is run K times each way, interleaved, through ``orvane.runtime.run``; the
best time of each way counts:

    untimed      the nodes as they are
    stats        each wrapped in orvane._timing.Timed, as --stats does
    trace        the same with a trace buffer, drained into a file as it
                 fills, as --trace does (the file under a temporary folder)

Between the runs the clock read itself is timed (``clock_reads``, 10^6
reads in a native loop). The report gives ns per node-step for each way
and ``(timed - untimed) / clock read`` per node-step: the goals are at
most 1.5 clock reads for stats and 3 for the trace. It never judges them.

``--memory`` runs ``orvane run --quiet --trace FILE`` of the same graph
for 10^6 and 10^7 node-steps, each in a process of its own, and reports
their peak RSS: a trace written as the run goes keeps it flat.

"""

import argparse
import os
import subprocess
import sys
import tempfile
import textwrap
import time

NODES = 100

COMPONENT = textwrap.dedent("""
    def reset(runtime, cfg, inputs, state, outputs):
        pass

    def step(inputs, state, outputs):
        pass

    def finalize(runtime, cfg, inputs, state, outputs):
        pass
""")


def graph_text(rounds):
    text = "".join(f'[[node]]\nname = "n{i}"\ncomponent = "trivial"\n' for i in range(NODES))
    return (
        text + '[[node]]\nname = "end"\ncomponent = "orvane.lib.test.counter"\n'
        f"cfg = {{ rounds = {rounds} }}\n"
    )


def build(folder, rounds):
    from orvane import graphfile

    path = os.path.join(folder, f"graph-{rounds}.toml")
    with open(path, "w") as file:
        file.write(graph_text(rounds))
    return graphfile.load(path)


def measure(folder, rounds, repeat):
    import orvane.runtime
    from orvane import _timing
    from orvane.cli.timing import TRACE_CHUNK
    from orvane.cli.trace import _TraceWriter

    graph = build(folder, rounds)

    def untimed():
        return graph.build()

    def stats():
        nodes = graph.build()
        recorder = _timing.Recorder(len(nodes))
        return tuple(_timing.Timed(n, recorder, i) for i, n in enumerate(nodes))

    writers = []

    def trace():
        nodes = graph.build()
        names = [n.name for n in nodes]
        writer = _TraceWriter(os.path.join(folder, "trace.json"), graph, names)
        writers.append(writer)
        recorder = None

        def flush():
            writer.write(recorder.drain())

        recorder = _timing.Recorder(
            len(nodes), stats=False, capacity=TRACE_CHUNK, heads=writer.heads,
            instant_head=writer.instant_head, on_full=flush,
        )  # fmt: skip
        return tuple(_timing.Timed(n, recorder, i) for i, n in enumerate(nodes))

    ways = {"untimed": untimed, "stats": stats, "trace": trace}
    best = {way: float("inf") for way in ways}
    clock = float("inf")
    for _ in range(repeat):
        for way, make in ways.items():
            nodes = make()
            start = time.perf_counter()
            orvane.runtime.run(nodes)
            best[way] = min(best[way], time.perf_counter() - start)
            while writers:
                writers.pop().close(0, 0, None)
        taken, _ = _timing.clock_reads(1_000_000)
        clock = min(clock, taken / 1e6)
    return best, clock


def report(best, clock, rounds):
    steps = (NODES + 1) * rounds
    base = best["untimed"] / steps * 1e9
    print(f"python {sys.version.split()[0]}, {NODES}-node graph of trivial nodes, {rounds} rounds")
    print(f"clock read: {clock:.1f} ns")
    print(f"{'way':<8} {'ns/node-step':>13} {'added ns':>9} {'clock reads':>12}  goal")
    goals = {"stats": 1.5, "trace": 3.0}
    for way, seconds in best.items():
        per = seconds / steps * 1e9
        if way == "untimed":
            print(f"{way:<8} {per:>13.1f}")
            continue
        added = per - base
        print(f"{way:<8} {per:>13.1f} {added:>9.1f} {added / clock:>12.2f}  <= {goals[way]}")


def peak_rss_kib(command):
    proc = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0:
        raise SystemExit(f"{command} ended with status {proc.returncode}")
    return usage.ru_maxrss


def memory(folder):
    print(f"python {sys.version.split()[0]}: peak RSS of orvane run --trace, {NODES + 1} nodes")
    for steps in (10**6, 10**7):
        rounds = steps // (NODES + 1)
        path = os.path.join(folder, f"graph-{rounds}.toml")
        with open(path, "w") as file:
            file.write(graph_text(rounds))
        trace = os.path.join(folder, "trace.json")
        command = [sys.executable, "-m", "orvane", "run", "--quiet", "--trace", trace, path]
        start = time.perf_counter()
        rss = peak_rss_kib(command)
        took = time.perf_counter() - start
        size = os.path.getsize(trace)
        os.unlink(trace)
        print(
            f"{steps:>10,} node-steps: peak RSS {rss / 1024:7.1f} MiB,"
            f" trace {size / 2**20:7.1f} MiB, {took:.1f} s"
        )


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0].strip())
    parser.add_argument("--rounds", type=int, default=2000)
    parser.add_argument("--repeat", type=int, default=15)
    parser.add_argument("--memory", action="store_true")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        with open(os.path.join(folder, "trivial.py"), "w") as file:
            file.write(COMPONENT)
        sys.path.insert(0, folder)
        if args.memory:
            os.environ["PYTHONPATH"] = os.pathsep.join(
                [folder, *filter(None, [os.environ.get("PYTHONPATH")])]
            )
            memory(folder)
        else:
            best, clock = measure(folder, args.rounds, args.repeat)
            report(best, clock, args.rounds)


if __name__ == "__main__":
    main()
