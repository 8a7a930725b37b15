"""
The package runtime: graph nodes built from components, and runs.

A component is any module or object with the three functions of the
component calling convention::

    reset(runtime, cfg, inputs, state, outputs)
    step(inputs, state, outputs)
    finalize(runtime, cfg, inputs, state, outputs)

``Node`` binds a component to one node's configuration and data
mappings and gives the driver the three argument-less operations it
calls. Data flows between nodes through shared mappings: pass one
node's ``outputs`` as another node's ``inputs``::

    from orvane.lib.test import counter
    from orvane.lib.test.native import echosink
    from orvane.runtime import Node, run

    source = Node(counter, {"rounds": 5})
    printer = Node(echosink, {"output": "stdout"}, inputs=source.outputs)
    run((source, printer))          # -> orvane.signal.exit_ok

A node that reads several nodes takes named inputs, an ``Inputs``
view: each name wired to a node's whole ``outputs``, or to one entry of
them as ``(node, key)``, read at the moment the component reads it
(``node=`` names the reading node in messages)::

    inputs = Inputs({"count": (source, "count"), "raw": camera}, node="mix")
    mix = Node(mixer, inputs=inputs, name="mix")

``run`` steps a graph to its halt with the native driver
``orvane.proc.roundrun.run_with_retry`` and lets operating-system
signals control it from outside:

SIGUSR1 (``orvane.signal.control_pause``)
    While the graph runs, it pauses before the next step pass. While
    it is paused, it is released and runs on.
SIGUSR2 (``orvane.signal.control_step``)
    While the graph is paused, exactly one step pass runs and the graph
    stays paused (unless that pass ends the graph; a reset it asks for
    leaves the graph paused). While the graph runs, SIGUSR2 pauses it
    like SIGUSR1: stepping a running graph stops it after the round in
    progress, ready for single steps.
SIGTERM (``kill PID``), or ``stop()`` from any thread
    A clean stop: the graph ends after the pass in progress (a paused
    graph is released for it), no further step or reset runs, every
    node is finalized and ``run`` returns ``orvane.signal.exit_stopped``.
    A graph that the pass in progress ends by itself (an exit signal)
    ends as it was going to. A SIGTERM that the run does not act on (a
    second one while the graph stops or is finalized, or one that
    comes as the graph ends by itself) is not lost: when the run has
    put back the previous handlers, it is raised again, so the
    program's own disposition takes it (by default the process then
    ends by SIGTERM, after every node was finalized; a finalize that
    hangs can still be ended with SIGKILL). A program that ignores
    SIGTERM (``signal.SIG_IGN``) when the run starts keeps ignoring it;
    ``stop()`` still stops the graph.
SIGINT (Ctrl-C)
    The run raises KeyboardInterrupt, whether the graph runs or is
    paused, after finalizing the nodes that were reset (see below). A
    second Ctrl-C during those finalizes cuts them short. (This is
    what Python's default handler does; a SIGINT handler of the
    program's own is run instead, and if it returns while the graph is
    paused, the graph is released.)

``pause()``, ``release()`` and ``step()`` do what SIGUSR1 and SIGUSR2
do, from any thread, a signal handler or a node, without the program
sending itself a signal; ``stop()`` does what SIGTERM does.

A request that arrives while a step pass or a reset pass is in
progress is acted on when that pass is over; none is lost. The
operating system does not queue these signals, though: two of the
same kind sent before the graph has taken the first count as one. And
two different requests that are pending at the same instant are taken
in signal-number order, not in the order they were sent: a step
(SIGUSR2) and a release (SIGUSR1) sent back to back to a paused graph
release it first: the graph runs one round, and the step request
then pauses it again, so the graph is left paused.

When a node raises (in any pass, a single step included), no further
node of that pass is called, and ``run`` finalizes, in step order,
every node whose reset ran in this run and that is not finalized yet
(a node whose reset raised the first time, or was never reached, is
not; in a failing finalize pass, the nodes after the one that raised
are), then raises the original exception, unchanged. An exception
raised by a finalize during that clean-up does not stop it: each is
added to the original's ``finalize_errors`` (a tuple) and named in a
note of it. A KeyboardInterrupt during the clean-up (a second Ctrl-C)
ends it at once and is raised, with the original as its context, its
``not_finalized`` naming the nodes left unfinalized.
``run(nodes, finalize_on_error=False)`` finalizes nothing after a
failure. Either way the signal set-up is put back.

Every exception from a ``Node``'s operation carries a note (PEP 678;
on 3.10, where tracebacks do not show notes, the list ``__notes__``,
which this module's hook of ``sys.excepthook`` prints) naming the
node, its component, the operation and the round:
``node 'double' (doubler), step, round 3``. Rounds are counted from
1 over the whole run, resets included; a reset or a finalize names
the round it came after (0 before the first).

Each ``Node`` of a run whose ``runtime`` is None is given, for the
length of the run, a ``Runtime`` of its own: its ``name``, the run's
``round``, a logger ``log`` (``orvane.node.<name>``) and ``stop()``.

"""

