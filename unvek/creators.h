// Files made from small entries on a few threads while the run walks on. The
// run reads each entry's data itself, in archive order, and submits the
// bytes; a thread creates, fills and names the file as extraction always
// does (whole or absent), and the run takes each job back in the order it
// submitted them, so that what it tells is what one thread would tell.
//
// Who may touch what: only the run's thread calls these members. A job
// submitted is the threads' until `take` hands it back; its data are released
// on the way once its file is made.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "format/entry_index.h"
#include "io/in_order_pool.h"
#include "unvek/extract.h"

namespace vek {

class Creators {
 public:
  // One entry's file.
  struct Job {
    std::vector<std::string> components;
    std::vector<char> data;
    // The run's own, handed back untouched: the entry's name as stored, the
    // room the device may give its file, the bytes its -v line takes.
    std::string name;
    std::uint64_t room = 0;
    std::uint64_t shown = 0;
  };
  // What became of a job.
  struct Made {
    // The message of the entry's failure, or a failure of another kind.
    std::optional<std::string> failure;
    std::exception_ptr fault;
    // Nothing was made: the run makes the file itself at its turn, from the
    // job's data, kept for that.
    bool deferred = false;
    bool skipped = false;  // its name was taken, and it was passed over
  };
  using Taken = InOrderPool<Job, Made>::Done;

  // Jobs in flight at most, and their bytes (one job may take the bytes
  // past the bound, so long as no other is in flight): with the run's copy
  // buffer and the job being read, a run holds at most 8 MiB of data
  // whatever the archive holds.
  static constexpr std::size_t window = 256;
  static constexpr std::uint64_t windowBytes = std::uint64_t{4} << 20;

  // Starts `workers` threads that make files below `target`; fewer, or none,
  // where the system allows fewer: the threads and what they hold must leave
  // the run the descriptors and the memory of a run on one thread.
  Creators(Target& target, unsigned workers);
  // Lets every job in flight finish, as a run on one thread would have made
  // its file, then stops the threads.
  ~Creators();
  Creators(const Creators&) = delete;
  Creators& operator=(const Creators&) = delete;

  std::size_t workers() const noexcept { return _pool.threads(); }

  // Jobs submitted and not yet taken back.
  std::size_t inFlight() const noexcept { return _pool.inFlight(); }
  // Whether a job of `bytes` must wait until the oldest is taken back.
  bool full(std::uint64_t bytes) const noexcept {
    return _pool.full() || (inFlight() > 0 && _bytes + bytes > windowBytes);
  }
  // Submits `job`, unless its path meets the path of a job in flight as the
  // file system may compare names: the same file, a file where a directory
  // is on the way, or a directory where a file is. Then `job` is left as it
  // is and false answered: every job in flight must be taken back first, so
  // that each name resolves as one after the other.
  bool submit(Job& job);
  // Whether the oldest job in flight is done, without waiting.
  bool ready() const noexcept { return _pool.ready(); }
  // The oldest job in flight and what became of it, once done.
  Taken take();
  // Waits until the oldest `count` jobs in flight are done (all, if fewer).
  void waitForFirst(std::size_t count) noexcept { _pool.waitForFirst(count); }
  // Waits until every job in flight is done; they stay to be taken.
  void finishAll() noexcept { _pool.finishAll(); }

  // Whether a failure of `error` may be the threads' doing, met where one
  // thread would not meet it: descriptors, memory or room that the jobs on
  // other threads hold. Such a job, and every job done after it, is
  // deferred; a full device is deferred too, so that what fills it is what
  // one thread would have made.
  static bool leftToTheCaller(int error) noexcept;

 private:
  // The keyed hashes of a job's directories, then of its path.
  std::vector<std::uint64_t> keysOf(const std::vector<std::string>& components) const;
  // A thread's work; every failure ends in what it answers.
  Made make(Job& job) noexcept;

  // The keys are keyed hashes already.
  struct AsHashed {
    std::size_t operator()(std::uint64_t key) const noexcept { return key; }
  };
  using PathKeys = std::unordered_multiset<std::uint64_t, AsHashed>;

  Target& _target;
  EntryIndex::Key _pathKey;
  // The run's own: the keys and the bytes of each job in flight, in their
  // order; the keys counted by what they name; the bytes in all.
  struct InFlight {
    std::vector<std::uint64_t> keys;
    std::uint64_t bytes = 0;
  };
  std::deque<InFlight> _inFlight;
  PathKeys _files;
  PathKeys _directories;
  std::uint64_t _bytes = 0;
  // Set by the first job deferred: later ones are deferred untried. Only a
  // flag: what it says needs no order with anything else.
  std::atomic<bool> _deferring{false};
  // Last, so that the threads stop before anything they use goes.
  InOrderPool<Job, Made> _pool;
};

// The number of workers unvek chooses: four, or six where it may run on two
// cores or fewer.
unsigned defaultCreators();

}  // namespace vek
