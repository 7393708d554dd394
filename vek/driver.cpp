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
#include <new>
#include <numeric>
#include <optional>
#include <span>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "io/file.h"
#include "vek/archive.h"
#include "vek/command_line.h"
#include "vek/read_ahead.h"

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

// The names that readers must leave alone: those the archive holds before
// the run, and every later copy of a name given more than once, since an
// earlier copy is appended first. A name the index cannot tell, and every
// name after it, is left to the appender, which meets the failure in order.
std::vector<bool> namesToLeave(Archive& archive, std::span<const std::string> names) {
  std::vector<bool> leave(names.size());
  // Sorted, not hashed: the names are the caller's to choose.
  std::vector<std::size_t> order(names.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (names[order[i]] == names[order[i - 1]]) leave[order[i]] = true;
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::optional<bool> held = archive.holdsIfKnown(names[i]);
    if (!held) {
      std::fill(leave.begin() + static_cast<std::ptrdiff_t>(i), leave.end(), true);
      break;
    }
    if (*held) leave[i] = true;
  }
  return leave;
}

// Whether a failure says only that descriptors or memory ran out here and
// now, which the readers, holding their share, may have caused.
bool outOfResources(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const ErrnoException& raised) {
    const int error = raised.errorNumber();
    return error == EMFILE || error == ENFILE || error == ENOMEM;
  } catch (...) {
    return false;
  }
}

// A directory among the files is passed over, as every path that names no
// regular file is, but said: a tree named by its top stores nothing.
void passOver(const std::string& file) {
  if (isDirectory(file)) {
    warn(quoted(file) + " is a directory: not stored; see vek(1) for storing a tree");
  }
}

// Appends `file` with what the readers made of it. Every failure to add it
// leaves the archive as it was, so that when descriptors or memory ran out
// while the readers held their share, the readers go, with all they hold,
// and the file is added again as a run on one thread adds it.
void addOne(Archive& archive, const std::string& file, ReadAhead::Outcome& outcome,
            std::optional<ReadAhead>& ahead) {
  try {
    switch (outcome.kind) {
      case ReadAhead::Outcome::Kind::untouched:
        // Devices, FIFOs and the like are passed over without a word.
        if (isFile(file)) {
          archive.addFile(file);
        } else {
          passOver(file);
        }
        return;
      case ReadAhead::Outcome::Kind::notFile:
        passOver(file);
        return;
      case ReadAhead::Outcome::Kind::processDependent:
        return;
      case ReadAhead::Outcome::Kind::failed:
        std::rethrow_exception(outcome.failure);
      case ReadAhead::Outcome::Kind::opened:
        archive.addOpened(file, outcome.source);
        return;
    }
  } catch (...) {
    if (!ahead || !outOfResources(std::current_exception())) throw;
  }
  outcome = ReadAhead::Outcome{};
  ahead.reset();
  if (isFile(file)) {
    archive.addFile(file);
  } else {
    passOver(file);
  }
}

// Appends the files `names` in their order, with `readers` threads reading
// ahead (none for a run on this thread alone); a failure stops the run with
// the entries before it appended and none after.
void addFiles(Archive& archive, std::span<const std::string> names, unsigned readers) {
  std::optional<ReadAhead> ahead;
  // A thread costs more than the wait it saves on a file or two.
  if (readers > 0 && names.size() > 2) {
    try {
      ahead.emplace(names, namesToLeave(archive, names), archive.identity(), readers);
    } catch (const std::bad_alloc&) {
      // Without the memory to read ahead, the appender reads everything.
    }
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& file = names[i];
    ReadAhead::Outcome outcome = ahead ? ahead->take(i) : ReadAhead::Outcome{};
    // A name the archive holds, a repeated one among them, is passed over
    // before its path is looked at: its file may be gone or unreadable.
    if (archive.holds(file)) continue;
    if (outcome.kind == ReadAhead::Outcome::Kind::processDependent) {
      // What this path names depends on the descriptors the process holds:
      // the readers go, with all they hold, and the rest is done here alone.
      ahead.reset();
      outcome.kind = ReadAhead::Outcome::Kind::untouched;
    }
    addOne(archive, file, outcome, ahead);
  }
}

// Does what `arguments` ask. A failure of the `Exception` family is reported
// on standard output and answers 1; a mode without file arguments answers
// -7. The archive is left open for the caller to close once the status is
// chosen.
int runCommand(std::vector<std::string>& arguments, std::optional<Archive>& archive,
               unsigned readers) {
  CommandLine line;
  try {
    parseCommandLine(arguments, line);
    if (line.help || line.compress == line.decompress) return showHelp();
    if (arguments.size() == 1) return missingFiles;

    archive.emplace(line.output, Operation::readWrite);
    if (!line.compress) return 0;
    addFiles(*archive, std::span<const std::string>(arguments).subspan(1), readers);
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
  return runProcess(std::move(arguments), defaultReaders());
}

int runProcess(std::vector<std::string> arguments, unsigned readers) {
  guardStandardStreams();
  // A file-size limit is then a write that fails with EFBIG, which the
  // archive cuts back and reports, instead of a signal that kills the run
  // with half an append in the file.
  std::signal(SIGXFSZ, SIG_IGN);
  std::optional<Archive> archive;
  int status = 0;
  reportingFailures(status, [&] { status = runCommand(arguments, archive, readers); });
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
