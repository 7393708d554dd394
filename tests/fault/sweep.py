#!/usr/bin/env python3
"""Fault sweeps of the vek binary: cut archives, crashes and write errors.

Items, each selectable with --item (repeatable; all four by default):

  prefix  every prefix of a 50-entry archive, each an unfinished append to
          the reader: -d leaves it unchanged and warns of the tail, then a
          -c of one more file, and on a copy a -c of every name, must leave
          exactly the entries that were whole in the prefix plus the new ones
  crash   a 100-file append killed at each call that writes to or cuts the
          archive (strace); the earlier entries must survive byte for byte,
          the tail must be an unfinished append, never damage, and -d and a
          further -c must recover the whole archive; and the same append
          under a file-size limit at byte offsets inside a few entries
          (RLIMIT_FSIZE, SIGXFSZ at its default action, which vek ignores):
          status 1 with the EFBIG report and the archive cut back
  errors  ENOSPC, EIO and EFBIG injected at each of those calls, once and from
          then on, plus short writes from RLIMIT_FSIZE with SIGXFSZ ignored
          and write errors whose cut-back fails as well; status 1 with a
          report, the archive cut back to its whole entries, and the next run
          appends
  random  SIGKILL at a random moment of a 100-file append, round after round
          on the archive the previous kill left behind

Without --full the items run a bounded sample (cuts at every field boundary
and every 7th length, a subset of the byte offsets, the failing cut-back at
every other call, 200 random rounds); --full runs every point.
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
                       UNFINISHED_APPEND, cut_warning, encode, layout, reports,
                       unfinished_warning, walk)
import runs  # noqa: E402
from runs import Result, read, write  # noqa: E402

# The data size vek writes while it still copies an entry too big to write in
# one piece; such an entry is never whole until its record has been rewritten.
PLACEHOLDER = struct.pack("<Q", UNFINISHED)
COPY_BUFFER = 1 << 20
DEFAULT_SEED = 6121
ITEMS = ("prefix", "crash", "errors", "random")
ERRORS = ("ENOSPC", "EIO", "EFBIG")
TIMEOUT = 300


# --- the model of an archive ---------------------------------------------------


def big(span):
    """Whether vek writes the entry in pieces: record with the placeholder,
    data, then the record again."""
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


def torn_prefix_difference(archive, model):
    """None when `archive` is the model's bytes cut anywhere, where the last,
    unfinished entry may hold the placeholder size if it is a big one;
    otherwise where it differs."""
    if archive == model.bytes[: len(archive)]:
        return None
    for span in model.spans:
        if big(span) and span.start + 4 < len(archive) <= span.end:
            placeholder = (model.bytes[: span.start + 4] + PLACEHOLDER +
                           model.bytes[span.start + RECORD : len(archive)])
            if archive == placeholder[: len(archive)]:
                return None
    return first_difference(archive, model.bytes[: len(archive)], model.spans)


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
    def __init__(self, binary, files):
        self.binary = binary
        self.files = files

    def run(self, tally, archive, arguments, before=(), preexec=None):
        tally.ran()
        return runs.run([*before, self.binary, "-o", archive, *arguments], cwd=self.files,
                        timeout=TIMEOUT, preexec=preexec)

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

# System calls that put bytes into the archive, and the one that cuts it. strace
# counts `when=` per system call, so a point is a call and its number among
# the calls of its own name.
WRITE_CALLS = ("write", "pwrite64", "writev", "pwritev", "pwritev2", "copy_file_range",
               "sendfile")
CUT_CALL = "ftruncate"
BIG_ENTRIES = {1, 30, 62, 98}

OPEN = re.compile(r'^(?:\d+\s+)?openat\(AT_FDCWD(?:<[^>]*>)?, "([^/"][^"]*)", O_RDONLY(?:\|\w+)*\)')
CALL = re.compile(r"^(?:\d+\s+)?(\w+)\(")
# The last argument before the answer, and the answer, of a traced call.
ANSWER = re.compile(r", (-?\d+)(?:, [A-Z_]+)?\) += (-?\d+)")
# The offsets of copy_file_range, input then output, as "[45]" or "[45 => 1048621]".
OFFSET = re.compile(r"\[(\d+)(?: => \d+)?\]")


class ArchiveSize:
    """Follows the archive's size through the traced calls of a clean run, and
    tells which of the model's entries are whole in the file at each moment:
    those that end within it, a big one only once its record has been written
    again after its data."""

    def __init__(self, model, state, present):
        self.spans = model.spans
        self.size = len(state)
        self.position = 0
        self.finished = set(range(present))

    def whole(self):
        count = 0
        for number, span in enumerate(self.spans):
            if span.end > self.size or (big(span) and number not in self.finished):
                break
            count += 1
        return count

    def follow(self, name, line):
        """Takes in one traced call on the archive: lseek, read, a write call
        or the cut."""
        found = ANSWER.search(line)
        if not found or int(found.group(2)) < 0:
            return
        last, answer = int(found.group(1)), int(found.group(2))
        if name == "lseek":
            self.position = answer
            return
        if name == "read":
            self.position += answer
            return
        if name == CUT_CALL:
            self.size = last
            return
        if name == "copy_file_range":
            at = int(OFFSET.findall(line)[1])
        elif name.startswith("pwrite"):
            at = last
        else:
            at = self.position
            self.position += answer
        for number, span in enumerate(self.spans):
            if big(span) and self.size >= span.end and at <= span.start + 4 < at + answer:
                self.finished.add(number)
        self.size = max(self.size, at + answer)


@dataclass
class Call:
    name: str  # the system call
    number: int  # its number among the calls of that name, from 1
    entry: int  # the entry being appended; -1 before the first new source is opened
    whole: int  # entries whole in the archive just before the call


@dataclass
class Base:
    """An archive state that the 100-file append starts from."""

    label: str
    present: int  # whole entries already in it
    bytes: bytes
    calls: list = field(default_factory=list)

    @property
    def torn(self):
        """Whether it ends in a torn tail."""
        return len(self.bytes) > len(SIGN) and self.bytes != self.bytes[: self.end_of_whole()]

    def end_of_whole(self):
        return walk(self.bytes).end

    def whole_at(self, call):
        """How many entries are whole when `call` is about to happen."""
        return call.whole

    def describe(self, index):
        call = self.calls[index]
        if call.name == CUT_CALL and call.number == 1 and self.torn:
            what = f"the cut of the torn tail, before entry {call.entry}"
        elif call.entry >= 0:
            what = f"entry {call.entry}"
        else:
            what = "the signature"
        return (f"call {index + 1} of {len(self.calls)} ({call.name} #{call.number}, {what}) "
                f"from {self.label}")


def trace_calls(context, base):
    """Which entry each call that changes the archive belongs to, and how many
    entries are whole in the file just before it, from a clean traced run
    that follows every thread. An entry is the first that is not whole in
    the file yet (-1 before the signature); small entries wait in the
    stream's buffer, so one write may carry several, and which are whole
    follows from the archive's size. The names already held, the first
    `base.present`, are passed over without opening their files."""
    tally, model = context.tallies["crash"], context.fixture.append_model
    archive = context.scratch.path("trace.vek")
    trace = context.scratch.path("trace.txt")
    names = [name for name, _ in model.entries]
    write(archive, base.bytes)
    # No string is printed, so that no data can look like a call's arguments.
    done = context.vek.run(tally, archive, ["-c", *names],
                           before=runs.strace(log=trace,
                                              trace=("openat", "lseek", "read", *WRITE_CALLS,
                                                     CUT_CALL),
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
            if not call or call.group(1) == "openat" or mark not in line:
                continue
            name = call.group(1)
            if name not in ("lseek", "read"):
                seen[name] = seen.get(name, 0) + 1
                # Sources are opened ahead of their appends, so the entry a
                # call belongs to is told by the file: the first not yet whole.
                entry = size.whole() if size.size >= len(SIGN) else -1
                calls.append(Call(name, seen[name], entry, size.whole()))
            size.follow(name, line)
    if size.whole() != len(names):
        raise Broken(f"following the trace from {base.label}, {size.whole()} entries end "
                     f"whole, not {len(names)}")
    if opened != len(names) - base.present:
        raise Broken(f"the trace from {base.label} shows {opened} sources opened, "
                     f"not {len(names) - base.present}")

    # strace counts injection points over the calls its path filter matches;
    # they must be exactly the calls found above, in the same order.
    write(archive, base.bytes)
    context.vek.run(tally, archive, ["-c", *names],
                    before=runs.strace(log=trace, path=archive, trace=(*WRITE_CALLS, CUT_CALL)))
    with open(trace, encoding="utf-8", errors="replace") as lines:
        filtered = [CALL.match(line).group(1) for line in runs.joined_calls(lines) if CALL.match(line)]
    if filtered != [call.name for call in calls]:
        raise Broken(f"from {base.label}, the path filter matches {len(filtered)} calls, "
                     f"{len(calls)} were attributed to entries")
    base.calls = calls


def bases(context):
    """The states the append starts from: an empty file, which it signs; 20
    whole entries from an earlier run; and 30 whole entries followed by a big
    one cut inside its data, as a kill during its copy leaves it."""
    if context.bases is None:
        model = context.fixture.append_model
        torn = model.spans[30]
        tail = (model.bytes[torn.start : torn.start + 4] + PLACEHOLDER
                + model.bytes[torn.start + RECORD : torn.data + COPY_BUFFER // 3])
        states = [
            Base("an empty file", 0, b""),
            Base("an archive of 20 entries", 20, model.bytes[: model.end_of(20)]),
            Base("30 entries and a torn big one", 30, model.bytes[: model.end_of(30)] + tail),
        ]
        for base in states:
            trace_calls(context, base)
            counts = {}
            for call in base.calls:
                counts[call.name] = counts.get(call.name, 0) + 1
            summary = ", ".join(f"{count} {name}" for name, count in sorted(counts.items()))
            context.log(f"clean run from {base.label}: {summary}")
        context.bases = states
    return context.bases


def call_points(base, full, stride, names=None):
    """Indexes of the calls to inject at (of the given names only, if any):
    all of them, or a stride plus the first calls of the run and every call
    of a big entry, its record rewrite included."""
    chosen = [index for index, call in enumerate(base.calls) if names is None or call.name in names]
    if full:
        return chosen
    keep = set(chosen[::stride]) | set(chosen[:3]) | set(chosen[-1:])
    keep.update(index for index in chosen
                if base.calls[index].entry in BIG_ENTRIES or base.calls[index].entry < 0)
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
    cut back to the entries that reached it whole, else what went wrong."""
    write(archive, b"")
    done = vek.run(tally, archive, ["-c", *names], before=before, preexec=preexec)
    problem = failure_report(done, [errno.EFBIG])
    if problem:
        return problem
    whole = whole_below(model, limit)
    want = model.bytes[: model.end_of(whole)]
    state = read(archive)
    if state != want:
        return (f"not cut back to its {whole} whole entries: "
                + first_difference(state, want, model.spans))
    return None


