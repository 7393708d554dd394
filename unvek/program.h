// unvek: lists, tests and extracts the entries of a vek archive. The program
// ties its command line (command_line.h) to its run over the archive
// (run.h); main.cpp only hands it the arguments.
#pragma once

#include <string>
#include <vector>

namespace vek {

// Runs unvek with `arguments` (element 0 the program name, never examined):
// data and listings on standard output, one "unvek: {message}" line per
// diagnostic on standard error. Answers the exit status (see run.h).
int runUnvek(std::vector<std::string> arguments);

}  // namespace vek
