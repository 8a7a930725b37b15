"""
Graph files: a graph described in TOML, checked and built into nodes.

A graph file lists the nodes in step order, one ``[[node]]`` table
each::

    [[node]]
    name = "source"                          # unique in the file
    component = "orvane.lib.test.counter"    # what the node runs
    cfg = { rounds = 3 }                     # its configuration

    [[node]]
    name = "printer"
    component = "orvane.lib.test.native.echosink"
    cfg = { output = "out.txt" }
    inputs = "source"                        # reads source's outputs

``name`` and ``component`` are required; ``cfg`` (a table, empty when
absent) and ``inputs`` are optional. No other key is allowed.
``inputs`` is either the name of the node whose ``outputs`` mapping is
this node's ``inputs``, or a table of named inputs, each wired to a
whole node or to one entry of a node's outputs::

    inputs = { count = "source.count", raw = "camera" }

The node then reads an ``orvane.runtime.Inputs`` view: its ``count`` is
``source``'s ``outputs["count"]`` at the moment it is read, its ``raw``
the whole ``outputs`` of ``camera``. Any node of the file may be a
source, also a later one (it gives last round's data). ``component`` is an import path: a
module (``package.module``) or an object in one
(``package.module:attribute``), with callable ``reset``, ``step`` and
``finalize``. Components are imported as Python imports modules, with
the graph file's folder first on the search path, so a component
module next to the file is found. A bare name (no dot, no colon) may
also be a registered name (``registered_components``, the entry-point
group ``orvane.components``): a module or package of that name beside
the graph file comes first, then the registered name, then the name
imported as a module from the search path.

Each of a component's functions must take the arguments the node
passes (``reset`` and ``finalize`` five, ``step`` three), where
``inspect.signature`` can read it. A component may declare the keys of
its ``cfg`` in a ``CONFIG`` attribute (see ``orvane.config``): a node's
``cfg`` is then checked against it, and the defaults of the keys it
lacks are filled in before any node is built. An unknown name (a node,
a module, an attribute) is reported with the closest names that exist.

``load(path, overrides)`` reads and checks a file and returns a
``Graph``; each ``Override`` (``parse_override("double.factor=3")``, the
command's ``--set``) sets one key of a node's ``cfg`` before the
configuration is checked and its defaults filled in. Every
fault it finds raises one ``GraphFileError`` that lists them all, each
naming the file, the node and the key. Loading imports each component
module at most once and calls nothing of a component; whatever an
import raises but KeyboardInterrupt is a fault of the file, SystemExit
from a module that calls ``sys.exit`` included. ``Graph.build()`` then
makes the ``orvane.runtime.Node`` objects.

"""

import copy
import dataclasses
import difflib
import importlib
import importlib.machinery
import inspect
import os
import pkgutil
import re
import sys
import traceback
from collections.abc import Iterable, Mapping
from typing import Any

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib

from orvane import config
from orvane.runtime import Inputs, Node

__all__ = [
    "ENTRY_POINT_GROUP",
    "GraphFileError",
    "Graph",
    "NodeSpec",
    "Override",
    "check_component",
    "load",
    "parse_override",
    "registered_components",
]

_KEYS = ("name", "component", "cfg", "inputs")
_REQUIRED = ("name", "component")
_OPERATIONS = ("reset", "step", "finalize")
# What the node passes each operation, positionally.
_PARAMETERS = {
    "reset": ("runtime", "cfg", "inputs", "state", "outputs"),
    "step": ("inputs", "state", "outputs"),
    "finalize": ("runtime", "cfg", "inputs", "state", "outputs"),
}
# A file's nodes are listed in a message about an unknown name only when
# they are this few.
_NAMES_LISTED = 5
_BARE_KEY = re.compile(r"[A-Za-z0-9_-]+")
# A value of --set that is no TOML value but is taken as a string: one
# word, none of TOML's brackets, quotes or separators in it.
_BARE_WORD = re.compile(r"[^\s\[\]{}\"',=#]+")


class GraphFileError(Exception):
    """
    A graph file that cannot be run; ``str()`` gives one line per fault
    (a component whose import raised adds its traceback, indented).

    """

    def __init__(self, path: str, faults: Iterable[str]) -> None:
        self.path = path
        self.faults = list(faults)
        super().__init__("\n".join(self.faults))


