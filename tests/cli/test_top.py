"""`--top` on a terminal: the slowest nodes of the last second under the status line."""

import re

from support import counter, printer, probe, write_graph
from test_terminal import STATUS_RUNNING, screen, terminal  # noqa: F401 (the fixtures)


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
    final = render(term.screen)
    # Drawn in place: the view's lines appear once, however often redrawn.
    views = [i for i, line in enumerate(final) if "slowest steps" in line]
    assert len(views) <= 1, final
    # The screen as it was at the last full view: up to the end of its last row.
    data = term.screen
    end = re.compile(rb"[\r\x1b]").search(data, data.rindex(b"  quick ")).start()
    shown = render(data[:end])
    view = shown[[i for i, line in enumerate(shown) if "slowest steps" in line][-1] :]
    sleepy, quick = view[1].split(), view[2].split()
    assert sleepy[0] == "sleepy" and quick[0] == "quick"
    # The sleep is a floor of the mean and the max of its steps.
    assert sleepy[2] == "ms" and float(sleepy[1]) >= 20 and sleepy[4] in ("ms", "s")


def test_the_view_stays_under_the_output_of_nodes_on_the_same_terminal(folder, screen):  # noqa: F811
    # A line per round from the printer on the same terminal: each comes
    # whole above the status line and the view, which follow it down.
    path = write_graph(
        folder, counter(), printer("stdout"), probe("sleepy", folder / "log", sleep=0.02)
    )
    shown = screen("run", "--top", "--max-rounds", "400", path, rows=300)

    def below_the_output(rows, y):
        printed = [i for i, row in enumerate(rows) if row.startswith("{'count': ")]
        if len(printed) < 12:
            return False
        status = printed[-1] + 1  # the slowest first; the cursor on the view's last row
        view = rows[status + 1 : y + 1]
        return (
            STATUS_RUNNING.match(rows[status])
            and len(view) >= 2
            and "slowest steps" in view[0]
            and view[1].startswith("  sleepy ")
        )

    rows = shown.until(below_the_output, what="the view under the output")
    printed = [row for row in rows if row.startswith("{")]
    assert printed == [f"{{'count': {n}}}" for n in range(1, len(printed) + 1)], rows
    assert sum("slowest steps" in row for row in rows) == 1, rows
    shown.key(b"q")
    assert shown.proc.wait(timeout=30) == 143
    rows, _ = shown.rows()
    # Erased at the end: the status line and every line of the view.
    assert not any("running" in row or "slowest" in row or "sleepy" in row for row in rows), rows
