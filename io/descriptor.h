// A bare descriptor, for the calls that stdio has no stream for, and the rule
// that keeps every descriptor the project opens off the standard streams'.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace vek {

// The lowest descriptors belong to the standard streams even while closed: a
// file opened there would receive whatever the run writes to them (see
// guardStandardStreams).
inline constexpr int firstFreeDescriptor = STDERR_FILENO + 1;

// `fd` itself when it is -1 or above the standard streams' descriptors;
// otherwise a duplicate of it above them, close-on-exec, with `fd` closed.
// -1 with errno set when that duplicate cannot be made.
inline int awayFromStandard(int fd) {
  if (fd < 0 || fd >= firstFreeDescriptor) return fd;
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, firstFreeDescriptor);
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

// An open descriptor, closed when it goes; -1 holds none. Move-only.
class Descriptor {
 public:
  Descriptor() noexcept = default;
  explicit Descriptor(int fd) noexcept : _fd(fd) {}
  Descriptor(Descriptor&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) reset(std::exchange(other._fd, -1));
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(-1); }

  int get() const noexcept { return _fd; }
  // Hands the descriptor over to a new owner, such as a stream; holds none.
  int release() noexcept { return std::exchange(_fd, -1); }

 private:
  // A close that fails has released the descriptor all the same.
  void reset(int fd) noexcept {
    if (_fd >= 0) ::close(_fd);
    _fd = fd;
  }

  int _fd = -1;
};

}  // namespace vek
