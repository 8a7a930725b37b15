"""
The benchmarks, as one pyperf script.

bench/run.py runs this script: first once with --calibrate, which sizes
every benchmark (how many driver runs, printouts or single steps make one
value) and writes the sizes to a JSON file; then several times as a
pyperf Runner ("sweeps"), each sweep running every benchmark once in a
worker process of its own, in an order shuffled anew for every sweep, and
appending its values to one pyperf JSON file. The implementations thus
alternate all through the run, and a slow patch of the machine falls on
all of them alike.

Every value is in seconds per unit: per node-step for the drivers, per
printout for the printer, per single step (or bare wait) for the pause
loop.

"""

import argparse
import itertools
import json
import math
import os
import pprint
import random
import signal
import sys
import threading
import time
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import graphs  # noqa: E402

import orvane.signal  # noqa: E402

PRINTER_INPUTS = {"name": "sensor-3", "value": 21.5, "samples": [1, 2, 3, 5, 8]}


class Bench:
    """A benchmark: setup() -> (time_func(count) -> seconds, units per count)."""

    def __init__(self, name, setup):
        self.name = name
        self.setup = setup


def timed_runs(graph, call):
    """time_func(count): `count` complete runs of `graph` by call(graph), each
    re-armed first, outside the timed part."""
    clock = time.perf_counter

    def time_func(count):
        total = 0.0
        for _ in itertools.repeat(None, count):
            graph.rearm()
            t0 = clock()
            call(graph)
            total += clock() - t0
        return total

    return time_func


# ---------------------------------------------------------------------------
# The drivers


def driver_setup(impl, step_kind, result_kind, n, quick):
    def setup():
        graph = graphs.Graph(n, step_kind, result_kind, graphs.rounds_for(n, quick))
        call = graphs.make_call(impl)
        graph.check(call, graphs.run_result(impl), impl)
        return timed_runs(graph, call), graph.node_steps

    return setup


# ---------------------------------------------------------------------------
# Graphs built with orvane.runtime.Node, run by the native driver

NODE_GRAPH_SIZE = 100


def node_graph_setup(kind, n, quick):
    def setup():
        graph = graphs.NodeGraph(n, kind, graphs.rounds_for(n, quick))
        call = graphs.make_call("native")
        graph.check(call, orvane.signal.exit_ok, "native")
        return timed_runs(graph, call), graph.node_steps

    return setup


# A graph of printers: PRINTER_NODES echosink nodes through Node, each
# printing PRINTER_INPUTS at every round, and a last node that ends the run
# at round R. Timed per printout.
PRINTER_NODES = 10


def printer_rounds(quick):
    return graphs.rounds_for(PRINTER_NODES, quick)


def printer_graph_setup(quick):
    def setup():
        from orvane.lib.test.native import echosink
        from orvane.runtime import Node

        rounds = printer_rounds(quick)
        printers = [
            Node(echosink, {"output": os.devnull}, inputs=PRINTER_INPUTS)
            for _ in range(PRINTER_NODES)
        ]
        graph = graphs.NodeGraph(1, "node-none", rounds, lead=printers)
        call = graphs.make_call("native")
        graph.check(call, orvane.signal.exit_ok, "native, after %d printers," % PRINTER_NODES)
        return timed_runs(graph, call), PRINTER_NODES * rounds

    return setup


# ---------------------------------------------------------------------------
# A whole run of a graph that ends at once: orvane.runtime.run against the
# driver alone. One node, whose first step returns exit_ok.


class _EndsAtOnce:
    def reset(self):
        return ()

    def step(self):
        return (orvane.signal.exit_ok,)

    def finalize(self):
        return ()


def short_run_setup(way):
    def setup():
        if way == "runtime":
            from orvane.runtime import run as call
        else:
            run_with_retry = graphs.load_driver("native")

            def call(nodes):
                return run_with_retry(nodes, [])

        nodes = (_EndsAtOnce(),)
        if call(nodes) is not orvane.signal.exit_ok:
            raise AssertionError("the 1-node graph did not end by exit_ok")
        clock = time.perf_counter

        def time_func(count):
            t0 = clock()
            for _ in itertools.repeat(None, count):
                call(nodes)
            return clock() - t0

        return time_func, 1

    return setup


# ---------------------------------------------------------------------------
# The printer


