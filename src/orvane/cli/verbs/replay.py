"""
``orvane replay FILE.mcap [GRAPH.toml]``: runs a recorded graph again
(the recording's graph file, or the one given), for as many rounds as
were recorded; ``--replace`` puts players of their recorded outputs in
the place of nodes (their components neither imported nor run),
``--check`` compares every other recorded node's outputs with the
recording's round by round, ``--speed`` keeps the recorded pace.

The recording is ``orvane.recording``'s; the run ``orvane.cli.session``'s.

"""

from __future__ import annotations

import argparse
import json
import math
import os
import sys
from typing import Any

from orvane import graphfile
from orvane.cli.recordings import parse_names, say
from orvane.cli.session import run_graph
from orvane.cli.status import STATUS_INVALID
from orvane.cli.streams import report_invalid
from orvane.cli.verbs import add_override_option
from orvane.cli.verbs.run import add_run_options


def parse_speed(text: str) -> float:
    try:
        value = float(text)
    except ValueError:
        value = -1.0
    if not (value >= 0 and math.isfinite(value)):
        raise argparse.ArgumentTypeError(f"expected a finite number >= 0, not {text!r}")
    return value


def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    replay = commands.add_parser(
        "replay",
        help="run a recorded graph again, nodes replaced by their recording, or checked against it",
        description="Run the graph of a recording (made by orvane run --record) again, for"
        " as many rounds as were recorded. Exit status as orvane run's; with --check, 1 at"
        " the first difference from the recording.",
    )
    replay.add_argument("recording", metavar="FILE.mcap", help="the recording")
    replay.add_argument(
        "graph",
        metavar="GRAPH.toml",
        nargs="?",
        help="the graph file to run (default: the one stored in the recording)",
    )
    replay.add_argument(
        "--replace",
        type=parse_names,
        default=[],
        metavar="NODE[,NODE]",
        help="run these nodes as players of their recorded outputs, round by round"
        " (their components are neither imported nor run)",
    )
    replay.add_argument(
        "--check",
        action="store_true",
        help="compare every recorded node's outputs (but the replaced ones') with the"
        " recording after every round; report the first difference (status 1)",
    )
    replay.add_argument(
        "--speed",
        type=parse_speed,
        default=0.0,
        metavar="S",
        help="0: as fast as possible (the default); 1: at the recorded pace; 2: twice as fast",
    )
    add_override_option(replay)
    add_run_options(replay)
    replay.set_defaults(execute=execute)


def execute(args: argparse.Namespace) -> int:
    from orvane.recording import RecordingError
    from orvane.recording.player import Player, Replay, Tape
    from orvane.recording.reader import open_recording, summarize

    try:
        summary = summarize(args.recording)
        reading = open_recording(args.recording)
    except (RecordingError, OSError) as exc:
        say(f"{args.recording}: {exc.strerror or exc}" if isinstance(exc, OSError) else str(exc))
        return STATUS_INVALID
    with reading:
        recorded = reading.nodes
        missing = [name for name in args.replace if name not in recorded]
        if missing:
            say(
                "--replace: "
                + ", ".join(repr(name) for name in missing)
                + " not recorded in "
                + args.recording
                + f" (recorded: {', '.join(recorded) or 'none'})"
            )
            return STATUS_INVALID
        tape = Tape(reading)
        counter = [0]
        players = {name: Player(tape, name, counter) for name in args.replace}
        graph = _load(args, reading.meta, players)
        if graph is None:
            return STATUS_INVALID
        in_graph = {spec.name for spec in graph.nodes}
        absent = [name for name in [*args.replace, *recorded] if name not in in_graph]
        if absent:
            say(
                f"{graph.path} has no node "
                + ", ".join(repr(name) for name in dict.fromkeys(absent))
                + f" of the recording {args.recording}"
            )
            return STATUS_INVALID
        checked = [name for name in recorded if name not in players] if args.check else []
        rounds = summary.rounds
        if summary.truncation is not None:
            say(
                f"{args.recording} is truncated ({summary.truncation}):"
                f" replaying the {rounds} rounds it holds",
                quiet=args.quiet,
            )
        limit = rounds if args.max_rounds is None else min(rounds, args.max_rounds)
        replay: list[Replay] = []

        def observers(nodes: tuple[Any, ...]) -> list[Replay]:
            by_name = {getattr(node, "name", None): node for node in nodes}
            node = Replay(
                tape, counter, [(name, by_name[name]) for name in checked], speed=args.speed
            )
            replay.append(node)
            return replay

        status = run_graph(
            graph,
            prog="orvane",
            paused=args.paused,
            max_rounds=limit,
            delay=args.delay,
            quiet=args.quiet,
            stats=args.stats,
            log_level=args.log_level,
            log_file=args.log_file,
            observers=observers,
        )
    if not args.check or not replay:
        return status
    return _report(replay[0], checked, limit, status)


def _report(replay: Any, checked: list[str], rounds: int, status: int) -> int:
    if replay.difference is not None:
        say(replay.difference)
        return 1
    if replay.compared < rounds:
        if status != 0:
            return status
        say(
            f"round {replay.compared + 1}: the run ended after {replay.compared} rounds,"
            f" the recording has {rounds}"
        )
        return 1
    keys = len(replay.keys)
    names = ", ".join(repr(name) for name in checked) or "none"
    if rounds == 0:
        say("the recording holds no round: nothing compared")
        return status
    span = f"rounds 1 to {rounds}" if rounds != 1 else "round 1"
    say(f"{span} match the recording: nodes {names}, {keys} key{'s' if keys != 1 else ''} compared")
    return status


def _load(
    args: argparse.Namespace, meta: dict[str, str], players: dict[str, Any]
) -> graphfile.Graph | None:
    # The graph to run: the file given, or the recording's own text with
    # the folder it was in first on the search path, then this folder.
    overrides: list[graphfile.Override] = []
    try:
        for text in json.loads(meta.get("overrides", "[]")):
            overrides.append(graphfile.parse_override(text))
    except (ValueError, TypeError) as exc:
        say(f"{args.recording}: its overrides cannot be read: {exc}")
        return None
    overrides += args.overrides
    cwd = os.getcwd()
    if cwd not in sys.path:
        sys.path.insert(0, cwd)
    try:
        if args.graph is not None:
            return graphfile.load(args.graph, overrides, replace=players)
        path = meta.get("graph_path", "graph.toml")
        return graphfile.load(path, overrides, replace=players, text=meta.get("graph", ""))
    except graphfile.GraphFileError as exc:
        report_invalid(exc)
        return None
