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
// The files are read ahead by as many threads as this machine runs best.
int runProcess(std::vector<std::string> arguments);
// The same with `readers` threads reading ahead; with 0 every file is tested,
// opened and read by the thread that appends it. Whatever the number, the run
// shows the same: the tests compare the two.
int runProcess(std::vector<std::string> arguments, unsigned readers);

}  // namespace vek
