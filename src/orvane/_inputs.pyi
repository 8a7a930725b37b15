"""
The read-only view of a node's named inputs.

"""

from collections.abc import ItemsView, Iterator, KeysView, Mapping, ValuesView
from typing import Any, final

@final
class Inputs:
    """
    A node's named inputs: a read-only mapping whose entries are read from
    other nodes' outputs at the moment they are read.

    """

    @property
    def node(self) -> str | None:
        """The name of the node that reads the inputs, for messages (or None)."""
    @property
    def wiring(self) -> dict[str, str]:
        """Each input's wiring as text: 'source.count', or 'source' for a whole node."""
    def __new__(cls, wiring: Mapping[str, Any], *, node: str | None = None) -> Inputs: ...
    def __getitem__(self, name: str, /) -> Any: ...
    def __setitem__(self, name: str, value: Any, /) -> None: ...
    def __delitem__(self, name: str, /) -> None: ...
    def __contains__(self, name: object, /) -> bool: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[str]: ...
    def __eq__(self, other: object, /) -> bool: ...
    def __ne__(self, other: object, /) -> bool: ...
    def get(self, name: str, default: Any = None, /) -> Any:
        """The input's value if reading it succeeds now, else default."""
    def keys(self) -> KeysView[str]:
        """A view of the wired names."""
    def items(self) -> ItemsView[str, Any]:
        """A view of (name, value) pairs, each value read as it is reached."""
    def values(self) -> ValuesView[Any]:
        """A view of the values, each read as it is reached."""
    def current(self) -> dict[str, Any]:
        """A new dict of the inputs readable now, in the wiring's order."""
    def __reduce__(self) -> tuple[Any, ...]:
        """Helper for pickle."""
    __hash__: None  # type: ignore[assignment]
