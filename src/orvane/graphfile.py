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
absent) and ``inputs`` (the name of the node whose ``outputs`` mapping
is this node's ``inputs``; any node of the file, also a later one) are
optional. No other key is allowed. ``component`` is an import path: a
module (``package.module``) or an object in one
(``package.module:attribute``), with callable ``reset``, ``step`` and
``finalize``. Components are imported as Python imports modules, with
the graph file's folder first on the search path, so a component
module next to the file is found.

``load(path)`` reads and checks a file and returns a ``Graph``: every
fault it finds raises one ``GraphFileError`` that lists them all, each
naming the file, the node and the key. Loading imports each component
module at most once and calls nothing of a component; whatever an
import raises but KeyboardInterrupt is a fault of the file, SystemExit
from a module that calls ``sys.exit`` included. ``Graph.build()`` then
makes the ``orvane.runtime.Node`` objects.

"""

import copy
import dataclasses
import importlib
import os
import sys
import traceback
from collections.abc import Iterable, Mapping
from typing import Any

if sys.version_info >= (3, 11):
    import tomllib
else:
    import tomli as tomllib

from orvane.runtime import Node

__all__ = ["GraphFileError", "Graph", "NodeSpec", "load"]

_KEYS = ("name", "component", "cfg", "inputs")
_REQUIRED = ("name", "component")
_OPERATIONS = ("reset", "step", "finalize")
_NAMES_SHOWN = 20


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
    One node of a graph file, checked: its component already imported.

    """

    name: str
    component_path: str
    component: object
    cfg: dict[str, Any]
    inputs: "str | None"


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
        ``inputs`` the ``outputs`` of the node it names. Every build gives
        new nodes with mappings of their own (``cfg`` a copy of the file's).

        """
        outputs: dict[str, dict[Any, Any]] = {spec.name: {} for spec in self.nodes}
        return tuple(
            Node(
                spec.component,
                copy.deepcopy(spec.cfg),
                name=spec.name,
                inputs=None if spec.inputs is None else outputs[spec.inputs],
                outputs=outputs[spec.name],
            )
            for spec in self.nodes
        )


def load(path: "str | os.PathLike[str]") -> Graph:
    """
    Read and check the graph file ``path``; return its ``Graph``.

    Raises ``GraphFileError`` when the file cannot be read, is no valid
    TOML, or describes no runnable graph.

    """
    path = os.fspath(path)
    try:
        with open(path, "rb") as file:
            document = tomllib.load(file)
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
    return _Checker(path).check(document)


class _Checker:
    """
    One check of one file's document: gathers every fault it finds.

    """

    def __init__(self, path: str) -> None:
        self.path = path
        self.faults: list[str] = []
        # Each module is imported once whatever the number of nodes naming
        # it: the module object, or the fault text of its failed import.
        self._modules: dict[str, Any] = {}
        self._is_names_listed = False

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
                self.fault(where, key, "unknown key; a node has " + ", ".join(_KEYS))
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
        inputs = table.get("inputs")
        if "inputs" in table:
            if not isinstance(inputs, str):
                self.fault(where, "inputs", f"must be the name of a node, not {inputs!r}")
            elif inputs not in names:
                self.fault(
                    where, "inputs", f"names no node of the file: {inputs!r} ({self._known(names)})"
                )
        component_path: Any = table.get("component")
        component = None
        if "component" in table:
            if not isinstance(component_path, str):
                self.fault(
                    where, "component", f"must be an import path string, not {component_path!r}"
                )
            else:
                component = self._component(where, component_path)
        return NodeSpec(name, component_path, component, cfg, inputs)

    def _known(self, names: Mapping[str, int]) -> str:
        # The names for a typo to be spotted among; a long file's once.
        if not names:
            return "nodes: none"
        if len(names) <= _NAMES_SHOWN:
            return "nodes: " + ", ".join(repr(n) for n in names)
        if not self._is_names_listed:
            self._is_names_listed = True
            return f"{len(names)} nodes: " + ", ".join(repr(n) for n in names)
        return f"{len(names)} nodes, listed above"

    def _component(self, where: str, component_path: str) -> object:
        module_name, sep, attribute = component_path.partition(":")
        if not _is_dotted(module_name) or (sep and not _is_dotted(attribute)):
            self.fault(
                where,
                "component",
                f"{component_path!r} is no import path: write package.module"
                " or package.module:attribute",
            )
            return None
        module = self._import(module_name)
        if isinstance(module, str):
            self.fault(where, "component", module)
            return None
        component = module
        if sep:
            for part in attribute.split("."):
                try:
                    component = getattr(component, part)
                except AttributeError:
                    self.fault(
                        where, "component", f"module {module_name!r} has no attribute {attribute!r}"
                    )
                    return None
                except KeyboardInterrupt:
                    raise
                except BaseException as exc:
                    self.fault(where, "component", f"reading {attribute!r} raised {_describe(exc)}")
                    return None
        missing: list[str] = []
        for op in _OPERATIONS:
            try:
                if not callable(getattr(component, op, None)):
                    missing.append(op)
            except KeyboardInterrupt:
                raise
            except BaseException as exc:
                self.fault(
                    where,
                    "component",
                    f"reading {op!r} of {component_path!r} raised {_describe(exc)}",
                )
                return None
        if not missing and isinstance(component, type):
            self.fault(
                where,
                "component",
                f"{component_path!r} is a class: name a module, or an instance"
                " of the class in one (package.module:instance)",
            )
            return None
        if missing:
            self.fault(
                where,
                "component",
                f"{component_path!r} is no component: it lacks callable "
                + ", ".join(missing)
                + " (a component has reset, step and finalize)",
            )
            return None
        return component

    def _import(self, module_name: str) -> Any:
        if module_name in self._modules:
            return self._modules[module_name]
        # The folder stays on the path for the run: a component may import
        # its own helpers late.
        folder = os.path.dirname(os.path.abspath(self.path))
        if folder not in sys.path:
            sys.path.insert(0, folder)
        result: Any
        try:
            result = importlib.import_module(module_name)
        except ModuleNotFoundError as exc:
            if exc.name is not None and _is_prefix(exc.name, module_name):
                result = f"cannot import {module_name!r}: no module named {exc.name!r}"
            else:
                result = _import_failure(module_name, exc)
        except KeyboardInterrupt:
            raise
        except BaseException as exc:
            # Whatever else the module raises (an exception, SystemExit, one
            # of its own) is a fault of the file: nothing runs.
            result = _import_failure(module_name, exc)
        self._modules[module_name] = result
        return result


def _is_dotted(text: str) -> bool:
    return bool(text) and all(part.isidentifier() for part in text.split("."))


def _is_prefix(name: str, module_name: str) -> bool:
    return module_name == name or module_name.startswith(name + ".")


def _describe(exc: BaseException) -> str:
    return f"{type(exc).__name__}: {exc}"


def _import_failure(module_name: str, exc: BaseException) -> str:
    # A fault inside the module itself: its traceback says where.
    lines = traceback.format_exception(type(exc), exc, exc.__traceback__)
    text = "".join(lines).rstrip("\n")
    return f"importing {module_name!r} raised {_describe(exc)}\n" + "\n".join(
        "    " + line for line in text.splitlines()
    )
