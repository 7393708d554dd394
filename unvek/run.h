// unvek's run over one archive: it lists, tests, pipes or extracts the
// entries that the command line names, says on standard error what it could
// not do and what it found past the last whole entry, and answers the exit
// status.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>

#include "io/exception.h"
#include "unvek/command_line.h"

namespace vek {

// Exit statuses.
inline constexpr int unvekDone = 0;
inline constexpr int unvekIncomplete = 1;  // an entry not done, or a torn or damaged archive
inline constexpr int unvekRefused = 2;     // a bad command line, or no archive read at all

// A failure that ends the run with a status of its own.
class RunFailure : public Exception {
 public:
  RunFailure(std::string message, int status,
             std::source_location where = std::source_location::current())
      : Exception(std::move(message), where), _status(status) {}
  int status() const noexcept { return _status; }

 private:
  int _status;
};

// Standard output refused a write: reported once, however many writes follow.
class OutputFailure : public RunFailure {
 public:
  explicit OutputFailure(std::string message,
                         std::source_location where = std::source_location::current())
      : RunFailure(std::move(message), unvekIncomplete, where) {}
};

// Writes "unvek: {message}" and a newline to standard error.
void say(std::string_view message);

// "{count} {one}", or "{count} {many}" for any other count than 1: how the
// run's lines count.
std::string counted(std::uint64_t count, std::string_view one, std::string_view many);

// Writes `bytes` to standard output; raises RunFailure "cannot write to
// standard output ({error})" with unvekIncomplete.
void writeOutput(std::string_view bytes);

// Delivers what standard output holds; raises as `writeOutput` does when it
// refuses that, or refused any write before.
void flushOutput();

// Does what `command` asks of its archive (help and version are the
// caller's): data and listings on standard output, one diagnostic per line
// on standard error. Answers unvekDone, or unvekIncomplete when an entry was
// not done or the archive is unfinished or damaged. Raises RunFailure when
// the run ends early: unvekRefused when the target directory or the archive
// cannot be opened or no archive is read at all, unvekIncomplete when a read
// of the archive fails or standard output refuses a write.
int runOverArchive(const UnvekCommand& command);

}  // namespace vek
