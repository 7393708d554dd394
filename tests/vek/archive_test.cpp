#include "vek/archive.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/format.h"
#include "tests/support/scratch.h"

namespace vek {
namespace {

using ::testing::ExitedWithCode;
using ::testing::KilledBySignal;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using vek::check::Scratch;
using vek::check::WorkingDirectory;

// Relative, so that messages quoting it stay short and exact.
const std::string archivePath = "o.vek";

using vek::check::entry;
using vek::check::record;

std::string line(const std::string& name, std::uint64_t dataOffset) {
  return "\t\tlist [" + name + "] = " + std::to_string(dataOffset) + ";\n";
}

// Bytes that differ from one position to the next, so that a misplaced chunk shows.
std::string pattern(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// An archive's bytes read without `Archive`: its whole entries in file order,
// and whether they end exactly where the file does.
struct Layout {
  struct Entry {
    std::string name;
    std::uint64_t dataOffset;
    std::string data;
  };
  std::vector<Entry> entries;
  bool wellFormed = false;
};

Layout walk(const std::string& bytes) {
  const check::Walk found = check::walk(bytes);
  Layout layout;
  for (const auto& each : found.entries) {
    layout.entries.push_back(
        {each.name, each.dataOffset, bytes.substr(each.dataOffset, each.dataSize)});
  }
  layout.wellFormed = found.archive && found.tail == check::Tail::none;
  return layout;
}

// What `list` shows for an archive of these entries: the last of each name.
std::string listingOf(const Layout& layout) {
  std::map<std::string, std::uint64_t> offsets;
  for (const auto& each : layout.entries) offsets[each.name] = each.dataOffset;
  std::string text;
  for (const auto& [name, offset] : offsets) text += line(name, offset);
  return text;
}

// Runs `body` in a forked child that exits with the status `body` answers.
pid_t startChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    int status = 99;
    try {
      status = body();
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "child failed: %s\n", failure.what());
    }
    std::_Exit(status);
  }
  return pid;
}

// Lowers this process's soft limit on `resource` (or lifts it, with
// RLIM_INFINITY); false when refused.
bool setSoftLimit(int resource, rlim_t limit) {
  rlimit value{};
  value.rlim_cur = limit;
  value.rlim_max = RLIM_INFINITY;
  return setrlimit(resource, &value) == 0;
}

int waitForChild(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  return status;
}

