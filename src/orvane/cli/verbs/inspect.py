"""
``orvane inspect FILE.mcap``: what a recording holds (its rounds, nodes,
channels with their encoding and messages, size and time span), read
from its summary, or through to its last complete chunk where the file
was cut short.

``orvane inspect COMPONENT``: a component (a registered name or an import
path, as a graph file names it): its docstring, its three functions'
signatures, its declared configuration and where it is defined.

The argument is a recording when it ends in ``.mcap`` or names an
existing file, a component otherwise.

"""

from __future__ import annotations

import argparse
import datetime
import json
import os

from orvane.cli.recordings import say
from orvane.cli.status import STATUS_INVALID
from orvane.cli.streams import report_invalid


def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    inspect = commands.add_parser(
        "inspect",
        help="print what a recording or a component holds",
        description="Print what a recording (FILE.mcap, made by orvane run --record) holds:"
        " its rounds, nodes, channels, size and time span; a truncated file is read to"
        " its last complete chunk. Or print a component (its registered name or import"
        " path): its docstring, functions, declared configuration and where it is defined."
        " An argument ending in .mcap or naming an existing file is a recording.",
    )
    inspect.add_argument(
        "target", metavar="FILE.mcap|COMPONENT", help="a recording, or a component"
    )
    inspect.set_defaults(execute=execute)


def is_recording(target: str) -> bool:
    """Whether ``target`` names a recording (rather than a component)."""
    return target.endswith(".mcap") or os.path.isfile(target)


def execute(args: argparse.Namespace) -> int:
    if not is_recording(args.target):
        return _inspect_component(args.target)
    from orvane.recording import RecordingError
    from orvane.recording.reader import summarize

    try:
        summary = summarize(args.target)
    except (RecordingError, OSError) as exc:
        say(f"{args.target}: {exc.strerror or exc}" if isinstance(exc, OSError) else str(exc))
        return STATUS_INVALID
    for line in lines(summary):
        print(line)
    return 0


def _inspect_component(name: str) -> int:
    from orvane import graphfile
    from orvane.cli.components import describe

    try:
        component, cfg = graphfile.check_component(
            name, label="orvane inspect", where=f"component {name!r}"
        )
    except graphfile.GraphFileError as exc:
        report_invalid(exc)
        return STATUS_INVALID
    for line in describe(name, component, cfg):
        print(line)
    return 0


def lines(summary: object) -> list[str]:
    """What ``inspect`` prints of a ``orvane.recording.reader.Summary``."""
    from orvane.recording.reader import Summary

    assert isinstance(summary, Summary)
    meta = summary.meta
    state = (
        "complete"
        if summary.truncation is None and summary.is_complete
        else f"truncated: {summary.truncation or 'no summary'};"
        f" {summary.rounds} round{'s' if summary.rounds != 1 else ''} could be read"
    )
    out = [
        f"recording  {summary.path}",
        f"size       {_size(summary.size)} ({state})",
        f"graph      {meta.get('graph_path', '?')}",
    ]
    overrides = json.loads(meta.get("overrides", "[]"))
    if overrides:
        out.append("overrides  " + " ".join(f"--set {text}" for text in overrides))
    out.append(f"made by    orvane {meta.get('version', '?')}, Python {meta.get('python', '?')}")
    if summary.first_round is None:
        out.append("rounds     0")
    else:
        out.append(f"rounds     {summary.rounds} ({summary.first_round} to {summary.last_round})")
    if summary.start_ns is not None and summary.end_ns is not None:
        start = datetime.datetime.fromtimestamp(summary.start_ns / 1e9).isoformat(" ", "seconds")
        span = (summary.end_ns - summary.start_ns) / 1e9
        out.append(f"time       {span:.3f} s from {start}")
    out.append(f"nodes      {', '.join(summary.nodes) or 'none'}")
    out.append(f"chunks     {summary.chunks}")
    rows = [["channel", "topic", "encoding", "messages"]]
    rows += [[str(c.id), c.topic, c.encoding, str(c.messages)] for c in summary.channels]
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]))]
    out += [
        "  ".join(f"{cell:<{w}}" for cell, w in zip(row, widths, strict=True)).rstrip()
        for row in rows
    ]
    return out


def _size(size: int) -> str:
    if size < 1024:
        return f"{size} bytes"
    if size < 1 << 20:
        return f"{size / 1024:.1f} KiB"
    return f"{size / (1 << 20):.1f} MiB"