from __future__ import annotations

import contextlib
import functools
import operator
import os
import signal
import sys
import threading
import time
import traceback
import types
from collections.abc import Callable, Iterable, Iterator
from types import FrameType
from typing import Any

import orvane.signal
from orvane._inputs import Inputs
from orvane._node import Node
from orvane.proc import roundrun

__all__ = ["Inputs", "Node", "Runtime", "run", "sleep_until", "stop", "pause", "release", "step"]

_OPERATIONS = ("reset", "step", "finalize")

# Node is native (orvane._node), so that a graph built from components runs
# at the driver's speed; its type is named and documented as this module's.
# So is Inputs (orvane._inputs), a node's named inputs: a read of one costs
# about what a read of the source's dict does.


def run(
    nodes: Iterable[Any],
    *,
    paused: bool = False,
    on_pause: Callable[[], object] | None = None,
    on_release: Callable[[], object] | None = None,
    finalize_on_error: bool = True,
) -> Any:
    """
    Run a graph from its reset to its halt and return the deciding signal.

    ``nodes`` are the graph's nodes in step order: ``Node`` objects or any
    objects with callable ``reset``, ``step`` and ``finalize`` attributes.
    With ``paused`` true the graph pauses after its reset pass, before
    its first step. ``on_pause`` and ``on_release``, when given, are
    called without arguments as the graph pauses and as it is released
    (an exception from them ends the run); anything else than a callable
    or None is refused with TypeError at the call. A component given in
    place of a node (a module or object whose ``reset`` takes the
    component's arguments) is refused with TypeError too: wrap it in
    ``Node``. See the module docstring for the signals that control a run.

    When a node raises, the nodes whose reset ran are finalized before the
    exception is raised (see the module docstring); ``finalize_on_error``
    false raises it at once, finalizing nothing.

    The run must be made from the main thread, where Python receives
    process signals; from any other thread it raises RuntimeError at once.
    While it lasts it owns the process's SIGUSR1, SIGUSR2 and SIGTERM: it
    keeps the first two blocked in the calling thread (threads and child
    processes started meanwhile inherit that mask), takes them as they
    come, and installs its own handlers; from the graph's first pause to
    the end of the run it also owns the wake-up descriptor
    (``signal.set_wakeup_fd``), which a small thread of its own reads.
    Control signals still pending when the run starts (for instance sent
    while the caller had them blocked) are acted on at its first round;
    those pending when it ends are discarded. However the run ends, the
    previous signal mask, handlers and wake-up descriptor are put back;
    a SIGTERM that the run did not act on is then raised again.

    """
    if threading.current_thread() is not threading.main_thread():
        raise RuntimeError(
            "orvane.runtime.run() must be called from the main thread: process"
            " signals reach Python only there, and a paused graph waits for them"
        )
    for name, callback in (("on_pause", on_pause), ("on_release", on_release)):
        if callback is not None and not callable(callback):
            raise TypeError(
                f"orvane.runtime.run(): {name} must be callable or None,"
                f" not {type(callback).__name__}"
            )
    tup_node = tuple(nodes)
    if not tup_node:
        raise ValueError("orvane.runtime.run() needs at least one node")
    for index, node in enumerate(tup_node):
        for op in _OPERATIONS:
            if not callable(getattr(node, op, None)):
                raise TypeError(f"node {index} ({node!r}) has no callable {op!r}")
        if not isinstance(node, Node) and _takes_arguments(node.reset):
            raise TypeError(
                f"node {index} ({node!r}) is a component, not a node: its reset"
                " takes the component's arguments; wrap it in Node, as in"
                " Node(component, cfg)"
            )
    stopper = _Stopper()
    tup_run = tup_node if not finalize_on_error else tuple(map(_tracked, tup_node))
    with _signal_control(stopper, paused, on_pause, on_release) as session:
        with _node_runs(tup_node, stopper, session):
            session.is_driving = True
            try:
                return roundrun.run_with_retry((stopper, *tup_run), session.list_signal)
            except BaseException as exc:
                session.is_driving = False
                if finalize_on_error:
                    stopper.is_finalizing = True  # a stop request changes nothing now
                    _clean_up(exc, tup_run)
                raise
            finally:
                session.is_driving = False


