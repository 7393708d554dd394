#include "vek/driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "io/exception.h"
#include "tests/support/scratch.h"

namespace vek {
namespace {

using vek::check::Scratch;

const std::string helpText =
    "\tauthor: The vek authors <vek@example.org>\n"
    "\tversion: Mon Jun 25 23:42:39 2012\n";

// Runs showHelp in a child whose standard output is an unbuffered regular
// file that may grow to `limit` bytes, so that each write reaches the file at
// once and the one that would pass the limit fails with EFBIG (SIGXFSZ is
// ignored) where it stands. Answers what showHelp did: "returned 0", or the
// kind and text of what it raised; the file keeps what was written.
std::string showHelpWithin(rlim_t limit, const std::string& path) {
  std::array<int, 2> report{};
  if (pipe(report.data()) != 0) throw std::runtime_error("pipe failed");
  std::fflush(stdout);  // nothing of the parent's is left for the child to write
  const pid_t child = fork();
  if (child == -1) throw std::runtime_error("fork failed");
  if (child == 0) {
    close(report[0]);
    const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const rlimit size{limit, limit};
    if (file == -1 || dup2(file, STDOUT_FILENO) == -1 ||
        std::setvbuf(stdout, nullptr, _IONBF, 0) != 0 || signal(SIGXFSZ, SIG_IGN) == SIG_ERR ||
        setrlimit(RLIMIT_FSIZE, &size) != 0) {
      _exit(2);
    }
    std::string result;
    try {
      result = "returned " + std::to_string(showHelp());
    } catch (const Exception& failure) {
      result = std::string(failure.kindName()) + ": " + failure.what();
    }
    const bool sent =
        write(report[1], result.data(), result.size()) == static_cast<ssize_t>(result.size());
    _exit(sent ? 0 : 3);
  }
  close(report[1]);
  std::string result;
  char buffer[256];
  for (ssize_t got; (got = read(report[0], buffer, sizeof buffer)) > 0;)
    result.append(buffer, static_cast<std::size_t>(got));
  close(report[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the child failed with wait status " + std::to_string(status);
  }
  return result;
}

TEST(DriverTest, HelpTextRefusalsRaiseTheKindOfTheirLine) {
  const std::string enforcement = "Exception: Enforcement failed";
  const std::string versionRefused = "ErrnoException:  (File too large)";
  // The author line is bytes 0 to 42, the version text 43 to 76, and the
  // final newline byte 77.
  struct Case {
    const char* label;
    rlim_t limit;
    std::string outcome;
  };
  const Case cases[] = {
      {"nothing fits: the author line is refused", 0, enforcement},
      {"the author line's newline is refused", 42, enforcement},
      {"the version text's first byte is refused", 43, versionRefused},
      {"the version text's last byte is refused", 76, versionRefused},
      {"only the final newline is refused", 77, enforcement},
      {"everything fits", 78, "returned 0"},
  };
  Scratch scratch;
  const std::string path = scratch.path("output");
  for (const Case& row : cases) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(showHelpWithin(row.limit, path), row.outcome);
    EXPECT_EQ(scratch.readFile("output"), helpText.substr(0, row.limit))
        << "every byte within the limit is written";
  }
}

}  // namespace
}  // namespace vek
