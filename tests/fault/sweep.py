#!/usr/bin/env python3
"""Fault sweeps of the vek binary: cut archives, crashes and write errors.

Items, each selectable with --item (repeatable; all five by default):

  prefix    every prefix of a 50-entry archive, each an unfinished append to
            the reader: -d leaves it unchanged and warns of the tail, then a
            -c of one more file, and on a copy a -c of every name, must leave
            exactly the entries that were whole in the prefix plus the new ones
  crash     a 100-file append killed at each call that writes to, cuts or
            syncs the archive (strace): until the one-byte write that takes
            the mark off the run's first record, the archive is as before the
            run plus a marked tail and none of the run's entries is whole;
            after it, all of them are; -d and a further -c must recover the
            whole archive; and the same append under a file-size limit at
            byte offsets inside a few entries (RLIMIT_FSIZE, SIGXFSZ at its
            default action, which vek ignores): status 1 with the EFBIG
            report and the archive cut back to the entries that reached it
            whole, which the run still commits
  errors    ENOSPC, EIO and EFBIG injected at each of those writes, once and
            from then on, EIO at each sync, plus short writes from
            RLIMIT_FSIZE with SIGXFSZ ignored and write errors whose cut-back
            fails as well; status 1 with a report, the archive cut back to the
            entries that reached it, which the run commits unless a failure
            strikes its commit too, and the next run appends the rest
  random    SIGKILL at a random moment of a 100-file append, round after round
            on the archive the previous kill left behind
  archives  vek archives made by vek, stored as sources (written in one piece
            and streamed) among small files, killed at every call and at
            random moments: their data are whole entries back to back, and no
            run after a kill may refuse the archive as damaged

Without --full the items run a bounded sample (cuts at every field boundary
and every 7th length, a subset of the byte offsets, the failing cut-back at
every other call, 200 random rounds, fewer orders of the stored archives);
--full runs every point.
Everything happens in a fresh directory under TMPDIR (/tmp by default), removed at the end unless
--keep is given. The exit status is 1 when any check failed.
"""

import argparse
import concurrent.futures
import errno
import os
import random
import re
import resource
import signal
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vekformat import (DAMAGE, LARGEST_ONE_PIECE, NONE, RECORD, SIGN, UNFINISHED,  # noqa: E402
                       UNFINISHED_APPEND, cut_warning, encode, layout, marked, reports,
                       unfinished_warning, walk)
import runs  # noqa: E402
from runs import Result, read, write  # noqa: E402

# The data size earlier versions wrote while they copied an entry too big to
# write in one piece, as a torn tail of theirs still holds it.
PLACEHOLDER = struct.pack("<Q", UNFINISHED)
COPY_BUFFER = 1 << 20
DEFAULT_SEED = 6121
ITEMS = ("prefix", "crash", "errors", "random", "archives")
# What vek's refusal of a damaged archive says; no run of the sweep may say it.
DAMAGED = b" is damaged at offset "
ERRORS = ("ENOSPC", "EIO", "EFBIG")
TIMEOUT = 300


# --- the model of an archive ---------------------------------------------------


def big(span):
    """Whether vek streams the entry: record with its size marked, data, then
    the record again (the run's first keeps the mark until the commit)."""
    return span.size > LARGEST_ONE_PIECE


class Model:
    """The entries a test expects, their archive bytes and where each lies."""

    def __init__(self, entries):
        self.entries = list(entries)
        self.bytes = encode(self.entries)
        self.spans = layout(self.entries)

    def end_of(self, count):
        """Where the first `count` entries end."""
        return self.spans[count - 1].end if count else len(SIGN)

    def marked(self, length, first):
        """The first `length` bytes as a run that began with entry `first`
        leaves them before its commit: that entry's record carries the mark."""
        cut = bytearray(self.bytes[:length])
        top = self.spans[first].start + RECORD - 1
        if top < length:
            cut[top] = 0xFF
        return bytes(cut)


def where(spans, offset):
    if offset < len(SIGN):
        return f"signature byte {offset}"
    for number, span in enumerate(spans):
        if span.start <= offset < max(span.end, span.data):
            inside = offset - span.start
            if inside < 4:
                part = f"nameLength byte {inside}"
            elif inside < RECORD:
                part = f"dataSize byte {inside - 4}"
            elif offset < span.data:
                part = f"name byte {inside - RECORD}"
            else:
                part = f"data byte {offset - span.data}"
            return f"entry {number} {span.name!r}, {part} (offset {offset})"
    return f"offset {offset}, past the last expected entry"


def first_difference(got, want, spans):
    """A sentence locating the first byte where `got` differs from `want`."""
    common = min(len(got), len(want))
    low = runs.differs_at(got, want)
    if low is None:
        low = common
    sizes = f"{len(got)} bytes, expected {len(want)}"
    if low < common:
        return (f"{sizes}; first difference at {where(spans, low)}: "
                f"got {got[low]:#04x}, expected {want[low]:#04x}")
    if len(got) < len(want):
        return f"{sizes}; ends before {where(spans, len(got))}"
    return f"{sizes}; extra bytes from offset {len(want)}"


def torn_prefix_difference(archive, model, first):
    """None when `archive` is the model's bytes cut anywhere, as a run that
    began with entry `first` leaves them: that entry's data size may carry
    the mark, and so may the last, unfinished entry's if it is a big one,
    which may also hold the placeholder of earlier versions; otherwise where
    it differs."""
    if archive == model.bytes[: len(archive)]:
        return None
    expected = bytearray(model.bytes[: len(archive)])
    for number, span in enumerate(model.spans):
        field = span.start + 4
        if field >= len(archive):
            break
        options = []
        if number == first or (big(span) and len(archive) <= span.end):
            options.append(struct.pack("<Q", marked(span.size)))
        if big(span) and len(archive) <= span.end:
            options.append(PLACEHOLDER)
        got = archive[field : field + 8]
        if any(option.startswith(got) for option in options):
            expected[field : field + len(got)] = got
    if archive == expected:
        return None
    return first_difference(archive, bytes(expected), model.spans)


# --- fixtures ----------------------------------------------------------------

ALPHABET = (b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
            b" ._+=,%@#~\xc3\xa9\xff")
DIRECTORIES = (b"sub", b"sub/in ner")


def make_names(rng, count):
    """Distinct names of 1 to 64 bytes, a few of them inside directories."""
    names, taken = [], set()
    while len(names) < count:
        if not names:
            length = 1
        elif len(names) == 1:
            length = 64
        else:
            length = rng.randint(1, 64)
        prefix = b""
        if length > 12 and rng.random() < 0.1:
            prefix = rng.choice(DIRECTORIES) + b"/"
        tail = bytes(rng.choice(ALPHABET) for _ in range(length - len(prefix)))
        name = prefix + tail
        if tail in (b".", b"..") or name in taken or name in DIRECTORIES:
            continue
        taken.add(name)
        names.append(name)
    return names


