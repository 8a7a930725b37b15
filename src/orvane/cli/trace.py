"""
``--trace FILE``: the run's timeline in the Trace Event Format, the JSON
array form that trace viewers open.

The file is written as the run goes: ``[`` and the metadata events
first, then the events in chunks as the native recorder hands them over,
one event a line, each line ending with a comma. A run that ends however
it ends closes the array with the event of the end; a file whose run was
killed lacks only that line and the closing bracket, which the format
allows (a reader that insists on strict JSON drops the last comma and
adds the bracket).

"""

from __future__ import annotations

import json
import os
import threading
from typing import TYPE_CHECKING

if TYPE_CHECKING:
    from orvane import graphfile


class _TraceWriter:
    """
    The trace file of one run: its descriptor, and the opening bytes of
    every node's events (pid, tid, name) for the recorder to write.

    """

    def __init__(self, path: str, graph: graphfile.Graph, names: list[str]) -> None:
        self.path = path
        self.pid = os.getpid()
        # The graph runs on the main thread, which makes the recorder.
        self.tid = threading.get_native_id()
        ids = f'"pid":{self.pid},"tid":{self.tid}'
        self.heads = tuple(
            f'{{"ph":"X",{ids},"name":{json.dumps(name)},"cat":"'.encode() for name in names
        )
        self.instant_head = f'{{"ph":"i","s":"t",{ids},"cat":"control","name":"'.encode()
        self._ids = ids
        self._fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_CLOEXEC, 0o666)
        n = len(graph.nodes)
        meta = [
            {"ph": "M", "pid": self.pid, "tid": self.tid, "name": "process_name",
             "args": {"name": f"orvane run {graph.path}"}},
            {"ph": "M", "pid": self.pid, "tid": self.tid, "name": "thread_name",
             "args": {"name": f"graph {graph.path} ({n} node{'s' if n != 1 else ''})"}},
        ]  # fmt: skip
        self.write(("[\n" + "".join(json.dumps(event) + ",\n" for event in meta)).encode())

    def write(self, data: bytes) -> None:
        view = memoryview(data)
        while view:
            written = os.write(self._fd, view)
            view = view[written:]

    def close(self, now_ns: int, round: int, sig: object) -> None:
        """The event of the end (``sig`` the deciding signal, or None), and the bracket."""
        if self._fd < 0:
            return
        name = repr(sig).rpartition(".")[2] if sig is not None else None
        end = (
            f'{{"ph":"i","s":"t",{self._ids},"cat":"control","name":"end",'
            f'"ts":{now_ns / 1000:.3f},"args":{{"round":{round},"signal":{json.dumps(name)}}}}}'
        )
        try:
            self.write((end + "\n]\n").encode())
        finally:
            os.close(self._fd)
            self._fd = -1
