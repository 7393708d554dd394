// forgetful: a FUSE file system of one file that forgets, at a power cut,
// every write it was not told to make durable.
//
//   forgetful BACKING MOUNTPOINT
//
// MOUNTPOINT then holds two files:
//
//   image    as large as BACKING, and meant for a loop device. BACKING holds
//            its durable bytes; every write since the last flush is pending,
//            kept here in memory, one version of a 4 KiB page per write that
//            touched it, and read back as the newest version. fsync and
//            close (FUSE fsync and flush) write the newest version of every
//            pending page to BACKING: they are then durable.
//   control  one command per write; a read says the state, one "key value"
//            pair a line: state (alive, dead or scratch), writes, flushes,
//            pending, cuts, last-cut.
//
// The commands:
//
//   cut KEEP SEED          cut the power now
//   arm write N KEEP SEED  cut it when the Nth write from now arrives,
//                          which is then lost
//   arm flush N KEEP SEED  cut it when the Nth fsync from now arrives,
//                          instead of making anything durable
//   revive                 give the power back
//   revive scratch         give it back for a look only: from now on a
//                          flush succeeds but leaves every write pending,
//                          and a cut keeps none, so that BACKING stays as
//                          the last cut left it
//
// A cut goes through the pending versions oldest first and keeps each one
// with a chance of KEEP percent, drawn from SEED, writing the ones kept to
// BACKING in their order: every page ends as durable or as any version
// written to it since, whatever the order the writes arrived in, as a disk
// whose cache loses some of its writes leaves it. After a cut every read,
// write and fsync of `image` fails with EIO until `revive`, so that nothing
// the kernel still holds (an unmount, a last write-back) reaches BACKING; a
// read after `revive` returns BACKING's bytes.
//
// It runs in the foreground on one thread: requests are served one at a
// time in the order they arrive, so a command written to `control` takes
// effect between two of them and nothing else can interleave. Both files
// are opened for direct I/O, so no page cache between the kernel and this
// process can answer a read with bytes that were forgotten. The whole state
// is one object that FUSE hands to every request as its private data, since
// the callbacks are plain functions that get nothing else.
#define FUSE_USE_VERSION 31

#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/descriptor.h"

namespace {

constexpr std::size_t pageSize = 4096;

constexpr char imagePath[] = "/image";
constexpr char controlPath[] = "/control";

// The page at `page` as one write left it.
struct Version {
  std::size_t page = 0;
  std::array<char, pageSize> bytes{};
};

// splitmix64: the same seed keeps the same versions on every machine.
std::uint64_t nextRandom(std::uint64_t& state) noexcept {
  std::uint64_t z = (state += UINT64_C(0x9E3779B97F4A7C15));
  z = (z ^ (z >> 30)) * UINT64_C(0xBF58476D1CE4E5B9);
  z = (z ^ (z >> 27)) * UINT64_C(0x94D049BB133111EB);
  return z ^ (z >> 31);
}

// The image over BACKING, its pending writes and the power. Every answer is
// FUSE's: a count of bytes, 0, or a negated errno.
class Forgetful {
 public:
  Forgetful(vek::Descriptor backing, off_t size)
      : _backing(std::move(backing)),
        _size(size),
        _newest(static_cast<std::size_t>((size + off_t{pageSize} - 1) / off_t{pageSize})) {}

  off_t size() const noexcept { return _size; }

  int write(std::span<const char> bytes, off_t offset) noexcept {
    if (_dead) return -EIO;
    ++_writes;
    if (_armed == Armed::atWrite && _writes == _armedAt) {
      cut(_armedKeep, _armedSeed);
      return -EIO;
    }
    if (offset < 0 || offset > _size || static_cast<off_t>(bytes.size()) > _size - offset) {
      return -ENOSPC;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      const std::uint64_t at = static_cast<std::uint64_t>(offset) + done;
      const auto page = static_cast<std::size_t>(at / pageSize);
      const auto from = static_cast<std::size_t>(at % pageSize);
      const std::size_t length = std::min(pageSize - from, bytes.size() - done);
      const int result = addVersion(page, bytes.subspan(done, length), from);
      if (result != 0) return result;
      done += length;
    }
    return static_cast<int>(bytes.size());
  }

