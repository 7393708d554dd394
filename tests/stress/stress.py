#!/usr/bin/env python3
"""Stress checks that drive the vek binary from outside.

  concurrency  16 runs start at once on one archive, each adding 25 files of
               its own and one file that every run names; over many rounds the
               archive must hold every entry exactly once, byte for byte, and
               stay well-formed. A run holds a lock that `flock -n` cannot take.
  changing     a source grows or shrinks while it is being copied (strace
               delays one chosen call that reads it, and the change is made
               inside the delay): it is stored as read, never past the size it
               had when opened, with one warning, and the run ends 1 after
               storing the other files; the archive named as its own source.
  output       standard output closed or /dev/full, for the help text, a
               failure report and a normal run.

Every archive is checked with the tests' reader of the format,
tests/support/vekformat.py, which knows nothing of vek's code: an archive is
well-formed when its walk ends in a whole entry exactly at the end of the file.
"""

import argparse
import os
import random
import re
import select
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import runs  # noqa: E402
import vekformat  # noqa: E402
from runs import TIMEOUT, write  # noqa: E402

MiB = 1 << 20


class Failure(Exception):
    """A check that did not hold; the message says which and why."""


# --- Reading archives ----------------------------------------------------------


def read_archive(data):
    """Answers the entries of `data` as (name, bytes) pairs, in file order.

    Raises Failure unless `data` is a well-formed archive.
    """
    found = vekformat.walk(data)
    if not found.signed:
        raise Failure("the archive does not begin with the signature: %r" % data[:3])
    if found.tail == vekformat.UNFINISHED_APPEND:
        raise Failure("after %d whole entries, an unfinished append of %d bytes at offset %d"
                      % (len(found.entries), found.tail_length, found.end))
    if found.tail == vekformat.DAMAGE:
        raise Failure("after %d whole entries, damage at offset %d: %s"
                      % (len(found.entries), found.end, found.finding))
    return found.whole(data)


def describe(data):
    return "%d bytes" % len(data) if len(data) > 40 else repr(data)


def short(name):
    return repr(name) if len(name) <= 60 else "%r... (%d bytes)" % (name[:60], len(name))


def expect_entries(archive_path, model, label):
    """The archive at `archive_path` holds exactly `model`, in that order."""
    entries = read_archive(runs.read(archive_path))
    names = [name for name, _ in entries]
    expected_names = [name for name, _ in model]
    if names != expected_names:
        raise Failure("%s: the archive holds the names %s, expected %s"
                      % (label, ", ".join(map(short, names)), ", ".join(map(short, expected_names))))
    for (name, stored), (_, expected) in zip(entries, model):
        if stored != expected:
            raise Failure("%s: entry %s holds %s, expected %s; they differ from byte %d"
                          % (label, short(name), describe(stored), describe(expected),
                             runs.differs_at(stored, expected)))


# --- Running the checks --------------------------------------------------------


class Item:
    """One item's cases: runs each, keeps going after a failure, counts."""

    def __init__(self, name):
        self.name = name
        self.passed = 0
        self.failures = []
        self.figures = ""

    def check(self, label, case):
        try:
            case()
        except Failure as failure:
            self.failures.append("%s, %s: %s" % (self.name, label, failure))
            print("FAIL " + self.failures[-1], flush=True)
        else:
            self.passed += 1


# --- Concurrency ---------------------------------------------------------------


def source_size(rng):
    """A size drawn so that every run meets both copy paths and their edges."""
    roll = rng.random()
    if roll < 0.05:
        return rng.choice([0, 1, MiB - 1, MiB, MiB + 1])
    if roll < 0.10:
        return rng.randrange(MiB, 2 * MiB)
    if roll < 0.50:
        return rng.randrange(0, 256)
    return rng.randrange(256, 64 * 1024)


