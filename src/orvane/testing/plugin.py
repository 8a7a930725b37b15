"""
The pytest plugin of ``orvane.testing``, loaded by pytest wherever the
package is installed (the ``pytest11`` entry point ``orvane``).

``orvane_component``
    ``run_component``: ``orvane_component(counter, {"rounds": 3}, rounds=3)``.
``orvane_graph``
    ``run_graph``, and ``orvane_graph.write(name, text)``, which writes a
    file (a graph file, a component module) into the test's own
    temporary folder and returns its path.

After the test, each fixture checks that the process's signal set-up
(the handlers of SIGINT, SIGTERM, SIGUSR1 and SIGUSR2 and the calling
thread's signal mask) is what it was before, puts back what is not, and
fails the test saying which; the files are pytest's ``tmp_path``.

"""

from __future__ import annotations

import os
import signal
from collections.abc import Iterable, Iterator, Mapping
from typing import Any

import pytest

_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2)


class _SignalSetUp:
    # The signal set-up when a fixture starts, to compare and put back.
    def __init__(self) -> None:
        self.handlers = {signum: signal.getsignal(signum) for signum in _SIGNALS}
        self.mask = signal.pthread_sigmask(signal.SIG_BLOCK, ())

    def restore(self) -> list[str]:
        changed = []
        for signum, handler in self.handlers.items():
            if signal.getsignal(signum) is not handler:
                changed.append(f"the handler of {signal.Signals(signum).name}")
                signal.signal(signum, handler)
        if signal.pthread_sigmask(signal.SIG_BLOCK, ()) != self.mask:
            changed.append("the signal mask")
            signal.pthread_sigmask(signal.SIG_SETMASK, self.mask)
        return changed


class _GraphRunner:
    def __init__(self, folder: str) -> None:
        self.folder = folder

    def __call__(
        self,
        path: str | os.PathLike[str],
        rounds: int | None = None,
        set: Mapping[str, Any] | Iterable[str] = (),
    ) -> Any:
        from orvane.testing import run_graph

        return run_graph(path, rounds=rounds, set=set)

    def write(self, name: str, text: str) -> str:
        path = os.path.join(self.folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as file:
            file.write(text)
        return path


def _checked(set_up: _SignalSetUp) -> None:
    changed = set_up.restore()
    if changed:
        pytest.fail(
            "the test left the signal set-up changed: " + ", ".join(changed) + " (put back)"
        )


@pytest.fixture
def orvane_component() -> Iterator[Any]:
    """``orvane.testing.run_component``, the signal set-up checked after the test."""
    from orvane.testing import run_component

    set_up = _SignalSetUp()
    yield run_component
    _checked(set_up)


@pytest.fixture
def orvane_graph(tmp_path: Any) -> Iterator[Any]:
    """
    ``orvane.testing.run_graph`` with ``write(name, text)`` into the test's
    temporary folder; the signal set-up checked after the test.

    """
    set_up = _SignalSetUp()
    yield _GraphRunner(str(tmp_path))
    _checked(set_up)
