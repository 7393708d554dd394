#include "vek/read_ahead.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include "io/system.h"
#include "vek/archive.h"
#include "vek/source.h"

namespace vek {

namespace {

// Names claimed ahead of the appender, each perhaps holding a descriptor.
constexpr std::size_t mostSlots = 256;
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
// open below refuses.
bool namesTheProcess(std::string_view name) {
  for (const std::string_view prefix : {"/proc/self/", "/proc/thread-self/", "/dev/fd/"}) {
    if (name.starts_with(prefix)) return true;
  }
  for (const std::string_view whole :
       {"/proc/self", "/proc/thread-self", "/dev/fd", "/dev/stdin", "/dev/stdout", "/dev/stderr"}) {
    if (name == whole) return true;
  }
  return name.starts_with("/proc/" + std::to_string(getpid()) + "/");
}

}  // namespace

ReadAhead::ReadAhead(std::span<const std::string> names, std::vector<bool> leave,
                     FileStatus archive, unsigned readers)
    : _names(names),
      _leave(std::move(leave)),
      _archive(archive),
      _slotCount(slotsAllowed()),
      _slots(std::make_unique<Slot[]>(_slotCount)),
      _budget(readBudget) {
  if (_slotCount == 0) return;
  _mostReaders =
      std::min<std::size_t>({threadsThatFit(readers, readBudget), _slotCount, names.size()});
  _readers.reserve(_mostReaders);
  while (_readers.size() < std::min(firstReaders, _mostReaders) && addReader()) {
  }
}

bool ReadAhead::addReader() {
  try {
    _readers.emplace_back([this] { read(); });
    return true;
  } catch (const std::system_error&) {
    // The readers that started are enough; with none, every name stays
    // untouched and the appender does the work itself.
    _mostReaders = _readers.size();
    return false;
  }
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard lock(_windowMutex);
    _stopping.store(true);
  }
  // A reader waiting for a slot wakes to find the run stopping.
  _windowMoved.notify_all();
  _readers.clear();
}

void ReadAhead::wakeReaders() {
  if (_readersWaiting.load() == 0) return;
  // Taken under the lock, so that no reader is between its test and its sleep.
  { std::lock_guard lock(_windowMutex); }
  _windowMoved.notify_all();
}

ReadAhead::Outcome ReadAhead::take(std::size_t index) {
  if (_readers.empty()) return {};
  Slot& slot = _slots[index % _slotCount];
  const auto filled = static_cast<std::uint32_t>(index + 1);
  // A reader is usually about to finish: a short spin saves a sleep.
  for (int spin = 0; spin < 256 && slot.filledWith.load(std::memory_order_acquire) != filled;
       ++spin) {
  }
  if (slot.filledWith.load(std::memory_order_acquire) != filled) {
    // Readers that keep the appender waiting are waiting themselves, for a
    // disk that must fetch every file: more reads in flight then pay.
    if (++_appenderWaits % waitsPerReader == 0 && _readers.size() < _mostReaders) addReader();
    // The readers may be asleep on slots freed since they were last woken.
    wakeReaders();
    _appenderWaitsFor.store(filled);
    for (auto seen = slot.filledWith.load(); seen != filled; seen = slot.filledWith.load()) {
      slot.filledWith.wait(seen);
    }
    _appenderWaitsFor.store(0);
  }
  Outcome outcome = std::move(slot.outcome);
  slot.outcome = Outcome{};
  _budget.fetch_add(slot.reserved, std::memory_order_relaxed);
  _taken.store(filled);
  if (filled % (_slotCount / 2) == 0) wakeReaders();
  return outcome;
}

void ReadAhead::read() {
  for (;;) {
    const std::size_t index = _next.fetch_add(1, std::memory_order_relaxed);
    if (index >= _names.size()) return;
    const auto mine = static_cast<std::uint32_t>(index);
    if (mine - _taken.load() >= _slotCount) {
      std::unique_lock lock(_windowMutex);
      _readersWaiting.fetch_add(1);
      _windowMoved.wait(lock,
                        [&] { return _stopping.load() || mine - _taken.load() < _slotCount; });
      _readersWaiting.fetch_sub(1);
    }
    if (_stopping.load()) return;
    Slot& slot = _slots[index % _slotCount];
    std::uint64_t reserved = 0;
    slot.outcome = _leave[index] ? Outcome{} : look(_names[index], reserved);
    slot.reserved = reserved;
    slot.filledWith.store(mine + 1);
    if (_appenderWaitsFor.load() == mine + 1) slot.filledWith.notify_one();
  }
}

bool ReadAhead::reserve(std::uint64_t bytes) {
  auto left = _budget.load(std::memory_order_relaxed);
  do {
    if (bytes > left) return false;
  } while (!_budget.compare_exchange_weak(left, left - bytes, std::memory_order_relaxed));
  return true;
}

ReadAhead::Outcome ReadAhead::look(const std::string& name, std::uint64_t& reserved) {
  Outcome outcome;
  if (namesTheProcess(name)) {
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
    outcome.source = Archive::openSource(name, Source::Links::noMagic);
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
  Archive::readAhead(outcome.source);
  return outcome;
}

unsigned defaultReaders() { return 16; }

}  // namespace vek
