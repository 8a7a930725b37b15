"""
    An example graph: a counter source node feeding a printer node.

    ``python -m orvane.demo`` counts rounds and prints the counter's
    outputs once a round until the counter ends the graph with
    ``orvane.signal.exit_ok``. The process id and the ``kill`` commands
    that pause, single-step and release the graph are printed to standard
    error, which also reports pauses and how the run ended; standard
    output carries only the data. ``--help`` lists the options.

    Exit status: 0 for exit_ok, 1 for exit_error (or a file that cannot
    be written), 2 for a usage error, 3 for exit_halt, 4 for
    exit_ex_controlled, 5 for exit_ex_immediate. Ctrl-C ends the run
    with KeyboardInterrupt.

"""

import argparse
import os
import signal
import sys
import time

import orvane.signal
from orvane.lib.test import counter
from orvane.lib.test.native import echosink
from orvane.runtime import Node, run

_PROG = "python -m orvane.demo"


class _Pace:
    """
    The demo's last node: makes each round's printout visible at once and
    waits the delay before the next round.

    """

    def __init__(self, state_printer, delay):
        self._state_printer = state_printer
        self._delay = delay

    def _flush(self):
        stream = self._state_printer.get("stream")
        if stream is not None:
            stream.flush()

    def reset(self, runtime, cfg, inputs, state, outputs):
        return ()

    def step(self, inputs, state, outputs):
        self._flush()
        if self._delay:
            time.sleep(self._delay)
        return ()

    def finalize(self, runtime, cfg, inputs, state, outputs):
        self._flush()
        return ()


def _count(text):
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"must not be negative: {text}")
    return value


def _seconds(text):
    value = float(text)
    if not value >= 0:
        raise argparse.ArgumentTypeError(f"must be a number of seconds >= 0: {text}")
    return value


def _parse(argv):
    parser = argparse.ArgumentParser(
        prog=_PROG,
        description="Run an example graph (a counter feeding a printer) that"
                    " can be paused, single-stepped and released with kill.")
    parser.add_argument("--rounds", type=_count, default=60, metavar="N",
                        help="end the graph after N rounds (default: 60)")
    parser.add_argument("--delay", type=_seconds, default=1.0, metavar="SECONDS",
                        help="wait between rounds (default: 1)")
    parser.add_argument("--output", default="stdout", metavar="OUTPUT",
                        help='where the printer writes: "stdout" (default),'
                             ' "stderr" or a file path')
    parser.add_argument("--pretty", action="store_true",
                        help="pretty-print the data")
    parser.add_argument("--paused", action="store_true",
                        help="pause before the first round")
    return parser.parse_args(argv)


def _say(text):
    print(f"orvane.demo: {text}", file=sys.stderr, flush=True)


def _status(sig):
    s = orvane.signal
    for status, value in ((0, s.exit_ok), (1, s.exit_error), (3, s.exit_halt),
                          (4, s.exit_ex_controlled), (5, s.exit_ex_immediate)):
        if sig == value:
            return status
    return 1


def main(argv=None):
    """
    Run the demo graph with the command-line arguments ``argv``; return
    the exit status.

    """
    args = _parse(argv)
    pid = os.getpid()
    # Hold the control signals from here on: a kill sent as soon as the
    # lines below appear must not meet their default action, which ends
    # the process. The run takes them when it starts.
    signal.pthread_sigmask(
        signal.SIG_BLOCK, {orvane.signal.control_pause, orvane.signal.control_step})

    source = Node(counter, {"rounds": args.rounds}, name="counter")
    printer = Node(echosink, {"output": args.output, "pretty": args.pretty},
                   inputs=source.outputs, name="printer")
    pace = Node(_Pace(printer.state, args.delay), name="pace")

    def on_pause():
        _say(f"paused after round {source.state['count']};"
             f" kill -USR2 {pid} steps one round, kill -USR1 {pid} releases")

    def on_release():
        _say("released")

    _say(f"process {pid} runs {args.rounds} rounds, {args.delay:g} s apart")
    _say(f"  pause:    kill -USR1 {pid}")
    _say(f"  step:     kill -USR2 {pid}   (one round while paused)")
    _say(f"  release:  kill -USR1 {pid}")
    _say(f"  stop:     Ctrl-C or kill -INT {pid}")
    try:
        sig = run((source, printer, pace), paused=args.paused,
                  on_pause=on_pause, on_release=on_release)
    except OSError as exc:
        _say(f"cannot print to {args.output!r}: {exc}")
        return 1
    finally:
        stream = printer.state.get("stream")
        if stream is not None and stream not in (sys.stdout, sys.stderr):
            stream.close()
    _say(f"the graph ended with {sig!r} after {source.state['count']} rounds")
    return _status(sig)


if __name__ == "__main__":
    sys.exit(main())