class Runtime:
    """
    What a node's ``reset`` and ``finalize`` get as ``runtime`` during a
    run (unless the node was given a runtime of its own).

    ``name``
        the node's name
    ``round``
        the rounds the run has begun since its start, resets included,
        as the command's status line counts them: 0 at the first reset,
        3 in the third round's step and in a reset or finalize after it
    ``log``
        the node's ``logging.Logger``, named ``orvane.node.<name>``
    ``stop()``
        asks the run to stop, as ``orvane.runtime.stop()`` does (this
        node's run, also from a nested one); True if it was in progress

    A component may keep it (in ``state``, say) and use it in ``step``:
    it stays this node's for the run. Once the run is over, ``round``
    keeps its last value and ``stop()`` returns False; the next run gives
    the node a new one.

    """

    __slots__ = ("name", "_stopper", "_session", "_log")

    def __init__(self, name: str, stopper: _Stopper, session: _Session) -> None:
        self.name = name
        self._stopper = stopper
        self._session = session
        self._log: Any = None

    @property
    def round(self) -> int:
        return self._stopper.round

    @property
    def log(self) -> Any:
        if self._log is None:
            import logging  # only for a component that logs

            self._log = logging.getLogger(f"orvane.node.{self.name}")
        return self._log

    def stop(self) -> bool:
        return self._session.request_stop() is not None

    def __repr__(self) -> str:
        return f"<orvane.runtime.Runtime of node {self.name!r}, round {self.round}>"


@contextlib.contextmanager
def _node_runs(tup_node: tuple[Any, ...], stopper: _Stopper, session: _Session) -> Iterator[None]:
    """
    For the length of a run: every ``Node`` knows its run (the round its
    failures name), starts with no reset recorded, and one whose runtime
    is None has a ``Runtime`` of its own.

    """
    given: list[tuple[Node, Runtime | None]] = []
    try:
        for node in map(_inner_node, tup_node):
            if node is None:
                continue
            runtime = None
            if node.runtime is None:
                runtime = Runtime(str(node.name), stopper, session)
            given.append((node, runtime))
            node._run = stopper
            node._lifecycle = 0
            if runtime is not None:
                node.runtime = runtime
        yield
    finally:
        for node, runtime in given:
            node._run = None
            if runtime is not None and node.runtime is runtime:
                node.runtime = None


def _inner_node(node: Any) -> Node | None:
    """
    The ``Node`` that ``node`` is or wraps, else None. A wrapper (the
    command's timing and watching nodes, or a program's own) names the
    attribute that holds the node it wraps in its class's
    ``__orvane_wraps__``; wrappers may nest.

    """
    for _ in range(_WRAPS_DEPTH):
        if isinstance(node, Node):
            return node
        attribute = getattr(type(node), "__orvane_wraps__", None)
        if not isinstance(attribute, str):
            return None
        node = getattr(node, attribute, None)
    return None


_WRAPS_DEPTH = 8


# How the run knows which nodes to finalize after a failure. A Node
# records natively whether a reset of it returned and whether it was
# finalized (`_lifecycle`). Any other node is run through a `_Tracked`,
# whose reset and finalize record the same; its step is the node's own,
# looked up at every call and called without a Python frame of ours (a
# step fails only after a whole reset pass, when every node was reset).


class _Tracked:
    __slots__ = ("node", "step", "lifecycle")

    def __init__(self, node: Any) -> None:
        self.node = node
        self.step = functools.partial(_CALL_STEP, node)
        self.lifecycle = 0

    def reset(self) -> Any:
        result = self.node.reset()
        self.lifecycle = 1
        return result

    def finalize(self) -> Any:
        self.lifecycle = 2
        return self.node.finalize()

    def __repr__(self) -> str:
        return repr(self.node)


_CALL_STEP = operator.methodcaller("step")


def _tracked(node: Any) -> Any:
    # A Node whose reset and finalize are its own records them itself.
    if isinstance(node, Node) and type(node).reset is Node.reset:
        if type(node).finalize is Node.finalize:
            return node
    return _Tracked(node)


def _lifecycle(node: Any) -> int:
    return node.lifecycle if isinstance(node, _Tracked) else node._lifecycle


def _node_name(node: Any) -> str:
    node = node.node if isinstance(node, _Tracked) else node
    name = getattr(node, "name", None)
    return name if isinstance(name, str) else repr(node)


