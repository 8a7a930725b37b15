"""`--top` on a terminal: the slowest nodes of the last second under the status line."""

import re

from support import probe, write_graph
from test_terminal import terminal  # noqa: F401 (the fixture)


def render(data):
    """The screen that the bytes leave, for the controls the command uses."""
    lines, row, col = [""], 0, 0
    for token in re.findall(rb"\x1b\[[0-9]*[A-Za-z]|\r|\n|[^\x1b\r\n]+", data):
        if token == b"\r":
            col = 0
        elif token == b"\n":
            row, col = row + 1, 0
            if row == len(lines):
                lines.append("")
        elif token == b"\x1b[K":
            lines[row] = lines[row][:col]
        elif token == b"\x1b[A":
            row = max(row - 1, 0)
        elif not token.startswith(b"\x1b"):
            text = token.decode(errors="replace")
            line = lines[row].ljust(col)
            lines[row] = line[:col] + text + line[col + len(text) :]
            col += len(text)
    return [line.rstrip() for line in lines]


def test_top_shows_the_slowest_nodes_and_redraws_in_place(terminal, folder):  # noqa: F811
    path = write_graph(
        folder,
        probe("quick", folder / "q.log"),
        probe("sleepy", folder / "s.log", sleep=0.02),
    )
    term = terminal("run", "--top", path)
    # Two redraws of the view at least, the second with both nodes ranked.
    term.until(rb"(?s)slowest steps.*slowest steps.*sleepy .*\n.*quick ")
    term.key(b"q")
    assert term.proc.wait(timeout=30) == 143
    screen = render(term.screen)
    # Drawn in place: the view's lines appear once, however often redrawn.
    views = [i for i, line in enumerate(screen) if "slowest steps" in line]
    assert len(views) <= 1, screen
    # The screen as it was at the last full view: up to the end of its last row.
    data = term.screen
    end = re.compile(rb"[\r\x1b]").search(data, data.rindex(b"  quick ")).start()
    shown = render(data[:end])
    view = shown[[i for i, line in enumerate(shown) if "slowest steps" in line][-1] :]
    sleepy, quick = view[1].split(), view[2].split()
    assert sleepy[0] == "sleepy" and quick[0] == "quick"
    # The sleep is a floor of the mean and the max of its steps.
    assert sleepy[2] == "ms" and float(sleepy[1]) >= 20 and sleepy[4] in ("ms", "s")
