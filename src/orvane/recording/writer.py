"""
The recorder: a node, the last of the graph as run, that writes the
outputs of the nodes it watches after every round into an MCAP file.

Each round is one message per watched node, its outputs as a dict:
JSON where ``is_json`` says the dict is a JSON value (decoded back, it
is equal and of the same types), pickled otherwise. Chunks hold whole
rounds: one is closed, and the file flushed to the operating system, at
the end of the round that brings it past ``CHUNK_BYTES`` of messages or
past ``CHUNK_SECONDS`` since the last one, so a process killed at any
moment leaves every round of its closed chunks readable.

"""

from __future__ import annotations

import json
import math
import os
import pickle
import sys
import time
from collections.abc import Iterable, Sequence
from typing import IO, Any

import orvane
import orvane.signal
from orvane.recording import JSON, META_END, META_RECORDING, PICKLE, RecordingError

__all__ = ["Recorder", "encode", "is_json"]

#: A chunk is closed after the round that takes it past this many bytes
#: of messages, or this many seconds after the last one was.
CHUNK_BYTES = 1 << 20
CHUNK_SECONDS = 1.0
PICKLE_PROTOCOL = 5
# Deeper than this, a value is not looked through for JSON (it may be a
# cycle): it is pickled.
_DEPTH = 64

_ENCODER = json.JSONEncoder(ensure_ascii=False, allow_nan=False, separators=(",", ":"))


def is_json(value: Any, depth: int = 0) -> bool:
    """
    Whether ``value`` is a JSON value that decodes back equal and of the
    same types: None, True, False, an int, a finite float, a str, a list
    of such values, or a dict whose keys are str and whose values are
    such values (the types themselves, no subclass: a tuple, an IntEnum,
    a key 1 or a float nan are not).

    """
    kind = type(value)
    if kind is str or kind is int or kind is bool or value is None:
        return True
    if kind is float:
        return math.isfinite(value)
    if depth >= _DEPTH:
        return False
    if kind is dict:
        for key, item in value.items():
            if type(key) is not str or not is_json(item, depth + 1):
                return False
        return True
    if kind is list:
        return all(is_json(item, depth + 1) for item in value)
    return False


def encode(node: str, outputs: dict[Any, Any]) -> tuple[str, bytes]:
    """
    One node's outputs of a round as (encoding, bytes): ``json`` where
    the dict is a JSON value, else ``pickle``.

    Raises ``RecordingError`` naming the node and the key of a value that
    cannot be pickled.

    """
    if is_json(outputs):
        return JSON, _ENCODER.encode(outputs).encode()
    try:
        return PICKLE, pickle.dumps(outputs, protocol=PICKLE_PROTOCOL)
    except Exception as exc:
        raise RecordingError(_unpicklable(node, outputs, exc)) from exc


def _unpicklable(node: str, outputs: dict[Any, Any], exc: Exception) -> str:
    # The message of a round that cannot be pickled: the first key whose
    # value (or the key itself) is the cause.
    for key, value in outputs.items():
        for what in (key, value):
            try:
                pickle.dumps(what, protocol=PICKLE_PROTOCOL)
            except Exception as inner:
                return (
                    f"node {node!r}, key {key!r}: cannot record {_short(value)}: it is no"
                    f" JSON value and cannot be pickled ({type(inner).__name__}: {inner})"
                )
    return f"node {node!r}: cannot record its outputs: ({type(exc).__name__}: {exc})"


def _short(value: Any) -> str:
    try:
        text = repr(value)
    except Exception:
        text = f"a {type(value).__name__}"
    return text if len(text) <= 80 else text[:77] + "..."


