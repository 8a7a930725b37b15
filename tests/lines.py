"""
A child process's output stream, read line by line by a thread as it comes,
for the tests that drive the command and the demo as real processes.

"""

import queue
import re
import threading
import time


class Lines:
    """A stream's lines, read by a thread as they come."""

    def __init__(self, stream):
        self.lines = []
        self._queue = queue.Queue()
        self._thread = threading.Thread(target=self._read, args=(stream,), daemon=True)
        self._thread.start()

    def _read(self, stream):
        for line in stream:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def until(self, pattern, timeout=15):
        """Read up to the first line that matches `pattern`; return it."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                line = self._queue.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError(
                    f"no line matching {pattern!r} in time: {self.lines}"
                ) from None
            if line is None:
                raise AssertionError(f"output ended before {pattern!r}: {self.lines}")
            self.lines.append(line)
            if re.search(pattern, line):
                return line

    def rest(self, timeout=15):
        """Read to the end of the stream; return all lines read."""
        self._thread.join(timeout)
        assert not self._thread.is_alive(), "output did not end"
        while (line := self._queue.get_nowait()) is not None:
            self.lines.append(line)
        return self.lines