// A FIFO that a thread fills with `data` and then closes: a source whose size
// says 0 and whose bytes arrive while they are being copied.
class FedFifo {
 public:
  FedFifo(std::string path, std::string data) : _path(std::move(path)) {
    if (mkfifo(_path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    // Opened for both directions, so that neither this open nor the reader's blocks.
    _writer = open(_path.c_str(), O_RDWR);
    if (_writer == -1) throw std::runtime_error("cannot open the FIFO");
    _thread = std::thread([this, data = std::move(data)] {
      for (std::size_t done = 0; done < data.size();) {
        const ssize_t wrote = write(_writer, data.data() + done, data.size() - done);
        if (wrote <= 0) break;
        done += static_cast<std::size_t>(wrote);
      }
      ::close(_writer);
    });
  }
  // Reads whatever the test left unread, so that the thread can finish.
  ~FedFifo() {
    const int reader = open(_path.c_str(), O_RDONLY | O_NONBLOCK);
    std::array<char, 1 << 16> buffer;
    for (ssize_t got; reader != -1 && (got = read(reader, buffer.data(), buffer.size())) != 0;) {
      if (got < 0 && errno != EAGAIN) break;
    }
    if (reader != -1) ::close(reader);
    _thread.join();
  }
  FedFifo(const FedFifo&) = delete;
  FedFifo& operator=(const FedFifo&) = delete;

 private:
  std::string _path;
  int _writer = -1;
  std::thread _thread;
};

class ArchiveTest : public ::testing::Test {
 protected:
  Scratch scratch;
  WorkingDirectory here{scratch.root()};

  std::string writeFile(const std::string& name, const std::string& bytes) {
    return scratch.writeFile(name, bytes);
  }
  void writeArchive(const std::string& bytes) { scratch.writeFile(archivePath, bytes); }
  std::string archiveBytes() const { return scratch.readFile(archivePath); }
  void truncateArchive(std::uint64_t length) {
    ASSERT_EQ(truncate(archivePath.c_str(), static_cast<off_t>(length)), 0);
  }

  // Dates the archive in the past, so that any later write or truncation,
  // even one that leaves the same bytes, shows in its modification time.
  void backdateArchive() {
    const timespec times[2] = {{backdated, 0}, {backdated, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, archivePath.c_str(), times, 0), 0);
  }
  bool archiveModified() const {
    struct stat status;
    if (stat(archivePath.c_str(), &status) != 0) return true;
    return status.st_mtim.tv_sec != backdated || status.st_mtim.tv_nsec != 0;
  }

  static std::string listing(Archive& archive) {
    ::testing::internal::CaptureStdout();
    archive.list();
    return ::testing::internal::GetCapturedStdout();
  }

  // The data of entry `name`, or nothing when `extractFile` declines it.
  std::optional<std::string> extracted(Archive& archive, const std::string& name) {
    std::filesystem::remove("extracted");
    if (!archive.extractFile(name, "extracted")) return std::nullopt;
    return scratch.readFile("extracted");
  }

  // The archive shows exactly these entries, through `list` and `extractFile`.
  void expectHolds(Archive& archive, const Layout& layout) {
    EXPECT_EQ(listing(archive), listingOf(layout));
    std::map<std::string, std::string> last;
    for (const auto& each : layout.entries) last[each.name] = each.data;
    for (const auto& [name, data] : last) {
      EXPECT_TRUE(extracted(archive, name) == data) << "entry " << name;
    }
  }

  static constexpr time_t backdated = 1'000'000'000;
};

TEST_F(ArchiveTest, OpeningSignsOnlyAnEmptyFile) {
  struct Case {
    const char* label;
    std::string before;
    Operation operation;
    std::string after;
  };
  const Case cases[] = {
      {"an empty file becomes an empty archive", "", Operation::readWrite, "vek"},
      {"the bare signature is an empty archive", "vek", Operation::readWrite, "vek"},
      {"reading an empty archive writes nothing", "vek", Operation::readOnly, "vek"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    writeArchive(row.before);
    backdateArchive();
    {
      Archive archive(archivePath, row.operation);
      EXPECT_EQ(listing(archive), "");
    }
    EXPECT_EQ(archiveBytes(), row.after);
    EXPECT_EQ(archiveModified(), row.before != row.after);
  }
}

TEST_F(ArchiveTest, FilesThatAreNotArchivesAreRefusedUntouched) {
  const std::string notAnArchive = "File `o.vek' is not a vek archive";
  struct Case {
    const char* label;
    std::string bytes;
    Operation operation;
    std::string failure;
  };
  const Case cases[] = {
      {"one byte", "v", Operation::readWrite, notAnArchive},
      {"two bytes", "ve", Operation::readWrite, notAnArchive},
      {"another signature", "vex" + entry("a", "1"), Operation::readWrite, notAnArchive},
      {"the signature in capitals", "VEK", Operation::readOnly, notAnArchive},
      {"a name length of zero", "vek" + record(0, 0), Operation::readWrite,
       "rawRead must take a non-empty buffer"},
      {"an empty file opened read-only", "", Operation::readOnly,
       "Wrote 0 instead of 3 objects of type char to file `o.vek' (Bad file descriptor)"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    writeArchive(row.bytes);
    backdateArchive();
    EXPECT_THAT([&] { Archive(archivePath, row.operation); },
                ThrowsMessage<Exception>(StrEq(row.failure)));
    EXPECT_EQ(archiveBytes(), row.bytes);
    EXPECT_FALSE(archiveModified());
  }
}

TEST_F(ArchiveTest, ReadWriteNeedsWritePermission) {
  writeArchive("vek");
  ASSERT_EQ(chmod(archivePath.c_str(), 0444), 0);
  ASSERT_EQ(chmod(scratch.root().c_str(), 0755), 0);
  // Root may write anything, so the child gives up its privileges first.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::_Exit(2);
        try {
          Archive reading(archivePath, Operation::readOnly);
        } catch (const Exception&) {
          std::_Exit(3);  // reading must not need write permission
        }
        try {
          Archive writing(archivePath, Operation::readWrite);
        } catch (const ErrnoException& failure) {
          std::fputs(failure.what(), stderr);
          std::_Exit(0);
        }
        std::_Exit(1);
      },
      ExitedWithCode(0), "^Cannot open file `o\\.vek' in mode `r\\+b' \\(Permission denied\\)$");
  EXPECT_EQ(archiveBytes(), "vek");
}

TEST_F(ArchiveTest, FirstEntryOfAnEmptyFileIsSixteenBytes) {
  writeArchive("");
  writeFile("a", "");
  {
    Archive archive(archivePath, Operation::readWrite);
    EXPECT_TRUE(archive.addFile("a"));
    EXPECT_EQ(listing(archive), "\t\tlist [a] = 16;\n");
  }
  EXPECT_EQ(archiveBytes(), std::string("vek\x01\0\0\0\0\0\0\0\0\0\0\0a", 16));
  Archive reopened(archivePath, Operation::readOnly);
  EXPECT_EQ(listing(reopened), "\t\tlist [a] = 16;\n");
}

TEST_F(ArchiveTest, EachNameIsAddedOnce) {
  writeArchive("vek");
  writeFile("a", "1");
  const std::string expected = "vek" + entry("a", "1") + entry("./a", "1");
  {
    Archive archive(archivePath, Operation::readWrite);
    EXPECT_TRUE(archive.addFile("a"));
    EXPECT_FALSE(archive.addFile("a"));
    EXPECT_TRUE(archive.addFile("./a")) << "names are compared as given, not as files";
    EXPECT_EQ(archiveBytes(), expected);

    // The source is opened before the name is looked up, so a vanished
    // source fails even when its name is indexed, and nothing is written.
    std::filesystem::remove("a");
    EXPECT_THAT([&] { archive.addFile("a"); },
                ThrowsMessage<ErrnoException>(
                    StrEq("Cannot open file `a' in mode `rb' (No such file or directory)")));
    EXPECT_EQ(listing(archive), line("./a", 32) + line("a", 16));
  }
  EXPECT_EQ(archiveBytes(), expected);
}

TEST_F(ArchiveTest, ContentsRoundTrip) {
  const std::vector<std::pair<std::string, std::string>> sources{
      {"small", "hello, world\n"},
      {"empty", ""},
      {"1MiB-1", pattern((1 << 20) - 1, 1)},
      {"1MiB", pattern(1 << 20, 2)},
      {"5MiB+123", pattern((5 << 20) + 123, 3)},
  };
  writeArchive("vek");
  std::string expected = "vek";
  for (const auto& [name, data] : sources) {
    writeFile(name, data);
    expected += entry(name, data);
  }
  {
    Archive archive(archivePath, Operation::readWrite);
    // Extractions between appends leave the stream reading, some of them in
    // the middle of the file; every append must still land at the end.
    for (const auto& [name, data] : sources) {
      EXPECT_TRUE(archive.addFile(name)) << name;
      EXPECT_TRUE(extracted(archive, name) == data) << name;
      EXPECT_EQ(extracted(archive, sources.front().first), sources.front().second);
    }
    EXPECT_EQ(extracted(archive, "missing"), std::nullopt);
    EXPECT_FALSE(scratch.exists("extracted")) << "an unknown name creates no destination";
  }
  EXPECT_TRUE(archiveBytes() == expected) << "the archive holds each source's bytes, raw";
  Archive reopened(archivePath, Operation::readOnly);
  expectHolds(reopened, walk(expected));
}

TEST_F(ArchiveTest, ProcFileIsStoredWithTheBytesRead) {
  const std::string source = "/proc/self/status";
  ASSERT_EQ(std::filesystem::file_size(source), 0u) << "the test relies on a size of 0";
  writeArchive("vek");
  {
    Archive archive(archivePath, Operation::readWrite);
    EXPECT_TRUE(archive.addFile(source));
  }
  const Layout layout = walk(archiveBytes());
  ASSERT_TRUE(layout.wellFormed);
  ASSERT_EQ(layout.entries.size(), 1u);
  EXPECT_EQ(layout.entries[0].name, source);
  EXPECT_THAT(layout.entries[0].data, ::testing::StartsWith("Name:\t"));
  Archive reopened(archivePath, Operation::readOnly);
  expectHolds(reopened, layout);
}

TEST_F(ArchiveTest, SourceLargerThanItsReportedSizeIsStoredWhole) {
  const std::string data = pattern((3 << 20) + 7, 7);
  writeArchive("vek");
  {
    FedFifo fifo("fifo", data);
    Archive archive(archivePath, Operation::readWrite);
    EXPECT_TRUE(archive.addFile("fifo"));
  }
  EXPECT_TRUE(archiveBytes() == "vek" + entry("fifo", data));
}

// The first append after opening a file with a torn tail cuts it back to the
// last whole entry; until then the walk's findings stand. The whole archives
// among the cases show that nothing else is ever cut.
TEST_F(ArchiveTest, TornTailsAreCutByTheFirstAppend) {
  const std::string whole = "vek" + entry("a", "1");
  struct Case {
    const char* label;
    std::string bytes;
    std::string listedAtOpen;
    std::string kept;  // what the first append keeps
  };
  const Case cases[] = {
      {"no entries", "vek", "", "vek"},
      {"two entries of one name", whole + entry("a", "22"), line("a", 30),
       whole + entry("a", "22")},
      {"a data size of 2^63", whole + record(1, std::uint64_t{1} << 63) + "b" + "data",
       line("a", 16) + line("b", 30), whole},
      {"the largest data size", whole + record(1, UINT64_MAX) + "b" + "data",
       line("a", 16) + line("b", 30), whole},
      {"a name length of 2^32 - 1", whole + record(UINT32_MAX, 0) + "abc", line("a", 16), whole},
      {"a cut entry shadowing a whole one of its name",
       "vek" + entry("a", "old") + entry("a", "new!").substr(0, 15), line("a", 32),
       "vek" + entry("a", "old")},
  };
  writeFile("new", "fresh");
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    writeArchive(row.bytes);
    const Layout afterAppend = walk(row.kept + entry("new", "fresh"));
    {
      Archive archive(archivePath, Operation::readWrite);
      EXPECT_EQ(listing(archive), row.listedAtOpen);
      EXPECT_EQ(archiveBytes(), row.bytes) << "opening repairs nothing";
      EXPECT_TRUE(archive.addFile("new"));
      expectHolds(archive, afterAppend);
    }
    EXPECT_EQ(archiveBytes(), row.kept + entry("new", "fresh"));
    Archive reopened(archivePath, Operation::readOnly);
    expectHolds(reopened, afterAppend);
  }
}

TEST_F(ArchiveTest, NameLengthBeyondTheFileAllocatesNothing) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs more address space than the limit this test sets";
#else
  writeArchive("vek" + entry("a", "1") + record(UINT32_MAX, 0) + "abc");
  EXPECT_EXIT(
      {
        // A quarter of what the name length claims, and ample for the walk.
        if (!setSoftLimit(RLIMIT_AS, rlim_t{1} << 30)) std::_Exit(2);
        Archive archive(archivePath, Operation::readOnly);
        std::_Exit(listing(archive) == line("a", 16) ? 0 : 1);
      },
      ExitedWithCode(0), "");
#endif
}