def printer_setup(way, style):
    def setup():
        from orvane.lib.test.native import echosink

        state = {}
        cfg = {"output": os.devnull}
        if style == "pretty":
            cfg["pretty"] = True
        echosink.reset(None, cfg, None, state, None)
        stream = state["stream"]
        inputs = PRINTER_INPUTS
        clock = time.perf_counter

        if way == "echosink":
            step = echosink.step

            def time_func(count):
                t0 = clock()
                for _ in itertools.repeat(None, count):
                    step(inputs, state, None)
                return clock() - t0
        elif style == "plain":
            printer = print

            def time_func(count):
                t0 = clock()
                for _ in itertools.repeat(None, count):
                    printer(inputs, file=stream)
                return clock() - t0
        else:
            printer = pprint.pprint

            def time_func(count):
                t0 = clock()
                for _ in itertools.repeat(None, count):
                    printer(inputs, stream=stream)
                return clock() - t0

        return time_func, 1

    return setup


# ---------------------------------------------------------------------------
# Named inputs: a read of one entry through an Inputs view, against the
# same read of the source's dict. Each value is ten reads in a loop.

INPUT_READS = 10


def inputs_setup(way):
    def setup():
        from orvane.runtime import Inputs

        source = types.SimpleNamespace(name="source", outputs={"count": 1, "limit": 2})
        if way == "view":
            inputs = Inputs({"count": (source, "count"), "raw": source}, node="reader")
        else:
            inputs = source.outputs
        clock = time.perf_counter

        def time_func(count):
            t0 = clock()
            for _ in itertools.repeat(None, count):
                inputs["count"]
                inputs["count"]
                inputs["count"]
                inputs["count"]
                inputs["count"]
                inputs["count"]
                inputs["count"]
                inputs["count"]
                inputs["count"]
                inputs["count"]
            return clock() - t0

        return time_func, 1

    return setup


# ---------------------------------------------------------------------------
# The pause loop
#
# The worker blocks control_pause and control_step, so that they stay pending
# for signal.sigwait. The graph is one node: its reset sends the first step
# signal to its own thread, and each of its steps sends the next one, so a
# driver that starts paused (control_pause in list_signal) single-steps back
# to back; the count-th step returns exit_ok instead, which ends the pause
# and the run. The bare round trip is the same send followed by the same
# wait, in a plain loop.


def _block_control_signals():
    signal.pthread_sigmask(
        signal.SIG_BLOCK, {orvane.signal.control_pause, orvane.signal.control_step}
    )


def _check_nothing_pending():
    pending = signal.sigpending() & {orvane.signal.control_pause, orvane.signal.control_step}
    if pending:
        raise AssertionError("signals left pending: %r" % (pending,))


def pause_setup(impl):
    def setup():
        _block_control_signals()
        kill = signal.pthread_kill
        tid = threading.get_ident()
        sig_pause = orvane.signal.control_pause
        sig_step = orvane.signal.control_step
        clock = time.perf_counter

        if impl == "sigwait":
            wait = signal.sigwait
            wait_set = [sig_pause, sig_step]

            def time_func(count):
                t0 = clock()
                for _ in itertools.repeat(None, count):
                    kill(tid, sig_step)
                    wait(wait_set)
                return clock() - t0

            return time_func, 1

        driver = graphs.load_driver(impl)
        exit_ok = (orvane.signal.exit_ok,)
        todo = [0]
        left = 0

        def reset():
            nonlocal left
            left = todo[0]
            kill(tid, sig_step)
            return ()

        def step():
            nonlocal left
            left -= 1
            if left:
                kill(tid, sig_step)
                return ()
            return exit_ok

        def finalize():
            return ()

        tup_node = (graphs.Node(step, reset, finalize),)

        def time_func(count):
            todo[0] = count
            t0 = clock()
            result = driver(tup_node, [sig_pause])
            elapsed = clock() - t0
            if result is not orvane.signal.exit_ok or left != 0:
                raise AssertionError("pause run ended with %r, %d steps left" % (result, left))
            _check_nothing_pending()
            return elapsed

        return time_func, 1

    return setup


# ---------------------------------------------------------------------------


