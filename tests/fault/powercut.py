#!/usr/bin/env python3
"""Power-cut sweep of vek's appends: every state a power loss can leave.

Each workload runs vek under strace, which records every write, cut and sync
that the run makes to the archive (pwrite64 with its bytes, write at the
descriptor's offset, copy_file_range from its source file, ftruncate,
fdatasync, fsync; sync_file_range only starts the write-back and promises
nothing). The record is replayed on the archive as it was before the run and
cut into sync epochs at each completed fdatasync or fsync. A power cut in an
epoch leaves the file as it was after the last completed sync, except that
each 4 KiB page of the file that the epoch wrote is kept, holding the latest
bytes written to it, or lost, reading as what was durable there (zeros past
the durable size); a page is never torn. The file's size is anywhere from
the durable size to the written one, at a page boundary or at the end of one
of the epoch's writes, and a cut in the epoch adds the sizes before and after
it. From each epoch the sweep takes every prefix of its pages kept, each page
alone lost, every size with all pages kept, none, or those below it, and
seeded random subsets (a sample of each without --full); an epoch of few
pages and sizes is taken whole, every subset with every size. Two choices
that leave the same bytes count once. Each state is checked:

  - `vek -d -o STATE .` exits 0, writes nothing on standard output, leaves
    the file as it is, and says on standard error exactly that the next
    append cuts the unfinished append, when the state ends in one;
  - `vek -c -o STATE NEW` exits 0, says exactly that it cut those bytes (or
    nothing) and leaves the whole entries of the state followed by NEW;
  - the whole entries of the state are those of the earlier runs, byte for
    byte, followed by none of the cut run's entries or by all of them, and by
    all of them once the run may have exited 0, after its last sync;
  - `unvek -t STATE` then says the archive is whole, with the right counts.

The tests' own reader (tests/support/vekformat.py) judges the states: a
record whose data size carries the mark of an unfinished run (top byte 0xFF,
not all eight) ends the entries, and all that follows is an unfinished
append; any other tail is judged as the reader judges it.

Workloads (--workload NAME, repeatable): `small`, 40 files of 1 to 8 KiB
after an archive that ends 6 bytes before a page boundary, so that the first
record lies across two pages; `streamed`, files of 1 MiB + 5 (through vek's
buffer) and 3 MiB (its data on a page boundary: copy_file_range) among small
ones, the first record a streamed one; `archives`, vek archives of 60, 300
and 500 entries stored as files; `tail`, after what a run killed before its
second sync leaves (a marked record and whole entries: the run cuts it with
ftruncate); `old tail`, after an unmarked entry cut inside its data; `series`,
the last of four xargs-like runs into one archive, one of which appends
nothing; `first`, the first run into an empty file, which it signs.

Each run that appends must sync at most three times; a run that appends
nothing, and -d, write, cut and sync nothing. The mutations take one sync out
of the cut run's record (the first, the one before the mark is taken off, the
last) and show that the same checks then find states that break them.

    python3 tests/fault/powercut.py --vek build/vek/vek               # the CI sample
    python3 tests/fault/powercut.py --vek build/vek/vek --full        # every state
    python3 tests/fault/powercut.py --mutations                       # the mutations only

Everything happens in a fresh directory under TMPDIR (/tmp by default),
removed at the end unless --keep is given; a state that fails is kept in a
directory of its own, whose path is printed. The exit status is 1 when any
check failed or any mutation went unnoticed.
"""

import argparse
import concurrent.futures
import contextlib
import multiprocessing
import os
import random
import re
import signal
import sys
import tempfile
import time
from dataclasses import dataclass, field

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vekformat import (DAMAGE, RECORD, SIGN, UNFINISHED_APPEND, cut_warning, encode,  # noqa: E402
                       entry, left_by_signing, unfinished_warning, walk)
import runs  # noqa: E402
from runs import read, write  # noqa: E402

PAGE = 4096
DEFAULT_SEED = 4099
# Calls that put bytes into the archive or cut it, those that make it durable,
# the write-back hint, and those that move a descriptor's offset, which a
# plain write starts from. A call on the archive that the replay does not
# know stops the workload rather than being passed over.
WRITES = ("write", "pwrite64", "writev", "pwritev", "pwritev2", "copy_file_range", "sendfile",
          "fallocate")
SYNCS = ("fdatasync", "fsync")
TRACED = (*WRITES, "ftruncate", *SYNCS, "sync_file_range", "openat", "lseek", "read")
# Every byte of a string in full, as \xNN: no data can look like an argument.
STRACE_OPTIONS = ("-f", "-qq", "-X", "raw", "-y", "-xx", "-s", str(1 << 26))
# strace pads the result into a column, also after a call it resumed.
CALL = re.compile(r"^(?:\d+\s+)?(\w+)\((.*)\)\s+= (-?\d+)")
DESCRIPTOR = re.compile(r"^(\d+)(?:<((?:\\x[0-9a-f]{2})*)>)?$")
OFFSET = re.compile(r"^\[(\d+)(?: => \d+)?\]$")
NEW_NAME = "added after the cut"
# The most states an epoch may give for all of them to be taken.
EXHAUSTIVE_SAMPLE, EXHAUSTIVE_FULL = 64, 4096