// Cuts a three-entry archive at every length: cut records, cut names and cut
// data areas alike.
TEST_F(ArchiveTest, EveryTruncationIsIndexedAsWalkedThenCutOnAppend) {
  writeArchive("vek");
  writeFile("a", "xyz");
  writeFile("bb", "");
  writeFile("ccc", "hello");
  {
    Archive archive(archivePath, Operation::readWrite);
    for (const char* name : {"a", "bb", "ccc"}) ASSERT_TRUE(archive.addFile(name));
  }
  const std::string full = archiveBytes();
  ASSERT_EQ(full, "vek" + entry("a", "xyz") + entry("bb", "") + entry("ccc", "hello"));
  const Layout layout = walk(full);
  writeFile("new", "fresh");

  for (std::size_t length = full.size(); length >= 3; --length) {
    SCOPED_TRACE("archive cut to " + std::to_string(length) + " bytes");
    writeArchive(full);
    truncateArchive(length);
    backdateArchive();
    std::string listedAtOpen;
    std::string kept = "vek";
    for (const auto& each : layout.entries) {
      if (each.dataOffset <= length) listedAtOpen += line(each.name, each.dataOffset);
      const std::size_t end = each.dataOffset + each.data.size();
      if (end <= length) kept = full.substr(0, end);
    }
    {
      Archive archive(archivePath, Operation::readWrite);
      EXPECT_EQ(listing(archive), listedAtOpen);
    }
    EXPECT_FALSE(archiveModified()) << "opening and closing write nothing";

    const Layout afterAppend = walk(kept + entry("new", "fresh"));
    {
      Archive archive(archivePath, Operation::readWrite);
      EXPECT_TRUE(archive.addFile("new"));
      EXPECT_EQ(listing(archive), listingOf(afterAppend));
    }
    EXPECT_EQ(archiveBytes(), kept + entry("new", "fresh"));
    Archive reopened(archivePath, Operation::readOnly);
    expectHolds(reopened, afterAppend);
  }
}

