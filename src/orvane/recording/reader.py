"""
Reading a recording record by record, as it was written: the file is
never loaded whole (one chunk at a time), and a file that ends before
its summary (a process killed while recording) is read to its last
complete chunk.

``open_recording(path)`` gives a ``Reading``: its ``meta`` (the run's
metadata), ``rounds()`` (each round's number and time, and the decoded
outputs of every recorded node), and, once read through, whether the
file was complete. ``summarize(path)`` is what ``orvane inspect``
prints, read from the summary of a complete file, by reading the whole
file through otherwise.

"""

from __future__ import annotations

import dataclasses
import json
import os
import pickle
import struct
from collections.abc import Iterator
from typing import IO, Any

from orvane.recording import JSON, META_END, META_RECORDING, PICKLE, RecordingError

__all__ = ["Reading", "Round", "Summary", "open_recording", "summarize", "decode"]


def _mcap() -> Any:
    try:
        import mcap.exceptions
        import mcap.reader
        import mcap.records
        import mcap.stream_reader
    except ImportError as exc:
        raise RecordingError(
            "reading a recording needs the mcap package: pip install 'orvane[record]'"
        ) from exc
    return mcap


def decode(encoding: str, data: bytes) -> Any:
    """A message's outputs, decoded as its channel's encoding says."""
    if encoding == JSON:
        return json.loads(data)
    if encoding == PICKLE:
        return pickle.loads(data)
    raise RecordingError(f"a channel of unknown message encoding {encoding!r}")


@dataclasses.dataclass
class Round:
    """One recorded round: its number, its time (ns) and each node's outputs."""

    number: int
    log_time: int
    outputs: dict[str, Any]


class Reading:
    """
    One pass through the recording ``path``: ``meta`` is read on opening;
    ``rounds()`` goes on from there. After the pass, ``is_complete`` says
    whether the file ended as a finished recording does and
    ``truncation`` what cut it short.

    Raises ``RecordingError`` for a file that is no recording.

    """

    def __init__(self, path: str) -> None:
        mcap = _mcap()
        self._mcap = mcap
        self.path = path
        try:
            self._file: IO[bytes] = open(path, "rb")
        except OSError as exc:
            raise RecordingError(f"cannot read {path}: {exc.strerror or exc}") from None
        reader = mcap.stream_reader.StreamReader(self._file, emit_chunks=True, validate_crcs=True)
        self._records = _guarded(reader.records, self)
        self.is_complete = False
        self.truncation: str | None = None
        self.channels: dict[int, Any] = {}
        self.meta: dict[str, str] = {}
        self.end: dict[str, str] = {}
        self._ahead: list[Any] = []
        try:
            self._read_meta()
        except BaseException:
            self._file.close()
            raise

    def _read_meta(self) -> None:
        records = self._mcap.records
        for record in self._records:
            if isinstance(record, records.Metadata) and record.name == META_RECORDING:
                self.meta = dict(record.metadata)
                return
            if isinstance(record, (records.Message, records.Chunk)):
                break
            self._ahead.append(record)
        if self.truncation is not None:
            raise RecordingError(f"{self.path}: the file ends before the recording's metadata")
        raise RecordingError(f"{self.path}: no recording of a run (no {META_RECORDING} metadata)")

    @property
    def nodes(self) -> list[str]:
        """The recorded nodes, in the graph's order."""
        names: list[str] = json.loads(self.meta.get("nodes", "[]"))
        return names

    def records(self) -> Iterator[Any]:
        """The file's records after the metadata, channels noted."""
        records = self._mcap.records
        while self._ahead:
            yield self._ahead.pop(0)
        for record in self._records:
            if isinstance(record, records.Channel):
                self.channels[record.id] = record
            elif isinstance(record, records.Metadata) and record.name == META_END:
                self.end = dict(record.metadata)
            yield record

    def rounds(self, *, decoded: bool = True) -> Iterator[Round]:
        """
        Every round of the recording in order, each node's outputs
        decoded (``decoded=False``: the raw (encoding, bytes) pairs).

        """
        records = self._mcap.records
        current: Round | None = None
        for record in self.records():
            if not isinstance(record, records.Message):
                continue
            channel = self.channels.get(record.channel_id)
            if channel is None:
                raise RecordingError(f"{self.path}: a message of no channel {record.channel_id}")
            if current is None or record.sequence != current.number:
                if current is not None:
                    yield current
                current = Round(record.sequence, record.log_time, {})
            encoding = channel.message_encoding
            current.outputs[channel.topic] = (
                decode(encoding, record.data) if decoded else (encoding, record.data)
            )
        if current is not None:
            yield current

    def close(self) -> None:
        self._file.close()

    def __enter__(self) -> Reading:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def _guarded(records: Iterator[Any], reading: Reading) -> Iterator[Any]:
    # The records up to the end of the file, or up to what cuts it short:
    # a record (a chunk above all) that the file ends in the middle of.
    mcap = reading._mcap
    try:
        for record in records:
            if isinstance(record, mcap.records.Footer):
                reading.is_complete = True
            yield record
            if isinstance(record, mcap.records.Chunk):
                yield from mcap.stream_reader.breakup_chunk(record, validate_crc=True)
    except (mcap.exceptions.EndOfFile, struct.error) as exc:
        reading.truncation = "the file ends in the middle of a record"
        del exc
    except mcap.exceptions.InvalidMagic:
        if reading.meta:
            reading.truncation = "the file ends without its closing magic"
        else:
            raise RecordingError(f"{reading.path}: no MCAP file") from None
    except mcap.stream_reader.CRCValidationError:
        reading.truncation = "a chunk whose checksum does not match (a damaged file)"
    except mcap.exceptions.McapError as exc:
        raise RecordingError(f"{reading.path}: {exc}") from None