class Recorder:
    """
    A recording being written to ``path``: ``node(nodes)`` is the node
    that records ``nodes`` (those named ``names``, or all) after every
    round; ``close()`` ends the file (its summary and index).

    ``graph_text``, ``graph_path`` and ``overrides`` go into the
    recording's metadata with the package's version and the interpreter.
    Opening the file raises ``RecordingError`` (the ``mcap`` package
    missing, a file that cannot be written).

    """

    def __init__(
        self,
        path: str,
        *,
        graph_text: str,
        graph_path: str,
        overrides: Sequence[str] = (),
        names: Iterable[str] | None = None,
    ) -> None:
        try:
            from mcap.exceptions import UnsupportedCompressionError
            from mcap.writer import CompressionType, Writer
        except ImportError as exc:
            raise RecordingError(
                "recording needs the mcap package: pip install 'orvane[record]'"
            ) from exc
        self.path = path
        self.names = None if names is None else list(names)
        self.error: str | None = None
        self.rounds = 0
        self._meta = {
            "graph": graph_text,
            "graph_path": os.path.abspath(graph_path),
            "overrides": json.dumps(list(overrides)),
            "version": orvane.__version__,
            "python": sys.version.split()[0],
            "executable": sys.executable,
        }
        try:
            self._file: IO[bytes] = open(path, "wb")
        except OSError as exc:
            raise RecordingError(f"cannot write {path}: {exc.strerror or exc}") from None
        options: dict[str, Any] = {"chunk_size": sys.maxsize}
        # Any: the writer's own methods are not annotated.
        self._writer: Any
        try:
            self._writer = Writer(self._file, compression=CompressionType.ZSTD, **options)
        except UnsupportedCompressionError:
            self._writer = Writer(self._file, compression=CompressionType.NONE, **options)
        self._channels: dict[tuple[str, str], int] = {}
        self._pending = 0
        self._flushed = time.monotonic()
        self._is_closed = False

    def node(self, nodes: Sequence[Any]) -> _RecorderNode:
        """The node to add at the end of the graph that runs ``nodes``."""
        by_name = {getattr(node, "name", None): node for node in nodes}
        if self.names is None:
            names = [name for name in by_name if isinstance(name, str)]
        else:
            names = self.names
        watched = [(name, by_name[name]) for name in names]
        self._meta["nodes"] = json.dumps(names)
        writer = self._writer
        writer.start(profile="orvane", library=f"orvane {orvane.__version__}")
        writer.add_metadata(META_RECORDING, self._meta)
        for name in names:
            self._channels[name, JSON] = writer.register_channel(name, JSON, 0)
        writer.flush()
        return _RecorderNode(self, watched)

    def write_round(self, watched: Sequence[tuple[str, Any]]) -> bool:
        """
        Write one round of ``watched`` (name, node) pairs; False, with
        ``error`` set, where a value cannot be recorded.

        """
        messages = []
        for name, node in watched:
            try:
                encoding, data = encode(name, dict(node.outputs))
            except RecordingError as exc:
                self.error = f"round {self.rounds + 1}, {exc}"
                return False
            messages.append((name, encoding, data))
        self.rounds += 1
        now = time.time_ns()
        writer = self._writer
        for name, encoding, data in messages:
            channel = self._channels.get((name, encoding))
            if channel is None:
                channel = writer.register_channel(name, encoding, 0)
                self._channels[name, encoding] = channel
            writer.add_message(channel, now, data, now, self.rounds)
            self._pending += len(data)
        if self._pending >= CHUNK_BYTES or time.monotonic() - self._flushed >= CHUNK_SECONDS:
            self.flush()
        return True

    def flush(self) -> None:
        """Close the chunk in progress and hand the file to the operating system."""
        self._writer.flush()
        self._pending = 0
        self._flushed = time.monotonic()

    def close(self) -> None:
        """End the recording: the rounds written, the summary, the index."""
        if self._is_closed:
            return
        self._is_closed = True
        try:
            if self._channels:
                self._writer.add_metadata(META_END, {"rounds": str(self.rounds)})
                self._writer.finish()
        finally:
            self._file.close()


class _RecorderNode:
    """The recorder as a node of the graph: one round written per step."""

    def __init__(self, recorder: Recorder, watched: Sequence[tuple[str, Any]]) -> None:
        self.name = "(record)"
        self._recorder = recorder
        self._watched = watched

    def reset(self) -> tuple[Any, ...]:
        return ()

    def step(self) -> tuple[Any, ...]:
        if self._recorder.write_round(self._watched):
            return ()
        # The rounds before stay a readable recording: end the graph
        # cleanly, every node finalized.
        return (orvane.signal.exit_error,)

    def finalize(self) -> tuple[Any, ...]:
        return ()