@dataclasses.dataclass(frozen=True)
class NodeSpec:
    """
    One node of a graph file, checked: its component already imported
    (None where the file was loaded without importing its components).

    """

    name: str
    component_path: str
    component: object
    # The file's cfg, overrides applied, with the defaults its component
    # declares filled in.
    cfg: dict[str, Any]
    # The node whose outputs are the inputs; or each named input's wiring:
    # (source node, key), key None for the whole of the source's outputs.
    inputs: "str | dict[str, tuple[str, str | None]] | None"

    def wiring_text(self) -> str:
        """The inputs as ``check`` prints them: ``-``, a node, or ``name=node.key, ...``."""
        if self.inputs is None:
            return "-"
        if isinstance(self.inputs, str):
            return self.inputs
        return ", ".join(
            f"{name}={_wire_text(source, key)}" for name, (source, key) in self.inputs.items()
        )


@dataclasses.dataclass(frozen=True)
class Override:
    """
    One key of a node's ``cfg`` set from outside the file: ``path`` is
    the node's name, then the keys down to the one set (``("double",
    "factor")``); ``text`` is what was given, for messages.

    """

    path: tuple[str, ...]
    value: Any
    text: str


def parse_override(text: str) -> Override:
    """
    ``NODE.KEY=VALUE`` (``NODE.KEY.SUB=VALUE`` for a nested table) as an
    ``Override``: the left side a dotted TOML key (quote a part that holds
    a dot: ``"cam.left".rate=5``), VALUE a TOML value (``3``, ``true``,
    ``"text"``, ``[1, 2]``, ``{ a = 1 }``) or a bare word, taken as a string.

    Raises ValueError naming what is wrong.

    """
    left, sep, right = text.partition("=")
    if not sep:
        raise ValueError(f"expected NODE.KEY=VALUE, not {text!r}")
    try:
        document = tomllib.loads(f"{left.strip()} = 0")
    except tomllib.TOMLDecodeError:
        raise ValueError(f"{left.strip()!r} is no NODE.KEY (a dotted TOML key)") from None
    path: list[str] = []
    level: Any = document
    while isinstance(level, dict) and len(level) == 1:
        ((key, level),) = level.items()
        path.append(key)
    if len(path) < 2:
        raise ValueError(f"expected NODE.KEY=VALUE, not {text!r}: name a node and a key of its cfg")
    value_text = right.strip()
    try:
        value = tomllib.loads(f"x = {value_text}")["x"]
    except tomllib.TOMLDecodeError:
        if not _BARE_WORD.fullmatch(value_text):
            raise ValueError(
                f"{value_text!r} is no TOML value (quote a string: 'key=\"text\"')"
            ) from None
        value = value_text
    return Override(tuple(path), value, text)


@dataclasses.dataclass(frozen=True)
class Graph:
    """
    A checked graph file: its path and its nodes in step order.

    """

    path: str
    nodes: tuple[NodeSpec, ...]

    def build(self) -> tuple[Node, ...]:
        """
        Make the graph's ``Node`` objects, in step order, with each node's
        ``inputs`` the ``outputs`` of the node it names, or an ``Inputs``
        view of the nodes its table wires. Every build gives new nodes
        with mappings of their own (``cfg`` a copy of the file's).

        Raises ValueError for a graph loaded without its components.

        """
        unloaded = [spec.name for spec in self.nodes if spec.component is None]
        if unloaded:
            raise ValueError(
                f"{self.path}: loaded without importing its components"
                f" (node {unloaded[0]!r}); it cannot be built"
            )
        outputs: dict[str, dict[Any, Any]] = {spec.name: {} for spec in self.nodes}
        nodes = {
            spec.name: Node(
                spec.component,
                copy.deepcopy(spec.cfg),
                name=spec.name,
                inputs=outputs[spec.inputs] if isinstance(spec.inputs, str) else None,
                outputs=outputs[spec.name],
            )
            for spec in self.nodes
        }
        # Named inputs once every node exists: a source may come later.
        for spec in self.nodes:
            if isinstance(spec.inputs, dict):
                wiring = {
                    name: nodes[source] if key is None else (nodes[source], key)
                    for name, (source, key) in spec.inputs.items()
                }
                nodes[spec.name].inputs = Inputs(wiring, node=spec.name)
        return tuple(nodes.values())


