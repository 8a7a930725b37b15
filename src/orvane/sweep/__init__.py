"""
Parameter sweeps: one graph file run over a grid of configurations,
every point in a process of its own.

    >>> rows = orvane.sweep.sweep("graph.toml", {"double.factor": [1, 2], "source.rounds": [3]})

runs each point of the grid (the cartesian product of the values; with
``zip=True`` the values paired in order) as ``orvane run graph.toml
--set double.factor=1 --set source.rounds=3`` would run it, and yields
one row per point as it finishes, in the order they finish. A row is a
dict: one entry per swept key, named as given, then

``status``
    the exit status as the command gives it (0 for ``exit_ok``, 1 for
    ``exit_error`` or a raised exception, 2 for a configuration the file
    does not take, 128 + N for a process killed by signal N, 137 for a
    point killed at its timeout)
``signal``
    the name of the signal that ended the graph (None where no signal did)
``rounds``
    the rounds run
``seconds``
    the point's wall time, its process's start to its end
``error``
    empty, or why the point failed: the exception (with its notes), the
    signal that killed it and the end of its standard error, "timed out
    after N s", or the graph file's faults

and one entry per ``collect`` key ``NODE.KEY``: that entry of that
node's outputs when the run ended (None where it has none; the repr of
a value JSON cannot hold).

The points' processes run on this machine (``orvane.sweep.local``,
``jobs`` at a time, by default one per core), or as tasks of a Dask
cluster (``executor="dask"``, ``scheduler="tcp://HOST:PORT"``; see
``orvane.sweep.dask``). Results files are ``orvane.sweep.results``'s.

"""

from __future__ import annotations

import builtins
import itertools
import json
import math
import os
from collections.abc import Iterable, Iterator, Mapping, Sequence
from typing import Any

from orvane import graphfile

__all__ = ["Sweep", "sweep", "STATUS_COLUMNS", "point_key"]

# A graph file that cannot be run, as the command's exit status.
STATUS_INVALID = 2

#: The columns every row has, between the swept keys and the collected ones.
STATUS_COLUMNS = ("status", "signal", "rounds", "seconds", "error")


def point_key(values: Iterable[Any]) -> tuple[str, ...]:
    """A point's identity: its swept values, as JSON text."""
    return tuple(json.dumps(value, sort_keys=True, default=str) for value in values)


def _key_path(key: str, what: str) -> tuple[str, ...]:
    try:
        return graphfile.parse_override(f"{key}=0").path
    except ValueError:
        raise ValueError(f"{what} {key!r}: expected NODE.KEY") from None