def start_together(vek, cwd, argvs, log_dir):
    """Forks one child per argument list, holds each at a closed-pipe barrier
    and releases them all at once; answers [(status, stdout, stderr)]."""
    gate_read, gate_write = os.pipe()
    children = []
    for index, argv in enumerate(argvs):
        out_path = os.path.join(log_dir, "out.%d" % index)
        err_path = os.path.join(log_dir, "err.%d" % index)
        pid = os.fork()
        if pid == 0:
            try:
                os.close(gate_write)
                os.read(gate_read, 1)  # returns once the parent closes its end
                os.close(gate_read)
                os.chdir(cwd)
                null = os.open("/dev/null", os.O_RDONLY)
                os.dup2(null, 0)
                os.dup2(os.open(out_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644), 1)
                os.dup2(os.open(err_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644), 2)
                os.execv(vek, [b"vek"] + argv)
            finally:
                os._exit(127)
        children.append((pid, out_path, err_path))
    os.close(gate_read)
    os.close(gate_write)
    deadline = time.monotonic() + TIMEOUT
    statuses = {}
    while len(statuses) < len(children):
        for pid, _, _ in children:
            if pid not in statuses:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    statuses[pid] = os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            for pid, _, _ in children:
                if pid not in statuses:
                    os.kill(pid, signal.SIGKILL)
                    os.waitpid(pid, 0)
            raise Failure("%d of the runs did not finish within %d s"
                          % (len(children) - len(statuses), TIMEOUT))
        time.sleep(0.005)
    results = []
    for pid, out_path, err_path in children:
        with open(out_path, "rb") as out, open(err_path, "rb") as err:
            results.append((statuses[pid], out.read(), err.read()))
    return results


def concurrency_round(vek, work, rng, number, processes, files):
    directory = os.path.join(work, "round%02d" % number)
    logs = os.path.join(directory, "logs")
    os.makedirs(logs)
    write(os.path.join(directory, "o.vek"), b"")
    model = {}
    shared = b"shared by every run"
    model[shared] = rng.randbytes(source_size(rng))
    write(os.path.join(directory.encode(), shared), model[shared])
    argvs = []
    for process in range(processes):
        names = []
        for index in range(files):
            # Blanks and a byte that is not UTF-8 travel unchanged.
            name = b"p%02d f%02d" % (process, index) + (b"\xff" if index == files - 1 else b"")
            data = rng.randbytes(source_size(rng))
            write(os.path.join(directory.encode(), name), data)
            model[name] = data
            names.append(name)
        names.insert(rng.randrange(len(names) + 1), shared)
        argvs.append([b"-o", b"o.vek", b"-c"] + names)
    results = start_together(vek, directory, argvs, logs)
    for process, (status, out, err) in enumerate(results):
        if (status, out, err) != (0, b"", b""):
            raise Failure("round %d, run %d: status %d, stdout %r, stderr %r"
                          % (number, process, status, out[:200], err[:200]))
    entries = read_archive(runs.read(os.path.join(directory, "o.vek")))
    seen = {}
    for name, data in entries:
        if name in seen:
            raise Failure("round %d: entry %r is stored twice" % (number, name))
        seen[name] = data
    missing = sorted(set(model) - set(seen))
    extra = sorted(set(seen) - set(model))
    if missing or extra:
        raise Failure("round %d: %d entries missing (%r...), %d unexpected (%r...)"
                      % (number, len(missing), missing[:3], len(extra), extra[:3]))
    for name, data in model.items():
        if seen[name] != data:
            raise Failure("round %d: entry %r holds %s, its source %s"
                          % (number, name, describe(seen[name]), describe(data)))
    shutil.rmtree(directory)
    return len(entries)


# The calls that can move a source's bytes; whichever of them vek uses, each
# is seen, counted and can be delayed.
DATA_CALLS = ("read", "pread64", "readv", "preadv", "preadv2", "copy_file_range", "sendfile",
              "splice")
# Every thread is traced (vek reads small sources on threads of its own), so
# a line may begin with the thread's id.
CALL_START = re.compile(rb"(?m)^(?:\[pid +\d+\] |\d+ +)?(%s)\("
                        % b"|".join(name.encode() for name in DATA_CALLS))
CALL_LINE = re.compile(rb"(?m)^(?:\[pid +\d+\] |\d+ +)?(%s)\(.*\)\s+=\s+(-?\d+)"
                       % b"|".join(name.encode() for name in DATA_CALLS))