def load(
    path: "str | os.PathLike[str]",
    overrides: Iterable[Override] = (),
    *,
    import_components: bool = True,
    replace: "Mapping[str, object] | None" = None,
    text: "str | None" = None,
) -> Graph:
    """
    Read and check the graph file ``path``, each of ``overrides`` applied
    to its node's ``cfg`` first; return its ``Graph``.

    With ``import_components`` false, only the file itself is checked
    (its keys, names and inputs, and the nodes the overrides name): no
    component is imported, every ``NodeSpec.component`` is None and the
    ``cfg`` is the file's with the overrides set, unchecked. Such a graph
    can be shown but not built.
    ``replace`` maps names of the file's nodes to the components they
    run instead of theirs: those are neither imported nor checked, nor
    is the node's ``cfg`` against them (a replay's players). ``text``,
    where given, is the file's text, read instead of the file (which
    need not exist; its folder still goes first on the search path).

    Raises ``GraphFileError`` when the file cannot be read, is no valid
    TOML, or describes no runnable graph; an override of a node the file
    has not, or of a key the node's component does not declare, is a
    fault of the file too.

    """
    path = os.fspath(path)
    try:
        if text is None:
            with open(path, "rb") as file:
                document = tomllib.load(file)
        else:
            document = tomllib.loads(text)
    except OSError as exc:
        raise GraphFileError(
            path, [f"{path}: cannot read the file: {exc.strerror or exc}"]
        ) from None
    except tomllib.TOMLDecodeError as exc:
        raise GraphFileError(path, [f"{path}: not valid TOML: {exc}"]) from None
    except UnicodeDecodeError as exc:
        raise GraphFileError(path, [f"{path}: not valid TOML: {exc}"]) from None
    except RecursionError:
        raise GraphFileError(path, [f"{path}: not valid TOML: values nested too deeply"]) from None
    return _Checker(path, list(overrides), replace, import_components=import_components).check(
        document
    )


class _ImportFailure:
    """
    A module whose import raised: the first node naming it shows the
    traceback, every later one a line that points to it.

    """

    def __init__(self, summary: str, traceback_text: str) -> None:
        self.summary = summary
        self.traceback_text = traceback_text
        self.shown_at: str | None = None

    def text(self, where: str) -> str:
        if self.shown_at is None:
            self.shown_at = where
            return f"{self.summary}\n{self.traceback_text}"
        return f"{self.summary} (its traceback is above, at {self.shown_at})"