  int read(std::span<char> into, off_t offset) const noexcept {
    if (_dead) return -EIO;
    if (offset >= _size) return 0;
    if (static_cast<off_t>(into.size()) > _size - offset) {
      into = into.first(static_cast<std::size_t>(_size - offset));
    }
    std::array<char, pageSize> pageBytes;
    std::size_t done = 0;
    while (done < into.size()) {
      const std::uint64_t at = static_cast<std::uint64_t>(offset) + done;
      const auto page = static_cast<std::size_t>(at / pageSize);
      const auto from = static_cast<std::size_t>(at % pageSize);
      const std::size_t length = std::min(pageSize - from, into.size() - done);
      const char* source = pageBytes.data();
      if (const Version* newest = _newest[page]) {
        source = newest->bytes.data();
      } else {
        const int result = readBacking(page, pageBytes);
        if (result != 0) return result;
      }
      std::memcpy(into.data() + done, source + from, length);
      done += length;
    }
    return static_cast<int>(into.size());
  }

  // An fsync when `counted`, a close otherwise: only fsyncs count towards
  // an armed flush.
  int sync(bool counted) noexcept {
    if (_dead) return -EIO;
    if (counted) {
      ++_flushes;
      if (_armed == Armed::atFlush && _flushes == _armedAt) {
        cut(_armedKeep, _armedSeed);
        return -EIO;
      }
    }
    return _scratch ? 0 : persist();
  }

