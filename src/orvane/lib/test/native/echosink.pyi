"""
Orvane component for printing data to a stream.

"""

import os as os
import pprint as pprint
import sys as sys
from collections.abc import Mapping, MutableMapping
from typing import Any

CONFIG: dict[str, tuple[type | tuple[type, ...], object, str]]

def reset(
    runtime: Any, cfg: Mapping[str, Any], inputs: Any, state: MutableMapping[str, Any], outputs: Any
) -> None:
    """
    Reset the pretty printer.

    """

def step(inputs: Any, state: MutableMapping[str, Any], outputs: Any) -> None:
    """
    Step the pretty printer.

    """

def finalize(
    runtime: Any, cfg: Mapping[str, Any], inputs: Any, state: MutableMapping[str, Any], outputs: Any
) -> None:
    """
    Finalize the pretty printer.

    """

__test__: dict[str, Any]
