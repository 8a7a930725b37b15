"""
Replaying a recording: ``Tape`` hands out its rounds one at a time, in
order; ``Player`` is the component a replaced node runs instead of its
own (each step writes the node's recorded outputs of the round); the
``Replay`` node, the last of the graph as run, compares the run's
outputs with the recording (``check``) and keeps the recorded pace
(``speed``).

A round is held only while it is played: the memory a replay uses does
not grow with the recording's length.

"""

from __future__ import annotations

import pickle
import time
from collections.abc import Sequence
from typing import Any

import orvane.runtime
import orvane.signal
from orvane.recording.reader import Reading, Round

__all__ = ["Tape", "Player", "Replay", "same"]


class Tape:
    """
    The rounds of a ``Reading``, one at a time: ``at(n)`` is round ``n``
    (read on from the file as far as needed), None past the last.

    """

    def __init__(self, reading: Reading) -> None:
        self._rounds = reading.rounds()
        self._current: Round | None = None
        self._is_spent = False

    def at(self, number: int) -> Round | None:
        current = self._current
        while not self._is_spent and (current is None or current.number < number):
            current = next(self._rounds, None)
            if current is None:
                self._is_spent = True
                break
            self._current = current
        current = self._current
        return current if current is not None and current.number == number else None


class Player:
    """
    The component of a replaced node: its step writes the outputs the
    node ``name`` had after the round (nothing where the round was not
    recorded); reset and finalize do nothing.

    """

    def __init__(self, tape: Tape, name: str, rounds: list[int]) -> None:
        self._tape = tape
        self._name = name
        # The round in progress, counted by the Replay node: a shared cell.
        self._rounds = rounds

    def reset(self, runtime: Any, cfg: Any, inputs: Any, state: Any, outputs: Any) -> None:
        return None

    def step(self, inputs: Any, state: Any, outputs: Any) -> None:
        found = self._tape.at(self._rounds[0] + 1)
        outputs.clear()
        if found is not None and self._name in found.outputs:
            outputs.update(found.outputs[self._name])

    def finalize(self, runtime: Any, cfg: Any, inputs: Any, state: Any, outputs: Any) -> None:
        return None


def same(recorded: Any, now: Any) -> bool:
    """
    Whether a value now is the recorded one: equal, or pickled alike
    (a float nan, a value whose ``==`` gives no truth).

    """
    try:
        if recorded == now:
            return True
    except Exception:
        pass
    try:
        return pickle.dumps(recorded, protocol=5) == pickle.dumps(now, protocol=5)
    except Exception:
        return False


class Replay:
    """
    The node at the end of a replay: counts the rounds (for the players),
    compares the outputs of ``checked`` (name, node) pairs with the
    recording's after every round where ``checked`` is not empty,
    stopping at the first difference (``difference``), and waits for the
    recorded time of the next round at ``speed`` (0: no wait).

    """

    def __init__(
        self,
        tape: Tape,
        rounds: list[int],
        checked: Sequence[tuple[str, Any]],
        *,
        speed: float = 0.0,
    ) -> None:
        self.name = "(replay)"
        self._tape = tape
        self._rounds = rounds
        self._checked = checked
        self._speed = speed
        self._start: tuple[float, int] | None = None
        self.difference: str | None = None
        self.compared = 0
        self.keys: set[tuple[str, Any]] = set()

    def reset(self) -> tuple[Any, ...]:
        return ()

    def step(self) -> tuple[Any, ...]:
        self._rounds[0] += 1
        number = self._rounds[0]
        found = self._tape.at(number)
        if self._checked:
            if found is None:
                self.difference = f"round {number}: the run goes on, the recording has ended"
                return (orvane.signal.exit_ok,)
            for name, node in self._checked:
                difference = self._compare(number, name, found.outputs.get(name), node.outputs)
                if difference is not None:
                    self.difference = difference
                    return (orvane.signal.exit_ok,)
            self.compared = number
        if self._speed and found is not None:
            self._pace(found)
        return ()

    def _compare(self, number: int, name: str, recorded: Any, outputs: Any) -> str | None:
        where = f"round {number}, node {name!r}"
        if recorded is None:
            return f"{where}: not in the recording's round"
        now = dict(outputs)
        for key, value in recorded.items():
            self.keys.add((name, key))
            if key not in now:
                return f"{where}, key {key!r}: recorded {_short(value)}, now absent"
            if not same(value, now[key]):
                return f"{where}, key {key!r}: recorded {_short(value)}, now {_short(now[key])}"
        for key, value in now.items():
            if key not in recorded:
                return f"{where}, key {key!r}: recorded absent, now {_short(value)}"
        return None

    def _pace(self, found: Round) -> None:
        # The next round starts as long after this one as it did when
        # recorded, divided by the speed; this round's time is the mark.
        nxt = self._tape_peek(found.number + 1)
        if self._start is None:
            self._start = (time.monotonic(), found.log_time)
        if nxt is None:
            return
        began, first = self._start
        due = began + (nxt.log_time - first) / 1e9 / self._speed
        # In slices, so that a stop is not kept waiting.
        while (left := due - time.monotonic()) > 0 and not orvane.runtime._is_stopping():
            time.sleep(min(left, 0.05))

    def _tape_peek(self, number: int) -> Round | None:
        # The pace needs the next round's time: reading it ahead is what
        # the players would do at the next step anyway.
        return self._tape.at(number)

    def finalize(self) -> tuple[Any, ...]:
        return ()


def _short(value: Any) -> str:
    try:
        text = repr(value)
    except Exception:
        text = f"a {type(value).__name__}"
    return text if len(text) <= 80 else text[:77] + "..."