class Sweep:
    """
    A sweep of the graph file ``graph`` over ``axes`` (``"NODE.KEY"`` ->
    the values to run), checked: ``total`` points to run (those in
    ``skip``, an iterable of points as mappings of the swept keys, left
    out), rows with ``columns``. Iterating runs it.

    Raises ``graphfile.GraphFileError`` where the file, or its first
    point, cannot be run, and ValueError for a malformed key, a
    ``collect`` key naming no node, or ``zip`` of lists of unequal
    lengths.

    """

    def __init__(
        self,
        graph: str | os.PathLike[str],
        axes: Mapping[str, Iterable[Any]],
        *,
        zip: bool = False,
        collect: Sequence[str] = (),
        jobs: int | None = None,
        timeout: float | None = None,
        executor: str = "local",
        scheduler: str | None = None,
        skip: Iterable[Mapping[str, Any]] = (),
    ) -> None:
        self.graph = os.path.abspath(os.fspath(graph))
        self.keys = tuple(axes)
        self.paths = tuple(_key_path(key, "swept key") for key in self.keys)
        self.values = tuple(list(values) for values in axes.values())
        self.collect = tuple(collect)
        self.collect_paths = [_key_path(key, "--collect") for key in self.collect]
        self.is_zip = zip
        self.jobs = jobs
        self.timeout = timeout
        self.executor = executor
        self.scheduler = scheduler
        if executor not in ("local", "dask"):
            raise ValueError(f"executor {executor!r}: expected 'local' or 'dask'")
        if executor == "dask" and not scheduler:
            raise ValueError("the dask executor needs a scheduler's address (tcp://HOST:PORT)")
        for key in set(self.collect) & set(self.keys):
            raise ValueError(f"{key!r} is both swept and collected")
        if zip and len({len(values) for values in self.values}) > 1:
            lengths = ", ".join(
                f"{key} has {len(values)}"
                for key, values in builtins.zip(self.keys, self.values, strict=True)
            )
            raise ValueError(f"zip needs as many values of every key: {lengths}")
        self.columns = (*self.keys, *STATUS_COLUMNS, *self.collect)
        self._skip = {point_key(point[key] for key in self.keys) for point in skip}
        self._check()
        self.total = self._size() - sum(1 for _ in self._skipped())

    def _size(self) -> int:
        if not self.values:
            return 1
        if self.is_zip:
            return len(self.values[0])
        return math.prod(len(values) for values in self.values)

    def points(self) -> Iterator[tuple[Any, ...]]:
        """Every point of the grid, skipped ones included, in order."""
        if self.is_zip:
            return iter(zip(*self.values, strict=True)) if self.values else iter([()])
        return itertools.product(*self.values)

    def _skipped(self) -> Iterator[tuple[Any, ...]]:
        return (p for p in self.points() if point_key(p) in self._skip)

    def _overrides(self, point: Sequence[Any]) -> list[graphfile.Override]:
        return [
            graphfile.Override(path, value, f"{key}={json.dumps(value, default=str)}")
            for key, path, value in zip(self.keys, self.paths, point, strict=False)
        ]

    def _check(self) -> None:
        # In a process of its own, as the points: the components are
        # imported there, never into the sweep's process.
        from orvane.sweep.local import run_point

        first = next(self.points(), None)
        overrides = [] if first is None else self._overrides(first)
        request = {"graph": self.graph, "overrides": overrides, "collect": [], "check": True}
        checked = run_point(request)
        if checked["status"] == STATUS_INVALID and "faults" in checked:
            raise graphfile.GraphFileError(self.graph, checked["faults"])
        if checked["status"] != 0:
            raise graphfile.GraphFileError(
                self.graph, [f"{self.graph}: cannot be checked: {checked['error']}"]
            )
        names = set(checked["nodes"])
        for key, path in zip(self.collect, self.collect_paths, strict=False):
            if path[0] not in names:
                raise ValueError(f"--collect {key!r} names no node of {self.graph}: {path[0]!r}")

    def _requests(self) -> Iterator[tuple[tuple[Any, ...], dict[str, Any]]]:
        for point in self.points():
            if self._skip and point_key(point) in self._skip:
                continue
            request = {
                "graph": self.graph,
                "overrides": self._overrides(point),
                "collect": self.collect_paths,
            }
            yield point, request

    def workers(self) -> int:
        """How many points run at once (known once the sweep runs)."""
        return self._workers

    _workers = 0

    def __iter__(self) -> Iterator[dict[str, Any]]:
        if self.executor == "dask":
            from orvane.sweep.dask import Dask

            assert self.scheduler is not None
            cluster = Dask(self.scheduler, self.timeout)
            self._workers = cluster.workers
            results = cluster.run(self._requests(), self.graph)
        else:
            from orvane.sweep.local import Local

            local = Local(self.jobs, self.timeout)
            self._workers = local.workers
            results = local.run(self._requests())
        for point, result in results:
            row = dict(zip(self.keys, point, strict=False))
            for column in STATUS_COLUMNS:
                row[column] = result.get(column)
            collected = result.get("collect") or {}
            for key in self.collect:
                row[key] = collected.get(key)
            yield row


def sweep(
    graph: str | os.PathLike[str], axes: Mapping[str, Iterable[Any]], **options: Any
) -> Iterator[dict[str, Any]]:
    """
    Run the sweep of ``graph`` over ``axes``; yield each point's row as it
    finishes. The options are ``Sweep``'s: ``zip``, ``collect``, ``jobs``,
    ``timeout``, ``executor``, ``scheduler``, ``skip``. The file and the
    keys are checked before the first point runs.

    """
    return iter(Sweep(graph, axes, **options))
