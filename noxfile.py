"""
The project's sessions for nox, each one a door to the command that make
and CI run (one road, not two): nox makes no environment of its own, the
Makefile and the scripts make theirs and find the interpreters with
scripts/find-python.

    nox -l                      the sessions
    nox -s tests-3.12           the suite on CPython 3.12 (make test PYVER=3.12)
    nox -s tests-3.14d          the suite on the debug build of 3.14
    nox -t tests                the suite on every supported version
    nox -s tests-3.10 -- tests/proc -x    pytest arguments after "--"
    nox -s lint                 scripts/lint (arguments: --fix, --only CHECK...)
    nox -s sanitize-3.13        the sanitizer build's suite (make test-sanitize)
    nox -s wheels               make wheels (arguments: the versions)
    nox -s bench -- --quick     make bench (arguments: bench/run.py's)

With no session named, nox runs the lint and the suite on 3.10.

"""

import shlex

import nox

VERSIONS = ("3.10", "3.11", "3.12", "3.13", "3.14", "3.15")
# The debug build of 3.14: the C API checks its own use there.
DEBUG_VERSIONS = ("3.14d",)
# Both sides of the version layer of the native modules.
SANITIZE_VERSIONS = ("3.10", "3.13", "3.14")

nox.options.sessions = ["lint", "tests-3.10"]
nox.options.default_venv_backend = "none"


def make(session: nox.Session, target: str, **variables: str) -> None:
    assignments = [f"{name}={value}" for name, value in variables.items()]
    session.run("make", target, *assignments, external=True)


def joined_args(session: nox.Session) -> str:
    return shlex.join(session.posargs)


def _tests(version: str) -> None:
    @nox.session(name=f"tests-{version}", python=False, tags=["tests"])
    def tests(session: nox.Session) -> None:
        make(session, "test", PYVER=version, PYTEST_ARGS=joined_args(session))


def _sanitize(version: str) -> None:
    @nox.session(name=f"sanitize-{version}", python=False, tags=["sanitize"])
    def sanitize(session: nox.Session) -> None:
        make(session, "test-sanitize", PYVER=version, PYTEST_ARGS=joined_args(session))


for _version in VERSIONS + DEBUG_VERSIONS:
    _tests(_version)
for _version in SANITIZE_VERSIONS:
    _sanitize(_version)


@nox.session(python=False)
def lint(session: nox.Session) -> None:
    session.run("scripts/lint", *session.posargs, external=True)


@nox.session(python=False)
def wheels(session: nox.Session) -> None:
    make(session, "wheels", PYVERS=" ".join(session.posargs))


@nox.session(python=False)
def bench(session: nox.Session) -> None:
    make(session, "bench", ARGS=joined_args(session))
