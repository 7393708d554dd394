"""The vek archive format as the test scripts read and write it, written from
the format alone and independent of vek's code, so that a mistake in vek's
walk cannot hide behind the same mistake here.

An archive is the signature "vek", then entries back to back: a 12-byte
record (u32 nameLength, u64 dataSize, little-endian), the name, the data.
`walk` finds the whole entries and says what follows the last of them:
nothing, an unfinished append (what an interrupted append leaves, and the
next append cuts off) or damage (which vek refuses to touch).

A run of vek marks the record of the first entry it appends (RUN_MARK in
the data size) until all its bytes are on the device, so a record that
carries the mark ends the walk in an unfinished append whatever follows it:
everything from the mark on was written by a run that never finished, none
of it is judged, and the next append cuts it all. Any other tail is at most
one unfinished entry, so what looks like one is damage when whole entries
run from inside it, or from inside the last whole entry, to the end of the
file: cutting it would lose them.

Scripts import it with the folder of this file on sys.path.
"""

import re
import struct
from dataclasses import dataclass, field

SIGN = b"vek"
RECORD = 12
# The longest path the system can open, so the longest name vek can write.
LONGEST_NAME = 4095
# The data size earlier versions of vek wrote while a large entry's data was
# still being copied; it keeps that meaning, and is not a run's mark.
UNFINISHED = 2**64 - 1
# The top byte of a data size, set in the first record a run appends until
# the run is done; the other seven bytes hold the entry's size.
RUN_MARK = 0xFF << 56
# vek writes an entry of at most this many data bytes in one piece, with its
# real count; larger ones go record with the size marked, data, record again
# (the run's first entry keeps the mark until the run is done).
LARGEST_ONE_PIECE = 2**20 - 1
_LARGER_THAN_ANY_FILE = 2**63

NONE, UNFINISHED_APPEND, DAMAGE = "none", "unfinished", "damage"


def record(name_length, data_size):
    return struct.pack("<IQ", name_length, data_size)


def marked(data_size):
    """`data_size` with the mark of a run that is not done."""
    return data_size | RUN_MARK


def carries_run_mark(data_size):
    return data_size & RUN_MARK == RUN_MARK and data_size != UNFINISHED


PAGE = 4096  # what a power cut keeps or loses whole


def run_mark_at(archive, at):
    """Whether the record at `at`, whose size carries the mark, is a run's: a
    name length a name can have, or zeros up to a page boundary inside the
    record, where a lost page took the name length."""
    name_length = struct.unpack_from("<I", archive, at)[0]
    if 1 <= name_length <= LONGEST_NAME:
        return True
    to_page = PAGE - at % PAGE
    return name_length == 0 and to_page < RECORD and archive[at:at + to_page].count(0) == to_page


def left_by_signing(archive):
    """Whether `archive` is what a power cut can leave of a file being signed:
    zeros, no more than a signature and a record; vek signs it again."""
    return 0 < len(archive) <= len(SIGN) + RECORD and archive.count(0) == len(archive)


def entry(name, data=b""):
    return record(len(name), len(data)) + name + data


def encode(entries):
    """The archive of (name, data) pairs in order."""
    return SIGN + b"".join(entry(name, data) for name, data in entries)


@dataclass
class Entry:
    """Where one whole entry lies in an archive."""

    name: bytes
    start: int  # its record
    data: int  # its data offset, just past the name
    end: int  # just past its data

    @property
    def size(self):
        return self.end - self.data


def layout(entries):
    """Where the (name, data) pairs of `encode(entries)` lie."""
    spans, position = [], len(SIGN)
    for name, data in entries:
        start, position = position, position + RECORD + len(name)
        spans.append(Entry(name, start, position, position + len(data)))
        position += len(data)
    return spans


@dataclass
class Walk:
    """What the walk finds in a file's bytes."""

    signed: bool = False  # the file begins with the signature
    entries: list = field(default_factory=list)  # the whole entries, in file order
    end: int = 0  # just past the last whole entry (3 when none); where the tail starts
    size: int = 0  # of the file
    tail: str = NONE  # what follows `end`: NONE, UNFINISHED_APPEND or DAMAGE
    finding: str = ""  # for DAMAGE: what is wrong with the record at `end`
    # When the walk ends before the file does: the first offset, past the
    # record of the last whole entry the walk met, from which whole entries
    # follow one another to exactly the end of the file (None when none do).
    resume: int = None
    # The record at `end` carries a run's mark: the tail is that run's, and no
    # whole entries are looked for in it.
    run_marked: bool = False
    # The name of the entry an unfinished append cut short, when its record is
    # sane and its name lies whole in the file; None otherwise.
    cut_name: bytes = None

    @property
    def tail_length(self):
        return self.size - self.end

    def whole(self, archive):
        """The (name, data) pairs of the whole entries of `archive`, the bytes walked."""
        return [(each.name, bytes(archive[each.data:each.end])) for each in self.entries]

    def names(self):
        return {each.name for each in self.entries}

    def index(self):
        """What a name lookup sees: the last whole entry of each name."""
        return {each.name: each for each in self.entries}


