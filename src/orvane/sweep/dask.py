"""
Points run on a Dask distributed cluster (the ``distributed`` package,
the extra ``orvane[dask]``): one task per point, each task starting the
point's process on its worker with ``orvane.sweep.local.run_point``, so
that a point that crashes takes no other task down.

The graph file's folder goes with the sweep: it is zipped once (hidden
entries and ``__pycache__`` left out), sent to every worker, and
unpacked there once per worker into a folder of its own, which is the
point's working folder and holds the graph file the point loads.
Workers need the same Python version and ``orvane`` installed, with
whatever the components import beyond the folder.

"""

from __future__ import annotations

import hashlib
import io
import os
import tempfile
import zipfile
from collections.abc import Iterable, Iterator
from typing import Any

from orvane.sweep.local import run_point

#: The largest folder the sweep ships to the workers, zipped.
MAX_SHIPPED = 64 * 1024 * 1024


def pack(folder: str) -> bytes:
    """The folder as a zip: what the workers unpack."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for top, dirs, files in os.walk(folder):
            dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d != "__pycache__")
            for name in sorted(files):
                if name.startswith("."):
                    continue
                path = os.path.join(top, name)
                archive.write(path, os.path.relpath(path, folder))
                if buffer.tell() > MAX_SHIPPED:
                    raise ValueError(
                        f"{folder}: more than {MAX_SHIPPED // 2**20} MB to ship to the"
                        " workers; keep the graph file and its components in a folder"
                        " of their own"
                    )
    return buffer.getvalue()


def _unpacked(digest: str, packed: bytes) -> str:
    """The folder unpacked on this worker, once per worker and folder."""
    root = os.path.join(tempfile.gettempdir(), f"orvane-sweep-{os.getuid()}")
    os.makedirs(root, exist_ok=True)
    folder = os.path.join(root, digest)
    if not os.path.isdir(folder):
        staging = tempfile.mkdtemp(dir=root)
        with zipfile.ZipFile(io.BytesIO(packed)) as archive:
            archive.extractall(staging)
        try:
            os.rename(staging, folder)
        except OSError:
            # Another task of this worker unpacked it first.
            pass
    return folder


def _task(
    request: dict[str, Any], timeout: float | None, shipped: tuple[str, str, bytes]
) -> dict[str, Any]:
    """One point, on a worker."""
    name, digest, packed = shipped
    folder = _unpacked(digest, packed)
    request = {**request, "graph": os.path.join(folder, name)}
    return run_point(request, timeout, cwd=folder)


class Dask:
    """Points run as tasks of the cluster whose scheduler is at ``scheduler``."""

    def __init__(self, scheduler: str, timeout: float | None = None) -> None:
        from distributed import Client

        self.timeout = timeout
        self.client = Client(scheduler, timeout="30s")
        self.workers = max(1, sum(self.client.nthreads().values()))

    def run(
        self, requests: Iterable[tuple[Any, dict[str, Any]]], graph: str
    ) -> Iterator[tuple[Any, dict[str, Any]]]:
        """
        Run each ``(tag, request)`` as a task; yield ``(tag, result)`` as
        each task ends, twice the cluster's threads in flight at most.

        """
        from distributed import as_completed

        client = self.client
        folder, name = os.path.split(os.path.abspath(graph))
        packed = pack(folder)
        digest = hashlib.sha256(packed).hexdigest()[:16]
        shipped = client.scatter((name, digest, packed), broadcast=True)
        pending: dict[Any, Any] = {}
        running = as_completed()
        stream = iter(requests)
        limit = 2 * self.workers

        def submit() -> bool:
            for tag, request in stream:
                future = client.submit(_task, request, self.timeout, shipped, pure=False)
                pending[future.key] = tag
                running.add(future)
                return True
            return False

        try:
            while len(pending) < limit and submit():
                pass
            for future in running:
                tag = pending.pop(future.key)
                result = future.result()
                future.release()
                yield tag, result
                submit()
        finally:
            for future in list(running.futures):
                future.cancel()
            self.close()

    def close(self) -> None:
        self.client.close()