def _clean_up(exc: BaseException, tup_run: tuple[Any, ...]) -> None:
    """
    After ``exc`` ended the run: finalize, in step order, every node whose
    reset ran and that is not finalized yet. Their failures are attached
    to ``exc``; a KeyboardInterrupt ends the clean-up and is raised.

    """
    errors: list[BaseException] = []
    pending = [node for node in tup_run if _lifecycle(node) == 1]
    for index, node in enumerate(pending):
        try:
            node.finalize()
        except KeyboardInterrupt as interrupt:
            left = tuple(_node_name(other) for other in pending[index:])
            _attach(exc, errors)
            with contextlib.suppress(Exception):
                interrupt.not_finalized = left  # type: ignore[attr-defined]
                _add_note(
                    interrupt,
                    "finalize was cut short: not finalized: " + ", ".join(map(repr, left)),
                )
            raise
        except BaseException as error:  # noqa: BLE001 (kept, and raised with exc)
            errors.append(error)
    _attach(exc, errors)


def _attach(exc: BaseException, errors: list[BaseException]) -> None:
    if not errors:
        return
    with contextlib.suppress(Exception):
        exc.finalize_errors = (*getattr(exc, "finalize_errors", ()), *errors)  # type: ignore[attr-defined]
        for error in errors:
            where = next(iter(_node_notes(error)), "a node's finalize")
            what = "".join(traceback.format_exception_only(type(error), error)).strip()
            what = what.splitlines()[0] if what else type(error).__name__
            _add_note(exc, f"{_CLEANUP_NOTE}{where} raised {what}")


# How a note of the original exception names a failure of the clean-up.
_CLEANUP_NOTE = "while finalizing after this: "


def _add_note(exc: BaseException, text: str) -> None:
    if sys.version_info >= (3, 11):
        exc.add_note(text)
        return
    notes = getattr(exc, "__notes__", None)
    if notes is None:
        notes = []
        exc.__notes__ = notes  # type: ignore[attr-defined]
    notes.append(text)


def _node_notes(exc: BaseException) -> list[str]:
    """The notes of ``exc`` that name a node's operation, innermost first."""
    notes = getattr(exc, "__notes__", None)
    if not isinstance(notes, list):
        return []
    return [note for note in notes if isinstance(note, str) and _is_node_note(note)]


def _is_node_note(note: str) -> bool:
    head, _, rest = note.partition("), ")
    op = rest.split(",", 1)[0]
    return note.startswith("node ") and " (" in head and op in _OPERATIONS


def _takes_arguments(function: object) -> bool:
    """
    Whether a Python-like function needs positional arguments (a node's
    operations take none).

    """
    code = getattr(function, "__code__", None)
    if not isinstance(code, types.CodeType):
        return False
    required = code.co_argcount - len(getattr(function, "__defaults__", None) or ())
    if getattr(function, "__self__", None) is not None:
        required -= 1
    return required > 0


def stop() -> bool:
    """
    Ask the run in progress to stop; return True if there was one.

    The request does what SIGTERM does: the graph ends after the pass in
    progress (a paused graph is released for it), no further step runs,
    every node is finalized and ``run`` returns
    ``orvane.signal.exit_stopped``. It may be made from any thread, from a
    signal handler, and from inside a node of the running graph. (Python
    runs signal handlers in the main thread only, between the driver's
    calls: while the graph is paused, the handlers of SIGINT and SIGTERM
    run at once, but that of any other signal runs, and its stop takes
    effect, only once the graph is released; send SIGTERM, or call
    ``stop()`` from another thread, to stop a paused graph.) A graph
    that is already ending (its finalize pass has begun, or the pass in
    progress ends it) ends as it was going to. With nested runs (a node
    that calls ``run``), the innermost one is asked.

    Returns False, and does nothing, when no run is in progress.

    """
    session = _session
    if session is None:
        return False
    return session.request_stop() is not None


def pause() -> bool:
    """
    Ask the run in progress to pause; return True if there was one.

    A running graph pauses before its next round, as on SIGUSR1; a paused
    one, or one already asked, stays as it is. Like ``stop()``, it may be
    called from any thread, a signal handler or a node, and reaches the
    innermost run; it sends no signal to the process.

    """
    session = _session
    if session is None or session.is_over:
        return False
    session.request_pause()
    return True


def release() -> bool:
    """
    Release the paused graph of the run in progress; return True if there
    was a run. A running graph runs on (a request of a pause not yet taken
    still pauses it). From any thread, a signal handler or a node.

    """
    session = _session
    if session is None or session.is_over:
        return False
    session.request_release()
    return True