def open_recording(path: str) -> Reading:
    """A ``Reading`` of ``path``, its metadata read."""
    return Reading(os.fspath(path))


@dataclasses.dataclass
class Channel:
    """One channel as ``inspect`` shows it."""

    id: int
    topic: str
    encoding: str
    messages: int


@dataclasses.dataclass
class Summary:
    """What ``orvane inspect`` prints of a recording."""

    path: str
    size: int
    meta: dict[str, str]
    nodes: list[str]
    rounds: int
    first_round: int | None
    last_round: int | None
    start_ns: int | None
    end_ns: int | None
    channels: list[Channel]
    chunks: int
    is_complete: bool
    truncation: str | None


def summarize(path: str) -> Summary:
    """
    The recording ``path`` summed up: from its summary section where it
    is complete, read through (a chunk at a time) where it is not.

    """
    size = os.path.getsize(path)
    with open_recording(path) as reading:
        meta = reading.meta
        nodes = reading.nodes
    quick = _from_summary(path, size, meta, nodes)
    if quick is not None:
        return quick
    with open_recording(path) as reading:
        records = reading._mcap.records
        counts: dict[int, int] = {}
        rounds = 0
        first = last = start = end = None
        chunks = 0
        seen: int | None = None
        for record in reading.records():
            if isinstance(record, records.Chunk):
                chunks += 1
            if not isinstance(record, records.Message):
                continue
            counts[record.channel_id] = counts.get(record.channel_id, 0) + 1
            if record.sequence != seen:
                seen = record.sequence
                rounds += 1
                first = seen if first is None else first
                last = seen
            start = record.log_time if start is None else min(start, record.log_time)
            end = record.log_time if end is None else max(end, record.log_time)
        channels = [
            Channel(c.id, c.topic, c.message_encoding, counts.get(c.id, 0))
            for c in reading.channels.values()
        ]
        return Summary(
            path,
            size,
            meta,
            nodes,
            rounds,
            first,
            last,
            start,
            end,
            channels,
            chunks,
            reading.is_complete,
            reading.truncation,
        )


def _from_summary(path: str, size: int, meta: dict[str, str], nodes: list[str]) -> Summary | None:
    # A complete recording's figures from its summary and end metadata,
    # without reading its chunks; None where it has none to read.
    mcap = _mcap()
    try:
        with open(path, "rb") as file:
            reader = mcap.reader.make_reader(file)
            summary = reader.get_summary()
            if summary is None or summary.statistics is None:
                return None
            end = {}
            for record in reader.iter_metadata():
                if record.name == META_END:
                    end = dict(record.metadata)
    except Exception:
        # No summary to trust (a file cut short reads as garbage from its
        # end): the file is read through instead.
        return None
    if "rounds" not in end:
        return None
    stats = summary.statistics
    rounds = int(end["rounds"])
    channels = [
        Channel(c.id, c.topic, c.message_encoding, stats.channel_message_counts.get(c.id, 0))
        for c in summary.channels.values()
    ]
    has = stats.message_count > 0
    return Summary(
        path,
        size,
        meta,
        nodes,
        rounds,
        1 if rounds else None,
        rounds or None,
        stats.message_start_time if has else None,
        stats.message_end_time if has else None,
        channels,
        stats.chunk_count,
        True,
        None,
    )
