"""
Orvane: a runtime for dataflow graphs.

A graph is a tuple of nodes, stepped in order by the native driver
``orvane.proc.roundrun``; the signals that the nodes return decide
whether the graph goes on, resets or exits (see ``orvane.signal``).
``orvane.runtime`` builds nodes from components and runs graphs; the
``orvane`` command (``orvane.cli``) checks and runs graph files
(``orvane.graphfile``).

``orvane.__version__`` is the version of the installed package.

"""


def __getattr__(name: str) -> str:
    # The version is read from the package metadata on first use, so that
    # importing the package stays cheap.
    if name == "__version__":
        from importlib import metadata

        try:
            version = metadata.version("orvane")
        except metadata.PackageNotFoundError:
            version = "0+unknown"
        globals()["__version__"] = version
        return version
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