def small_size(rng):
    pick = rng.random()
    if pick < 0.05:
        return 0
    if pick < 0.08:
        return 4096
    return rng.randint(1, 4096)


@dataclass
class Fixture:
    files: str  # the directory vek runs in; the names are paths relative to it
    prefix_model: Model  # the 50-entry archive; a few names repeat
    prefix_names: list  # its distinct names, in first-seen order
    new_entry: tuple  # (name, data) of the file added after each cut
    append_model: Model  # the 100-file append


def make_fixture(root, rng):
    files = os.path.join(root, "files")
    for directory in DIRECTORIES:
        os.makedirs(os.path.join(files, os.fsdecode(directory)), exist_ok=True)

    # Three entries of the 50 reuse an earlier name, so that cutting a later
    # entry of a name must bring back the earlier one rather than forget it.
    names = make_names(rng, 150)
    prefix_names, append_names, new_name = names[:47], names[47:147], names[147]
    repeats = {17: 4, 33: 9, 46: 4}
    entries, order = [], list(prefix_names)
    for number in range(50):
        name = prefix_names[repeats[number]] if number in repeats else order.pop(0)
        entries.append((name, rng.randbytes(small_size(rng))))
    prefix_model = Model(entries)
    contents = {name: data for name, data in entries}  # the last one of a name wins
    new_entry = (new_name, rng.randbytes(1000))

    # A few files at least as big as vek's copy buffer take the path that
    # writes a placeholder size first and rewrites the record afterwards.
    big = {1: COPY_BUFFER, 30: COPY_BUFFER * 3 // 2 + 777, 62: 2 * COPY_BUFFER,
           98: 3 * COPY_BUFFER - 5}
    sizes = [big.get(number) or small_size(rng) for number in range(len(append_names))]
    # The data of entry 62 starts on a page boundary, as a kernel copy wants
    # it, and the others' do not, so both ways of copying are exercised.
    misalignment = layout([(name, bytes(size)) for name, size in
                           zip(append_names, sizes)])[62].data % 4096
    sizes[61] += -misalignment if misalignment <= sizes[61] else 4096 - misalignment
    append_entries = [(name, rng.randbytes(size)) for name, size in zip(append_names, sizes)]
    append_model = Model(append_entries)

    for name, data in [*contents.items(), new_entry, *append_entries]:
        write(os.path.join(files, os.fsdecode(name)), data)
    return Fixture(files, prefix_model, prefix_names, new_entry, append_model)


# --- running vek ---------------------------------------------------------------


class Broken(Exception):
    """A run that an item's points depend on went wrong; the item stops there."""


class Tally:
    """Figures of one item; shared by the worker threads."""

    def __init__(self, name):
        self.name = name
        self.points = 0
        self.runs = 0
        self.failures = []
        self.notes = {}
        self.lock = threading.Lock()

    def ran(self, count=1):
        with self.lock:
            self.runs += count

    def note(self, key, count=1):
        with self.lock:
            self.notes[key] = self.notes.get(key, 0) + count


