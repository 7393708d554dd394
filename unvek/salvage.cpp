#include "unvek/salvage.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <vector>

#include "io/exception.h"
#include "io/system.h"
#include "vek/format.h"

namespace vek {

namespace {

constexpr std::size_t windowSize = std::size_t{1} << 20;
// How many failing chains are followed at once; the oldest is dropped first.
constexpr std::size_t chainsRemembered = 64;

// Reads the file through a window that slides forward with the candidates,
// and answers records anywhere else with a pread of their own.
class Records {
 public:
  Records(int fd, std::uint64_t size) : _fd(fd), _size(size), _window(windowSize + recordSize) {}

  // The successor of the entry at `at`, or nothing when no well-formed entry
  // starts there. `size` itself is the end every chain looks for.
  std::optional<std::uint64_t> next(std::uint64_t at) {
    if (_size - at < recordSize + 1) return std::nullopt;
    std::array<char, recordSize> bytes;
    const char* stored = bytes.data();
    if (at >= _start && at + recordSize <= _start + _filled) {
      stored = _window.data() + (at - _start);
    } else {
      readAt(at, bytes);
    }
    const FileEntry record =
        ItemTraits<FileEntry>::decode(reinterpret_cast<const unsigned char*>(stored));
    if (record.nameLength == 0 || record.nameLength > longestName) return std::nullopt;
    const std::uint64_t left = _size - at - recordSize;
    if (record.nameLength > left || record.dataSize > left - record.nameLength) {
      return std::nullopt;
    }
    return at + recordSize + record.nameLength + record.dataSize;
  }

  // Moves the window so that it begins at `at`, when `at` leaves it.
  void slideTo(std::uint64_t at) {
    if (at >= _start && at + recordSize <= _start + _filled) return;
    _start = at;
    _filled = static_cast<std::size_t>(std::min<std::uint64_t>(_window.size(), _size - at));
    readAt(at, std::span<char>(_window.data(), _filled));
  }

 private:
  void readAt(std::uint64_t at, std::span<char> into) {
    const ssize_t got = readFullyAt(_fd, at, into);
    if (got != static_cast<ssize_t>(into.size())) {
      const std::uint64_t where = at + static_cast<std::uint64_t>(std::max<ssize_t>(got, 0));
      throw ErrnoException("Could not read the archive at offset " + std::to_string(where),
                           got < 0 ? errno : EIO);
    }
  }

  int _fd;
  std::uint64_t _size;
  std::vector<char> _window;
  std::uint64_t _start = 0;
  std::size_t _filled = 0;
};

}  // namespace

std::optional<std::uint64_t> findChain(int fd, std::uint64_t from, std::uint64_t size) {
  Records records(fd, size);
  // One cursor per failing chain: the first of its nodes not yet passed.
  std::deque<std::uint64_t> failing;
  // Moves every cursor to its first node at or past `at`; answers whether one
  // stands on `at`, which then lies on a chain known to fail.
  const auto knownToFail = [&](std::uint64_t at) {
    bool known = false;
    for (auto cursor = failing.begin(); cursor != failing.end();) {
      while (*cursor < at) {
        const auto next = records.next(*cursor);
        if (!next) break;
        *cursor = *next;
      }
      if (*cursor < at) {
        // The chain ended before `at`: it can tell nothing more.
        cursor = failing.erase(cursor);
        continue;
      }
      known = known || *cursor == at;
      ++cursor;
    }
    return known;
  };
  for (std::uint64_t start = from; start < size && size - start > recordSize; ++start) {
    records.slideTo(start);
    auto node = records.next(start);
    if (!node) continue;
    if (knownToFail(start)) continue;
    while (*node != size) {
      if (knownToFail(*node)) break;
      node = records.next(*node);
      if (!node) break;
    }
    if (node && *node == size) return start;
    if (failing.size() == chainsRemembered) failing.pop_front();
    failing.push_back(start);
  }
  return std::nullopt;
}

}  // namespace vek