class Strace:
    """vek under strace, tracing the calls that move bytes of `path`, with the
    `when`-th call of the kinds `delayed` (comma-separated) held at its entry
    for `delay_us`.

    strace writes the entry of each traced call before it sleeps, so the line
    that starts the delayed call marks the moment the delay begins.
    """

    def __init__(self, vek, argv, cwd, path, delayed=None, when=1, delay_us=0):
        self.trace_read, trace_write = os.pipe()
        injections = ["%s:delay_enter=%d:when=%d" % (delayed, delay_us, when)] if delayed else []
        command = runs.strace(log="/dev/fd/%d" % trace_write, path=os.path.realpath(path),
                              trace=DATA_CALLS, injections=injections,
                              options=("-f", "-s", "0"))
        command += [vek] + argv
        self.process = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                        pass_fds=[trace_write])
        os.close(trace_write)
        self.text = b""
        self.deadline = time.monotonic() + TIMEOUT

    def more(self):
        """Reads on in the trace; False at its end. A run past its time is
        killed and fails the case."""
        left = self.deadline - time.monotonic()
        if left <= 0 or not select.select([self.trace_read], [], [], left)[0]:
            self.process.kill()
            self.process.wait()
            raise Failure("the run did not finish within %d s; trace so far: %r"
                          % (TIMEOUT, self.text[-2000:]))
        chunk = os.read(self.trace_read, 65536)
        self.text += chunk
        return bool(chunk)

    def wait_for_call(self, number):
        """Returns the kind of the `number`-th traced call once it has started,
        or None if the trace ends first."""
        while True:
            started = CALL_START.findall(self.text)
            if len(started) >= number:
                return started[number - 1].decode()
            if not self.more():
                return None

    def finish(self):
        try:
            while self.more():
                pass
        finally:
            os.close(self.trace_read)
        out, err = self.process.communicate(timeout=TIMEOUT)
        return self.process.returncode, out, err

    def calls(self):
        """(kind, bytes answered) for every traced call, in order."""
        # A call that another thread's output interrupted comes in two lines.
        lines = runs.joined_calls(self.text.decode("latin-1").splitlines())
        text = "\n".join(lines).encode("latin-1")
        return [(kind.decode(), int(answered)) for kind, answered in CALL_LINE.findall(text)]


def flock_probe(path, shared=False):
    """The status of `flock -n` on `path`: 0 taken, 73 refused."""
    argv = ["flock", "-n", "-E", "73"] + (["-s"] if shared else []) + [path, "true"]
    return runs.run(argv).status


def lock_is_held(vek, work, mode):
    directory = os.path.join(work, "lock" + mode)
    os.makedirs(directory)
    archive = os.path.join(directory, "o.vek")
    source = os.path.join(directory, "s")
    write(archive, vekformat.SIGN)
    write(source, b"source bytes")
    # In compress mode the first read of the source comes after the lock; in
    # decompress mode there is no source, and the archive's own first read,
    # of its signature, comes after the lock too.
    watched = source if mode == "-c" else archive
    traced = Strace(vek, ["-o", "o.vek", mode, "s"], directory, watched,
                    delayed=",".join(DATA_CALLS), when=1, delay_us=1500000)
    try:
        if traced.wait_for_call(1) is None:
            raise Failure("%s: the delayed call never came" % mode)
        exclusive = flock_probe(archive)
        shared = flock_probe(archive, shared=True)
    finally:
        status, out, err = traced.finish()
    if exclusive != 73 or shared != 73:
        raise Failure("%s: while the run held the archive, flock -n answered %s and "
                      "flock -s -n %s (73 means refused)" % (mode, exclusive, shared))
    if (status, out, err) != (0, b"", b""):
        raise Failure("%s: status %d, stdout %r, stderr %r" % (mode, status, out, err))
    if flock_probe(archive) != 0:
        raise Failure("%s: the archive is still locked after the run" % mode)
    shutil.rmtree(directory)


def item_concurrency(vek, work, rng, rounds):
    item = Item("concurrency")
    processes, files = 16, 25
    entries = 0
    started = time.monotonic()
    for number in range(rounds):
        def one_round(number=number):
            nonlocal entries
            entries += concurrency_round(vek, work, rng, number, processes, files)
        item.check("round %d" % number, one_round)
    for mode in ("-c", "-d"):
        item.check("lock " + mode, lambda mode=mode: lock_is_held(vek, work, mode))
    item.figures = ("%d rounds of %d runs at once, %d files each plus one shared; "
                    "%d entries verified; lock held in -c and -d; %.1f s"
                    % (rounds, processes, files, entries, time.monotonic() - started))
    return item


# --- Changing sources ----------------------------------------------------------

# Long enough that the change lands inside the delay even on a loaded
# machine, where writing 2 MiB or truncating can take a few tenths of a second.
DELAY_US = 1000000

