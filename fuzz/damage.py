#!/usr/bin/env python3
"""Damaged archives: every run of vek on a damaged archive must end in success
or in a defined report, never in a signal, a sanitizer report or a hang, and
must do exactly what the format's reader predicts.

Builds a few seed archives with the binary under test, makes 100 copies of
each with up to 1% of their bytes changed, and 100 with one to three bytes of
their records changed (fixed seed, so every run damages the same bytes), and
runs `vek -o COPY -d x`, then `vek -o COPY -c FILE` on each copy, and on
each of a table of files at the edges of the rule (BOUNDARIES), where the
reader must also sort the file as the table says. The reader sorts each file
as one of:

  intact      every entry whole: -d succeeds silently and changes nothing;
              -c appends FILE as the last entry
  unfinished  the last whole entry is followed by a record that carries a
              run's mark, whatever follows it, or by what an interrupted
              append leaves, and no whole entries run from there to the end:
              -d succeeds, changes nothing and warns once on standard error
              that the next append cuts it; -c cuts the tail, says so once on
              standard error and appends FILE
  damage      anything else after the last whole entry, or whole entries that
              run to the end from inside the tail or the last whole entry: -d
              and -c both end 1 with the exact report of the damage, and leave
              the file as it was
  foreign     the signature is gone: both end 1 with "is not a vek archive"

Usage: python3 fuzz/damage.py VEK_BINARY
"""
import argparse
import concurrent.futures
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "support"))
import vekformat  # noqa: E402

SEED = 20240611
COPIES = 100
TIMEOUT_SECONDS = 10
ARCHIVE = b"copy.vek"
ADDED_NAME = b"added-file"
ADDED_DATA = b"appended after the damage\n" * 4

SANITIZED = re.compile(rb"Sanitizer|runtime error:|LeakSanitizer")
SANITIZER_EXIT = 86
OUTCOMES = ("intact", "unfinished", "damage", "foreign")


def pattern(size, seed):
    generator = random.Random(seed)
    return bytes(generator.getrandbits(8) for _ in range(size))


# Each seed: the files to add, as (relative path, bytes).
SEEDS = {
    "few-text": [(b"alpha.txt", b"the first file\n" * 7), (b"beta.txt", b"second\n" * 9),
                 (b"gamma.txt", b"")],
    "many-small": [(b"f%02d-%s" % (i, b"n" * i), pattern(i * 7 % 61, i)) for i in range(1, 31)],
    "binary": [(b"sub/dir/blob.bin", pattern(20000, 1)), (b"empty", b""),
               (b"sub/short", pattern(3, 2))],
    "long-name": [(b"l" * 200 + b".txt", pattern(500, 3)), (b"x", b"y")],
    # Data sizes on both sides of the one-piece limit, so that a damaged size
    # can claim either kind of write.
    "large": [(b"first", b"1"), (b"one-piece", random.Random(4).randbytes(vekformat.LARGEST_ONE_PIECE)),
              (b"large", random.Random(5).randbytes(vekformat.LARGEST_ONE_PIECE + 2)),
              (b"last", b"the end")],
}


_TWO = vekformat.encode([(b"a", b"x"), (b"a", b"yy")])
_NAME, _ONE_PIECE, _UNFINISHED = vekformat.LONGEST_NAME, vekformat.LARGEST_ONE_PIECE, vekformat.UNFINISHED
_record, _marked = vekformat.record, vekformat.marked

# `vek -c A B C` of "hello world", "bb" and "ccc": A's record at 3, B's at
# 27, C's at 42, 58 bytes.
_ABC = vekformat.encode([(b"A", b"hello world"), (b"B", b"bb"), (b"C", b"ccc")])


def _sized(data, at, size):
    """`data` with the data size of the record at `at` set to `size`."""
    return data[:at + 4] + struct.pack("<Q", size) + data[at + vekformat.RECORD:]


