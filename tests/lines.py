"""
Child processes for the tests that drive the command and the demo as real
processes: an output stream read line by line by a thread as it comes, the
reaping of a child however its test ends, a child released from its first
pause, the command line that runs a module under tests/trip.py, the
lines the demo graph's printer writes, and the command run to its end
(`run_orvane`).

"""

import os
import queue
import re
import signal
import subprocess
import sys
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


def reap(proc):
    """Kills `proc` if it still runs, waits for it and closes its pipes."""
    if proc.poll() is None:
        proc.kill()
    proc.wait()
    for stream in (proc.stdout, proc.stderr):
        if stream is not None:
            stream.close()


def released_from_pause(command, cwd, paused, *, stdout=subprocess.PIPE, stderr=subprocess.PIPE):
    """
    Starts `command`, waits for its line that matches `paused`, releases it
    with SIGUSR1 and reaps it; it must end with status 0. The messages are
    read from standard error, or from standard output where standard error
    goes there (``stderr=subprocess.STDOUT``). Returns the lines of standard
    output where it is a pipe of its own, else None.

    """
    proc = subprocess.Popen(command, stdout=stdout, stderr=stderr, text=True, cwd=cwd)
    try:
        messages = Lines(proc.stdout if stderr == subprocess.STDOUT else proc.stderr)
        messages.until(paused)
        proc.send_signal(signal.SIGUSR1)
        assert proc.wait(timeout=30) == 0, messages.rest()
        if stdout == subprocess.PIPE and stderr != subprocess.STDOUT:
            return proc.stdout.read().splitlines()
        return None
    finally:
        reap(proc)


TRIP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "trip.py")


def tripped(text, name, how, module, *args):
    """The command line of `module` with `args`, run under tests/trip.py."""
    return [sys.executable, TRIP, text, name, how, module, *map(str, args)]


def data(n):
    """The line that the demo graph's printer writes for round n."""
    return f"{{'count': {n}}}"


ORVANE = [sys.executable, "-m", "orvane"]


def run_orvane(*args, cwd, command=ORVANE, timeout=60):
    return subprocess.run(
        [*command, *map(str, args)], capture_output=True, text=True, cwd=cwd, timeout=timeout
    )
