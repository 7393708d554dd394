// The sources of one `vek -c`, tested, opened and read on a few threads ahead
// of the appender, so that the waits for the kernel and the disk overlap. The
// appender takes each name's outcome in command-line order and does with it
// what a run on one thread does, so nothing it shows differs from such a run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "io/file.h"
#include "io/in_order_pool.h"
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
  ~ReadAhead() = default;
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The outcome for `names[index]`, once a reader has it. Indexes are taken
  // in order from 0, each once.
  Outcome take(std::size_t index);

  // How many threads read: 0 when none could start.
  std::size_t readers() const noexcept { return _pool.threads(); }
  // How many bytes are read ahead and not yet taken: at most `readBudget`.
  std::uint64_t bytesAhead() const noexcept { return readBudget - _budget.load(); }

  // Bytes read ahead and not yet taken, at most: small sources fill far
  // fewer slots' worth, and a larger one is only opened ahead. Each reader's
  // allocator keeps what it freed, so the process holds more than this at its
  // peak: 8 MiB keeps a tree of 50,000 files under 32 MiB, and more bought no
  // speed.
  static constexpr std::uint64_t readBudget = std::uint64_t{8} << 20;

 private:
  // What a reader hands back: the outcome, and the bytes of the budget that
  // it holds until taken.
  struct Looked {
    Outcome outcome;
    std::uint64_t reserved = 0;
  };

  // A reader's work on `names[index]`; it reports every failure in the
  // outcome, so nothing escapes it.
  Looked look(std::size_t index) noexcept;
  Outcome lookAt(const std::string& name, std::uint64_t& reserved);
  bool reserve(std::uint64_t bytes) noexcept;
  // Submits names until the pool's window is full or none is left.
  void submitAhead();

  std::span<const std::string> _names;
  std::vector<bool> _leave;
  FileStatus _archive;
  std::string _ownDirectory;  // "/proc/PID/" of this process
  // Bytes that may still be read ahead: readers take from it as they read,
  // the appender gives back what each outcome it takes held. Only the sum
  // matters, so relaxed order is enough: the bytes themselves go with the
  // outcome, under the pool's lock.
  std::atomic<std::uint64_t> _budget{readBudget};

  // The appender's own: the next name to submit, how many readers may run,
  // and how often it waited for them.
  std::size_t _submitted = 0;
  std::size_t _mostReaders = 0;
  std::uint64_t _appenderWaits = 0;

  // Names in flight at most: each may hold an open source.
  std::size_t _slotCount;
  // Last, so that the readers stop before anything they use goes.
  InOrderPool<std::size_t, Looked> _pool;
};

// The most readers a run starts: enough reads in flight for a disk that must
// fetch every file; they start only as the appender waits for them.
unsigned defaultReaders();

}  // namespace vek