def item_crash(context):
    fixture, vek, tally = context.fixture, context.vek, context.tallies["crash"]
    model = fixture.append_model
    names = [name for name, _ in model.entries]

    def kill_at_call(point):
        base, index = point
        call = base.calls[index]
        archive = context.scratch.path("crash.vek")
        write(archive, base.bytes)
        done = vek.run(tally, archive, ["-c", *names],
                       before=strace(archive, f"{call.name}:signal=SIGKILL:when={call.number}"))
        if done.status != -signal.SIGKILL:
            return f"the run was not killed: {done.describe()}"
        state = read(archive)
        if not base.bytes and call.entry < 0 and state:
            return f"killed at the signature write, yet the file holds {state[:16]!r}"
        problem = check_torn(state, model, base.whole_at(call), exact=True)
        return problem or recover(vek, tally, archive, model, names)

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
    run_points(tally, points, kill_at_call, context.pool,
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


def check_torn(state, model, whole, exact, fewest=None):
    """The state a crash leaves: the model's bytes cut somewhere, holding
    `whole` whole entries (at least that many unless `exact`; at least
    `fewest` and at most `whole` when given)."""
    if not state:
        return None if whole == 0 else f"the file is empty, expected {whole} whole entries"
    problem = torn_prefix_difference(state, model)
    if problem:
        return f"the archive is not a cut of the model: {problem}"
    found = walk(state)
    if not found.signed:
        return "the file is not signed"
    if found.tail == DAMAGE:
        return (f"the walk finds damage at offset {found.end}, where only an unfinished "
                f"append may stand: {found.finding}")
    have = len(found.entries)
    low = whole if fewest is None else fewest
    if have < low or (exact and have > whole):
        return f"{have} whole entries survive, expected {whole}"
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
        whole = base.whole_at(call)
        if point.cut_fails:
            errors.append(errno.EIO)
            if base.torn:
                whole = base.present  # the cut of the torn tail fails before any write
        problem = failure_report(done, errors)
        if problem:
            return problem
        if point.cut_fails:
            # The cut-back failed too: a torn tail may stay for the next run to cut.
            problem = check_torn(state, model, whole, exact=True)
        elif call.name == CUT_CALL:
            problem = None if state == base.bytes else (
                "the failed cut changed the archive: "
                + first_difference(state, base.bytes, model.spans))
        elif call.entry < 0 and not base.bytes:
            problem = None if state in (b"", SIGN) else f"the file holds {state[:16]!r}"
        else:
            want = model.bytes[: model.end_of(whole)]
            problem = None if state == want else (
                f"not cut back to its {whole} whole entries: "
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
    context.log(f"errors: {len(points)} injections")
    run_points(tally, points, error_at_call, context.pool)
    for point in points:
        tally.note("ENOSPC from then on, ftruncate failing too" if point.cut_fails else
                   f"{point.error} {'from then on' if point.persistent else 'once'}")

    limits = context.limits()
    context.log(f"errors: {len(limits)} short writes")
    run_points(tally, [Limit(limit, model) for limit in limits],
               lambda point: short_write(point.limit), context.pool)
    tally.note("short writes (RLIMIT_FSIZE, SIGXFSZ ignored)", len(limits))


# --- item 4: random kills -----------------------------------------------------------------


def item_random(context):
    fixture, vek, tally = context.fixture, context.vek, context.tallies["random"]
    model = fixture.append_model
    names = [name for name, _ in model.entries]
    rounds = 2000 if context.full else 200

    # How long a run takes with nothing to add, and with everything: a run
    # from a torn state lasts about in proportion to what it has left to add.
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
        left = 1 - len(state) / len(model.bytes)
        return idle + left * busy

    context.log(f"random: {rounds} rounds, kills within {window(b'') * 1000:.1f} ms "
                f"of the start of a run from an empty file")

    # Two chains at most: with more threads a sleeping one wakes late for the
    # interpreter lock, and the kills would mostly land after the run.
    chains = max(1, min(context.jobs, 2))
    rng = context.rng("random")
    seeds = [rng.randrange(2**32) for _ in range(chains)]

    def chain(number):
        # Each chain goes on from what the previous kill left, so later kills
        # also land in runs that start by cutting a torn tail.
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
            tally.note("killed" if process.returncode == -signal.SIGKILL else "finished first")
            label = f"round {round_number}"
            if process.returncode not in (0, -signal.SIGKILL):
                failures.append(f"{label}: {Result(process.returncode, out, err).describe()}")
                state = b""
                continue
            after = read(archive)
            problem = check_torn(after, model, had, exact=False)
            if problem:
                failures.append(f"{label}, starting from {len(state)} bytes: {problem}")
                state = b""
                continue
            write(follow, after)
            problem = complete(vek, tally, follow, model, names, "the follow-up run")
            if problem:
                failures.append(f"{label}: {problem}")
            state = b"" if after == model.bytes else after
        return failures

    tally.points += rounds
    for failures in context.pool.map(chain, range(chains)):
        tally.failures += [f"random: {failure}" for failure in failures]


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

    def log(self, text):
        print(text, flush=True)

    def rng(self, purpose):
        """A generator of its own per purpose, so that running one item alone
        tries the same points as running them all."""
        return random.Random(f"{self.seed}/{purpose}")

    def limits(self):
        if self.size_limits is None:
            self.size_limits = fsize_points(self.fixture.append_model, self.full,
                                            self.rng("limits"))
        return self.size_limits


def figures(item, tally, seconds):
    lines = [f"  {item:7} {tally.points:7} points {tally.runs:8} vek runs "
             f"{len(tally.failures):5} failures {seconds:8.1f} s"]
    lines += [f"          {count:7}  {key}" for key, count in sorted(tally.notes.items())]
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
    if {"crash", "errors"} & set(items):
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
                       "random": item_random}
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
