// The sources of one `vek -c`, tested, opened and read on a few threads ahead
// of the appender, so that the waits for the kernel and the disk overlap. The
// appender takes each name's outcome in command-line order and does with it
// what a run on one thread does, so nothing it shows differs from such a run.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "io/file.h"
#include "vek/source.h"

namespace vek {

class ReadAhead {
 public:
  // What a reader made of one name.
  struct Outcome {
    enum class Kind {
      untouched,  // not looked at: the appender tests and opens it itself
      notFile,    // its path names no regular file, so it is passed over
      failed,     // testing or opening it raised `failure`
      opened,     // `source` is open, and read whole when it is small
      // Its path goes through the process's own descriptors, which the
      // readers' would change: the appender looks at it once they are gone.
      processDependent,
    };
    Kind kind = Kind::untouched;
    std::exception_ptr failure;
    OpenedSource source;
  };

  // Reads `names` ahead on at most `readers` threads: a few at first, more
  // while the appender keeps waiting for them. A name marked in `leave` is
  // never looked at, nor is anything read of the file `archive`. Fewer
  // threads, or none, start where the system allows fewer.
  ReadAhead(std::span<const std::string> names, std::vector<bool> leave, FileStatus archive,
            unsigned readers);
  // Stops the readers and waits for them; sources opened and not taken close.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The outcome for `names[index]`, once a reader has it. Indexes are taken
  // in order from 0, each once.
  Outcome take(std::size_t index);

  // How many threads read: 0 when none could start.
  std::size_t readers() const noexcept { return _readers.size(); }
  // How many bytes are read ahead and not yet taken: at most `readBudget`.
  std::uint64_t bytesAhead() const noexcept { return readBudget - _budget.load(); }

  // Bytes read ahead and not yet taken, at most: small sources fill far
  // fewer slots' worth, and a larger one is only opened ahead.
  static constexpr std::uint64_t readBudget = std::uint64_t{16} << 20;

 private:
  // One outcome on its way from a reader to the appender. Indexes are kept
  // modulo 2^32 in the counters: fewer than that many are ever in flight.
  struct Slot {
    // One more than the index whose outcome the slot holds, once it does.
    std::atomic<std::uint32_t> filledWith{0};
    std::uint64_t reserved = 0;  // bytes of the budget the outcome holds
    Outcome outcome;
  };

  void read();
  // Starts one more reader; false when the system refuses a thread.
  bool addReader();
  Outcome look(const std::string& name, std::uint64_t& reserved);
  bool reserve(std::uint64_t bytes);
  void wakeReaders();

  std::span<const std::string> _names;
  std::vector<bool> _leave;
  FileStatus _archive;

  // `names[i]` goes through `_slots[i % _slotCount]`. A reader claims `i`
  // from `_next`, waits until `i < _taken + _slotCount` (the slot is free
  // then), fills it and marks it filled; the appender takes the outcome and
  // counts it in `_taken`. A waiting side is woken only when it sleeps, and
  // readers only in groups, so that a handover rarely costs a system call.
  std::size_t _slotCount;
  std::unique_ptr<Slot[]> _slots;
  std::atomic<std::size_t> _next{0};
  std::atomic<std::uint32_t> _taken{0};
  // Readers ahead by a whole window sleep here, not spinning on `_taken`.
  std::mutex _windowMutex;
  std::condition_variable _windowMoved;
  std::atomic<std::uint32_t> _readersWaiting{0};
  // One more than the index the appender sleeps for; 0 while it does not.
  std::atomic<std::uint32_t> _appenderWaitsFor{0};
  std::atomic<std::uint64_t> _budget;  // bytes that may still be read ahead
  std::atomic<bool> _stopping{false};

  // The appender's own: how many readers may run, and how often it waited.
  std::size_t _mostReaders = 0;
  std::uint64_t _appenderWaits = 0;

  // Last, so that the threads stop before anything they use goes. Only the
  // appender adds to it.
  std::vector<std::jthread> _readers;
};

// The most readers a run starts: enough reads in flight for a disk that must
// fetch every file; they start only as the appender waits for them.
unsigned defaultReaders();

}  // namespace vek
