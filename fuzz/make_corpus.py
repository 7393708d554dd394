#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/.

The seeds are checked in; this script is how they were made and how to make
them again after a change, so that each binary seed can be read as a line of
Python. Run: python3 fuzz/make_corpus.py
"""
import os
import shutil
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from vekformat import LARGEST_ONE_PIECE, LONGEST_NAME, SIGN, UNFINISHED, entry, record  # noqa: E402

# Argument lists, one argument per NUL-separated piece, program name first.
OPTIONS = {
    "empty-list": b"",
    "name-only": b"vek",
    "compress": b"vek\0-c\0a.txt",
    "decompress-output": b"vek\0-o\0a.vek\0-d\0x",
    "both-bundled": b"vek\0-cd\0f",
    "long-forms": b"vek\0--output=a.vek\0--Compress\0f",
    "long-letter": b"vek\0--o=a.vek\0--C=no\0f",
    "output-empty-value": b"vek\0--output=\0b.vek\0-c\0f",
    "output-last": b"vek\0-c\0--output=",
    "output-takes-dash": b"vek\0-o\0-c\0x",
    "bundle-output": b"vek\0-ofile",
    "bundle-end-marker": b"vek\0-c-d\0f",
    "end-marker": b"vek\0-c\0--\0-x\0f",
    "repeated-flag": b"vek\0-c\0--compress\0f",
    "help-unknown": b"vek\0-h\0-x",
    "lone-dash": b"vek\0-",
    "two-byte-char": b"vek\0-\xc3\xa9",
    "bundle-two-byte": b"vek\0-a\xc3\xa9",
    "bad-utf8-short": b"vek\0-\xff",
    "bad-utf8-long": b"vek\0--\xed\xa0\x80",
    "empty-argument": b"vek\0\0-d\0\0",
    "last-output-wins": b"vek\0-o\0a\0-O\0b\0-dc",
}

# Whole archive files.
WALK = {
    "empty-file": b"",
    "signature-only": SIGN,
    "too-short": b"ve",
    "wrong-signature": b"xyz" + entry(b"a", b"1"),
    "one-entry": SIGN + entry(b"a", b"hello"),
    "two-entries": SIGN + entry(b"alpha.txt", b"first\n") + entry(b"dir/beta", b"\0\1\2\3"),
    "empty-data": SIGN + entry(b"a") + entry(b"b"),
    "duplicate-names": SIGN + entry(b"a", b"1") + entry(b"b", b"2") + entry(b"a", b"33"),
    "data-past-end": SIGN + entry(b"a", b"x") + record(5, 100) + b"abcde" + b"short",
    "record-cut": SIGN + entry(b"a", b"x") + record(3, 1)[:7],
    "name-cut": SIGN + entry(b"a", b"x") + record(10, 0) + b"abc",
    "empty-name": SIGN + entry(b"a", b"x") + record(0, 0),
    "huge-name-length": SIGN + record(0xFFFFFFFF, 0) + b"abc",
    "size-half-range": SIGN + entry(b"a", b"x") + record(1, 1 << 63) + b"b",
    "size-unfinished": SIGN + record(1, UNFINISHED) + b"a" + b"partial data",
    "duplicate-then-cut": SIGN + entry(b"a", b"1") + record(1, 9) + b"a" + b"23",
    "name-longest": SIGN + entry(b"n" * LONGEST_NAME, b"x"),
    "name-too-long": SIGN + entry(b"a", b"x") + entry(b"n" * (LONGEST_NAME + 1), b"x"),
    "one-piece-cut": SIGN + entry(b"a", b"x") + record(1, LARGEST_ONE_PIECE) + b"b" + b"part",
    "large-cut-with-size": SIGN + entry(b"a", b"x") + record(1, LARGEST_ONE_PIECE + 1) + b"b" + b"part",
    "zero-tail": SIGN + entry(b"a", b"x") + bytes(40),
    "text-after-signature": b"vektor notes on the way back",
    # What looks like a cut one-piece write, with whole entries after it to
    # the end: damage, which names where they begin.
    "entries-after-a-cut": SIGN + record(1, 65547) + b"A" + b"hello world" + entry(b"B", b"bb")
                           + entry(b"C", b"ccc"),
    # A last whole entry whose data run over whole entries to the end.
    "size-over-entries": SIGN + record(1, 41) + b"A" + b"hello world" + entry(b"B", b"bb")
                         + entry(b"C", b"ccc"),
    "damage-then-entries": SIGN + entry(b"a", b"x") + record(0, 3) + b"xyz" + entry(b"b", b"yy"),
    # What a power cut leaves of a file being signed: signed again.
    "zeros-of-signing": bytes(15),
    "zero-byte": bytes(1),
    # A run's mark, whole entries after it, and a cut one.
    "run-mark": SIGN + entry(b"a", b"x") + record(1, 3 | 0xFF << 56) + b"b" + b"xyz"
                + entry(b"c", b"z") + record(2, 9) + b"d",
}


def append_seed(code, keep, archive, second=7, padding=0):
    """The append target's input: the two source-size codes, the first name's
    padding, the bytes kept, the archive."""
    return bytes([code, second, padding]) + struct.pack("<H", keep) + archive


APPEND = {
    "empty-archive": append_seed(5, 0xFFFF, b""),
    "signature-only": append_seed(0, 0xFFFF, SIGN),
    "two-entries": append_seed(17, 0xFFFF, SIGN + entry(b"a", b"hello") + entry(b"b", b"x")),
    "cut-in-record": append_seed(3, 3 + 10 + 5, SIGN + entry(b"a", b"12345") + entry(b"bb", b"6")),
    "cut-in-name": append_seed(3, 3 + 14 + 13, SIGN + entry(b"a", b"12") + entry(b"name", b"6")),
    "cut-in-data": append_seed(9, 3 + 15 + 14, SIGN + entry(b"a", b"xyz") + entry(b"bb", b"long data")),
    "unfinished-size": append_seed(1, 0xFFFF, SIGN + entry(b"a", b"x") + record(1, 2**64 - 1) + b"b" + b"dat"),
    "duplicate-cut": append_seed(2, 0xFFFF, SIGN + entry(b"a", b"1") + record(1, 50) + b"a" + b"2"),
    "large-source": append_seed(0xFC, 0xFFFF, SIGN + entry(b"a", b"x")),
    "large-aligned": append_seed(0xFC, 0xFFFF, SIGN + entry(b"a", b"x"), padding=200),
    "large-both": append_seed(0xFB, 0xFFFF, SIGN, second=0xFF, padding=40),
    "empty-sources": append_seed(0, 0xFFFF, SIGN + entry(b"a", b"x"), second=0, padding=199),
    "not-an-archive": append_seed(4, 0xFFFF, b"vex" + entry(b"a", b"x")),
    "empty-name": append_seed(4, 0xFFFF, SIGN + record(0, 4) + b"abcd"),
    "zero-tail": append_seed(6, 0xFFFF, SIGN + entry(b"a", b"x") + bytes(30)),
    "large-cut-with-size": append_seed(6, 0xFFFF, SIGN + entry(b"a", b"x") + record(1, 1 << 20) + b"b" + b"part"),
    "entries-after-a-cut": append_seed(3, 0xFFFF, SIGN + entry(b"a", b"x") + record(2, 500) + b"bb"
                                       + b"cut" + entry(b"c", b"z")),
    "size-over-entries": append_seed(3, 0xFFFF, SIGN + record(1, 18) + b"a" + b"xyz"
                                     + entry(b"c", b"zzzz")),
    "zeros-of-signing": append_seed(3, 0xFFFF, bytes(15)),
    "run-mark": append_seed(3, 0xFFFF, SIGN + entry(b"a", b"x") + record(1, 3 | 0xFF << 56) + b"b"
                            + b"xyz" + entry(b"c", b"z")),
}

# Whole archive files, extracted into a directory that holds a link to the
# directory beside it ("up") and one to a file there ("secret").
EXTRACT = {
    "plain": SIGN + entry(b"a", b"1") + entry(b"d/e/f", b"22"),
    "absolute": SIGN + entry(b"/abs/x", b"1") + entry(b"//y", b"2"),
    "dot-dot": SIGN + entry(b"../x", b"1") + entry(b"a/../../b", b"2") + entry(b"a/..", b"3"),
    "through-link": SIGN + entry(b"up/planted", b"evil") + entry(b"up/../x", b"2"),
    "onto-link": SIGN + entry(b"secret", b"evil"),
    "same-path": SIGN + entry(b"a", b"1") + entry(b"./a", b"2") + entry(b"a/b", b"3"),
    "nul-and-long": SIGN + entry(b"n\0ul", b"1") + entry(b"c" * 300, b"2"),
    "damaged-middle": SIGN + entry(b"one", b"1") + record(5000, 7) + b"garbage"
                      + entry(b"three", b"333") + entry(b"four", b"4444"),
    "unfinished": SIGN + entry(b"one", b"1") + record(3, 10) + b"two" + b"abc",
}


def write(kind, seeds):
    folder = os.path.join(HERE, "corpus", kind)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


def write_dictionary(name, words):
    with open(os.path.join(HERE, name + ".dict"), "w") as out:
        out.write("# Words for the %s target, as libFuzzer dictionary entries.\n" % name)
        for word in words:
            out.write('"%s"\n' % "".join("\\x%02X" % b if b < 0x20 or b > 0x7E or b in b'"\\' else chr(b) for b in word))


if __name__ == "__main__":
    write("options", OPTIONS)
    write("walk", WALK)
    write("append", APPEND)
    write("extract", EXTRACT)
    write_dictionary("options", [b"\0", b"-", b"--", b"=", b"-o", b"-c", b"-d", b"-h", b"--output",
                                 b"--compress", b"--decompress", b"--help", b"--output=",
                                 b"OUTPUT", b"\xc3\xa9", b"\xf0\x9f\x98\x80", b"\xed\xa0\x80",
                                 b"\xe0\x80\x80", b"\xf4\x90\x80\x80"])
    write_dictionary("walk", [b"vek", record(1, 0), record(0, 0), record(0xFFFFFFFF, 0),
                              record(LONGEST_NAME, 0), record(LONGEST_NAME + 1, 0),
                              struct.pack("<Q", UNFINISHED), b"\0\0\0\0\0\0\0\x80",
                              struct.pack("<Q", LARGEST_ONE_PIECE),
                              struct.pack("<Q", LARGEST_ONE_PIECE + 1)])
    write_dictionary("extract", [b"vek", record(1, 0), record(0, 0), record(5000, 0), b"/", b"..",
                                 b"../", b"./", b"up/", b"secret", b"\0"])