// Each append fails in a child that may grow the archive only a little (with
// SIGXFSZ ignored, so writes past the limit fail instead of killing it); the
// child then lifts the limit and appends again in the same run.
TEST_F(ArchiveTest, FailedAppendIsCutBack) {
  struct Case {
    const char* label;
    const char* source;
    std::optional<rlim_t> room;  // bytes the archive may grow by
    const char* failure;         // the message, as a regular expression
  };
  const Case cases[] = {
      {"a failed flush of a small entry", "small", 50, "^ \\(File too large\\)$"},
      {"a write failing while copying a large entry", "large", 3 << 19,
       "^Could not copy file `large' to file `o\\.vek' \\(File too large\\)$"},
      {"a write failing at the last byte of a large entry", "large", 12 + 5 + (3 << 20) - 1,
       "^Could not copy file `large' to file `o\\.vek' \\(File too large\\)$"},
      {"a read error of the source", "dir", std::nullopt, "^ \\(Is a directory\\)$"},
  };
  writeFile("small", pattern(100, 4));
  writeFile("large", pattern(3 << 20, 5));
  std::filesystem::create_directory("dir");
  writeFile("first", "1st");
  writeFile("after", "later");
  writeFile("again", "once more");
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    writeArchive("vek" + entry("first", "1st"));
    const std::string before = archiveBytes();
    const rlim_t limit = row.room ? before.size() + *row.room : RLIM_INFINITY;
    EXPECT_EXIT(
        {
          std::signal(SIGXFSZ, SIG_IGN);
          if (!setSoftLimit(RLIMIT_FSIZE, limit)) std::_Exit(2);
          Archive archive(archivePath, Operation::readWrite);
          std::string message;
          try {
            archive.addFile(row.source);
            std::_Exit(1);
          } catch (const ErrnoException& failure) {
            message = failure.what();
          }
          // Reported only now: stderr is a file that the limit would cut too.
          if (!setSoftLimit(RLIMIT_FSIZE, RLIM_INFINITY)) std::_Exit(2);
          std::fputs(message.c_str(), stderr);
          if (listing(archive) != line("first", 20)) std::_Exit(3);
          if (!archive.addFile("after")) std::_Exit(4);
          archive.close();
          std::_Exit(0);
        },
        ExitedWithCode(0), row.failure);
    EXPECT_EQ(archiveBytes(), before + entry("after", "later"));
    {
      Archive archive(archivePath, Operation::readWrite);
      EXPECT_TRUE(archive.addFile("again"));
    }
    EXPECT_EQ(archiveBytes(), before + entry("after", "later") + entry("again", "once more"));
  }
}

