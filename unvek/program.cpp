#include "unvek/program.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <new>
#include <utility>

#include "io/file.h"
#include "unvek/command_line.h"
#include "unvek/run.h"

#ifndef VEK_VERSION
#error "VEK_VERSION must be defined by the build"
#endif

namespace vek {

namespace {

// Does what `arguments` ask: the usage text, the version, or the run over
// the archive.
int runCommand(std::vector<std::string> arguments) {
  const UnvekCommand command = parseUnvekCommandLine(std::move(arguments));
  if (command.help) {
    writeOutput(unvekUsage());
    return unvekDone;
  }
  if (command.version) {
    writeOutput("unvek " VEK_VERSION "\n");
    return unvekDone;
  }
  return runOverArchive(command);
}

}  // namespace

int runUnvek(std::vector<std::string> arguments) {
  guardStandardStreams();
  // A file-size limit is then a write that fails with EFBIG, reported for
  // its entry, instead of a signal that kills the run.
  std::signal(SIGXFSZ, SIG_IGN);
  // Standard output goes out when the run says so, in pieces far larger
  // than a line of -v (see shownAtOnce in extraction.cpp), and a line at a
  // time on a terminal.
  // The buffer is the stream's own, for the life of the process.
  static std::array<char, std::size_t{64} << 10> outputBuffer;
  if (isatty(STDOUT_FILENO) != 1) {
    std::setvbuf(stdout, outputBuffer.data(), _IOFBF, outputBuffer.size());
  }
  int status = unvekDone;
  bool outputFailed = false;
  try {
    status = runCommand(std::move(arguments));
  } catch (const CommandLineException& failure) {
    say(failure.message());
    status = unvekRefused;
  } catch (const OutputFailure& failure) {
    say(failure.message());
    status = failure.status();
    outputFailed = true;
  } catch (const RunFailure& failure) {
    say(failure.message());
    status = failure.status();
  } catch (const Exception& failure) {
    say(failure.message());
    status = unvekIncomplete;
  } catch (const std::bad_alloc&) {
    say("out of memory");
    status = unvekIncomplete;
  }
  // A listing that never reached its reader is no success; a failure
  // already told is not told again.
  if (outputFailed) return status;
  try {
    flushOutput();
  } catch (const RunFailure& failure) {
    say(failure.message());
    status = std::max(status, failure.status());
  }
  return status;
}

}  // namespace vek
