"""
One point of a sweep, as a process of its own: ``python -m
orvane.sweep._point RESULT`` reads its request (a pickled mapping: the
graph file, the overrides, the entries to collect) from standard input,
loads the file with the overrides as ``orvane run GRAPH.toml --set ...``
does, runs it with ``orvane.runtime.run`` and a counting node, and
writes one JSON object to the file RESULT: ``status``, ``signal``,
``rounds``, ``error`` and ``collect``. With ``check`` set in the
request it only loads the file: the sweep checks its first point so,
without importing any component into its own process.

A crash or a kill leaves RESULT empty; the parent reads that from the
way the process ended.

"""

from __future__ import annotations

import json
import pickle
import sys
import traceback
from collections.abc import Sequence
from typing import Any

import orvane.runtime
import orvane.signal
from orvane import graphfile
from orvane.cli.status import STATUS_INVALID, exit_status


class _Count:
    """The last node: counts the rounds, as the command's own does."""

    def __init__(self) -> None:
        self.count = 0
        self.name = "(rounds)"

    def reset(self) -> tuple[Any, ...]:
        return ()

    def step(self) -> tuple[Any, ...]:
        self.count += 1
        return ()

    def finalize(self) -> tuple[Any, ...]:
        return ()


def signal_name(sig: object) -> str:
    """The name of ``sig`` in ``orvane.signal`` (its repr where it has none)."""
    for name, value in vars(orvane.signal).items():
        if not name.startswith("_") and isinstance(value, orvane.signal.Signal) and value is sig:
            return name
    return repr(sig)


def describe(exc: BaseException) -> str:
    """The exception's type, message and notes, as a traceback ends."""
    text = "".join(traceback.format_exception_only(type(exc), exc)).strip()
    notes = getattr(exc, "__notes__", None)
    if sys.version_info < (3, 11) and isinstance(notes, (list, tuple)):
        text = "\n".join([text, *map(str, notes)])
    return text


def _jsonable(value: Any) -> Any:
    try:
        json.dumps(value, allow_nan=True)
    except (TypeError, ValueError, RecursionError):
        return repr(value)
    return value


def _collect(nodes: Sequence[Any], wanted: Sequence[tuple[str, ...]]) -> dict[str, Any]:
    by_name = {node.name: node for node in nodes}
    found: dict[str, Any] = {}
    for path in wanted:
        value: Any = by_name[path[0]].outputs
        for key in path[1:]:
            try:
                value = value[key]
            except (KeyError, IndexError, TypeError):
                value = None
                break
        found[".".join(path)] = _jsonable(value)
    return found


def run(request: dict[str, Any]) -> dict[str, Any]:
    """The point's run (only the file's check, for ``check``): its result."""
    wanted: list[tuple[str, ...]] = request["collect"]
    try:
        graph = graphfile.load(request["graph"], request["overrides"])
    except graphfile.GraphFileError as exc:
        return {
            "status": STATUS_INVALID,
            "signal": None,
            "rounds": None,
            "error": str(exc),
            "faults": exc.faults,
        }
    if request.get("check"):
        return {"status": 0, "nodes": [spec.name for spec in graph.nodes]}
    nodes = graph.build()
    count = _Count()
    result: dict[str, Any]
    try:
        sig = orvane.runtime.run((*nodes, count))
    except Exception as exc:
        result = {"status": 1, "signal": None, "rounds": count.count, "error": describe(exc)}
    else:
        result = {
            "status": exit_status(sig),
            "signal": signal_name(sig),
            "rounds": count.count,
            "error": "",
        }
    result["collect"] = _collect(nodes, wanted)
    return result


def main(argv: Sequence[str]) -> int:
    result_path = argv[1]
    request = pickle.load(sys.stdin.buffer)
    result = run(request)
    with open(result_path, "w", encoding="utf-8") as file:
        json.dump(result, file)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
