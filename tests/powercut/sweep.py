#!/usr/bin/env python3
"""Power-cut sweep of vek on a real ext4 whose device forgets what was not flushed.

The stack, one for each cut: `forgetful` (the FUSE file system of this
folder) serves one image file whose durable bytes lie in a backing file and
whose writes since the last flush stay in its memory; a loop device reads
and writes the image with direct I/O, so that writes reach the layer as the
kernel sends them and no page cache stands between; an ext4 made on the
loop device (4 KiB blocks) holds the sources and the archives.
The workload, in order, each step one vek run or an xargs of several:

  1. o.vek       24 small files
  2. o.vek       big/m1, 1 MiB + 1 (streamed)
  3. o.vek       24 small files, then big/m3, 3 MiB
  4. inner1.vek  300 files of up to 10,000 bytes, in many batches
  5. o.vek       inner1.vek, an archive stored as a file (1.5 MB, streamed)
  6. inner2.vek  200 files of up to 300 bytes
  7. o.vek       inner2.vek (in one piece) and big/m1, which it passes over
  8. o.vek       40 files through `xargs -n 8`: five runs

The power is cut:

  sync   at each fdatasync of each run (three a run): strace kills the run
         as it enters the call, then the power goes at once ("now") or at
         the flush of a `sync -f` that first writes out all that the kernel
         still holds ("flushed")
  flush  at the Nth flush the layer receives from the start of the
         workload, inside whichever sync of vek or commit of ext4 makes it
         (the run waiting for it fails, and every later one)
  write  at the Nth write the layer receives
  end    after the whole workload

keeping none, all or a seeded share of the page writes then pending, in any
order. The kernel's view then goes (the ext4 is unmounted and the loop
device detached while the layer refuses every request), the power comes
back for a look that leaves the backing file as the cut left it, a new loop
device is attached, `e2fsck -fy` replays the journal (and may mend the free
counts, which ext4 writes only at an unmount; anything else it mends is
told) and `e2fsck -fn` must find nothing more; the ext4 is mounted read-only
and the archives copied out. For each of the three archives:

  - its whole entries (tests/support/vekformat.py, plus the run's mark: a
    record whose size has the top byte 0xFF, not all eight, ends them) are
    those of the runs before the cut byte for byte, each run that exited 0
    among them, followed by none or all of the next run's entries; the tail
    is none or an unfinished append, never damage;
  - every run that exited 0 said nothing on either stream;
  - `vek -d -o COPY .` exits 0, says nothing on standard output and on
    standard error exactly that the next append cuts the tail (if any), and
    leaves the copy as it was (an empty one it signs);
  - `unvek -t COPY` gives the counts and says the archive is whole (status
    0) or which bytes the next `vek -c` cuts (status 1);
  - `unvek --compare COPY`, run in the read-only ext4, finds every entry
    equal to its source there (an inner archive: to the one the cut left);
  - on a second copy, `vek -c` of a new file exits 0, says on standard error
    exactly which bytes it cut (or nothing), and leaves the whole entries
    followed by the new one.

The sample cuts at every sync in both modes, every flush and every other
write, each with one share kept in turn (none, all, a seeded half) and every
fifth with ext4's data=writeback in place of data=ordered; --full cuts at
every write too, each moment with none, all and four seeded shares kept (a
quarter, two halves, three quarters), on both. Before them a first item
checks the layer itself, directly and through a loop device: a write reads
back at once, a flush makes it durable, a cut keeps none, all or a seeded
share (every page then durable or one of its versions), an armed cut strikes
at its write or flush, and after a cut nothing the kernel read before
answers a read.

    python3 tests/powercut/sweep.py              # the CI sample
    python3 tests/powercut/sweep.py --full       # every moment, six shares, two orders

Other options: --vek, --unvek, --forgetful (default: the build/ tree of
this checkout), --jobs N (stacks at once, default up to 6), --seed N, --keep
(keep the work directory). It needs root, /dev/fuse, losetup, mkfs.ext4,
e2fsck, strace and the built `forgetful` (build/tests/powercut/forgetful,
made where pkg-config finds libfuse3); without one of them it says which and
exits 0. Everything happens in a fresh directory under TMPDIR (/tmp by
default), removed at the end with every mount and loop device, even after a
failure; a cut that fails is kept (the image as the cut left it, the copies,
the logs, e2fsck's words) in a directory whose path is printed. The exit
status is 1 when any check failed.
"""

import argparse
import collections
import concurrent.futures
import os
import random
import re
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "support"))
import runs  # noqa: E402
from vekformat import (DAMAGE, NONE, RECORD, SIGN, UNFINISHED, UNFINISHED_APPEND,  # noqa: E402
                       cut_warning, encode, entry, unfinished_warning, walk, whole_entry_end)

IMAGE_SIZE = 64 << 20
PAGE = 4096
DEFAULT_SEED = 2407
KEEPS = (0, 100, 50)
ARCHIVES = ("o.vek", "inner1.vek", "inner2.vek")
NEW_NAME = b"after-the-cut"
NEW_DATA = b"appended after the power came back\n"
# No command of the stack comes near this; one that does is hung.
TIMEOUT = 120
# losetup --find picks a free device and then takes it: two jobs at once
# could pick the same one.
LOSETUP = threading.Lock()


