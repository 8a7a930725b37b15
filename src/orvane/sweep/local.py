"""
Points run as processes of this machine: ``run_point`` starts one
point's process (``orvane.sweep._point``) and reads how it ended;
``Local`` runs a stream of points, ``jobs`` at a time, and yields each
result as its process ends.

Every point's process is the leader of a session of its own: Ctrl-C on
the sweep's terminal does not reach it, and a timeout, an interrupted
sweep or a failure of the sweep kills its whole process group.
``run_point`` is also what a Dask worker runs for a point.

"""

from __future__ import annotations

import concurrent.futures
import json
import os
import pickle
import signal
import subprocess
import sys
import tempfile
import threading
import time
from collections.abc import Iterable, Iterator
from typing import Any

#: How much of a dead point's standard error its row gives as the reason.
STDERR_TAIL = 1000


class _Live:
    """The points' processes still running, to kill when the sweep ends early."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._procs: set[subprocess.Popen[bytes]] = set()
        self.is_stopping = False

    def add(self, proc: subprocess.Popen[bytes]) -> None:
        with self._lock:
            self._procs.add(proc)
            stopping = self.is_stopping
        if stopping:
            _kill_group(proc)

    def discard(self, proc: subprocess.Popen[bytes]) -> None:
        with self._lock:
            self._procs.discard(proc)

    def stop(self) -> None:
        with self._lock:
            self.is_stopping = True
            procs = list(self._procs)
        for proc in procs:
            _kill_group(proc)


def _kill_group(proc: subprocess.Popen[bytes]) -> None:
    # The process leads its group until it is reaped, so the group's id
    # is still its own here.
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass


def run_point(
    request: dict[str, Any],
    timeout: float | None = None,
    *,
    cwd: str | None = None,
    live: _Live | None = None,
) -> dict[str, Any]:
    """
    Run one point (``request``: ``graph``, ``overrides``, ``collect``) in a
    process of its own; return its ``status``, ``signal``, ``rounds``,
    ``seconds``, ``error`` and ``collect``.

    A process killed by a signal has status 128 + the signal's number, as
    a shell gives it, and the tail of its standard error as the reason;
    one still running after ``timeout`` seconds is killed with its process
    group and marked "timed out".

    """
    fd, result_path = tempfile.mkstemp(prefix="orvane-point-", suffix=".json")
    os.close(fd)
    try:
        with tempfile.TemporaryFile() as stderr:
            started = time.monotonic()
            proc = subprocess.Popen(
                [sys.executable, "-m", "orvane.sweep._point", result_path],
                stdin=subprocess.PIPE,
                stdout=subprocess.DEVNULL,
                stderr=stderr,
                cwd=cwd,
                start_new_session=True,
            )
            if live is not None:
                live.add(proc)
            is_timed_out = False
            try:
                proc.communicate(pickle.dumps(request), timeout=timeout)
            except subprocess.TimeoutExpired:
                _kill_group(proc)
                proc.wait()
                is_timed_out = True
            except BaseException:
                _kill_group(proc)
                proc.wait()
                raise
            finally:
                if live is not None:
                    live.discard(proc)
            seconds = round(time.monotonic() - started, 6)
            with open(result_path, encoding="utf-8") as file:
                text = file.read()
            stderr.seek(max(0, stderr.seek(0, os.SEEK_END) - STDERR_TAIL))
            tail = stderr.read().decode("utf-8", "replace").strip()
    finally:
        os.unlink(result_path)
    empty: dict[str, Any] = {"signal": None, "rounds": None, "collect": {}}
    if is_timed_out:
        return {
            **empty,
            "status": 128 + signal.SIGKILL,
            "seconds": seconds,
            "error": f"timed out after {timeout:g} s",
        }
    code = proc.returncode
    if code < 0:
        reason = f"killed by {_signal_name(-code)}"
        return {
            **empty,
            "status": 128 - code,
            "seconds": seconds,
            "error": f"{reason}: {tail}" if tail else reason,
        }
    try:
        result: dict[str, Any] = json.loads(text)
    except ValueError:
        reason = f"exited with status {code} and no result"
        return {
            **empty,
            "status": code or 1,
            "seconds": seconds,
            "error": f"{reason}: {tail}" if tail else reason,
        }
    result["seconds"] = seconds
    return result


def _signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


class Local:
    """Points run as processes of this machine, ``jobs`` at a time."""

    def __init__(self, jobs: int | None = None, timeout: float | None = None) -> None:
        self.jobs = jobs or os.cpu_count() or 1
        self.timeout = timeout
        self.workers = self.jobs

    def run(
        self, requests: Iterable[tuple[Any, dict[str, Any]]]
    ) -> Iterator[tuple[Any, dict[str, Any]]]:
        """
        Run each ``(tag, request)``; yield ``(tag, result)`` as each point
        ends. A few more points than ``jobs`` are queued at a time, never
        the whole stream.

        """
        live = _Live()
        pool = concurrent.futures.ThreadPoolExecutor(self.jobs, thread_name_prefix="orvane-sweep")
        pending: dict[concurrent.futures.Future[dict[str, Any]], Any] = {}
        stream = iter(requests)
        queued = 2 * self.jobs

        def one(request: dict[str, Any]) -> dict[str, Any]:
            return run_point(request, self.timeout, live=live)

        try:
            for tag, request in stream:
                pending[pool.submit(one, request)] = tag
                if len(pending) < queued:
                    continue
                yield from self._finished(pending)
            while pending:
                yield from self._finished(pending)
        finally:
            if pending:
                live.stop()
            pool.shutdown(wait=True, cancel_futures=True)

    @staticmethod
    def _finished(
        pending: dict[concurrent.futures.Future[dict[str, Any]], Any],
    ) -> Iterator[tuple[Any, dict[str, Any]]]:
        done, _ = concurrent.futures.wait(pending, return_when=concurrent.futures.FIRST_COMPLETED)
        for future in done:
            tag = pending.pop(future)
            yield tag, future.result()
