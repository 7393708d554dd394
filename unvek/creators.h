// Files made from small entries on a few threads while the run walks on. The
// run reads each entry's data itself, in archive order, and hands the bytes
// over; a worker creates, fills and names the file as extraction always does
// (whole or absent). Jobs of one lane are done in the order given, so two
// entries of one name resolve as they do one after the other.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "unvek/extract.h"

namespace vek {

class Creators {
 public:
  // One entry's file, and what became of it.
  struct Job {
    std::vector<std::string> components;
    std::vector<char> data;
    // Once `done`: the message of the entry's failure, or another failure;
    // or, when `deferred`, nothing was made, and the caller makes the file
    // itself at its turn, `data` kept for that.
    std::optional<std::string> failure;
    std::exception_ptr fault;
    bool deferred = false;
    bool skipped = false;  // its name was taken, and it was passed over
    bool done = false;     // guarded by the pool's lock
  };

  // Starts `workers` threads that make files below `target`; fewer, or none,
  // where the system allows fewer: the threads and what they hold must leave
  // the caller the descriptors and the memory of a run on one thread.
  Creators(Target& target, unsigned workers);
  // Lets every job given finish, then stops the threads.
  ~Creators();
  Creators(const Creators&) = delete;
  Creators& operator=(const Creators&) = delete;

  std::size_t workers() const noexcept { return _lanes.size(); }

  // Queues `job` behind the earlier jobs of `lane` (taken modulo the workers).
  void submit(std::shared_ptr<Job> job, std::uint64_t lane);
  // Whether `job` is done; without waiting.
  bool done(const Job& job);
  // Waits until `job` is done.
  void wait(const Job& job);

  // Whether a failure of `error` may be the threads' doing, met where one
  // thread would not meet it: descriptors, memory or room that the jobs on
  // other threads hold. Such a job, and every job taken after it, is
  // deferred; a full device is deferred too, so that what fills it is what
  // one thread would have made.
  static bool leftToTheCaller(int error) noexcept;

 private:
  struct Lane {
    std::mutex mutex;
    std::condition_variable given;
    std::deque<std::shared_ptr<Job>> jobs;
    bool stopping = false;
  };

  void work(Lane& lane);

  Target& _target;
  std::mutex _doneMutex;
  std::condition_variable _finished;
  std::vector<std::unique_ptr<Lane>> _lanes;
  // Set by the first job deferred: later ones are deferred untried.
  std::atomic<bool> _deferring{false};
  // Last, so that the threads stop before anything they use goes.
  std::vector<std::jthread> _threads;
};

// The number of workers unvek chooses: four, or six where it may run on two
// cores or fewer.
unsigned defaultCreators();

}  // namespace vek
