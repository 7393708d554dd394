#include "format/chain.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <queue>
#include <span>
#include <utility>
#include <vector>

#include "format/format.h"
#include "io/system.h"

namespace vek {

namespace {

constexpr std::size_t viewSize = std::size_t{1} << 20;
constexpr std::uint64_t noStart = UINT64_MAX;

// A chain being followed: the offset of its next entry, and the first offset
// from which it was followed (the smallest, when chains met).
using Followed = std::pair<std::uint64_t, std::uint64_t>;

// A name is a path, and no path holds a NUL: what reads as a name with one
// in it was never written as an entry.
bool pathLike(const unsigned char* name, std::size_t length) {
  return std::find(name, name + length, 0) == name + length;
}

// The file seen through a view that mostly moves forward.
class View {
 public:
  View(int fd, std::string_view path, std::uint64_t size, ChainSearch& work)
      : _fd(fd), _path(path), _size(size), _work(work), _bytes(viewSize) {}

  // Makes the `count` bytes at `at` readable; `at` + `count` <= size, and
  // `count` is at most a record and the longest name.
  const unsigned char* bytesAt(std::uint64_t at, std::size_t count) {
    if (at < _start || at + count > _start + _filled) {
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

// The offset from which the file holds only zeros to its end, found from the
// end, chunk by chunk, passing holes over unread.
std::uint64_t zerosFrom(int fd, std::string_view path, std::uint64_t size, ChainSearch& work) {
  std::vector<char> chunk(viewSize);
  std::uint64_t end = size;
  while (end > 0) {
    const std::uint64_t begin = end - std::min<std::uint64_t>(end, chunk.size());
    const off64_t data = lseek64(fd, static_cast<off64_t>(begin), SEEK_DATA);
    if (data != -1 || errno != ENXIO) {
      if (data == -1 || static_cast<std::uint64_t>(data) < end) {
        const auto count = static_cast<std::size_t>(end - begin);
        readExactlyAt(fd, path, begin, std::span<char>(chunk.data(), count));
        work.bytesRead += count;
        const auto last =
            std::find_if(chunk.rbegin() + static_cast<std::ptrdiff_t>(chunk.size() - count),
                         chunk.rend(), [](char byte) { return byte != 0; });
        if (last != chunk.rend()) {
          return begin + static_cast<std::uint64_t>(chunk.rend() - last);
        }
      }
    }
    end = begin;
  }
  return 0;
}

// Where chains may end, as `ChainEnds` says, judged at the record there.
class Ends {
 public:
  Ends(int fd, std::string_view path, std::uint64_t size, ChainEnds ends, View& view,
       ChainSearch& work)
      : _fd(fd), _path(path), _size(size), _ends(ends), _view(view), _work(work) {}

  // Whether the record at `at`, which starts no whole entry, has a size that
  // ends its entry at `bound` after a name of 1 to `longestName` bytes without
  // a NUL, a record whose name length alone was damaged; or lies too close
  // before `bound` for any entry, after one whose size was lowered.
  bool framesUpTo(std::uint64_t at, std::uint64_t bound) {
    // Too close to the bound for any entry: the size before was too small.
    if (bound - at <= recordSize) return true;
    const FileEntry record = ItemTraits<FileEntry>::decode(_view.bytesAt(at, recordSize));
    const std::uint64_t afterRecord = bound - at - recordSize;
    if (record.dataSize >= afterRecord) return false;
    const std::uint64_t nameLength = afterRecord - record.dataSize;
    return nameLength <= longestName &&
           pathLike(_view.bytesAt(at + recordSize, static_cast<std::size_t>(nameLength)),
                    static_cast<std::size_t>(nameLength));
  }

  // Whether a chain whose next record, at `at`, starts no whole entry may
  // end there.
  bool endsAt(std::uint64_t at) {
    if (at <= _ends.past) return false;
    const std::uint64_t left = _size - at;
    if (left < recordSize) return true;
    const unsigned char* bytes = _view.bytesAt(at, recordSize);
    const FileEntry record = ItemTraits<FileEntry>::decode(bytes);
    if (carriesRunMark(record.dataSize) && runMarkAt(bytes, at)) return true;
    if (record.nameLength == 0) return at >= zeros();
    if (record.nameLength > longestName) return false;
    const std::uint64_t afterRecord = left - recordSize;
    const auto named =
        static_cast<std::size_t>(std::min<std::uint64_t>(record.nameLength, afterRecord));
    if (!pathLike(_view.bytesAt(at + recordSize, named), named)) return false;
    if (record.nameLength > afterRecord) return true;
    if (record.dataSize == unfinishedSize || record.dataSize <= largestOnePiece) return true;
    return _ends.atFramedDamage;
  }

 private:
  std::uint64_t zeros() {
    if (!_zerosKnown) {
      _zeros = zerosFrom(_fd, _path, _size, _work);
      _zerosKnown = true;
    }
    return _zeros;
  }

  int _fd;
  std::string_view _path;
  std::uint64_t _size;
  ChainEnds _ends;
  View& _view;
  ChainSearch& _work;
  bool _zerosKnown = false;
  std::uint64_t _zeros = 0;
};

}  // namespace

ChainSearch findChain(int fd, std::string_view path, std::uint64_t from, std::uint64_t size,
                      ChainEnds chainEnds) {
  ChainSearch result;
  // The smallest entry, a record and a name of one byte, must fit.
  if (size < recordSize + 1 || from > size - recordSize - 1) return result;
  const std::uint64_t last = chainEnds.runsOver == 0
                                 ? size - recordSize - 1
                                 : std::min(size - recordSize - 1, chainEnds.runsOver - 1);
  if (from > last) return result;
  View view(fd, path, size, result);
  Ends ends(fd, path, size, chainEnds, view, result);
  std::priority_queue<Followed, std::vector<Followed>, std::greater<>> chains;
  std::uint64_t best = noStart;
  // Whether the search is over once a chain from `start` ends at `at`.
  const auto endAt = [&](std::uint64_t at, std::uint64_t start) {
    const bool ended =
        chainEnds.runsOver != 0 ? ends.framesUpTo(at, chainEnds.runsOver) : ends.endsAt(at);
    if (start < best && ended) {
      best = start;
      result.end = at;
    }
    return best != noStart && (chainEnds.first || chainEnds.runsOver != 0);
  };
  // Holes are looked for once a view's length, as the pass reaches it.
  std::uint64_t holesLookedAt = from;
  for (std::uint64_t at = from; at <= last; ++at) {
    if (at >= holesLookedAt) {
      const std::uint64_t next = pastHoles(fd, at, last + 1);
      // Chains whose next entry lies in the hole end there, on zeros.
      bool over = false;
      while (!over && !chains.empty() && chains.top().first < next) {
        over = endAt(chains.top().first, chains.top().second);
        chains.pop();
      }
      if (over) break;
      at = next;
      holesLookedAt = at + viewSize;
      if (at > last) break;
    }
    ++result.steps;
    std::uint64_t start = at < best && at < chainEnds.startsBefore ? at : noStart;
    bool followed = false;
    std::uint64_t reached = noStart;  // the first start of the chains that reach `at`
    while (!chains.empty() && chains.top().first == at) {
      start = std::min(start, chains.top().second);
      reached = std::min(reached, chains.top().second);
      followed = true;
      chains.pop();
    }
    if (start >= best) {
      // Nothing left can start earlier, or start at all.
      if (chains.empty() && (at >= best || at >= chainEnds.startsBefore)) break;
      continue;
    }
    const unsigned char* bytes = view.bytesAt(at, recordSize);
    const FileEntry record = ItemTraits<FileEntry>::decode(bytes);
    // Most offsets fail on the name length's top bytes, which must be zero.
    if (bytes[3] != 0 || bytes[2] != 0 || !fitsIn(record, size - at - recordSize) ||
        !pathLike(view.bytesAt(at + recordSize, record.nameLength), record.nameLength)) {
      if (followed && endAt(at, reached)) break;
      continue;
    }
    const std::uint64_t next = entryEnd(record, at);
    if (next == size) {
      if (size > chainEnds.past) {
        best = start;
        result.end = size;
        if (chainEnds.first) break;
      }
      continue;
    }
    if (!followed && chains.size() >= chainsFollowed) {
      result.overflowed = true;
      continue;
    }
    chains.emplace(next, start);
  }
  // Chains whose next record the pass never reached end within the last
  // record's length of the end, or past a hole that runs to it.
  if (chainEnds.runsOver != 0) {
    // Every chain still followed runs over the bound: none reached it.
    for (; !chains.empty(); chains.pop()) best = std::min(best, chains.top().second);
  } else if (best == noStart || !chainEnds.first) {
    for (; !chains.empty(); chains.pop()) {
      if (endAt(chains.top().first, chains.top().second)) break;
    }
  }
  if (best != noStart) result.start = best;
  return result;
}

}  // namespace vek
