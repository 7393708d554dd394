#include "unvek/creators.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

#include "io/system.h"

namespace vek {

namespace {

// Descriptors that a worker holds at most at once (the directory, the file,
// one on the way), and those kept for the caller.
constexpr std::size_t descriptorsPerWorker = 3;
constexpr std::size_t descriptorsKept = 8;
// Memory the jobs on their way hold at most, besides the threads' own.
constexpr std::uint64_t jobBytes = std::uint64_t{4} << 20;

std::size_t workersAllowed(unsigned wanted) {
  const std::size_t left = descriptorsLeft();
  const std::size_t byDescriptors =
      left <= descriptorsKept ? 0 : (left - descriptorsKept) / descriptorsPerWorker;
  return std::min({std::size_t{wanted}, byDescriptors, threadsThatFit(wanted, jobBytes)});
}

}  // namespace

bool Creators::leftToTheCaller(int error) noexcept {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOSPC ||
         error == EDQUOT;
}

Creators::Creators(Target& target, unsigned workers) : _target(target) {
  workers = static_cast<unsigned>(workersAllowed(workers));
  for (unsigned i = 0; i < workers; ++i) _lanes.push_back(std::make_unique<Lane>());
  try {
    for (auto& lane : _lanes) _threads.emplace_back([this, &lane = *lane] { work(lane); });
  } catch (const std::system_error&) {
    // The lanes without a thread are never given a job.
  }
  _lanes.resize(_threads.size());
}

Creators::~Creators() {
  for (auto& lane : _lanes) {
    {
      std::lock_guard lock(lane->mutex);
      lane->stopping = true;
    }
    lane->given.notify_one();
  }
  _threads.clear();
}

void Creators::submit(std::shared_ptr<Job> job, std::uint64_t lane) {
  Lane& chosen = *_lanes[lane % _lanes.size()];
  {
    std::lock_guard lock(chosen.mutex);
    chosen.jobs.push_back(std::move(job));
  }
  chosen.given.notify_one();
}

bool Creators::done(const Job& job) {
  std::lock_guard lock(_doneMutex);
  return job.done;
}

void Creators::wait(const Job& job) {
  std::unique_lock lock(_doneMutex);
  _finished.wait(lock, [&] { return job.done; });
}

void Creators::work(Lane& lane) {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(lane.mutex);
      lane.given.wait(lock, [&] { return lane.stopping || !lane.jobs.empty(); });
      if (lane.jobs.empty()) return;
      job = std::move(lane.jobs.front());
      lane.jobs.pop_front();
    }
    std::optional<std::string> failure;
    std::exception_ptr fault;
    bool deferred = _deferring.load(std::memory_order_relaxed);
    bool skipped = false;
    if (!deferred) {
      try {
        _target.extract(job->components, job->data);
      } catch (const SkippedEntry&) {
        skipped = true;
      } catch (const EntryException& raised) {
        deferred = leftToTheCaller(raised.errorNumber());
        if (!deferred) failure = raised.message();
      } catch (const std::bad_alloc&) {
        deferred = true;
      } catch (...) {
        fault = std::current_exception();
      }
    }
    if (deferred) {
      _deferring.store(true, std::memory_order_relaxed);
    } else {
      job->data = {};
    }
    {
      std::lock_guard lock(_doneMutex);
      job->failure = std::move(failure);
      job->fault = fault;
      job->deferred = deferred;
      job->skipped = skipped;
      job->done = true;
    }
    _finished.notify_one();
  }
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
