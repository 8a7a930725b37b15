# Everyday commands. Each target makes its own virtual environment on first
# use, so a fresh clone needs nothing but a CPython interpreter (3.10 to 3.13).
#   make demo            run the example graph (ARGS="--rounds 20 --delay 0.5")
#   make test            build the package and run the whole test suite
#   make test-sanitize   the suite against an ASan/UBSan build of the modules
#   make bench           the benchmarks; writes docs/benchmarks.md and .png
# PYVER=3.12 picks another supported version, PYTHON=/path/to/python3.X an
# interpreter of one's own; VENV=dir the environment (one per interpreter).

PYVER ?= 3.10
PYTHON ?= $(shell scripts/find-python $(PYVER))
VENV ?= .venv
VPY := $(VENV)/bin/python
PYTEST_ARGS ?=
ARGS ?=

.PHONY: demo test test-sanitize bench install clean

$(VPY):
	@test -n "$(PYTHON)" || { echo "no Python $(PYVER) found: set PYTHON=/path/to/python$(PYVER)" >&2; exit 1; }
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install --quiet --upgrade pip
	$(VPY) -m pip install --quiet "scikit-build-core>=0.10"

install: $(VPY)
	$(VPY) -m pip install --quiet --no-build-isolation ".[test]"

demo: $(VPY)
	$(VPY) -m pip install --quiet --no-build-isolation .
	$(VPY) -m orvane.demo $(ARGS)

test: install
	$(VPY) -m pytest $(PYTEST_ARGS)

test-sanitize:
	PYTHON="$(PYTHON)" scripts/test-sanitize $(PYTEST_ARGS)

bench: $(VPY)
	$(VPY) -m pip install --quiet --no-build-isolation ".[bench]"
	$(VPY) bench/run.py $(ARGS)

clean:
	rm -rf $(VENV) build dist