def _finding(name_length, data_size, rest):
    """The damage in a record that starts no whole entry, or None when what
    it starts is an unfinished append; `rest` bytes follow it in the file."""
    if name_length == 0:
        return "a record with an empty name"
    if name_length > LONGEST_NAME:
        return "a record with a name length of %d, longer than any path" % name_length
    if name_length > rest or data_size == UNFINISHED or data_size <= LARGEST_ONE_PIECE:
        return None  # the name runs past the end, the size is still to come, or a one-piece write
    if data_size >= _LARGER_THAN_ANY_FILE:
        return "a record with a data size of %d, larger than any file" % data_size
    return "a record with a data size of %d, running %d bytes past the end of the file" % (
        data_size, name_length + data_size - rest)


def whole_entry_end(archive, at):
    """Where the whole entry whose record is at `at` ends: its record, a name
    of 1 to LONGEST_NAME bytes and its data all lie inside `archive`. None
    when no whole entry begins there."""
    size = len(archive)
    if size - at < RECORD:
        return None
    name_length, data_size = struct.unpack_from("<IQ", archive, at)
    if not 1 <= name_length <= LONGEST_NAME or name_length + data_size > size - at - RECORD:
        return None
    return at + RECORD + name_length + data_size


def link_end(archive, at):
    """Where the whole entry at `at` ends when it can be a link of a chain:
    its name, a path, holds no NUL."""
    end = whole_entry_end(archive, at)
    if end is None:
        return None
    name_length = struct.unpack_from("<I", archive, at)[0]
    if archive.find(b"\0", at + RECORD, at + RECORD + name_length) != -1:
        return None
    return end


def ends_as_cut(archive, at):
    """Whether the bytes from `at`, where no link begins, to the end are what
    an interrupted append leaves, so that a chain may end there."""
    size = len(archive)
    if size - at < RECORD:
        return True
    name_length, data_size = struct.unpack_from("<IQ", archive, at)
    if carries_run_mark(data_size) and run_mark_at(archive, at):
        return True
    if name_length == 0:
        return archive.count(0, at) == size - at
    if name_length > LONGEST_NAME:
        return False
    rest = size - at - RECORD
    if archive.find(b"\0", at + RECORD, at + RECORD + min(name_length, rest)) != -1:
        return False
    return name_length > rest or data_size == UNFINISHED or data_size <= LARGEST_ONE_PIECE


def chain_start(archive, start, past=0):
    """The smallest offset from `start` on at which a link begins that is
    followed by links, one after the other, to exactly the end of `archive`,
    or to a place past `past` where `ends_as_cut`; None when there is none.
    Worked out backwards from the end: an offset starts such a chain when its
    entry ends where a chain may end or where another chain starts."""
    size = len(archive)
    # A name length below 2^16 has its two high bytes zero, so only an offset
    # two bytes before a pair of zero bytes can begin an entry; finding the
    # pairs passes over the other offsets at the speed of a byte search.
    candidates = []
    pair = archive.find(b"\0\0", start + 2)
    while pair != -1 and pair - 2 + RECORD < size:
        candidates.append(pair - 2)
        pair = archive.find(b"\0\0", pair + 1)
    starts, first = {size} if size > past else set(), None
    for at in reversed(candidates):
        end = link_end(archive, at)
        if end is None:
            continue
        if end in starts or (past < end < size and link_end(archive, end) is None
                             and ends_as_cut(archive, end)):
            starts.add(at)
            first = at
    return first


def stored_archive_leads_to(archive, cut, start):
    """Whether the data of the cut entry `cut` (record offset, name length)
    begin as an archive whose whole entries, walked in turn, lead to `start`."""
    at, name_length = cut
    data = at + RECORD + name_length
    if start < data or archive[data:data + len(SIGN)] != SIGN:
        return False
    at = data + len(SIGN)
    while at < start:
        at = whole_entry_end(archive, at)
        if at is None:
            return False
    return at == start


def _walk_entries(archive):
    """The whole entries from offset 3 on, and what follows them judged by
    itself: how its first bytes look, before anything past them is looked at."""
    size = len(archive)
    found = Walk(size=size)
    if size < len(SIGN) or archive[:len(SIGN)] != SIGN:
        return found
    found.signed = True
    at = len(SIGN)
    while True:
        end = whole_entry_end(archive, at)
        if end is None:
            break
        name_length = struct.unpack_from("<I", archive, at)[0]
        data = at + RECORD + name_length
        found.entries.append(Entry(bytes(archive[at + RECORD:data]), at, data, end))
        at = end
    found.end = at
    if at == size:
        return found
    found.tail = UNFINISHED_APPEND
    if size - at < RECORD:
        return found  # shorter than a record
    name_length, data_size = struct.unpack_from("<IQ", archive, at)
    named = 1 <= name_length <= LONGEST_NAME and name_length <= size - at - RECORD
    if carries_run_mark(data_size) and run_mark_at(archive, at):
        # Whatever the other fields hold: a power cut may have lost them.
        found.run_marked = True
        if named:
            found.cut_name = bytes(archive[at + RECORD:at + RECORD + name_length])
        return found
    if name_length == data_size == 0 and archive[at:].count(0) == size - at:
        return found  # zeros, as a power loss leaves them
    found.finding = _finding(name_length, data_size, size - at - RECORD) or ""
    if found.finding:
        found.tail = DAMAGE
    elif named:
        found.cut_name = bytes(archive[at + RECORD:at + RECORD + name_length])
    return found


