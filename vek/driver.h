// The archiver's driver: one command line in, one exit status out.
#pragma once

#include <string>
#include <vector>

namespace vek {

// Writes the two-line help text to standard output; answers 0.
int showHelp();

// The whole process: parses `arguments` and does what they ask (the help
// text, or opening the archive and adding the remaining regular files to it),
// then closes the archive and flushes standard output, reporting whatever
// fails after the command or escapes it. Answers the exit status.
int runProcess(std::vector<std::string> arguments);

}  // namespace vek