# --- what the state holds, as vek must read it ------------------------------------


class ZeroRuns(bytes):
    """Bytes whose search for a pair of zero bytes passes over the inside of
    runs of zeros. The reader's search for whole entries takes every offset
    two bytes before such a pair as a possible record, but one that lies
    inside a run of zeros has a name length of 0 and begins no entry; passing
    over those gives the same answer without trying each of the megabytes of
    zeros that lost pages leave."""

    def find(self, sub, start=0, *rest):
        if sub != b"\0\0" or rest:
            return super().find(sub, start, *rest)
        while True:
            pair = super().find(sub, start)
            if pair < 2 or self[pair - 2:pair] != b"\0\0":
                return pair
            following = NONZERO.search(self, pair)
            if following is None:
                return -1
            start = following.start()


NONZERO = re.compile(rb"[^\0]")


def judge(archive):
    """What the reader makes of `archive`: its whole entries, and whether
    what follows is nothing, an unfinished append (a run's mark and all
    after it among them) or damage."""
    return walk(ZeroRuns(archive))


def outcome(archive, found, committed):
    """What a state that passed was, for the figures."""
    run = "the run whole" if committed else "none of the run"
    if found.tail != UNFINISHED_APPEND:
        return run + ", nothing to cut"
    tail = archive[found.end:]
    if len(tail) < RECORD:
        kind = "a short record"
    elif found.run_marked:
        kind = "a marked record"
    elif tail.count(0) == len(tail):
        kind = "zeros"
    else:
        kind = "an unmarked torn entry"
    return f"{run}, {kind} cut"


@dataclass
class Passed:
    """A state that passed every check, and what it was."""

    what: str


def unvek_summary(entries):
    """What `unvek -t` says of a whole archive of these (name, data) pairs."""
    count, size = len(entries), sum(len(data) for _, data in entries)
    return ("%d %s, %d %s\nthe archive is whole\n" % (
        count, "entry" if count == 1 else "entries",
        size, "byte" if size == 1 else "bytes")).encode()


def entries_bytes(entries):
    return b"".join(entry(name, data) for name, data in entries)


# --- the trace and its replay -------------------------------------------------------


class Broken(Exception):
    """A workload could not be set up or traced as planned; it stops there."""


@dataclass
class Op:
    kind: str  # "write", "truncate" or "sync"
    call: str  # the system call and its number among the calls of that name
    offset: int = 0  # of a write; the new length of a truncation
    data: bytes = b""


def unhex(text):
    return bytes.fromhex(text.replace("\\x", ""))


def split_arguments(text):
    """The arguments of a traced call: strings are all \\xNN escapes, so no
    comma hides inside one, and only copy_file_range has brackets."""
    return [part.strip() for part in text.split(", ")]


def parse_trace(lines, archive):
    """The operations a traced run made on `archive`, in the order they
    ended, with the bytes of every write; a call the replay cannot model
    raises Broken."""
    positions, ops, counts = {}, [], {}
    for line in runs.joined_calls(lines):
        call = CALL.match(line)
        if not call:
            continue
        name, arguments, answer = call.group(1), call.group(2), int(call.group(3))
        counts[name] = counts.get(name, 0) + 1
        label = f"{name} #{counts[name]}"
        if answer < 0:
            if name in WRITES or name in SYNCS or name == "ftruncate":
                raise Broken(f"{label} failed in a clean run: {line[:200]}")
            continue
        if name == "openat":
            positions[answer] = 0
            continue
        if name == "sync_file_range":
            continue  # starts the write-back; nothing is durable by it
        if name in SYNCS:
            ops.append(Op("sync", label))
            continue
        quoted = arguments.find('"')
        if quoted >= 0:
            # The string is taken whole before the rest is split.
            closing = arguments.index('"', quoted + 1)
            if arguments[closing + 1:].startswith("..."):
                raise Broken(f"{label}: strace cut the string short")
            data = unhex(arguments[quoted + 1:closing])
            fields = split_arguments(arguments[:quoted] + "S" + arguments[closing + 1:])
        else:
            data, fields = b"", split_arguments(arguments)
        descriptor = DESCRIPTOR.match(fields[0])
        fd = int(descriptor.group(1)) if descriptor else None
        if name == "lseek":
            positions[fd] = answer
        elif name == "read":
            positions[fd] = positions.get(fd, 0) + answer
        elif name == "write":
            at = positions.get(fd, 0)
            positions[fd] = at + answer
            ops.append(Op("write", label, at, data[:answer]))
        elif name == "pwrite64":
            ops.append(Op("write", label, int(fields[3]), data[:answer]))
        elif name == "ftruncate":
            ops.append(Op("truncate", label, int(fields[1])))
        elif name == "copy_file_range":
            source, target = DESCRIPTOR.match(fields[0]), DESCRIPTOR.match(fields[2])
            if not target or os.path.realpath(unhex(target.group(2) or "")) != \
                    os.path.realpath(os.fsencode(archive)):
                continue  # a copy out of the archive writes nothing to it
            source_at, target_at = OFFSET.match(fields[1]), OFFSET.match(fields[3])
            if not (source and source_at and target_at):
                raise Broken(f"{label} without offsets or a source path: {line[:200]}")
            # The bytes the kernel copied are the source's there; the fixtures
            # do not change while they are traced.
            with open(unhex(source.group(2)), "rb") as copied:
                copied.seek(int(source_at.group(1)))
                data = copied.read(answer)
            if len(data) != answer:
                raise Broken(f"{label} copied {answer} bytes, the source holds {len(data)}")
            ops.append(Op("write", label, int(target_at.group(1)), data))
        else:
            raise Broken(f"{label} is not modelled: {line[:200]}")
    return ops, counts


