"""
The ``orvane`` command: check and run a graph file.

``orvane run GRAPH.toml`` builds the file's nodes with
``orvane.runtime.Node`` and runs them with ``orvane.runtime.run``;
``orvane check GRAPH.toml`` only checks the file and prints the graph
as a table; ``orvane graph GRAPH.toml`` draws it (``orvane.picture``).
``python -m orvane`` is the same command. See ``orvane.graphfile`` for
the file format and ``orvane run --help`` for the options.

Standard output carries only what the nodes print. On standard error
the command says how the run goes: on a terminal, a status line kept
below what the graph prints (running or paused, rounds done, rounds
per second while running, time), log records above it, and the keys
space (pause, release), ``s`` (one round while paused) and ``q``
(stop), which send the process the same signals as ``kill``; with
standard input off a terminal, the ``kill`` commands that do the same.

The package, one job a module:

``app``
    the parser, ``main`` and ``VERBS``, the registry of the verbs
``verbs``
    one module per verb (``verbs.run``, ``verbs.check``, ``verbs.graph``); a new verb is
    a module there plus its line in ``app.VERBS``
``session``
    one run as the command watches it: ``run_graph``
``nodes``
    the command's own nodes at either end of the graph (round count,
    ``--max-rounds``, ``--delay``)
``terminal``
    the status line, the keys, the foreground checks
``logs``
    ``--log-level`` and ``--log-file``: the ``orvane`` logger for a run
``failure``
    a node's failure as the command shows it: its note, the traceback of
    the components' code, the clean-up's failures
``timing``
    what a run times (``--stats``, ``--trace``, ``--top``): the timed nodes
``stats``, ``trace``, ``top``
    the statistics, the trace file, the live view
``ownership``
    the process's signals while the command has them: ``command``
``status``
    the exit statuses and the table ``--help`` shows: ``exit_status``
``streams``
    standard output and error where they may fail

"""

from orvane.cli.app import main
from orvane.cli.ownership import command
from orvane.cli.session import run_graph

# The names the demo shares with the command, as they were before the
# command became a package.
from orvane.cli.status import EPILOG as EPILOG
from orvane.cli.status import EPILOG_WITHOUT_LIMIT as EPILOG_WITHOUT_LIMIT
from orvane.cli.status import STATUS_BROKEN_PIPE as STATUS_BROKEN_PIPE
from orvane.cli.status import STATUS_INTERRUPTED as STATUS_INTERRUPTED
from orvane.cli.status import STATUS_INVALID as STATUS_INVALID
from orvane.cli.status import STATUS_TERMINATED as STATUS_TERMINATED
from orvane.cli.status import exit_status
from orvane.cli.streams import report_invalid as report_invalid
from orvane.cli.verbs.run import add_run_options as add_run_options
from orvane.cli.verbs.run import parse_count as parse_count
from orvane.cli.verbs.run import parse_seconds as parse_seconds

__all__ = ["main", "command", "run_graph", "exit_status"]
