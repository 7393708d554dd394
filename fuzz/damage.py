#!/usr/bin/env python3
"""Damaged archives: every run of vek on a damaged archive must end in success
or in a defined report, never in a signal, a sanitizer report or a hang.

Builds a few seed archives with the binary under test, makes 100 copies of
each with up to 1% of their bytes changed (fixed seed, so every run damages
the same bytes), and runs `vek -o COPY -d x`, then `vek -o COPY -c FILE` on
each copy. Beyond ending well, each run must do what an independent reader
of the format predicts: -d succeeds exactly on the copies that are still
archives and leaves them unchanged; -c on those cuts a torn tail back to the
last whole entry and appends FILE as the last entry; a refused copy is left
as it was.

Usage: python3 fuzz/damage.py VEK_BINARY
"""
import concurrent.futures
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile

SEED = 20240611
COPIES = 100
TIMEOUT_SECONDS = 10
ADDED_NAME = b"added-file"
ADDED_DATA = b"appended after the damage\n" * 4

# "Kind@file(line): message", the report of a failure that vek caught.
REPORT = re.compile(rb"^[A-Za-z_][A-Za-z0-9_]*@[^\s()]+\(\d+\): ", re.M)
SANITIZED = re.compile(rb"Sanitizer|runtime error:|LeakSanitizer")
SANITIZER_EXIT = 86
REFUSALS = (b"is not a vek archive", b"rawRead must take a non-empty buffer")


def entry(name, data):
    return struct.pack("<IQ", len(name), len(data)) + name + data


def walk(data):
    """(accepted, names of whole entries, end of the last whole entry)."""
    if len(data) < 3 or data[:3] != b"vek":
        return False, set(), 0
    at, end, names = 3, 3, set()
    while len(data) - at >= 12:
        name_length, data_size = struct.unpack_from("<IQ", data, at)
        at += 12
        if name_length > len(data) - at:
            break
        if name_length == 0:
            return False, set(), 0
        name = data[at:at + name_length]
        at += name_length
        if data_size > len(data) - at:
            break
        at += data_size
        end = at
        names.add(name)
    return True, names, end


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
}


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
    expected = b"vek" + b"".join(entry(p, d) for p, d in files)
    if data != expected:
        sys.exit("a seed archive does not hold what was added")
    return data


def damage(data, generator):
    copy = bytearray(data)
    changes = generator.randint(1, max(1, len(data) // 100))
    for position in generator.sample(range(len(data)), changes):
        copy[position] ^= generator.randint(1, 255)
    return bytes(copy)


def run(binary, folder, arguments):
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
    if result.returncode == 1 and not REPORT.search(output):
        return result, "status 1 without a report line: %r" % output
    if result.returncode not in (0, 1):
        return result, "status %d" % result.returncode
    return result, None


def check_copy(binary, folder, data):
    """Runs both commands on one damaged copy; answers (outcome, problem)."""
    archive = os.path.join(folder, "copy.vek")
    with open(archive, "wb") as out:
        out.write(data)
    with open(os.path.join(folder, os.fsdecode(ADDED_NAME)), "wb") as out:
        out.write(ADDED_DATA)
    accepted, names, end = walk(data)

    result, problem = run(binary, folder, ["-o", "copy.vek", "-d", "x"])
    if problem:
        return None, "-d: " + problem
    with open(archive, "rb") as current:
        if current.read() != data:
            return None, "-d changed the archive"
    if (result.returncode == 0) != accepted:
        return None, "-d ended with status %d, expected %d: %r" % (
            result.returncode, 0 if accepted else 1, result.stdout)
    if not accepted and not any(refusal in result.stdout for refusal in REFUSALS):
        return None, "-d refused with an unexpected report: %r" % result.stdout

    result, problem = run(binary, folder, ["-o", "copy.vek", "-c", os.fsdecode(ADDED_NAME)])
    if problem:
        return None, "-c: " + problem
    with open(archive, "rb") as current:
        after = current.read()
    if not accepted:
        if result.returncode != 1 or after != data:
            return None, "-c on a refused copy ended with status %d or changed it" % result.returncode
        return "refused", None
    if result.returncode != 0:
        return None, "-c on an accepted copy failed: %r" % result.stdout
    expected = data[:end] + (b"" if ADDED_NAME in names else entry(ADDED_NAME, ADDED_DATA))
    if after != expected:
        return None, "-c left %d bytes, expected %d (kept %d of %d)" % (
            len(after), len(expected), end, len(data))
    return ("repaired" if end != len(data) else "intact"), None


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    binary = os.path.abspath(sys.argv[1])
    generator = random.Random(SEED)
    work = tempfile.mkdtemp(prefix="vek-damage-")
    failures = []
    try:
        jobs = []
        for name, files in SEEDS.items():
            seed_folder = os.path.join(work, name)
            os.makedirs(seed_folder)
            data = build_seed(binary, seed_folder, files)
            for number in range(COPIES):
                folder = os.path.join(work, "%s-%03d" % (name, number))
                os.makedirs(folder)
                jobs.append((name, number, folder, damage(data, generator)))
        counts = {}
        with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
            futures = {pool.submit(check_copy, binary, folder, data): (name, number, data)
                       for name, number, folder, data in jobs}
            for future in concurrent.futures.as_completed(futures):
                name, number, data = futures[future]
                outcome, problem = future.result()
                if problem:
                    failures.append((name, number, problem, data))
                    continue
                counts.setdefault(name, {}).setdefault(outcome, 0)
                counts[name][outcome] += 1
        print("damaged archives with %s (seed %d, %d copies each, up to 1%% of bytes changed):"
              % (binary, SEED, COPIES))
        for name, files in SEEDS.items():
            found = counts.get(name, {})
            print("  %-10s %6d bytes: %3d intact, %3d repaired, %3d refused" % (
                name, len(b"vek" + b"".join(entry(p, d) for p, d in files)),
                found.get("intact", 0), found.get("repaired", 0), found.get("refused", 0)))
        for name, number, problem, data in sorted(failures)[:20]:
            print("FAILED %s copy %d: %s" % (name, number, problem))
            print("  copy (hex): %s" % data.hex())
        if failures:
            sys.exit("%d of %d damaged runs failed" % (len(failures), len(jobs)))
        print("  all %d copies ended in success or a defined report, 2 runs each" % len(jobs))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