# Whole files at the edges of each rule, with the outcome that the rule gives
# and, for some, where the reader puts the tail and where whole entries
# resume after it: most follow two whole entries of one name, a few stand at
# offset 3, and the last few are the archive _ABC with one field changed.
BOUNDARIES = [
    ("11 bytes after the entries", _TWO + b"\1" * 11, "unfinished"),
    ("12 zero bytes", _TWO + bytes(12), "unfinished"),
    ("5000 zero bytes", _TWO + bytes(5000), "unfinished"),
    ("zeros, then one other byte", _TWO + bytes(30) + b"\1", "damage"),
    ("an empty name and 5 data bytes", _TWO + _record(0, 5) + b"abcde", "damage"),
    ("an empty name, record alone", _TWO + _record(0, 1), "damage"),
    ("the longest name, cut", _TWO + _record(_NAME, 0) + b"n" * 10, "unfinished"),
    ("a name one longer, cut", _TWO + _record(_NAME + 1, 0) + b"n" * 10, "damage"),
    ("the longest name, whole", _TWO + vekformat.entry(b"n" * _NAME, b"d"), "intact"),
    ("the largest one-piece size, cut", _TWO + _record(1, _ONE_PIECE) + b"b" + b"d" * 10,
     "unfinished"),
    ("one byte more, cut", _TWO + _record(1, _ONE_PIECE + 1) + b"b" + b"d" * 10, "damage"),
    ("a data size of 2^63 - 1", _TWO + _record(1, 2**63 - 1) + b"b", "damage"),
    ("a data size of 2^63", _TWO + _record(1, 2**63) + b"b", "damage"),
    ("a data size of 2^64 - 2, the mark on", _TWO + _record(1, _UNFINISHED - 1) + b"b",
     "unfinished"),
    ("the unfinished size", _TWO + _record(1, _UNFINISHED) + b"b", "unfinished"),
    ("the unfinished size, name cut", _TWO + _record(3, _UNFINISHED) + b"b", "unfinished"),
    # A top byte of FF is a run's mark, whatever the other fields and bytes
    # hold; one bit short of it is a size larger than any file.
    ("a top byte of FE", _TWO + _record(1, 0xFE << 56) + b"b", "damage"),
    ("the mark on a size of 0, record alone", _TWO + _record(1, _marked(0)), "unfinished"),
    # The mark only where a name length could be: a byte 0xFF in data is no mark.
    ("the mark on an empty name", _TWO + _record(0, _marked(5)) + b"abcde", "damage"),
    ("the mark on a name one longer than any path", _TWO + _record(_NAME + 1, _marked(0)) + b"n",
     "damage"),
    ("the mark, whole entries after it",
     _TWO + _record(1, _marked(3)) + b"b" + vekformat.entry(b"c", b"d") + vekformat.entry(b"e"),
     "unfinished", (len(_TWO), None)),
    ("text after the signature, shorter than a record", b"vektor notes", "unfinished"),
    ("text after the signature", b"vektor notes on the way back", "damage"),
    ("zeros after the signature", b"vek" + bytes(100), "unfinished"),
    ("a one-piece entry cut at offset 3", b"vek" + _record(2, 100) + b"ab" + b"x", "unfinished"),
    ("A, B and C cut inside C's data", _ABC[:56], "unfinished", (42, None)),
    # A raised from 11 to 65547 reads as a cut one-piece write, but B and C
    # follow it whole to the end.
    ("A's size raised past the end", _sized(_ABC, 3, 65547), "damage", (3, 27)),
    # A raised to 41 stays whole, ending inside C's data: B and C begin
    # inside it, so A is the damaged entry.
    ("A's size raised over B", _sized(_ABC, 3, 41), "damage", (3, 27)),
    # B raised to 3 ends inside C's record, which reads as a name too long:
    # B is the damaged entry all the same.
    ("B's size raised into C's record", _sized(_ABC, 27, 3), "damage", (27, 42)),
    ("B's name length zeroed", _ABC[:27] + bytes(4) + _ABC[31:], "damage", (27, 42)),
    # B lowered to 1 stops the walk one byte before C: B, which ends before C
    # begins, is taken for intact, and the damage is where the walk stopped.
    ("B's size lowered into its own data", _sized(_ABC, 27, 1), "damage", (41, 42)),
    # Nothing after a run's mark is judged, B and C whole as they are.
    ("A's size marked", _sized(_ABC, 3, _marked(11)), "unfinished", (3, None)),
    # Only whole entries from past the last whole record count.
    ("a chain from before the last whole record",
     b"vek" + vekformat.entry(b"P", _record(1, 28) + b"f") + vekformat.entry(b"Q", b"q")
     + _record(5, 100) + b"ab", "unfinished", (43, None)),
]


def build_seed(binary, folder, files):
    for path, data in files:
        target = os.path.join(folder, os.fsdecode(path))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as out:
            out.write(data)
    archive = os.path.join(folder, "seed.vek")
    open(archive, "wb").close()
    result = subprocess.run([binary, "-o", "seed.vek", "-c"] + [p for p, _ in files], cwd=folder,
                            capture_output=True, timeout=TIMEOUT_SECONDS)
    if result.returncode != 0:
        sys.exit("building a seed archive failed: %r" % (result,))
    with open(archive, "rb") as seed:
        data = seed.read()
    if data != vekformat.encode(files):
        sys.exit("a seed archive does not hold what was added")
    return data


