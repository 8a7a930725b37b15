"""
Declared configuration: the keys a component's ``cfg`` may hold.

A component declares its configuration with a ``CONFIG`` attribute (of
its module, or of the object the graph file names): a mapping of each
key to an ``Option`` of its type, its default and one line of help::

    from orvane.config import REQUIRED, Option, Schema

    CONFIG: Schema = {
        "factor": Option(int, 2, "what the count is multiplied by"),
        "label": Option(str, REQUIRED, "the name written with each value"),
    }

``type`` is a type or a tuple of types, as ``isinstance`` takes them;
``default`` is the value filled in where the key is absent, or
``REQUIRED`` for a key that must be given. An ``Option`` is a plain
tuple, so any 3-tuple ``(type, default, help)`` declares a key as well
(the native components build theirs so).

``validate(schema, cfg)`` checks a configuration against a declaration
and returns a new dict with the defaults filled in; ``ConfigError``
reports every fault it finds, each with its key. Graph files
(``orvane check``, ``orvane run``) validate every node whose component
declares a ``CONFIG``; a component that declares none takes any
``cfg``.

Configuration from TOML: an integer is accepted where ``float`` is
declared (it stays an ``int``), and a boolean is refused where ``int``
or ``float`` is declared, though ``bool`` is a subclass of ``int``.

"""

import builtins
import enum
import numbers
from collections.abc import Iterator, Mapping
from typing import Any, Final, NamedTuple

__all__ = ["REQUIRED", "ConfigError", "Option", "Schema", "check_schema", "validate"]


class _Required(enum.Enum):
    REQUIRED = "REQUIRED"

    def __repr__(self) -> str:
        return "orvane.config.REQUIRED"


REQUIRED: Final = _Required.REQUIRED
"""The default of a key that a configuration must give."""


class Option(NamedTuple):
    """
    One declared key: its type (a type or a tuple of types), its default
    (``REQUIRED`` where it has none) and one line of help.

    """

    type: "builtins.type | tuple[builtins.type, ...]"
    default: Any = REQUIRED
    help: str = ""


Schema = Mapping[str, Option]
"""The type of a ``CONFIG`` declaration: each key's ``Option``."""


class ConfigError(ValueError):
    """
    A configuration that its declaration refuses. ``faults`` lists every
    fault as ``(key, text)`` pairs; ``key`` is the first one's key, and
    ``str()`` gives one line per fault.

    """

    def __init__(self, faults: "list[tuple[str, str]]") -> None:
        self.faults = list(faults)
        self.key = self.faults[0][0] if self.faults else None
        super().__init__("\n".join(f"{key!r}: {text}" for key, text in self.faults))


def check_schema(schema: object) -> None:
    """
    Raise ``TypeError`` unless ``schema`` is a well-formed declaration: a
    mapping of string keys to ``(type, default, help)`` tuples, ``type`` a
    type or a non-empty tuple of types and ``help`` a string.

    """
    if not isinstance(schema, Mapping):
        raise TypeError(f"must be a mapping of key to Option, not {_kind(schema)}")
    for key, option in schema.items():
        if not isinstance(key, str):
            raise TypeError(f"its keys must be strings, not {key!r}")
        if not isinstance(option, tuple) or len(option) != 3:
            raise TypeError(
                f"{key!r} must be an Option (type, default, help), not {_short(option)}"
            )
        types, _, text = option
        if not _is_types(types):
            raise TypeError(
                f"the type of {key!r} must be a type or a tuple of types, not {_short(types)}"
            )
        if not isinstance(text, str):
            raise TypeError(f"the help of {key!r} must be a string, not {_short(text)}")


def validate(schema: Schema, cfg: Mapping[str, Any]) -> dict[str, Any]:
    """
    Check ``cfg`` against the declaration ``schema`` and return a new dict:
    ``cfg``'s entries, then the default of every declared key it lacks.

    Raises ``ConfigError`` listing every unknown key (with the closest
    declared key suggested), missing required key and value of a type
    the declaration does not take; ``TypeError`` when ``schema`` is no
    well-formed declaration (see ``check_schema``).

    """
    check_schema(schema)
    faults = list(_faults(schema, cfg))
    if faults:
        raise ConfigError(faults)
    filled = dict(cfg)
    for key, (_, default, _) in schema.items():
        if key not in filled and default is not REQUIRED:
            filled[key] = default
    return filled


def _faults(schema: Schema, cfg: Mapping[str, Any]) -> Iterator[tuple[str, str]]:
    declared = [key for key in schema]
    for key, value in cfg.items():
        option = schema.get(key) if isinstance(key, str) else None
        if option is None:
            yield str(key), "unknown key" + (suggest(str(key), declared) or _declared(declared))
        elif not accepts(option[0], value):
            yield key, f"must be {_type_names(option[0])}, not {_short(value)}"
    for key, (_, default, text) in schema.items():
        if default is REQUIRED and key not in cfg:
            yield key, "missing: required" + (f" ({text})" if text else "")


def accepts(types: "type | tuple[type, ...]", value: object) -> bool:
    """
    Whether a declared type takes ``value``: ``isinstance``, except that an
    int is taken where ``float`` is declared and a bool only where a type
    other than a number's is declared (``bool``, ``object``, ...).

    """
    kinds = types if isinstance(types, tuple) else (types,)
    if isinstance(value, bool):
        return any(not _is_number_type(kind) and isinstance(value, kind) for kind in kinds)
    if isinstance(value, int) and float in kinds:
        return True
    return isinstance(value, kinds)


def suggest(name: str, names: "list[str]") -> str:
    """
    ``"; did you mean 'x'?"`` (or ``'x' or 'y'``) for the one or two of
    ``names`` closest to ``name``; ``""`` where none is close.

    """
    import difflib  # only where a name is unknown

    close = difflib.get_close_matches(name, names, n=2)
    if not close:
        return ""
    return "; did you mean " + " or ".join(repr(n) for n in close) + "?"


def _declared(declared: "list[str]") -> str:
    # The declared keys, where a line can list them.
    if not declared:
        return " (the component takes no configuration)"
    if len(declared) <= 5:
        return " (the component declares " + ", ".join(repr(k) for k in declared) + ")"
    return f" (none of the {len(declared)} declared keys is close)"


def _is_number_type(kind: type) -> bool:
    return kind is not bool and isinstance(kind, type) and issubclass(kind, numbers.Number)


def _is_types(types: object) -> bool:
    if isinstance(types, tuple):
        return bool(types) and all(isinstance(kind, type) for kind in types)
    return isinstance(types, type)


def _type_names(types: "type | tuple[type, ...]") -> str:
    kinds = types if isinstance(types, tuple) else (types,)
    names = [_type_name(kind) for kind in kinds]
    if float in kinds and int not in kinds:
        names.append("int")
    if len(names) == 1:
        return names[0]
    return ", ".join(names[:-1]) + " or " + names[-1]


def _type_name(kind: type) -> str:
    if kind.__module__ in ("builtins", None):
        return kind.__qualname__
    return f"{kind.__module__}.{kind.__qualname__}"


def _kind(value: object) -> str:
    return _article(type(value).__name__)


def _article(name: str) -> str:
    return f"an {name}" if name[:1].lower() in "aeiou" else f"a {name}"


def _short(value: object) -> str:
    # A value as a message shows it: its repr, cut to fit a line.
    try:
        text = repr(value)
    except Exception:
        text = f"<{type(value).__name__} object>"
    if len(text) > 40:
        text = text[:37] + "..."
    return f"{text} ({_article(type(value).__name__)})"