def step() -> bool:
    """
    Run one round of the paused graph of the run in progress, which stays
    paused after it, as on SIGUSR2 (a running graph pauses); return True
    if there was a run. From any thread, a signal handler or a node.

    """
    session = _session
    if session is None or session.is_over:
        return False
    session.kill_driver(session.sig_step)
    return True


def _is_stopping() -> bool:
    """
    Whether the run in progress has been asked to stop (for a node that
    waits, to cut its wait short).

    """
    session = _session
    return session is not None and session.stopper.is_requested


def sleep_until(deadline: float) -> bool:
    """
    Sleep until ``deadline``, a time of ``time.monotonic()``; return True
    there, or False as soon as the run in progress has a request to act
    on, so that a node that waits never delays it.

    Called from a node of a running graph, the sleep ends early (False)
    when a pause or step request (SIGUSR1, SIGUSR2) or a stop
    (SIGTERM, ``stop()``) arrives, and returns False at once when one is
    already pending or the graph is paused (a single step does not
    wait). The request is acted on as usual: a pause before the next
    round, a stop after the pass in progress. The sleep blocks in the
    operating system's signal wait, so it uses no CPU while it lasts;
    Ctrl-C raises KeyboardInterrupt from it at once. Anywhere else (no
    run in progress, or another thread than the run's) it is a plain
    ``time.sleep`` to the deadline, and returns True.

    """
    session = _session
    if session is None or session.is_over or threading.get_ident() != session.ident_driver:
        left = deadline - time.monotonic()
        if left > 0:
            time.sleep(left)
        return True
    list_signal = session.list_signal
    while not (
        session.stopper.is_requested
        or list_signal.is_paused
        or list.__contains__(list_signal, session.sig_pause)
    ):
        left = deadline - time.monotonic()
        if left <= 0:
            return True
        # The control signals are blocked in the driver's thread for the
        # whole run, so they wait here as they would for the pause test; a
        # stop sends control_pause to this thread, and a SIGTERM's handler
        # runs inside the wait (which then takes that control_pause).
        if signal.sigtimedwait(list_signal.sigset_control, left) is not None:
            # Recorded as the pause test records a request of a running
            # graph; a stopping graph's pause test drops it.
            list_signal.append(session.sig_pause)
    return False


def _pause_epoch() -> int | None:
    """
    None while the graph of the run in progress is paused (a single step
    runs), else the number of pauses it has entered: a node that keeps
    time sees from a change that the graph stood still since its last
    step. 0 when no run is in progress.

    """
    session = _session
    if session is None:
        return 0
    list_signal = session.list_signal
    return None if list_signal.is_paused else list_signal.pauses


# How a stop reaches the driver.
#
# The driver knows no stop of its own; it acts on signals that nodes
# return. So every run puts one more node in front of the graph, a
# `_Stopper`, whose step normally counts the round and returns no signal.
# After a stop request its step returns `exit_stopped`, an immediate signal: the pass
# in progress goes on to its end, and the next pass is cut at this first
# node, before any node of the graph, and the driver finalizes every node
# and returns `exit_stopped`. A paused graph is woken with control_pause,
# which releases it; the pause test of a stopping run never pauses.


class _Stopper:
    """
    The first node of every run: hands the driver ``exit_stopped`` at
    the first pass after a stop request.

    """

    def __init__(self) -> None:
        self.round = 0  # step passes begun: the round of the run's nodes
        self.is_requested = False
        self.is_handed = False  # the driver has been handed the stop
        self.is_finalizing = False
        self._is_reset = False

    def request(self) -> None:
        self.is_requested = True

    def step(self) -> tuple[Any, ...]:
        if self.is_requested:
            return self._stopped()
        self.round += 1
        return ()

    def _stopped(self) -> tuple[Any, ...]:
        self.is_handed = True
        return (orvane.signal.exit_stopped,)

    def reset(self) -> tuple[Any, ...]:
        # The first reset pass always runs whole, so that every node that
        # is finalized was reset; a stop cuts any later reset pass.
        if self._is_reset and self.is_requested:
            return self._stopped()
        self._is_reset = True
        return ()

    def finalize(self) -> tuple[Any, ...]:
        self.is_finalizing = True
        return ()

    def __repr__(self) -> str:
        return "<orvane.runtime stop node>"


