#include "vek/chain.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <queue>
#include <span>
#include <utility>
#include <vector>

#include "io/system.h"
#include "vek/format.h"

namespace vek {

namespace {

constexpr std::size_t windowSize = std::size_t{1} << 20;
constexpr std::uint64_t noStart = UINT64_MAX;

// A chain being followed: the offset of its next entry, and the first offset
// from which it was followed (the smallest, when chains met).
using Pending = std::pair<std::uint64_t, std::uint64_t>;

// The file seen through a window that only moves forward.
class Window {
 public:
  Window(int fd, std::string_view path, std::uint64_t size, ChainSearch& work)
      : _fd(fd), _path(path), _size(size), _work(work), _bytes(windowSize) {}

  // Makes the record at `at` readable; `at` + recordSize <= size.
  const unsigned char* recordAt(std::uint64_t at) {
    if (at < _start || at + recordSize > _start + _filled) {
      _start = at;
      _filled = static_cast<std::size_t>(std::min<std::uint64_t>(_bytes.size(), _size - at));
      readExactlyAt(_fd, _path, at, std::span<char>(_bytes.data(), _filled));
      _work.bytesRead += _filled;
    }
    return reinterpret_cast<const unsigned char*>(_bytes.data()) + (at - _start);
  }

 private:
  int _fd;
  std::string_view _path;
  std::uint64_t _size;
  ChainSearch& _work;
  std::vector<char> _bytes;
  std::uint64_t _start = 0;
  std::size_t _filled = 0;
};

// The first offset at or after `at` where a record could begin, past a hole;
// `end` when only holes remain.
std::uint64_t pastHoles(int fd, std::uint64_t at, std::uint64_t end) {
  const off64_t data = lseek64(fd, static_cast<off64_t>(at), SEEK_DATA);
  if (data == -1) return errno == ENXIO ? end : at;  // no hole support: look at everything
  // A record that begins up to a record's length before the data has its
  // name length in the hole, so it is empty; one later may not be.
  const auto found = static_cast<std::uint64_t>(data);
  return found > at + recordSize ? std::min(end, found - recordSize) : at;
}

}  // namespace

ChainSearch findChain(int fd, std::string_view path, std::uint64_t from, std::uint64_t size) {
  ChainSearch result;
  // The smallest entry, a record and a name of one byte, must fit.
  if (size < recordSize + 1 || from > size - recordSize - 1) return result;
  const std::uint64_t last = size - recordSize - 1;
  Window window(fd, path, size, result);
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending;
  std::uint64_t best = noStart;
  // Holes are looked for once a window's length, as the pass reaches it.
  std::uint64_t holesLookedAt = from;
  for (std::uint64_t at = from; at <= last; ++at) {
    if (at >= holesLookedAt) {
      const std::uint64_t next = pastHoles(fd, at, last + 1);
      // Chains whose next entry lies in the hole end there.
      while (!pending.empty() && pending.top().first < next) pending.pop();
      at = next;
      holesLookedAt = at + windowSize;
      if (at > last) break;
    }
    ++result.steps;
    std::uint64_t start = at < best ? at : noStart;
    bool followed = false;
    while (!pending.empty() && pending.top().first == at) {
      start = std::min(start, pending.top().second);
      followed = true;
      pending.pop();
    }
    if (start >= best) {
      if (pending.empty() && at >= best) break;  // nothing left can start earlier
      continue;
    }
    const unsigned char* bytes = window.recordAt(at);
    // Most offsets fail on the name length's top bytes, which must be zero.
    if (bytes[3] != 0 || bytes[2] != 0) continue;
    const FileEntry record = ItemTraits<FileEntry>::decode(bytes);
    if (!fitsIn(record, size - at - recordSize)) continue;
    const std::uint64_t next = entryEnd(record, at);
    if (next == size) {
      best = start;
      continue;
    }
    if (!followed && pending.size() >= chainsFollowed) {
      result.overflowed = true;
      continue;
    }
    pending.emplace(next, start);
  }
  if (best != noStart) result.start = best;
  return result;
}

}  // namespace vek
