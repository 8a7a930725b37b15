"""
The timing of a run's node operations.

"""

from collections.abc import Callable
from typing import Any, ClassVar, final

MARK_PAUSE: int
MARK_RELEASE: int
MARK_SINGLE_STEP: int
MARK_RETRY: int
MARK_STOP: int

def clock_reads(n: int, /) -> tuple[int, int]:
    """Reads the clock n times; returns (ns taken, 0), for measuring a read's cost."""

@final
class Recorder:
    """
    The times of a graph of ``count`` timed nodes.

    """

    def __new__(
        cls,
        count: int,
        *,
        stats: bool = True,
        capacity: int = 0,
        first_round: int = 0,
        last_round: int = -1,
        heads: tuple[bytes, ...] | None = None,
        instant_head: bytes | None = None,
        on_full: Callable[[], object] | None = None,
    ) -> Recorder: ...
    @property
    def count(self) -> int:
        """The number of nodes."""
    @property
    def round(self) -> int:
        """The step passes begun so far."""
    @property
    def used(self) -> int:
        """The trace events buffered."""
    @property
    def capacity(self) -> int:
        """The trace events the buffer holds."""
    @property
    def dropped(self) -> int:
        """The trace events that found the buffer full."""
    def summary(self) -> list[tuple[int, str, int, int, int, int, int]]:
        """Per node and operation: (index, operation, calls, total, p50, p99, max), times in ns."""
    def window(self) -> list[tuple[int, int, int]]:
        """Per node, the steps since the last call: (calls, total, max), times in ns."""
    def drain(self) -> bytes:
        """The buffered trace events as lines of JSON, each ending with a comma."""
    def mark(self, kind: int, /) -> None:
        """Records an instant event of ``kind`` (one of the MARK_ constants) now."""
    def now(self) -> int:
        """The clock now, in ns from the recorder's origin."""
    def begin(self) -> None:
        """Says that something else than a timed node ran."""

@final
class Timed:
    """
    A node whose operations are timed.

    """

    __orvane_wraps__: ClassVar[str]
    """The attribute that holds the node it wraps: ``"node"``."""
    def __new__(cls, node: Any, recorder: Recorder, index: int) -> Timed: ...
    @property
    def node(self) -> Any:
        """The node timed."""
    @property
    def recorder(self) -> Recorder:
        """The recorder its times go to."""
    @property
    def index(self) -> int:
        """The node's position in the recorder."""
    @property
    def name(self) -> Any:
        """The node's name (the node's own attribute)."""
    def reset(self) -> Any:
        """The node's reset, timed; returns what it returns."""
    def step(self) -> Any:
        """The node's step, timed; returns what it returns."""
    def finalize(self) -> Any:
        """The node's finalize, timed; returns what it returns."""