  int command(std::span<const char> text) noexcept {
    std::array<char, 128> line{};
    if (text.size() >= line.size()) return -EINVAL;
    std::memcpy(line.data(), text.data(), text.size());
    // A command may end in a newline, as `echo` writes it.
    std::size_t length = text.size();
    while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == ' ')) --length;
    line[length] = '\0';
    const auto answer = static_cast<int>(text.size());
    std::array<char, 16> kind{};
    std::uint64_t count = 0;
    unsigned keep = 0;
    std::uint64_t seed = 0;
    if (std::sscanf(line.data(), "cut %u %" SCNu64, &keep, &seed) == 2 && keep <= 100) {
      if (_dead) return -EIO;
      cut(keep, seed);
      return answer;
    }
    if (std::sscanf(line.data(), "arm %15s %" SCNu64 " %u %" SCNu64, kind.data(), &count, &keep,
                    &seed) == 4 &&
        count > 0 && keep <= 100) {
      const std::string_view what = kind.data();
      if (what == "write") {
        _armed = Armed::atWrite;
        _armedAt = _writes + count;
      } else if (what == "flush") {
        _armed = Armed::atFlush;
        _armedAt = _flushes + count;
      } else {
        return -EINVAL;
      }
      _armedKeep = keep;
      _armedSeed = seed;
      return answer;
    }
    const std::string_view said = line.data();
    if (said == "revive" || said == "revive scratch") {
      _dead = false;
      _scratch = said != "revive";
      return answer;
    }
    return -EINVAL;
  }

  int state(std::span<char> into, off_t offset) const noexcept {
    std::array<char, 512> text;
    const int length =
        std::snprintf(text.data(), text.size(),
                      "state %s\nwrites %" PRIu64 "\nflushes %" PRIu64
                      "\npending %zu\ncuts %" PRIu64 "\nlast-cut %s\n",
                      _dead      ? "dead"
                      : _scratch ? "scratch"
                                 : "alive",
                      _writes, _flushes, _log.size(), _cuts, _cuts ? _lastCut.data() : "none");
    // The whole state at offset 0 and nothing further on, so that no reader
    // gets the halves of two states.
    if (length < 0 || offset != 0) return 0;
    const std::size_t count =
        std::min({static_cast<std::size_t>(length), text.size() - 1, into.size()});
    std::memcpy(into.data(), text.data(), count);
    return static_cast<int>(count);
  }

 private:
  // An armed cut strikes at a write or at an fsync.
  enum class Armed { no, atWrite, atFlush };

  int writeBacking(const Version& version) const noexcept {
    const auto at = static_cast<off_t>(version.page * pageSize);
    std::size_t length = pageSize;
    if (at + static_cast<off_t>(length) > _size) length = static_cast<std::size_t>(_size - at);
    const ssize_t done = ::pwrite(_backing.get(), version.bytes.data(), length, at);
    if (done < 0) return -errno;
    return static_cast<std::size_t>(done) == length ? 0 : -EIO;
  }

  int readBacking(std::size_t page, std::array<char, pageSize>& into) const noexcept {
    into.fill('\0');
    std::size_t got = 0;
    while (got < pageSize) {
      const ssize_t done = ::pread(_backing.get(), into.data() + got, pageSize - got,
                                   static_cast<off_t>(page * pageSize + got));
      if (done < 0) return -errno;
      if (done == 0) break;  // past the end: the rest stays zeros
      got += static_cast<std::size_t>(done);
    }
    return 0;
  }

  int addVersion(std::size_t page, std::span<const char> bytes, std::size_t from) noexcept {
    try {
      auto version = std::make_unique<Version>();
      version->page = page;
      if (const Version* newest = _newest[page]) {
        version->bytes = newest->bytes;
      } else {
        const int result = readBacking(page, version->bytes);
        if (result != 0) return result;
      }
      std::memcpy(version->bytes.data() + from, bytes.data(), bytes.size());
      // Logged before it is the newest, so that a log that cannot grow
      // leaves no page pointing at a version it does not hold.
      _log.push_back(std::move(version));
      _newest[page] = _log.back().get();
      return 0;
    } catch (const std::bad_alloc&) {
      return -ENOMEM;
    }
  }

  void forgetPending() noexcept {
    for (const auto& version : _log) _newest[version->page] = nullptr;
    _log.clear();
  }

  // Makes the newest version of every pending page durable.
  int persist() noexcept {
    int result = 0;
    for (std::size_t i = 0; i < _log.size() && result == 0; ++i) {
      const Version& version = *_log[i];
      if (_newest[version.page] == &version) result = writeBacking(version);
    }
    forgetPending();
    return result;
  }

  void cut(unsigned keep, std::uint64_t seed) noexcept {
    std::uint64_t state = seed;
    std::size_t kept = 0;
    const std::size_t pending = _log.size();
    for (const auto& version : _log) {
      // BACKING stays as it is once the power came back for a look only.
      if (nextRandom(state) % 100 < keep && !_scratch) {
        // A backing file that fails here fails the sweep's checks later.
        if (writeBacking(*version) != 0) std::fputs("forgetful: a kept write failed\n", stderr);
        ++kept;
      }
    }
    forgetPending();
    _dead = true;
    _armed = Armed::no;
    ++_cuts;
    std::snprintf(_lastCut.data(), _lastCut.size(), "kept %zu of %zu pending page writes", kept,
                  pending);
  }

  vek::Descriptor _backing;
  off_t _size;
  // The newest pending version of each page, or null; the log owns it.
  std::vector<const Version*> _newest;
  // Every pending version, oldest first.
  std::vector<std::unique_ptr<Version>> _log;
  bool _dead = false;
  bool _scratch = false;
  std::uint64_t _writes = 0;
  std::uint64_t _flushes = 0;
  std::uint64_t _cuts = 0;
  Armed _armed = Armed::no;
  std::uint64_t _armedAt = 0;
  unsigned _armedKeep = 0;
  std::uint64_t _armedSeed = 0;
  std::array<char, 128> _lastCut{};
};

// --- FUSE's callbacks, each a plain function reaching the one Forgetful ------

Forgetful& layer() noexcept { return *static_cast<Forgetful*>(fuse_get_context()->private_data); }

