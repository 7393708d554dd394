#!/usr/bin/env python3
"""Fault sweep of unvek's extraction: kills and write errors at every write.

A clean traced run of `unvek -C OUT ARCHIVE` lists every call that writes or
names a file (pwrite64, copy_file_range, write, linkat, renameat2, renameat,
mkdirat); then each of them in turn is made to kill the run (SIGKILL) or to
fail with ENOSPC or EIO, once (`when=N`) and from then on (`when=N+`), through
`strace -e inject=...`. After every run:

  - every final name under OUT holds exactly its entry's bytes (or, with
    --overwrite, exactly the old file's or the entry's), never a part;
  - nothing else is there: only directories that some entry needs, and no
    temporary name where unnamed files (O_TMPFILE) are used, except after a
    kill between the two steps that replace a file with --overwrite (link the
    whole file under a temporary name, rename it over the old one);
  - after a write error: the status is 1, every entry that is missing was
    reported ("unvek: cannot extract `NAME': ..."), and every other is whole;
    an error injected once costs exactly one entry, but for one in
    copy_file_range, which costs none: a failed kernel copy is done again
    through the buffer (to learn whether the archive or the file failed), and
    there the write goes through.

Variants: `plain` (an empty OUT), `overwrite` (OUT holds an older version of
every file, run with --overwrite), `named` (unnamed files taken away, so
temporary names stand in: after a kill a temporary name may stay, never a
partial final name) and `claimed` (`named` on a file system that can
neither rename without replacing nor link, as exFAT: a final name is
claimed by an empty file and the whole one renamed onto it, so after a kill
a final name may also hold nothing, never a part) make one file at a time
(-j1), so that every call has its number; `threads` is `plain` with four threads making files (-j4).
strace counts the calls of each thread apart, so there an injection may
strike once in each thread, or not at all: a run it did not kill or fail
is held to the clean run's outcome, and the count of entries a single
error costs is not asked. Without --full, every third call of each kind is
taken (the first and last always); --full takes every call.

    python3 tests/fault/extract_sweep.py --unvek build/unvek/unvek
    python3 tests/fault/extract_sweep.py --unvek build/unvek/unvek --full
"""

import argparse
import concurrent.futures
import os
import random
import re
import shutil
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vekformat import encode  # noqa: E402
import runs  # noqa: E402

CALLS = ("pwrite64", "copy_file_range", "write", "linkat", "renameat2", "renameat", "mkdirat")
TEMPORARY = re.compile(r"^\.unvek-")
FAILED = re.compile(rb"^unvek: cannot extract `(.*)': ", re.M)
TIMEOUT = 120


def fixture(rng):
    """40 small entries in a few directories, and two of 3 MiB: one whose
    data begins on a page boundary (copied inside the kernel), one whose data
    does not (copied through unvek's buffer, several chunks)."""
    entries = []
    for number in range(40):
        directory = rng.choice([b"", b"d1/", b"d1/d2/", b"d3/"])
        entries.append((directory + b"f%02d" % number, rng.randbytes(rng.choice([0, 1, 700, 4096, 9000]))))
    unaligned = rng.randbytes(3 << 20)
    aligned = b"big/aligned"
    # Grow the first big entry until the second one's data starts on a page.
    data_offset = len(encode(entries + [(b"big/unaligned", unaligned)])) + 12 + len(aligned)
    unaligned += rng.randbytes(-data_offset % 4096)
    entries.append((b"big/unaligned", unaligned))
    entries.append((aligned, rng.randbytes(3 << 20)))
    assert (len(encode(entries)) - (3 << 20)) % 4096 == 0
    assert (len(encode(entries[:-2])) + 12 + len(b"big/unaligned")) % 4096 != 0
    return entries


def final_path(name):
    return name.decode("utf-8", "surrogateescape")


def snapshot(root):
    found = {}
    for directory, subdirectories, files in os.walk(root):
        for leaf in subdirectories:
            found[os.path.relpath(os.path.join(directory, leaf), root)] = None
        for leaf in files:
            path = os.path.join(directory, leaf)
            found[os.path.relpath(path, root)] = runs.read(path)
    return found


