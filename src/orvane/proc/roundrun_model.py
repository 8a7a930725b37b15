"""
Python extension module for process roundrun support.

"""
# Pure-Python model of orvane.proc.roundrun: the same names, parameters,
# docstrings, first lines and behaviour, written as a plain Python driver.
# The tests run it side by side with the native module; benchmarks use it.
import signal

import orvane.signal

STEP = 0
RESET = 1
FINALIZE = 2


# The retry driver: reset, then schedule rounds until the signals halt it.

def run_with_retry(tup_node, list_signal):
    """
    Repeatedly step the specified nodes in order, resetting if needed.

    On each 'schedule round', we may be stepping
    any number of dataflow graph nodes, and each
    node step function may return any number of
    signals, so one of the main purposes of this
    function is to look at the returned signals
    and act on them in priority order. I.e.
    exit takes priority over reset, and reset
    takes priority over continue.

    When the system halts, the highest priority
    signal value from the last 'schedule round'
    is returned.

    """
    # No nodes, no halt: an empty tuple or list (its storage) is refused, and
    # so is a one-shot iterator (its own iter()), which the reset pass would
    # use up. The checks are at the end of this file.
    _check_nodes(tup_node)

    while True:
        # Reset pass. A reset asked for by the reset pass itself is not
        # retried: the run ends with exit_ex_immediate.
        iter_sig_reset = _call(RESET, tup_node)
        if _has_exit_signal(iter_sig=iter_sig_reset):
            _call(FINALIZE, tup_node)
            return _get_exit_signal(iter_sig_reset)
        if _has_reset_signal(iter_sig_reset):
            _call(FINALIZE, tup_node)
            return orvane.signal.exit_ex_immediate

        # Round loop. Pending signal handlers run at the top of every round
        # (the interpreter does it between bytecodes), so a handler that
        # records a pause request is seen by the pause test below.
        while True:
            if _has_pause_signal(list_signal):
                list_signal.clear()
                iter_sig_pause = _pause_loop(tup_node, list_signal)
                if _has_exit_signal(iter_sig_pause):
                    _call(FINALIZE, tup_node)
                    return _get_exit_signal(iter_sig_pause)
                if _has_reset_signal(iter_sig_pause):
                    # The pause loop left control_pause in list_signal, so
                    # the graph pauses again as soon as it is reset.
                    break

            list_signal.clear()
            iter_sig_step = _call(STEP, tup_node)
            if _has_exit_signal(iter_sig_step):
                _call(FINALIZE, tup_node)
                return _get_exit_signal(iter_sig_step)
            if _has_reset_signal(iter_sig_step):
                break


# Node invocation: one lifecycle operation over every node, in order.

def _call(function, tup_node):
    """
    Call one lifecycle function of every node and condense the signals.

    The first immediate signal found ends the pass and is returned
    alone; otherwise every controlled signal is returned, in order.

    """
    accumulator = []
    for node in tup_node:
        if function == STEP:
            fcn = node.step
        elif function == RESET:
            fcn = node.reset
        elif function == FINALIZE:
            fcn = node.finalize
        else:
            raise ValueError(f"unknown control code: {function!r}")
        iter_signal = fcn()

        for sig_immediate in orvane.signal.immediate:
            if sig_immediate in iter_signal:
                return (sig_immediate,)

        for sig in iter_signal:
            if sig in orvane.signal.controlled:
                accumulator.append(sig)

    return tuple(accumulator)


# The pause loop: wait for the pause signal (release) or the step signal
# (one step pass), handing an exit or a reset back to the driver.

def _pause_loop(tup_node, list_signal):
    """
    Block until the pause is released or a single step halts or resets.

    """
    while True:
        sig = signal.sigwait([orvane.signal.control_pause,
                              orvane.signal.control_step])
        # Pending signal handlers (Ctrl-C among them) run as the wait
        # returns, before the accepted signal is acted on.

        is_unpaused = sig == orvane.signal.control_pause
        if is_unpaused:
            return (orvane.signal.continue_ok,)

        is_stepped = sig == orvane.signal.control_step
        if not is_stepped:
            continue

        iter_sig_step = _call(STEP, tup_node)
        if _has_exit_signal(iter_sig_step):
            return iter_sig_step
        if _has_reset_signal(iter_sig_step):
            # Leave the graph paused once the driver has reset it.
            list_signal.append(orvane.signal.control_pause)
            return iter_sig_step


# Signal predicates. The driver and the pause loop reach them through the
# module namespace at every call, so rebinding one takes effect at once.
# Every vocabulary value is read from orvane.signal at each use.
#
#   _has_pause_signal(list_signal)
#       True when the received control signals hold control_pause.
#       The parameter is list_signal, whatever the docstring says.
#   _has_reset_signal(iter_sig)
#       True when the signals of one pass hold control_reset.
#   _has_exit_signal(iter_sig)
#       True when the signals hold a member of orvane.signal.exit. The
#       driver passes iter_sig by keyword after the reset pass, so the
#       parameter name is part of the contract.
#   _get_exit_signal(iter_sig)
#       The first member of orvane.signal.exit (its own order decides,
#       not the order of iter_sig) that iter_sig holds: the member itself,
#       not the equal element of iter_sig. exit_ex_controlled, read after
#       the walk, when none is held.
#
# The membership tests are Python's own `in`, so a one-shot iterator is
# consumed by them, and the three tests always return True or False.
# Nothing is caught: an exception from `in` or from the walk over
# orvane.signal.exit propagates as it is; none of them has a partial
# result.

def _has_pause_signal(list_signal):
    """
    Return true iff iter_sig contains a pause signal.

    """
    control_pause = orvane.signal.control_pause
    is_paused = control_pause in list_signal
    return is_paused


def _has_reset_signal(iter_sig):
    """
    Return true if iter_sig contains a reset signal.

    """
    control_reset = orvane.signal.control_reset
    is_reset = control_reset in iter_sig
    return is_reset


def _has_exit_signal(iter_sig):
    """
    Return true if iter_sig contains an exit signal.

    """
    for sig_exit in orvane.signal.exit:
        if sig_exit in iter_sig:
            return True

    return False


def _get_exit_signal(iter_sig):
    """
    Return the first exit signal from iter_sig.

    """
    for sig_exit in orvane.signal.exit:
        if sig_exit in iter_sig:
            return sig_exit

    return orvane.signal.exit_ex_controlled


__test__: dict[str, str] = {}


def _check_nodes(tup_node):
    if isinstance(tup_node, tuple) and tuple.__len__(tup_node) == 0 or (
            isinstance(tup_node, list) and list.__len__(tup_node) == 0):
        raise ValueError("run_with_retry() needs at least one node in tup_node")
    if (not isinstance(tup_node, (tuple, list)) and hasattr(type(tup_node), "__next__")
            and iter(tup_node) is tup_node):
        raise TypeError("run_with_retry() needs a collection of nodes in tup_node, not a "
                        "one-shot iterator")
