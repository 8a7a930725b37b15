"""
One run of a graph as the command watches it: ``run_graph`` builds the
checked graph's nodes, adds the command's own (``nodes``) and the
timing (``timing``), runs them with ``orvane.runtime.run`` and turns how
the run ended into the exit status and its last line.

``_Session`` keeps the run's state (rounds done, paused, times) and
says what happens; the terminal is ``terminal``'s, the signals
``ownership``'s, the statuses ``status``'s.

"""

from __future__ import annotations

import dataclasses
import os
import signal
import sys
import time
from collections.abc import Callable, Sequence
from typing import Any

import orvane.runtime
import orvane.signal
from orvane import graphfile
from orvane.cli.failure import print_cleanup_failures, print_failure
from orvane.cli.logs import logging_to, open_file
from orvane.cli.nodes import _Rounds, _Watched
from orvane.cli.ownership import _hold, _Terminated
from orvane.cli.status import (
    STATUS_BROKEN_PIPE,
    STATUS_FAILED,
    STATUS_INTERRUPTED,
    STATUS_INVALID,
    STATUS_TERMINATED,
    exit_status,
)
from orvane.cli.streams import _silence_stdout
from orvane.cli.terminal import _Console, _is_foreground_terminal, _rounds, _Watching
from orvane.cli.timing import TimingOptions, _Timing

#: What gives the nodes that watch a graph's nodes, added at its end.
Observers = Callable[[tuple[Any, ...]], Sequence[Any]]


def run_graph(
    graph: graphfile.Graph,
    *,
    prog: str = "orvane",
    paused: bool = False,
    max_rounds: int | None = None,
    delay: float = 0.0,
    quiet: bool = False,
    stats: bool = False,
    log_level: str = "WARNING",
    log_file: str | None = None,
    finalize_on_error: bool = True,
    full_traceback: bool = False,
    timing: TimingOptions | None = None,
    observers: Observers | None = None,
) -> int:
    """
    Build and run the checked ``graph`` (an ``orvane.graphfile.Graph``)
    as the ``orvane run`` command does; return the exit status.

    ``prog`` starts every line the command writes to standard error.
    ``observers``, given the graph's nodes, gives nodes of its own to
    add after the command's (a recording, a replay's comparison).
    The ``orvane`` logger (every node's logger under it) is set to
    ``log_level`` for the run; its records go to standard error (not
    with ``quiet``) and, when ``log_file`` names one, to that file.

    A node that raises ends the run with status 1: its note (the node,
    the operation, the round) is printed, then its traceback without the
    runtime's frames (every frame with ``full_traceback``), then any
    failure of a finalize that ran after it. Unless ``finalize_on_error``
    is false, every node that was reset is finalized first.

    ``timing`` says what of the run is timed (``stats`` true alone is
    ``TimingOptions(stats=True)``); without either, nothing is.

    For the length of the call (of the process, under ``command``) the
    process's SIGTERM, SIGUSR1 and SIGUSR2 are held: a control signal sent
    before the run is acted on at its first round, one sent after it is
    ignored; a SIGTERM outside the run ends the graph with status 143,
    before any node is reset or after every node was finalized (see
    ``orvane.runtime.run`` for one during the run). Called on its own, it
    puts the previous handlers back as it returns, and a SIGTERM that it
    noted without ending with 143 is then raised again.

    """
    is_taken = _hold.take(prog)
    status = None
    try:
        status = _run_graph(
            graph,
            prog=prog,
            paused=paused,
            max_rounds=max_rounds,
            delay=delay,
            quiet=quiet,
            timing=timing if timing is not None else TimingOptions(stats=stats),
            log_level=log_level,
            log_file=log_file,
            finalize_on_error=finalize_on_error,
            full_traceback=full_traceback,
            observers=observers,
        )
    finally:
        if is_taken and _hold.give_back() and status != STATUS_TERMINATED:
            signal.raise_signal(signal.SIGTERM)
    return status


def _run_graph(
    graph: graphfile.Graph,
    *,
    prog: str,
    paused: bool,
    max_rounds: int | None,
    delay: float,
    quiet: bool,
    timing: TimingOptions,
    log_level: str,
    log_file: str | None,
    finalize_on_error: bool,
    full_traceback: bool,
    observers: Observers | None = None,
) -> int:
    session = _Session(prog, quiet=quiet, max_rounds=max_rounds, delay=delay, stats=timing.is_timed)
    try:
        file = None if log_file is None else open_file(log_file)
    except OSError as exc:
        session.console.say(f"--log-file {log_file}: {exc.strerror or exc}")
        return STATUS_INVALID
    with logging_to(session.console, log_level, file, quiet=quiet):
        return _run_built(
            graph,
            session,
            paused=paused,
            timing=timing,
            finalize_on_error=finalize_on_error,
            full_traceback=full_traceback,
            observers=observers,
        )