class _Checker:
    """
    One check of one file's document: gathers every fault it finds.

    """

    def __init__(
        self,
        path: str,
        overrides: "list[Override] | None" = None,
        replace: "Mapping[str, object] | None" = None,
        *,
        import_components: bool = True,
    ) -> None:
        self.path = path
        self.overrides = overrides or []
        self.replace = replace or {}
        self.import_components = import_components
        self.folder = os.path.dirname(os.path.abspath(path))
        self.faults: list[str] = []
        # Each module is imported once whatever the number of nodes naming
        # it: the module object, the fault text of a module that is not
        # there or not the file's, or its failed import.
        self._modules: dict[str, Any] = {}
        # Each component's functions and declaration are checked once: its
        # faults (key, text), and its cfg declaration or None.
        self._components: dict[int, tuple[object, list[tuple[str, str]], Any]] = {}
        self._top_level_names: list[str] | None = None

    def fault(self, where: str, key: str | None, text: str) -> None:
        if key is None:
            self.faults.append(f"{self.path}: {where}: {text}")
        else:
            self.faults.append(f"{self.path}: {where}, key {key!r}: {text}")

    def check(self, document: dict[str, Any]) -> Graph:
        for key in document:
            if key != "node":
                self.fault("top level", key, "unknown key; a graph file holds only [[node]] tables")
        tables = document.get("node")
        if tables is None:
            self.fault("top level", "node", "missing: the file names no node ([[node]] tables)")
            tables = []
        elif not isinstance(tables, list) or not all(isinstance(t, dict) for t in tables):
            self.fault("top level", "node", "must be an array of tables, written [[node]]")
            tables = []
        elif not tables:
            self.fault("top level", "node", "the file names no node")

        names: dict[str, int] = {}
        for index, table in enumerate(tables, 1):
            name = table.get("name")
            if isinstance(name, str) and name and name not in names:
                names[name] = index
        for override in self.overrides:
            if override.path[0] not in names:
                self.fault(
                    "--set",
                    None,
                    f"{override.text!r} names no node of the file: {override.path[0]!r}"
                    + _known(override.path[0], names),
                )
        specs = [self._check_node(index, table, names) for index, table in enumerate(tables, 1)]
        if self.faults:
            raise GraphFileError(self.path, self.faults)
        return Graph(self.path, tuple(specs))

    def _check_node(self, index: int, table: dict[str, Any], names: dict[str, int]) -> NodeSpec:
        # Any: a spec with a faulty value is made but never handed out.
        name: Any = table.get("name")
        if not (isinstance(name, str) and name):
            where = f"node #{index}"
        elif names[name] != index:
            where = f"node {name!r} (#{index})"
        else:
            where = f"node {name!r}"
        for key in table:
            if key not in _KEYS:
                close = config.suggest(str(key), list(_KEYS))
                self.fault(where, key, f"unknown key{close} (a node has {', '.join(_KEYS)})")
        for key in _REQUIRED:
            if key not in table:
                self.fault(where, key, "missing")
        if "name" in table:
            if not isinstance(name, str) or not name:
                self.fault(where, "name", f"must be a non-empty string, not {name!r}")
            elif names[name] != index:
                self.fault(where, "name", f"the same name as node #{names[name]}")
        cfg = table.get("cfg", {})
        if not isinstance(cfg, dict):
            self.fault(where, "cfg", f"must be a table, not {cfg!r}")
        inputs: Any = table.get("inputs")
        if "inputs" in table:
            if isinstance(inputs, dict):
                inputs = self._wiring(where, inputs, names)
            elif not isinstance(inputs, str):
                self.fault(
                    where,
                    "inputs",
                    f"must be the name of a node or a table of named inputs, not {inputs!r}",
                )
            elif inputs not in names:
                self.fault(
                    where,
                    "inputs",
                    f"names no node of the file: {inputs!r}" + _known(inputs, names),
                )
        component_path: Any = table.get("component")
        component = None
        if isinstance(name, str) and name in self.replace:
            component = self.replace[name]
        elif "component" in table:
            if not isinstance(component_path, str):
                self.fault(
                    where, "component", f"must be an import path string, not {component_path!r}"
                )
            elif self.import_components:
                component = self._component(where, component_path)
            elif not _is_import_path(component_path):
                self.fault(where, "component", _NO_IMPORT_PATH.format(component_path))
        if isinstance(cfg, dict) and isinstance(name, str):
            cfg = self._override(where, name, component, cfg)
        if (
            component is not None
            and isinstance(cfg, dict)
            and not (isinstance(name, str) and name in self.replace)
        ):
            cfg = self._configure(where, component_path, component, cfg)
        return NodeSpec(name, component_path, component, cfg, inputs)

    def _wiring(
        self, where: str, table: dict[str, Any], names: dict[str, int]
    ) -> dict[str, tuple[str, str | None]]:
        # A table of named inputs: each "node" or "node.key", checked.
        wiring: dict[str, tuple[str, str | None]] = {}
        for input_name, wire in table.items():
            key = "inputs." + _toml_key(input_name)
            if not isinstance(wire, str):
                self.fault(where, key, f'must be a node\'s name or "node.key", not {wire!r}')
                continue
            found = _split_wire(wire, names)
            if found is None:
                self.fault(
                    where, key, f"names no node of the file: {wire!r}" + _known_wire(wire, names)
                )
                continue
            if found[1] == "":
                self.fault(where, key, f"{wire!r} names no entry after the node's name")
                continue
            wiring[input_name] = found
        return wiring

    def _override(
        self, where: str, name: str, component: object, cfg: dict[str, Any]
    ) -> dict[str, Any]:
        # The node's cfg with the overrides of its name set, in order.
        mine = [o for o in self.overrides if o.path[0] == name]
        if not mine:
            return cfg
        schema = None
        if component is not None and id(component) in self._components:
            _, _, schema = self._components[id(component)]
        cfg = copy.deepcopy(cfg)
        for override in mine:
            first = override.path[1]
            if schema is not None and first not in schema:
                declared = [k for k in schema if isinstance(k, str)]
                self.fault(
                    where,
                    None,
                    f"--set {override.text!r}: unknown key {first!r}"
                    + (config.suggest(first, declared) or _declared(declared)),
                )
                continue
            level = cfg
            for depth, part in enumerate(override.path[1:-1], 1):
                inner = level.setdefault(part, {})
                if not isinstance(inner, dict):
                    dotted = ".".join(override.path[1 : depth + 1])
                    self.fault(
                        where,
                        None,
                        f"--set {override.text!r}: cfg.{dotted} is {inner!r}, not a table",
                    )
                    break
                level = inner
            else:
                level[override.path[-1]] = override.value
        return cfg

    def _component(self, where: str, component_path: str) -> object:
        target = self._registered(component_path)
        if target is not None:
            component_path = target
        module_name, sep, attribute = component_path.partition(":")
        if not _is_import_path(component_path):
            self.fault(where, "component", _NO_IMPORT_PATH.format(component_path))
            return None
        module = self._import(module_name)
        if isinstance(module, str):
            self.fault(where, "component", module)
            return None
        if isinstance(module, _ImportFailure):
            self.fault(where, "component", module.text(where))
            return None
        component = module
        if sep:
            parts = attribute.split(".")
            for n, part in enumerate(parts):
                try:
                    component = getattr(component, part)
                except AttributeError:
                    text = f"module {module_name!r} has no attribute {attribute!r}"
                    text += _suggest_attribute(component, parts[:n], part)
                    self.fault(where, "component", text)
                    return None
                except KeyboardInterrupt:
                    raise
                except BaseException as exc:
                    self.fault(where, "component", f"reading {attribute!r} raised {_describe(exc)}")
                    return None
        if id(component) in self._components:
            _, faults, _ = self._components[id(component)]
        else:
            faults = self._check_component(component_path, component)
        for key, text in faults:
            self.fault(where, key, text)
        return None if faults else component

    def _check_component(self, component_path: str, component: object) -> list[tuple[str, str]]:
        # The faults of a component's functions and declaration, as (key,
        # text) pairs: found once, reported for every node naming it.
        functions: dict[str, Any] = {}
        missing: list[str] = []
        faults: list[tuple[str, str]] = []
        for op in _OPERATIONS:
            try:
                function = getattr(component, op, None)
            except KeyboardInterrupt:
                raise
            except BaseException as exc:
                text = f"reading {op!r} of {component_path!r} raised {_describe(exc)}"
                faults.append(("component", text))
                break
            if callable(function):
                functions[op] = function
            else:
                missing.append(op)
        if faults:
            pass
        elif not missing and isinstance(component, type):
            faults.append(
                (
                    "component",
                    f"{component_path!r} is a class: name a module, or an instance"
                    " of the class in one (package.module:instance)",
                )
            )
        elif missing:
            faults.append(
                (
                    "component",
                    f"{component_path!r} is no component: it lacks callable "
                    + ", ".join(missing)
                    + " (a component has reset, step and finalize)",
                )
            )
        else:
            for op, function in functions.items():
                wrong = _signature_fault(op, function)
                if wrong is not None:
                    faults.append(("component", f"{op}() of {component_path!r} {wrong}"))
        schema = None
        if not faults:
            try:
                schema = getattr(component, "CONFIG", None)
                if schema is not None:
                    config.check_schema(schema)
            except KeyboardInterrupt:
                raise
            except TypeError as exc:
                faults.append(
                    ("component", f"{component_path!r} declares a malformed CONFIG: {exc}")
                )
            except BaseException as exc:
                faults.append(
                    ("component", f"reading CONFIG of {component_path!r} raised {_describe(exc)}")
                )
        # The component is kept alive with its entry, so its id stays its own.
        self._components[id(component)] = (component, faults, schema)
        return faults

    def _registered(self, component_path: str) -> str | None:
        # A bare name (no dot, no colon) that no module beside the file
        # takes is looked up among the registered components: the import
        # path it is registered with, or None to import the name as it is.
        if not component_path.isidentifier():
            return None
        if _module_file_in(self.folder, component_path) is not None:
            return None
        entry = registered_components().get(component_path)
        return None if entry is None else entry.value

    def _configure(
        self, where: str, component_path: str, component: object, cfg: dict[str, Any]
    ) -> dict[str, Any]:
        _, _, schema = self._components[id(component)]
        if schema is None:
            return cfg
        try:
            return config.validate(schema, cfg)
        except config.ConfigError as exc:
            for key, text in exc.faults:
                self.fault(where, _cfg_key(key), text)
        except KeyboardInterrupt:
            raise
        except BaseException as exc:
            self.fault(
                where,
                "component",
                f"checking cfg against the CONFIG of {component_path!r} raised {_describe(exc)}",
            )
        return cfg

    def _import(self, module_name: str) -> Any:
        if module_name in self._modules:
            return self._modules[module_name]
        top = module_name.partition(".")[0]
        was_imported = top in sys.modules
        # The folder stays on the path for the run: a component may import
        # its own helpers late.
        if self.folder not in sys.path:
            sys.path.insert(0, self.folder)
        result: Any
        try:
            result = importlib.import_module(module_name)
        except ModuleNotFoundError as exc:
            if exc.name is not None and _is_prefix(exc.name, module_name):
                result = f"no module named {exc.name!r}"
                if exc.name != module_name:
                    result = f"cannot import {module_name!r}: {result}"
                result += config.suggest(exc.name, self._module_names(exc.name))
            else:
                result = _import_failure(module_name, exc)
        except KeyboardInterrupt:
            raise
        except BaseException as exc:
            # Whatever else the module raises (an exception, SystemExit, one
            # of its own) is a fault of the file: nothing runs.
            result = _import_failure(module_name, exc)
        shadowed = self._shadowed(top, was_imported)
        if shadowed is not None:
            result = shadowed
        self._modules[module_name] = result
        return result

    def _module_names(self, missing: str) -> list[str]:
        # The modules that exist where `missing` was looked for, to suggest.
        parent, _, _ = missing.rpartition(".")
        if not parent:
            if self._top_level_names is None:
                found = {info.name for info in pkgutil.iter_modules()}
                self._top_level_names = sorted(found | set(sys.builtin_module_names))
            return self._top_level_names
        package = sys.modules.get(parent)
        path = getattr(package, "__path__", None)
        if path is None:
            return []
        try:
            return [f"{parent}.{info.name}" for info in pkgutil.iter_modules(path)]
        except Exception:
            return []

    def _shadowed(self, top: str, was_imported: bool) -> str | None:
        # A module of the graph file's folder that lost to another of its
        # name: the fault that says which was imported, and why.
        beside = _module_file_in(self.folder, top)
        module = sys.modules.get(top)
        if beside is None or module is None or _is_in(module, self.folder):
            return None
        spec = getattr(module, "__spec__", None)
        origin = getattr(spec, "origin", None) or getattr(module, "__file__", None)
        if origin in (None, "built-in", "frozen"):
            found = "built into the interpreter"
        else:
            found = f"{origin}"
        is_standard = top in sys.stdlib_module_names
        if was_imported:
            why = "imported before the graph file's folder was searched"
        elif origin in (None, "built-in", "frozen"):
            why = "which the interpreter finds before searching any folder"
        else:
            why = "found before the graph file's folder was searched"
        if is_standard:
            what = f"{top!r} is the standard library's module ({found}), {why}"
        else:
            what = f"{top!r} is the module {found}, {why}"
        return f"{what}; rename {beside}"


