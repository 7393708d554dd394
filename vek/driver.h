// The archiver's driver: one command line in, one exit status out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "vek/archive.h"

namespace vek {

// Writes the two-line help text to standard output; answers 0.
int showHelp();

// Parses `arguments` and does what they ask: the help text, or opening
// `archive` and adding the remaining regular files to it. A failure of the
// `Exception` family is reported on standard output and answers 1; a mode
// without file arguments answers -7. The archive is left open for the caller
// to close once the status is chosen.
int runCommand(std::vector<std::string>& arguments, std::optional<Archive>& archive);

// The whole process: runs the command, closes the archive and flushes
// standard output, reporting on standard error whatever fails after the
// command or escapes it. Answers the exit status.
int runProcess(std::vector<std::string> arguments);

}  // namespace vek