# How the signals reach the driver.
#
# Both control signals stay blocked in the driver's thread for the whole
# run, so the kernel keeps each request pending until someone takes it:
# while the graph runs, the driver's pause test (`in` on the list below)
# takes them with a zero-timeout sigtimedwait and records a pause; while it
# is paused, the driver's own sigwait takes them. Nothing that arrives
# during a single step, a reset pass, or between the pause test and the
# wait can go astray.
#
# A thread of the process that has the control signals unblocked (one
# started before the run) may take one itself: Python's C-level handler
# then runs there and the Python handler runs on the main thread at the
# driver's next round, where `_Session.on_control` records a pause.
#
# A paused graph cannot run Python handlers, since its thread sits in
# sigwait: it would notice neither Ctrl-C nor SIGTERM, nor a control
# signal that another thread took. So the first pause of a run starts a
# small relay thread and points the wake-up descriptor, to which Python's
# C-level handler writes every signal it catches, at it. From then on to
# the end of the run the relay (a) sends a caught control signal on to
# the driver's thread, where it is pending again (the Python handler then
# leaves it to the relay), and (b) on SIGINT or SIGTERM while paused, sends
# control_pause to the driver's thread: the wait returns, the driver runs
# the pending Python handlers at once, and KeyboardInterrupt ends the run,
# or the stop releases the graph. It does not for a signal whose handler
# runs without it: a nested run's (a single step that calls run), or one
# that already ran during a single step. A run that never pauses starts no thread
# and leaves the wake-up descriptor alone, so that starting it costs little.


class _ControlSignals(list[Any]):
    """
    The driver's list of received control signals, which also follows the
    graph in and out of pauses through the driver's pause tests and clear
    points.

    """

    def __init__(
        self,
        session: _Session,
        sig_pause: int,
        sig_step: int,
        on_pause: Callable[[], object] | None,
        on_release: Callable[[], object] | None,
    ) -> None:
        super().__init__()
        self.sig_pause = sig_pause
        self.sigset_control = (sig_pause, sig_step)
        self.is_paused = False
        self._is_entering = False
        self.pauses = 0  # pauses entered, for _pause_epoch
        self._session = session
        self._on_pause = on_pause
        self._on_release = on_release

    def __contains__(self, value: object) -> bool:
        if value != self.sig_pause:
            return list.__contains__(self, value)
        # The driver's pause test, made at the start of every round.
        is_found = False
        if not self._session.stopper.is_requested:
            if not self.is_paused:
                # Requests of a running graph, pause or step alike, pause it.
                while signal.sigtimedwait(self.sigset_control, 0) is not None:
                    self.append(self.sig_pause)
            is_found = list.__contains__(self, value)
            if is_found and self._session.relay is None:
                # May run pending handlers: Ctrl-C raises, SIGTERM stops.
                self._session.start_relay()
        if self._session.stopper.is_requested:
            # A stopping graph never pauses: the next pass ends it.
            _drain(self.sigset_control)
            is_found = False
        if is_found:
            # The driver pauses (or, after a reset asked for by a single
            # step, stays paused); its next clear() is the one before the
            # wait, not a release.
            self._is_entering = True
            if not self.is_paused:
                self.is_paused = True
                self.pauses += 1
                self._session.is_pause_asked = False
                if self._on_pause is not None:
                    self._on_pause()
        elif self.is_paused:
            self._released()
        return is_found

    def clear(self) -> None:
        list.clear(self)
        if self._is_entering:
            self._is_entering = False
        elif self.is_paused:
            # The clear point before a step pass: the pause was released.
            self._released()

    def _released(self) -> None:
        self.is_paused = False
        self._session.is_release_asked = False
        if self._on_release is not None:
            self._on_release()


# The run in progress (the innermost one), which stop() reaches; and the
# lock under which a signal is sent to its driver's thread only while the
# run's handlers can still take it.
_session: _Session | None = None
_lock_driver = threading.RLock()
# How many times a run's SIGTERM handler has run, in this run or a nested
# one: the relay tells by it whether a SIGTERM it hears of was handled.
_sigterm_handled = 0