def damage(data, positions, changes, generator):
    """The (offset, old, new) of `changes` bytes of `data`, chosen among
    `positions`."""
    return [(position, data[position], data[position] ^ generator.randint(1, 255))
            for position in sorted(generator.sample(positions, changes))]


def damaged(data, changed):
    copy = bytearray(data)
    for position, _, new in changed:
        copy[position] = new
    return bytes(copy)


def damages(data, files, generator):
    """The damage done to the copies of one seed: anywhere, up to 1% of the
    bytes; then one to three bytes of its records alone."""
    anywhere = range(len(data))
    records = [position for span in vekformat.layout(files)
               for position in range(span.start, span.start + vekformat.RECORD)]
    for _ in range(COPIES):
        yield "anywhere", damage(data, anywhere, generator.randint(1, max(1, len(data) // 100)),
                                 generator)
    for _ in range(COPIES):
        yield "records", damage(data, records, generator.randint(1, 3), generator)


def run(binary, folder, arguments):
    """Runs vek; answers (status, stdout, stderr) and a problem when it did
    not end in success or a defined report."""
    environment = dict(os.environ)
    environment["ASAN_OPTIONS"] = "detect_leaks=1:exitcode=%d" % SANITIZER_EXIT
    environment["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1:exitcode=%d" % SANITIZER_EXIT
    try:
        result = subprocess.run([binary] + arguments, cwd=folder, capture_output=True,
                                stdin=subprocess.DEVNULL, timeout=TIMEOUT_SECONDS, env=environment)
    except subprocess.TimeoutExpired:
        return None, "timed out after %ds" % TIMEOUT_SECONDS
    output = result.stdout + result.stderr
    if result.returncode < 0:
        return result, "killed by signal %d" % -result.returncode
    if SANITIZED.search(output) or result.returncode == SANITIZER_EXIT:
        return result, "sanitizer report:\n" + output.decode(errors="replace")
    if result.returncode == 1 and not vekformat.reports(result.stdout):
        return result, "status 1 without a report line: %r" % output
    if result.returncode not in (0, 1):
        return result, "status %d" % result.returncode
    return result, None


def predict(data):
    """The outcome, and per command what vek must answer: (status, the
    problem with its standard output or None, its standard error, the
    archive's bytes afterwards)."""
    found = vekformat.walk(data)
    if not found.signed or found.tail == vekformat.DAMAGE:
        message = (vekformat.damage_message(ARCHIVE, found) if found.signed
                   else vekformat.not_an_archive_message(ARCHIVE))

        def refused(out):
            return vekformat.only_report(out, b"Exception", b"vek/archive.cpp", message)
        outcome = "damage" if found.signed else "foreign"
        return outcome, {"-d": (1, refused, b"", data), "-c": (1, refused, b"", data)}
    silent = lambda out: None if out == b"" else "expected nothing, got %r" % out[:400]
    unfinished = found.tail != vekformat.NONE
    warning = vekformat.unfinished_warning(ARCHIVE, found) if unfinished else b""
    if ADDED_NAME in found.names():
        appended = (0, silent, warning, data)  # nothing to append, so nothing is cut
    else:
        cut = vekformat.cut_warning(ARCHIVE, found) if unfinished else b""
        appended = (0, silent, cut, data[:found.end] + vekformat.entry(ADDED_NAME, ADDED_DATA))
    outcome = "intact" if found.tail == vekformat.NONE else "unfinished"
    return outcome, {"-d": (0, silent, warning, data), "-c": appended}


def check_copy(binary, folder, seed, changed):
    """Runs both commands on one damaged copy of `seed`, in a folder of its
    own; answers (outcome, problem)."""
    os.makedirs(folder)
    try:
        return check_damaged(binary, folder, damaged(seed, changed))
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def check_damaged(binary, folder, data):
    archive = os.path.join(folder, os.fsdecode(ARCHIVE))
    with open(archive, "wb") as out:
        out.write(data)
    with open(os.path.join(folder, os.fsdecode(ADDED_NAME)), "wb") as out:
        out.write(ADDED_DATA)
    outcome, expected = predict(data)
    for mode, argument in (("-d", "x"), ("-c", os.fsdecode(ADDED_NAME))):
        status, check_output, errors, after = expected[mode]
        result, problem = run(binary, folder, ["-o", os.fsdecode(ARCHIVE), mode, argument])
        if problem:
            return None, "%s: %s" % (mode, problem)
        label = "%s on a copy sorted %s" % (mode, outcome)
        if result.returncode != status:
            return None, "%s ended with status %d, expected %d: stdout %r, stderr %r" % (
                label, result.returncode, status, result.stdout[:400], result.stderr[:400])
        problem = check_output(result.stdout)
        if problem:
            return None, "%s, standard output: %s" % (label, problem)
        if result.stderr != errors:
            return None, "%s wrote %r to standard error, expected %r" % (
                label, result.stderr[:400], errors)
        with open(archive, "rb") as current:
            now = current.read()
        if now != after:
            return None, "%s left %d bytes, expected %d%s" % (
                label, len(now), len(after), "" if len(now) == len(after) else
                " (the walk ends at %d of %d)" % (vekformat.walk(data).end, len(data)))
    return outcome, None


def check_boundaries(binary, work):
    """Runs both commands on every file of BOUNDARIES; answers the problems."""
    problems = []
    for number, (label, data, outcome, *placed) in enumerate(BOUNDARIES):
        folder = os.path.join(work, "edge-%02d" % number)
        os.makedirs(folder)
        sorted_as, problem = check_damaged(binary, folder, data)
        found = vekformat.walk(data)
        if problem:
            problems.append("%s: %s" % (label, problem))
        elif sorted_as != outcome:
            problems.append("%s: the reader sorts it %s, the rule %s" % (label, sorted_as, outcome))
        elif placed and (found.end, found.resume) != placed[0]:
            problems.append("%s: the reader puts the tail at %d and whole entries after it at %s, "
                            "the rule at %d and %s" % (label, found.end, found.resume, *placed[0]))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     epilog=__doc__.split("\n\n", 1)[1],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("vek", help="the vek binary under test")
    binary = os.path.abspath(parser.parse_args().vek)
    generator = random.Random(SEED)
    work = tempfile.mkdtemp(prefix="vek-damage-")
    failures = []
    try:
        jobs, sizes = [], {}
        for name, files in SEEDS.items():
            seed_folder = os.path.join(work, name)
            os.makedirs(seed_folder)
            data = build_seed(binary, seed_folder, files)
            sizes[name] = len(data)
            for number, (where, changed) in enumerate(damages(data, files, generator)):
                folder = os.path.join(work, "%s-%03d" % (name, number))
                jobs.append(((name, where), number, folder, data, changed))
        counts = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(8, os.cpu_count() or 2)) as pool:
            futures = {pool.submit(check_copy, binary, folder, data, changed):
                       (kind, number, changed) for kind, number, folder, data, changed in jobs}
            for future in concurrent.futures.as_completed(futures):
                kind, number, changed = futures[future]
                outcome, problem = future.result()
                if problem:
                    failures.append((kind, number, problem, changed))
                    continue
                counts.setdefault(kind, {}).setdefault(outcome, 0)
                counts[kind][outcome] += 1
        print("damaged archives with %s (seed %d; per seed %d copies with up to 1%% of the bytes "
              "changed, %d with 1 to 3 record bytes changed):" % (binary, SEED, COPIES, COPIES))
        for name in SEEDS:
            for where in ("anywhere", "records"):
                found = counts.get((name, where), {})
                print("  %-10s %8d bytes, %-8s %s" % (
                    name, sizes[name], where,
                    ", ".join("%3d %s" % (found.get(outcome, 0), outcome) for outcome in OUTCOMES)))
        for (name, where), number, problem, changed in sorted(failures)[:20]:
            print("FAILED %s copy %d (%s): %s" % (name, number, where, problem))
            print("  changed bytes (offset: old -> new): %s" % ", ".join(
                "%d: %02x -> %02x" % change for change in changed[:40]))
        edges = check_boundaries(binary, work)
        kinds = [row[2] for row in BOUNDARIES]
        print("  %d files at the edges of the rule: %s" % (
            len(BOUNDARIES), ", ".join("%d %s" % (kinds.count(kind), kind) for kind in OUTCOMES[:3])))
        for problem in edges:
            print("FAILED " + problem)
        if failures or edges:
            sys.exit("%d of %d damaged copies and %d of %d files at the edges failed" % (
                len(failures), len(jobs), len(edges), len(BOUNDARIES)))
        print("  all %d copies and %d files ended as the reader predicts, 2 runs each" % (
            len(jobs), len(BOUNDARIES)))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
