"""
Components for real graphs: a rate, and files read and written.

Each is a module with the three functions of the component calling
convention and a ``CONFIG`` declaring its configuration; a graph file
names it by its import path (``component = "orvane.components.rate"``).

``orvane.components.rate``
    Holds the graph at ``hz`` rounds per second against absolute
    deadlines, and reports the rate achieved and the rounds' lateness.
``orvane.components.jsonl_writer``
    Writes its inputs (those of ``keys``, or all) to ``path``, one JSON
    object a line, a line a round.
``orvane.components.csv_writer``
    Writes its inputs (the columns of ``keys``, or the first round's
    entries) to ``path``, a header, then a row a round.
``orvane.components.jsonl_reader``
    A source: one JSON Lines record of ``path`` a round into its
    outputs; ends the graph after the last (or, with ``loop``, starts
    again).
``orvane.components.csv_reader``
    A source: one row of the CSV file ``path`` a round, under its
    header's names; ends the graph after the last (or ``loop``).
``orvane.lib.test.native.echosink``
    The printer: prints its inputs every round to standard output,
    standard error or ``output``, a file (``pretty`` to pretty-print).
``orvane.lib.test.counter``
    A test source: writes the round's count into its outputs, ends the
    graph at ``rounds``.

The writers write every round out to the file as they write it, so a
graph that ends by any road leaves complete what they wrote. Bad input
raises ``InputError`` (a ValueError) naming the place (``file:line:column``
of a file read); the note that a ``Node`` adds to every exception of its
operations names the node, the operation and the round. The page ``docs/components.md``
gives each one's configuration and outputs.

"""

from orvane.components._common import InputError

__all__ = ["InputError"]
