"""
The ``orvane`` command: check and run a graph file.

``orvane run GRAPH.toml`` builds the file's nodes with
``orvane.runtime.Node`` and runs them with ``orvane.runtime.run``;
``orvane check GRAPH.toml`` only checks the file and prints the graph
as a table. ``python -m orvane`` is the same command. See
``orvane.graphfile`` for the file format and ``orvane run --help`` for
the options.

Standard output carries only what the nodes print. On standard error
the command says how the run goes: on a terminal, a status line
redrawn in place (running or paused, rounds done, rounds per second,
time) and the keys space (pause, release), ``s`` (one round while
paused) and ``q`` (stop), which send the process the same signals as
``kill``; with standard input off a terminal, the ``kill`` commands
that do the same.

"""

from __future__ import annotations

import argparse
import atexit
import contextlib
import math
import os
import select
import signal
import sys
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from types import FrameType
from typing import IO, Any, Literal

import orvane
import orvane.runtime
import orvane.signal
from orvane import graphfile

__all__ = ["main", "command", "run_graph", "exit_status"]

EPILOG = """\
exit status:
  0    the graph ended with exit_ok (also at the --max-rounds limit)
  1    the graph ended with exit_error, or a node raised (traceback shown)
  2    usage error, or a graph file that cannot be run (nothing ran)
  3    exit_halt
  4    exit_ex_controlled
  5    exit_ex_immediate
  130  Ctrl-C (SIGINT): the run was interrupted, no node finalized
  141  a pipe the graph writes to was closed (orvane run ... | head), or the
       one orvane check prints its table to
  143  stopped by SIGTERM (kill PID, or the key q), or SIGHUP (the terminal
       closed): every node finalized

while a graph runs:
  kill -USR1 PID   pauses a running graph, releases a paused one (key: space)
  kill -USR2 PID   runs one round of a paused graph (key: s)
  kill PID         stops it after the round in progress (key: q)
"""

#: The same, for a command that has no --max-rounds (the demo).
EPILOG_WITHOUT_LIMIT = EPILOG.replace(" (also at the --max-rounds limit)", "", 1)

# Deciding signal -> exit status, by the name of the signal in
# orvane.signal, read at each use like everything else of the vocabulary.
_STATUSES = (
    ("exit_ok", 0),
    ("exit_error", 1),
    ("exit_halt", 3),
    ("exit_ex_controlled", 4),
    ("exit_ex_immediate", 5),
    ("exit_stopped", 143),
)
STATUS_INVALID = 2
STATUS_INTERRUPTED = 130
STATUS_TERMINATED = 143
STATUS_BROKEN_PIPE = 141

# The signals the command's own threads never take: the process's
# control signals go to the main thread, where the run waits for them.
_SIGNALS_MAIN = {
    signal.SIGINT,
    signal.SIGTERM,
    signal.SIGHUP,
    orvane.signal.control_pause,
    orvane.signal.control_step,
}


def exit_status(sig: object) -> int:
    """
    The command's exit status for the deciding signal ``sig``.

    """
    for name, status in _STATUSES:
        value = getattr(orvane.signal, name, None)
        if value is not None and sig == value:
            return status
    return 1


