# Everyday commands. Each target makes its own virtual environment on first
# use, so a fresh clone needs nothing but a CPython interpreter (3.10 or newer)
# and what builds the modules: its headers, a C++20 compiler and CMake.
#   make demo            run the example graph (ARGS="--rounds 20 --delay 0.5")
#   make test            build the package and run the whole test suite
#   make test-sanitize   the suite against an ASan/UBSan build of the modules
#   make bench           the benchmarks; writes docs/benchmarks.md and .png
#   make wheels          the sdist and a repaired wheel per interpreter, in dist/
#   make docs-graph      the README's picture of the walk-through graph (Graphviz)
#   make clean           remove the environment (VENV), build/ and dist/
# PYVER=3.12 picks another version (PYVER=3.14d its debug build),
# PYTHON=/path/to/python3.X an interpreter of one's own; VENV=dir the
# environment (default .venv-X.Y, one per interpreter version).

PYVER ?= 3.10
ifeq ($(origin PYTHON), undefined)
PYTHON := $(shell scripts/find-python $(PYVER))
endif
# The interpreter's version, with a "d" for a debug build: names the default
# environment, so that another interpreter never reuses one made by another.
PYTHON_TAG := $(if $(PYTHON),$(shell $(PYTHON) -c 'import sys; print("%d.%d" % sys.version_info[:2] + ("d" if hasattr(sys, "gettotalrefcount") else ""))' 2>/dev/null))
VENV ?= .venv-$(or $(PYTHON_TAG),$(PYVER))
VPY := $(VENV)/bin/python
PYTEST_ARGS ?=
ARGS ?=

.PHONY: demo test test-sanitize bench wheels docs-graph install venv-matches clean

$(VPY):
	@test -n "$(PYTHON_TAG)" || { echo "no working Python $(PYVER) found: set PYTHON=/path/to/python$(PYVER)" >&2; exit 1; }
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip
	$(VPY) -m pip install --quiet "scikit-build-core>=0.10"

# An existing environment made by another interpreter version is refused,
# not silently reused.
venv-matches: $(VPY)
	@have=$$($(VPY) -c 'import sys; print("%d.%d" % sys.version_info[:2] + ("d" if hasattr(sys, "gettotalrefcount") else ""))'); \
	if [ "$$have" != "$(PYTHON_TAG)" ]; then \
	    echo "$(VENV) is a Python $$have environment, not one of $(PYTHON) ($(PYTHON_TAG)):" \
	         "remove it, or pick another with VENV=dir" >&2; exit 1; fi

install: venv-matches
	$(VPY) -m pip install --quiet --no-build-isolation ".[test]"

demo: venv-matches
	$(VPY) -m pip install --quiet --no-build-isolation .
	$(VPY) -m orvane.demo $(ARGS)

test: install
	$(VPY) -m pytest $(PYTEST_ARGS)

test-sanitize:
	PYTHON="$(PYTHON)" scripts/test-sanitize $(PYTEST_ARGS)

bench: venv-matches
	$(VPY) -m pip install --quiet --no-build-isolation ".[bench]"
	$(VPY) bench/run.py $(ARGS)

# PYVERS lists the versions to build for (default: every supported one
# found here).
wheels:
	scripts/build-wheels $(PYVERS)

# The walk-through graph of the README drawn: its DOT text, which the tests
# hold current, and the SVG that Graphviz's dot draws of it.
docs-graph: install
	$(VPY) -m orvane graph docs/walkthrough/graph.toml -o docs/walkthrough.dot
	$(VPY) -m orvane graph docs/walkthrough/graph.toml -o docs/walkthrough.svg

clean:
	rm -rf $(VENV) build dist