def walk(archive):
    """Walks `archive` (bytes, or anything sliced like them, such as an mmap)
    from offset 3 over its whole entries, and classifies what follows them.
    A tail that is not the end of the file is judged again by the whole
    entries that run from past the last whole record to the end: when they
    begin inside the last whole entry, or closer after it than an entry
    takes, its size is wrong and the damage is there; when they begin after
    it, what looked like an unfinished append is damage, since cutting it
    would lose them. A tail that begins with a run's mark is not judged."""
    found = _walk_entries(archive)
    if not found.signed or found.tail == NONE:
        return found
    if found.run_marked:
        # A mark the walk reached through a damaged size: whole entries begin
        # inside the last whole entry and run past it.
        if not found.entries:
            return found
        resume = chain_start(archive, found.entries[-1].start + RECORD, found.end)
        if resume is None or resume >= found.end:
            return found
        found.run_marked = False
        found.resume = resume
        found.end = found.entries.pop().start
        found.tail = DAMAGE
        found.finding = "an entry whose data size runs over whole entries"
        found.cut_name = None
        return found
    # No chain begins at the end of the walk, or the walk would have gone on.
    start = found.entries[-1].start + RECORD if found.entries else found.end + 1
    found.resume = chain_start(archive, start, found.end)
    if found.resume is None:
        return found
    # The entries of an archive stored in the unfinished entry are its data.
    if (found.tail == UNFINISHED_APPEND and found.cut_name is not None
            and stored_archive_leads_to(archive, (found.end, len(found.cut_name)), found.resume)):
        found.resume = None
        return found
    if found.resume < found.end:
        found.end = found.entries.pop().start
        found.tail = DAMAGE
        found.finding = "an entry whose data size runs over whole entries"
    elif found.tail == UNFINISHED_APPEND:
        found.tail = DAMAGE
        found.finding = "what an interrupted append leaves, but whole entries follow it"
    if found.tail == DAMAGE:
        found.cut_name = None
    return found


# --- what vek says about an archive -------------------------------------------

# A report of a failure that vek caught, one line: "Kind@file(line): message",
# or without ": message" when the message is empty.
REPORT = re.compile(rb"^([A-Za-z_][A-Za-z0-9_]*)@([^\s()]+)\((\d+)\)(?:: (.*))?$", re.M)


@dataclass
class Report:
    kind: bytes
    file: bytes
    line: int
    message: bytes


def reports(text):
    """The report lines in `text`, in order."""
    return [Report(kind, origin, int(line), message or b"")
            for kind, origin, line, message in REPORT.findall(text)]


def only_report(text, kind, origin, message):
    """None when `text` is exactly one report line of that kind, origin and
    message (any line number); otherwise what it is instead."""
    found = reports(text)
    line = b"%s@%s(N): %s\n" % (kind, origin, message)
    if len(found) != 1 or text.count(b"\n") != 1 or not text.endswith(b"\n"):
        return "expected the one line %r, got %r" % (line, text[:400])
    got = found[0]
    if (got.kind, got.file, got.message) != (kind, origin, message):
        return "expected %r, got %r" % (line, text[:400])
    return None


def _intact(count):
    if count == 0:
        return b"no whole entry precedes it"
    if count == 1:
        return b"the whole entry before it is intact"
    return b"the %d whole entries before it are intact" % count


def damage_message(path, found):
    """The message of vek's refusal of the damaged archive at `path`."""
    message = b"File `%s' is damaged at offset %d: %s; %s" % (
        path, found.end, found.finding.encode(), _intact(len(found.entries)))
    if found.resume is not None:
        message += (b"; whole entries run from offset %d to the end of the file "
                    b"(unvek --salvage recovers them)" % found.resume)
    return message


def damage_report(text, path, found):
    """None when `text` is exactly vek's report of the damage `found`."""
    return only_report(text, b"Exception", b"vek/archive.cpp", damage_message(path, found))


def unfinished_warning(path, found):
    """The line vek writes to standard error for an unfinished append that it
    leaves in place."""
    return b"vek: `%s' ends in an unfinished append: the next append cuts %d bytes at offset %d\n" % (
        path, found.tail_length, found.end)


def cut_warning(path, found):
    """The line vek writes to standard error when its first append cuts the
    unfinished append that `found` ends in."""
    return b"vek: `%s' ended in an unfinished append: cut %d bytes at offset %d\n" % (
        path, found.tail_length, found.end)


def not_an_archive_message(path):
    return b"File `%s' is not a vek archive" % path