def all_benchmarks(quick, sizes=graphs.SIZES):
    benches = []
    for step_kind in graphs.STEP_KINDS:
        for result_kind in graphs.RESULT_KINDS:
            for n in sizes:
                for impl in graphs.IMPLS:
                    name = "driver/%s/%s-%s/%d" % (impl, step_kind, result_kind, n)
                    benches.append(
                        Bench(name, driver_setup(impl, step_kind, result_kind, n, quick))
                    )
    for kind in graphs.NODE_KINDS:
        benches.append(
            Bench(
                "node/%s/%d" % (kind, NODE_GRAPH_SIZE),
                node_graph_setup(kind, NODE_GRAPH_SIZE, quick),
            )
        )
    for style in ("plain", "pretty"):
        for way in ("echosink", "direct"):
            benches.append(Bench("printer/%s/%s" % (way, style), printer_setup(way, style)))
    benches.append(Bench("printer/node-graph/plain", printer_graph_setup(quick)))
    for way in ("runtime", "driver"):
        benches.append(Bench("run/%s/1" % way, short_run_setup(way)))
    for way in ("view", "dict"):
        benches.append(Bench("inputs/%s/entry" % way, inputs_setup(way)))
    for impl in ("native", "python", "sigwait"):
        benches.append(Bench("pause/" + impl, pause_setup(impl)))
    return benches


def calibrate(benches, target, out):
    """Units per value: the count that makes one value last about `target`."""
    counts = {}
    for bench in benches:
        time_func, _ = bench.setup()
        time_func(1)
        count = 1
        while True:
            elapsed = time_func(count)
            if elapsed >= target / 4 or count >= 1 << 24:
                break
            count *= 2
        counts[bench.name] = max(1, math.ceil(count * target / max(elapsed, 1e-9)))
        print("calibrated %-36s %8d per value" % (bench.name, counts[bench.name]), flush=True)
    with open(out, "w") as f:
        json.dump(counts, f, indent=1, sort_keys=True)


def main():
    pre = argparse.ArgumentParser(add_help=False)
    pre.add_argument("--quick", action="store_true")
    pre.add_argument("--calibrate", metavar="FILE")
    pre.add_argument("--target", type=float, default=0.02)
    pre.add_argument("--sizes", type=parse_sizes, default=graphs.SIZES)
    opts, rest = pre.parse_known_args()

    benches = all_benchmarks(opts.quick, opts.sizes)
    if opts.calibrate:
        calibrate(benches, opts.target, opts.calibrate)
        return

    import pyperf

    def add_cmdline_args(cmd, args):
        cmd.extend(
            (
                "--counts",
                args.counts,
                "--sweep",
                str(args.sweep),
                "--sizes",
                ",".join(map(str, args.sizes)),
            )
        )
        if args.quick:
            cmd.append("--quick")

    runner = pyperf.Runner(add_cmdline_args=add_cmdline_args)
    runner.argparser.add_argument("--counts", required=True)
    runner.argparser.add_argument("--sweep", type=int, default=0)
    runner.argparser.add_argument("--quick", action="store_true")
    runner.argparser.add_argument("--sizes", type=parse_sizes, default=graphs.SIZES)
    args = runner.parse_args()
    with open(args.counts) as f:
        counts = json.load(f)

    # The same shuffle in the runner and in its workers: the worker task
    # number indexes this order.
    random.Random(args.sweep).shuffle(benches)
    for bench in benches:
        count = counts[bench.name]
        state = {}

        def time_func(loops, bench=bench, count=count, state=state):
            if "run" not in state:
                state["run"] = bench.setup()[0]
            return state["run"](loops * count)

        # Units per count, known without running the setup in the runner.
        runner.bench_time_func(
            bench.name, time_func, inner_loops=count * units_of(bench.name, opts.quick)
        )


def parse_sizes(text):
    """The graph sizes of the driver benchmarks, from a list such as 1,10,100."""
    sizes = tuple(int(part) for part in text.split(",") if part.strip())
    if not sizes or min(sizes) < 1:
        raise argparse.ArgumentTypeError("graph sizes are positive integers: %r" % text)
    return sizes


def units_of(name, quick):
    if name.startswith(("driver/", "node/")):
        n = int(name.rsplit("/", 1)[1])
        return n * graphs.rounds_for(n, quick)
    if name == "printer/node-graph/plain":
        return PRINTER_NODES * printer_rounds(quick)
    if name.startswith("inputs/"):
        return INPUT_READS
    return 1


if __name__ == "__main__":
    main()
