"""Running the built binaries from the test scripts, under strace or not, and
the file and byte helpers around those runs: what the fault sweeps and the
stress checks share, so that each says only what it checks.

Scripts import it with the folder of this file on sys.path, as they import
vekformat. Python standard library only.
"""

import contextlib
import os
import re
import shutil
import subprocess
import tempfile
from typing import NamedTuple, Optional

# No single run of vek or unvek comes near this; one that does is hung.
TIMEOUT = 120


class Result(NamedTuple):
    """How a run ended and what it wrote. The status is the exit status, minus
    the number of the signal that ended it, or None when the run did not end
    in time and was killed; `err` then says so."""

    status: Optional[int]
    out: bytes
    err: bytes

    def describe(self):
        text = f"status {self.status}"
        for label, stream in (("stdout", self.out), ("stderr", self.err)):
            if stream:
                text += f", {label} {stream[:300]!r}"
        return text


def run(command, cwd=None, timeout=TIMEOUT, stdout=subprocess.PIPE, preexec=None):
    """Runs `command` in `cwd`, reading /dev/null, with standard error and,
    unless `stdout` names another file, standard output captured; `preexec`
    runs in the child just before the binary starts."""
    try:
        done = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=stdout,
                              stderr=subprocess.PIPE, preexec_fn=preexec, timeout=timeout)
    except subprocess.TimeoutExpired:
        return Result(None, b"", f"no end after {timeout} s".encode())
    return Result(done.returncode, done.stdout or b"", done.stderr)


def strace(log="/dev/null", path=None, trace=(), injections=(), options=("-f", "-qq")):
    """The strace command to put before a run's own: `options`, the trace to
    `log` (standard error when None), only the calls on `path` when given,
    the `trace` calls only when any are named, and every injection
    (`CALL:ACTION:when=N`)."""
    command = ["strace", *options]
    if log is not None:
        command += ["-o", log]
    if path is not None:
        command += ["-P", path]
    if trace:
        command += ["-e", "trace=" + ",".join(trace)]
    for injection in injections:
        command += ["-e", "inject=" + injection]
    return command


def need(who, tool, probe=None):
    """Ends the script, saying why, unless `tool` is installed and, given a
    `probe` command that uses it, works here (strace may be kept from
    tracing)."""
    if shutil.which(tool) is None:
        raise SystemExit(f"{who}: {tool} is missing")
    if probe is not None:
        done = run(probe, timeout=60)
        if done.status != 0:
            raise SystemExit(f"{who}: {tool} does not work here: {done.describe()}")


def read(path):
    with open(path, "rb") as source:
        return source.read()


def write(path, data):
    with open(path, "wb") as out:
        out.write(data)


def differs_at(got, want):
    """None when the byte strings are equal; otherwise the offset of the first
    byte where they differ, the shorter one's length when it begins the
    other."""
    if got == want:
        return None
    common = min(len(got), len(want))
    if got[:common] == want[:common]:
        return common
    # Narrowed down by halves: comparing slices is far faster than bytes in
    # Python. The first `low` bytes agree; the difference lies before `high`.
    low, high = 0, common
    while high - low > 1:
        middle = (low + high) // 2
        if got[low:middle] == want[low:middle]:
            low = middle
        else:
            high = middle
    return low


@contextlib.contextmanager
def work_directory(prefix, keep=False, parent=None):
    """A fresh directory for a script's files (below `parent`, or the
    temporary directory), removed at the end, even after a failure, unless
    `keep`: then its path is printed."""
    work = tempfile.mkdtemp(prefix=prefix, dir=parent)
    try:
        yield work
    finally:
        if keep:
            print(f"work directory kept: {work}", flush=True)
        else:
            shutil.rmtree(work, ignore_errors=True)


UNFINISHED = re.compile(r"^(\d+)\s+(.*) <unfinished \.\.\.>$")
RESUMED = re.compile(r"^(\d+)\s+<\.\.\. \w+ resumed>(.*)$")


def joined_calls(lines):
    """The lines of an strace -f log with every call whole: a call during
    which another thread's line was printed comes as its start, "<unfinished
    ...>", and later "<... NAME resumed>" with the rest; the two are joined,
    in the order the calls ended."""
    started = {}
    for line in lines:
        line = line.rstrip("\n")
        unfinished = UNFINISHED.match(line)
        if unfinished:
            started[unfinished.group(1)] = unfinished.group(2)
            continue
        resumed = RESUMED.match(line)
        if resumed and resumed.group(1) in started:
            yield resumed.group(1) + " " + started.pop(resumed.group(1)) + resumed.group(2)
            continue
        yield line