#: The entry-point group under which installed packages register components.
ENTRY_POINT_GROUP = "orvane.components"


def registered_components() -> dict[str, Any]:
    """
    The components installed packages register under the entry-point
    group ``orvane.components``, by registered name: each an
    ``importlib.metadata.EntryPoint`` whose ``value`` is the import path
    (``package.module`` or ``package.module:attribute``). Where two
    distributions register one name, the first found is kept.

    """
    import importlib.metadata  # only for a graph file that names one, and `orvane list`

    found: dict[str, Any] = {}
    for entry in importlib.metadata.entry_points(group=ENTRY_POINT_GROUP):
        found.setdefault(entry.name, entry)
    return found


def check_component(
    component: object,
    cfg: "Mapping[str, Any] | None" = None,
    *,
    name: str = "node",
    label: str = "<component>",
    where: "str | None" = None,
) -> tuple[object, dict[str, Any]]:
    """
    Check ``component`` as a graph file's node ``name`` would check it, with
    ``cfg`` its configuration, and return the component and the ``cfg``
    with its declared defaults filled in. ``component`` is the component
    itself or its import path or registered name as a graph file writes
    it (resolved from the current folder). Messages name ``label`` where
    a graph file's name their file, and ``where`` (default: the node
    ``name``) the place in it.

    Raises ``GraphFileError`` listing every fault, as ``load`` does.

    """
    checker = _Checker(label)
    where = f"node {name!r}" if where is None else where
    resolved: object = component
    component_path = component if isinstance(component, str) else _label(component)
    if isinstance(component, str):
        resolved = checker._component(where, component)
    else:
        for key, text in checker._check_component(component_path, component):
            checker.fault(where, key, text)
        if checker.faults:
            resolved = None
    cfg = dict(cfg or {})
    if resolved is not None:
        cfg = checker._configure(where, component_path, resolved, cfg)
    if checker.faults:
        raise GraphFileError(label, checker.faults)
    return resolved, cfg


