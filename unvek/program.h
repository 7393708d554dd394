// unvek: lists, tests and extracts the entries of a vek archive. The whole
// program lives here; main.cpp only hands it the arguments.
#pragma once

#include <string>
#include <vector>

namespace vek {

// Exit statuses.
inline constexpr int unvekDone = 0;
inline constexpr int unvekIncomplete = 1;  // an entry not done, or a torn or damaged archive
inline constexpr int unvekRefused = 2;     // a bad command line, or no archive read at all

// Runs unvek with `arguments` (element 0 the program name, never examined):
// data and listings on standard output, one "unvek: {message}" line per
// diagnostic on standard error. Answers the exit status.
int runUnvek(std::vector<std::string> arguments);

// The usage text that -h prints.
const char* unvekUsage();

}  // namespace vek
