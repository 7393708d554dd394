#include "vek/read_ahead.h"

#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <string_view>
#include <utility>

#include "io/system.h"
#include "vek/source.h"

namespace vek {

namespace {

// Names submitted ahead of the appender, each perhaps holding a descriptor.
constexpr std::size_t mostSlots = 256;
// Sleeping readers are woken once this many names wait for them.
constexpr std::size_t wakeGroup = 8;
// Readers at the start, and how often the appender waits for them before
// another starts (up to the most it was given). On a warm cache few readers
// run best (10,000 small files on six cores: 4 readers 0.032 s, 8 readers
// 0.037 s, 16 readers 0.044 s); a cold disk needs many reads in flight
// (remounted each time: 4 readers 0.30 s, 8 readers 0.17 s, 16 readers
// 0.13 s, on two cores as on six).
constexpr std::size_t firstReaders = 4;
constexpr std::uint64_t waitsPerReader = 8;
// Descriptors left to the appender and the rest of the process.
constexpr std::size_t keptDescriptors = 32;

// How many slots the descriptors still free allow: every slot may hold one
// open source, and a run on one thread needs only a few descriptors at a
// time. Those the process holds already (inherited ones too) are counted.
std::size_t slotsAllowed() {
  const std::size_t left = descriptorsLeft();
  if (left <= 2 * keptDescriptors) return 0;
  return std::min(mostSlots, (left - keptDescriptors) / 2);
}

// The error of the failed call that `failure` reports, or 0.
int errorNumberOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const ErrnoException& raised) {
    return raised.errorNumber();
  } catch (...) {
    return 0;
  }
}

// Whether a failed open says only that descriptors ran out here and now; a
// run on one thread, holding fewer, would not have met it.
bool outOfDescriptors(const std::exception_ptr& failure) {
  const int error = errorNumberOf(failure);
  return error == EMFILE || error == ENFILE;
}

// Whether `name` plainly names something of the process itself, which a
// reader's view of it would change; what goes there through a link, the
// open below refuses. `ownDirectory` is "/proc/PID/", made once a run.
bool namesTheProcess(std::string_view name, std::string_view ownDirectory) {
  if (!name.starts_with('/')) return false;
  for (const std::string_view prefix : {"/proc/self/", "/proc/thread-self/", "/dev/fd/"}) {
    if (name.starts_with(prefix)) return true;
  }
  for (const std::string_view whole :
       {"/proc/self", "/proc/thread-self", "/dev/fd", "/dev/stdin", "/dev/stdout", "/dev/stderr"}) {
    if (name == whole) return true;
  }
  return name.starts_with(ownDirectory);
}

}  // namespace

ReadAhead::ReadAhead(std::span<const std::string> names, std::vector<bool> leave,
                     FileStatus archive, unsigned readers)
    : _names(names),
      _leave(std::move(leave)),
      _archive(archive),
      _ownDirectory("/proc/" + std::to_string(getpid()) + "/"),
      _slotCount(slotsAllowed()),
      _pool(std::max<std::size_t>(_slotCount, 1), wakeGroup,
            [this](std::size_t& index) { return look(index); }) {
  if (_slotCount == 0) return;
  _mostReaders =
      std::min<std::size_t>({threadsThatFit(readers, readBudget), _slotCount, names.size()});
  while (_pool.threads() < std::min(firstReaders, _mostReaders) && _pool.addThread()) {
  }
  // The readers that started are enough; with none, every name stays
  // untouched and the appender does the work itself.
  if (_pool.threads() < std::min(firstReaders, _mostReaders)) _mostReaders = _pool.threads();
  if (_pool.threads() > 0) submitAhead();
}

void ReadAhead::submitAhead() {
  while (!_pool.full() && _submitted < _names.size()) _pool.submit(_submitted++);
}

ReadAhead::Outcome ReadAhead::take(std::size_t index) {
  if (_pool.threads() == 0) return {};
  if (!_pool.ready()) {
    // Readers that keep the appender waiting are waiting themselves, for a
    // disk that must fetch every file: more reads in flight then pay.
    if (++_appenderWaits % waitsPerReader == 0 && _pool.threads() < _mostReaders &&
        !_pool.addThread()) {
      _mostReaders = _pool.threads();
    }
  }
  auto [taken, looked] = _pool.take();
  assert(taken == index);
  (void)index;
  _budget.fetch_add(looked.reserved, std::memory_order_relaxed);
  submitAhead();
  return std::move(looked.outcome);
}

bool ReadAhead::reserve(std::uint64_t bytes) noexcept {
  auto left = _budget.load(std::memory_order_relaxed);
  do {
    if (bytes > left) return false;
  } while (!_budget.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed));
  return true;
}

ReadAhead::Looked ReadAhead::look(std::size_t index) noexcept {
  Looked looked;
  if (!_leave[index]) looked.outcome = lookAt(_names[index], looked.reserved);
  return looked;
}

ReadAhead::Outcome ReadAhead::lookAt(const std::string& name, std::uint64_t& reserved) {
  Outcome outcome;
  if (namesTheProcess(name, _ownDirectory)) {
    outcome.kind = Outcome::Kind::processDependent;
    return outcome;
  }
  // The path is tested before the open, as a run on one thread tests it: an
  // open of a FIFO or a device has effects that a look at its path has not.
  try {
    if (!isFile(name)) {
      outcome.kind = Outcome::Kind::notFile;
      return outcome;
    }
    outcome.source = openSource(name, Source::Links::noMagic);
  } catch (...) {
    outcome.failure = std::current_exception();
    // A magic link on the way, which the open refused.
    if (errorNumberOf(outcome.failure) == ELOOP) {
      outcome = Outcome{};
      outcome.kind = Outcome::Kind::processDependent;
    } else {
      outcome.kind =
          outOfDescriptors(outcome.failure) ? Outcome::Kind::untouched : Outcome::Kind::failed;
    }
    return outcome;
  }
  outcome.kind = Outcome::Kind::opened;
  const FileStatus& before = outcome.source.before;
  if (!before.regular || before.sameFileAs(_archive) || before.size > largestOnePiece) {
    return outcome;
  }
  // Over the budget the source is only opened ahead, and the appender reads
  // it: waiting here for bytes the appender has yet to take could wait for
  // ever.
  if (!reserve(before.size)) return outcome;
  reserved = before.size;
  readAhead(outcome.source);
  return outcome;
}

unsigned defaultReaders() { return 16; }

}  // namespace vek
