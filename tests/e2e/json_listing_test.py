#!/usr/bin/env python3
"""unvek -l --json, parsed line by line with a JSON parser: one object an
entry (offset of its record, data size, name; name_hex beside a name that
is not UTF-8, so that every byte can be had back), then one for the whole.
Usage: json_listing_test.py UNVEK"""

import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from vekformat import encode  # noqa: E402

failures = []


def expect(what, got, wanted):
    if got != wanted:
        failures.append("%s: got %r, wanted %r" % (what, got, wanted))


def listing(unvek, archive, *options):
    done = subprocess.run([unvek, "-l", *options, archive], capture_output=True)
    return done, [json.loads(line) for line in done.stdout.decode("utf-8").splitlines()]


def main():
    unvek = sys.argv[1]
    entries = [(b"plain", b"1"), (b'quote " and \\ and \x01\x1f', b"22"),
               ("caf\u00e9 \u202e".encode(), b""), (b"bad\xff\xfe\x80", b"333"),
               (b"new\nline", b"4444")]
    with tempfile.TemporaryDirectory(prefix="vek-json-") as work:
        archive = os.path.join(work, "o.vek")
        with open(archive, "wb") as out:
            out.write(encode(entries))
        for options in (["--json"], ["--format=json"]):
            done, objects = listing(unvek, archive, *options)
            expect("status", done.returncode, 0)
            expect("standard error", done.stderr, b"")
            offset = 3
            for (name, data), got in zip(entries, objects):
                wanted = {"offset": offset, "size": len(data),
                          "name": name.decode("utf-8", errors="replace")}
                try:
                    name.decode("utf-8")
                except UnicodeDecodeError:
                    wanted["name_hex"] = name.hex()
                expect("entry %r" % name, got, wanted)
                if "name_hex" in got:
                    expect("bytes of %r" % name, bytes.fromhex(got["name_hex"]), name)
                offset += 12 + len(name) + len(data)
            expect("objects", len(objects), len(entries) + 1)
            expect("summary", objects[-1], {"entries": 5, "bytes": 10, "whole": True})
        # Past damage the listing stops, the summary says so, and the
        # damage is told on standard error as ever.
        with open(archive, "ab") as out:
            out.write(b"\xff" * 40)
        done, objects = listing(unvek, archive, "--json")
        expect("status after damage", done.returncode, 1)
        expect("summary after damage", objects[-1], {"entries": 5, "bytes": 10, "whole": False})
        if b"damage" not in done.stderr and b"unfinished" not in done.stderr:
            failures.append("no report of the damage: %r" % done.stderr)
        refused = subprocess.run([unvek, "-l0", "--json", archive], capture_output=True)
        expect("-0 with --json", (refused.returncode, refused.stderr),
               (2, b"unvek: --json goes with -l only, without -0\n"))
    for failure in failures:
        print("FAIL " + failure)
    print("json listing: %d failures" % len(failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