def _label(component: object) -> str:
    # How a message names a component given as an object.
    name = getattr(component, "__name__", None)
    return name if isinstance(name, str) else type(component).__name__


def _known(name: str, names: dict[str, int]) -> str:
    # What a message about an unknown node name adds: the closest names,
    # or a few files' nodes; never a list longer than a line.
    close = config.suggest(name, list(names))
    if close:
        return close
    if not names:
        return " (the file has no named node)"
    if len(names) <= _NAMES_LISTED:
        return " (nodes: " + ", ".join(repr(n) for n in names) + ")"
    return f" (none of the file's {len(names)} nodes is close)"


def _split_wire(wire: str, names: dict[str, int]) -> "tuple[str, str | None] | None":
    # "node" as (node, None), "node.key" as (node, key): the longest node
    # name that the text starts with, so a node's name may hold a dot.
    if wire in names:
        return wire, None
    best = None
    for at, char in enumerate(wire):
        if char == "." and wire[:at] in names:
            best = (wire[:at], wire[at + 1 :])
    return best


def _known_wire(wire: str, names: dict[str, int]) -> str:
    # The closest wirings, where the node's part of "node.key" is unknown.
    node, dot, key = wire.partition(".")
    close = difflib.get_close_matches(node, list(names), n=2)
    if close:
        return "; did you mean " + " or ".join(repr(n + dot + key) for n in close) + "?"
    return _known(node, names)


