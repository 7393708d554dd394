/*
 * Starts writing out file ranges, on a background thread where one could be started. `start`
 * merges ranges into one pending span under `_mutex`; `run` takes and empties it, then writes
 * unlocked so that `start` is not held up. Failures go unreported.
 */
#include "io/writeback.h"

#include <fcntl.h>

#include <algorithm>
#include <system_error>

namespace vek {

namespace {

void writeOut(int fd, std::uint64_t from, std::uint64_t to) {
  // A file system that cannot is left to the sync.
  sync_file_range(fd, static_cast<off64_t>(from), static_cast<off64_t>(to - from),
                  SYNC_FILE_RANGE_WRITE);
}

}  // namespace

Writeback::Writeback(int fd) : _fd(fd) {
  try {
    _thread = std::jthread([this](std::stop_token stop) { run(stop); });
  } catch (const std::system_error&) {
    // No thread: `start` writes out in the caller.
  }
}

Writeback::~Writeback() {
  if (!_thread.joinable()) return;
  _thread.request_stop();
  _asked.notify_all();
  // Joined in the body, while every member the thread uses still exists.
  _thread.join();
}

void Writeback::start(std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return;
  if (!_thread.joinable()) {
    writeOut(_fd, offset, offset + length);
    return;
  }
  {
    std::lock_guard lock(_mutex);
    if (_from == _to) {
      _from = offset;
      _to = offset + length;
    } else {
      // One span covers both, gap included: 0 to 10 and 50 to 60 become 0 to 60.
      _from = std::min(_from, offset);
      _to = std::max(_to, offset + length);
    }
  }
  _asked.notify_one();
}

void Writeback::run(std::stop_token stop) {
  std::unique_lock lock(_mutex);
  // After a stop request the wait returns the predicate, so a range still pending is written
  // before the loop ends.
  while (_asked.wait(lock, stop, [&] { return _from != _to; })) {
    const std::uint64_t from = _from;
    const std::uint64_t to = _to;
    _from = _to = 0;
    lock.unlock();
    writeOut(_fd, from, to);
    lock.lock();
  }
}

}  // namespace vek