TEST_F(ArchiveTest, AppendKilledMidCopyIsCutByTheNextAppend) {
  writeFile("large", pattern(3 << 20, 6));
  writeFile("after", "later");
  writeArchive("vek" + entry("first", "1st"));
  const std::string before = archiveBytes();
  EXPECT_EXIT(
      {
        const rlimit noCore{};
        if (setrlimit(RLIMIT_CORE, &noCore) != 0 ||
            !setSoftLimit(RLIMIT_FSIZE, before.size() + (3 << 19))) {
          std::_Exit(2);
        }
        Archive archive(archivePath, Operation::readWrite);
        archive.addFile("large");
        std::_Exit(1);
      },
      KilledBySignal(SIGXFSZ), "");
  ASSERT_GT(archiveBytes().size(), before.size()) << "the child died inside the entry";
  {
    Archive archive(archivePath, Operation::readWrite);
    EXPECT_TRUE(archive.addFile("after"));
  }
  EXPECT_EQ(archiveBytes(), before + entry("after", "later"));
  Archive reopened(archivePath, Operation::readOnly);
  expectHolds(reopened, walk(before + entry("after", "later")));
}

TEST_F(ArchiveTest, ArchiveIsLockedForItsLife) {
  struct Case {
    Operation operation;
    bool othersMayRead;
  };
  const Case cases[] = {{Operation::readWrite, false}, {Operation::readOnly, true}};
  writeArchive("vek");
  for (const auto& row : cases) {
    SCOPED_TRACE(row.operation == Operation::readWrite ? "readWrite" : "readOnly");
    Archive archive(archivePath, row.operation);
    const int other = open(archivePath.c_str(), O_RDONLY);
    ASSERT_NE(other, -1);
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB) == 0, row.othersMayRead);
    flock(other, LOCK_UN);
    archive.close();
    EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << "close releases the lock";
    ::close(other);
  }
}