def _declared(declared: "list[str]") -> str:
    # The declared keys, where a line can list them.
    if not declared:
        return " (the component takes no configuration)"
    if len(declared) > _NAMES_LISTED:
        return f" (none of the {len(declared)} declared keys is close)"
    return " (the component declares " + ", ".join(repr(k) for k in declared) + ")"


def _toml_key(key: str) -> str:
    # A key as TOML writes it: bare, or quoted.
    if _BARE_KEY.fullmatch(key):
        return key
    return '"' + key.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _wire_text(source: str, key: "str | None") -> str:
    return source if key is None else f"{source}.{key}"


def _suggest_attribute(obj: object, before: list[str], part: str) -> str:
    try:
        names = [n for n in dir(obj) if isinstance(n, str)]
    except Exception:
        return ""
    if not part.startswith("_"):
        names = [n for n in names if not n.startswith("_")]
    close = difflib.get_close_matches(part, names, n=2)
    if not close:
        return ""
    paths = [".".join([*before, n]) for n in close]
    return "; did you mean " + " or ".join(repr(p) for p in paths) + "?"


def _signature_fault(op: str, function: Any) -> str | None:
    # What is wrong with a function the node calls with the operation's
    # positional arguments; None where nothing is, or where its signature
    # cannot be read (a builtin, some native functions).
    params = _PARAMETERS[op]
    try:
        signature = inspect.signature(function)
    except Exception:
        return None
    try:
        signature.bind(*params)
    except TypeError:
        pass
    else:
        return None
    calls = f"the node calls it with {len(params)} ({', '.join(params)})"
    kinds = signature.parameters.values()
    positional = [
        p
        for p in kinds
        if p.kind in (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD)
    ]
    required = [p for p in positional if p.default is inspect.Parameter.empty]
    keyword_only = [
        p.name
        for p in kinds
        if p.kind is inspect.Parameter.KEYWORD_ONLY and p.default is inspect.Parameter.empty
    ]
    has_varargs = any(p.kind is inspect.Parameter.VAR_POSITIONAL for p in kinds)
    if len(required) > len(params) or (len(positional) < len(params) and not has_varargs):
        if len(required) == len(positional):
            count = _plural(len(positional), "positional argument")
        else:
            count = f"from {len(required)} to {_plural(len(positional), 'positional argument')}"
        verb = "requires" if len(required) > len(params) else "takes"
        return f"{verb} {count}; {calls}"
    if keyword_only:
        names = ", ".join(repr(n) for n in keyword_only)
        return f"requires keyword-only {names}; {calls} and no keyword"
    return f"cannot take the node's arguments; {calls}"


