#include "vek/driver.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <typeinfo>

#include "cli/options.h"
#include "io/file.h"

namespace vek {

namespace {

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

// A closed standard stream would be handed out again by the next open, and
// what the run writes to it would land in that file, perhaps the archive.
// Each closed one is pointed at /dev/null opened for reading only: it holds
// the number, and still refuses every write with EBADF as the closed one did,
// so that a run which writes nothing there is not hurt by its being closed.
void guardStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", O_RDONLY);
    if (opened != fd && opened != -1) ::close(opened);
  }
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

int runCommand(std::vector<std::string>& arguments, std::optional<Archive>& archive) {
  std::string output = "o.vek";
  bool compress = false;
  bool decompress = false;
  bool help = false;
  try {
    parseOptions(arguments, ParserSettings{.bundling = true},
                 {{"output|o", &output},
                  {"compress|c", &compress},
                  {"decompress|d", &decompress},
                  {"help|h", &help}});
    if (help || compress == decompress) return showHelp();
    if (arguments.size() == 1) return missingFiles;

    archive.emplace(output, Operation::readWrite);
    if (!compress) return 0;
    for (auto file = arguments.begin() + 1; file != arguments.end(); ++file) {
      // Directories, devices and the like are passed over without a word.
      if (isFile(*file)) archive->addFile(*file);
    }
    return 0;
  } catch (const Exception& failure) {
    writeReport(stdout, failure);
    // Raised while the cause of a refusal is still known.
    flushStandardOutput();
    return 1;
  }
}

int runProcess(std::vector<std::string> arguments) {
  guardStandardStreams();
  std::optional<Archive> archive;
  int status = 0;
  try {
    status = runCommand(arguments, archive);
  } catch (const std::exception& failure) {
    writeReport(stderr, failure);
    status = 1;
  }
  // The status is chosen; what fails from here on still turns it into 1.
  if (archive) {
    try {
      archive->close();
    } catch (const Exception& failure) {
      writeReport(stderr, failure);
      status = 1;
    }
    archive.reset();
  }
  try {
    flushStandardOutput();
  } catch (const Exception& failure) {
    writeReport(stderr, failure);
    status = 1;
  }
  return status;
}

}  // namespace vek