def needed_directories(entries):
    needed = set()
    for name, _ in entries:
        parts = final_path(name).split("/")[:-1]
        for depth in range(1, len(parts) + 1):
            needed.add("/".join(parts[:depth]))
    return needed


def old_version(data):
    return b"old " + data[:100]


class Sweep:
    def __init__(self, unvek, work, entries):
        self.unvek = unvek
        self.work = work
        self.entries = entries
        self.archive = os.path.join(work, "o.vek")
        runs.write(self.archive, encode(entries))
        self.first_file_openat = self.count_loader_openat() + 3

    def count_loader_openat(self):
        traced = runs.run([*runs.strace(log=None, trace=("openat",)), self.unvek, "--version"],
                          timeout=TIMEOUT)
        if traced.status != 0:
            sys.exit("extract sweep: unvek --version under strace: " + traced.describe())
        return traced.err.count(b"openat(")

    def command(self, variant, out, injections=(), log="/dev/null", trace=()):
        if variant in ("named", "claimed"):
            injections = ["openat:error=EOPNOTSUPP:when=%d+" % self.first_file_openat,
                          *injections]
        if variant == "claimed":
            injections = ["renameat2:error=EINVAL:when=1+", "linkat:error=EPERM:when=1+",
                          *injections]
        command = runs.strace(log=log, trace=trace, injections=injections)
        command += [self.unvek, "-C", out, "-j4" if variant == "threads" else "-j1"]
        if variant == "overwrite":
            command.append("--overwrite")
        return command + [self.archive]

    def prepare(self, variant, out):
        os.makedirs(out)
        if variant == "overwrite":
            for name, data in self.entries:
                path = os.path.join(out, final_path(name))
                os.makedirs(os.path.dirname(path), exist_ok=True)
                runs.write(path, old_version(data))

    def calls(self, variant):
        """How many times the clean run makes each call."""
        out = tempfile.mkdtemp(prefix="clean-", dir=self.work)
        shutil.rmtree(out)
        self.prepare(variant, out)
        log = out + ".strace"
        # openat is traced too: an injection works only on a traced call.
        done = runs.run(self.command(variant, out, log=log, trace=("openat", *CALLS)),
                        timeout=TIMEOUT)
        if done.status != 0 or done.err:
            sys.exit("extract sweep: the clean %s run failed: %s" % (variant, done.describe()))
        failure = self.check(variant, out, None, done.err, killed=False)
        if failure:
            sys.exit("extract sweep: the clean %s run: %s" % (variant, failure))
        counts = {}
        with open(log) as text:
            for line in text:
                match = re.match(r"(?:\d+ +)?(\w+)\(", line)
                if match and match.group(1) in CALLS:
                    counts[match.group(1)] = counts.get(match.group(1), 0) + 1
        shutil.rmtree(out)
        os.remove(log)
        return counts

    def check(self, variant, out, status, errors, killed):
        """None, or what is wrong with OUT after a run."""
        found = snapshot(out)
        directories = needed_directories(self.entries)
        failed = {match.group(1) for match in FAILED.finditer(errors)}
        missing = []
        for name, data in self.entries:
            path = final_path(name)
            held = found.pop(path, "absent")
            allowed = [data]
            if variant == "overwrite":
                allowed.append(old_version(data))
            if held == "absent" or (variant == "overwrite" and held == old_version(data)):
                missing.append(name)
                continue
            # A kill between claiming a name and renaming the whole file onto
            # the claim leaves the claim, empty.
            if killed and variant == "claimed" and held == b"":
                continue
            if held not in allowed:
                return "%s holds %d bytes that are not the entry's %d" % (path, len(held), len(data))
        for path, held in found.items():
            if held is None and path in directories:
                continue
            # A kill between naming a whole file temporarily and renaming it
            # leaves it under its temporary name; only unnamed files never do.
            if held is not None and killed and variant in ("named", "claimed", "overwrite") and \
                    TEMPORARY.match(os.path.basename(path)):
                continue
            return "%s should not be there" % path
        if killed:
            return None
        if status is None:  # the clean run
            return "entries missing: %r" % missing[:5] if missing else None
        if status != (1 if missing or failed else 0):
            return "status %s with %d entries missing" % (status, len(missing))
        unreported = [name for name in missing if name not in failed]
        if unreported:
            return "missing but not reported: %r" % unreported[:5]
        return None

    def point(self, variant, call, number, action):
        out = tempfile.mkdtemp(prefix="point-", dir=self.work)
        shutil.rmtree(out)
        self.prepare(variant, out)
        once = not action.endswith("+")
        kind = action.rstrip("+")
        when = "%d%s" % (number, "" if once else "+")
        if kind == "SIGKILL":
            injection = "%s:signal=SIGKILL:when=%s" % (call, when)
        else:
            injection = "%s:error=%s:when=%s" % (call, kind, when)
        killed = kind == "SIGKILL"
        try:
            done = runs.run(self.command(variant, out, [injection]), timeout=TIMEOUT)
            if done.status is None:
                return done.err.decode()
            threaded = variant == "threads"
            if killed and done.status != -9 and done.status != 137:
                if not threaded:
                    return "not killed: " + done.describe()
                killed = False  # the thread that was to make the call never made it
            if not killed and b"Sanitizer" in done.err:
                return "sanitizer report: %r" % done.err[:500]
            failure = self.check(variant, out, done.status, done.err, killed)
            if failure is None and not killed and once and call != "write" and not threaded:
                failures = len(FAILED.findall(done.err))
                expected = 0 if call == "copy_file_range" else 1
                if failures != expected:
                    failure = "an error injected once cost %d entries, not %d: %r" % (
                        failures, expected, done.err[:300])
            return failure
        finally:
            shutil.rmtree(out, ignore_errors=True)