class Broken(Exception):
    """The stack itself failed: the layer, a loop device, a mount."""


def plural(count, one, many):
    return b"%d %s" % (count, one if count == 1 else many)


# --- the sources and the workload ----------------------------------------------


def fixture(rng):
    """The sources, by their path in the ext4."""
    files = {}
    edges = [0, 1, 7, 100, 4095, 4096, 4097, 8192]
    for batch in ("b1", "b2"):
        for number in range(24):
            size = edges[number] if number < len(edges) else rng.randrange(9000)
            files[f"small/{batch}/f{number:02d}"] = rng.randbytes(size)
    files["big/m1"] = rng.randbytes((1 << 20) + 1)
    files["big/m3"] = rng.randbytes(3 << 20)
    for number in range(300):
        files[f"tiny/t{number:03d}"] = rng.randbytes(rng.randrange(10000))
    for number in range(200):
        files[f"tiny/u{number:03d}"] = rng.randbytes(rng.randrange(300))
    for number in range(40):
        files[f"xa/x{number:02d}"] = rng.randbytes(rng.randrange(3000))
    return files


@dataclass
class Step:
    archive: str
    names: list
    batch: int = 0  # through xargs, this many names a run


def workload(files):
    def under(prefix):
        return sorted(name for name in files if name.startswith(prefix))

    return [
        Step("o.vek", under("small/b1/")),
        Step("o.vek", ["big/m1"]),
        Step("o.vek", under("small/b2/") + ["big/m3"]),
        Step("inner1.vek", under("tiny/t")),
        Step("o.vek", ["inner1.vek"]),
        Step("inner2.vek", under("tiny/u")),
        Step("o.vek", ["inner2.vek", "big/m1"]),
        Step("o.vek", under("xa/"), batch=8),
    ]


@dataclass
class Run:
    """One vek run of the workload."""

    number: int  # from 1, in the order the runs started
    archive: str
    names: list
    status: int = None  # None: it never ended, or was killed
    killed: bool = False  # by strace, as it entered the chosen fdatasync
    out: bytes = b""
    err: bytes = b""
    added: list = field(default_factory=list)  # what it appends, by the model


def planned_runs(steps):
    planned = []
    for step in steps:
        size = step.batch or len(step.names)
        for at in range(0, len(step.names), size):
            planned.append(Run(len(planned) + 1, step.archive, step.names[at:at + size]))
    return planned


def model(logged, files):
    """Sets what each run appends if every run before it appended all its
    entries: the names it gives that its archive does not hold yet, with
    their sources' bytes (an inner archive's: the entries it holds then)."""
    held = {archive: [] for archive in ARCHIVES}
    for run in logged:
        present = {name for name, _ in held[run.archive]}
        run.added = []
        for name in run.names:
            key = name.encode()
            if key not in present:
                present.add(key)
                run.added.append((key, encode(held[name]) if name in held else files[name]))
        held[run.archive] += run.added


WRAPPER = """# One vek run of the workload, numbered, logged before and after, with its
# streams kept; the chosen one runs under strace, which kills it as it enters
# its chosen fdatasync, and then stops xargs (status 255).
n=$(( $(cat {counter}) + 1 ))
echo "$n" > {counter}
echo "start $n $*" >> {log}
if [ "$n" = "{kill_run}" ]; then
  strace -f -qq -o /dev/null -e trace=fdatasync \\
    -e inject=fdatasync:signal=SIGKILL:when={kill_sync} {vek} "$@" > {runs}/$n.out 2> {runs}/$n.err
  echo "end $n killed $?" >> {log}
  exit 255
fi
{vek} "$@" > {runs}/$n.out 2> {runs}/$n.err
status=$?
echo "end $n $status" >> {log}
exit $status
"""


def read_log(directory):
    """The runs the wrapper logged in `directory`."""
    found = {}
    with open(os.path.join(directory, "log")) as lines:
        for line in lines:
            words = line.split()
            number = int(words[1])
            if words[0] == "start":
                arguments = words[2:]
                found[number] = Run(number, arguments[arguments.index("-o") + 1],
                                    arguments[arguments.index("-c") + 1:])
            elif words[2] == "killed":
                # strace ends as its tracee did: 128 + 9 after the SIGKILL.
                found[number].killed = words[3] == "137"
                found[number].status = None if found[number].killed else int(words[3])
            else:
                found[number].status = int(words[2])
    for run in found.values():
        run.out = runs.read(os.path.join(directory, "runs", f"{run.number}.out"))
        run.err = runs.read(os.path.join(directory, "runs", f"{run.number}.err"))
    return [found[number] for number in sorted(found)]


# --- what an archive holds -------------------------------------------------------


def judge(archive):
    """vekformat's walk of `archive`, with the run's mark: a record that
    starts no whole entry and whose data size has the top byte 0xFF (not all
    eight) ends the entries, and everything from it is an unfinished append.
    Also whether a mark ended them."""
    if archive[:len(SIGN)] == SIGN:
        at = len(SIGN)
        while (end := whole_entry_end(archive, at)) is not None:
            at = end
        if len(archive) - at >= RECORD:
            size = struct.unpack_from("<Q", archive, at + 4)[0]
            if size >> 56 == 0xFF and size != UNFINISHED:
                found = walk(archive[:at])
                found.size = len(archive)
                found.tail = UNFINISHED_APPEND
                return found, True
    return walk(archive), False


