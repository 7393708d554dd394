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
every file, run with --overwrite) and `named` (unnamed files taken away, so
temporary names stand in: after a kill a temporary name may stay, never a
partial final name). Without --full, every third call of each kind is taken
(the first and last always); --full takes every call.

    python3 tests/fault/extract_sweep.py --unvek build/unvek/unvek
    python3 tests/fault/extract_sweep.py --unvek build/unvek/unvek --full
"""

import argparse
import concurrent.futures
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vekformat import encode  # noqa: E402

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
            with open(path, "rb") as source:
                found[os.path.relpath(path, root)] = source.read()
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
        with open(self.archive, "wb") as out:
            out.write(encode(entries))
        self.first_file_openat = self.count_loader_openat() + 3

    def count_loader_openat(self):
        traced = subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat", self.unvek,
                                 "--version"], capture_output=True, check=True)
        return traced.stderr.count(b"openat(")

    def command(self, variant, out, injections=()):
        command = ["strace", "-f", "-qq", "-o", "/dev/null"]
        if variant == "named":
            command += ["-e", "inject=openat:error=EOPNOTSUPP:when=%d+" % self.first_file_openat]
        for injection in injections:
            command += ["-e", "inject=" + injection]
        command += [self.unvek, "-C", out]
        if variant == "overwrite":
            command.append("--overwrite")
        return command + [self.archive]

    def prepare(self, variant, out):
        os.makedirs(out)
        if variant == "overwrite":
            for name, data in self.entries:
                path = os.path.join(out, final_path(name))
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as target:
                    target.write(old_version(data))

    def calls(self, variant):
        """How many times the clean run makes each call."""
        out = tempfile.mkdtemp(prefix="clean-", dir=self.work)
        shutil.rmtree(out)
        self.prepare(variant, out)
        log = out + ".strace"
        command = self.command(variant, out)
        command[command.index("-o") + 1] = log
        # openat is traced too: an injection works only on a traced call.
        command[1:1] = ["-e", "trace=openat," + ",".join(CALLS)]
        done = subprocess.run(command, capture_output=True, timeout=TIMEOUT)
        if done.returncode != 0 or done.stderr:
            sys.exit("extract sweep: the clean %s run failed: %r" % (variant, done.stderr[:500]))
        failure = self.check(variant, out, None, done.stderr, killed=False)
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
            if held not in allowed:
                return "%s holds %d bytes that are not the entry's %d" % (path, len(held), len(data))
        for path, held in found.items():
            if held is None and path in directories:
                continue
            # A kill between naming a whole file temporarily and renaming it
            # leaves it under its temporary name; only unnamed files never do.
            if held is not None and killed and variant in ("named", "overwrite") and \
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
        try:
            done = subprocess.run(self.command(variant, out, [injection]), capture_output=True,
                                  timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            shutil.rmtree(out, ignore_errors=True)
            return "no end after %d s" % TIMEOUT
        killed = kind == "SIGKILL"
        try:
            if killed and done.returncode != -9 and done.returncode != 137:
                return "not killed: status %d, %r" % (done.returncode, done.stderr[:300])
            if not killed and b"Sanitizer" in done.stderr:
                return "sanitizer report: %r" % done.stderr[:500]
            failure = self.check(variant, out, done.returncode, done.stderr, killed)
            if failure is None and not killed and once and call != "write":
                failures = len(FAILED.findall(done.stderr))
                expected = 0 if call == "copy_file_range" else 1
                if failures != expected:
                    failure = "an error injected once cost %d entries, not %d: %r" % (
                        failures, expected, done.stderr[:300])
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
    for tool in ("strace",):
        if shutil.which(tool) is None:
            sys.exit("extract sweep: %s is missing" % tool)

    work = tempfile.mkdtemp(prefix="vek-extract-sweep-")
    try:
        sweep = Sweep(os.path.abspath(arguments.unvek), work, fixture(random.Random(arguments.seed)))
        points = []
        for variant in ("plain", "overwrite", "named"):
            counts = sweep.calls(variant)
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
    finally:
        if arguments.keep:
            print("kept " + work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
