"""
Recording a run from the command: ``orvane run``'s ``--record`` and
``--record-nodes`` options, and ``run_recorded``, which wraps a run in
its recording. The recording itself is ``orvane.recording``'s
(imported only when a run is recorded).

"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable

from orvane import graphfile
from orvane.cli.session import Observers
from orvane.cli.status import STATUS_INVALID


def parse_names(text: str) -> list[str]:
    names = [name.strip() for name in text.split(",")]
    if not all(names):
        raise argparse.ArgumentTypeError(f"expected NODE[,NODE...], not {text!r}")
    return names


def add_record_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--record",
        metavar="FILE.mcap",
        help="record every node's outputs after every round into FILE.mcap"
        " (MCAP; needs orvane[record]); orvane replay and orvane inspect read it",
    )
    parser.add_argument(
        "--record-nodes",
        type=parse_names,
        metavar="NODE[,NODE]",
        help="record only these nodes (with --record)",
    )


def say(text: str, *, quiet: bool = False) -> None:
    if not quiet and sys.stderr is not None:
        print(f"orvane: {text}", file=sys.stderr, flush=True)


def run_recorded(
    args: argparse.Namespace,
    graph: graphfile.Graph,
    run: Callable[[Observers | None], int],
) -> int:
    """
    ``run(observers)`` with the recording ``args`` asks for (none: the
    run as it is); the recording is closed however the run ends.

    """
    if args.record is None:
        if args.record_nodes is not None:
            say("--record-nodes needs --record FILE.mcap")
            return STATUS_INVALID
        return run(None)
    from orvane.recording import RecordingError
    from orvane.recording.writer import Recorder

    names = args.record_nodes
    known = [spec.name for spec in graph.nodes]
    unknown = [name for name in names or () if name not in known]
    if unknown:
        say(
            "--record-nodes: "
            + ", ".join(repr(name) for name in unknown)
            + f" names no node of {graph.path}"
        )
        return STATUS_INVALID
    try:
        with open(graph.path, encoding="utf-8") as file:
            text = file.read()
        recorder = Recorder(
            args.record,
            graph_text=text,
            graph_path=graph.path,
            overrides=[override.text for override in args.overrides],
            names=names,
        )
    except (RecordingError, OSError, UnicodeDecodeError) as exc:
        say(f"--record {args.record}: {exc}")
        return STATUS_INVALID
    try:
        status = run(lambda nodes: [recorder.node(nodes)])
    finally:
        recorder.close()
    if recorder.error is not None:
        say(f"--record {args.record}: {recorder.error}")
    else:
        nodes = len(known) if names is None else len(names)
        say(
            f"recorded {recorder.rounds} round{'s' if recorder.rounds != 1 else ''} of"
            f" {nodes} node{'s' if nodes != 1 else ''} to {args.record}",
            quiet=args.quiet,
        )
    return status
