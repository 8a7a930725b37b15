"""
Testing components and graphs without the command.

``run_component(component, cfg=..., inputs=[...], rounds=N)`` runs one
component as a node: its reset, N steps (before each, that round's
mapping of ``inputs`` is the node's ``inputs``) and its finalize, and
returns a ``ComponentRun``: the node's outputs and the signals its step
returned, per round. ``run_graph(path, rounds=N, set={...})`` runs a
graph file and returns a ``GraphRun``: every node's outputs after every
round. ``recorded_inputs(path, node)`` reads one node's outputs, round
by round, from a recording made by ``orvane run --record``, to feed a
component under test with what that node wrote.

Both run through ``orvane.runtime.run``, so they raise what a run of the
command raises: a node's exception carries its note (``node 'x' (comp),
step, round 3``), a graph file's faults are one
``orvane.graphfile.GraphFileError``, a configuration its component's
``CONFIG`` refuses is a fault of that kind too. They must be called from
the main thread; the run puts back the process's signal set-up (mask,
handlers, wake-up descriptor) when it ends. What a graph file's folder
added to ``sys.path`` and ``sys.modules`` (its component modules) is
taken back when the call returns, so two tests may each have a
``doubler.py`` of their own.

The pytest plugin ``orvane.testing.plugin`` (loaded by pytest wherever
the package is installed) gives the fixtures ``orvane_component`` and
``orvane_graph``.

"""

from __future__ import annotations

import copy
import dataclasses
import os
import sys
from collections.abc import Iterable, Iterator, Mapping, Sequence
from typing import Any, Protocol

__all__ = [
    "ComponentRun",
    "ComponentRunner",
    "GraphRun",
    "GraphRunner",
    "Round",
    "recorded_inputs",
    "run_component",
    "run_graph",
]


@dataclasses.dataclass(frozen=True)
class Round:
    """
    One round of a component's run: its ``number`` (1 for the first step
    of the run, counted on across resets), a copy of the node's
    ``outputs`` after its step, and the ``signals`` the step returned.

    """

    number: int
    outputs: dict[Any, Any]
    signals: tuple[Any, ...]


@dataclasses.dataclass(frozen=True)
class ComponentRun:
    """
    What ``run_component`` returns: ``rounds`` (one ``Round`` per step),
    ``signal`` (the run's deciding signal: ``exit_ok`` after the rounds
    asked for, or the one the component ended the run with), ``state``
    (the node's state after its finalize), and the signals of its last
    ``reset`` and of its ``finalize``. ``outputs`` and ``signals`` list
    the rounds' outputs and signals.

    """

    rounds: tuple[Round, ...]
    signal: Any
    state: dict[Any, Any]
    reset_signals: tuple[Any, ...]
    finalize_signals: tuple[Any, ...]

    @property
    def outputs(self) -> list[dict[Any, Any]]:
        """Each round's outputs, in order."""
        return [r.outputs for r in self.rounds]

    @property
    def signals(self) -> list[tuple[Any, ...]]:
        """The signals each round's step returned, in order."""
        return [r.signals for r in self.rounds]


@dataclasses.dataclass(frozen=True)
class GraphRun:
    """
    What ``run_graph`` returns: ``rounds``, for each round in order, a
    copy of every node's outputs by node name (taken when the round was
    over); ``signal``, the run's deciding signal; ``nodes``, the names in
    step order. ``outputs(name)`` lists one node's outputs per round.

    """

    rounds: tuple[dict[str, dict[Any, Any]], ...]
    signal: Any
    nodes: tuple[str, ...]

    def outputs(self, name: str) -> list[dict[Any, Any]]:
        """The outputs of the node ``name`` after each round."""
        if name not in self.nodes:
            raise KeyError(f"the graph has no node {name!r} (nodes: {', '.join(self.nodes)})")
        return [outputs[name] for outputs in self.rounds]


class ComponentRunner(Protocol):
    """The type of the ``orvane_component`` fixture: ``run_component``'s call."""

    def __call__(
        self,
        component: object,
        cfg: Mapping[str, Any] | None = None,
        inputs: Sequence[Mapping[Any, Any]] | None = None,
        rounds: int | None = None,
        *,
        name: str = ...,
    ) -> ComponentRun: ...


