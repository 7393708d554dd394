#!/usr/bin/env python3
"""Times vek and unvek beside GNU tar, cpio, cp and cat on the same generated files.

Every case makes its files once, in a temporary directory outside the
repository, drops them from the page cache, runs each tool once to read them
back in, then runs the tools in turn (vek, tar, ..., vek, tar, ...). Before each timed run the output is
removed and `sync` runs, untimed. The table gives the medians of wall time and
of peak memory, and the median of the ratios of each vek run to the run of the
other tool that follows it.

    python3 bench/run.py                 # builds vek, runs every case
    python3 bench/run.py --case small    # one case alone
    python3 bench/run.py --vek build/vek/vek --unvek build/unvek/unvek --runs 3

The unvek cases (extract, extract-large, list, test, compare) read archives
that vek and tar made once, untimed, from the small, large and many files;
compare is `unvek --compare` of the large archive with the files it was made
from, beside `tar -d` and cat of the archive and the files. The sparse
case stores a file of 2 GiB holding 1 MiB of data and also gives the disk
that each output takes; index-1m indexes an archive of 1,000,000 empty
entries with 8-byte names, written by the bench itself. Three more cases
read files that the bench writes to make unvek's reading grow, beside cat
reading the same file: salvage-chains (`unvek -ts` over 64 MiB of two
interleaved chains of entries that never reach the end of the file, which
took a search quadratic in the file: 87 s for 1 MB), salvage-sparse (`unvek
-ts` over a damaged file of 1 GiB that is a hole but for its first and last
bytes) and test-sparse (`unvek -t` over an entry of 2^32 bytes that is a hole
but for 1 MiB at each end).

Where vek writes an archive, "tar+sync" is tar followed by `sync -d` of its
output, timed as one command (in the many case, after each batch): a vek run
that appends returns only once its bytes are on the device.

The tree cases take a real tree: a copy of the first 50,000 regular files of
/usr/include and /usr/share. tree stores it by the recipe of vek(1) (find's
NUL-ended names through xargs, about 2 MB of them a run) beside tar taking
the same list and mksquashfs of the directory, uncompressed, on every
processor; extract-tree extracts it beside tar -xf and unsquashfs -p N.

Needs python3, cmake and g++ (unless --vek is given), GNU tar, GNU time
(/usr/bin/time, for peak memory), sync, xargs and cp; cpio is timed when
installed, and mksquashfs and unsquashfs in the tree cases. On Debian:
apt-get install -y time cpio squashfs-tools.
"""

import argparse
import filecmp
import mmap
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

REPOSITORY = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(REPOSITORY, "tests", "support"))
import vekformat  # noqa: E402

GNU_TIME = "/usr/bin/time"
MIB = 1 << 20

CASES = ["small", "small-cold", "medium", "large", "sparse", "many", "tree", "index", "index-1m",
         "extract", "extract-large", "extract-tree", "list", "test", "compare", "salvage-chains",
         "salvage-sparse", "test-sparse"]
# Timed runs per case; the cheap cases get more, so their medians settle.
DEFAULT_RUNS = {"small": 11, "small-cold": 7, "medium": 11, "large": 9, "sparse": 11, "many": 5, "index": 11,
                "index-1m": 11, "extract": 11, "extract-large": 7, "list": 11, "test": 9,
                "compare": 7,
                "salvage-chains": 5, "salvage-sparse": 11, "test-sparse": 5, "tree": 7,
                "extract-tree": 7}
# Free space each case needs in the working directory, its outputs included
# (for sparse, on a file system that keeps no holes).
SPACE_NEEDED = {"small": 1 << 29, "small-cold": 1 << 29, "medium": 1 << 29, "large": 7 << 29, "sparse": 7 << 30,
                "many": 3 << 30, "index": 3 << 30, "index-1m": 1 << 28, "extract": 1 << 30,
                "extract-large": 6 << 30, "list": 3 << 30, "test": 4 << 30, "compare": 4 << 30,
                "salvage-chains": 1 << 28, "salvage-sparse": 3 << 30, "test-sparse": 9 << 30,
                "tree": 4 << 30, "extract-tree": 4 << 30}
# The files each case is made from.
DATASETS = {"index": "many", "extract": "small", "extract-large": "large", "list": "many",
            "test": "large", "compare": "large", "extract-tree": "tree"}

