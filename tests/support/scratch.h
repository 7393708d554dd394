// A fresh temporary directory per test, removed even when an assertion fails
// or the process ends without unwinding, with verbs for the files a test
// works on.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vek::check {

namespace detail {

// A threadsafe-style death test runs its test again in a new process, which
// ends in `_Exit` or a signal and so never runs the destructors of what the
// test made there.
inline bool inDeathTestChild() { return !GTEST_FLAG_GET(internal_run_death_test).empty(); }

// Has `root` removed once this process has ended, however it ends. A second
// process, a grandchild left to init so that this one gains no child to
// reap, waits on a descriptor of this process that only its end makes
// readable, then runs rm; this process holds no descriptor for it.
inline void removeOnceEnded(const std::string& root) {
  const char* const command[] = {"rm", "-rf", "--", root.c_str(), nullptr};
  const pid_t middle = fork();
  if (middle == -1) throw std::runtime_error("fork failed");
  if (middle == 0) {
    // Only async-signal-safe calls from here on: the test may run threads.
    // The parent waits for this process, so its process id is still its own.
    // Through syscall: this C library's header declares pidfd_open for C only.
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, getppid(), 0));
    if (ended == -1) _exit(1);
    const pid_t watcher = fork();
    if (watcher != 0) _exit(watcher == -1 ? 1 : 0);
    // None of the test's descriptors stays open here, so that no reader of
    // one of its pipes, such as the death test's parent, waits for this one.
    if (dup2(ended, STDIN_FILENO) == -1 || close_range(STDOUT_FILENO, ~0U, 0) != 0 ||
        open("/dev/null", O_WRONLY) != STDOUT_FILENO || dup2(STDOUT_FILENO, STDERR_FILENO) == -1) {
      _exit(1);
    }
    pollfd end{STDIN_FILENO, POLLIN, 0};
    int ready = 0;
    do {
      ready = poll(&end, 1, -1);
    } while (ready == -1 && errno == EINTR);
    // A failed wait leaves the directory rather than remove it under a test.
    if (ready != 1) _exit(1);
    execv("/bin/rm", const_cast<char* const*>(command));
    _exit(127);
  }
  int status = 0;
  while (waitpid(middle, &status, 0) == -1) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("cannot have " + root + " removed at the end of the process");
  }
}

}  // namespace detail

class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vek-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    _root = pattern;
    if (detail::inDeathTestChild()) {
      try {
        detail::removeOnceEnded(pattern);
      } catch (...) {
        std::error_code ignored;
        std::filesystem::remove_all(_root, ignored);
        throw;
      }
    }
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(_root, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::filesystem::path& root() const { return _root; }
  std::string path(const std::string& name) const { return (_root / name).string(); }

  std::string writeFile(const std::string& name, const std::string& bytes) const {
    const std::string where = path(name);
    std::ofstream out(where, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) throw std::runtime_error("cannot write " + where);
    return where;
  }

  std::string readFile(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path(name));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Writes a file of `size` bytes of which only `stretches` (offset, bytes)
  // are written, so that the rest is holes where the file system has them.
  std::string writeSparseFile(
      const std::string& name, std::uint64_t size,
      const std::vector<std::pair<std::uint64_t, std::string>>& stretches) const {
    const std::string where = path(name);
    std::ofstream out(where, std::ios::binary | std::ios::trunc);
    for (const auto& [offset, bytes] : stretches) {
      out.seekp(static_cast<std::streamoff>(offset));
      out << bytes;
    }
    if (!out.flush()) throw std::runtime_error("cannot write " + where);
    out.close();
    std::filesystem::resize_file(where, size);
    return where;
  }

  // Whether files here can have holes: a file lengthened without a write
  // then takes no disk.
  bool holdsHoles() const {
    const std::string probe = path("hole-probe");
    writeSparseFile("hole-probe", 1 << 20, {});
    struct stat status {};
    const bool holes = stat(probe.c_str(), &status) == 0 && status.st_blocks == 0;
    std::filesystem::remove(probe);
    return holes;
  }

  bool exists(const std::string& name) const {
    return std::filesystem::symlink_status(path(name)).type() !=
           std::filesystem::file_type::not_found;
  }

 private:
  std::filesystem::path _root;
};

// Runs the rest of a scope in another working directory, so that relative
// paths quoted in messages stay short and exact.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& where)
      : _previous(std::filesystem::current_path()) {
    std::filesystem::current_path(where);
  }
  ~WorkingDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(_previous, ignored);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path _previous;
};

}  // namespace vek::check
