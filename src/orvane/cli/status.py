"""
The command's exit statuses: the table its ``--help`` shows, and the
status of a run from the signal that ended the graph.

The statuses of ends the command sees itself (a usage error, Ctrl-C, a
closed pipe, SIGTERM) are named here; where each one is given is left
to the code that sees it (``ownership``, ``session``, the verbs).

"""

from __future__ import annotations

import orvane.signal

EPILOG = """\
exit status:
  0    the graph ended with exit_ok (also at the --max-rounds limit)
  1    the graph ended with exit_error, or a node raised (its place and
       traceback shown; every node that was reset finalized)
  2    usage error, or a graph file that cannot be run (nothing ran)
  3    exit_halt
  4    exit_ex_controlled
  5    exit_ex_immediate
  130  Ctrl-C (SIGINT): the run was interrupted (also while it stopped),
       every node that was reset finalized, as the last line says; a
       second Ctrl-C cuts that short, and the line names the nodes it
       left not finalized
  141  a pipe the graph writes to was closed (orvane run ... | head), or the
       one orvane check prints its table to
  143  stopped by SIGTERM (kill PID, or the key q), or SIGHUP (the terminal
       closed): every node finalized

while a graph runs:
  kill -USR1 PID   pauses a running graph, releases a paused one (key: space)
  kill -USR2 PID   runs one round of a paused graph (key: s)
  kill PID         stops it after the round in progress (key: q)
"""

#: The same, with what orvane run's log options do.
EPILOG_RUN = (
    EPILOG
    + """
log records (the orvane logger, every node's orvane.node.NAME):
  --log-level sets the least level shown; they go to standard error, above
  the status line, and to --log-file FILE; --quiet keeps them off standard
  error
"""
)

#: The same, for a command that has no --max-rounds (the demo).
EPILOG_WITHOUT_LIMIT = EPILOG.replace(" (also at the --max-rounds limit)", "", 1)

# Deciding signal -> exit status, by the name of the signal in
# orvane.signal, read at each use like everything else of the vocabulary.
_STATUSES = (
    ("exit_ok", 0),
    ("exit_error", 1),
    ("exit_halt", 3),
    ("exit_ex_controlled", 4),
    ("exit_ex_immediate", 5),
    ("exit_stopped", 143),
)
STATUS_FAILED = 1
STATUS_INVALID = 2
STATUS_INTERRUPTED = 130
STATUS_TERMINATED = 143
STATUS_BROKEN_PIPE = 141


def exit_status(sig: object) -> int:
    """
    The command's exit status for the deciding signal ``sig``.

    """
    for name, status in _STATUSES:
        value = getattr(orvane.signal, name, None)
        if value is not None and sig == value:
            return status
    return 1
