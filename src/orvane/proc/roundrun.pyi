"""
Python extension module for process roundrun support.

"""

import signal as signal
from collections.abc import Collection, Iterable
from typing import Any

import orvane as orvane

def run_with_retry(tup_node: Iterable[Any], list_signal: list[Any]) -> Any:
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

def _has_pause_signal(list_signal: Collection[Any]) -> bool:
    """
    Return true iff iter_sig contains a pause signal.

    """

def _has_reset_signal(iter_sig: Collection[Any]) -> bool:
    """
    Return true if iter_sig contains a reset signal.

    """

def _has_exit_signal(iter_sig: Collection[Any]) -> bool:
    """
    Return true if iter_sig contains an exit signal.

    """

def _get_exit_signal(iter_sig: Collection[Any]) -> Any:
    """
    Return the first exit signal from iter_sig.

    """

__test__: dict[str, Any]