# The targets: the largest acceptable median ratio vek/other, per comparison,
# and the largest acceptable median peak memory of vek, per case.
RATIO_TARGETS = {("small", "tar"): 0.4, ("small-cold", "tar"): 0.25, ("medium", "tar"): 0.5,
                 ("large", "tar"): 0.4, ("large", "cp"): 1.1, ("many", "tar"): 0.45,
                 ("index", "tar"): 0.3, ("extract", "tar"): 0.6, ("extract-large", "tar"): 0.5,
                 ("extract-large", "cp"): 1.2, ("list", "tar"): 0.3, ("test", "cat"): 1.2,
                 ("sparse", "cp"): 2.0, ("salvage-sparse", "cat"): 0.5,
                 ("test-sparse", "cat"): 0.1, ("compare", "cat"): 1.3, ("tree", "tar"): 0.4,
                 ("extract-tree", "unsquashfs"): 0.6}
# (compare: unvek --compare reads the archive's entry and the file once each,
# which is what cat of both does.)
# (salvage-sparse: cat reads the 1 GiB of holes, unvek -ts looks at one
# window of 1 MiB after the first bytes, step by step, then skips the rest.)
# The search past damage keeps under 3 MiB and the copy buffer takes 2 MiB.
MEMORY_TARGETS = {"small": 32 * MIB, "large": 8 * MIB, "index": 32 * MIB, "index-1m": 32 * MIB,
                  "extract-large": 8 * MIB, "list": 8 * MIB, "salvage-chains": 8 * MIB,
                  "salvage-sparse": 8 * MIB, "test-sparse": 8 * MIB, "compare": 8 * MIB,
                  "tree": 32 * MIB}
# The largest acceptable disk use of vek's output, per case.
DISK_TARGETS = {"sparse": 2 * MIB}
# The largest acceptable median time of vek, per case, where no other tool
# does the same work: half the 0.31 s that `vek -d` took on the index-1m
# archive before the index kept its names in the archive.
# And one pass over 64 MiB of chains: 0.95 s measured on its own, against
# 87 s for 1 MB before the search followed every chain at once.
TIME_TARGETS = {"index-1m": 0.155, "salvage-chains": 2.0}
# index-1m also has a target against the build of commit 0a90a78, run side
# by side (0.45 x): see bench/README.md.
# unvek's exit status for a case: a damaged archive is reported with 1.
STATUSES = {"salvage-chains": 1, "salvage-sparse": 1}
# The cases whose files the bench writes itself, with no files to archive.
CRAFTED = ("index-1m", "salvage-chains", "salvage-sparse", "test-sparse")
CHAINS_SIZE = 64 * MIB
SALVAGE_SPARSE_SIZE = 1 << 30
TEST_SPARSE_HOLE = 1 << 32

MANY_BATCH = 10000
# What each case's files are made from, so that every run makes the same bytes.
SEEDS = {"small": 1, "medium": 2, "large": 3, "many": 4, "sparse": 5}
# The sparse file: its size, and where its data lies (four stretches of
# 256 KiB, the first at the start and the last just short of the end).
SPARSE_SIZE = 2 << 30
SPARSE_STRETCHES = [(0, 256 << 10), ((512 << 20) + 4096, 256 << 10),
                    ((1 << 30) + 12345, 256 << 10), (SPARSE_SIZE - (256 << 10) - 4096, 256 << 10)]
INDEX_ENTRIES = 1000000
# The real tree: regular files of these directories, in sorted order, up to
# this many, copied below data/tree.
TREE_SOURCES = ["/usr/include", "/usr/share"]
TREE_FILES = 50000
# Threads for mksquashfs and unsquashfs: as many as the bench may run on.
PROCESSORS = len(os.sched_getaffinity(0))


def fail(message):
    sys.exit("bench: " + message)


# --- Datasets ----------------------------------------------------------------

def write_files(names, sizes, generator):
    """Makes the named files with the given sizes and bytes that `generator` fixes."""
    # One pool of random bytes, read at a random place for every file: fast,
    # and no two files alike.
    pool = generator.randbytes(2 * MIB)
    for name, size in zip(names, sizes):
        start = generator.randrange(len(pool) - size)
        with open(name, "wb") as out:
            out.write(pool[start:start + size])


