"""
The signal vocabulary of orvane graphs.

Every lifecycle operation of a node (``reset``, ``step``, ``finalize``)
returns a collection of the values below: a tuple, list, set or
frozenset, empty when the node has nothing to say. (A node built with
``orvane.runtime.Node`` may also let its component return None or a
single signal; ``Node`` hands the driver a tuple. A node given to the
driver directly must return the collection itself: None or a bare
signal raise TypeError there.) The driver,
``orvane.proc.roundrun.run_with_retry``, sees a value of this module
that is rebound (by a node, say) at its next read of it, and acts on
the signals in priority order: exit over reset, reset over continue.

Signals a node returns:

exit_halt
    Stop the graph now. It is immediate: the pass over the nodes ends
    at the node that returned it (later nodes are not called this
    round), then every node is finalized and the run returns it.
exit_error
    The graph cannot go on. The round is completed, every node is
    finalized and the run returns ``exit_error`` (it outranks
    ``exit_ok`` returned in the same round; an ``exit_halt`` from a
    later node of that round cuts the round and wins).
exit_ok
    The graph has done its work. The round is completed, every node
    is finalized and the run returns ``exit_ok``. This is the ordinary
    way to end a run.
control_reset
    Start again: every node is reset and the rounds begin anew. A
    reset asked for by the reset pass itself is not retried: the run
    finalizes the nodes and returns ``exit_ex_immediate``.
continue_ok
    Go on; the same as returning nothing.

Any other value a node returns is dropped by the driver, as long as
it can be looked up in ``controlled`` (a frozenset) and compared: an
unhashable value such as a list or a dict raises TypeError there, and
any exception from a value's ``__hash__`` or ``__eq__`` propagates;
either ends the run like an exception from the node itself, without
a finalize pass.

Values the runtime and the driver return or use themselves:

exit_stopped
    Returned by ``orvane.runtime.run`` when a stop request (SIGTERM,
    or ``orvane.runtime.stop()``) ended the graph. The runtime hands
    it to the driver at the start of the pass after the request, as
    an immediate signal, so it arrives alone; its place in ``exit``,
    after ``exit_halt`` and before ``exit_error`` and ``exit_ok``,
    only matters to a node that returns it itself, among other exit
    signals (it then acts as ``exit_halt`` does).
exit_ex_controlled
    Returned when no member of ``exit`` is found among the deciding
    signals (only when ``exit`` was changed mid-run).
exit_ex_immediate
    Returned when the reset pass itself asks for a reset.
control_pause
    The operating-system signal that, under ``orvane.runtime.run``,
    pauses a running graph and releases a paused one (SIGUSR1).
control_step
    The operating-system signal that, under ``orvane.runtime.run``,
    runs one step pass of a paused graph and pauses a running one
    (SIGUSR2).

Collections:

exit
    The exit signals, highest priority first: ``exit_halt``,
    ``exit_stopped``, ``exit_error``, ``exit_ok``.
immediate
    The signals that end a pass over the nodes at once, highest
    priority first: ``exit_halt``, ``exit_stopped``.
controlled
    The signals that the driver passes on from a node when no
    immediate signal cut the pass: ``exit_error``, ``exit_ok``,
    ``control_reset``, ``continue_ok``. Every other value is dropped.

The type, for annotations:

Signal
    The type of the named signals above (every one but
    ``control_pause`` and ``control_step``, which are operating-system
    signal numbers). Its values are made here only: each is equal to
    nothing but itself and pickles by name.

"""

import signal as _signal

__all__ = [
    "exit_halt",
    "exit_stopped",
    "exit_error",
    "exit_ok",
    "exit_ex_controlled",
    "exit_ex_immediate",
    "control_reset",
    "continue_ok",
    "control_pause",
    "control_step",
    "exit",
    "immediate",
    "controlled",
    "Signal",
]


class Signal:
    """A named sentinel: equal to nothing but itself, pickled by name."""

    __slots__ = ("_name",)

    def __init__(self, name: str) -> None:
        self._name = name

    def __repr__(self) -> str:
        return "orvane.signal." + self._name

    def __reduce__(self) -> str:
        return self._name


exit_halt = Signal("exit_halt")
exit_stopped = Signal("exit_stopped")
exit_error = Signal("exit_error")
exit_ok = Signal("exit_ok")
exit_ex_controlled = Signal("exit_ex_controlled")
exit_ex_immediate = Signal("exit_ex_immediate")
control_reset = Signal("control_reset")
continue_ok = Signal("continue_ok")

control_pause = _signal.SIGUSR1
control_step = _signal.SIGUSR2

exit = (exit_halt, exit_stopped, exit_error, exit_ok)
immediate = (exit_halt, exit_stopped)
controlled = frozenset({exit_error, exit_ok, control_reset, continue_ok})

del _signal
