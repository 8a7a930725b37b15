"""
What the command shows of components: the registered ones (``orvane
list``) and one in detail (``orvane inspect COMPONENT``).

"""

from __future__ import annotations

import inspect
from collections.abc import Mapping
from typing import Any

from orvane import config, graphfile

_OPERATIONS = ("reset", "step", "finalize")


def summary(component: object) -> str:
    """
    The summary line of a component's docstring (its first paragraph, on
    one line), or "" where it has none.

    """
    doc = inspect.getdoc(component) or ""
    first = doc.strip().split("\n\n", 1)[0]
    return " ".join(first.split())


def listing() -> list[tuple[str, str, str]]:
    """
    Every registered component as (name, import path, summary), by name;
    one that cannot be imported says so in place of its summary.

    """
    rows = []
    for name, entry in sorted(graphfile.registered_components().items()):
        try:
            text = summary(entry.load())
        except Exception as exc:
            text = f"(cannot be imported: {type(exc).__name__}: {exc})"
        rows.append((name, str(entry.value), text))
    return rows


def describe(name: str, component: object, cfg_defaults: Mapping[str, Any]) -> list[str]:
    """The lines ``orvane inspect COMPONENT`` prints of a checked component."""
    registered = graphfile.registered_components().get(name)
    path = registered.value if registered is not None else name
    out = [f"component  {name}" + (f" (registered: {path})" if path != name else "")]
    out.append(f"defined    {_where(component)}")
    doc = inspect.getdoc(component)
    out.append("")
    out += (doc or "(no docstring)").splitlines()
    out += ["", "functions"]
    for op in _OPERATIONS:
        function = getattr(component, op)
        try:
            signature = str(inspect.signature(function))
        except (TypeError, ValueError):
            signature = "(...)"
        out.append(f"  {op}{signature}")
    out += ["", "configuration"]
    schema = getattr(component, "CONFIG", None)
    if schema is None:
        out.append("  none declared: the component takes any cfg")
    elif not schema:
        out.append("  none: the component takes no configuration")
    else:
        rows = [("key", "type", "default", "help")]
        for key, (types, default, text) in schema.items():
            shown = "required" if default is config.REQUIRED else repr(default)
            rows.append((key, _types(types), shown, text))
        widths = [max(len(row[i]) for row in rows) for i in range(3)]
        for row in rows:
            cells = [f"{cell:<{width}}" for cell, width in zip(row, widths, strict=False)]
            out.append("  " + "  ".join([*cells, row[3]]).rstrip())
    return out


def _types(types: Any) -> str:
    if isinstance(types, tuple):
        return " | ".join(_types(t) for t in types)
    return getattr(types, "__name__", repr(types))


def _where(component: object) -> str:
    # The file and line where the component is defined: a module's file,
    # an object's class.
    target: Any = component if inspect.ismodule(component) else type(component)
    try:
        file = inspect.getsourcefile(target) or inspect.getfile(target)
    except (TypeError, OSError):
        found = getattr(component, "__file__", None)
        return found if isinstance(found, str) else "(unknown: built in)"
    try:
        _, line = inspect.getsourcelines(target)
    except (TypeError, OSError):
        return file
    return f"{file}, line {max(line, 1)}"