# Sources: 5.5 and 3.5 MiB, which large copies take in several reads with a
# middle one among them, and one that meets the end; whole multiples of the
# buffer and one byte short of it; and sizes that are read whole in one go.
SIZES = [5 * MiB + MiB // 2, 3 * MiB + MiB // 2, 3 * MiB, MiB, MiB - 1, 300000, 0]
CHANGES = ["grows a little", "grows past a buffer", "shrinks into the call",
           "shrinks behind the call"]
CHANGED = b"vek: `source' changed while it was read\n"


def positions(calls):
    """The distinct positions among a rehearsal's calls, by 1-based index:
    "first"; "middle", one between the first and the last; "last", the last
    that answered bytes; "end", the one after it; "final", the very last,
    when the source is read again after its end was met."""
    with_data = [index for index, (_, answered) in enumerate(calls, 1) if answered > 0]
    found = {"first": 1} if calls else {}
    if with_data and with_data[-1] >= 3:
        found["middle"] = (1 + with_data[-1]) // 2
    if with_data and with_data[-1] > 1:
        found["last"] = with_data[-1]
    end = (with_data[-1] if with_data else 0) + 1
    if 1 < end <= len(calls):
        found["end"] = end
    if len(calls) > max(end, 1):
        found["final"] = len(calls)
    return found


def change_at(change, size, offset, rng):
    """("append", bytes) or ("truncate", length) for `change` made when
    `offset` bytes have been taken, or None where it cannot apply."""
    if change == "grows a little":
        return ("append", rng.randbytes(4099))
    if change == "grows past a buffer":
        return ("append", rng.randbytes(2 * MiB + 5))
    if change == "shrinks into the call":
        return ("truncate", offset + (size - offset) // 2) if size - offset >= 2 else None
    if offset > 0:
        return ("truncate", offset // 2)
    return ("truncate", 0) if size > 0 else None


class Sources:
    """A directory with an empty archive, a source between two fixed files,
    and the run that adds all three."""

    argv = ["-o", "o.vek", "-c", "before", "source", "after"]

    def __init__(self, work, number, original, rng):
        self.directory = os.path.join(work, "change%03d" % number)
        os.makedirs(self.directory)
        self.source = os.path.join(self.directory, "source")
        self.original = original
        self.before, self.after = rng.randbytes(100), rng.randbytes(MiB + 3)

    def lay_out(self):
        for name, data in (("before", self.before), ("after", self.after), ("o.vek", b""),
                           ("source", self.original)):
            with open(os.path.join(self.directory, name), "wb") as stream:
                stream.write(data)
                # Written back now, so that a truncate in the delay never
                # waits for the disk.
                os.fsync(stream.fileno())

    def expect(self, source_bytes, label):
        expect_entries(os.path.join(self.directory, "o.vek"),
                       [(b"before", self.before), (b"source", source_bytes),
                        (b"after", self.after)], label)


def rehearse(vek, work, number, size, rng):
    """How vek takes in a source of `size` bytes left alone: its calls."""
    sources = Sources(work, number, rng.randbytes(size), rng)
    sources.lay_out()
    rehearsal = Strace(vek, Sources.argv, sources.directory, sources.source)
    status, out, err = rehearsal.finish()
    if (status, out, err) != (0, b"", b""):
        raise Failure("status %d, stdout %r, stderr %r" % (status, out, err))
    sources.expect(sources.original, "the archive")
    calls = rehearsal.calls()
    taken = sum(answered for _, answered in calls)
    if taken != size:
        raise Failure("%d bytes were taken from the source, not its size (calls %r)"
                      % (taken, calls))
    shutil.rmtree(sources.directory)
    return calls


def changing_source(vek, work, rng, number, size, calls, when, tamper):
    """Makes the change `tamper` to the source at the entry of its `when`-th
    call, whose kinds and answers the rehearsal `calls` gave."""
    offset = sum(answered for _, answered in calls[:when - 1])
    kind = calls[when - 1][0]
    ordinal = [name for name, _ in calls[:when]].count(kind)
    what, amount = tamper
    sources = Sources(work, number, rng.randbytes(size), rng)
    original = sources.original
    modified = original + amount if what == "append" else original[:amount]
    # What came before the delayed call is the original; from there on, the
    # changed file, but never more than the size the source had when opened.
    expected = (original[:offset] + modified[offset:])[:size]

    sources.lay_out()
    traced = Strace(vek, Sources.argv, sources.directory, sources.source, kind, ordinal, DELAY_US)
    try:
        started = traced.wait_for_call(when)
        noticed = time.monotonic()
        if started is not None:
            if what == "append":
                with open(sources.source, "ab") as stream:
                    stream.write(amount)
            else:
                os.truncate(sources.source, amount)
        took = time.monotonic() - noticed
    finally:
        status, out, err = traced.finish()
    moved = traced.calls()
    if started != kind:
        raise Failure("call %d on the source was %r, the rehearsal's %r (calls %r)"
                      % (when, started, kind, moved))
    if took > DELAY_US / 1e6 / 2:
        raise Failure("the change took %.3f s, too close to the delay to be inside it" % took)
    if moved[:when - 1] != calls[:when - 1]:
        raise Failure("the calls before the delayed one were %r, the rehearsal's %r"
                      % (moved[:when - 1], calls[:when - 1]))
    # The run stores the other files too, and ends 1 for the change.
    if (status, out, err) != (1, b"", CHANGED):
        raise Failure("status %d, stdout %r, stderr %r; expected status 1 and only %r"
                      % (status, out, err, CHANGED))
    taken = sum(answered for _, answered in moved)
    if taken != len(expected):
        raise Failure("%d bytes were taken from the source, %d stored (calls %r)"
                      % (taken, len(expected), moved))
    try:
        sources.expect(expected, "the archive")
    except Failure as failure:
        raise Failure("%s (calls on the source: %r; delayed: %s number %d)"
                      % (failure, moved, kind, ordinal)) from None
    shutil.rmtree(sources.directory)


def archive_as_source(vek, work):
    directory = os.path.join(work, "itself")
    os.makedirs(directory)
    archive = os.path.join(directory, "o.vek")
    entry = (b"e", b"entry data")
    write(os.path.join(directory, "e"), entry[1])
    write(os.path.join(directory, "f"), b"f data")
    names = ["o.vek", "./o.vek", "hard", "soft", archive]
    cases = [
        ("o.vek", names + ["f"]),
        ("./o.vek", ["o.vek"]),
        ("soft", ["hard", "o.vek", "f"]),
        (archive, ["soft", "./o.vek"]),
    ]
    for archive_name, sources in cases:
        for leftover in ("o.vek", "hard", "soft"):
            if os.path.lexists(os.path.join(directory, leftover)):
                os.unlink(os.path.join(directory, leftover))
        write(archive, vekformat.SIGN)
        if runs.run([vek, "-o", "o.vek", "-c", "e"], directory) != (0, b"", b""):
            raise Failure("the archive holding one entry could not be made")
        os.link(archive, os.path.join(directory, "hard"))
        os.symlink("o.vek", os.path.join(directory, "soft"))
        status, out, err = runs.run([vek, "-o", archive_name, "-c"] + sources, directory)
        warnings = "".join("vek: not adding `%s': it is the archive itself\n" % name
                           for name in sources if name != "f").encode()
        label = "the archive as -o %s and as the sources %s" % (archive_name, sources)
        if (status, out, err) != (0, b"", warnings):
            raise Failure("%s: status %s, stdout %r, stderr %r; expected stderr %r"
                          % (label, status, out, err, warnings))
        model = [entry] + ([(b"f", b"f data")] if "f" in sources else [])
        expect_entries(archive, model, label)
    shutil.rmtree(directory)
    return sum(len(sources) - sources.count("f") for _, sources in cases)


def item_changing(vek, work, rng):
    item = Item("changing")
    started = time.monotonic()
    number = 0
    changed = 0
    shapes = []
    for size in SIZES:
        calls = []

        def rehearsal():
            calls.extend(rehearse(vek, work, number, size, rng))
        item.check("a source of %d bytes left alone" % size, rehearsal)
        number += 1
        found = positions(calls)
        shapes.append("%d bytes: %d calls (%s)" % (size, len(calls), ", ".join(found)))
        for position, when in found.items():
            offset = sum(answered for _, answered in calls[:when - 1])
            for change in CHANGES:
                tamper = change_at(change, size, offset, rng)
                if tamper is None:
                    continue  # nothing left to cut, or nothing to cut at all
                label = "a source of %d bytes %s at its %s call" % (size, change, position)
                item.check(label, lambda: changing_source(vek, work, rng, number, size, calls,
                                                          when, tamper))
                number += 1
                changed += 1
    namings = 0

    def itself():
        nonlocal namings
        namings = archive_as_source(vek, work)
    item.check("the archive as its own source", itself)
    item.figures = ("%d sources changed at one call (delayed %.1f s): %s; the archive named "
                    "as its own source %d times; %.1f s"
                    % (changed, DELAY_US / 1e6, "; ".join(shapes), namings,
                       time.monotonic() - started))
    return item


# --- Refused output --------------------------------------------------------------

ERRORS = {"closed": b"Bad file descriptor", "full": b"No space left on device"}


def refused_output(vek, work, number, sink, argv, status_expected, refused, sources):
    directory = os.path.join(work, "output%02d" % number)
    os.makedirs(directory)
    for name, data in sources:
        write(os.path.join(directory, name), data)
    if sink == "full":
        with open("/dev/full", "wb") as full:
            status, _, err = runs.run([vek] + argv, directory, stdout=full)
    else:
        status, _, err = runs.run([vek] + argv, directory, preexec=lambda: os.close(1))
    if status != status_expected:
        raise Failure("status %s, expected %d; stderr %r" % (status, status_expected, err))
    if refused:
        problem = vekformat.only_report(err, b"ErrnoException", b"vek/driver.cpp",
                                        b"Could not write to standard output (%s)" % ERRORS[sink])
        if problem:
            raise Failure("stderr: %s" % problem)
    elif err != b"":
        raise Failure("stderr %r, expected nothing" % err)
    archive = os.path.join(directory, "o.vek")
    if os.path.exists(archive):
        expect_entries(archive, [(b"f", b"f data")] if "-c" in argv else [], "the archive")
    shutil.rmtree(directory)


def item_output(vek, work):
    item = Item("output")
    started = time.monotonic()
    with_archive = [("o.vek", b""), ("f", b"f data")]
    long_path = "x/" * 3000  # its report is longer than the stream's buffer
    # (label, argv, sinks, status when refused, whether refused, sources)
    cases = [
        ("the help text", [], ("closed", "full"), 1, True, []),
        ("the help text asked for", ["-h"], ("closed", "full"), 1, True, []),
        ("a parser failure report", ["-x"], ("closed", "full"), 1, True, []),
        ("a report of a missing archive", ["-c", "f"], ("closed", "full"), 1, True,
         [("f", b"f data")]),
        ("a long report after an entry was added", ["-c", "f", long_path],
         ("closed", "full"), 1, True, with_archive),
        # Nothing is written, so nothing is refused.
        ("a normal compress run", ["-c", "f"], ("closed", "full"), 0, False, with_archive),
        ("a normal decompress run", ["-d", "f"], ("closed", "full"), 0, False, with_archive),
    ]
    number = 0
    for label, argv, sinks, status, refused, sources in cases:
        for sink in sinks:
            item.check("%s, standard output %s" % (label, sink),
                       lambda: refused_output(vek, work, number, sink, argv, status, refused,
                                              sources))
            number += 1
    item.figures = "%d runs with refused output; %.1f s" % (number, time.monotonic() - started)
    return item


# --- Main ------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vek", required=True, help="the vek binary")
    parser.add_argument("--item", action="append", choices=["concurrency", "changing", "output"],
                        help="run only this item (repeatable); all by default")
    parser.add_argument("--rounds", type=int, default=20, help="concurrency rounds")
    parser.add_argument("--seed", type=int, default=20120625)
    options = parser.parse_args()
    vek = os.path.realpath(options.vek)
    if not os.access(vek, os.X_OK):
        parser.error("%s is not an executable" % vek)
    items = options.item or ["concurrency", "changing", "output"]
    for tool in ("strace", "flock"):
        runs.need("stress", tool)

    rng = random.Random(options.seed)
    results = []
    with runs.work_directory("vek-stress-") as work:
        for name in items:
            if name == "concurrency":
                results.append(item_concurrency(vek, work, rng, options.rounds))
            elif name == "changing":
                results.append(item_changing(vek, work, rng))
            else:
                results.append(item_output(vek, work))

    for item in results:
        print("%s: %s" % (item.name, item.figures))
    for item in results:
        for failure in item.failures:
            print("FAILED " + failure)
    passed = sum(item.passed for item in results)
    failed = sum(len(item.failures) for item in results)
    print("seed %d" % options.seed)
    print("stress: %d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
