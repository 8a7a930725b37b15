"""
    The signal vocabulary of orvane graphs.

    Every lifecycle operation of a node (``reset``, ``step``, ``finalize``)
    returns a collection of the values below (a tuple, list, set or
    frozenset; empty when the node has nothing to say). The driver,
    ``orvane.proc.roundrun.run_with_retry``, reads this module afresh at
    every use and acts on the signals in priority order: exit over reset,
    reset over continue.

    Signals a node returns:

    exit_halt
        Stop the graph now. It is immediate: the pass over the nodes ends
        at the node that returned it (later nodes are not called this
        round), then every node is finalized and the run returns it.
    exit_error
        The graph cannot go on. The round is completed, every node is
        finalized and the run returns ``exit_error`` (it outranks
        ``exit_ok`` returned in the same round).
    exit_stopped
        The graph was stopped from outside (SIGTERM, or
        ``orvane.runtime.stop()``): ``orvane.runtime.run`` hands it to the
        driver when a stop request ends the graph and returns it. Like
        ``exit_halt`` it ends a pass at once; a node may return it too.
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

    Any other value a node returns is dropped by the driver.

    Values the driver returns or uses itself:

    exit_ex_controlled
        Returned when no member of ``exit`` is found among the deciding
        signals (only when ``exit`` was changed mid-run).
    exit_ex_immediate
        Returned when the reset pass itself asks for a reset.
    control_pause
        The operating-system signal that pauses a running graph and
        releases a paused one (SIGUSR1).
    control_step
        The operating-system signal that runs one step pass of a paused
        graph (SIGUSR2).

    Collections:

    exit
        The exit signals, highest priority first.
    immediate
        The signals that end a pass over the nodes at once.
    controlled
        The signals that the driver passes on from a node; all others are
        dropped.

"""

import signal as _signal

__all__ = [
    "exit_halt", "exit_stopped", "exit_error", "exit_ok", "exit_ex_controlled",
    "exit_ex_immediate", "control_reset", "continue_ok", "control_pause",
    "control_step", "exit", "immediate", "controlled",
]


class _Signal:
    """A named sentinel: equal to nothing but itself, pickled by name."""

    __slots__ = ("_name",)

    def __init__(self, name):
        self._name = name

    def __repr__(self):
        return "orvane.signal." + self._name

    def __reduce__(self):
        return self._name


exit_halt = _Signal("exit_halt")
exit_stopped = _Signal("exit_stopped")
exit_error = _Signal("exit_error")
exit_ok = _Signal("exit_ok")
exit_ex_controlled = _Signal("exit_ex_controlled")
exit_ex_immediate = _Signal("exit_ex_immediate")
control_reset = _Signal("control_reset")
continue_ok = _Signal("continue_ok")

control_pause = _signal.SIGUSR1
control_step = _signal.SIGUSR2

exit = (exit_halt, exit_stopped, exit_error, exit_ok)
immediate = (exit_halt, exit_stopped)
controlled = frozenset({exit_error, exit_ok, control_reset, continue_ok})

del _signal