def _run_built(
    graph: graphfile.Graph,
    session: _Session,
    *,
    paused: bool,
    timing: TimingOptions,
    finalize_on_error: bool,
    full_traceback: bool,
    observers: Observers | None = None,
) -> int:
    nodes: tuple[Any, ...] = graph.build()
    # Nodes that watch the graph's own (a recording): after the command's.
    watching = () if observers is None else tuple(observers(nodes))
    # Timing: the graph's nodes wrapped, the trace file opened before
    # anything runs; the live view only where there is a status line.
    if not session.is_status and timing.top:
        timing = dataclasses.replace(timing, top=False)
    if timing.is_timed:
        try:
            session.timing = _Timing(timing, graph, nodes)
        except OSError as exc:
            session.console.say(f"cannot write the trace {timing.trace}: {exc.strerror or exc}")
            return STATUS_INVALID
        nodes = session.timing.nodes
    session.graph_path = graph.path
    nodes = (*session.wrap(nodes), *watching)
    quiet = session.quiet
    _hold.quiet = quiet
    # Until the run takes SIGTERM over, one raises _Terminated (nothing has
    # been reset yet); while the terminal is set up or given back, and
    # after the run, it is noted.
    _hold.phase = "note"
    sig = None
    try:
        with session.watching():
            with _hold.raising():
                session.announce(graph)
                session.started = time.monotonic()
                try:
                    sig = orvane.runtime.run(
                        nodes,
                        paused=paused,
                        on_pause=session.on_pause,
                        on_release=session.on_release,
                        finalize_on_error=finalize_on_error,
                    )
                finally:
                    session.ended = time.monotonic()
                    _hold.after_run()
        session.report(sig)
        status = exit_status(sig)
    except KeyboardInterrupt as interrupt:
        # Its finalizes ran (unless --no-finalize-on-error), cut short if a
        # second Ctrl-C came during them; the line says which were left.
        cut = getattr(interrupt, "not_finalized", None) is not None
        session.say_interrupted("; finalize was cut short" if cut else "")
        print_cleanup_failures(interrupt, session.stream, session.prog, full=full_traceback)
        return STATUS_INTERRUPTED
    except BrokenPipeError:
        # Most often standard output piped into a reader that has had
        # enough (| head): end quietly, as the shell's tools do.
        _silence_stdout()
        finalized = "every node finalized" if finalize_on_error else "no node finalized"
        session.say(
            f"a pipe the graph writes to was closed after {_rounds(session.count)};"
            f" the run ends there ({finalized})"
        )
        return STATUS_BROKEN_PIPE
    except _Terminated as exc:
        if _is_interrupt(exc):
            # A stop (q, kill) that a Ctrl-C then cut short: the SIGTERM
            # the run had not finished acting on came back as it ended.
            session.say_interrupted()
            return STATUS_INTERRUPTED
        session.say(
            "stopped by SIGTERM before the graph ran"
            if session.started is None
            else f"stopped by SIGTERM after {_rounds(session.count)}"
        )
        return STATUS_TERMINATED
    except Exception as exc:  # a node raised: its place, its traceback, status 1
        print_failure(exc, session.stream, session.prog, full=full_traceback)
        session.say(
            f"the run failed after {_rounds(session.count)}; "
            + (
                "every node that was reset is finalized"
                if finalize_on_error
                else "no node finalized (--no-finalize-on-error)"
            )
        )
        status = STATUS_FAILED
    finally:
        _hold.after_run()
        if session.timing is not None:
            session.timing.finish(session, sig)
    if _hold.is_terminated and status != STATUS_TERMINATED:
        session.say(f"stopped by SIGTERM after {_rounds(session.count)}")
        status = STATUS_TERMINATED
    return status


