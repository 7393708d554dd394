// Small shapes that the platform calls of the file layer, and of the layers
// above it that read a descriptor directly, take.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <span>
#include <string_view>

#include "io/exception.h"

namespace vek {

// The unit in which the kernel holds file data in memory.
inline constexpr std::size_t pageSize = 4096;

// Repeats `call` while a signal interrupts it (it answers -1 with EINTR);
// answers what the last try answered, errno intact.
template <typename Call>
auto retryInterrupted(Call call) {
  auto result = call();
  while (result == -1 && errno == EINTR) result = call();
  return result;
}

// Reads `into` from descriptor `fd` at `offset`, fewer bytes only where the
// file ends, without moving the descriptor's offset; answers how many bytes
// were read, or -1 with errno set by the read that failed.
inline ssize_t readFullyAt(int fd, std::uint64_t offset, std::span<char> into) {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t got = retryInterrupted([&] {
      return pread64(fd, into.data() + done, into.size() - done,
                     static_cast<off64_t>(offset + done));
    });
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// Reads `into` from descriptor `fd` at `offset`, all of it: a failed read
// raises ReadException "Could not read file `{path}' at offset {offset}
// ({error})", a file that ends first raises EndedException "File `{path}'
// ended at offset {offset}, {count} bytes short of what was to be read". Both
// name where the read stopped.
void readExactlyAt(int fd, std::string_view path, std::uint64_t offset, std::span<char> into,
                   std::source_location where = std::source_location::current());

// How many more descriptors the process may open under its limit, counting
// those it holds now (inherited ones included); the most a size_t holds
// where there is no limit.
std::size_t descriptorsLeft();

// How many of `wanted` threads the process's limit on address space leaves
// room for, each with its stack, when their work holds `shared` bytes more
// and a run on one thread must still find room for its own buffers; all of
// them where nothing limits the address space.
std::size_t threadsThatFit(std::size_t wanted, std::uint64_t shared);

// Raises the `ErrnoException` for the call that just failed, with the error
// it left in errno; the failure records the caller's place.
[[noreturn]] inline void raiseErrno(std::string_view message,
                                    std::source_location where = std::source_location::current()) {
  const int error = errno;
  throw ErrnoException(message, error, where);
}

}  // namespace vek