def apply(image, op):
    """Applies one write or truncation to `image`, a bytearray."""
    if op.kind == "write":
        if op.offset > len(image):
            image.extend(bytes(op.offset - len(image)))
        image[op.offset:op.offset + len(op.data)] = op.data
    elif op.kind == "truncate":
        if op.offset < len(image):
            del image[op.offset:]
        else:
            image.extend(bytes(op.offset - len(image)))


def pages_of(start, end):
    return range(start // PAGE, (end + PAGE - 1) // PAGE)


@dataclass
class Epoch:
    """The operations between two completed syncs, and what they leave."""

    number: int  # from 1
    label: str
    durable: bytes  # the file after the last completed sync
    written: bytes  # after the epoch's operations
    pages: list  # the pages the epoch wrote or cut, in order
    sizes: list  # the sizes a power cut may leave
    differs: set  # the pages whose latest bytes are not the durable ones
    # After the run's last sync: the run may have exited 0 already, so all
    # of its entries must be there.
    exited: bool
    ops: list = field(default_factory=list)

    def build(self, kept, size):
        """The file a power cut leaves with the pages `kept` and `size` bytes."""
        state = bytearray(self.durable[:size])
        state.extend(bytes(size - len(state)))
        for page in kept:
            start = page * PAGE
            if start >= size:
                continue
            end = min(start + PAGE, size)
            latest = self.written[start:end]
            state[start:end] = latest + bytes(end - start - len(latest))
        return bytes(state)


def epochs_of(before, ops):
    """Cuts `ops`, replayed from the durable file `before`, into sync epochs."""
    epochs, durable, pending = [], bytes(before), []
    syncs = [op for op in ops if op.kind == "sync"]

    def close(exited, sync):
        image = bytearray(durable)
        # The sizes the file had along the epoch bound those a cut may leave;
        # a write's end is one of them only where it lies within the bounds.
        pages, sizes, ends = set(), {len(durable)}, set()
        for op in pending:
            if op.kind == "write":
                pages.update(pages_of(op.offset, op.offset + len(op.data)))
                ends.add(op.offset + len(op.data))
            else:
                # The pages past the new end read as zeros if the cut is kept.
                pages.update(pages_of(*sorted((len(image), op.offset))))
                sizes.add(len(image))
            apply(image, op)
            sizes.add(len(image))
        low, high = min(sizes), max(sizes)
        sizes.update(end for end in ends if low <= end <= high)
        sizes.update(range((low + PAGE - 1) // PAGE * PAGE, high + 1, PAGE))
        written = bytes(image)
        differs = {page for page in pages
                   if written[page * PAGE:(page + 1) * PAGE].ljust(PAGE, b"\0")
                   != durable[page * PAGE:(page + 1) * PAGE].ljust(PAGE, b"\0")}
        number = len(epochs) + 1
        if sync is not None:
            label = f"up to {sync.call}"
            if number > 1:
                label = f"after {syncs[number - 2].call}, " + label
        elif syncs:
            label = f"after {syncs[-1].call}, the last sync"
        else:
            label = "with no sync at all"
        epochs.append(Epoch(number, label, durable, written, sorted(pages), sorted(sizes), differs,
                            exited, list(pending)))
        return written

    for op in ops:
        if op.kind == "sync":
            durable = close(False, op)
            pending = []
        else:
            pending.append(op)
    close(True, None)
    return epochs


# --- the states of an epoch -----------------------------------------------------------


def spread(items, count, rng):
    """Up to `count` of `items`: the first two, the last two and a seeded
    sample of the rest."""
    items = list(items)
    if count is None or len(items) <= count:
        return items
    ends = items[:2] + items[-2:]
    middle = items[2:-2]
    return ends + rng.sample(middle, max(0, min(len(middle), count - len(ends))))


@dataclass
class State:
    workload: "Workload"
    epoch: Epoch
    kept: tuple
    size: int
    how: str  # which kind of choice made it

    def describe(self):
        epoch = self.epoch
        return (f"{self.workload.name}: epoch {epoch.number} ({epoch.label}), {self.how}: "
                f"of the pages {ranges(epoch.pages)} written, {ranges(self.kept)} kept; "
                f"size {self.size} (durable {len(epoch.durable)}, written {len(epoch.written)})")


def ranges(pages):
    if not pages:
        return "none"
    parts, start = [], None
    pages = sorted(pages)
    for number, page in enumerate(pages):
        if start is None:
            start = page
        if number + 1 == len(pages) or pages[number + 1] != page + 1:
            parts.append(str(start) if start == page else f"{start}-{page}")
            start = None
    return ",".join(parts)


def states_of(workload, epoch, full, rng):
    """The states a power cut in `epoch` may leave, as chosen; two choices
    that give the same bytes count once."""
    pages, sizes = epoch.pages, epoch.sizes
    low, high = sizes[0], sizes[-1]
    written, durable = len(epoch.written), len(epoch.durable)
    chosen, seen = [], set()

    def add(kept, size, how):
        kept = tuple(sorted(kept))
        # Only pages inside the file whose bytes change tell states apart.
        key = (size, tuple(page for page in kept if page * PAGE < size and page in epoch.differs))
        if key not in seen:
            seen.add(key)
            chosen.append(State(workload, epoch, kept, size, how))

    def clamp(size):
        return min(max(size, low), high)

    limit = (lambda count: None) if full else (lambda count: count)
    # An epoch of few pages and sizes is taken whole: every subset with every size.
    if 2 ** len(pages) * len(sizes) <= (EXHAUSTIVE_FULL if full else EXHAUSTIVE_SAMPLE):
        for subset in range(2 ** len(pages)):
            kept = [page for bit, page in enumerate(pages) if subset >> bit & 1]
            for size in sizes:
                add(kept, size, "every subset")
        return chosen
    # The pages reach the device in the order they were written, and the size
    # follows them or not.
    for count in spread(range(len(pages) + 1), limit(16), rng):
        kept = pages[:count]
        reach = clamp((kept[-1] + 1) * PAGE) if kept else durable
        for size in {written, high, reach, clamp(durable)} if full else {written, reach}:
            add(kept, size, f"the first {count} pages")
    # Any one page may be the one left behind.
    for page in spread(pages, limit(8), rng):
        for size in {written, high}:
            add([each for each in pages if each != page], size, f"page {page} lost")
    # Every size, with all pages, none, or those below it.
    for size in spread(sizes, limit(12), rng):
        add(pages, size, "all pages")
        add([], size, "no page")
        add([page for page in pages if page * PAGE < size], size, "the pages below the size")
    for _ in range((24 + 2 * len(pages)) if full else 6):
        density = rng.random()
        kept = [page for page in pages if rng.random() < density]
        add(kept, rng.choice(sizes), "a random subset")
    return chosen


# --- the fixture and the workloads -----------------------------------------------------


@dataclass
class Run:
    names: list
    before: bytes = b""  # the archive before the run
    after: bytes = b""
    ops: list = field(default_factory=list)
    counts: dict = field(default_factory=dict)
    result: runs.Result = None


@dataclass
class Workload:
    name: str
    what: str
    base: bytes  # the durable archive the first run starts from
    runs: list  # the names of each run, in order; the last is the one cut
    prior: list = None  # the whole entries before the cut run
    appended: list = None  # the entries the cut run appends
    traced: list = None  # Run, one per run
    epochs: list = None


class Fixture:
    """The files the workloads store, under `files`, and the workloads."""

    def __init__(self, root, vek, rng):
        self.files = os.path.join(root, "files")
        self.vek = vek
        self.rng = rng
        self.contents = {}
        os.makedirs(self.files)
        self.file(NEW_NAME, rng.randbytes(1000))

    def file(self, name, data):
        path = os.path.join(self.files, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        write(path, data)
        self.contents[name] = data
        return name

    def smalls(self, prefix, count):
        return [self.file(f"{prefix}/{number:02d}",
                          self.rng.randbytes(self.rng.randint(1024, 8192)))
                for number in range(count)]

    def archive_of(self, names):
        """The archive vek makes of `names` in an empty file, checked against
        the reader's encoding of them."""
        path = os.path.join(self.files, ".made.vek")
        write(path, b"")
        done = runs.run([self.vek, "-o", path, "-c", *names], cwd=self.files)
        made = read(path)
        os.unlink(path)
        want = encode([(os.fsencode(name), self.contents[name]) for name in names])
        if done.status != 0 or done.out or done.err or made != want:
            raise Broken(f"vek did not make the archive of {len(names)} files: {done.describe()}")
        return made

    def sized_to(self, prefix, names, end, sizes):
        """Files named `prefix`/NN of `sizes`, the last one sized so that an
        archive of `names` and them ends at `end`."""
        taken = len(SIGN) + sum(RECORD + len(name) + len(self.contents[name]) for name in names)
        made = []
        for number, size in enumerate(sizes):
            name = f"{prefix}/{number:02d}"
            if number == len(sizes) - 1:
                size = end - taken - RECORD - len(name)
            made.append(self.file(name, self.rng.randbytes(size)))
            taken += RECORD + len(name) + size
        return made

    def workloads(self):
        rng = self.rng
        made = []

        # The archive ends 6 bytes before a page boundary, so the first
        # record of the run lies across two pages, and the byte that takes
        # the mark off lies in the second.
        base = self.sized_to("base", [], 2 * PAGE - 6, [900, 1500, 700, 2000, 0])
        made.append(Workload("small", "40 files of 1 to 8 KiB in a few batches",
                             self.archive_of(base), [self.smalls("batch", 40)]))

        # Streamed first, so that the marked record is a streamed one; the
        # 3 MiB file's data begin on a page boundary, which the kernel copies,
        # the other one's do not, which goes through vek's buffer.
        start = self.archive_of(base[:3])
        one = self.file("stream/one MiB and 5", rng.randbytes((1 << 20) + 5))
        middle = self.smalls("stream/before", 4)
        three_name = "stream/three MiB"
        reach = len(start) + sum(RECORD + len(name) + len(self.contents[name])
                                 for name in [one, *middle])
        gap = -(reach + 2 * RECORD + len("stream/pad") + len(three_name)) % PAGE
        pad = self.file("stream/pad", rng.randbytes(gap + PAGE))
        three = self.file(three_name, rng.randbytes(3 << 20))
        made.append(Workload("streamed", "1 MiB + 5 and 3 MiB streamed among small files", start,
                             [[one, *middle, pad, three, *self.smalls("stream/after", 3)]]))

        # vek archives of many small entries, stored as files: whole entries
        # inside the data of a cut run. The first is too large to wait for
        # others, so the marked record is one written with its data at once.
        parts = [self.file(f"parts/{number:03d}", rng.randbytes(rng.randint(200, 3000)))
                 for number in range(500)]
        stored = [self.file(f"stored/{label}.vek", self.archive_of(parts[:count]))
                  for label, count in (("a hundred KiB", 60), ("half a MiB", 300),
                                       ("nearly a MiB", 500))]
        made.append(Workload("archives", "vek archives of 60, 300 and 500 entries as files", start,
                             [[stored[0], *self.smalls("stored-with", 3), *stored[1:]]]))

        # A run killed after its bytes were written, before the sync that
        # comes before the mark is taken off: the marked record and whole
        # entries after it, which the next run cuts.
        killed = self.smalls("killed", 12)
        tail = self.killed_run(start, killed)
        made.append(Workload("tail", "after a killed run's unfinished tail of 12 entries", tail,
                             [[*killed, *self.smalls("after-kill", 5)]]))

        # A one-piece entry cut inside its data and no mark before it, as a
        # kill left it in earlier versions: the cut run's first record goes
        # where that record lies, and a lost page there brings it back.
        torn = self.file("torn/an earlier entry", rng.randbytes(6000))
        before = [*base[:3], torn]
        made.append(Workload("old tail", "after an unmarked entry cut 2000 bytes into its data",
                             self.archive_of(before)[:len(start) + RECORD + len(torn) + 2000],
                             [[torn, *self.smalls("after-old", 8)]]))

        # xargs splitting one list over several runs into a new archive,
        # with one run of names that are all held already.
        series = self.smalls("series", 36)
        made.append(Workload("series", "the last of four xargs-like runs into one archive", b"",
                             [series[:12], series[12:24], series[:12], series[24:]]))

        # The first run into an empty file, which it signs.
        made.append(Workload("first", "the first run into an empty file, which it signs", b"",
                             [self.smalls("first", 10)]))
        return made

    def killed_run(self, start, names):
        path = os.path.join(self.files, ".killed.vek")
        write(path, start)
        runs.run([*runs.strace(path=path, injections=("fdatasync:signal=SIGKILL:when=2",)),
                  self.vek, "-o", path, "-c", *names], cwd=self.files)
        state = read(path)
        os.unlink(path)
        found = judge(state)
        if not found.run_marked or found.end != len(start) \
                or len(state) != len(start) + len(entries_bytes(
                    [(os.fsencode(name), self.contents[name]) for name in names])):
            raise Broken(f"the killed run left {len(state)} bytes, not an unfinished run after "
                         f"{len(start)}")
        return state


# --- running vek -------------------------------------------------------------------------


class Scratch:
    """One directory per worker process, so that concurrent states never meet."""

    def __init__(self, root):
        self.root = root
        self.directories = {}

    def path(self, leaf):
        worker = os.getpid()
        if worker not in self.directories:
            self.directories[worker] = tempfile.mkdtemp(prefix="worker-", dir=self.root)
        return os.path.join(self.directories[worker], leaf)


def traced(vek, files, archive, arguments, log):
    """Runs vek on `archive` under strace; the result and what the run did to
    the archive."""
    done = runs.run([*runs.strace(log=log, path=archive, trace=TRACED, options=STRACE_OPTIONS),
                     vek, "-o", archive, *arguments], cwd=files)
    with open(log, encoding="ascii", errors="replace") as lines:
        ops, counts = parse_trace(lines, archive)
    return done, ops, counts


def replayed(before, ops):
    image = bytearray(before)
    for op in ops:
        apply(image, op)
    return bytes(image)


# What the worker processes check: forked from the sweep once its states are
# chosen, they find them here, and are sent only the number of each.
CHECKING = None


def check_in_worker(number):
    sweep, states, keep = CHECKING
    try:
        return sweep.check(states[number], keep)
    except Exception as error:  # noqa: BLE001 - reported as the state's failure
        return f"the check itself failed: {error!r}", None, None


class Sweep:
    def __init__(self, options, root, fixture):
        self.vek, self.unvek = options.vek, options.unvek
        self.full, self.seed, self.jobs = options.full, options.seed, max(1, options.jobs)
        self.root, self.fixture = root, fixture
        self.scratch = Scratch(root)
        self.failed_directory = os.path.join(root, "failed") if options.keep else None
        self.kept_states = 0
        self.total = 0
        self.notes = {}

    def rng(self, purpose):
        return random.Random(f"{self.seed}/{purpose}")

    def entries(self, names):
        return [(os.fsencode(name), self.fixture.contents[name]) for name in names]

    def prepare(self, workload):
        """Runs the workload's runs under strace, checks what each did, and
        cuts the last one's record into epochs; what was wrong with the runs
        that does not keep the states from being checked."""
        archive = os.path.join(self.root, f"{workload.name}.vek")
        log = os.path.join(self.root, f"{workload.name}.trace")
        write(archive, workload.base)
        workload.traced, problems = [], []
        for number, names in enumerate(workload.runs, 1):
            run = Run(names, before=read(archive))
            found = judge(run.before)
            held = found.names()
            adds = [name for name in dict.fromkeys(names) if os.fsencode(name) not in held]
            run.result, run.ops, run.counts = traced(self.vek, self.fixture.files, archive,
                                                     ["-c", *names], log)
            run.after = read(archive)
            label = f"{workload.name}: run {number} of {len(workload.runs)}"
            path = os.fsencode(archive)
            said = b""
            if found.tail == UNFINISHED_APPEND:
                said = cut_warning(path, found) if adds else unfinished_warning(path, found)
            if run.result.status != 0 or run.result.out or run.result.err != said:
                raise Broken(f"{label}: {run.result.describe()}; expected status 0"
                             + (f" and only {said!r}" if said else ", no output"))
            base = run.before[:found.end] if adds else run.before
            if not run.before:
                base = SIGN  # an empty file is signed
            want = base + entries_bytes(self.entries(adds))
            if run.after != want:
                raise Broken(f"{label} left {len(run.after)} bytes, not the {len(want)} expected; "
                             f"first difference at {runs.differs_at(run.after, want)}")
            if replayed(run.before, run.ops) != run.after:
                raise Broken(f"{label}: the replay of the trace does not give the archive")
            syncs = sum(op.kind == "sync" for op in run.ops)
            if syncs > 3 or (not adds and run.ops):
                problems.append(f"{label} appends {len(adds)} files with {syncs} syncs and "
                                f"{len(run.ops)} writes, cuts and syncs in all")
            workload.traced.append(run)
            if number == len(workload.runs):
                workload.prior = found.whole(run.before)
                workload.appended = self.entries(adds)
        last = workload.traced[-1]
        workload.epochs = epochs_of(last.before, last.ops)
        return problems + self.quiet_runs(workload, archive, log)

    def quiet_runs(self, workload, archive, log):
        """-d, and a run of names all held, on the archive the runs left and,
        when that is not empty, on the one they started from: neither writes,
        cuts or syncs anything, nor changes a byte. What went wrong."""
        problems = []
        for state in {workload.base, workload.traced[-1].after}:
            if not state:
                continue
            found = judge(state)
            said = unfinished_warning(os.fsencode(archive), found) \
                if found.tail == UNFINISHED_APPEND else b""
            held = [os.fsdecode(name) for name in found.names()] or ["."]
            for arguments in (["-d", "."], ["-c", *held]):
                write(archive, state)
                done, _, counts = traced(self.vek, self.fixture.files, archive, arguments, log)
                changes = {name: count for name, count in counts.items()
                           if name in (*WRITES, *SYNCS, "ftruncate", "sync_file_range")}
                if done.status != 0 or done.out or done.err != said or changes \
                        or read(archive) != state:
                    problems.append(f"{workload.name}: vek {arguments[0]} on {len(state)} bytes: "
                                    f"{done.describe()}; calls that write or sync: "
                                    f"{changes or 'none'}; the file "
                                    + ("unchanged" if read(archive) == state else "changed"))
        return problems

    def check(self, state, keep):
        """What failed (None when nothing did), the state's bytes when it
        failed and `keep` is set, and what the state was when it passed."""
        data = state.epoch.build(state.kept, state.size)
        archive = self.scratch.path("state.vek")
        try:
            problem = self.check_bytes(state, data, archive)
        finally:
            # Removed before the kernel writes it out: the next state is a
            # new file, not this one truncated and written over.
            with contextlib.suppress(FileNotFoundError):
                os.unlink(archive)
        if isinstance(problem, Passed):
            return None, None, problem.what
        return problem, data if keep else None, None

    def check_bytes(self, state, data, archive):
        workload = state.workload
        path = os.fsencode(archive)
        write(archive, data)
        # An empty file is an empty archive, which vek signs when it opens
        # it; so are the zeros a power cut leaves of a file being signed.
        opened = SIGN + data[len(SIGN):] if not data or left_by_signing(data) else data
        found = judge(opened)
        if found.tail == DAMAGE or not found.signed:
            done = self.run_vek(archive, ["-d", "."])
            what = (f"damage: {found.finding} at offset {found.end}" if found.signed
                    else f"{len(data)} bytes that do not begin with the signature")
            return f"the reader finds {what}; -d: {done.describe()}"
        problem = self.entries_problem(found.whole(opened), workload, state.epoch.exited)
        if problem:
            return problem
        said = unfinished_warning(path, found) if found.tail == UNFINISHED_APPEND else b""
        done = self.run_vek(archive, ["-d", "."])
        if done.status != 0 or done.out or done.err != said:
            return f"-d: {done.describe()}; expected status 0" + (
                f" and only {said!r}" if said else ", no output")
        if read(archive) != opened:
            return "-d changed the file"
        said = cut_warning(path, found) if found.tail == UNFINISHED_APPEND else b""
        done = self.run_vek(archive, ["-c", NEW_NAME])
        if done.status != 0 or done.out or done.err != said:
            return f"-c {NEW_NAME!r}: {done.describe()}; expected status 0" + (
                f" and only {said!r}" if said else ", no output")
        after = read(archive)
        new = (os.fsencode(NEW_NAME), self.fixture.contents[NEW_NAME])
        want = opened[:found.end] + entry(*new)
        if after != want:
            return (f"-c {NEW_NAME!r} left {len(after)} bytes, expected {len(want)}; first "
                    f"difference at offset {runs.differs_at(after, want)}")
        done = runs.run([self.unvek, "-t", archive], cwd=self.fixture.files)
        summary = unvek_summary(found.whole(opened) + [new])
        if done.status != 0 or done.out != summary or done.err:
            return (f"unvek -t after the append: {done.describe()}; "
                    f"expected status 0 and {summary!r}")
        return Passed(outcome(opened, found, len(found.entries) > len(workload.prior)))

    @staticmethod
    def entries_problem(whole, workload, exited):
        """None when the whole entries are those of the earlier runs and none
        or all of the cut run's (all once it may have exited 0)."""
        prior, appended = workload.prior, workload.appended
        for number, want in enumerate(prior):
            if number >= len(whole) or whole[number] != want:
                return (f"entry {number} of the {len(prior)} of earlier runs, {want[0]!r}, is "
                        f"lost or changed; the state holds {len(whole)} whole entries")
        ours = whole[len(prior):]
        for number, got in enumerate(ours):
            if number >= len(appended) or got != appended[number]:
                return f"the run's entry {number}, {got[0]!r}, is not the one it appended"
        if len(ours) == len(appended) or (not ours and not exited):
            return None
        if exited:
            return (f"holds {len(ours)} of the run's {len(appended)} entries after its last "
                    f"sync, when the run may have exited 0")
        return f"holds {len(ours)} of the run's {len(appended)} entries: neither none nor all"

    def run_vek(self, archive, arguments):
        return runs.run([self.vek, "-o", archive, *arguments], cwd=self.fixture.files)

    def keep(self, state, data):
        """Keeps a failing state's bytes in a directory that outlives the sweep."""
        if self.failed_directory is None:
            self.failed_directory = tempfile.mkdtemp(prefix="vek-powercut-failed-")
        os.makedirs(self.failed_directory, exist_ok=True)
        self.kept_states += 1
        leaf = f"{state.workload.name}-epoch{state.epoch.number}-{self.kept_states}.vek"
        path = os.path.join(self.failed_directory, leaf)
        write(path, data)
        return path

    def sweep(self, workload, epochs, purpose, keep_failures):
        """Checks the states of `epochs`; the states and their failures."""
        rng = self.rng(f"{workload.name}/{purpose}")
        states = []
        for epoch in epochs:
            states += states_of(workload, epoch, self.full, rng)
        global CHECKING
        CHECKING = (self, states, keep_failures)
        failures, notes = [], self.notes.setdefault(workload.name, {})
        context = multiprocessing.get_context("fork")
        with concurrent.futures.ProcessPoolExecutor(self.jobs, mp_context=context) as pool:
            checked = pool.map(check_in_worker, range(len(states)),
                               chunksize=max(1, len(states) // (self.jobs * 8)))
            for state, (problem, data, what) in zip(states, checked):
                if problem:
                    where = f" [kept in {self.keep(state, data)}]" if data is not None else ""
                    failures.append(f"{state.describe()}: {problem}{where}")
                elif keep_failures:
                    notes[what] = notes.get(what, 0) + 1
        CHECKING = None
        return states, failures


# --- the mutations ------------------------------------------------------------------------

MUTATIONS = (
    ("no sync before the mark goes", "the second of three syncs taken out (epochs 2 and 3 merged)",
     lambda syncs: syncs[-2]),
    ("no final sync", "the last sync taken out (status 0 while the mark is not off on the device)",
     lambda syncs: syncs[-1]),
    ("no first sync", "the first sync taken out (epochs 1 and 2 merged)", lambda syncs: syncs[0]),
)


def mutated(workload, pick):
    """The epoch that differs from the real run's once one sync is taken out
    of the cut run's record: the one that sync ended, which now runs on to
    the next sync or to the end of the run."""
    run = workload.traced[-1]
    syncs = [op for op in run.ops if op.kind == "sync"]
    if len(syncs) != 3:
        raise Broken(f"{workload.name}: the cut run has {len(syncs)} syncs, not 3")
    dropped = pick(syncs)
    epochs = epochs_of(run.before, [op for op in run.ops if op is not dropped])
    return [epochs[syncs.index(dropped)]]


# --- driver ---------------------------------------------------------------------------------


def sweep_workload(sweep, workload, options, caught):
    """Traces the workload, checks the states of the cut run and of each
    mutation of its trace; the failures."""
    started = time.monotonic()
    try:
        failures = sweep.prepare(workload)
    except Broken as broken:
        return [f"{workload.name}: stopped: {broken}"]
    run = workload.traced[-1]
    calls = ", ".join(f"{count} {name}" for name, count in sorted(run.counts.items())
                      if name in WRITES or name in SYNCS or name == "ftruncate")
    shape = "; ".join(f"{len(epoch.ops)} writes and cuts on {len(epoch.pages)} pages, "
                      f"{len(epoch.sizes)} sizes" for epoch in workload.epochs)
    print(f"{workload.name} ({workload.what}): {len(workload.prior)} entries before, "
          f"{len(workload.appended)} appended with {calls}; epochs: {shape}", flush=True)
    if not options.mutations:
        states, found = sweep.sweep(workload, workload.epochs, "sweep", True)
        failures += found
        sweep.total += len(states)
        print(f"  {len(states)} states, {len(found)} failures, "
              f"{time.monotonic() - started:.1f} s", flush=True)
        for what, count in sorted(sweep.notes.get(workload.name, {}).items()):
            print(f"  {count:7}  {what}", flush=True)
    for label, _, pick in MUTATIONS:
        try:
            epochs = mutated(workload, pick)
        except Broken as broken:
            failures.append(f"mutation {label}: {broken}")
            continue
        states, found = sweep.sweep(workload, epochs, label, False)
        caught[label].append((workload.name, len(states), found))
        print(f"  mutation {label}: {len(found)} of {len(states)} states violate", flush=True)
    return failures


def mutation_summary(caught):
    """Prints what each mutation did; the failures of those never caught."""
    failures = []
    for label, what, _ in MUTATIONS:
        results = caught[label]
        missed = [name for name, _, found in results if not found]
        states = sum(count for _, count, _ in results)
        violating = sum(len(found) for _, _, found in results)
        verdict = "caught" if violating else "NOT caught"
        print(f"  mutation {label} ({what}): {verdict}, {violating} of {states} states "
              f"violate, in {len(results) - len(missed)} of {len(results)} workloads"
              + (f" (not in {', '.join(missed)})" if missed else ""))
        example = next((found[0] for _, _, found in results if found), None)
        if example:
            print(f"    for one: {example[:400]}")
        if results and not violating:
            failures.append(f"mutation {label} was not caught: every state passed")
    return failures


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--vek", default=os.path.join(here, "..", "..", "build", "vek", "vek"),
                        help="the vek binary (default: build/vek/vek of this tree)")
    parser.add_argument("--unvek",
                        default=os.path.join(here, "..", "..", "build", "unvek", "unvek"),
                        help="the unvek binary (default: build/unvek/unvek of this tree)")
    parser.add_argument("--full", action="store_true", help="every state, not the CI sample")
    parser.add_argument("--mutations", action="store_true",
                        help="only show that each mutation of the trace is caught")
    parser.add_argument("--workload", action="append",
                        help="a workload to run (repeatable; default all)")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED)
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    options = parser.parse_args()
    options.vek, options.unvek = os.path.abspath(options.vek), os.path.abspath(options.unvek)
    for binary in (options.vek, options.unvek):
        if not os.access(binary, os.X_OK):
            raise SystemExit(f"no binary at {binary}")
    runs.need("power-cut sweep", "strace", [*runs.strace(trace=("write",)), "true"])

    began = time.monotonic()
    # A termination ends the sweep like an interruption, so that the work
    # directory is still removed.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    failures, caught = [], {label: [] for label, _, _ in MUTATIONS}
    with runs.work_directory("vek-powercut-", options.keep) as root:
        fixture = Fixture(root, options.vek, random.Random(options.seed))
        workloads = fixture.workloads()
        if options.workload:
            unknown = set(options.workload) - {each.name for each in workloads}
            if unknown:
                raise SystemExit(f"no workload {', '.join(sorted(unknown))}; there are "
                                 f"{', '.join(each.name for each in workloads)}")
            workloads = [each for each in workloads if each.name in options.workload]
        sweep = Sweep(options, root, fixture)
        print(f"vek power-cut sweep: {'full' if options.full else 'CI sample'}"
              f"{', mutations only' if options.mutations else ''}, seed {options.seed}, "
              f"{sweep.jobs} jobs, {options.vek}", flush=True)
        for workload in workloads:
            failures += sweep_workload(sweep, workload, options, caught)
            # What a workload holds is not needed once it is swept.
            workload.traced = workload.epochs = None
        print("\nsummary")
        if not options.mutations:
            print(f"  {sweep.total} states of {len(workloads)} workloads checked, "
                  f"{len(failures)} failures")
        failures += mutation_summary(caught)
        print(f"  total time {time.monotonic() - began:.1f} s")
    for failure in failures[:25]:
        print(f"FAIL {failure}")
    if len(failures) > 25:
        print(f"FAIL {len(failures) - 25} more failures not shown")
    if sweep.kept_states and not options.keep:
        print(f"failing states kept in {sweep.failed_directory}")
    if failures:
        print(f"{len(failures)} checks failed")
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
