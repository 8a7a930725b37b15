"""
The native graph node type of orvane.runtime.

"""

from collections.abc import Collection
from typing import Any

from typing_extensions import disjoint_base

@disjoint_base
class Node:
    """
    A graph node whose operations call the functions of a component.

    """

    component: Any
    cfg: Any
    inputs: Any
    outputs: Any
    state: Any
    runtime: Any
    name: Any
    _run: Any
    _lifecycle: int

    def __init__(
        self,
        component: Any,
        cfg: Any = None,
        *,
        inputs: Any = None,
        outputs: Any = None,
        state: Any = None,
        runtime: Any = None,
        name: Any = None,
    ) -> None: ...
    def reset(self) -> Collection[Any]:
        """Reset the node: the component's reset with all five objects."""
    def step(self) -> Collection[Any]:
        """Step the node: the component's step with inputs, state and outputs."""
    def finalize(self) -> Collection[Any]:
        """Finalize the node: the component's finalize with all five objects."""
    def __getstate__(self) -> dict[str, Any]:
        """The node's attributes by name, for pickle and copy."""