class Vek:
    """Runs the binary, and counts over the whole sweep the runs killed (each
    followed by a -d and a -c that must recover the archive) and the runs
    that refused an archive as damaged, which none may."""

    def __init__(self, binary, files):
        self.binary = binary
        self.files = files
        self.kills = {}  # by the item's name
        self.refusals = 0
        self.lock = threading.Lock()

    def counted(self, result):
        if DAMAGED in result.out + result.err:
            with self.lock:
                self.refusals += 1
        return result

    def killed(self, tally):
        with self.lock:
            self.kills[tally.name] = self.kills.get(tally.name, 0) + 1

    def run(self, tally, archive, arguments, before=(), preexec=None):
        tally.ran()
        return self.counted(runs.run([*before, self.binary, "-o", archive, *arguments],
                                     cwd=self.files, timeout=TIMEOUT, preexec=preexec))

    def start(self, tally, archive, arguments):
        tally.ran()
        return subprocess.Popen([self.binary, "-o", archive, *arguments], cwd=self.files,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def strace(archive, *injections):
    """strace making the given injections into the calls on `archive`."""
    return runs.strace(path=archive, injections=injections)


class Scratch(threading.local):
    """One directory per worker thread, so that concurrent points never meet."""

    def __init__(self, root):
        self.root = root

    def path(self, leaf):
        if not hasattr(self, "directory"):
            self.directory = tempfile.mkdtemp(prefix="worker-", dir=self.root)
        return os.path.join(self.directory, leaf)


def clean(result, errors=b""):
    """Whether a run succeeded saying nothing but `errors` on standard error."""
    return result.status == 0 and not result.out and result.err == errors


def unclean(result, errors=b""):
    """None when the run was clean; otherwise what it did and what it should have."""
    if clean(result, errors):
        return None
    return f"{result.describe()}; expected status 0" + (
        f" and only {errors!r} on stderr" if errors else ", no output")


def warning(archive, state, appends=False):
    """What a successful run on `state` writes to standard error when it ends
    in an unfinished append: the line of the cut when the run appends, which
    cuts it first; otherwise the warning that the next append will."""
    found = walk(state)
    if found.tail != UNFINISHED_APPEND:
        return b""
    if appends:
        return cut_warning(os.fsencode(archive), found)
    return unfinished_warning(os.fsencode(archive), found)


def every_name_held(state, names):
    return set(names) <= walk(state).names()


def run_points(tally, points, check, pool, describe=str):
    """Runs `check(point)` for every point; each answers None or a failure text."""
    tally.points += len(points)
    for point, failure in zip(points, pool.map(check, points)):
        if failure:
            tally.failures.append(f"{tally.name}: {describe(point)}: {failure}")


def recover(vek, tally, archive, model, names):
    """-d must leave the archive as it is (an empty file gets signed), and a
    -c of every name must complete it to exactly the model's bytes."""
    before = read(archive)
    done = vek.run(tally, archive, ["-d", "x"])
    problem = unclean(done, warning(archive, before))
    if problem:
        return f"-d afterwards: {problem}"
    after = read(archive)
    if after != (before or SIGN):
        return f"-d changed the archive: {first_difference(after, before or SIGN, model.spans)}"
    return complete(vek, tally, archive, model, names, "-c afterwards")


def complete(vek, tally, archive, model, names, label):
    """A -c of every name must leave exactly the model's bytes."""
    before = read(archive)
    done = vek.run(tally, archive, ["-c", *names])
    problem = unclean(done, warning(archive, before, appends=not every_name_held(before, names)))
    if problem:
        return f"{label}: {problem}"
    after = read(archive)
    if after != model.bytes:
        return f"{label} left {first_difference(after, model.bytes, model.spans)}"
    return None


# --- item 1: every prefix --------------------------------------------------------


# Without --full, one cut in this many, besides the field boundaries.
PREFIX_STRIDE = 7


def prefix_points(model, full, rng):
    size = len(model.bytes)
    if full:
        return list(range(size, len(SIGN) - 1, -1))
    # Every field boundary of every entry, where an off-by-one would show, and
    # a stride through the rest.
    points = {size, len(SIGN), len(SIGN) + 1}
    for span in model.spans:
        for offset in (0, 1, 3, 4, 5, 11, RECORD, RECORD + 1):
            points.add(span.start + offset)
        points.update((span.data - 1, span.data, span.data + 1, span.end - 1, span.end))
    points.update(range(len(SIGN), size, PREFIX_STRIDE))
    points.update(rng.randrange(len(SIGN), size) for _ in range(200))
    return sorted((point for point in points if len(SIGN) <= point <= size), reverse=True)


def item_prefix(context):
    fixture, vek, tally = context.fixture, context.vek, context.tallies["prefix"]
    model = fixture.prefix_model
    new_name, new_data = fixture.new_entry
    contents = {name: data for name, data in model.entries}

    def check(length):
        cut = model.bytes[:length]
        found = walk(cut)
        if found.tail == DAMAGE:
            return f"the walk calls a cut of the fixture damage: {found.finding}"
        whole = found.whole(cut)
        whole_names = found.names()
        archive = context.scratch.path("prefix.vek")
        write(archive, cut)
        done = vek.run(tally, archive, ["-d", "x"])
        problem = unclean(done, warning(archive, cut))
        if problem:
            return f"-d: {problem}"
        after = read(archive)
        if after != cut:
            return f"-d changed the archive: {first_difference(after, cut, model.spans)}"

        done = vek.run(tally, archive, ["-c", new_name])
        want = encode(whole + [fixture.new_entry])
        problem = unclean(done, warning(archive, cut, appends=True))
        if problem:
            return f"-c of one more file after -d: {problem}"
        after = read(archive)
        if after != want:
            return ("-c of one more file after -d left "
                    + first_difference(after, want, layout(whole + [fixture.new_entry])))

        # The names vek indexed are the ones a -c of every name passes over.
        write(archive, cut)
        done = vek.run(tally, archive, ["-c", *fixture.prefix_names, new_name])
        added = [(name, contents[name]) for name in fixture.prefix_names
                 if name not in whole_names]
        expected = whole + added + [(new_name, new_data)]
        want = encode(expected)
        problem = unclean(done, warning(archive, cut, appends=True))
        if problem:
            return f"-c of every name: {problem}"
        after = read(archive)
        if after != want:
            got = walk(after)
            appended = len(got.entries) - len(found.entries) if got.signed else "?"
            return (f"-c of every name left {first_difference(after, want, layout(expected))}; "
                    f"{len(found.entries)} entries were whole in the cut, so {len(added) + 1} "
                    f"should have been appended, the result holds {appended} more")
        torn = next((span for span in model.spans if span.start == found.end), None)
        if found.tail == NONE:
            tally.note("cuts at the end of an entry")
        elif length >= torn.data:
            tally.note("cuts inside a data area (record and name inside)")
        else:
            tally.note("cuts inside a record or a name")
        return None

    points = prefix_points(model, context.full, context.rng("prefix"))
    context.log(f"prefix: {len(points)} cuts of a {len(model.bytes)}-byte archive")
    run_points(tally, points, check, context.pool,
               lambda length: f"cut at {length} bytes ({where(model.spans, length)})")


# --- the 100-file append: which calls change the archive --------------------------

# System calls that put bytes into the archive, the one that cuts it, and the
# ones that make it durable. strace counts `when=` per system call, so a point
# is a call and its number among the calls of its own name.
WRITE_CALLS = ("write", "pwrite64", "writev", "pwritev", "pwritev2", "copy_file_range",
               "sendfile")
CUT_CALL = "ftruncate"
SYNC_CALLS = ("fdatasync", "fsync")
BIG_ENTRIES = {1, 30, 62, 98}

# A source opened by the appender (openat) or by a reader (openat2, which
# shows its flags in braces).
OPEN = re.compile(r'^(?:\d+\s+)?openat2?\(AT_FDCWD(?:<[^>]*>)?, "([^/"][^"]*)", '
                  r'(?:\{flags=)?O_RDONLY(?:\|\w+)*')
CALL = re.compile(r"^(?:\d+\s+)?(\w+)\(")
# The last argument before the answer, and the answer, of a traced call.
ANSWER = re.compile(r", (-?\d+)(?:, [A-Z_]+)?\) += (-?\d+)")
# The offsets of copy_file_range, input then output, as "[45]" or "[45 => 1048621]".
OFFSET = re.compile(r"\[(\d+)(?: => \d+)?\]")

# The calls of a run's commit, in the order a clean run makes them: the first
# record written alone and synced before any other byte of the run, a sync
# once all of them are written, the one-byte write that takes the mark off,
# and a last sync.
MARKED_RECORD = "the marked record"
FIRST_SYNC = "the sync of the marked record"
COMMIT_SYNC = "the sync before the mark comes off"
COMMIT = "the write that takes the mark off"
LAST_SYNC = "the last sync"
COMMIT_CALLS = [MARKED_RECORD, FIRST_SYNC, COMMIT_SYNC, COMMIT, LAST_SYNC]


class ArchiveSize:
    """Follows the archive's size through the traced calls of a clean run
    from a state of `present` whole entries, and tells which of the model's
    entries have reached the file at each moment: those that end within it,
    a big one only once its record has been written again after its data
    (but the run's first keeps its marked record until the commit). None of
    the entries the run appends is whole before the one-byte write that takes
    the mark off the first one's record; all of them are after it."""

    def __init__(self, model, state, present):
        self.spans = model.spans
        self.size = len(state)
        self.position = 0
        self.present = present
        self.first = model.spans[present].start
        self.finished = set(range(present + 1))
        self.committed = False
        self.syncs = 0

    def reached(self):
        count = 0
        for number, span in enumerate(self.spans):
            if span.end > self.size or (big(span) and number not in self.finished):
                break
            count += 1
        return count

    def whole(self):
        return self.reached() if self.committed else min(self.reached(), self.present)

    def follow(self, name, line):
        """Takes in one traced call on the archive: lseek, read, a write call,
        the cut or a sync; answers its part in the commit, if it has one."""
        if name in SYNC_CALLS:
            self.syncs += 1
            return (FIRST_SYNC, COMMIT_SYNC, LAST_SYNC, "a fourth sync")[min(self.syncs, 4) - 1]
        found = ANSWER.search(line)
        if not found or int(found.group(2)) < 0:
            return ""
        last, answer = int(found.group(1)), int(found.group(2))
        if name == "lseek":
            self.position = answer
            return ""
        if name == "read":
            self.position += answer
            return ""
        if name == CUT_CALL:
            self.size = last
            return ""
        if name == "copy_file_range":
            at = int(OFFSET.findall(line)[1])
        elif name.startswith("pwrite"):
            at = last
        else:
            at = self.position
            self.position += answer
        role = ""
        if at == self.first and answer == RECORD and self.size == self.first:
            role = MARKED_RECORD
        elif at == self.first + RECORD - 1 and answer == 1 and self.reached() == len(self.spans):
            role = COMMIT
            self.committed = True
        for number, span in enumerate(self.spans):
            if big(span) and self.size >= span.end and at <= span.start + 4 < at + answer:
                self.finished.add(number)
        self.size = max(self.size, at + answer)
        return role


@dataclass
class Call:
    name: str  # the system call
    number: int  # its number among the calls of that name, from 1
    entry: int  # the first entry not in the file yet; -1 before the signature
    reached: int  # entries in the archive just before the call, whole or not
    whole: int  # entries whole in the archive just before the call
    role: str = ""  # its part in the run's commit, if it has one


@dataclass
class Base:
    """An archive state that an append of every name of `model` starts from."""

    label: str
    model: Model
    present: int  # whole entries already in it
    bytes: bytes
    calls: list = field(default_factory=list)

    @property
    def names(self):
        return [name for name, _ in self.model.entries]

    @property
    def torn(self):
        """Whether it ends in a torn tail."""
        return len(self.bytes) > len(SIGN) and self.bytes != self.bytes[: self.end_of_whole()]

    def end_of_whole(self):
        return walk(self.bytes).end

    def after_failure(self, index, persistent):
        """The archive a run leaves when call `index` fails, and every later
        write too when `persistent`: cut back to the entries that had reached
        the file, which the run commits as it ends, unless a failure strikes
        the commit: then the mark stays on, and none of them is whole."""
        call, model = self.calls[index], self.model
        kept = model.end_of(call.reached)
        if call.reached > self.present and (persistent or call.role in (COMMIT_SYNC, COMMIT)):
            return model.marked(kept, self.present)
        return model.bytes[:kept]

    def describe(self, index):
        call = self.calls[index]
        if call.name == CUT_CALL and call.number == 1 and self.torn:
            what = f"the cut of the torn tail, before entry {call.entry}"
        elif call.role:
            what = call.role
        elif call.entry >= 0:
            what = f"entry {call.entry}"
        else:
            what = "the signature"
        return (f"call {index + 1} of {len(self.calls)} ({call.name} #{call.number}, {what}) "
                f"from {self.label}")


def trace_calls(context, base, tally):
    """Which entry each call that changes or syncs the archive belongs to,
    and how many entries have reached the file and are whole just before it,
    from a clean traced run that follows every thread. An entry is the first
    not in the file yet (-1 before the signature); small entries wait in
    memory, so one write may carry several, and which have reached the file
    follows from its size. The run's commit must come as COMMIT_CALLS say,
    each sync right after the write it follows. The names already held, the
    first `base.present`, are passed over without opening their files."""
    model, names = base.model, base.names
    archive = context.scratch.path("trace.vek")
    trace = context.scratch.path("trace.txt")
    write(archive, base.bytes)
    # No string is printed, so that no data can look like a call's arguments.
    done = context.vek.run(tally, archive, ["-c", *names],
                           before=runs.strace(log=trace,
                                              trace=("openat", "openat2", "lseek", "read",
                                                     *WRITE_CALLS,
                                                     CUT_CALL, *SYNC_CALLS),
                                              options=("-f", "-qq", "-y", "-s", "0")))
    # A torn tail is cut, and the cut is named on standard error.
    if not clean(done, warning(archive, base.bytes, appends=True)) or read(archive) != model.bytes:
        raise Broken(f"the clean traced run from {base.label} failed: {done.describe()}")
    opened, calls, seen = 0, [], {}
    size = ArchiveSize(model, base.bytes, base.present)
    mark = "<" + archive + ">"
    with open(trace, encoding="utf-8", errors="replace") as lines:
        for line in runs.joined_calls(lines):
            if OPEN.match(line):
                opened += 1
                continue
            call = CALL.match(line)
            if not call or call.group(1) in ("openat", "openat2") or mark not in line:
                continue
            name = call.group(1)
            if name not in ("lseek", "read"):
                seen[name] = seen.get(name, 0) + 1
                # Sources are opened ahead of their appends, so the entry a
                # call belongs to is told by the file: the first not in it yet.
                entry = size.reached() if size.size >= len(SIGN) else -1
                calls.append(Call(name, seen[name], entry, size.reached(), size.whole()))
            role = size.follow(name, line)
            if role:
                calls[-1].role = role
    if size.whole() != len(names):
        raise Broken(f"following the trace from {base.label}, {size.whole()} entries end "
                     f"whole, not {len(names)}")
    if opened != len(names) - base.present:
        raise Broken(f"the trace from {base.label} shows {opened} sources opened, "
                     f"not {len(names) - base.present}")
    roles = [(index, call.role) for index, call in enumerate(calls) if call.role]
    if ([role for _, role in roles] != COMMIT_CALLS or roles[1][0] != roles[0][0] + 1
            or roles[3][0] != roles[2][0] + 1 or roles[4][0] != roles[3][0] + 1
            or roles[3][0] != len(calls) - 2):
        shown = "; ".join(f"call {index + 1}: {role}" for index, role in roles)
        raise Broken(f"from {base.label}, the commit of {len(calls)} calls is not "
                     f"{', '.join(COMMIT_CALLS)} in that order, each sync next to its write, "
                     f"the last two calls last: {shown}")

    # strace counts injection points over the calls its path filter matches;
    # they must be exactly the calls found above, in the same order.
    write(archive, base.bytes)
    context.vek.run(tally, archive, ["-c", *names],
                    before=runs.strace(log=trace, path=archive,
                                       trace=(*WRITE_CALLS, CUT_CALL, *SYNC_CALLS)))
    with open(trace, encoding="utf-8", errors="replace") as lines:
        filtered = [CALL.match(line).group(1) for line in runs.joined_calls(lines) if CALL.match(line)]
    if filtered != [call.name for call in calls]:
        raise Broken(f"from {base.label}, the path filter matches {len(filtered)} calls, "
                     f"{len(calls)} were attributed to entries")
    base.calls = calls


def traced(context, states, tally):
    """Traces the clean run from every one of `states`, and logs its calls."""
    for base in states:
        trace_calls(context, base, tally)
        counts = {}
        for call in base.calls:
            counts[call.name] = counts.get(call.name, 0) + 1
        summary = ", ".join(f"{count} {name}" for name, count in sorted(counts.items()))
        context.log(f"clean run from {base.label}: {summary}")
    return states


def bases(context):
    """The states the 100-file append starts from: an empty file, which it
    signs; 20 whole entries from an earlier run; and 30 whole entries
    followed by a big one cut inside its data, as a kill of an earlier
    version during its copy leaves it."""
    if context.bases is None:
        model = context.fixture.append_model
        torn = model.spans[30]
        tail = (model.bytes[torn.start : torn.start + 4] + PLACEHOLDER
                + model.bytes[torn.start + RECORD : torn.data + COPY_BUFFER // 3])
        context.bases = traced(context, [
            Base("an empty file", model, 0, b""),
            Base("an archive of 20 entries", model, 20, model.bytes[: model.end_of(20)]),
            Base("30 entries and a torn big one", model, 30, model.bytes[: model.end_of(30)] + tail),
        ], context.tallies["crash"])
    return context.bases


def call_points(base, full, stride, names=None):
    """Indexes of the calls to inject at (of the given names only, if any):
    all of them, or a stride plus the first calls of the run, the calls of
    its commit and every call of a big entry, its record rewrite included."""
    chosen = [index for index, call in enumerate(base.calls) if names is None or call.name in names]
    if full:
        return chosen
    keep = set(chosen[::stride]) | set(chosen[:3]) | set(chosen[-1:])
    keep.update(index for index in chosen
                if base.calls[index].entry in BIG_ENTRIES or base.calls[index].entry < 0
                or base.calls[index].role)
    return sorted(keep)


def fsize_points(model, full, rng):
    """File size limits inside a few entries: every byte of a few small ones
    and, in the big ones, every byte of the record and the name, the first
    and last data bytes, block and copy-buffer boundaries and random offsets.
    A limit at the very end of a big entry decides whether its record was
    rewritten before the next entry met the limit."""
    spans, points = model.spans, set()
    for number in (0, 2, 31) if full else (2,):
        span = spans[number]
        points.update(range(span.start, span.end + 2))
    for number in sorted(BIG_ENTRIES):
        span = spans[number]
        points.update(range(span.start, span.data + (64 if full else 3)))
        points.update(range(span.end - (64 if full else 3), span.end + 3))
        for chunk in range(span.data, span.end, COPY_BUFFER):
            points.update((chunk - 1, chunk, chunk + 1))
        blocks = range((span.data // 4096 + 1) * 4096, span.end, 4096)
        if not full:
            blocks = rng.sample(blocks, 8)
        for boundary in blocks:
            points.update((boundary - 1, boundary, boundary + 1))
        points.update(rng.randrange(span.data, span.end) for _ in range(64 if full else 8))
    return sorted(point for point in points if len(SIGN) <= point < len(model.bytes))


def whole_below(model, limit):
    """How many entries end at or before `limit`."""
    return sum(1 for span in model.spans if span.end <= limit)


# --- item 2: a crash at every write -------------------------------------------------


def limited_append(vek, tally, archive, model, names, limit, before=(), preexec=None):
    """Runs the append into an empty archive under a file-size limit of
    `limit` bytes: None when it ends with the EFBIG report and the archive
    cut back to the entries that reached it whole, which the run commits as
    it ends (the limit never strikes the one-byte write inside the file that
    takes the mark off), else what went wrong."""
    write(archive, b"")
    done = vek.run(tally, archive, ["-c", *names], before=before, preexec=preexec)
    problem = failure_report(done, [errno.EFBIG])
    if problem:
        return problem
    whole = whole_below(model, limit)
    want = model.bytes[: model.end_of(whole)]
    state = read(archive)
    if state != want:
        return (f"not cut back to its {whole} whole entries, committed: "
                + first_difference(state, want, model.spans))
    return None


def kill_at_call(context, tally, base, index):
    """Kills the append from `base` at call `index`: the archive must be as
    the run began, or as before the run and a tail that begins with the
    run's mark, or, once the mark is off, the whole model; a -d and a -c must
    then recover it."""
    call, model = base.calls[index], base.model
    archive = context.scratch.path("crash.vek")
    write(archive, base.bytes)
    done = context.vek.run(tally, archive, ["-c", *base.names],
                           before=strace(archive, f"{call.name}:signal=SIGKILL:when={call.number}"))
    if done.status != -signal.SIGKILL:
        return f"the run was not killed: {done.describe()}"
    context.vek.killed(tally)
    tally.note("kills before the mark came off" if call.whole == base.present
               else "kills after the mark came off")
    state = read(archive)
    if not base.bytes and call.entry < 0 and state:
        return f"killed at the signature write, yet the file holds {state[:16]!r}"
    problem = check_torn(state, model, call.whole, exact=True, first=base.present,
                         before=base.bytes)
    context.note_chain(tally, state, model)
    return problem or recover(context.vek, tally, archive, model, base.names)


def item_crash(context):
    fixture, vek, tally = context.fixture, context.vek, context.tallies["crash"]
    model = fixture.append_model
    names = [name for name, _ in model.entries]

    def limit_at_size(limit):
        # vek ignores SIGXFSZ itself, so a file-size limit with the signal at
        # its default is a write that fails with EFBIG: the run reports it
        # and cuts the archive back to the entries that reached it whole.
        archive = context.scratch.path("crash.vek")
        problem = limited_append(vek, tally, archive, model, names, limit,
                                 before=["prlimit", f"--fsize={limit}", "--core=0", "--"])
        return problem or recover(vek, tally, archive, model, names)

    points = []
    for base in bases(context):
        points += [(base, index) for index in call_points(base, context.full, 1)]
    context.log(f"crash: {len(points)} kill points at calls")
    run_points(tally, points, lambda point: kill_at_call(context, tally, *point), context.pool,
               lambda point: point[0].describe(point[1]))
    for base, index in points:
        tally.note(f"kills at {base.calls[index].name}")

    limits = context.limits()
    context.log(f"crash: {len(limits)} file size limits")
    run_points(tally, [Limit(limit, model) for limit in limits],
               lambda point: limit_at_size(point.limit), context.pool)
    tally.note("file size limits with SIGXFSZ at its default (RLIMIT_FSIZE)", len(limits))


@dataclass
class Limit:
    limit: int
    model: Model

    def __str__(self):
        return f"file size limit {self.limit} ({where(self.model.spans, self.limit)})"


def check_torn(state, model, whole, exact, first, before=None):
    """The state a crash leaves: the model's bytes cut somewhere, as a run
    that began with entry `first` leaves them, holding `whole` whole entries
    (at least that many unless `exact`). Unless it is `before`, the state
    the run began from, whatever follows the whole entries of a run that has
    not committed begins with the run's mark."""
    if not state:
        return None if whole == 0 else f"the file is empty, expected {whole} whole entries"
    problem = torn_prefix_difference(state, model, first)
    if problem:
        return f"the archive is not a cut of the model: {problem}"
    found = walk(state)
    if not found.signed:
        return "the file is not signed"
    if found.tail == DAMAGE:
        return (f"the walk finds damage at offset {found.end}, where only an unfinished "
                f"append may stand: {found.finding}")
    have = len(found.entries)
    if have < whole or (exact and have > whole):
        return f"{have} whole entries survive, expected {whole}"
    if (before is not None and state != before and have == first and found.tail != NONE
            and not found.run_marked):
        return (f"the {found.tail_length} bytes after the {have} whole entries do not begin "
                f"with the run's mark")
    if found.run_marked and found.cut_name not in (None, model.spans[first].name):
        return f"the marked record at offset {found.end} names {found.cut_name!r}"
    return None


# --- item 3: a write error at every write ---------------------------------------------


def failure_report(done, errors):
    """None when the run failed as it must: status 1 and a report naming one
    of the errors."""
    text = done.out + done.err
    if done.status != 1:
        return f"expected status 1: {done.describe()}"
    if not reports(text):
        return f"no report: {done.describe()}"
    if not any(os.strerror(error).encode() in text for error in errors):
        named = " or ".join(repr(os.strerror(error)) for error in errors)
        return f"the report does not name {named}: {done.describe()}"
    return None


@dataclass
class Injection:
    base: Base
    index: int  # of the call in `base.calls`
    error: str
    persistent: bool  # every later write fails as well
    cut_fails: bool  # and so does every ftruncate

    @property
    def call(self):
        return self.base.calls[self.index]

    def arguments(self):
        call, when = self.call, self.call.number
        if not self.persistent or call.name == CUT_CALL:
            injections = [f"{call.name}:error={self.error}:when={when}"]
        else:
            # From this call on, every kind of write fails, not only this kind.
            kinds = {"write"} | {c.name for c in self.base.calls if c.name in WRITE_CALLS}
            earlier = self.base.calls[: self.index]
            injections = [f"{kind}:error={self.error}:when="
                          f"{sum(1 for c in earlier if c.name == kind) + 1}+"
                          for kind in sorted(kinds)]
        if self.cut_fails:
            injections.append(f"{CUT_CALL}:error=EIO")
        return injections

    def __str__(self):
        how = "from then on" if self.persistent else "once"
        extra = ", every ftruncate failing with EIO" if self.cut_fails else ""
        return f"{self.error} {how} at {self.base.describe(self.index)}{extra}"


def item_errors(context):
    fixture, vek, tally = context.fixture, context.vek, context.tallies["errors"]
    model = fixture.append_model
    names = [name for name, _ in model.entries]

    def next_run(archive):
        return complete(vek, tally, archive, model, names, "the next run")

    def error_at_call(point):
        base, call = point.base, point.call
        archive = context.scratch.path("errors.vek")
        write(archive, base.bytes)
        done = vek.run(tally, archive, ["-c", *names], before=strace(archive, *point.arguments()))
        state = read(archive)
        errors = [getattr(errno, point.error)]
        if point.cut_fails:
            errors.append(errno.EIO)
        problem = failure_report(done, errors)
        if problem:
            return problem
        if point.cut_fails:
            # The cut-back failed too: a torn tail may stay for the next run
            # to cut, and the commit fails with the other writes, so none of
            # the run's entries is whole.
            problem = check_torn(state, model, base.present, exact=True, first=base.present,
                                 before=base.bytes)
        elif call.name == CUT_CALL:
            problem = None if state == base.bytes else (
                "the failed cut changed the archive: "
                + first_difference(state, base.bytes, model.spans))
        elif call.entry < 0 and not base.bytes:
            problem = None if state in (b"", SIGN) else f"the file holds {state[:16]!r}"
        else:
            want = base.after_failure(point.index, point.persistent)
            still_marked = want != model.bytes[: len(want)]
            problem = None if state == want else (
                f"not cut back to the {call.reached} entries that had reached it, "
                f"{'the mark still on' if still_marked else 'committed'}: "
                + first_difference(state, want, model.spans))
        return problem or next_run(archive)

    def short_write(limit):
        archive = context.scratch.path("errors.vek")

        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        problem = limited_append(vek, tally, archive, model, names, limit, preexec=limited)
        return problem or next_run(archive)

    points = []
    for base in bases(context):
        indexes = call_points(base, context.full, 1, (*WRITE_CALLS, CUT_CALL))
        for index in indexes:
            for error in ERRORS:
                for persistent in (False, True):
                    points.append(Injection(base, index, error, persistent, False))
        cut_indexes = indexes if context.full else indexes[::2]
        points += [Injection(base, index, "ENOSPC", True, True) for index in cut_indexes]
        points += [Injection(base, index, "EIO", False, False)
                   for index in call_points(base, True, 1, SYNC_CALLS)]
    context.log(f"errors: {len(points)} injections")
    run_points(tally, points, error_at_call, context.pool)
    for point in points:
        if point.cut_fails:
            tally.note("ENOSPC from then on, ftruncate failing too")
        elif point.call.name in SYNC_CALLS:
            tally.note(f"{point.error} once at a sync")
        else:
            tally.note(f"{point.error} {'from then on' if point.persistent else 'once'}")

    limits = context.limits()
    context.log(f"errors: {len(limits)} short writes")
    run_points(tally, [Limit(limit, model) for limit in limits],
               lambda point: short_write(point.limit), context.pool)
    tally.note("short writes (RLIMIT_FSIZE, SIGXFSZ ignored)", len(limits))


# --- item 4: random kills -----------------------------------------------------------------

# How often a round starts afresh from a state that an earlier run which
# ended leaves, rather than from the previous kill's: a killed run adds
# nothing, so only these make later rounds start with more whole entries.
RESTART = 0.25


def random_kills(context, tally, model, rounds):
    """`rounds` appends of every name of `model`, each killed with SIGKILL at
    a random moment within its expected duration. Until the mark comes off
    the run's first record the archive must hold exactly the entries it
    began with, and after them the run's mark, if anything; then all of
    them; and -d and -c on a copy must recover it."""
    vek = context.vek
    names = [name for name, _ in model.entries]

    # How long a run takes with nothing to add, and with everything: a run
    # lasts about in proportion to what it has to add after the whole entries.
    probe = context.scratch.path("probe.vek")
    timings = {}
    for label, state in (("idle", model.bytes), ("full", b"")):
        durations = []
        for _ in range(3):
            write(probe, state)
            began = time.monotonic()
            done = vek.run(tally, probe, ["-c", *names])
            durations.append(time.monotonic() - began)
            if not clean(done) or read(probe) != model.bytes:
                raise Broken(f"a clean run failed: {done.describe()}")
        timings[label] = statistics.median(durations)
    idle, busy = timings["idle"], max(timings["full"] - timings["idle"], 0.0)

    def window(state):
        left = 1 - walk(state).end / len(model.bytes)
        return idle + left * busy

    context.log(f"{tally.name}: {rounds} random kills, within {window(b'') * 1000:.1f} ms "
                f"of the start of a run from an empty file")

    # Two chains at most: with more threads a sleeping one wakes late for the
    # interpreter lock, and the kills would mostly land after the run.
    chains = max(1, min(context.jobs, 2))
    rng = context.rng(f"{tally.name}/random")
    seeds = [rng.randrange(2**32) for _ in range(chains)]

    def chain(number):
        # Each chain goes on from what the previous kill left, so later kills
        # also land in runs that start by cutting a marked tail.
        rng = random.Random(seeds[number])
        archive = context.scratch.path("random.vek")
        follow = context.scratch.path("follow.vek")
        state, failures = b"", []
        for round_number in range(number, rounds, chains):
            write(archive, state)
            had = len(walk(state).entries)
            process = vek.start(tally, archive, ["-c", *names])
            time.sleep(rng.uniform(0, window(state)))
            process.send_signal(signal.SIGKILL)
            out, err = process.communicate()
            ended = vek.counted(Result(process.returncode, out, err))
            killed = process.returncode == -signal.SIGKILL
            label = f"round {round_number}, starting from {len(state)} bytes"
            if not killed and not clean(ended, warning(archive, state, appends=True)):
                failures.append(f"{label}: {ended.describe()}")
                state = b""
                continue
            after = read(archive)
            if killed:
                vek.killed(tally)
            if after == model.bytes:
                tally.note("random kills once the mark was off" if killed
                           else "runs that ended before their kill")
            elif not killed:
                failures.append(f"{label}: the run ended, leaving "
                                + first_difference(after, model.bytes, model.spans))
                state = b""
                continue
            else:
                tally.note("random kills before the mark came off")
                problem = check_torn(after, model, had, exact=True, first=had, before=state)
                context.note_chain(tally, after, model)
                if problem:
                    failures.append(f"{label}: {problem}")
                    state = b""
                    continue
            write(follow, after)
            problem = recover(vek, tally, follow, model, names)
            if problem:
                failures.append(f"{label}: {problem}")
            if after == model.bytes:
                state = b""
            elif rng.random() < RESTART:
                state = model.bytes[: model.end_of(rng.randrange(len(names)))]
            else:
                state = after
        return failures

    tally.points += rounds
    for failures in context.pool.map(chain, range(chains)):
        tally.failures += [f"{tally.name}: {failure}" for failure in failures]


def item_random(context):
    random_kills(context, context.tallies["random"], context.fixture.append_model,
                 2000 if context.full else 200)


# --- item 5: vek archives stored as sources ---------------------------------------------

# The archives stored, by the size each is made to reach with whole entries:
# those below 1 MiB are written in one piece (the smallest together with
# other entries), the others streamed.
NESTED_SIZES = (10_000, 30_000, 60_000, 200_000, 600_000, LARGEST_ONE_PIECE,
                1_400_000, 2_300_000, 3_200_000)
# The small files those archives hold, up to 500 bytes each, and the plain
# files stored among the archives.
NESTED_POOL = 14_000
NESTED_PLAIN = 12
# What vek's copy buffer moves at a time, from the start of a streamed entry's
# data, unless the kernel copies it all; and the bytes of small entries that
# vek gathers before it writes them together.
COPY_CHUNK = 2 << 20
GATHERED = 1 << 20
# Orders of the sources, each appended from an empty file, from a third of
# its entries and from those followed by a marked tail.
NESTED_ORDERS_FULL = 24
NESTED_ORDERS_SAMPLE = 2
NESTED_ROUNDS_FULL = 4000
NESTED_ROUNDS_SAMPLE = 200


def nested_sources(context):
    """Makes the archives to store with vek itself, out of many small files,
    and the plain files stored among them, below the directory vek runs in;
    answers the (name, data) pairs of the sources: the archives, then the
    plain files. An archive larger than one move of vek's copy buffer has an
    entry that ends just where the first move does, so that a run killed
    between two moves leaves whole entries up to the end of the file, which
    only the run's mark before them tells from damage."""
    rng = context.rng("archives")
    pool = os.path.join(context.scratch.root, "pool")
    nested = os.path.join(context.fixture.files, "nested")
    os.makedirs(pool)
    os.makedirs(nested)
    small = [(b"e%05d" % number, rng.randbytes(rng.randint(0, 500)))
             for number in range(NESTED_POOL)]
    for name, data in small:
        write(os.path.join(pool, os.fsdecode(name)), data)
    sources = []
    for number, target in enumerate(NESTED_SIZES):
        picked, size = [], len(SIGN)

        def fill_to(end, filler):
            """Drops the last entries picked until a filler entry fits, then
            adds one that ends the archive at `end`."""
            nonlocal size
            while end - size < RECORD + len(filler):
                dropped, kept = picked.pop()
                size -= RECORD + len(dropped) + len(kept)
            picked.append((filler, rng.randbytes(end - size - RECORD - len(filler))))
            write(os.path.join(pool, os.fsdecode(filler)), picked[-1][1])
            size = end

        for name, data in rng.sample(small, len(small)):
            if size < COPY_CHUNK < size + RECORD + len(name) + len(data) <= target:
                fill_to(COPY_CHUNK, b"fill-%d" % number)
            if size + RECORD + len(name) + len(data) > target:
                break
            picked.append((name, data))
            size += RECORD + len(name) + len(data)
        if target == LARGEST_ONE_PIECE:
            # Filled to the largest size written in one piece: too large to
            # wait with others, so its record goes with its data at once.
            fill_to(target, b"fill-end-%d" % number)
        path = os.path.join(nested, f"archive-{number}.vek")
        write(path, b"")
        context.tallies["archives"].ran()
        made = runs.run([context.vek.binary, "-o", path, "-c",
                         *(os.fsdecode(name) for name, _ in picked)], cwd=pool, timeout=TIMEOUT)
        data = read(path)
        if not clean(made) or data != encode(picked):
            raise Broken(f"vek did not make the archive of {len(picked)} entries to store: "
                         f"{made.describe()}")
        sources.append((b"nested/archive-%d.vek" % number, data))
    for number in range(NESTED_PLAIN):
        name, data = b"nested/plain-%02d" % number, rng.randbytes(small_size(rng))
        write(os.path.join(context.fixture.files, os.fsdecode(name)), data)
        sources.append((name, data))
    return sources


def source_kind(source):
    """How vek appends a source: with others in one write, alone in one
    piece, or streamed; plain files apart."""
    name, data = source
    if name.startswith(b"nested/plain-"):
        return "plain"
    if RECORD + len(name) + len(data) <= GATHERED:
        return "batched"
    return "one piece" if len(data) <= LARGEST_ONE_PIECE else "streamed"


def nested_bases(sources, number, rng):
    """The states an order of the sources is appended from: an empty file, a
    third of its entries, and those followed by a tail that a killed run
    left, marked, cut at a random offset. The order is random, but the run's
    first entry is of each kind in turn."""
    kinds = ("plain", "batched", "one piece", "streamed")
    order = rng.sample(sources, len(sources))
    third = len(order) // 3
    for at, kind in ((0, kinds[number % 4]), (third, kinds[(number + 2) % 4])):
        pick = next(index for index, source in enumerate(order)
                    if source_kind(source) == kind and index >= min(at, 1))
        order.insert(at, order.pop(pick))
    model = Model(order)
    tail = rng.randrange(model.end_of(third) + RECORD, len(model.bytes))
    return [
        Base(f"order {number}, an empty file", model, 0, b""),
        Base(f"order {number}, {third} entries", model, third, model.bytes[: model.end_of(third)]),
        Base(f"order {number}, {third} entries and a marked tail of {tail - model.end_of(third)} "
             f"bytes", model, third, model.marked(tail, third)),
    ]


def item_archives(context):
    tally = context.tallies["archives"]
    sources = nested_sources(context)
    for name, data in sources:
        context.nested_ends[name] = {entry.end for entry in walk(data).entries}
    sizes = ", ".join(f"{len(data)} ({source_kind((name, data))})"
                      for name, data in sources if source_kind((name, data)) != "plain")
    context.log(f"archives: vek archives of {sizes} bytes, and {NESTED_PLAIN} plain files")
    rng = context.rng("archives/orders")
    orders = NESTED_ORDERS_FULL if context.full else NESTED_ORDERS_SAMPLE
    first = None
    for number in range(orders):
        states = nested_bases(sources, number, rng)
        if first is None:
            first = states[0].model
        list(context.pool.map(lambda base: trace_calls(context, base, tally), states))
        points = [(base, index) for base in states for index in range(len(base.calls))]
        context.log(f"archives: order {number}, {len(points)} kill points at calls "
                    f"({', '.join(str(len(base.calls)) for base in states)})")
        run_points(tally, points, lambda point: kill_at_call(context, tally, *point),
                   context.pool, lambda point: point[0].describe(point[1]))
    random_kills(context, tally, first,
                 NESTED_ROUNDS_FULL if context.full else NESTED_ROUNDS_SAMPLE)


# --- driver --------------------------------------------------------------------------


@dataclass
class Context:
    fixture: Fixture
    vek: Vek
    full: bool
    jobs: int
    seed: int
    scratch: Scratch
    tallies: dict
    pool: concurrent.futures.ThreadPoolExecutor = None
    bases: list = None
    size_limits: list = None
    # Where the entries of each stored archive end inside it, by its name.
    nested_ends: dict = field(default_factory=dict)

    def log(self, text):
        print(text, flush=True)

    def rng(self, purpose):
        """A generator of its own per purpose, so that running one item alone
        tries the same points as running them all."""
        return random.Random(f"{self.seed}/{purpose}")

    def note_chain(self, tally, state, model):
        """Counts a state that ends inside the data of a stored archive just
        where one of its entries ends: whole entries then run from inside the
        cut entry to the end of the file, and without the run's mark before
        them the tail would read as damage."""
        for span in model.spans:
            if span.data < len(state) < span.end:
                if len(state) - span.data in self.nested_ends.get(span.name, ()):
                    tally.note("tails ending where an entry of a stored archive ends")
                return

    def limits(self):
        if self.size_limits is None:
            self.size_limits = fsize_points(self.fixture.append_model, self.full,
                                            self.rng("limits"))
        return self.size_limits


def figures(item, tally, seconds):
    lines = [f"  {item:8} {tally.points:7} points {tally.runs:8} vek runs "
             f"{len(tally.failures):5} failures {seconds:8.1f} s"]
    lines += [f"           {count:7}  {key}" for key, count in sorted(tally.notes.items())]
    return "\n".join(lines)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--item", action="append", choices=ITEMS,
                        help="an item to run (repeatable; default all)")
    parser.add_argument("--full", action="store_true", help="every point, not the CI sample")
    parser.add_argument("--vek", default=os.path.join(here, "..", "..", "build", "vek", "vek"),
                        help="the vek binary (default: build/vek/vek of this tree)")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED)
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    options = parser.parse_args()
    items = options.item or list(ITEMS)
    binary = os.path.abspath(options.vek)
    if not os.access(binary, os.X_OK):
        raise SystemExit(f"no vek binary at {binary}")
    if {"crash", "errors", "archives"} & set(items):
        runs.need("fault sweep", "strace", [*runs.strace(trace=("write",)), "true"])
        runs.need("fault sweep", "prlimit", ["prlimit", "--fsize=1000000", "true"])

    began = time.monotonic()
    # A termination ends the sweep like an interruption, so that the work
    # directory is still removed.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    jobs = max(1, options.jobs)
    with runs.work_directory("vek-fault-", options.keep) as root:
        # One pool for the whole sweep, so each worker keeps its one directory.
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=jobs)
        try:
            fixture = make_fixture(root, random.Random(options.seed))
            context = Context(fixture, Vek(binary, fixture.files), options.full, jobs,
                              options.seed, Scratch(root), {item: Tally(item) for item in ITEMS},
                              pool=pool)
            print(f"vek fault sweep: {'full' if options.full else 'CI sample'}, "
                  f"seed {options.seed}, {context.jobs} jobs, {binary}", flush=True)
            runners = {"prefix": item_prefix, "crash": item_crash, "errors": item_errors,
                       "random": item_random, "archives": item_archives}
            timings = {}
            for item in items:
                started = time.monotonic()
                try:
                    runners[item](context)
                except Broken as failure:
                    context.tallies[item].failures.append(f"{item}: stopped: {failure}")
                timings[item] = time.monotonic() - started
                print(figures(item, context.tallies[item], timings[item]), flush=True)
        finally:
            # On an interruption the points not yet started are dropped.
            pool.shutdown(wait=True, cancel_futures=True)

    failed = sum(len(context.tallies[item].failures) for item in items)
    print("\nsummary")
    for item in items:
        print(figures(item, context.tallies[item], timings[item]))
    vek = context.vek
    by_item = ", ".join(f"{count} {item}" for item, count in vek.kills.items())
    print(f"  kills    {sum(vek.kills.values())} ({by_item or 'none'}), "
          f"{vek.kills.get('archives', 0)} with vek archives as sources, each followed by "
          f"-d and -c; runs refusing an archive as damaged: {vek.refusals}")
    print(f"  total time {time.monotonic() - began:.1f} s")
    for item in items:
        for failure in context.tallies[item].failures[:25]:
            print(f"FAIL {failure}")
        hidden = len(context.tallies[item].failures) - 25
        if hidden > 0:
            print(f"FAIL {item}: {hidden} more failures not shown")
    if failed:
        print(f"{failed} checks failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
