"""
The timing of a run for ``--stats``, ``--trace`` and ``--top``: which of
them a run asks for (``TimingOptions``), and the run's ``_Timing``, which
wraps every node of the graph in the native ``orvane._timing.Timed``
(one clock read per operation boundary), marks pauses, releases, single
steps and stops in the trace, and at the end writes the statistics
(``stats``) and closes the trace (``trace``).

Without any of the options nothing is timed: the graph's nodes run
unwrapped.

"""

from __future__ import annotations

import dataclasses
import time
from typing import TYPE_CHECKING, Any

import orvane.runtime
import orvane.signal

if TYPE_CHECKING:
    from orvane import graphfile
    from orvane.cli.session import _Session
    from orvane.cli.trace import _TraceWriter


@dataclasses.dataclass(frozen=True)
class TimingOptions:
    """What a run times, and where it writes what it found."""

    stats: bool = False
    stats_format: str = "table"
    stats_file: str | None = None
    stats_top: int | None = None
    trace: str | None = None
    trace_rounds: tuple[int, int] = (0, -1)
    top: bool = False

    @property
    def is_timed(self) -> bool:
        return self.stats or self.trace is not None or self.top


#: The forms of the statistics (``--stats-format``).
FORMATS = ("table", "json", "csv")
#: Trace events held in memory between two writes of the trace file.
TRACE_CHUNK = 8192
#: The longest a trace event waits in memory while rounds go on (seconds).
TRACE_FLUSH_INTERVAL = 0.5


class _Timing:
    """
    One run's timing: the recorder, the timed nodes, the trace file.

    """

    def __init__(
        self, options: TimingOptions, graph: graphfile.Graph, nodes: tuple[Any, ...]
    ) -> None:
        from orvane import _timing

        self.options = options
        self.names = [str(getattr(node, "name", index)) for index, node in enumerate(nodes)]
        self.trace: _TraceWriter | None = None
        self.is_stop_marked = False
        self._flushed = time.monotonic()
        kwargs: dict[str, Any] = {"stats": options.stats or options.top}
        if options.trace is not None:
            from orvane.cli.trace import _TraceWriter

            # Opened here, so that a file that cannot be written ends the
            # command before anything runs.
            self.trace = _TraceWriter(options.trace, graph, self.names)
            first, last = options.trace_rounds
            kwargs.update(
                capacity=TRACE_CHUNK,
                first_round=first,
                last_round=last,
                heads=self.trace.heads,
                instant_head=self.trace.instant_head,
                on_full=self.flush,
            )
        self.recorder = _timing.Recorder(len(nodes), **kwargs)
        self.nodes = tuple(_timing.Timed(node, self.recorder, i) for i, node in enumerate(nodes))
        self.top = None
        if options.top:
            from orvane.cli.top import _Top

            self.top = _Top(self.recorder, self.names)

    def top_lines(self) -> list[str]:
        """The live view's lines under the status line (none without --top)."""
        return self.top.lines() if self.top is not None else []

    # While the run lasts.

    def flush(self) -> None:
        if self.trace is not None:
            self.trace.write(self.recorder.drain())
            self._flushed = time.monotonic()

    def on_pause(self) -> None:
        from orvane import _timing

        self.recorder.mark(_timing.MARK_PAUSE)
        # A paused run's file is as far as the run got.
        self.flush()

    def on_release(self) -> None:
        from orvane import _timing

        self.recorder.mark(_timing.MARK_RELEASE)

    def after_round(self, session: _Session) -> None:
        """At the end of every round, from the command's counting node."""
        from orvane import _timing

        if session.is_paused:
            self.recorder.mark(_timing.MARK_SINGLE_STEP)
        if not self.is_stop_marked and orvane.runtime._is_stopping():
            self.is_stop_marked = True
            self.recorder.mark(_timing.MARK_STOP)
        if self.trace is not None and self.recorder.used:
            if time.monotonic() - self._flushed >= TRACE_FLUSH_INTERVAL:
                self.flush()

    # At the end.

    def finish(self, session: _Session, sig: object) -> None:
        """Close the trace and write the statistics, however the run ended."""
        from orvane import _timing

        if self.trace is not None:
            if not self.is_stop_marked and sig == getattr(orvane.signal, "exit_stopped", None):
                self.is_stop_marked = True
                self.recorder.mark(_timing.MARK_STOP)
            try:
                self.flush()
                self.trace.close(self.recorder.now(), self.recorder.round, sig)
            except OSError as exc:
                session.say(f"the trace {self.options.trace} is incomplete: {exc.strerror or exc}")
        if self.options.stats and session.started is not None:
            from orvane.cli.stats import _write_stats

            _write_stats(self, session)
