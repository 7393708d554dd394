// Runs the built vek binary as a child process, as a shell would but without
// one: an exact argument vector of raw bytes, a working directory, and
// standard streams that are captured, closed or pointed at a full device.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vek::check {

// What one standard stream of the child is connected to.
enum class Sink {
  captured,  // a pipe that the test reads
  closed,    // no descriptor at all
  full,      // /dev/full, where every write fails with ENOSPC
};

struct RunSetup {
  Sink output = Sink::captured;
  Sink errors = Sink::captured;
  // RLIMIT_FSIZE in bytes. SIGXFSZ is ignored with it, so that a write past
  // the limit fails with EFBIG instead of killing the process.
  std::optional<rlim_t> fileSizeLimit = std::nullopt;
  // Runs as nobody (user and group 65534, no supplementary groups), so that
  // permission bits apply; the test itself runs as root.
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
  const pid_t child = fork();
  if (child == -1) throw std::runtime_error("fork failed");
  if (child == 0) {
    const int input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input == -1 || dup2(input, STDIN_FILENO) == -1) detail::childFails("read /dev/null");
    // Standard error first, so that later steps can still say what failed.
    detail::connect(STDERR_FILENO, setup.errors, errPipe[1]);
    detail::connect(STDOUT_FILENO, setup.output, outPipe[1]);
    if (chdir(where.c_str()) != 0) detail::childFails("enter the working directory");
    if (setup.fileSizeLimit) {
      const rlimit limit{*setup.fileSizeLimit, *setup.fileSizeLimit};
      if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        detail::childFails("limit the file size");
      }
    }
    if (setup.unprivileged &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      detail::childFails("become nobody");
    }
    execv(binary.c_str(), argv.data());
    detail::childFails("execute the binary");
  }
  close(outPipe[1]);
  close(errPipe[1]);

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

  int status = 0;
  while (waitpid(child, &status, 0) == -1) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace vek::check