def tail_words(found):
    """How vek and unvek count the bytes of the tail."""
    return plural(found.tail_length, b"byte", b"bytes")


# --- the stack -------------------------------------------------------------------


class Stack:
    """One job's devices: forgetful mounted over a backing file, a loop
    device on its image, an ext4 on the loop device. `close` takes down
    whatever is up, in order, whatever failed before."""

    def __init__(self, forgetful, directory):
        self.forgetful = forgetful
        self.directory = directory
        self.layer = os.path.join(directory, "layer")
        self.mount = os.path.join(directory, "ext4")
        os.makedirs(self.layer)
        os.makedirs(self.mount)
        self.daemon = None
        self.loop = None
        self.mounted = False

    @property
    def image(self):
        return os.path.join(self.layer, "image")

    @staticmethod
    def must(command, what):
        done = runs.run(command, timeout=TIMEOUT)
        if done.status != 0:
            raise Broken(f"{what}: {done.describe()}")
        return done

    def power_on(self, backing):
        with open(os.path.join(self.directory, "forgetful.err"), "ab") as errors:
            self.daemon = subprocess.Popen([self.forgetful, backing, self.layer],
                                           stdin=subprocess.DEVNULL, stdout=errors, stderr=errors)
        # The mount is up once the layer's root is another file system.
        deadline = time.monotonic() + TIMEOUT
        while not os.path.ismount(self.layer):
            if self.daemon.poll() is not None:
                status = self.daemon.returncode
                self.daemon = None
                raise Broken(f"forgetful ended with status {status}")
            if time.monotonic() > deadline:
                raise Broken("forgetful did not mount")
            time.sleep(0.01)

    def control(self, command):
        """Gives the layer one command; False when it refused it."""
        descriptor = os.open(os.path.join(self.layer, "control"), os.O_WRONLY)
        try:
            os.write(descriptor, command.encode())
            return True
        except OSError:
            return False
        finally:
            os.close(descriptor)

    def state(self):
        descriptor = os.open(os.path.join(self.layer, "control"), os.O_RDONLY)
        try:
            text = os.read(descriptor, 4096).decode()
        finally:
            os.close(descriptor)
        return dict(line.split(" ", 1) for line in text.splitlines())

    def dead(self):
        return self.state()["state"] == "dead"

    def attach(self):
        with LOSETUP:
            done = self.must(["losetup", "--find", "--show", "--direct-io=on", self.image],
                             "losetup")
        self.loop = done.out.decode().strip()
        # Nothing the kernel read from an earlier device of this number may answer.
        self.must(["blockdev", "--flushbufs", self.loop], "blockdev --flushbufs")

    def mount_ext4(self, options):
        self.must(["mount", "-t", "ext4", "-o", options, self.loop, self.mount], "mount")
        self.mounted = True

    def unmount_ext4(self):
        if not self.mounted:
            return
        if runs.run(["umount", self.mount], timeout=TIMEOUT).status != 0:
            self.must(["umount", "-l", self.mount], "umount -l")
        self.mounted = False

    def detach(self):
        if self.loop is None:
            return
        loop, self.loop = self.loop, None
        self.must(["losetup", "-d", loop], "losetup -d")
        # The device lets go of the image once its last user has.
        backing = f"/sys/block/{os.path.basename(loop)}/loop/backing_file"
        deadline = time.monotonic() + TIMEOUT
        while os.path.exists(backing):
            if time.monotonic() > deadline:
                raise Broken(f"{loop} still holds the image")
            time.sleep(0.01)

    def power_off(self):
        if self.daemon is None:
            return
        daemon, self.daemon = self.daemon, None
        if os.path.ismount(self.layer):
            if runs.run(["fusermount3", "-u", self.layer], timeout=TIMEOUT).status != 0:
                runs.run(["fusermount3", "-u", "-z", self.layer], timeout=TIMEOUT)
        try:
            daemon.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            daemon.kill()
            daemon.wait()

    def close(self):
        for step in (self.unmount_ext4, self.detach, self.power_off):
            try:
                step()
            except Broken as failure:
                print(f"powercut sweep: taking down {self.directory}: {failure}", flush=True)


class Up:
    """A stack in a `with`: taken down at the end, and meanwhile on the list
    that the end of the sweep takes down whatever happened."""

    live = set()
    lock = threading.Lock()

    def __init__(self, stack):
        self.stack = stack

    def __enter__(self):
        with Up.lock:
            Up.live.add(self.stack)
        return self.stack

    def __exit__(self, *unused):
        self.stack.close()
        with Up.lock:
            Up.live.discard(self.stack)

    @staticmethod
    def take_all_down():
        with Up.lock:
            stacks = list(Up.live)
        for stack in stacks:
            stack.close()


# --- the layer -------------------------------------------------------------------


def splitmix64(state):
    """The layer's draw: the next state and the number drawn."""
    state = (state + 0x9E3779B97F4A7C15) % 2**64
    z = state
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) % 2**64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) % 2**64
    return state, z ^ (z >> 31)