class GraphRunner(Protocol):
    """
    The type of the ``orvane_graph`` fixture: ``run_graph``'s call, and
    ``write(name, text)``, a graph file (or component module) written into
    the test's own folder, its path returned.

    """

    def __call__(
        self,
        path: str | os.PathLike[str],
        rounds: int | None = None,
        set: Mapping[str, Any] | Iterable[str] = (),
    ) -> GraphRun: ...

    def write(self, name: str, text: str) -> str: ...


def run_component(
    component: object,
    cfg: Mapping[str, Any] | None = None,
    inputs: Sequence[Mapping[Any, Any]] | None = None,
    rounds: int | None = None,
    *,
    name: str = "node",
) -> ComponentRun:
    """
    Run ``component`` as the node ``name`` with the configuration ``cfg``
    (checked against its ``CONFIG``, defaults filled in, as a graph file's
    is) for ``rounds`` steps; before step N the node's inputs hold
    ``inputs[N - 1]`` (nothing where ``inputs`` is None). ``rounds``
    defaults to the number of ``inputs``. ``component`` is the component
    itself, or its import path or registered name as a graph file names
    it. The run ends earlier where the component ends it.

    Raises ``orvane.graphfile.GraphFileError`` for a component that is
    none, or a ``cfg`` its declaration refuses; ValueError for rounds
    that the inputs do not cover; whatever the component raises, with
    the node's note.

    """
    from orvane import graphfile, runtime

    given = [dict(mapping) for mapping in inputs] if inputs is not None else []
    if rounds is None:
        if inputs is None:
            raise ValueError("run_component() needs rounds=N, or inputs to count them")
        rounds = len(given)
    if rounds < 1:
        raise ValueError(f"run_component(): rounds must be 1 or more, not {rounds}")
    if inputs is not None and len(given) < rounds:
        raise ValueError(f"run_component(): {rounds} rounds, but inputs for only {len(given)}")
    with _imports_taken_back(os.getcwd() if isinstance(component, str) else None):
        resolved, checked = graphfile.check_component(
            component, cfg, name=name, label="run_component"
        )
        node_inputs: dict[Any, Any] = {}
        node = runtime.Node(resolved, checked, name=name, inputs=node_inputs)
        harness = _Harness(node, node_inputs, given, rounds)
        sig = runtime.run((harness,))
    return ComponentRun(
        tuple(harness.rounds),
        sig,
        dict(node.state),
        harness.reset_signals,
        harness.finalize_signals,
    )


def run_graph(
    path: str | os.PathLike[str],
    rounds: int | None = None,
    set: Mapping[str, Any] | Iterable[str] = (),
) -> GraphRun:
    """
    Run the graph file ``path`` as ``orvane run`` does (without its
    status line and keys), for at most ``rounds`` rounds (None: until its
    nodes end it), and return every node's outputs after every round.
    ``set`` gives ``--set`` overrides: ``{"double.factor": 3}``, or the
    command's texts (``["double.factor=3"]``).

    Raises ``orvane.graphfile.GraphFileError`` for a file that cannot
    run (ValueError for a malformed override), and whatever a node
    raises, with its note.

    """
    from orvane import graphfile, runtime

    overrides = _overrides(set)
    folder = os.path.dirname(os.path.abspath(os.fspath(path)))
    with _imports_taken_back(folder):
        graph = graphfile.load(path, overrides)
        nodes = graph.build()
        watcher = _Watcher(nodes, rounds)
        sig = runtime.run((*nodes, watcher))
    return GraphRun(tuple(watcher.rounds), sig, tuple(str(node.name) for node in nodes))


def recorded_inputs(path: str | os.PathLike[str], node: str) -> list[dict[Any, Any]]:
    """
    The outputs the node ``node`` wrote, round by round, in the recording
    ``path`` (``orvane run --record``): the ``inputs`` to give
    ``run_component`` for a component that reads that node. A round the
    node has no message in gives an empty mapping. Needs the extra
    ``orvane[record]``.

    Raises ``orvane.recording.RecordingError`` for a file that is no
    recording, or a node it did not record.

    """
    from orvane.recording import RecordingError
    from orvane.recording.reader import open_recording

    with open_recording(os.fspath(path)) as reading:
        if node not in reading.nodes:
            raise RecordingError(
                f"{os.fspath(path)}: no recorded node {node!r}"
                f" (recorded: {', '.join(reading.nodes) or 'none'})"
            )
        return [dict(found.outputs.get(node) or {}) for found in reading.rounds()]


