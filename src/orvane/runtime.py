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
    SIGINT (Ctrl-C)
        The run raises KeyboardInterrupt, whether the graph runs or is
        paused; no finalize pass runs. (This is what Python's default
        handler does; a SIGINT handler of the program's own is run
        instead, and if it returns while the graph is paused, the graph
        is released.)

    A request that arrives while a step pass or a reset pass is in
    progress is acted on when that pass is over; none is lost. The
    operating system does not queue these signals, though: two of the
    same kind sent before the graph has taken the first count as one.

"""

import contextlib
import os
import signal
import socket
import threading

import orvane.signal
from orvane._node import Node
from orvane.proc import roundrun

__all__ = ["Node", "run"]

_OPERATIONS = ("reset", "step", "finalize")

# Node is native (orvane._node), so that a graph built from components runs
# at the driver's speed; its type is named and documented as this module's.


def run(nodes, *, paused=False, on_pause=None, on_release=None):
    """
    Run a graph from its reset to its halt and return the deciding signal.

    ``nodes`` are the graph's nodes in step order: ``Node`` objects or any
    objects with callable ``reset``, ``step`` and ``finalize`` attributes.
    With ``paused`` true the graph pauses after its reset pass, before
    its first step. ``on_pause`` and ``on_release``, when given, are
    called without arguments as the graph pauses and as it is released
    (an exception from them ends the run). See the module docstring for
    the signals that control a run.

    The run must be made from the main thread, where Python receives
    process signals; from any other thread it raises RuntimeError at once.
    While it lasts it owns the process's SIGUSR1 and SIGUSR2: it keeps
    them blocked in the calling thread (threads and child processes
    started meanwhile inherit that mask), takes them as they come, and
    installs its own handlers and wake-up descriptor. Control signals
    still pending when the run starts (for instance sent while the caller
    had them blocked) are acted on at its first round; those pending when
    it ends are discarded. However the run ends, the previous handlers,
    wake-up descriptor and signal mask are put back.

    """
    if threading.current_thread() is not threading.main_thread():
        raise RuntimeError(
            "orvane.runtime.run() must be called from the main thread: process"
            " signals reach Python only there, and a paused graph waits for them")
    tup_node = tuple(nodes)
    if not tup_node:
        raise ValueError("orvane.runtime.run() needs at least one node")
    for index, node in enumerate(tup_node):
        for op in _OPERATIONS:
            if not callable(getattr(node, op, None)):
                raise TypeError(f"node {index} ({node!r}) has no callable {op!r}")
    with _signal_control(paused, on_pause, on_release) as list_signal:
        return roundrun.run_with_retry(tup_node, list_signal)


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
# Two things a paused graph cannot do by itself, since its thread sits in
# sigwait and runs no Python handler: notice Ctrl-C, and notice a control
# signal that the kernel handed to another thread of the process (one that
# has them unblocked). Python's C-level handler writes every signal it
# catches to the wake-up descriptor, so a small relay thread reads that and
# (a) sends a caught control signal on to the driver's thread, where it is
# pending again, and (b) on SIGINT while paused, sends control_pause to the
# driver's thread: the wait returns, the driver runs the pending Python
# handlers at once, and KeyboardInterrupt ends the run.


class _ControlSignals(list):
    """
    The driver's list of received control signals, which also follows the
    graph in and out of pauses through the driver's pause tests and clear
    points.

    """

    def __init__(self, sig_pause, sig_step, on_pause, on_release):
        super().__init__()
        self.sig_pause = sig_pause
        self.sigset_control = (sig_pause, sig_step)
        self.is_paused = False
        self._is_entering = False
        self._on_pause = on_pause
        self._on_release = on_release

    def __contains__(self, value):
        if value != self.sig_pause:
            return list.__contains__(self, value)
        # The driver's pause test, made at the start of every round.
        if not self.is_paused:
            # Requests of a running graph, pause or step alike, pause it.
            while signal.sigtimedwait(self.sigset_control, 0) is not None:
                self.append(self.sig_pause)
        is_found = list.__contains__(self, value)
        if is_found:
            # The driver pauses (or, after a reset asked for by a single
            # step, stays paused); its next clear() is the one before the
            # wait, not a release.
            self._is_entering = True
            if not self.is_paused:
                self.is_paused = True
                if self._on_pause is not None:
                    self._on_pause()
        elif self.is_paused:
            self._released()
        return is_found

    def clear(self):
        list.clear(self)
        if self._is_entering:
            self._is_entering = False
        elif self.is_paused:
            # The clear point before a step pass: the pause was released.
            self._released()

    def _released(self):
        self.is_paused = False
        if self._on_release is not None:
            self._on_release()


class _Relay:
    """
    The thread that reads the wake-up descriptor while a graph runs.

    """

    def __init__(self, list_signal):
        self._list_signal = list_signal
        self._ident_driver = threading.get_ident()
        self._reader, self._writer = socket.socketpair()
        self._writer.setblocking(False)
        self.fd_previous = -1
        self._thread = threading.Thread(
            target=self._serve, name="orvane-signal-relay", daemon=True)

    @property
    def fd_wakeup(self):
        return self._writer.fileno()

    def start(self):
        self._thread.start()

    def stop(self):
        self._writer.close()
        self._thread.join()
        self._reader.close()

    def _serve(self):
        list_signal = self._list_signal
        while True:
            try:
                data = self._reader.recv(256)
            except OSError:
                return
            if not data:
                return
            for signum in data:
                if signum in list_signal.sigset_control:
                    self._kill_driver(signum)
                    continue
                if signum == signal.SIGINT and list_signal.is_paused:
                    self._kill_driver(list_signal.sig_pause)
                if self.fd_previous >= 0:
                    # Whoever watched the descriptor before the run still
                    # hears of the signals that are not the run's.
                    try:
                        os.write(self.fd_previous, bytes((signum,)))
                    except OSError:
                        pass

    def _kill_driver(self, signum):
        try:
            signal.pthread_kill(self._ident_driver, signum)
        except OSError:
            pass


def _ignore(signum, frame):
    """
    Handler of the control signals during a run: the relay passes them on.

    """


def _drain(sigset):
    while signal.sigtimedwait(sigset, 0) is not None:
        pass


@contextlib.contextmanager
def _signal_control(is_paused, on_pause, on_release):
    sig_pause = orvane.signal.control_pause
    sig_step = orvane.signal.control_step
    sigset_control = {sig_pause, sig_step}
    list_signal = _ControlSignals(sig_pause, sig_step, on_pause, on_release)
    if is_paused:
        list_signal.append(sig_pause)
    # Undone in reverse order of set-up, each step even when an earlier
    # one fails.
    with contextlib.ExitStack() as stack:
        # Block SIGINT too while the relay thread starts, so that it
        # inherits a mask in which no signal of ours reaches it.
        mask_previous = signal.pthread_sigmask(
            signal.SIG_BLOCK, sigset_control | {signal.SIGINT})
        stack.callback(signal.pthread_sigmask, signal.SIG_SETMASK, mask_previous)
        for signum in (sig_pause, sig_step):
            stack.callback(signal.signal, signum, signal.signal(signum, _ignore))
        stack.callback(_drain, tuple(sigset_control))
        relay = _Relay(list_signal)
        stack.callback(relay.stop)
        relay.start()
        relay.fd_previous = signal.set_wakeup_fd(
            relay.fd_wakeup, warn_on_full_buffer=False)
        stack.callback(signal.set_wakeup_fd, relay.fd_previous)
        signal.pthread_sigmask(signal.SIG_SETMASK, mask_previous | sigset_control)
        # No new Ctrl-C interrupts the undoing; one that arrives meanwhile
        # is delivered when the previous mask is back.
        stack.callback(signal.pthread_sigmask, signal.SIG_BLOCK, {signal.SIGINT})
        yield list_signal