def layer_checks(forgetful, work, seed):
    """The layer's own checks; the list of what failed."""
    rng = random.Random(seed)
    pages = 16
    failures = []

    def expect(what, got, want):
        if got != want:
            failures.append(f"layer: {what}: differs at byte {runs.differs_at(got, want)}")

    directory = tempfile.mkdtemp(prefix="layer-", dir=work)
    backing = os.path.join(directory, "backing")
    durable = bytearray(rng.randbytes(pages * PAGE))
    runs.write(backing, bytes(durable))
    with Up(Stack(forgetful, os.path.join(directory, "stack"))) as stack:
        stack.power_on(backing)
        # One descriptor throughout: a close flushes, as an fsync does.
        image = os.open(stack.image, os.O_RDWR)
        try:
            def contents():
                return os.pread(image, pages * PAGE, 0)

            def fails(call, *arguments):
                try:
                    call(image, *arguments)
                    return False
                except OSError:
                    return True

            # A write reads back at once, and reaches the backing file at a flush.
            newest = bytearray(durable)
            for at, data in ((0, rng.randbytes(PAGE)), (PAGE + 100, rng.randbytes(50)),
                             (3 * PAGE - 10, rng.randbytes(20))):
                os.pwrite(image, data, at)
                newest[at:at + len(data)] = data
            expect("a pending write read back", contents(), bytes(newest))
            expect("the backing file before the flush", runs.read(backing), bytes(durable))
            os.fsync(image)
            expect("the backing file after the flush", runs.read(backing), bytes(newest))
            durable = bytearray(newest)

            # So does the close of any descriptor of the image.
            other = os.open(stack.image, os.O_RDWR)
            os.pwrite(other, b"g" * 10, 2 * PAGE)
            os.close(other)
            durable[2 * PAGE:2 * PAGE + 10] = b"g" * 10
            expect("the backing file after a close", runs.read(backing), bytes(durable))

            def versions(count):
                """Writes `count` versions of every page, the pages in a random
                order each time; the writes in their order."""
                written = []
                for _ in range(count):
                    for page in rng.sample(range(pages), pages):
                        written.append((page, rng.randbytes(PAGE)))
                        os.pwrite(image, written[-1][1], page * PAGE)
                return written

            # Each cut keeps each page write or not as the seed draws it, and
            # the writes kept land in their order: every page ends durable or
            # as one of its versions.
            for keep, seed_of_cut in ((0, 1), (100, 2), (50, seed), (50, seed + 1), (25, 3)):
                written = versions(3)
                stack.control(f"cut {keep} {seed_of_cut}")
                if not (fails(os.pread, PAGE, 0) and fails(os.pwrite, b"x", 0) and
                        fails(os.fsync)):
                    failures.append(f"layer: a request after a cut keeping {keep}% did not fail")
                stack.control("revive")
                state = seed_of_cut
                for page, data in written:
                    state, drawn = splitmix64(state)
                    if drawn % 100 < keep:
                        durable[page * PAGE:(page + 1) * PAGE] = data
                expect(f"a cut keeping {keep}% (seed {seed_of_cut})", contents(), bytes(durable))
            # An armed write: it is lost with all before it; an armed flush:
            # what the flush before it made durable stays.
            stack.control("arm write 2 0 1")
            os.pwrite(image, b"a" * PAGE, 0)
            if not fails(os.pwrite, b"b" * PAGE, PAGE) or not stack.dead():
                failures.append("layer: the armed write did not cut the power")
            stack.control("revive")
            expect("an armed write", contents(), bytes(durable))
            stack.control("arm flush 2 0 1")
            os.pwrite(image, b"c" * PAGE, 0)
            os.fsync(image)
            durable[0:PAGE] = b"c" * PAGE
            os.pwrite(image, b"d" * PAGE, PAGE)
            if not fails(os.fsync) or not stack.dead():
                failures.append("layer: the armed flush did not cut the power")
            stack.control("revive")
            expect("an armed flush", contents(), bytes(durable))
            # For a look only: a flush leaves the backing file as it is.
            stack.control("cut 0 1")
            stack.control("revive scratch")
            os.pwrite(image, b"f" * PAGE, 0)
            os.fsync(image)
            expect("a write after a revival for a look", contents(),
                   b"f" * PAGE + bytes(durable[PAGE:]))
            expect("the backing file after a revival for a look", runs.read(backing),
                   bytes(durable))
            stack.control("cut 0 1")
            stack.control("revive")
        finally:
            os.close(image)

        # Through a loop device: a page the kernel read and cached before a
        # cut is read again from the layer once the device is attached anew.
        stack.attach()
        page = os.path.join(directory, "page")
        runs.write(page, b"e" * PAGE)
        stack.must(["dd", f"if={page}", f"of={stack.loop}", "bs=4096", "seek=5", "count=1",
                    "oflag=direct", "conv=notrunc", "status=none"], "dd to the loop device")
        read_page = ["dd", f"if={stack.loop}", "bs=4096", "skip=5", "count=1", "status=none"]
        cached = stack.must(read_page, "dd from the loop device").out
        expect("a page written through the loop device", cached, b"e" * PAGE)
        stack.control("cut 0 1")
        stack.detach()
        stack.control("revive")
        stack.attach()
        again = stack.must(read_page, "dd from the loop device").out
        expect("a page lost in a cut, read through a new loop device", again,
               bytes(durable[5 * PAGE:6 * PAGE]))
    shutil.rmtree(directory, ignore_errors=True)
    return failures


