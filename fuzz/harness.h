// What the fuzz targets share: a scratch directory of their own, whole-file
// reads and writes, a capture of standard output and a hard failure. Their
// oracle is the tests' reader of the archive format, which calls no vek code.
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
#include <string>
#include <string_view>

#include "tests/support/format.h"

namespace vekfuzz {

namespace check = vek::check;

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
    if (mkdtemp(pattern.data()) == nullptr)
      fail("cannot make a scratch directory in %s", base.c_str());
    static std::string removed = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(removed, ignored);
    });
    return pattern;
  }();
  return root;
}

inline std::string scratchPath(std::string_view name) {
  return scratch() + "/" + std::string(name);
}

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
  if (struct stat status; fstat(fd, &status) == 0)
    bytes.reserve(static_cast<std::size_t>(status.st_size));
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

// Points descriptor 1, or 2 when `descriptor` says so, at a scratch file for
// its lifetime, so that what the code under test prints can be compared; the
// descriptor is put back even when that code throws.
class CapturedOutput {
 public:
  explicit CapturedOutput(int descriptor = STDOUT_FILENO)
      : _descriptor(descriptor),
        _stream(descriptor == STDERR_FILENO ? stderr : stdout),
        _path(scratchPath(descriptor == STDERR_FILENO ? "stderr" : "stdout")) {
    std::fflush(_stream);
    _saved = dup(_descriptor);
    const int fd = open(_path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (_saved < 0 || fd < 0 || dup2(fd, _descriptor) < 0) fail("cannot capture an output stream");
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
    std::fflush(_stream);
    dup2(_saved, _descriptor);
    close(_saved);
    _saved = -1;
  }

  int _descriptor;
  std::FILE* _stream;
  std::string _path;
  int _saved = -1;
};

// What Archive::list() prints for the walk `found`: the whole entries' index
// and, until the first append cuts it, an unfinished entry whose name lies
// inside the file, in place of any whole entry of its name.
inline std::string archiveListing(const check::Walk& found) {
  check::Walk indexed = found;
  if (found.unfinishedEntry) indexed.entries.push_back(*found.unfinishedEntry);
  return indexed.listing();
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