bool is(const char* path, std::string_view name) noexcept { return std::string_view(path) == name; }

void* onInit(fuse_conn_info*, fuse_config* config) noexcept {
  config->direct_io = 1;
  config->kernel_cache = 0;
  config->attr_timeout = 0;
  config->entry_timeout = 0;
  // What init answers is the private data of every request after it.
  return fuse_get_context()->private_data;
}

int onGetattr(const char* path, struct stat* status, fuse_file_info*) noexcept {
  *status = {};
  status->st_uid = getuid();
  status->st_gid = getgid();
  if (is(path, "/")) {
    status->st_mode = S_IFDIR | 0700;
    status->st_nlink = 2;
  } else if (is(path, imagePath)) {
    status->st_mode = S_IFREG | 0600;
    status->st_nlink = 1;
    status->st_size = layer().size();
  } else if (is(path, controlPath)) {
    status->st_mode = S_IFREG | 0600;
    status->st_nlink = 1;
  } else {
    return -ENOENT;
  }
  return 0;
}

int onReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
              fuse_readdir_flags) noexcept {
  if (!is(path, "/")) return -ENOENT;
  for (const char* name : {".", "..", imagePath + 1, controlPath + 1}) {
    fill(buffer, name, nullptr, 0, fuse_fill_dir_flags{});
  }
  return 0;
}

int onOpen(const char* path, fuse_file_info* file) noexcept {
  if (!is(path, imagePath) && !is(path, controlPath)) return -ENOENT;
  file->direct_io = 1;
  file->keep_cache = 0;
  return 0;
}

int onTruncate(const char* path, off_t size, fuse_file_info*) noexcept {
  // Opening `control` for writing may truncate it; the image keeps its size.
  if (is(path, controlPath)) return 0;
  if (is(path, imagePath)) return size == layer().size() ? 0 : -EPERM;
  return -ENOENT;
}

int onRead(const char* path, char* buffer, std::size_t size, off_t offset,
           fuse_file_info*) noexcept {
  if (is(path, imagePath)) return layer().read({buffer, size}, offset);
  if (is(path, controlPath)) return layer().state({buffer, size}, offset);
  return -ENOENT;
}

int onWrite(const char* path, const char* buffer, std::size_t size, off_t offset,
            fuse_file_info*) noexcept {
  if (is(path, imagePath)) return layer().write({buffer, size}, offset);
  if (is(path, controlPath)) return layer().command({buffer, size});
  return -ENOENT;
}

int onFsync(const char* path, int, fuse_file_info*) noexcept {
  return is(path, imagePath) ? layer().sync(true) : 0;
}

int onFlush(const char* path, fuse_file_info*) noexcept {
  return is(path, imagePath) ? layer().sync(false) : 0;
}

constexpr fuse_operations operations = [] {
  fuse_operations all{};
  all.getattr = onGetattr;
  all.truncate = onTruncate;
  all.open = onOpen;
  all.read = onRead;
  all.write = onWrite;
  all.flush = onFlush;
  all.fsync = onFsync;
  all.readdir = onReaddir;
  all.init = onInit;
  return all;
}();

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 3) {
    std::fputs("usage: forgetful BACKING MOUNTPOINT\n", stderr);
    return 2;
  }
  vek::Descriptor backing(::open(argv[1], O_RDWR | O_CLOEXEC));
  struct stat status {};
  if (backing.get() < 0 || ::fstat(backing.get(), &status) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  try {
    Forgetful forgetful(std::move(backing), status.st_size);
    // In the foreground, one request at a time; the mount is this process's.
    std::vector<std::string> arguments{
        argv[0], "-f", "-s", "-o", "fsname=forgetful,subtype=forgetful", argv[2]};
    std::vector<char*> pointers;
    for (auto& argument : arguments) pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    return fuse_main(static_cast<int>(arguments.size()), pointers.data(), &operations, &forgetful);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
    std::perror("forgetful");
    return 1;
  }
}
