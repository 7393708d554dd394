#include "vek/driver.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <typeinfo>

#include "io/file.h"
#include "vek/archive.h"
#include "vek/command_line.h"

namespace vek {

namespace {

// What a mode without file arguments answers; the process exits with it,
// which the system shows as 249.
constexpr int missingFiles = -7;

// The unqualified name of a failure outside the family, such as "bad_alloc".
std::string foreignKindName(const std::exception& failure) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(typeid(failure).name(), nullptr, nullptr, &status), &std::free);
  std::string_view name = status == 0 ? demangled.get() : typeid(failure).name();
  if (const auto colon = name.rfind("::"); colon != std::string_view::npos) {
    name.remove_prefix(colon + 2);
  }
  return std::string(name);
}

// "{kind}@{file}({line}): {message}" and a newline.
void writeReport(std::FILE* stream, const std::exception& failure) {
  std::string report;
  if (const auto* own = dynamic_cast<const Exception*>(&failure)) {
    report = own->kindName();
    report += '@';
    report += own->file();
    report += '(' + std::to_string(own->line()) + ')';
    if (!own->message().empty()) report += ": " + own->message();
  } else {
    report = foreignKindName(failure) + ": " + failure.what();
  }
  report += '\n';
  std::fwrite(report.data(), 1, report.size(), stream);
}

// Delivers what standard output holds; a refusal is a failure of its own.
// The error flag is cleared with it, so a refusal is reported only once.
// Standard output is checked at the end of every run too: a report or help
// text that never reached its reader is no success.
void flushStandardOutput() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    const int error = errno;
    std::clearerr(stdout);
    throw ErrnoException("Could not write to standard output", error);
  }
}

// An unfinished append that the run left in place is cut by the next append;
// the user hears of it before that happens.
void warnOfUnfinishedTail(const Archive& archive) {
  const auto tail = archive.unfinishedTail();
  if (!tail) return;
  const std::string warning =
      "vek: " +
      unfinishedMessage(quoted(archive.path()), "append", std::to_string(tail->length) + " bytes",
                        tail->offset) +
      "\n";
  std::fwrite(warning.data(), 1, warning.size(), stderr);
}

// Does what `arguments` ask. A failure of the `Exception` family is reported
// on standard output and answers 1; a mode without file arguments answers
// -7. The archive is left open for the caller to close once the status is
// chosen.
int runCommand(std::vector<std::string>& arguments, std::optional<Archive>& archive) {
  CommandLine line;
  try {
    parseCommandLine(arguments, line);
    if (line.help || line.compress == line.decompress) return showHelp();
    if (arguments.size() == 1) return missingFiles;

    archive.emplace(line.output, Operation::readWrite);
    if (!line.compress) return 0;
    for (auto file = arguments.begin() + 1; file != arguments.end(); ++file) {
      // A name the archive holds, a repeated one among them, is passed over
      // before its path is looked at: its file may be gone or unreadable.
      if (archive->holds(*file)) continue;
      // Directories, devices and the like are passed over without a word.
      if (isFile(*file)) archive->addFile(*file);
    }
    // A source that changed while it was read is stored, but not as it is now.
    return archive->changedSources() == 0 ? 0 : 1;
  } catch (const Exception& failure) {
    writeReport(stdout, failure);
    // Flushed at once: should standard output refuse the report, errno still
    // holds the reason now, and the refusal is reported with it.
    flushStandardOutput();
    return 1;
  }
}

// Runs one step of the process; a failure that escapes it is reported on
// standard error and turns the status into 1.
template <typename Step>
void reportingFailures(int& status, Step step) {
  try {
    step();
  } catch (const std::exception& failure) {
    writeReport(stderr, failure);
    status = 1;
  }
}

}  // namespace

int showHelp() {
  if (std::fputs("\tauthor: The vek authors <vek@example.org>\n", stdout) < 0) {
    throw Exception("Enforcement failed");
  }
  // The version text and its newline are two writes, so that a refused
  // newline is told apart from a refused part of the version line.
  if (std::fputs("\tversion: Mon Jun 25 23:42:39 2012", stdout) < 0) {
    const int error = errno;
    throw ErrnoException("", error);
  }
  if (std::fputc('\n', stdout) == EOF) throw Exception("Enforcement failed");
  return 0;
}

int runProcess(std::vector<std::string> arguments) {
  guardStandardStreams();
  // A file-size limit is then a write that fails with EFBIG, which the
  // archive cuts back and reports, instead of a signal that kills the run
  // with half an append in the file.
  std::signal(SIGXFSZ, SIG_IGN);
  std::optional<Archive> archive;
  int status = 0;
  reportingFailures(status, [&] { status = runCommand(arguments, archive); });
  // The status is chosen; what fails from here on still turns it into 1.
  if (archive) {
    warnOfUnfinishedTail(*archive);
    reportingFailures(status, [&] { archive->close(); });
    archive.reset();
  }
  reportingFailures(status, [] { flushStandardOutput(); });
  return status;
}

}  // namespace vek