class _Session:
    """
    One run's signal state: its control-signal list, its stop, its relay.

    """

    def __init__(
        self,
        stopper: _Stopper,
        is_paused: bool,
        on_pause: Callable[[], object] | None,
        on_release: Callable[[], object] | None,
    ) -> None:
        self.stopper = stopper
        self.sig_pause = orvane.signal.control_pause
        self.sig_step = orvane.signal.control_step
        self.list_signal = _ControlSignals(
            self, self.sig_pause, self.sig_step, on_pause, on_release
        )
        if is_paused:
            self.list_signal.append(self.sig_pause)
        self.ident_driver = threading.get_ident()
        self.relay: _Relay | None = None
        self.is_relay_serving = False
        self.is_driving = False
        self.is_over = False
        self.is_term_stop = False  # the stop came from SIGTERM
        self.is_term_owed = False  # a SIGTERM the run did not act on
        # A pause() or release() sent and not yet taken: a second one sends
        # nothing (the signal would toggle the graph back).
        self.is_pause_asked = False
        self.is_release_asked = False

    def kill_driver(self, signum: int) -> None:
        """
        Make ``signum`` pending for the driver's thread, unless the run is
        over (its handlers may be gone: the signal could end the process).

        """
        with _lock_driver:
            if self.is_over:
                return
            try:
                signal.pthread_kill(self.ident_driver, signum)
            except OSError:
                pass

    def request_pause(self) -> None:
        with _lock_driver:
            list_signal = self.list_signal
            if list_signal.is_paused or self.is_pause_asked or self.stopper.is_requested:
                return
            self.is_pause_asked = True
            self.kill_driver(self.sig_pause)

    def request_release(self) -> None:
        with _lock_driver:
            if not self.list_signal.is_paused or self.is_release_asked:
                return
            self.is_release_asked = True
            self.kill_driver(self.sig_pause)

    def over(self) -> None:
        with _lock_driver:
            self.is_over = True

    def request_stop(self) -> bool | None:
        """
        Ask the graph to stop: True if this request will end it, False if
        the graph is already stopping or ending, None once the run is over.

        """
        if self.is_over:
            return None
        stopper = self.stopper
        if stopper.is_requested or stopper.is_finalizing:
            return False
        stopper.request()
        if self.is_driving:
            # Releases a paused graph; a running one drains it at its next
            # pause test.
            self.kill_driver(self.sig_pause)
        return True

    def on_sigterm(self, signum: int, frame: FrameType | None) -> None:
        """
        Handler of SIGTERM during the run: the graph stops cleanly.

        """
        global _sigterm_handled
        _sigterm_handled += 1
        if self.request_stop():
            self.is_term_stop = True
        else:
            self.is_term_owed = True

    def on_control(self, signum: int, frame: FrameType | None) -> None:
        """
        Handler of the control signals during the run, for one that a
        thread other than the driver's took.

        """
        if not self.is_relay_serving and not self.is_over:
            # A request of a running graph pauses it; once the relay
            # serves, it passes such a signal on itself.
            self.list_signal.append(self.sig_pause)

    def start_relay(self) -> None:
        """
        Start the relay and point the wake-up descriptor at it.

        """
        relay = self.relay = _Relay(self)
        # The relay thread inherits a mask in which no signal of ours
        # reaches it.
        mask = signal.pthread_sigmask(signal.SIG_BLOCK, _SIGSET_WAKE)
        try:
            relay.start()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        relay.fd_previous = signal.set_wakeup_fd(relay.fd_wakeup, warn_on_full_buffer=False)
        # Handlers of signals caught before the relay heard of them run
        # now (a control signal's request is then dropped with the clear
        # before the wait: the graph is pausing anyway); the relay takes
        # every later one.
        signal.pthread_sigmask(signal.SIG_BLOCK, ())
        self.is_relay_serving = True

    def stop_relay(self) -> None:
        relay = self.relay
        if relay is None:
            return
        if relay.fd_previous is not None:
            signal.set_wakeup_fd(relay.fd_previous)
        relay.stop()


class _Relay:
    """
    The thread that reads the wake-up descriptor from a run's first pause
    to its end.

    """

    def __init__(self, session: _Session) -> None:
        self._session = session
        self._fd_reader, self._fd_writer = os.pipe()
        os.set_blocking(self._fd_writer, False)
        self.fd_previous: int | None = None
        # SIGTERMs read from the descriptor, counted from the handlers' count
        # at the start: while the handlers' count has caught up with it, the
        # handler of the SIGTERM just read has run.
        self._sigterm_read = _sigterm_handled
        self._thread = threading.Thread(target=self._serve, name="orvane-signal-relay", daemon=True)

    @property
    def fd_wakeup(self) -> int:
        return self._fd_writer

    def start(self) -> None:
        self._thread.start()

    def stop(self) -> None:
        os.close(self._fd_writer)  # the relay reads to the end, then returns
        if self._thread.ident is not None:
            self._thread.join()
        os.close(self._fd_reader)

    def _serve(self) -> None:
        session = self._session
        list_signal = session.list_signal
        while True:
            try:
                data = os.read(self._fd_reader, 256)
            except OSError:
                return
            if not data:
                return
            for signum in data:
                if signum in list_signal.sigset_control:
                    session.kill_driver(signum)
                    continue
                if signum == signal.SIGTERM:
                    # The run's own, as the control signals: the paused
                    # driver is woken for its handler, unless that has run
                    # already (in a single step's pass, or in a nested run
                    # that the step made, which it stopped): then a wake-up
                    # would only release this graph.
                    self._sigterm_read += 1
                    handler_ran = _sigterm_handled >= self._sigterm_read
                    if not handler_ran and list_signal.is_paused and _session is session:
                        session.kill_driver(session.sig_pause)
                    continue
                if signum in _SIGSET_WAKE and list_signal.is_paused and _session is session:
                    # Its handler, which may be a nested run's: that runs
                    # in the nested run's rounds, and needs no wake-up.
                    session.kill_driver(session.sig_pause)
                if self.fd_previous is not None and self.fd_previous >= 0:
                    # Whoever watched the descriptor before the pause still
                    # hears of the signals that are not the run's.
                    try:
                        os.write(self.fd_previous, bytes((signum,)))
                    except OSError:
                        pass