def _plural(count: int, noun: str) -> str:
    return f"{count} {noun}" if count == 1 else f"{count} {noun}s"


def _cfg_key(key: str) -> str:
    # A key of a node's cfg as TOML would write it under the node.
    if _BARE_KEY.fullmatch(key):
        return f"cfg.{key}"
    return "cfg." + '"' + key.replace("\\", "\\\\").replace('"', '\\"') + '"'


def _module_file_in(folder: str, top: str) -> str | None:
    # The file (or package) of the folder that would be the module `top`.
    for suffix in (".py", *importlib.machinery.EXTENSION_SUFFIXES):
        if os.path.isfile(os.path.join(folder, top + suffix)):
            return top + suffix
    if os.path.isfile(os.path.join(folder, top, "__init__.py")):
        return top + "/"
    return None


def _is_in(module: object, folder: str) -> bool:
    # Whether `module` was loaded from `folder` (a package: from a folder
    # of its own in it).
    real = os.path.realpath(folder)
    places = [getattr(module, "__file__", None), *(getattr(module, "__path__", None) or ())]
    for place in places:
        if isinstance(place, str) and os.path.realpath(place).startswith(real + os.sep):
            return True
    return False


def _is_dotted(text: str) -> bool:
    return bool(text) and all(part.isidentifier() for part in text.split("."))


def _is_import_path(component_path: str) -> bool:
    module_name, sep, attribute = component_path.partition(":")
    return _is_dotted(module_name) and (not sep or _is_dotted(attribute))


_NO_IMPORT_PATH = "{!r} is no import path: write package.module or package.module:attribute"


def _is_prefix(name: str, module_name: str) -> bool:
    return module_name == name or module_name.startswith(name + ".")


def _describe(exc: BaseException) -> str:
    return f"{type(exc).__name__}: {exc}"


def _import_failure(module_name: str, exc: BaseException) -> _ImportFailure:
    # A fault inside the module itself: its traceback says where, without
    # the frames of the import machinery and of this module.
    report = traceback.TracebackException.from_exception(exc)
    _drop_import_frames(report, set())
    text = "".join(report.format()).rstrip("\n")
    return _ImportFailure(
        f"importing {module_name!r} raised {_describe(exc)}",
        "\n".join("    " + line for line in text.splitlines()),
    )


def _is_import_frame(filename: str) -> bool:
    return (
        filename.startswith("<frozen importlib")
        or filename == importlib.__file__
        or filename == __file__
    )


def _drop_import_frames(report: traceback.TracebackException, seen: set[int]) -> None:
    if id(report) in seen:
        return
    seen.add(id(report))
    frames = [frame for frame in report.stack if not _is_import_frame(frame.filename)]
    report.stack = traceback.StackSummary.from_list(frames)
    for linked in (report.__cause__, report.__context__):
        if linked is not None:
            _drop_import_frames(linked, seen)
    for member in getattr(report, "exceptions", None) or ():
        _drop_import_frames(member, seen)
