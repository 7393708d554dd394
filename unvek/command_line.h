// unvek's command line: what one run is asked to do, the one option table
// that fills it and the checks of what goes together, for the program and
// for everything that tests it.
#pragma once

#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "io/exception.h"

namespace vek {

// What one unvek command line asks for.
struct UnvekCommand {
  // What the run does with each entry it takes.
  enum class Mode { extract, list, test, pipe, compare };

  Mode mode = Mode::extract;
  bool null = false;  // list the exact names only, each ended by a NUL byte
  bool overwrite = false;
  bool skipOldFiles = false;  // pass over an existing file without a word
  bool salvage = false;
  bool verbose = false;  // name each entry on standard output as it is done
  bool help = false;
  bool version = false;
  std::string directory = ".";
  std::string archive = "o.vek";
  // Threads that make the extracted files: 1 makes them one after the
  // other; 0 lets unvek choose.
  unsigned jobs = 0;
  // The names of the entries to take; none takes every entry. A name takes
  // the entries below it too; one with a wildcard is a pattern, unless
  // `wildcards` is off.
  std::vector<std::string> names = {};
  // More names, from this file ("-": standard input), one a line, or each
  // ended by a NUL byte with `null`.
  std::optional<std::string> namesFrom = std::nullopt;
  // Patterns of the entries left out, with everything below them.
  std::vector<std::string> excluded = {};
  bool wildcards = true;
  bool json = false;  // list as one JSON object a line

  bool operator==(const UnvekCommand&) const = default;
};

// A command line that unvek does not take; the message says why.
class CommandLineException : public Exception {
 public:
  explicit CommandLineException(std::string message,
                                std::source_location where = std::source_location::current())
      : Exception(std::move(message), where) {}
  const char* kindName() const noexcept override { return "CommandLineException"; }
};

// Parses `arguments` (element 0 the program name, never examined). Letters
// differ by case and bundle, a letter that takes a value takes the rest of
// its bundle ("-Cdir"), options may follow the archive, and the first "--"
// ends the options, to be dropped. With -o/--output the archive is named and
// every argument left is a name; without it the first is the archive (o.vek
// without any) and the rest are names. -0 alone lists. With help or version
// asked for, nothing else is checked. Raises CommandLineException: the
// parser's failure, escaped as names are, and " (unvek --help shows the
// usage)", "choose one of -l, -t, -p and --compare", "-0 goes with -l only",
// or "-v goes with extraction and --compare only".
UnvekCommand parseUnvekCommandLine(std::vector<std::string> arguments);

// The usage text that -h prints.
const char* unvekUsage();

}  // namespace vek