class _Harness:
    # The component's node under a run of its own: feeds each round's
    # inputs, keeps what each step wrote and returned, ends the run after
    # the rounds asked for.
    __orvane_wraps__ = "node"

    def __init__(
        self, node: Any, inputs: dict[Any, Any], given: list[dict[Any, Any]], rounds: int
    ) -> None:
        self.node = node
        self.inputs = inputs
        self.given = given
        self.limit = rounds
        self.rounds: list[Round] = []
        self.reset_signals: tuple[Any, ...] = ()
        self.finalize_signals: tuple[Any, ...] = ()

    def reset(self) -> Any:
        self.inputs.clear()
        self.reset_signals = tuple(self.node.reset())
        return self.reset_signals

    def step(self) -> Any:
        import orvane.signal

        number = len(self.rounds) + 1
        self.inputs.clear()
        if self.given:
            self.inputs.update(self.given[number - 1])
        signals = tuple(self.node.step())
        self.rounds.append(Round(number, _copy(self.node.outputs), signals))
        if number >= self.limit:
            return (*signals, orvane.signal.exit_ok)
        return signals

    def finalize(self) -> Any:
        self.finalize_signals = tuple(self.node.finalize())
        return self.finalize_signals

    def __repr__(self) -> str:
        return repr(self.node)


class _Watcher:
    # After the graph's nodes: every node's outputs when the round is over,
    # and the end of the run after the rounds asked for.
    def __init__(self, nodes: tuple[Any, ...], rounds: int | None) -> None:
        self.nodes = nodes
        self.limit = rounds
        self.rounds: list[dict[str, dict[Any, Any]]] = []

    def reset(self) -> tuple[Any, ...]:
        return ()

    def step(self) -> tuple[Any, ...]:
        import orvane.signal

        self.rounds.append({str(node.name): _copy(node.outputs) for node in self.nodes})
        if self.limit is not None and len(self.rounds) >= self.limit:
            return (orvane.signal.exit_ok,)
        return ()

    def finalize(self) -> tuple[Any, ...]:
        return ()

    def __repr__(self) -> str:
        return "<orvane.testing watcher>"


def _copy(outputs: Any) -> dict[Any, Any]:
    # A copy that later rounds cannot change; a shallow one where a value
    # cannot be copied.
    try:
        return dict(copy.deepcopy(dict(outputs)))
    except Exception:
        return dict(outputs)


def _overrides(given: Mapping[str, Any] | Iterable[str]) -> list[Any]:
    from orvane import graphfile

    if isinstance(given, str):
        raise TypeError("set= takes a mapping or a list of 'NODE.KEY=VALUE' texts, not a str")
    if isinstance(given, Mapping):
        found = []
        for key, value in given.items():
            parsed = graphfile.parse_override(f"{key}=0")
            found.append(graphfile.Override(parsed.path, value, f"{key}={value!r}"))
        return found
    return [graphfile.parse_override(text) for text in given]


class _imports_taken_back:
    # For one call: the search path as it was, and the modules imported
    # from `folder` meanwhile forgotten again.
    def __init__(self, folder: str | None) -> None:
        self.folder = folder

    def __enter__(self) -> None:
        self.path = list(sys.path)
        self.modules = set(sys.modules)

    def __exit__(self, *exc: object) -> None:
        sys.path[:] = self.path
        if self.folder is None:
            return
        real = os.path.realpath(self.folder) + os.sep
        for name in list(_new_modules(self.modules)):
            where = getattr(sys.modules.get(name), "__file__", None)
            if isinstance(where, str) and os.path.realpath(where).startswith(real):
                del sys.modules[name]


def _new_modules(before: set[str]) -> Iterator[str]:
    return (name for name in list(sys.modules) if name not in before)