def parse_count(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if value < 0:
        raise argparse.ArgumentTypeError(f"expected a whole number >= 0, not {text!r}")
    return value


def parse_seconds(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not (value >= 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"expected a finite number of seconds >= 0, not {text!r}")
    if value > threading.TIMEOUT_MAX:
        # The longest wait the interpreter can make.
        raise argparse.ArgumentTypeError(
            f"expected at most {int(threading.TIMEOUT_MAX)} seconds, not {text!r}"
        )
    return value


def add_run_options(parser: argparse.ArgumentParser) -> None:
    """
    The options of ``orvane run``. (The demo has options of its own,
    with its own defaults; it shares only their parsers.)

    """
    parser.add_argument("--paused", action="store_true", help="pause before the first round")
    parser.add_argument(
        "--max-rounds",
        type=parse_count,
        metavar="N",
        help="end the graph after N rounds in all, resets included (0:"
        " after the reset pass), as a node returning exit_ok would:"
        " the round completes, every node is finalized, exit status 0",
    )
    parser.add_argument(
        "--delay",
        type=parse_seconds,
        default=0.0,
        metavar="SECONDS",
        help="wait SECONDS after every round, and flush standard"
        " output, to watch a graph or pause it by hand"
        " (default: 0)",
    )
    parser.add_argument(
        "--quiet",
        action="store_true",
        help="say nothing on standard error: no status line, no messages (the keys still work)",
    )
    parser.add_argument(
        "--stats",
        action="store_true",
        help="time every operation of every node and print a table at the end (standard error)",
    )


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="orvane",
        description="Check and run a graph described in a TOML file.\n"
        "The file format: python -m pydoc orvane.graphfile, or the README.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {orvane.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    run = commands.add_parser(
        "run",
        help="run a graph file",
        description="Run a graph file until its nodes end it.",
        epilog=EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    run.add_argument("graph", metavar="GRAPH.toml", help="the graph file")
    add_run_options(run)
    check = commands.add_parser(
        "check",
        help="check a graph file and print its nodes",
        description="Check a graph file (its keys, names, inputs and components)"
        " without running anything, and print the graph as a table."
        " Exit status 0 for a file that can be run, 2 otherwise.",
    )
    check.add_argument("graph", metavar="GRAPH.toml", help="the graph file")
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    """
    Run the ``orvane`` command with the arguments ``argv`` (default: the
    process's); return the exit status.

    The command is its process's: from this call on to the process's end
    it holds SIGTERM, SIGHUP, SIGUSR1 and SIGUSR2 (see ``command``), so
    that no ``kill`` it says how to send ends it by the signal's default
    action.

    """
    return command("orvane", lambda: _main(argv))


def _main(argv: Sequence[str] | None) -> int:
    args = _parser().parse_args(argv)
    _hold.quiet = getattr(args, "quiet", False)
    try:
        graph = graphfile.load(args.graph)
    except graphfile.GraphFileError as exc:
        report_invalid(exc)
        return STATUS_INVALID
    if args.command == "check":
        try:
            _print_table(graph)
            if sys.stdout is not None:
                sys.stdout.flush()
        except BrokenPipeError:
            # orvane check ... | head: the reader has had enough.
            _silence_stdout()
            return STATUS_BROKEN_PIPE
        return 0
    return run_graph(
        graph,
        prog="orvane",
        paused=args.paused,
        max_rounds=args.max_rounds,
        delay=args.delay,
        quiet=args.quiet,
        stats=args.stats,
    )


def report_invalid(exc: graphfile.GraphFileError) -> None:
    """
    Write the faults of a ``graphfile.GraphFileError`` to standard error.

    """
    try:
        sys.stderr.write(f"{exc}\n")
        sys.stderr.flush()
    except (OSError, ValueError, AttributeError):
        pass


def command(prog: str, body: Callable[[], int]) -> int:
    """
    Call ``body()`` as the whole of a command's process (``orvane``, the
    demo) and return its exit status; ``prog`` starts the lines it writes.

    From the call on to the process's end the command holds SIGTERM,
    SIGHUP, SIGUSR1 and SIGUSR2: a pause or step request sent before the
    run is acted on at its first round, one sent after it is ignored; a
    SIGTERM before the graph runs, or once the command has its exit
    status, ends the process at once with one line and status 143
    (nothing is reset then, or nothing is left to finalize); SIGHUP stops the
    graph as SIGTERM does; Ctrl-C outside the run gives one line and
    status 130. Meant for a process that ends with the command: it points
    the wake-up descriptor at a thread of its own, and registers an exit
    function that ignores these signals while the interpreter tears down.

    """
    _hold.take(prog, is_command=True)
    if sys.stderr is None:
        # Started with standard error closed (2>&-): its messages go
        # nowhere, and everything else works as ever.
        sys.stderr = open(os.devnull, "w")  # noqa: SIM115 (the process's own)
    status = None
    try:
        status = body()
    except KeyboardInterrupt:
        _hold.say("interrupted")
        status = STATUS_INTERRUPTED
    finally:
        # From here on a SIGTERM ends the process at once; one noted
        # before gives the exit status.
        if _hold.exiting() and status is not None and status != STATUS_TERMINATED:
            _hold.say("stopped by SIGTERM")
            status = STATUS_TERMINATED
    return status


def _print_table(graph: graphfile.Graph) -> None:
    rows = [("name", "component", "inputs")]
    rows += [(spec.name, spec.component_path, spec.inputs or "-") for spec in graph.nodes]
    widths = [max(len(row[i]) for row in rows) for i in range(2)]
    for name, component, inputs in rows:
        print(f"{name:<{widths[0]}}  {component:<{widths[1]}}  {inputs}")


class _Terminated(BaseException):
    """SIGTERM where the run has not taken it over and no node needs finalizing."""


class _Hold:
    """
    The process's SIGTERM, SIGUSR1 and SIGUSR2 while the command has them,
    so that none of them ends it by its default action, whenever it comes.

    The control signals (SIGUSR1, SIGUSR2) are kept blocked in the main
    thread (threads started meanwhile inherit that) and handed on to it
    should another thread take one: a request sent before the run, as soon
    as the command has said how to send it, is pending when the run
    starts, and the run acts on it at its first round. Once the run is
    over they are ignored.

    SIGTERM, by where the command is (``phase``):

    ``"exit"``
        Nothing to undo: before the graph is set up to run (nothing was
        reset), and once the command has its exit status (nothing is left
        to finalize). One line, and the process ends at once, status 143.
    ``"raise"``
        The terminal and the command's threads set up for the run, no node
        reset: ``_Terminated`` unwinds to ``run_graph``, status 143.
    ``"note"``
        Setting up and winding down: noted; the exit status is 143.

    Only the first SIGTERM raises or writes a line; every one of the
    ``"exit"`` phase ends the process. (SIGHUP becomes SIGTERM: see
    ``_Hangup``.) Each phase is left only from code
    that the one raise unwinds through to the clean-up, so that no clean-up
    is ever cut short.

    """

    def __init__(self) -> None:
        self.depth = 0
        self.prog = "orvane"
        self.quiet = False
        self.phase = "note"
        self.is_terminated = False
        self.has_run = False
        self._is_command = False
        self._mask: Any = None  # the mask before take(), which sets it
        self._handlers: dict[int, Any] = {}

    def take(self, prog: str, *, is_command: bool = False) -> bool:
        """
        Hold the signals; False, and nothing done, if they are held already
        or this is no main thread (the run refuses such a call itself).

        """
        if self.depth or threading.current_thread() is not threading.main_thread():
            return False
        control = _control_signals()
        self.prog = prog
        self.quiet = False
        self.phase = "exit" if is_command else "note"
        self.is_terminated = False
        self.has_run = False
        self._is_command = is_command
        self._mask = signal.pthread_sigmask(signal.SIG_BLOCK, control)
        for signum in control:
            self._handlers[signum] = signal.signal(signum, self._on_control)
        if signal.getsignal(signal.SIGTERM) is not signal.SIG_IGN:
            # A process that ignores SIGTERM keeps doing so.
            self._handlers[signal.SIGTERM] = signal.signal(signal.SIGTERM, self._on_sigterm)
        if is_command:
            _Hangup.start()
            atexit.register(self._at_exit)
        self.depth = 1
        return True

    def give_back(self) -> bool:
        """
        Put the previous handlers and mask back; True if a SIGTERM came.

        """
        self.phase = "note"
        with contextlib.ExitStack() as stack:
            stack.callback(signal.pthread_sigmask, signal.SIG_SETMASK, self._mask)
            for signum, handler in self._handlers.items():
                stack.callback(signal.signal, signum, handler)
            self._handlers = {}
        self.depth = 0
        return self.is_terminated

    @contextlib.contextmanager
    def raising(self) -> Iterator[None]:
        """
        For the run's set-up: a SIGTERM (or one noted before) raises.

        """
        self.phase = "raise"
        if self.is_terminated:
            raise _Terminated
        try:
            yield
        finally:
            self.phase = "note"

    def after_run(self) -> None:
        """
        The run is over: control signals ignored, SIGTERM noted.

        """
        self.phase = "note"
        self.has_run = True
        if self.depth:
            for signum in _control_signals():
                signal.signal(signum, signal.SIG_IGN)

    def exiting(self) -> bool:
        """
        The command has its exit status: True if a SIGTERM came.

        """
        if self._is_command:
            self.phase = "exit"
        return self.is_terminated

    def _at_exit(self) -> None:
        # The last of the exit functions (registered first): the threads
        # have been joined and the exit status is known. The interpreter
        # is about to give every signal with a Python handler its default
        # action back, and such a signal would end the process by it
        # while the interpreter tears down: ignored instead, to the end.
        if not self.depth:
            return
        for signum in (*_control_signals(), signal.SIGTERM, signal.SIGHUP):
            if signal.getsignal(signum) not in (signal.SIG_DFL, None):
                signal.signal(signum, signal.SIG_IGN)

    def say(self, text: str) -> None:
        if self.quiet:
            return
        try:
            sys.stderr.write(f"{self.prog}: {text}\n")
            sys.stderr.flush()
        except (OSError, ValueError, AttributeError):
            pass

    def _on_sigterm(self, signum: int, frame: FrameType | None) -> None:
        is_first = not self.is_terminated
        self.is_terminated = True
        if self.phase == "exit":
            if is_first:
                self.say(
                    "stopped by SIGTERM"
                    if self.has_run
                    else "stopped by SIGTERM before the graph ran"
                )
            _flush_std()
            os._exit(STATUS_TERMINATED)
        if is_first and self.phase == "raise":
            raise _Terminated

    def _on_control(self, signum: int, frame: FrameType | None) -> None:
        # Taken by a thread that has it unblocked: pending again for the
        # main thread, where the run takes it (unless the main thread does
        # not block it either, which would only bring it back here).
        if self.depth and signum in signal.pthread_sigmask(signal.SIG_BLOCK, ()):
            # The main thread's ident is never None: it is running.
            ident_main: int = threading.main_thread().ident  # type: ignore[assignment]
            try:
                signal.pthread_kill(ident_main, signum)
            except OSError:
                pass


_hold = _Hold()


class _Hangup:
    """
    SIGHUP (the terminal closed, the ssh session dropped) stops the
    command as SIGTERM does, so that every node is finalized and what the
    graph wrote reaches its files.

    Python's handler of SIGHUP does nothing itself; the signal reaches a
    small thread through the wake-up descriptor (the run's relay hands it
    on there while the graph is paused, when no Python handler can run),
    and the thread sends the process SIGTERM. A process that ignores
    SIGHUP (nohup) keeps doing so.

    """

    _thread: threading.Thread | None = None

    @classmethod
    def start(cls) -> None:
        if cls._thread is not None or signal.getsignal(signal.SIGHUP) is signal.SIG_IGN:
            return
        reader, writer = os.pipe()
        os.set_blocking(writer, False)
        try:
            previous = signal.set_wakeup_fd(writer, warn_on_full_buffer=False)
            if previous != -1:
                # Someone else's descriptor: theirs to keep.
                signal.set_wakeup_fd(previous)
                raise OSError
        except (OSError, ValueError):
            os.close(reader)
            os.close(writer)
            return
        signal.signal(signal.SIGHUP, _ignore)
        cls._thread = threading.Thread(
            target=cls._serve, args=(reader,), name="orvane-hangup", daemon=True
        )
        _start_thread(cls._thread)

    @staticmethod
    def _serve(reader: int) -> None:
        pid = os.getpid()
        while True:
            try:
                data = os.read(reader, 256)
            except OSError:
                return
            if not data:
                return
            if signal.SIGHUP in data:
                os.kill(pid, signal.SIGTERM)


def _ignore(signum: int, frame: FrameType | None) -> None:
    pass


def _control_signals() -> tuple[int, int]:
    return (orvane.signal.control_pause, orvane.signal.control_step)


def _flush_std() -> None:
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError, AttributeError):
            pass


def run_graph(
    graph: graphfile.Graph,
    *,
    prog: str = "orvane",
    paused: bool = False,
    max_rounds: int | None = None,
    delay: float = 0.0,
    quiet: bool = False,
    stats: bool = False,
) -> int:
    """
    Build and run the checked ``graph`` (an ``orvane.graphfile.Graph``)
    as the ``orvane run`` command does; return the exit status.

    ``prog`` starts every line the command writes to standard error.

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
            stats=stats,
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
    stats: bool,
) -> int:
    session = _Session(prog, quiet=quiet, max_rounds=max_rounds, delay=delay, stats=stats)
    nodes: tuple[Any, ...] = graph.build()
    if stats:
        nodes = tuple(_Timed(node) for node in nodes)
    nodes = session.wrap(nodes)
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
                    )
                finally:
                    session.ended = time.monotonic()
                    _hold.after_run()
        session.report(sig)
        status = exit_status(sig)
    except KeyboardInterrupt:
        session.say(f"interrupted after {_rounds(session.count)}")
        return STATUS_INTERRUPTED
    except BrokenPipeError:
        # Most often standard output piped into a reader that has had
        # enough (| head): end quietly, as the shell's tools do.
        _silence_stdout()
        session.say(
            f"a pipe the graph writes to was closed after {_rounds(session.count)};"
            " the run ends there (no node finalized)"
        )
        return STATUS_BROKEN_PIPE
    except _Terminated:
        session.say(
            "stopped by SIGTERM before the graph ran"
            if session.started is None
            else f"stopped by SIGTERM after {_rounds(session.count)}"
        )
        return STATUS_TERMINATED
    finally:
        _hold.after_run()
        if stats and session.started is not None:
            _print_stats(nodes, session)
    if _hold.is_terminated and status != STATUS_TERMINATED:
        session.say(f"stopped by SIGTERM after {_rounds(session.count)}")
        status = STATUS_TERMINATED
    return status


def _silence_stdout() -> None:
    try:
        sys.stdout.flush()
    except (OSError, ValueError, AttributeError):
        # What is still buffered goes nowhere, and the interpreter's own
        # flush at exit has nothing to complain about.
        try:
            devnull = os.open(os.devnull, os.O_WRONLY)
            os.dup2(devnull, sys.stdout.fileno())
            os.close(devnull)
        except (OSError, ValueError, AttributeError):
            pass


def _rounds(n: int) -> str:
    return f"{n} round" if n == 1 else f"{n} rounds"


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
        # Without a need for them, the graph runs with no node of ours.
        self.is_counting = not quiet or stats or max_rounds is not None or bool(delay)

    # The graph as run: the file's nodes, then the command's own.

    def wrap(self, nodes: tuple[Any, ...]) -> tuple[Any, ...]:
        if self.is_status:
            nodes = (_Begin(self.console), *nodes)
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
        self.console.draw_status(self)

    def on_release(self) -> None:
        self.is_paused = False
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

    # Watching: status line and keys for the length of the run.

    def watching(self) -> _Watching:
        return _Watching(self)


class _Watching:
    """
    The status line's ticker and the key reader while a run lasts; the
    status line cleared and the terminal's settings restored however the
    run ends.

    """

    def __init__(self, session: _Session) -> None:
        self.session = session
        self.ticker = _Ticker(session) if session.is_status else None
        self.keys = _Keys(sys.stdin.fileno()) if session.is_keys else None

    def __enter__(self) -> _Watching:
        try:
            if self.keys is not None:
                self.keys.start()
            if self.ticker is not None:
                self.ticker.start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc_info: object) -> Literal[False]:
        # No Ctrl-C cuts the clean-up short; one that comes meanwhile is
        # raised when it is done.
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        try:
            if self.keys is not None:
                self.keys.stop()
            if self.ticker is not None:
                self.ticker.stop()
            self.session.console.end_round()
            self.session.console.clear()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        return False


def _isatty(stream: IO[str] | None) -> bool:
    try:
        return stream is not None and stream.isatty()
    except (AttributeError, ValueError, OSError):
        return False


def _is_foreground_terminal(stream: IO[str] | None) -> bool:
    """
    True when ``stream`` is a terminal that this process may read keys
    from without being stopped: its controlling terminal with our process
    group in the foreground, or a terminal that controls no one of ours.

    """
    if stream is None or not _isatty(stream):
        return False
    try:
        fd = stream.fileno()
    except (AttributeError, ValueError, OSError):
        return False
    return _is_foreground_terminal_fd(fd)


def _is_foreground_terminal_fd(fd: int) -> bool:
    try:
        return os.tcgetpgrp(fd) == os.getpgrp()
    except OSError:
        # Not our controlling terminal: reading it cannot stop us.
        return True


def _start_thread(thread: threading.Thread) -> None:
    # Started with the process's signals blocked, so that the kernel
    # hands every one of them to the main thread.
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, _SIGNALS_MAIN)
    try:
        thread.start()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)


class _Console:
    """
    Standard error as the command writes to it: message lines, and on a
    terminal the status line kept at the bottom, cleared before anything
    else is written.

    The main thread holds ``lock`` from the first to the last node of
    every pass (``begin_round``, ``end_round``), so that the ticker never
    draws while a node may be printing to the same terminal.

    """

    def __init__(self, stream: IO[str], prog: str, *, is_status: bool) -> None:
        self.stream = stream
        self.prog = prog
        self.is_status = is_status
        self.lock = threading.RLock()
        self.is_drawn = False
        self.is_round = False
        self.is_due = False
        self._sample: tuple[float, int] = (time.monotonic(), 0)
        self._rate = 0.0
        self._text = ""

    def begin_round(self) -> None:
        if not self.is_round:
            self.lock.acquire()
            self.is_round = True
        if self.is_drawn:
            self._erase()

    def end_round(self) -> None:
        if self.is_round:
            self.is_round = False
            self.lock.release()

    def say(self, text: str) -> None:
        with self.lock:
            if self.is_drawn:
                self._erase()
            try:
                self.stream.write(f"{self.prog}: {text}\n")
                self.stream.flush()
            except (OSError, ValueError, AttributeError):
                pass

    def clear(self) -> None:
        with self.lock:
            if self.is_drawn:
                self._erase()

    def _erase(self) -> None:
        self.is_drawn = False
        try:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
        except (OSError, ValueError, AttributeError):
            pass

    def draw_status(self, session: _Session) -> None:
        if not self.is_status:
            return
        with self.lock:
            if not _is_foreground_terminal(self.stream):
                # Sent to the background: the terminal is the shell's.
                return
            self.is_due = False
            now = time.monotonic()
            count = session.count
            started = session.started if session.started is not None else now
            elapsed = now - started
            # The rate over the last half second or more; over the whole
            # run until then.
            time_sample, count_sample = self._sample
            if now - time_sample >= 0.5:
                self._rate = (count - count_sample) / (now - time_sample)
                self._sample = (now, count)
            elif time_sample <= started and elapsed > 0:
                self._rate = count / elapsed
            state = "paused " if session.is_paused else "running"
            minutes, seconds = divmod(int(elapsed), 60)
            text = (
                f"{self.prog}: {state}  {_rounds(count)} done"
                f"  {self._rate:,.1f} rounds/s  {minutes}:{seconds:02d}"
            )
            # One line of the terminal, or erasing it would leave the rest
            # (a terminal that tells no width is taken as wide enough).
            columns = self._columns()
            if columns > 1:
                text = text[: columns - 1]
            if self.is_drawn and text == self._text:
                return
            try:
                self.stream.write("\r\x1b[K" + text)
                self.stream.flush()
            except (OSError, ValueError, AttributeError):
                return
            self.is_drawn = True
            self._text = text

    def _columns(self) -> int:
        try:
            return os.get_terminal_size(self.stream.fileno()).columns
        except (OSError, ValueError, AttributeError):
            return 0


class _Ticker:
    """
    The thread that redraws the status line a few times a second: itself
    when no pass is in progress (paused, or between slow rounds), else by
    asking the last node of the round to do it.

    """

    INTERVAL = 0.25

    def __init__(self, session: _Session) -> None:
        self.session = session
        self._event = threading.Event()
        self._thread = threading.Thread(target=self._serve, name="orvane-status", daemon=True)

    def start(self) -> None:
        _start_thread(self._thread)

    def stop(self) -> None:
        self._event.set()
        self._thread.join()

    def _serve(self) -> None:
        console = self.session.console
        while not self._event.wait(self.INTERVAL):
            if console.lock.acquire(blocking=False):
                try:
                    console.draw_status(self.session)
                finally:
                    console.lock.release()
            else:
                console.is_due = True


class _Keys:
    """
    The terminal in cbreak mode and a thread that turns keys into the
    process signals that ``kill`` sends: space SIGUSR1, s SIGUSR2, q
    SIGTERM.

    """

    SIGNALS = {
        ord(" "): orvane.signal.control_pause,
        ord("s"): orvane.signal.control_step,
        ord("S"): orvane.signal.control_step,
        ord("q"): signal.SIGTERM,
        ord("Q"): signal.SIGTERM,
    }

    def __init__(self, fd: int) -> None:
        self.fd = fd
        self._saved: list[Any] | None = None
        self._wake_r = self._wake_w = -1
        self._thread: threading.Thread | None = None

    def start(self) -> None:
        import termios
        import tty

        self._saved = termios.tcgetattr(self.fd)
        self._wake_r, self._wake_w = os.pipe()
        tty.setcbreak(self.fd, termios.TCSANOW)
        self._thread = threading.Thread(target=self._serve, name="orvane-keys", daemon=True)
        _start_thread(self._thread)

    def stop(self) -> None:
        import termios

        try:
            # The terminal's settings first: whatever happens next, the
            # user gets the terminal back as it was.
            if self._saved is not None:
                # From the background (the job was stopped and sent on
                # with bg) the shell has set the terminal as it wants it:
                # it is not ours to change, and trying would stop us.
                mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTTOU})
                try:
                    if _is_foreground_terminal_fd(self.fd):
                        termios.tcsetattr(self.fd, termios.TCSADRAIN, self._saved)
                except termios.error:
                    pass
                finally:
                    signal.pthread_sigmask(signal.SIG_SETMASK, mask)
                self._saved = None
            if self._thread is not None:
                os.write(self._wake_w, b"x")
                self._thread.join()
                self._thread = None
        finally:
            for fd in (self._wake_r, self._wake_w):
                if fd >= 0:
                    os.close(fd)
            self._wake_r = self._wake_w = -1

    def _serve(self) -> None:
        pid = os.getpid()
        while True:
            try:
                ready, _, _ = select.select([self.fd, self._wake_r], [], [])
                if self._wake_r in ready:
                    return
                if not _is_foreground_terminal_fd(self.fd):
                    # In the background, keys are the shell's (and reading
                    # them would stop us): wait to be brought back.
                    if select.select([self._wake_r], [], [], 0.2)[0]:
                        return
                    continue
                data = os.read(self.fd, 64)
            except OSError:
                return
            if not data:
                return
            for byte in data:
                signum = self.SIGNALS.get(byte)
                if signum is not None:
                    os.kill(pid, signum)


class _Begin:
    """
    The command's first node on a terminal: takes standard error from the
    status line for the pass, so that what nodes print starts on a line
    of its own.

    """

    def __init__(self, console: _Console) -> None:
        self._console = console
        self.name = "(status)"

    def reset(self) -> tuple[Any, ...]:
        self._console.begin_round()
        return ()

    def step(self) -> tuple[Any, ...]:
        self._console.begin_round()
        return ()

    def finalize(self) -> tuple[Any, ...]:
        self._console.begin_round()
        return ()


class _Rounds:
    """
    The command's last node: counts the rounds, reports single steps,
    ends the graph at the round limit, waits the delay, and gives the
    terminal back to the status line.

    """

    def __init__(self, session: _Session) -> None:
        self._session = session
        self._console = session.console
        # Nothing but the count to keep: no status line, delay or limit.
        self._is_plain = not (session.is_status or session.delay or session.max_rounds is not None)
        self.name = "(rounds)"

    def reset(self) -> tuple[Any, ...]:
        session = self._session
        self._console.end_round()
        if session.max_rounds is not None and session.count >= session.max_rounds:
            session.is_limit = True
            return (orvane.signal.exit_ok,)
        return ()

    def step(self) -> tuple[Any, ...]:
        session = self._session
        session.count += 1
        if session.is_paused:
            session.say(f"stepped to round {session.count}")
        if self._is_plain:
            return ()
        if session.delay:
            try:
                sys.stdout.flush()
            except (OSError, ValueError, AttributeError):
                pass
            _wait(session.delay)
        console = self._console
        if console.is_due:
            console.draw_status(session)
        console.end_round()
        if session.max_rounds is not None and session.count >= session.max_rounds:
            session.is_limit = True
            return (orvane.signal.exit_ok,)
        return ()

    def finalize(self) -> tuple[Any, ...]:
        self._console.end_round()
        return ()


def _wait(seconds: float) -> None:
    """
    The delay after a round, cut short by a request that ends or pauses
    the run (SIGTERM, stop(), a pause or step request): the graph need
    not sit out the rest of a long delay to stop or pause.

    """
    deadline = time.monotonic() + seconds
    control = set(_control_signals())
    while (left := deadline - time.monotonic()) > 0:
        time.sleep(min(left, _WAIT_SLICE))
        if orvane.runtime._is_stopping() or control & signal.sigpending():
            return


_WAIT_SLICE = 0.05


class _Timed:
    """
    A node whose operations are timed: wraps one node of the graph when
    ``--stats`` asks for it (and only then).

    """

    def __init__(self, node: Any) -> None:
        self.node = node
        self.name = node.name
        self.calls = {"reset": 0, "step": 0, "finalize": 0}
        self.total = {"reset": 0.0, "step": 0.0, "finalize": 0.0}

    def reset(self) -> Any:
        start = time.perf_counter()
        try:
            return self.node.reset()
        finally:
            self.total["reset"] += time.perf_counter() - start
            self.calls["reset"] += 1

    def step(self) -> Any:
        start = time.perf_counter()
        try:
            return self.node.step()
        finally:
            self.total["step"] += time.perf_counter() - start
            self.calls["step"] += 1

    def finalize(self) -> Any:
        start = time.perf_counter()
        try:
            return self.node.finalize()
        finally:
            self.total["finalize"] += time.perf_counter() - start
            self.calls["finalize"] += 1


def _print_stats(nodes: tuple[Any, ...], session: _Session) -> None:
    ended = session.ended if session.ended is not None else time.monotonic()
    started = session.started if session.started is not None else ended
    wall = max(ended - started, 1e-9)
    rows = [("node", "operation", "calls", "total s", "mean us", "share")]
    for node in nodes:
        if not isinstance(node, _Timed):
            continue
        for op in ("reset", "step", "finalize"):
            calls, total = node.calls[op], node.total[op]
            mean = f"{total / calls * 1e6:.2f}" if calls else "-"
            rows.append((node.name, op, str(calls), f"{total:.6f}", mean, f"{total / wall:.1%}"))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    lines = [
        f"{session.prog}: statistics of {_rounds(session.count)} in {wall:.3f} s"
        " (share: of the run's wall time)"
    ]
    for row in rows:
        cells = [row[0].ljust(widths[0]), row[1].ljust(widths[1])]
        cells += [cell.rjust(width) for cell, width in zip(row[2:], widths[2:], strict=True)]
        lines.append("  ".join(cells))
    try:
        session.stream.write("\n".join(lines) + "\n")
        session.stream.flush()
    except (OSError, ValueError, AttributeError):
        pass
