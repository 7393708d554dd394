#include "unvek/creators.h"

#include <sched.h>

#include <algorithm>
#include <system_error>
#include <utility>

namespace vek {

Creators::Creators(Target& target, unsigned workers) : _target(target) {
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
    try {
      _target.extract(job->components, job->data);
    } catch (const EntryException& raised) {
      failure = raised.message();
    } catch (...) {
      fault = std::current_exception();
    }
    job->data = {};
    {
      std::lock_guard lock(_doneMutex);
      job->failure = std::move(failure);
      job->fault = fault;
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
