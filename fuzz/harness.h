// What the fuzz targets share: a scratch directory of their own, whole-file
// reads and writes, a capture of standard output, a hard failure, and an
// independent reader of the archive format that the targets use as oracle.
//
// The reader is written from the format alone and calls no vek code, so that
// a mistake in the archive walk cannot hide behind the same mistake here.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vekfuzz {

// Reports a broken expectation and aborts, which libFuzzer records as a crash
// together with the input that caused it.
[[noreturn]] inline void fail(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::fputs("vek fuzz oracle: ", stderr);
  std::vfprintf(stderr, format, arguments);
  std::fputc('\n', stderr);
  va_end(arguments);
  std::abort();
}

// A directory for this process alone, in tmpfs when there is one because the
// targets write a file per execution. It goes when the process exits normally.
inline const std::string& scratch() {
  static const std::string root = [] {
    std::string base;
    if (const char* chosen = std::getenv("TMPDIR"); chosen != nullptr && *chosen != '\0') {
      base = chosen;
    } else if (access("/dev/shm", W_OK) == 0) {
      base = "/dev/shm";
    } else {
      base = "/tmp";
    }
    std::string pattern = base + "/vek-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a scratch directory in %s", base.c_str());
    static std::string removed = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removed, ignored);
    });
    return pattern;
  }();
  return root;
}

inline std::string scratchPath(std::string_view name) { return scratch() + "/" + std::string(name); }

inline void writeFile(const std::string& path, std::string_view bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) fail("cannot open %s for writing", path.c_str());
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put <= 0) fail("cannot write %s", path.c_str());
    done += static_cast<std::size_t>(put);
  }
  close(fd);
}

inline std::string readFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) fail("cannot open %s for reading", path.c_str());
  std::string bytes;
  if (struct stat status; fstat(fd, &status) == 0) bytes.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) fail("cannot read %s", path.c_str());
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  close(fd);
  return bytes;
}

// Points descriptor 1 at a scratch file for its lifetime, so that what the
// code under test prints can be compared; the descriptor is put back even
// when that code throws.
class CapturedOutput {
 public:
  CapturedOutput() : _path(scratchPath("stdout")) {
    std::fflush(stdout);
    _saved = dup(STDOUT_FILENO);
    const int fd = open(_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (_saved < 0 || fd < 0 || dup2(fd, STDOUT_FILENO) < 0) fail("cannot capture standard output");
    close(fd);
  }
  ~CapturedOutput() { restore(); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  // Everything printed since construction; ends the capture.
  std::string text() {
    restore();
    return readFile(_path);
  }

 private:
  void restore() {
    if (_saved < 0) return;
    std::fflush(stdout);
    dup2(_saved, STDOUT_FILENO);
    close(_saved);
    _saved = -1;
  }

  std::string _path;
  int _saved = -1;
};

// The 12 stored bytes of an entry record: nameLength, then dataSize, both
// little-endian.
inline std::string record(std::uint32_t nameLength, std::uint64_t dataSize) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>(nameLength >> (8 * i));
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>(dataSize >> (8 * i));
  return bytes;
}

// Appends a whole entry to `bytes`, copying the data once: it can be 1 MiB.
inline void appendEntry(std::string& bytes, std::string_view name, std::string_view data) {
  bytes.reserve(bytes.size() + 12 + name.size() + data.size());
  bytes += record(static_cast<std::uint32_t>(name.size()), data.size());
  bytes += name;
  bytes += data;
}

// One entry as the reader found it.
struct Entry {
  std::string name;
  std::uint64_t start = 0;       // offset of its record
  std::uint64_t dataOffset = 0;  // offset just past its name
  std::uint64_t dataSize = 0;
  bool whole = false;            // its data area ends inside the file
};

// What a walk over a file's bytes finds.
struct Walk {
  bool archive = false;     // the file begins with "vek"
  bool emptyName = false;   // the walk met a whole record with nameLength 0
  std::vector<Entry> entries;  // in file order; only the last can lack whole data
  std::uint64_t end = 0;    // where the last whole entry ends (3 when none)

  // The entries that a name lookup sees: the last one of each name.
  std::map<std::string, Entry> index() const {
    std::map<std::string, Entry> byName;
    for (const Entry& entry : entries) byName[entry.name] = entry;
    return byName;
  }
  // What Archive::list() prints for this index, in the map's name order.
  std::string listing() const {
    std::string text;
    for (const auto& [name, entry] : index()) {
      text += "\t\tlist [" + name + "] = " + std::to_string(entry.dataOffset) + ";\n";
    }
    return text;
  }
  bool holdsWhole(const std::string& name) const {
    for (const Entry& entry : entries) {
      if (entry.whole && entry.name == name) return true;
    }
    return false;
  }
};

inline std::uint64_t littleEndian(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

// Walks `bytes` as the format describes: a record and a name that lie inside
// the file make an entry; a record or name cut short, an entry whose data
// runs past the end, or an empty name ends the walk.
inline Walk walk(std::string_view bytes) {
  Walk found;
  if (bytes.size() < 3 || bytes.substr(0, 3) != "vek") return found;
  found.archive = true;
  const std::uint64_t size = bytes.size();
  std::uint64_t at = 3;
  found.end = at;
  while (size - at >= 12) {
    Entry entry;
    entry.start = at;
    const auto nameLength = littleEndian(bytes, at, 4);
    entry.dataSize = littleEndian(bytes, at + 4, 8);
    at += 12;
    if (nameLength > size - at) break;
    if (nameLength == 0) {
      found.emptyName = true;
      break;
    }
    entry.name = std::string(bytes.substr(at, nameLength));
    at += nameLength;
    entry.dataOffset = at;
    entry.whole = entry.dataSize <= size - at;
    found.entries.push_back(entry);
    if (!entry.whole) break;
    at += entry.dataSize;
    found.end = at;
  }
  return found;
}

// Bytes that differ from one position to the next, so that a misplaced or
// repeated chunk shows.
inline std::string pattern(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace vekfuzz
