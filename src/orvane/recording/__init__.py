"""
Recordings of runs: every round's outputs of a graph's nodes, in an MCAP
file (the ``mcap`` package, the extra ``orvane[record]``).

- ``writer``: ``Recorder``, the node that writes the outputs of the
  nodes it watches after every round, and ``encode``, the rule that
  picks each message's encoding.
- ``reader``: the file read record by record (``messages``, ``rounds``),
  never loaded whole, a truncated file read to its last complete chunk;
  ``summarize`` for ``orvane inspect``.
- ``player``: ``Tape`` (the recorded rounds, one at a time), ``Player``
  (a component that writes a node's recorded outputs round by round)
  and ``Checker`` (the node that compares a run with its recording).

A recording has one channel per recorded node and encoding (its topic
the node's name): a round's outputs whose values are all JSON values
(``is_json``) go to the node's ``json`` channel, any other to its
``pickle`` channel, registered at the first round that needs it. A
message's ``sequence`` is the round's number (1 for the first step
pass), its ``log_time`` the time the round ended (ns since the epoch).
The metadata record ``orvane.recording`` holds the graph file's text,
its path, the overrides, the recorded nodes, the package's version and
the interpreter; ``orvane.end`` (written when the recording is closed)
the rounds recorded. ``docs/recording.md`` has the rule and its limits.

Nothing here is imported by ``orvane.runtime`` or the ``run`` verb
unless a recording is asked for.

"""

from __future__ import annotations

__all__ = ["RecordingError", "META_RECORDING", "META_END", "JSON", "PICKLE"]

#: The metadata record of a recording's run, and the one its end adds.
META_RECORDING = "orvane.recording"
META_END = "orvane.end"
#: The two message encodings of a recording's channels.
JSON = "json"
PICKLE = "pickle"


class RecordingError(Exception):
    """A recording that cannot be written or read; ``str()`` says why."""