class _Session:
    """
    One run as the command watches it: the rounds done, pause state,
    messages and status line on standard error, keys on the terminal.

    """

    def __init__(
        self, prog: str, *, quiet: bool, max_rounds: int | None, delay: float, stats: bool
    ) -> None:
        self.prog = prog
        self.pid = os.getpid()
        self.quiet = quiet
        self.max_rounds = max_rounds
        self.delay = delay
        self.count = 0
        self.is_paused = False
        self.is_limit = False
        self.started: float | None = None
        self.ended: float | None = None
        self.stream = sys.stderr
        self.is_status = not quiet and _is_foreground_terminal(self.stream)
        self.is_keys = _is_foreground_terminal(sys.stdin)
        self.console = _Console(self.stream, prog, is_status=self.is_status)
        self.noted: dict[str, set[int]] = {"reset": set(), "finalize": set()}
        self.watched: tuple[Any, ...] = ()
        self.is_stop_said = False
        self.timing: _Timing | None = None
        self.graph_path: object = None
        # Without a need for them, the graph runs with no node of ours.
        self.is_counting = not quiet or stats or max_rounds is not None or bool(delay)

    # The graph as run: the file's nodes (watched, when the command says
    # how the run ended), then the command's own.

    def wrap(self, nodes: tuple[Any, ...]) -> tuple[Any, ...]:
        if not self.quiet:
            nodes = tuple(_Watched(node, self.noted) for node in nodes)
            self.watched = nodes
        if self.is_counting or self.is_status:
            nodes = (*nodes, _Rounds(self))
        return nodes

    # Messages.

    def say(self, text: str) -> None:
        if not self.quiet:
            self.console.say(text)

    def announce(self, graph: graphfile.Graph) -> None:
        n = len(graph.nodes)
        self.say(f"process {self.pid} runs {graph.path} ({n} node{'s' if n != 1 else ''})")
        if self.is_keys:
            self.say("keys: space pauses and releases, s steps one round, q stops")
            return
        pid = self.pid
        self.say(f"  pause:    kill -USR1 {pid}")
        self.say(f"  step:     kill -USR2 {pid}   (one round while paused)")
        self.say(f"  release:  kill -USR1 {pid}")
        self.say(f"  stop:     kill {pid}   (every node finalized; Ctrl-C interrupts)")

    def on_pause(self) -> None:
        self.is_paused = True
        where = "before the first round" if self.count == 0 else f"after round {self.count}"
        if self.is_keys:
            how = "s steps one round, space releases"
        else:
            how = f"kill -USR2 {self.pid} steps one round, kill -USR1 {self.pid} releases"
        self.say(f"paused {where}; {how}")
        if self.timing is not None:
            self.timing.on_pause()
        self.console.draw_status(self)

    def on_release(self) -> None:
        self.is_paused = False
        self.console.on_release()
        if self.timing is not None:
            self.timing.on_release()
        self.say("released")
        self.console.draw_status(self)

    def report(self, sig: object) -> None:
        if self.is_limit:
            self.say(f"reached --max-rounds {self.max_rounds}")
        if self.is_counting:
            # The command counts a round at its end; exit_halt ends the
            # graph in the middle of a pass, which it never sees the end of.
            cut = (
                " (exit_halt cut the pass in progress short)"
                if sig == getattr(orvane.signal, "exit_halt", None)
                else ""
            )
            self.say(f"the graph ended with {sig!r} after {_rounds(self.count)}{cut}")
        else:
            self.say(f"the graph ended with {sig!r}")

    def say_interrupted(self, cut: str = "") -> None:
        """The last line of a run that Ctrl-C ended: what was finalized."""
        stopping = " while it stopped" if _hold.is_terminated or self.is_stop_said else ""
        self.say(f"interrupted after {_rounds(self.count)}{stopping}{cut}; {self.finalized()}")

    def finalized(self) -> str:
        """Which of the nodes whose reset ran were finalized."""
        reset = [node for node in self.watched if id(node) in self.noted["reset"]]
        left = [node.name for node in reset if id(node) not in self.noted["finalize"]]
        if not left:
            return "every node finalized" if reset else "no node finalized"
        if len(left) == len(reset):
            return "no node finalized"
        return "not finalized: " + ", ".join(repr(name) for name in left)

    # Watching: status line and keys for the length of the run.

    def watching(self) -> _Watching:
        return _Watching(self)


def _is_interrupt(exc: BaseException) -> bool:
    """Whether ``exc`` came while a KeyboardInterrupt was unwinding."""
    seen: set[int] = set()
    context = exc.__context__
    while context is not None and id(context) not in seen:
        if isinstance(context, KeyboardInterrupt):
            return True
        seen.add(id(context))
        context = context.__context__
    return False