def chosen(count, full):
    numbers = list(range(1, count + 1))
    if full or count <= 3:
        return numbers
    return sorted(set(numbers[::3]) | {1, count})


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--unvek", required=True, help="the unvek binary")
    parser.add_argument("--full", action="store_true", help="every call, not every third")
    parser.add_argument("--jobs", type=int, default=len(os.sched_getaffinity(0)))
    parser.add_argument("--seed", type=int, default=1313)
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    arguments = parser.parse_args()
    runs.need("extract sweep", "strace")

    with runs.work_directory("vek-extract-sweep-", arguments.keep) as work:
        sweep = Sweep(os.path.abspath(arguments.unvek), work, fixture(random.Random(arguments.seed)))
        points = []
        for variant in ("plain", "overwrite", "named", "claimed", "threads"):
            counts = sweep.calls(variant)
            if variant == "claimed":
                # Refused on every call by the variant itself.
                counts.pop("renameat2", None)
                counts.pop("linkat", None)
            actions = ["SIGKILL", "ENOSPC", "EIO", "ENOSPC+", "EIO+"]
            for call, count in sorted(counts.items()):
                for number in chosen(count, arguments.full):
                    for action in actions:
                        points.append((variant, call, number, action))
            print("%s: calls of the clean run: %s" % (
                variant, ", ".join("%s %d" % item for item in sorted(counts.items()))), flush=True)
        failures = []
        with concurrent.futures.ThreadPoolExecutor(arguments.jobs) as pool:
            for point, failure in zip(points, pool.map(lambda p: sweep.point(*p), points)):
                if failure:
                    failures.append("%s %s #%d %s: %s" % (*point, failure))
        tally = {}
        for variant, _, _, action in points:
            tally[(variant, action)] = tally.get((variant, action), 0) + 1
        print("extract sweep: %d runs (%s), %d failures" % (
            len(points), ", ".join("%s %s %d" % (v, a, n) for (v, a), n in sorted(tally.items())),
            len(failures)))
        for failure in failures[:40]:
            print("FAIL " + failure)
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
