// vek's command line: the settings of a run and the one option table that
// fills them, for the driver and for everything that tests it.
#pragma once

#include <string>
#include <vector>

namespace vek {

struct CommandLine {
  std::string output = "o.vek";
  bool compress = false;
  bool decompress = false;
  bool help = false;

  bool operator==(const CommandLine&) const = default;
};

// Parses `arguments` (element 0 the program name) with bundling on and the
// options output, compress, decompress and help in that order, filling
// `into`; the order decides which failure comes first. Leaves the program
// name and the remaining arguments in `arguments`, and raises the parser's
// failures, with `into` holding what was filled before them.
void parseCommandLine(std::vector<std::string>& arguments, CommandLine& into);

}  // namespace vek
