"""
``orvane graph GRAPH.toml``: the verb's parser, and the verb itself,
which draws the file's graph: as DOT or Mermaid text on standard output
or in a file, or as an SVG or PNG file drawn by Graphviz's ``dot``.

The pictures are ``orvane.picture``'s; nothing of a component is
called. The file is loaded as ``check`` loads it (its components
imported, each node's ``cfg`` checked), or with ``--no-import`` from
the file alone, so that a graph whose components do not import yet can
be drawn too.

"""

from __future__ import annotations

import argparse
import os
import sys

from orvane import picture
from orvane.cli.status import STATUS_BROKEN_PIPE, STATUS_INVALID
from orvane.cli.streams import _silence_stdout
from orvane.cli.verbs import add_override_option, load_graph

#: The formats, and the suffixes of OUT that choose each where --format is not given.
FORMATS = {
    "dot": (".dot", ".gv"),
    "mermaid": (".mmd", ".mermaid"),
    "svg": (".svg",),
    "png": (".png",),
}
#: The formats drawn by Graphviz, which need -o.
DRAWN = ("svg", "png")
#: Where the picture cannot be written: OUT, or Graphviz failing.
STATUS_NOT_WRITTEN = 1

_NO_DOT = (
    "orvane graph: --format {} needs Graphviz's dot, which is not installed"
    " (apt-get install graphviz, or your distribution's graphviz package);"
    " --format dot and --format mermaid need nothing"
)


def add_parser(commands: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    graph = commands.add_parser(
        "graph",
        help="draw a graph file (DOT, Mermaid, SVG or PNG)",
        description="Draw a graph file without running anything: its nodes top to bottom"
        " in step order, labelled with name and component, and an edge for every input"
        " (labelled for a named input; dashed where it carries last round's data, from a"
        " node that steps later). Exit status 0 when drawn, 2 for a usage error or a file"
        " that cannot be run, 1 where the picture cannot be written.",
    )
    graph.add_argument("graph", metavar="GRAPH.toml", help="the graph file")
    graph.add_argument(
        "--format",
        choices=list(FORMATS),
        help="what to write: DOT or Mermaid text, or a picture drawn by Graphviz's dot"
        " (svg, png: they need -o); default: chosen by OUT's suffix (.dot, .gv, .mmd,"
        " .mermaid, .svg, .png), else dot",
    )
    graph.add_argument(
        "-o",
        "--output",
        metavar="OUT",
        help="the file to write (default: standard output)",
    )
    add_override_option(graph)
    graph.add_argument(
        "--no-import",
        action="store_true",
        help="draw the file without importing its components: only its keys, names"
        " and inputs are checked (and the nodes --set names)",
    )
    graph.set_defaults(execute=execute)


def execute(args: argparse.Namespace) -> int:
    form = args.format or _format_of(args.output)
    if form in DRAWN and args.output is None:
        return _usage(f"--format {form} writes a file: give -o OUT")
    dot_program = None
    if form in DRAWN:
        import shutil

        dot_program = shutil.which("dot")
        if dot_program is None:
            return _say(_NO_DOT.format(form), STATUS_INVALID)
    loaded = load_graph(args.graph, args.overrides, import_components=not args.no_import)
    if loaded is None:
        return STATUS_INVALID
    text = picture.mermaid(loaded) if form == "mermaid" else picture.dot(loaded)
    if dot_program is not None:
        return _draw(dot_program, form, text, args.output)
    if args.output is not None:
        try:
            with open(args.output, "w", encoding="utf-8") as file:
                file.write(text)
        except OSError as exc:
            return _say(
                f"orvane graph: cannot write {args.output}: {exc.strerror or exc}",
                STATUS_NOT_WRITTEN,
            )
        return 0
    try:
        # DOT and Mermaid files are UTF-8, whatever the terminal's encoding.
        # A line a write: one large write that a reader cuts short can end
        # as a short write that no error reports.
        out = sys.stdout.buffer
        for line in text.encode("utf-8").splitlines(keepends=True):
            out.write(line)
        out.flush()
    except BrokenPipeError:
        # orvane graph ... | head: the reader has had enough.
        _silence_stdout()
        return STATUS_BROKEN_PIPE
    return 0


def _format_of(output: str | None) -> str:
    if output is not None:
        suffix = os.path.splitext(output)[1].lower()
        for form, suffixes in FORMATS.items():
            if suffix in suffixes:
                return form
    return "dot"


def _draw(dot_program: str, form: str, text: str, output: str) -> int:
    # Graphviz draws the DOT text into OUT; its own message where it fails.
    import subprocess

    try:
        done = subprocess.run(
            [dot_program, f"-T{form}", "-o", output],
            input=text.encode("utf-8"),
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            check=False,
        )
    except OSError as exc:
        return _say(f"orvane graph: cannot run {dot_program}: {exc}", STATUS_NOT_WRITTEN)
    if done.returncode != 0:
        message = done.stderr.decode("utf-8", "replace").strip().replace("\n", "; ")
        return _say(
            f"orvane graph: Graphviz's dot could not write {output}"
            f" (status {done.returncode}): {message}",
            STATUS_NOT_WRITTEN,
        )
    return 0


def _usage(text: str) -> int:
    return _say(f"orvane graph: error: {text}", STATUS_INVALID)


def _say(text: str, status: int) -> int:
    try:
        sys.stderr.write(text + "\n")
        sys.stderr.flush()
    except (OSError, ValueError, AttributeError):
        pass
    return status
