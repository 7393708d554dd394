#include "unvek/creators.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string_view>
#include <utility>

#include "io/system.h"
#include "unvek/names.h"

namespace vek {

namespace {

// Descriptors that a worker holds at most at once (the directory, the file,
// one on the way), and those kept for the caller.
constexpr std::size_t descriptorsPerWorker = 3;
constexpr std::size_t descriptorsKept = 8;
// Memory the jobs in flight hold at most, besides the threads' own.
constexpr std::uint64_t jobBytes = std::uint64_t{4} << 20;
// Sleeping threads are woken once this many jobs wait for them.
constexpr std::size_t wakeGroup = 4;

std::size_t workersAllowed(unsigned wanted) {
  const std::size_t left = descriptorsLeft();
  const std::size_t byDescriptors =
      left <= descriptorsKept ? 0 : (left - descriptorsKept) / descriptorsPerWorker;
  return std::min({std::size_t{wanted}, byDescriptors, threadsThatFit(wanted, jobBytes)});
}

template <typename Keys>
void forgetOne(Keys& keys, std::uint64_t key) {
  if (const auto found = keys.find(key); found != keys.end()) keys.erase(found);
}

}  // namespace

bool Creators::leftToTheCaller(int error) noexcept {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOSPC ||
         error == EDQUOT;
}

Creators::Creators(Target& target, unsigned workers)
    : _target(target),
      _pathKey(randomKey()),
      _pool(window, wakeGroup, [this](Job& job) { return make(job); }) {
  const std::size_t allowed = workersAllowed(workers);
  // The threads that started are enough; with none, the run makes every
  // file itself.
  while (_pool.threads() < allowed && _pool.addThread()) {
  }
}

Creators::~Creators() {
  if (_pool.threads() > 0) _pool.finishAll();
}

std::vector<std::uint64_t> Creators::keysOf(const std::vector<std::string>& components) const {
  // Paths are compared as the file system may compare them: two names that
  // it takes for one are made in their order.
  const std::string folded = foldedPath(joinedPath(components, components.size()));
  std::vector<std::uint64_t> keys;
  keys.reserve(components.size());
  for (std::size_t at = folded.find('/'); at != std::string::npos; at = folded.find('/', at + 1)) {
    keys.push_back(keyedHash(_pathKey, std::string_view(folded).substr(0, at)));
  }
  keys.push_back(keyedHash(_pathKey, folded));
  return keys;
}

bool Creators::submit(Job& job) {
  std::vector<std::uint64_t> keys = keysOf(job.components);
  bool meets = _files.contains(keys.back()) || _directories.contains(keys.back());
  for (std::size_t i = 0; i + 1 < keys.size() && !meets; ++i) meets = _files.contains(keys[i]);
  if (meets) return false;
  _files.insert(keys.back());
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) _directories.insert(keys[i]);
  _bytes += job.data.size();
  _inFlight.push_back(InFlight{std::move(keys), job.data.size()});
  _pool.submit(std::move(job));
  return true;
}

Creators::Taken Creators::take() {
  Taken taken = _pool.take();
  const InFlight& oldest = _inFlight.front();
  forgetOne(_files, oldest.keys.back());
  for (std::size_t i = 0; i + 1 < oldest.keys.size(); ++i) forgetOne(_directories, oldest.keys[i]);
  _bytes -= oldest.bytes;
  _inFlight.pop_front();
  return taken;
}

Creators::Made Creators::make(Job& job) noexcept {
  Made made;
  made.deferred = _deferring.load(std::memory_order_relaxed);
  if (!made.deferred) {
    try {
      _target.extract(job.components, job.data);
    } catch (const SkippedEntry&) {
      made.skipped = true;
    } catch (const EntryException& raised) {
      made.deferred = leftToTheCaller(raised.errorNumber());
      if (!made.deferred) made.failure = raised.message();
    } catch (const std::bad_alloc&) {
      made.deferred = true;
    } catch (...) {
      made.fault = std::current_exception();
    }
  }
  if (made.deferred) {
    _deferring.store(true, std::memory_order_relaxed);
  } else {
    job.data = {};
  }
  return made;
}

unsigned defaultCreators() {
  // Making a file is mostly the kernel's work under the directory's lock,
  // and a thread often sleeps on it. 10,000 small files, pinned to two
  // cores: one thread 0.29 s, four 0.20 s, six 0.18 s, eight 0.18 s; on six
  // cores four 0.146 s, six 0.154 s, eight 0.152 s.
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const int usable = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
  return usable <= 2 ? 6 : 4;
}

}  // namespace vek