def write_large_file(name, size, generator):
    block = bytearray(generator.randbytes(MIB))
    with open(name, "wb") as out:
        for number in range(size // MIB):
            # A block number in every MiB, so that no two blocks are alike.
            block[0:8] = number.to_bytes(8, "little")
            out.write(block)


def write_sparse_file(name, generator):
    """Writes only the stretches of data, so that the rest stays holes."""
    with open(name, "wb") as out:
        for offset, size in SPARSE_STRETCHES:
            out.seek(offset)
            out.write(generator.randbytes(size))
        out.truncate(SPARSE_SIZE)


def drop_from_cache(data, names):
    """Writes the files out and drops them from the page cache, so that the
    warm-up reads them in as any reader would: the cache then holds them as a
    reader left them, not as they were written, whether just made or reused."""
    os.sync()
    for name in names:
        descriptor = os.open(os.path.join(data, name), os.O_RDONLY)
        os.posix_fadvise(descriptor, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(descriptor)


def make_dataset(case, data):
    """Answers the relative paths of the case's files, making them first
    unless an earlier run left them complete."""
    stamp = os.path.join(data, case + ".done")
    directory = os.path.join(data, case)
    if case == "tree":
        return make_tree(data, stamp, directory)
    generator = random.Random(SEEDS[case])
    if case == "small":
        sizes = [generator.randint(1024, 8192) for _ in range(10000)]
    elif case == "medium":
        sizes = [MIB] * 100
    elif case == "large":
        sizes = [1 << 30]
    elif case == "sparse":
        sizes = [SPARSE_SIZE]
    else:
        sizes = [generator.randint(0, 64) for _ in range(200000)]
    names = [os.path.join(case, "%06d" % number) for number in range(len(sizes))]
    if os.path.exists(stamp):
        return names
    shutil.rmtree(directory, ignore_errors=True)
    print("making the %s files in %s" % (case, directory), flush=True)
    os.makedirs(directory)
    paths = [os.path.join(data, name) for name in names]
    if case == "large":
        write_large_file(paths[0], sizes[0], generator)
    elif case == "sparse":
        write_sparse_file(paths[0], generator)
    else:
        write_files(paths, sizes, generator)
    open(stamp, "w").close()
    return names


# --- Running and timing ------------------------------------------------------

class Tool:
    """One command of a comparison: how to prepare its output, and how to run it."""

    def __init__(self, label, command, output=None, empty_output=False, stdin=None,
                 output_directory=None, status=0, remove_directory=False):
        self.label = label
        self.status = status            # the exit status of a successful run
        self.command = command
        self.output = output            # removed before every run
        self.empty_output = empty_output  # recreated empty, as vek and tar -r need
        self.stdin = stdin              # a file of names, for xargs and cpio
        self.output_directory = output_directory  # emptied before every run
        self.remove_directory = remove_directory  # removed instead, for a tool that makes it
        self.seconds = []
        self.peaks = []
        self.disks = []                 # bytes of disk the output took, where it is a file
        self.before = None              # called before every run, untimed

    def prepare(self):
        if self.output is not None:
            if os.path.exists(self.output):
                os.remove(self.output)
            if self.empty_output:
                open(self.output, "wb").close()
        if self.output_directory is not None:
            shutil.rmtree(self.output_directory, ignore_errors=True)
            if not self.remove_directory:
                os.makedirs(self.output_directory)
        os.sync()

    def run(self, work):
        """Runs the command once, untimed preparation first; answers the
        wall time in seconds and the peak memory in bytes."""
        self.prepare()
        if self.before is not None:
            self.before()
        report = os.path.join(work, "time.out")
        messages = os.path.join(work, "messages.out")
        command = [GNU_TIME, "-f", "%M", "-o", report] + self.command
        # Only vek's output is kept: it reports its failures there and still
        # exits 0. A listing by the others goes where a reader would send it.
        with open(self.stdin or os.devnull, "rb") as stdin, open(messages, "wb") as errors:
            stdout = errors if self.label == "vek" else subprocess.DEVNULL
            started = time.perf_counter()
            finished = subprocess.run(command, cwd=os.path.join(work, "data"), stdin=stdin,
                                      stdout=stdout, stderr=errors)
            seconds = time.perf_counter() - started
        with open(messages, "rb") as text:
            said = text.read().decode(errors="replace")
        if finished.returncode != self.status or (self.label in ("vek", "unvek") and said):
            fail("%s failed (status %d):\n%s" % (" ".join(self.command[:4]), finished.returncode,
                                                 said[:2000]))
        with open(report) as text:
            peak = int(text.read().split()[-1]) * 1024
        if self.output is not None and os.path.isfile(self.output):
            self.disks.append(os.stat(self.output).st_blocks * 512)
        return seconds, peak


def make_tree(data, stamp, directory):
    """A copy of the first TREE_FILES regular files of TREE_SOURCES, their
    paths kept below data/tree; its names are listed in tree.names."""
    listing = os.path.join(data, "tree.names")
    if os.path.exists(stamp):
        with open(listing, "rb") as text:
            return [os.fsdecode(name) for name in text.read().split(b"\0") if name]
    shutil.rmtree(directory, ignore_errors=True)
    print("making the tree in %s" % directory, flush=True)
    names = []
    for source in TREE_SOURCES:
        for root, directories, files in os.walk(source):
            directories.sort()
            for file in sorted(files):
                path = os.path.join(root, file)
                if len(names) >= TREE_FILES or os.path.islink(path) or \
                        not os.path.isfile(path):
                    continue
                name = os.path.join("tree", path.lstrip("/"))
                os.makedirs(os.path.join(data, os.path.dirname(name)), exist_ok=True)
                shutil.copyfile(path, os.path.join(data, name))
                names.append(name)
    with open(listing, "wb") as out:
        out.write(b"".join(os.fsencode(name) + b"\0" for name in names))
    open(stamp, "w").close()
    return names


def write_list(path, names):
    with open(path, "w") as out:
        out.write("".join(name + "\n" for name in names))


def then_sync(command, output):
    """`command`, then `sync -d` of its output, as one command: the peer of a
    vek run, which returns once its bytes are on the device. (xargs appends
    its names to the end, so it can run the pair once a batch.)"""
    return ["sh", "-c", '"$@" && exec sync -d "$0"', output] + command


# mksquashfs of the tree, uncompressed, on every processor; the image follows.
SQUASH = ["mksquashfs", "tree"]
SQUASH_OPTIONS = ["-noI", "-noId", "-noD", "-noF", "-noX", "-no-xattrs", "-quiet",
                  "-processors", str(PROCESSORS)]


def tools_for(case, names, vek, work, have_cpio, unvek=None):
    """The commands compared in a case, vek first."""
    out = os.path.join(work, "out")
    os.makedirs(out, exist_ok=True)
    listing = os.path.join(work, case + ".list")
    write_list(listing, names)
    cpio = ["cpio", "-o", "--quiet", "-H", "newc", "-O", os.path.join(out, "o.cpio")]
    if case == "sparse":
        return [Tool("vek", [vek, "-o", os.path.join(out, "o.vek"), "-c"] + names,
                     os.path.join(out, "o.vek"), empty_output=True),
                Tool("cp", ["cp", "--sparse=always", names[0], os.path.join(out, "copy")],
                     os.path.join(out, "copy")),
                Tool("tar", ["tar", "-cSf", os.path.join(out, "o.tar")] + names,
                     os.path.join(out, "o.tar")),
                Tool("tar+sync", then_sync(["tar", "-cSf", os.path.join(out, "o.tar")] + names,
                                           os.path.join(out, "o.tar")),
                     os.path.join(out, "o.tar"))]
    if case == "index-1m":
        return [Tool("vek", [vek, "-o", million_entries(work), "-d", "x"])]
    if case in ("salvage-chains", "salvage-sparse", "test-sparse"):
        path = crafted(case, work)
        options = "-t" if case == "test-sparse" else "-ts"
        return [Tool("unvek", [unvek, options, path], status=STATUSES.get(case, 0)),
                Tool("cat", ["cat", path])]
    if case in ("small", "small-cold", "medium", "large"):
        tools = [Tool("vek", [vek, "-o", os.path.join(out, "o.vek"), "-c"] + names,
                      os.path.join(out, "o.vek"), empty_output=True),
                 Tool("tar", ["tar", "-cf", os.path.join(out, "o.tar")] + names,
                      os.path.join(out, "o.tar")),
                 Tool("tar+sync", then_sync(["tar", "-cf", os.path.join(out, "o.tar")] + names,
                                            os.path.join(out, "o.tar")),
                      os.path.join(out, "o.tar"))]
        if have_cpio:
            tools.append(Tool("cpio", cpio, os.path.join(out, "o.cpio"), stdin=listing))
        if case == "large":
            tools.append(Tool("cp", ["cp", names[0], os.path.join(out, "copy")],
                              os.path.join(out, "copy")))
        return tools
    if case == "many":
        batch = ["xargs", "-n", str(MANY_BATCH)]
        return [Tool("vek", batch + [vek, "-o", os.path.join(out, "o.vek"), "-c"],
                     os.path.join(out, "o.vek"), empty_output=True, stdin=listing),
                Tool("tar", batch + ["tar", "-rf", os.path.join(out, "o.tar")],
                     os.path.join(out, "o.tar"), empty_output=True, stdin=listing),
                Tool("tar+sync", batch + then_sync(["tar", "-rf", os.path.join(out, "o.tar")],
                                                   os.path.join(out, "o.tar")),
                     os.path.join(out, "o.tar"), empty_output=True, stdin=listing)]
    if case == "tree":
        # The recipe of vek(1), about 2 MB of names a run, beside tar taking
        # the same list and mksquashfs the directory, uncompressed.
        nul_listing = os.path.join(work, "data", "tree.names")
        tools = [Tool("vek", ["xargs", "-0", "-r", "-s", "2000000", vek, "-c", "-o",
                              os.path.join(out, "o.vek")],
                      os.path.join(out, "o.vek"), empty_output=True, stdin=nul_listing),
                 Tool("tar", ["tar", "-cf", os.path.join(out, "o.tar"), "--null", "-T", "-"],
                      os.path.join(out, "o.tar"), stdin=nul_listing),
                 Tool("tar+sync", then_sync(["tar", "-cf", os.path.join(out, "o.tar"), "--null",
                                             "-T", "-"], os.path.join(out, "o.tar")),
                      os.path.join(out, "o.tar"), stdin=nul_listing)]
        if shutil.which("mksquashfs") is not None:
            tools.append(Tool("mksquashfs",
                              SQUASH + [os.path.join(out, "o.sqfs")] + SQUASH_OPTIONS,
                              os.path.join(out, "o.sqfs")))
        return tools
    if case == "index":
        archives = archives_of("many", names, vek, work)
        tools = [Tool("vek", [vek, "-o", os.path.join(archives, "o.vek"), "-d", "x"]),
                 Tool("tar", ["tar", "-tf", os.path.join(archives, "o.tar")])]
        if have_cpio:
            tools.append(Tool("cpio", ["cpio", "-it", "--quiet", "-I",
                                       os.path.join(archives, "o.cpio")]))
        return tools
    return unvek_tools(case, names, vek, unvek, work)


class ColdFiles:
    """The small files on an ext4 image of their own, attached to a loop
    device that reads the image with direct I/O and mounted read-only at
    data/small-cold; `remount` unmounts and mounts it again, which drops its
    files from every cache, so that each run reads them from the disk."""

    def __init__(self, work):
        self.image = os.path.join(work, "cold.img")
        self.mount_point = os.path.join(work, "data", "small-cold")
        self.device = None
        self.names = []

    @staticmethod
    def unavailable():
        """Why the case cannot run here, or None."""
        if os.geteuid() != 0:
            return "it needs root, to attach a loop device and mount it"
        for tool in ("mkfs.ext4", "losetup", "mount", "umount"):
            if shutil.which(tool) is None:
                return "%s is missing" % tool
        return None

    def __enter__(self):
        with open(self.image, "wb") as out:
            out.truncate(256 * MIB)
        subprocess.run(["mkfs.ext4", "-q", "-F", self.image], check=True)
        self.device = subprocess.run(["losetup", "--direct-io=on", "--find", "--show", self.image],
                                     check=True, capture_output=True, text=True).stdout.strip()
        os.makedirs(self.mount_point, exist_ok=True)
        subprocess.run(["mount", self.device, self.mount_point], check=True)
        names = make_dataset("small", self.mount_point)
        subprocess.run(["umount", self.mount_point], check=True)
        subprocess.run(["mount", "-o", "ro", self.device, self.mount_point], check=True)
        self.names = [os.path.join("small-cold", name) for name in names]
        return self

    def remount(self):
        subprocess.run(["umount", self.mount_point], check=True)
        subprocess.run(["mount", "-o", "ro", self.device, self.mount_point], check=True)

    def __exit__(self, *exception):
        subprocess.run(["umount", self.mount_point], stderr=subprocess.DEVNULL)
        if self.device:
            subprocess.run(["losetup", "-d", self.device], stderr=subprocess.DEVNULL)
        os.remove(self.image)


def million_entries(work):
    """An archive of INDEX_ENTRIES empty entries named by 8 digits, written
    here once: making a million files to archive would take far longer."""
    path = os.path.join(work, "archives-index-1m", "o.vek")
    if not os.path.exists(path):
        print("making the index-1m archive %s" % path, flush=True)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path + ".new", "wb") as out:
            out.write(vekformat.SIGN)
            out.write(b"".join(vekformat.entry(b"%08d" % number)
                               for number in range(INDEX_ENTRIES)))
        os.rename(path + ".new", path)
    return path


def crafted(case, work):
    """The file of a case that makes unvek's reading grow, written here once
    (see the module's text)."""
    path = os.path.join(work, "crafted-" + case + ".vek")
    if os.path.exists(path):
        return path
    print("making the %s file %s" % (case, path), flush=True)
    with open(path + ".new", "wb") as out:
        if case == "salvage-chains":
            # A record of an empty name stops the walk at once; every copy of
            # the 13 bytes after it begins an entry that ends two copies on.
            copy = vekformat.record(1, 13) + b"x"
            head = vekformat.SIGN + bytes(11) + b"\x01"
            out.write(head + copy * ((CHAINS_SIZE - len(head) - 5) // len(copy)) + b"junk!")
        elif case == "salvage-sparse":
            out.write(vekformat.SIGN + vekformat.record(3, 1 << 40) + b"abc")
            end = vekformat.entry(b"end", b"!")
            out.truncate(SALVAGE_SPARSE_SIZE - len(end))
            out.seek(0, os.SEEK_END)
            out.write(end)
        else:
            size = TEST_SPARSE_HOLE + 2 * MIB
            out.write(vekformat.SIGN + vekformat.record(1, size) + b"h" + b"a" * MIB)
            out.truncate(len(vekformat.SIGN) + vekformat.RECORD + 1 + size - MIB)
            out.seek(0, os.SEEK_END)
            out.write(b"z" * MIB)
    os.rename(path + ".new", path)
    return path


def archives_of(dataset, names, vek, work):
    """The directory of the vek and tar archives (and for the many files the
    cpio one, when cpio is installed) of a dataset's files, made once, untimed."""
    archives = os.path.join(work, "archives-" + dataset)
    if not os.path.exists(os.path.join(archives, "done")):
        print("making the %s archives in %s" % (dataset, archives), flush=True)
        os.makedirs(archives, exist_ok=True)
        for tool in tools_for(dataset, names, vek, work, False)[:2]:
            tool.run(work)
            shutil.move(tool.output, os.path.join(archives, "o." + tool.label))
        if dataset == "tree" and shutil.which("mksquashfs") is not None:
            Tool("mksquashfs", SQUASH + [os.path.join(archives, "o.sqfs")] + SQUASH_OPTIONS,
                 os.path.join(archives, "o.sqfs")).run(work)
        if dataset == "many" and shutil.which("cpio") is not None:
            listing = os.path.join(work, dataset + ".list")
            Tool("cpio", ["cpio", "-o", "--quiet", "-H", "newc", "-O",
                          os.path.join(archives, "o.cpio")], stdin=listing).run(work)
        open(os.path.join(archives, "done"), "w").close()
    return archives


def unvek_tools(case, names, vek, unvek, work):
    """unvek's cases, on archives of the files made once: extracting into an
    empty directory, listing and testing, each beside tar (and cp or cat)."""
    archives = archives_of(DATASETS[case], names, vek, work)
    mine, theirs = os.path.join(archives, "o.vek"), os.path.join(archives, "o.tar")
    if case in ("extract", "extract-large", "extract-tree"):
        into = os.path.join(work, "out", "extracted")
        tools = [Tool("unvek", [unvek, "-C", into, mine], output_directory=into),
                 Tool("tar", ["tar", "-xf", theirs, "-C", into], output_directory=into)]
        image = os.path.join(archives, "o.sqfs")
        if case == "extract-tree" and os.path.exists(image):
            # unsquashfs makes the directory it is given; its contents are
            # then below its root, the tree's own.
            squashed = os.path.join(work, "out", "unsquashed")
            tools.append(Tool("unsquashfs", ["unsquashfs", "-q", "-no-xattrs", "-p",
                                             str(PROCESSORS), "-d", squashed, image],
                              output_directory=squashed, remove_directory=True))
        if case == "extract-large":
            copy = os.path.join(work, "out", "copy")
            tools.append(Tool("cp", ["cp", names[0], copy], copy))
        return tools
    if case == "list":
        return [Tool("unvek", [unvek, "-l", mine]), Tool("tar", ["tar", "-tf", theirs])]
    if case == "compare":
        # The stored files themselves are the tree compared with, beneath
        # the working directory where their names lead.
        return [Tool("unvek", [unvek, "--compare", "-o", mine]),
                Tool("tar", ["tar", "-df", theirs]),
                Tool("cat", ["cat", mine] + names)]
    return [Tool("unvek", [unvek, "-t", mine]), Tool("cat", ["cat", mine])]


def check_extracted(directory, names, data):
    """Checks that `directory` holds exactly the named files, byte for byte."""
    found = sum(len(files) for _, _, files in os.walk(directory))
    if found != len(names):
        fail("%s holds %d files instead of %d" % (directory, found, len(names)))
    for name in names:
        if not filecmp.cmp(os.path.join(directory, name), os.path.join(data, name),
                           shallow=False):
            fail("%s differs from %s" % (os.path.join(directory, name), name))


def check_archive(path, names, data):
    """Walks a vek archive and checks that it holds exactly the named files,
    in order, byte for byte."""
    with open(path, "rb") as stream, \
            mmap.mmap(stream.fileno(), 0, access=mmap.ACCESS_READ) as archive:
        found = vekformat.walk(archive)
        if not found.signed:
            fail("%s lacks the signature" % path)
        if found.tail != vekformat.NONE:
            fail("%s ends in %s at offset %d, not in a whole entry" % (path, found.tail, found.end))
        if [entry.name for entry in found.entries] != [os.fsencode(name) for name in names]:
            fail("%s holds %d entries, not the %d files in order"
                 % (path, len(found.entries), len(names)))
        for entry, name in zip(found.entries, names):
            if not holds_file(archive, entry, os.path.join(data, name)):
                fail("%s: entry %s does not hold the file" % (path, name))


def holds_file(archive, entry, path):
    with open(path, "rb") as source:
        at = entry.data
        while at < entry.end:
            chunk = source.read(min(entry.end - at, 16 * MIB))
            if not chunk or archive[at:at + len(chunk)] != chunk:
                return False
            at += len(chunk)
        return source.read(1) == b""


def run_case(case, names, vek, unvek, work, runs, have_cpio, before=None):
    tools = tools_for(case, names, vek, work, have_cpio, unvek)
    for tool in tools:
        tool.before = before
    print("%s: warm-up, then %d alternating runs of %s" %
          (case, runs, ", ".join(tool.label for tool in tools)), flush=True)
    for tool in tools:
        tool.run(work)
    for _ in range(runs):
        for tool in tools:
            seconds, peak = tool.run(work)
            tool.seconds.append(seconds)
            tool.peaks.append(peak)
    if tools[0].output is not None:
        check_archive(tools[0].output, names, os.path.join(work, "data"))
    if tools[0].output_directory is not None:
        # The last run was tar's; one more of unvek's, untimed, is checked.
        tools[0].run(work)
        check_extracted(tools[0].output_directory, names, os.path.join(work, "data"))
    for tool in tools:
        if tool.output is not None and os.path.exists(tool.output):
            os.remove(tool.output)
    vek_tool = tools[0]
    rows = []
    # A case of vek alone still gives one row, for its own targets.
    for other in tools[1:] or [None]:
        first = other is None or other is tools[1]
        row = {
            "case": case,
            "against": other.label if other else "-",
            "vek": statistics.median(vek_tool.seconds),
            "other": statistics.median(other.seconds) if other else None,
            "ratio": None,
            "vek_peak": statistics.median(vek_tool.peaks),
            "other_peak": statistics.median(other.peaks) if other else None,
            # The most any run's output took, where the outputs are files.
            "vek_disk": max(vek_tool.disks) if vek_tool.disks else None,
            "other_disk": max(other.disks) if other and other.disks else None,
            "ratio_target": RATIO_TARGETS.get((case, other.label)) if other else None,
            "memory_target": MEMORY_TARGETS.get(case) if first else None,
            "disk_target": DISK_TARGETS.get(case) if first else None,
            "time_target": TIME_TARGETS.get(case) if first else None,
        }
        if other:
            row["ratio"] = statistics.median(
                mine / theirs for mine, theirs in zip(vek_tool.seconds, other.seconds))
        rows.append(row)
    return rows


# --- The table ---------------------------------------------------------------

def target_text(row):
    parts = []
    if row["ratio_target"] is not None:
        parts.append("<= %.2f" % row["ratio_target"])
    if row["time_target"] is not None:
        parts.append("vek <= %.3f s" % row["time_target"])
    if row["memory_target"] is not None:
        parts.append("peak <= %d MiB" % (row["memory_target"] // MIB))
    if row["disk_target"] is not None:
        parts.append("disk <= %d MiB" % (row["disk_target"] // MIB))
    return ", ".join(parts) if parts else "-"


def met_text(row):
    # Each target with the figure it bounds.
    bounds = [(row["ratio_target"], row["ratio"]), (row["time_target"], row["vek"]),
              (row["memory_target"], row["vek_peak"]), (row["disk_target"], row["vek_disk"])]
    bounds = [(target, figure) for target, figure in bounds if target is not None]
    if not bounds:
        return "-"
    met = all(figure is not None and figure <= target for target, figure in bounds)
    return "yes" if met else "NO"


def print_table(rows, with_times):
    def mib(amount):
        return "-" if amount is None else "%.1f MiB" % (amount / MIB)

    def number(value, form):
        return "-" if value is None else form % value

    # Disk use is shown where a case has a target for it.
    with_disks = any(row["disk_target"] is not None for row in rows)
    headings = ["case", "vs", "ratio vek/vs", "vek peak", "vs peak", "target", "met?"]
    if with_disks:
        headings[5:5] = ["vek disk", "vs disk"]
    if with_times:
        headings[2:2] = ["vek s", "vs s"]
    lines = []
    for row in rows:
        cells = [row["case"], row["against"], number(row["ratio"], "%.2f"), mib(row["vek_peak"]),
                 mib(row["other_peak"]), target_text(row), met_text(row)]
        if with_disks:
            shown = row["case"] in DISK_TARGETS
            cells[5:5] = [mib(row["vek_disk"] if shown else None),
                          mib(row["other_disk"] if shown else None)]
        if with_times:
            cells[2:2] = [number(row["vek"], "%.3f"), number(row["other"], "%.3f")]
        lines.append(cells)
    widths = [max(len(str(cells[i])) for cells in lines + [headings])
              for i in range(len(headings))]
    print("| " + " | ".join(h.ljust(w) for h, w in zip(headings, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for cells in lines:
        print("| " + " | ".join(c.ljust(w) for c, w in zip(cells, widths)) + " |")


# --- Setting up --------------------------------------------------------------

def build_vek(work):
    build = os.path.join(work, "build")
    print("building vek in %s" % build, flush=True)
    for command in (["cmake", "-S", REPOSITORY, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo",
                     "-DVEK_TESTS=OFF"],
                    ["cmake", "--build", build, "-j%d" % min(8, os.cpu_count() or 2),
                     "--target", "vek", "unvek"]):
        if subprocess.run(command, stdout=subprocess.DEVNULL).returncode != 0:
            fail("could not build vek: " + " ".join(command))
    return os.path.join(build, "vek", "vek")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--case", action="append", choices=CASES,
                        help="run only this case (may be given more than once)")
    parser.add_argument("--runs", type=int, help="timed runs per tool and case")
    parser.add_argument("--vek", help="the vek binary to time (built from this tree otherwise)")
    parser.add_argument("--unvek", help="the unvek binary to time (the one beside vek's "
                        "build directory otherwise)")
    parser.add_argument("--dir", help="where to make the files (a new directory under the "
                        "system's temporary directory otherwise)")
    parser.add_argument("--keep", action="store_true",
                        help="keep the files, so that a later run with --dir reuses them")
    parser.add_argument("--times", action="store_true", help="show the median seconds too")
    arguments = parser.parse_args()
    cases = [case for case in CASES if arguments.case is None or case in arguments.case]

    for tool in ("tar", "xargs", "cp", "cat", "sync"):
        if shutil.which(tool) is None:
            fail("%s is missing" % tool)
    if not os.access(GNU_TIME, os.X_OK):
        fail("GNU time is missing (apt-get install -y time)")
    have_cpio = shutil.which("cpio") is not None
    if not have_cpio:
        print("cpio is missing: it is left out (apt-get install -y cpio)", flush=True)

    if arguments.dir:
        work = os.path.abspath(arguments.dir)
        os.makedirs(work, exist_ok=True)
    else:
        work = tempfile.mkdtemp(prefix="vek-bench-")
    if os.path.commonpath([work, REPOSITORY]) == REPOSITORY:
        fail("%s is inside the repository; give --dir elsewhere" % work)
    needed = max(SPACE_NEEDED[case] for case in cases)
    if shutil.disk_usage(work).free < needed:
        fail("%s has less than %.1f GiB free" % (work, needed / (1 << 30)))

    try:
        vek = os.path.abspath(arguments.vek) if arguments.vek else build_vek(work)
        # Built beside vek, in the build tree's unvek/ directory.
        unvek = os.path.abspath(arguments.unvek) if arguments.unvek else \
            os.path.join(os.path.dirname(os.path.dirname(vek)), "unvek", "unvek")
        data = os.path.join(work, "data")
        os.makedirs(data, exist_ok=True)
        rows = []
        for case in cases:
            if case == "small-cold":
                reason = ColdFiles.unavailable()
                if reason:
                    print("small-cold: skipped: %s" % reason, flush=True)
                    continue
                with ColdFiles(work) as cold:
                    rows += run_case(case, cold.names, vek, unvek, work,
                                     arguments.runs or DEFAULT_RUNS[case], have_cpio,
                                     before=cold.remount)
                continue
            # The crafted cases' files are written directly, of no files.
            names = [] if case in CRAFTED else make_dataset(DATASETS.get(case, case), data)
            drop_from_cache(data, names)
            runs = arguments.runs or DEFAULT_RUNS[case]
            rows += run_case(case, names, vek, unvek, work, runs, have_cpio)
        print()
        print_table(rows, arguments.times)
    finally:
        if not arguments.keep:
            shutil.rmtree(work, ignore_errors=True)
    if any(met_text(row) == "NO" for row in rows):
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
