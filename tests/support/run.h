// Runs a built binary, vek or unvek, as a child process, as a shell would but
// without one: an exact argument vector of raw bytes, a working directory, and
// standard streams that are captured, closed or pointed at a full device.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch.h"

namespace vek::check {

// Whether the tests and the binaries they run are built with a sanitizer,
// whose runtime reserves more address space than any limit leaves.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool sanitized = true;
#else
inline constexpr bool sanitized = false;
#endif
#else
inline constexpr bool sanitized = false;
#endif

// What the child's standard input is.
enum class Feed { none, pipe, fifo, socket };

// What one standard stream of the child is connected to.
enum class Sink {
  captured,  // a pipe that the test reads
  closed,    // no descriptor at all
  full,      // /dev/full, where every write fails with ENOSPC
};

struct RunSetup {
  Sink output = Sink::captured;
  Sink errors = Sink::captured;
  // RLIMIT_FSIZE in bytes, with SIGXFSZ ignored, so that a write past the
  // limit fails with EFBIG.
  std::optional<rlim_t> fileSizeLimit = std::nullopt;
  // What standard input is, and the bytes a thread of the test writes there
  // (nothing for /dev/null): a pipe, a FIFO made at `fifo`, or one end of a
  // socket pair.
  Feed feed = Feed::none;
  std::string input = "";
  std::string fifo = "";
  // RLIMIT_NOFILE, and how many descriptors (of /dev/null) the child
  // inherits beside its standard streams, as from a parent that leaves
  // descriptors open.
  std::optional<rlim_t> descriptorLimit = std::nullopt;
  int inheritedDescriptors = 0;
  // RLIMIT_AS in bytes (`ulimit -v`); no sanitizer runs under one.
  std::optional<rlim_t> addressSpaceLimit = std::nullopt;
  // Runs as nobody (user and group 65534, no supplementary groups), so that
  // permission bits apply; the test itself runs as root. The binary must be
  // one that nobody may execute: see NobodysCopy.
  bool unprivileged = false;
};

struct RunResult {
  std::string output;  // empty unless captured
  std::string errors;  // empty unless captured
  // The exit status, or 128 plus the signal number when a signal ended the
  // child, as a shell reports it.
  int status = -1;
};

namespace detail {

// Only async-signal-safe calls may run between fork and exec; a step that
// fails ends the child with 127 and names itself on whatever stderr it has.
[[noreturn]] inline void childFails(const char* step) {
  const char prefix[] = "e2e harness: cannot ";
  [[maybe_unused]] auto ignored = write(STDERR_FILENO, prefix, sizeof prefix - 1);
  std::size_t length = 0;
  while (step[length] != '\0') ++length;
  ignored = write(STDERR_FILENO, step, length);
  ignored = write(STDERR_FILENO, "\n", 1);
  _exit(127);
}

// Gives up root for good: user and group nobody, no supplementary groups.
// Async-signal-safe, so that a forked child may call it.
inline bool becomeNobody() {
  return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0;
}

// The wait status of `child`, once it has ended.
inline int waitFor(pid_t child) {
  int status = 0;
  while (waitpid(child, &status, 0) == -1) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return status;
}

inline void connect(int target, Sink sink, int pipeEnd) {
  switch (sink) {
    case Sink::captured:
      if (dup2(pipeEnd, target) == -1) childFails("redirect a stream");
      break;
    case Sink::closed:
      if (close(target) == -1 && errno != EBADF) childFails("close a stream");
      break;
    case Sink::full: {
      const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
      if (full == -1 || dup2(full, target) == -1) childFails("open /dev/full");
      break;
    }
  }
}

}  // namespace detail

// Runs `binary` with the argument vector `arguments` (element 0 included) in
// `directory`; standard input reads /dev/null.
inline RunResult run(const std::string& binary, const std::vector<std::string>& arguments,
                     const std::filesystem::path& directory, const RunSetup& setup = {}) {
  // Everything the child needs is made before the fork.
  std::vector<char*> argv;
  std::vector<std::string> copies = arguments;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const std::string where = directory.string();

  std::array<int, 2> outPipe{};
  std::array<int, 2> errPipe{};
  if (pipe2(outPipe.data(), O_CLOEXEC) != 0 || pipe2(errPipe.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  // The child reads `feedEnds[0]`; a thread writes the input into `feedEnds[1]`.
  std::array<int, 2> feedEnds{-1, -1};
  if (setup.feed == Feed::pipe && pipe2(feedEnds.data(), O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe2 failed");
  }
  if (setup.feed == Feed::socket &&
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, feedEnds.data()) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  if (setup.feed == Feed::fifo && mkfifo(setup.fifo.c_str(), 0600) != 0) {
    throw std::runtime_error("mkfifo failed");
  }
  // The feeder meets a child that stopped reading as EPIPE; the child keeps
  // the default action, as a shell would give it.
  if (setup.feed != Feed::none) std::signal(SIGPIPE, SIG_IGN);
  const pid_t child = fork();
  if (child == -1) throw std::runtime_error("fork failed");
  if (child == 0) {
    if (signal(SIGPIPE, SIG_DFL) == SIG_ERR) detail::childFails("reset SIGPIPE");
    const int input = setup.feed == Feed::none   ? open("/dev/null", O_RDONLY | O_CLOEXEC)
                      : setup.feed == Feed::fifo ? open(setup.fifo.c_str(), O_RDONLY | O_CLOEXEC)
                                                 : feedEnds[0];
    if (input == -1 || dup2(input, STDIN_FILENO) == -1) detail::childFails("open standard input");
    // Standard error first, so that later steps can still say what failed.
    detail::connect(STDERR_FILENO, setup.errors, errPipe[1]);
    detail::connect(STDOUT_FILENO, setup.output, outPipe[1]);
    if (chdir(where.c_str()) != 0) detail::childFails("enter the working directory");
    if (setup.fileSizeLimit) {
      const rlimit limit{*setup.fileSizeLimit, *setup.fileSizeLimit};
      // Ignored here as the programs ignore it: the runtime of valgrind or a
      // sanitizer writes files of its own before main, which the default
      // action would answer by killing the run. The fault sweep runs vek
      // under a limit with the default action.
      if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        detail::childFails("limit the file size");
      }
    }
    for (int i = 0; i < setup.inheritedDescriptors; ++i) {
      if (open("/dev/null", O_RDONLY) == -1) detail::childFails("open descriptors to inherit");
    }
    if (setup.descriptorLimit) {
      const rlimit limit{*setup.descriptorLimit, *setup.descriptorLimit};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) detail::childFails("limit the descriptors");
    }
    if (setup.addressSpaceLimit) {
      const rlimit limit{*setup.addressSpaceLimit, *setup.addressSpaceLimit};
      if (setrlimit(RLIMIT_AS, &limit) != 0) detail::childFails("limit the address space");
    }
    if (setup.unprivileged && !detail::becomeNobody()) detail::childFails("become nobody");
    execv(binary.c_str(), argv.data());
    detail::childFails("execute the binary");
  }
  close(outPipe[1]);
  close(errPipe[1]);
  if (feedEnds[0] != -1) close(feedEnds[0]);
  std::thread feeder;
  if (setup.feed != Feed::none) {
    feeder = std::thread([&setup, end = feedEnds[1]] {
      const int to =
          setup.feed == Feed::fifo ? open(setup.fifo.c_str(), O_WRONLY | O_CLOEXEC) : end;
      for (std::size_t done = 0; to != -1 && done < setup.input.size();) {
        const ssize_t put = write(to, setup.input.data() + done, setup.input.size() - done);
        if (put <= 0) break;  // the child stopped reading
        done += static_cast<std::size_t>(put);
      }
      if (to != -1) close(to);
    });
  }

  // Both pipes are drained together, so that a child filling one of them
  // never waits for a reader busy with the other.
  RunResult result;
  std::array<pollfd, 2> ends{{{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}}};
  std::array<std::string*, 2> into{&result.output, &result.errors};
  int openEnds = 2;
  while (openEnds > 0) {
    if (poll(ends.data(), ends.size(), -1) == -1) {
      if (errno == EINTR) continue;
      throw std::runtime_error("poll failed");
    }
    for (std::size_t i = 0; i < ends.size(); ++i) {
      if (ends[i].fd == -1 || ends[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t got = read(ends[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        into[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(ends[i].fd);
        ends[i].fd = -1;  // poll passes over negative descriptors
        --openEnds;
      }
    }
  }

  const int status = detail::waitFor(child);
  if (feeder.joinable()) feeder.join();
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// A copy of a binary that the user nobody may execute wherever the build
// lies: a checkout that only its owner may enter hides the binaries built in
// it from every other user. The copy lies in a fresh temporary directory.
class NobodysCopy {
 public:
  explicit NobodysCopy(const std::string& binary)
      : _path((_directory.root() / std::filesystem::path(binary).filename()).string()) {
    std::filesystem::copy_file(binary, _path);
    // rwxr-xr-x: valgrind, tracing a run, reads the binary as well.
    const auto everyoneEnters =
        std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
        std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
        std::filesystem::perms::others_exec;
    std::filesystem::permissions(_directory.root(), everyoneEnters);
    std::filesystem::permissions(_path, everyoneEnters);
  }

  const std::string& path() const { return _path; }

  // Empty when nobody may read and execute the copy; otherwise why not, for a
  // test to skip with. Only a directory on the way to the temporary directory
  // can stand between them, and TMPDIR chooses that directory.
  std::string obstacle() const {
    const pid_t child = fork();
    if (child == -1) throw std::runtime_error("fork failed");
    if (child == 0) {
      if (!detail::becomeNobody()) _exit(255);
      _exit(access(_path.c_str(), R_OK | X_OK) == 0 ? 0 : errno);
    }
    const int status = detail::waitFor(child);
    if (!WIFEXITED(status)) return "the check whether nobody may execute " + _path + " died";
    if (WEXITSTATUS(status) == 0) return "";
    if (WEXITSTATUS(status) == 255) return "cannot become the user nobody";
    return "the user nobody cannot execute " + _path + " (" + std::strerror(WEXITSTATUS(status)) +
           "): point TMPDIR at a directory that it may enter";
  }

 private:
  Scratch _directory;
  std::string _path;
};

// Holds an exclusive lock on the file `path`, as a run of vek that appends
// does, from construction until `held` has passed, on a thread of its own.
class HeldLock {
 public:
  HeldLock(const std::string& path, std::chrono::milliseconds held)
      : _fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (_fd < 0 || flock(_fd, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + path);
    _release = std::thread([this, held] {
      std::this_thread::sleep_for(held);
      flock(_fd, LOCK_UN);
    });
  }
  ~HeldLock() {
    _release.join();
    close(_fd);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

 private:
  int _fd;
  std::thread _release;
};

}  // namespace vek::check