# --- the cuts --------------------------------------------------------------------


@dataclass
class Cut:
    kind: str  # sync, flush, write or end
    keep: int  # percent of the pending page writes kept
    seed: int
    run: int = 0  # sync: the run and which of its fdatasyncs
    sync: int = 0
    mode: str = ""  # sync: now or flushed
    count: int = 0  # flush, write: the Nth from the start of the workload
    data: str = "ordered"  # how ext4 orders file data and its journal (the data= option)

    def describe(self):
        where = {"sync": f"run {self.run} fdatasync {self.sync} {self.mode}",
                 "flush": f"flush {self.count}", "write": f"write {self.count}",
                 "end": "after the workload"}[self.kind]
        return f"{where}, data={self.data}, keep {self.keep}%, seed {self.seed}"


@dataclass
class Outcome:
    failure: str = None
    counts: dict = None  # the layer's writes and flushes in a workload run whole
    repairs: list = field(default_factory=list)  # what e2fsck -fy mended beyond the usual
    tally: collections.Counter = field(default_factory=collections.Counter)


class Sweep:
    def __init__(self, tools, work, files):
        self.tools = tools
        self.work = work
        self.files = files
        self.steps = workload(files)
        self.golden = os.path.join(work, "golden.img")
        self.kept = None
        self.kept_lock = threading.Lock()

    def keep(self, directory):
        with self.kept_lock:
            if self.kept is None:
                self.kept = tempfile.mkdtemp(prefix="vek-ext4-cuts-kept-")
        kept = os.path.join(self.kept, os.path.basename(directory))
        shutil.copytree(directory, kept, ignore=shutil.ignore_patterns("layer", "ext4",
                                                                       "backing.img"))
        # The image as the cut left it: e2fsck's and the mount's writes stayed
        # in the layer's memory.
        backing = os.path.join(directory, "backing.img")
        if os.path.exists(backing):
            runs.run(["cp", "--sparse=always", backing, os.path.join(kept, "after-cut.img")])
        return kept

    def make_golden(self):
        """The ext4 with the sources and three empty archives, made through
        the layer and flushed, which every cut starts from."""
        with open(self.golden, "wb") as image:
            image.truncate(IMAGE_SIZE)
        directory = tempfile.mkdtemp(prefix="golden-", dir=self.work)
        with Up(Stack(self.tools["forgetful"], directory)) as stack:
            stack.power_on(self.golden)
            stack.attach()
            stack.must(["mkfs.ext4", "-q", "-F", "-b", "4096", "-E",
                        "nodiscard,lazy_itable_init=0,lazy_journal_init=0", stack.loop],
                       "mkfs.ext4")
            stack.mount_ext4("rw")
            for name, data in self.files.items():
                path = os.path.join(stack.mount, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                runs.write(path, data)
            for name in ARCHIVES:
                runs.write(os.path.join(stack.mount, name), b"")
            stack.unmount_ext4()
            stack.detach()
            descriptor = os.open(stack.image, os.O_RDWR)
            try:
                os.fsync(descriptor)
            finally:
                os.close(descriptor)
        shutil.rmtree(directory, ignore_errors=True)

    def run_workload(self, stack, directory, cut, tally):
        """Runs the steps until the power is gone or the chosen run was
        killed, then cuts it if the workload did not; counts in `tally`
        whether an armed cut struck. Returns the layer's writes and flushes
        in the workload up to then."""
        os.makedirs(os.path.join(directory, "runs"))
        runs.write(os.path.join(directory, "counter"), b"0\n")
        runs.write(os.path.join(directory, "log"), b"")
        # Run by sh, never executed itself: a job that forks while another
        # writes its wrapper would hold that one open for writing (ETXTBSY).
        wrapper = os.path.join(directory, "vek-run")
        runs.write(wrapper, WRAPPER.format(
            counter=shlex.quote(os.path.join(directory, "counter")),
            log=shlex.quote(os.path.join(directory, "log")),
            runs=shlex.quote(os.path.join(directory, "runs")), vek=shlex.quote(self.tools["vek"]),
            kill_run=cut.run if cut.kind == "sync" else 0, kill_sync=cut.sync).encode())
        start = stack.state()
        if cut.kind in ("flush", "write"):
            stack.control(f"arm {cut.kind} {cut.count} {cut.keep} {cut.seed}")
        for number, step in enumerate(self.steps):
            if stack.dead():
                break
            if step.batch:
                names = os.path.join(directory, f"names-{number + 1}")
                runs.write(names, b"".join(name.encode() + b"\0" for name in step.names))
                command = ["xargs", "-0", "-a", names, "-n", str(step.batch), "sh", wrapper,
                           "-o", step.archive, "-c"]
            else:
                command = ["sh", wrapper, "-o", step.archive, "-c", *step.names]
            done = runs.run(command, cwd=stack.mount, timeout=TIMEOUT)
            if done.status is None:
                raise Broken(f"step {number + 1} did not end: {done.describe()}")
            if any(run.killed for run in read_log(directory)):
                break
        end = stack.state()
        counts = {key: int(end[key]) - int(start[key]) for key in ("writes", "flushes")}
        if cut.kind in ("flush", "write"):
            # The kernel's timing moves the counts a little from run to run.
            tally[("an armed cut", "struck" if stack.dead() else "came after the workload")] += 1
        if stack.dead():
            return counts
        if cut.kind == "sync" and cut.mode == "flushed":
            stack.control(f"arm flush 1 {cut.keep} {cut.seed}")
            # It fails: the flush it waits for cuts the power.
            runs.run(["sync", "-f", stack.mount], timeout=TIMEOUT)
            if stack.dead():
                return counts
        if not stack.control(f"cut {cut.keep} {cut.seed}"):
            raise Broken("the layer refused the cut")
        return counts

    def cut(self, cut):
        """Runs one cut and its checks."""
        directory = tempfile.mkdtemp(prefix="cut-", dir=self.work)
        try:
            outcome = self.cut_in(cut, directory)
        except Broken as broken:
            outcome = Outcome(failure=f"the stack: {broken}")
        except Exception as error:  # noqa: BLE001 - a cut that breaks the sweep is one failure
            outcome = Outcome(failure=f"the sweep itself: {error!r}")
        if outcome.failure:
            outcome.failure += f" (kept in {self.keep(directory)})"
        shutil.rmtree(directory, ignore_errors=True)
        return outcome

    def cut_in(self, cut, directory):
        outcome = Outcome()
        backing = os.path.join(directory, "backing.img")
        Stack.must(["cp", "--sparse=always", self.golden, backing], "cp")
        copies = os.path.join(directory, "copies")
        os.makedirs(copies)
        with Up(Stack(self.tools["forgetful"], os.path.join(directory, "stack"))) as stack:
            stack.power_on(backing)
            stack.attach()
            stack.mount_ext4(f"rw,data={cut.data}")
            outcome.counts = self.run_workload(stack, directory, cut, outcome.tally)
            # The kernel's view goes while the layer refuses everything.
            stack.unmount_ext4()
            stack.detach()
            # For a look only: the backing file stays as the cut left it.
            if not stack.control("revive scratch"):
                raise Broken("the layer refused to revive")
            stack.attach()
            repair = runs.run(["e2fsck", "-fy", stack.loop], timeout=TIMEOUT)
            runs.write(os.path.join(directory, "e2fsck-fy.txt"), repair.out + repair.err)
            if repair.status not in (0, 1):
                outcome.failure = f"e2fsck -fy: {repair.describe()}"
                return outcome
            outcome.repairs = repairs(repair.out)
            check = runs.run(["e2fsck", "-fn", stack.loop], timeout=TIMEOUT)
            runs.write(os.path.join(directory, "e2fsck-fn.txt"), check.out + check.err)
            if check.status != 0:
                outcome.failure = f"e2fsck -fn after -fy: {check.describe()}"
                return outcome
            stack.mount_ext4("ro")
            compared = {}
            for archive in ARCHIVES:
                shutil.copyfile(os.path.join(stack.mount, archive), os.path.join(copies, archive))
                # Each entry against its source as the cut left it.
                compared[archive] = runs.run([self.tools["unvek"], "--compare",
                                              os.path.join(copies, archive)], cwd=stack.mount)
        logged = read_log(directory)
        model(logged, self.files)
        failures = []
        said = runs.read(os.path.join(directory, "stack", "forgetful.err"))
        if said:
            failures.append(f"forgetful said {said[:300]!r}")
        if cut.kind == "sync" and not any(run.killed and run.number == cut.run for run in logged):
            failures.append(f"run {cut.run} was not killed at its fdatasync {cut.sync}")
        for run in logged:
            if run.status == 0 and (run.out or run.err):
                failures.append(f"run {run.number} exited 0 but said {run.out[:200]!r} on "
                                f"stdout and {run.err[:200]!r} on stderr")
        runs.write(os.path.join(copies, NEW_NAME.decode()), NEW_DATA)
        for archive in ARCHIVES:
            failure = self.check_archive(archive, logged, copies, compared[archive],
                                         outcome.tally)
            if failure:
                failures.append(f"{archive}: {failure}")
        outcome.failure = "; ".join(failures) or None
        return outcome

    def check_archive(self, archive, logged, copies, compared, tally):
        """None, or what is wrong with one archive after the cut; counts in
        `tally` what it found."""
        path = os.path.join(copies, archive)
        data = runs.read(path)
        found, marked = judge(data)
        if data and not found.signed or found.tail == DAMAGE:
            what = (f"{len(data)} bytes that are no vek archive, beginning {data[:16]!r}"
                    if not found.signed else f"damage at offset {found.end}: {found.finding}")
            checked = runs.run([self.tools["vek"], "-d", "-o", archive, "."], cwd=copies)
            return f"{what}; vek -d: {checked.describe()}"
        whole = found.whole(data)
        # Every run up to the last that exited 0 is promised whole; the next
        # one may have made it before the cut, or not.
        mine = [run for run in logged if run.archive == archive]
        promised = max((at + 1 for at, run in enumerate(mine) if run.status == 0), default=0)
        expected = []
        for run in mine[:promised]:
            if run.status != 0:
                return f"run {run.number} ended with {run.status} before a later run exited 0"
            expected += run.added
        choices = [expected]
        if promised < len(mine):
            choices.append(expected + mine[promised].added)
        if whole not in choices:
            return describe_difference(whole, choices)
        tally[("the tail", "none" if found.tail == NONE else
               "a marked run" if marked else "another unfinished append")] += 1
        if len(choices) == 2 and choices[0] != choices[1]:
            tally[("the run the cut struck", "whole" if whole == choices[1] else "gone")] += 1
        shown = archive.encode()
        # -d: the copy stays as it is, but an empty one is signed.
        checked = runs.run([self.tools["vek"], "-d", "-o", archive, "."], cwd=copies)
        warning = b"" if found.tail == NONE else unfinished_warning(shown, found)
        if (checked.status, checked.out, checked.err) != (0, b"", warning):
            return f"vek -d: {checked.describe()}; expected status 0, stderr {warning!r}"
        after = runs.read(path)
        if after != (data or SIGN):
            return f"vek -d changed the copy at byte {runs.differs_at(after, data or SIGN)}"
        summary = b"%s, %s\n" % (plural(len(whole), b"entry", b"entries"),
                                 plural(sum(len(each) for _, each in whole), b"byte", b"bytes"))
        if found.tail == NONE:
            want = (0, summary + b"the archive is whole\n", b"")
        else:
            want = (1, summary + b"unfinished append at offset %d: %s, which the next `vek -c' "
                    b"cuts\n" % (found.end, tail_words(found)), b"")
        tested = runs.run([self.tools["unvek"], "-t", archive], cwd=copies)
        if (tested.status, tested.out, tested.err) != want:
            return f"unvek -t: {tested.describe()}; expected {want!r}"
        names = len({name for name, _ in whole})
        told = b"" if found.tail == NONE else (
            b"unvek: `%s' ends in an unfinished append: the next `vek -c' cuts %s at offset %d\n"
            % (path.encode(), tail_words(found), found.end))
        want = (0 if found.tail == NONE else 1,
                b"%s compared, 0 differ\n" % plural(names, b"entry", b"entries"), told)
        if (compared.status, compared.out, compared.err) != want:
            return f"unvek --compare: {compared.describe()}; expected {want!r}"
        # The next append, on a second copy.
        second = archive + ".next"
        runs.write(os.path.join(copies, second), data)
        appended = runs.run([self.tools["vek"], "-o", second, "-c", NEW_NAME.decode()],
                            cwd=copies)
        warning = b"" if found.tail == NONE else cut_warning(second.encode(), found)
        if (appended.status, appended.out, appended.err) != (0, b"", warning):
            return f"the next vek -c: {appended.describe()}; expected status 0, stderr {warning!r}"
        want = (data[:found.end] if data else SIGN) + entry(NEW_NAME, NEW_DATA)
        got = runs.read(os.path.join(copies, second))
        if got != want:
            return f"the next vek -c left a copy that differs at byte {runs.differs_at(got, want)}"
        return None


# ext4 keeps the free counts of the superblock up to date only at an
# unmount, so every cut leaves them wrong; what else e2fsck mends is told.
EXPECTED_REPAIR = re.compile(rb"^Free (blocks|inodes) count wrong \(\d+, counted=\d+\)\.$")


def repairs(report):
    """The problems that e2fsck -fy answered yes to, but the expected ones."""
    lines = report.splitlines()
    return [lines[at - 1].decode(errors="replace") for at, line in enumerate(lines)
            if at and line.endswith(b"? yes") and not EXPECTED_REPAIR.match(lines[at - 1])]


def describe_difference(whole, choices):
    for number, (got, want) in enumerate(zip(whole, choices[-1])):
        if got != want:
            return (f"whole entry {number} is {got[0]!r} ({len(got[1])} bytes), expected "
                    f"{want[0]!r} ({len(want[1])} bytes)")
    return f"{len(whole)} whole entries, expected " + " or ".join(str(len(c)) for c in choices)


def choose(planned, counts, full, rng):
    """The cuts after the first, which runs the whole workload: every sync of
    every run in both modes, every flush and every write, then the end.
    --full cuts at each with none, all and four seeded shares (a quarter, two
    halves, three quarters) of the pending writes kept, on ext4 with
    data=ordered and with data=writeback; the sample at each with one share,
    in turn, and data=writeback at every fifth, but only every other write."""
    moments = []
    for run in planned:
        if run.added:
            moments += [dict(kind="sync", run=run.number, sync=sync, mode=mode)
                        for sync in (1, 2, 3) for mode in ("now", "flushed")]
    moments += [dict(kind="flush", count=count) for count in range(1, counts["flushes"] + 1)]
    writes = range(1, counts["writes"] + 1)
    moments += [dict(kind="write", count=count) for count in (writes if full else writes[::2])]
    moments.append(dict(kind="end"))
    cuts = []
    for number, moment in enumerate(moments):
        if full:
            cuts += [Cut(keep=keep, seed=rng.randrange(1 << 32), data=data, **moment)
                     for data in ("ordered", "writeback") for keep in (0, 100, 25, 50, 50, 75)]
        else:
            cuts.append(Cut(keep=KEEPS[number % len(KEEPS)], seed=rng.randrange(1 << 32),
                            data="writeback" if number % 5 == 4 else "ordered", **moment))
    return cuts


def missing(tools):
    """Why the sweep cannot run here, or None."""
    if os.geteuid() != 0:
        return "it needs root (loop devices and mounts)"
    if not os.path.exists("/dev/fuse"):
        return "/dev/fuse is missing"
    if not os.path.exists("/dev/loop-control"):
        return "/dev/loop-control is missing"
    for tool in ("losetup", "mkfs.ext4", "e2fsck", "strace", "fusermount3", "blockdev", "xargs"):
        if shutil.which(tool) is None:
            return f"{tool} is missing"
    if not os.access(tools["forgetful"], os.X_OK):
        return (f"{tools['forgetful']} is not built (it needs libfuse3-dev and pkg-config, then "
                "a new cmake run)")
    return None


def main():
    build = os.path.join(HERE, "..", "..", "build")
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--vek", default=os.path.join(build, "vek", "vek"))
    parser.add_argument("--unvek", default=os.path.join(build, "unvek", "unvek"))
    parser.add_argument("--forgetful",
                        default=os.path.join(build, "tests", "powercut", "forgetful"))
    parser.add_argument("--full", action="store_true",
                        help="every sync, flush and write, each with six shares kept")
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED)
    parser.add_argument("--jobs", type=int, default=min(6, len(os.sched_getaffinity(0))))
    parser.add_argument("--keep", action="store_true", help="keep the work directory")
    options = parser.parse_args()
    tools = {name: os.path.abspath(getattr(options, name))
             for name in ("vek", "unvek", "forgetful")}
    for name in ("vek", "unvek"):
        if not os.access(tools[name], os.X_OK):
            raise SystemExit(f"powercut sweep: no {name} binary at {tools[name]}")
    reason = missing(tools)
    if reason:
        print(f"powercut sweep: skipped: {reason}")
        return 0

    began = time.monotonic()
    # A termination ends the sweep like an interruption: the stacks come down.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    rng = random.Random(options.seed)
    jobs = max(1, options.jobs)
    with runs.work_directory("vek-ext4-cuts-", options.keep) as work:
        try:
            try:
                failures = layer_checks(tools["forgetful"], work, options.seed)
            except Broken as broken:
                print(f"powercut sweep: skipped: the layer cannot run here: {broken}")
                return 0
            print(f"powercut sweep: {'full' if options.full else 'CI sample'}, seed "
                  f"{options.seed}, {jobs} jobs; the layer's own checks: "
                  f"{len(failures)} failures", flush=True)
            sweep = Sweep(tools, work, fixture(random.Random(options.seed)))
            sweep.make_golden()
            cuts = [Cut("end", 0, rng.randrange(1 << 32))]
            outcomes = [sweep.cut(cuts[0])]
            counts = outcomes[0].counts or {"writes": 0, "flushes": 0}
            planned = planned_runs(sweep.steps)
            model(planned, sweep.files)
            print(f"the workload: {len(planned)} runs, {sum(1 for run in planned if run.added)} "
                  f"of them appending; the layer received {counts['writes']} writes and "
                  f"{counts['flushes']} flushes", flush=True)
            more = choose(planned, counts, options.full, rng)
            with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
                try:
                    outcomes += pool.map(sweep.cut, more)
                finally:
                    # On an interruption the cuts not yet started are dropped.
                    pool.shutdown(wait=True, cancel_futures=True)
            cuts += more
        finally:
            Up.take_all_down()

    tally, found, repaired = collections.Counter(), collections.Counter(), []
    states = sum(outcome.tally[key] for outcome in outcomes for key in outcome.tally
                 if key[0] == "the tail")
    for cut, outcome in zip(cuts, outcomes):
        tally[cut.kind] += 1
        found += outcome.tally
        if outcome.failure:
            failures.append(f"{cut.describe()}: {outcome.failure}")
        if outcome.repairs:
            repaired.append(f"{cut.describe()}: {'; '.join(outcome.repairs)[:300]}")
    print(f"powercut sweep: {len(cuts)} cuts ("
          + ", ".join(f"{kind} {tally[kind]}" for kind in ("sync", "flush", "write", "end")
                      if kind in tally)
          + f"), {states} archive states checked, {len(failures)} failures, "
          f"{time.monotonic() - began:.1f} s")
    for what in ("an armed cut", "the tail", "the run the cut struck"):
        print(f"  {what}: " + ", ".join(f"{kind} {count}" for (about, kind), count
                                      in sorted(found.items()) if about == what))
    print(f"  e2fsck mended more than the free counts after {len(repaired)} cuts")
    for line in repaired[:10]:
        print(f"  e2fsck: {line}")
    for failure in failures[:40]:
        print(f"FAIL {failure}")
    if len(failures) > 40:
        print(f"FAIL {len(failures) - 40} more failures not shown")
    if sweep.kept:
        print(f"the failing cuts are kept in {sweep.kept}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