# Signals whose Python handler must run even while the graph waits paused.
_SIGSET_WAKE = (signal.SIGINT, signal.SIGTERM)


def _drain(sigset: Iterable[int]) -> None:
    while signal.sigtimedwait(sigset, 0) is not None:
        pass


@contextlib.contextmanager
def _signal_control(
    stopper: _Stopper,
    is_paused: bool,
    on_pause: Callable[[], object] | None,
    on_release: Callable[[], object] | None,
) -> Iterator[_Session]:
    global _session
    session = _Session(stopper, is_paused, on_pause, on_release)
    sigset_control = session.list_signal.sigset_control
    # Undone in reverse order of set-up, each step even when an earlier
    # one fails. The signal mask is put back while the run's own handlers
    # are still installed: a control signal that came after the last drain
    # meets them, not the previous disposition, which may end the process.
    with contextlib.ExitStack() as stack:
        stack.callback(_redeliver_sigterm, session)
        handlers_previous: dict[int, Any] = {}
        stack.callback(_restore_handlers, handlers_previous)
        mask_previous = signal.pthread_sigmask(signal.SIG_BLOCK, sigset_control)
        stack.callback(signal.pthread_sigmask, signal.SIG_SETMASK, mask_previous)
        for signum in sigset_control:
            handlers_previous[signum] = signal.signal(signum, session.on_control)
        stack.callback(_leave, session, _session)
        _session = session
        if signal.getsignal(signal.SIGTERM) is not signal.SIG_IGN:
            # A program that ignores SIGTERM keeps doing so.
            handlers_previous[signal.SIGTERM] = signal.signal(signal.SIGTERM, session.on_sigterm)
        stack.callback(_drain, sigset_control)
        stack.callback(session.stop_relay)
        # No new Ctrl-C interrupts the undoing; one that arrives meanwhile
        # is delivered when the previous mask is back.
        stack.callback(signal.pthread_sigmask, signal.SIG_BLOCK, (signal.SIGINT,))
        yield session


def _restore_handlers(handlers_previous: dict[int, Any]) -> None:
    # Each one even when an earlier one fails (a Ctrl-C that the previous
    # mask lets through raises from here).
    with contextlib.ExitStack() as stack:
        for signum, handler in handlers_previous.items():
            stack.callback(signal.signal, signum, handler)


def _leave(session: _Session, session_outer: _Session | None) -> None:
    global _session
    session.over()
    _session = session_outer


def _redeliver_sigterm(session: _Session) -> None:
    # A SIGTERM that the run did not act on (a second one while the graph
    # stopped, one that came as it was ending anyway) meets the previous
    # handler now.
    if session.is_term_owed or (session.is_term_stop and not session.stopper.is_handed):
        signal.raise_signal(signal.SIGTERM)


# Python 3.10's tracebacks do not show exception notes: where the program
# has not replaced the hook, an uncaught exception's notes (those naming a
# failed node among them) are printed after its traceback, as later
# versions print them.
if sys.version_info < (3, 11):

    def _excepthook(kind: type[BaseException], value: BaseException, tb: Any) -> None:
        sys.__excepthook__(kind, value, tb)
        notes = getattr(value, "__notes__", None)
        if isinstance(notes, list) and sys.stderr is not None:
            with contextlib.suppress(Exception):
                sys.stderr.write("".join(f"{note}\n" for note in notes))

    if sys.excepthook is sys.__excepthook__:
        sys.excepthook = _excepthook