TEST_F(ArchiveTest, SigningWaitsForTheLock) {
  writeArchive("");
  const int holder = open(archivePath.c_str(), O_RDONLY);
  ASSERT_NE(holder, -1);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  const pid_t child = startChild([] {
    Archive archive(archivePath, Operation::readWrite);
    return 0;
  });
  usleep(200'000);
  int status = 0;
  EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the child must wait for the lock";
  EXPECT_EQ(archiveBytes(), "") << "nothing is signed before the lock is held";
  ASSERT_EQ(flock(holder, LOCK_UN), 0);
  status = waitForChild(child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(archiveBytes(), "vek");
  ::close(holder);
}

TEST_F(ArchiveTest, ConcurrentAppendsLoseNothing) {
  constexpr int writers = 8;
  constexpr int filesEach = 20;
  writeArchive("vek");
  std::map<std::string, std::string> sources;
  for (int writer = 0; writer < writers; ++writer) {
    for (int file = 0; file < filesEach; ++file) {
      const std::string name = "w" + std::to_string(writer) + "-" + std::to_string(file);
      // One large source per writer, so that some copies take more than one chunk.
      const std::size_t size = file == 0 ? (1 << 20) + 100 * writer : 37 * file + writer;
      sources[name] = pattern(size, static_cast<unsigned>(writer * filesEach + file));
      writeFile(name, sources[name]);
    }
  }
  std::vector<pid_t> children;
  for (int writer = 0; writer < writers; ++writer) {
    children.push_back(startChild([writer] {
      for (int file = 0; file < filesEach; ++file) {
        Archive archive(archivePath, Operation::readWrite);
        if (!archive.addFile("w" + std::to_string(writer) + "-" + std::to_string(file))) return 1;
        archive.close();
      }
      return 0;
    }));
  }
  for (const pid_t child : children) {
    const int status = waitForChild(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  }
  const Layout layout = walk(archiveBytes());
  EXPECT_TRUE(layout.wellFormed);
  EXPECT_EQ(layout.entries.size(), sources.size()) << "every source exactly once";
  Archive archive(archivePath, Operation::readOnly);
  expectHolds(archive, layout);
  for (const auto& [name, data] : sources) EXPECT_TRUE(extracted(archive, name) == data) << name;
}

TEST_F(ArchiveTest, ArchiveIsNeverItsOwnSource) {
  writeArchive("vek");
  writeFile("a", "1");
  {
    Archive archive(archivePath, Operation::readWrite);
    ASSERT_TRUE(archive.addFile("a"));
  }
  const std::string before = archiveBytes();
  std::filesystem::create_hard_link(archivePath, "hard");
  std::filesystem::create_symlink(archivePath, "soft");
  for (const std::string& source : {archivePath, "./" + archivePath, std::string("hard"),
                                    std::string("soft"), scratch.path(archivePath)}) {
    SCOPED_TRACE(source);
    Archive archive(archivePath, Operation::readWrite);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(archive.addFile(source));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "vek: not adding `" + source + "': it is the archive itself\n");
    EXPECT_EQ(listing(archive), line("a", 16));
  }
  EXPECT_EQ(archiveBytes(), before);

  // Nor is it ever the destination of an extraction, which would truncate it.
  Archive archive(archivePath, Operation::readWrite);
  EXPECT_THAT([&] { archive.extractFile("a", "hard"); },
              ThrowsMessage<Exception>(StrEq("Will not overwrite the archive with entry `a'")));
  EXPECT_EQ(archiveBytes(), before);
}

TEST_F(ArchiveTest, SourcesOver4GiBAreFramedBy64BitSizes) {
  constexpr std::uint64_t needed = std::uint64_t{20} << 30;
  if (std::filesystem::space(scratch.root()).available < needed) {
    GTEST_SKIP() << "needs 20 GiB free in " << scratch.root() << " to store a 4 GiB entry";
  }
  // Sparse but for its last bytes, which show that the copy reached the end.
  const std::uint64_t size = (std::uint64_t{4} << 30) + 3;
  writeFile("big", "");
  ASSERT_EQ(truncate("big", static_cast<off_t>(size - 3)), 0);
  std::ofstream("big", std::ios::binary | std::ios::app) << "end";
  writeFile("after", "tail");
  writeArchive("vek");
  {
    Archive archive(archivePath, Operation::readWrite);
    EXPECT_TRUE(archive.addFile("big"));
    EXPECT_TRUE(archive.addFile("after"));
  }
  std::filesystem::remove("big");

  const std::uint64_t afterRecord = 3 + 12 + 3 + size;
  EXPECT_EQ(std::filesystem::file_size(archivePath), afterRecord + 12 + 5 + 4);
  std::ifstream in(archivePath, std::ios::binary);
  std::string head(3 + 12 + 3, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  EXPECT_EQ(head, "vek" + record(3, size) + "big");
  std::string tail(3 + 12 + 5 + 4, '\0');
  in.seekg(static_cast<std::streamoff>(afterRecord - 3));
  in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  EXPECT_EQ(tail, "end" + entry("after", "tail"));
  in.close();

  {
    Archive reopened(archivePath, Operation::readOnly);
    EXPECT_EQ(listing(reopened), line("after", afterRecord + 12 + 5) + line("big", 18));
    EXPECT_EQ(extracted(reopened, "after"), "tail");
  }
  std::filesystem::remove(archivePath);
}

}  // namespace
}  // namespace vek
