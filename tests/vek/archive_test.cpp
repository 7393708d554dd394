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
#include <atomic>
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
      // What a power cut can leave of a file being signed: the page of the
      // signature and the first record lost, the size kept.
      {"zeros in place of a signature and a record are signed again", std::string(15, '\0'),
       Operation::readWrite, "vek" + std::string(12, '\0')},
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

// The signature is read from the file each time, never from what the stream
// kept of an earlier look.
TEST_F(ArchiveTest, TheSignatureIsReadAnewEachTime) {
  writeArchive("vek" + entry("a", "1"));
  Archive archive(archivePath, Operation::readOnly);
  EXPECT_TRUE(archive.checkSign(false));
  writeArchive("not an archive");
  EXPECT_FALSE(archive.checkSign(false));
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
      {"more zeros than signing leaves", std::string(16, '\0'), Operation::readWrite, notAnArchive},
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

// Only a regular file has a size that bounds the walk: a FIFO, a device or a
// directory is refused before a byte is read or written, and never blocks.
TEST_F(ArchiveTest, ArchivesThatAreNoRegularFilesAreRefusedBeforeReading) {
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  std::filesystem::create_directory("dir");
  struct Case {
    std::string path;
    Operation operation;
  };
  const Case cases[] = {
      {"fifo", Operation::readWrite},      {"fifo", Operation::readOnly},
      {"dir", Operation::readOnly},        {"/dev/zero", Operation::readOnly},
      {"/dev/null", Operation::readWrite},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.path);
    EXPECT_THAT([&] { Archive(row.path, row.operation); },
                ThrowsMessage<Exception>(StrEq("File `" + row.path + "' is not a regular file")));
  }
}

// Bytes that no interrupted append leaves are damage: both modes refuse the
// file, which stays byte for byte and time for time as it was, and the
// failure says where the damage lies and what precedes it.
TEST_F(ArchiveTest, DamageIsRefusedUntouched) {
  const std::string first = entry("first", "1st");
  const std::string middle = entry("middle", "data!");
  const std::string last = entry("last", "end");
  const std::string archive = "vek" + first + middle + last;
  const std::size_t at = 3 + first.size();  // the middle entry's record
  // The archive with the byte at `offset` of the middle entry xor-ed with `mask`.
  const auto flipped = [&](std::size_t offset, unsigned char mask) {
    std::string bytes = archive;
    bytes[at + offset] = static_cast<char>(bytes[at + offset] ^ mask);
    return bytes;
  };
  const std::string oneBefore = "; the whole entry before it is intact";
  const std::string resumeAt46 =
      "; whole entries run from offset 46 to the end of the file (unvek --salvage recovers them)";
  struct Case {
    const char* label;
    std::string bytes;
    std::string failure;  // after "File `o.vek' is damaged at offset "
  };
  const Case cases[] = {
      {"the top byte of a name length", flipped(3, 0x80),
       "23: a record with a name length of 2147483654, longer than any path" + oneBefore +
           resumeAt46},
      {"the top byte of a data size", flipped(11, 0x80),
       "23: a record with a data size of 9223372036854775813, larger than any file" + oneBefore +
           resumeAt46},
      {"a middle byte of a data size", flipped(7, 0x01),
       "23: a record with a data size of 16777221, running 16777197 bytes past the end of the "
       "file" +
           oneBefore + resumeAt46},
      // Damage shaped like an interrupted append, but whole entries follow it.
      {"the unfinished mark in a middle entry",
       archive.substr(0, at + 4) + std::string(8, '\xFF') + archive.substr(at + 12),
       "23: what an interrupted append leaves, but whole entries follow it" + oneBefore +
           resumeAt46},
      {"a small data size raised to run past the end", flipped(6, 0x01),
       "23: what an interrupted append leaves, but whole entries follow it" + oneBefore +
           resumeAt46},
      // The walk took the damaged entry for whole, and stopped in the next;
      // one that ends before the whole entries begin is taken for intact.
      {"a data size lowered by four", flipped(4, 0x04),
       "42: a record with a name length of 560034913, longer than any path; the 2 whole "
       "entries before it are intact; whole entries run from offset 46 to the end of the file "
       "(unvek --salvage recovers them)"},
      {"a name length raised by one", flipped(0, 0x01),
       "23: an entry whose data size runs over whole entries" + oneBefore + resumeAt46},
      {"a name length of zero amid other bytes", "vek" + first + record(0, 5) + "hello",
       "23: a record with an empty name" + oneBefore},
      {"the largest name length", "vek" + first + record(UINT32_MAX, 0) + "abc",
       "23: a record with a name length of 4294967295, longer than any path" + oneBefore},
      {"a name one byte longer than any path", "vek" + first + middle + record(4096, 0) + "x",
       "46: a record with a name length of 4096, longer than any path; the 2 whole entries "
       "before it are intact"},
      {"a text file that begins with the signature", "vektor notes, not an archive\n",
       "3: a record with a name length of 544370548, longer than any path; no whole entry "
       "precedes it"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    for (const Operation operation : {Operation::readWrite, Operation::readOnly}) {
      writeArchive(row.bytes);
      backdateArchive();
      EXPECT_THAT(
          [&] { Archive(archivePath, operation); },
          ThrowsMessage<Exception>(StrEq("File `o.vek' is damaged at offset " + row.failure)));
      EXPECT_EQ(archiveBytes(), row.bytes);
      EXPECT_FALSE(archiveModified());
    }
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

    // A held name is passed over before its file is opened, so a vanished or
    // unreadable source of that name stops nothing.
    std::filesystem::remove("a");
    EXPECT_FALSE(archive.addFile("a"));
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

TEST_F(ArchiveTest, HolesOfASourceStayHolesInTheArchive) {
  if (!scratch.holdsHoles()) {
    GTEST_SKIP() << "the scratch file system " << scratch.root() << " keeps no holes";
  }
  // 2 GiB holding 1 MiB of data in four stretches at odd offsets, with holes
  // between them and at the end.
  constexpr std::uint64_t size = std::uint64_t{2} << 30;
  constexpr std::size_t stretch = 256 << 10;
  std::vector<std::pair<std::uint64_t, std::string>> stretches;
  for (const std::uint64_t offset : {std::uint64_t{0}, (std::uint64_t{512} << 20) + 5,
                                     (std::uint64_t{1} << 30) + 4097, size - stretch - 3}) {
    stretches.emplace_back(offset, pattern(stretch, static_cast<unsigned>(offset)));
  }
  scratch.writeSparseFile("sparse", size, stretches);
  writeArchive("vek");
  {
    Archive archive(archivePath, Operation::readWrite);
    EXPECT_TRUE(archive.addFile("sparse"));
  }
  const std::string head = "vek" + record(6, size) + "sparse";
  struct stat status {};
  ASSERT_EQ(stat(archivePath.c_str(), &status), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(status.st_size), head.size() + size);
  EXPECT_LE(static_cast<std::uint64_t>(status.st_blocks) * 512, (2 << 20) + (64 << 10));

  // The bytes around each stretch, a stretch of a hole and the end read as
  // the source's, holes as zeros.
  std::ifstream in(archivePath, std::ios::binary);
  const auto window = [&](std::uint64_t at, std::size_t length) {
    std::string bytes(length, '\0');
    in.seekg(static_cast<std::streamoff>(at));
    in.read(bytes.data(), static_cast<std::streamsize>(length));
    return bytes.substr(0, static_cast<std::size_t>(in.gcount()));
  };
  EXPECT_EQ(window(0, head.size()), head);
  const std::string zeros(4096, '\0');
  for (const auto& [offset, data] : stretches) {
    const std::uint64_t before = std::min<std::uint64_t>(offset, zeros.size());
    const std::uint64_t after = std::min<std::uint64_t>(size - offset - data.size(), zeros.size());
    EXPECT_TRUE(window(head.size() + offset - before, before + data.size() + after) ==
                zeros.substr(0, before) + data + zeros.substr(0, after))
        << "around offset " << offset;
  }
  EXPECT_EQ(window(head.size() + (std::uint64_t{3} << 29), zeros.size()), zeros);
  EXPECT_EQ(window(head.size() + size - 3, 4), std::string(3, '\0'));
}

// A size of 0 bounds the read like any other: files under /proc, which say 0
// and may yield without end (pagemap: gigabytes), are stored empty.
TEST_F(ArchiveTest, SourcesOfSizeZeroAreStoredEmptyWithoutReading) {
  writeArchive("vek");
  const std::vector<std::string> sources{"/proc/self/status", "/proc/self/pagemap"};
  std::string expected = "vek";
  {
    Archive archive(archivePath, Operation::readWrite);
    for (const auto& source : sources) {
      ASSERT_EQ(std::filesystem::file_size(source), 0u) << "the test relies on a size of 0";
      EXPECT_TRUE(archive.addFile(source));
      expected += entry(source, "");
    }
    EXPECT_EQ(archive.changedSources(), 0u);
  }
  EXPECT_EQ(archiveBytes(), expected);
}

// What stands at a source's path may change between the driver's test and
// the open: whatever is opened is looked at, and only a regular file is read.
// Neither a FIFO without a writer nor a device blocks or fills the archive.
TEST_F(ArchiveTest, SourcesThatAreNoRegularFilesAreSkippedWithAWarning) {
  ASSERT_EQ(mkfifo("fifo", 0600), 0);
  std::filesystem::create_directory("dir");
  writeArchive("vek");
  Archive archive(archivePath, Operation::readWrite);
  for (const std::string source : {"fifo", "dir", "/dev/zero", "/dev/null"}) {
    SCOPED_TRACE(source);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(archive.addFile(source));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "vek: skipping `" + source + "': not a regular file\n");
  }
  EXPECT_EQ(listing(archive), "");
  archive.close();
  EXPECT_EQ(archiveBytes(), "vek");
}

// A source that grows while it is read, one byte block after another, is
// stored as the bytes it held when it was opened, with a warning; a read to
// its end would chase it until the disk is full.
TEST_F(ArchiveTest, GrowingSourceIsStoredAsItsSizeAtOpen) {
  for (const std::size_t start : {std::size_t{1000}, std::size_t{3} << 20}) {
    SCOPED_TRACE("a source of " + std::to_string(start) + " bytes");
    writeArchive("vek");
    writeFile("log", pattern(start, 8));
    std::atomic<bool> stop = false;
    std::thread writer([&stop] {
      std::ofstream out("log", std::ios::binary | std::ios::app);
      const std::string block(4096, 'g');
      // Bounded, so that a reader chasing the end cannot run for ever.
      for (int blocks = 0; !stop && blocks < 1 << 16; ++blocks)
        out.write(block.data(), 4096).flush();
    });
    usleep(20'000);
    ::testing::internal::CaptureStderr();
    std::uint64_t changed = 0;
    {
      Archive archive(archivePath, Operation::readWrite);
      EXPECT_TRUE(archive.addFile("log"));
      changed = archive.changedSources();
    }
    const std::string warnings = ::testing::internal::GetCapturedStderr();
    stop = true;
    writer.join();
    const Layout layout = walk(archiveBytes());
    ASSERT_TRUE(layout.wellFormed);
    ASSERT_EQ(layout.entries.size(), 1u);
    const std::string& stored = layout.entries[0].data;
    EXPECT_GE(stored.size(), start);
    EXPECT_LT(stored.size(), std::filesystem::file_size("log"));
    EXPECT_TRUE(stored == scratch.readFile("log").substr(0, stored.size()));
    EXPECT_EQ(changed, 1u);
    EXPECT_EQ(warnings, "vek: `log' changed while it was read\n");
  }
}

// The first append after opening a file that ends in an unfinished append cuts
// it back to the last whole entry; until then the walk's findings stand. The
// whole archives among the cases show that nothing else is ever cut.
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
      {"a record cut short", whole + "\x01\x00\x00", line("a", 16), whole},
      {"one zero byte", whole + std::string(1, '\0'), line("a", 16), whole},
      {"a zero record", whole + std::string(12, '\0'), line("a", 16), whole},
      {"a zero-filled page", whole + std::string(4096, '\0'), line("a", 16), whole},
      {"a zero-filled tail past the copy buffer", whole + std::string((1 << 20) + 5, '\0'),
       line("a", 16), whole},
      {"the longest name cut short", whole + record(4095, 0) + "abc", line("a", 16), whole},
      {"the unfinished mark", whole + record(1, UINT64_MAX) + "b" + "data",
       line("a", 16) + line("b", 30), whole},
      {"the largest one-piece entry cut short", whole + record(1, (1 << 20) - 1) + "b" + "data",
       line("a", 16) + line("b", 30), whole},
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

// A run that appends nothing leaves an unfinished tail for the append that
// comes; and a read-only archive declines every append the same way, without
// ever trying to cut.
TEST_F(ArchiveTest, OnlyAnAppendCutsAndOnlyInAWritableArchive) {
  const std::string bytes = "vek" + entry("a", "1") + record(1, UINT64_MAX) + "b" + "da";
  writeFile("a", "1");
  writeFile("new", "fresh");
  writeArchive(bytes);
  backdateArchive();
  {
    Archive archive(archivePath, Operation::readWrite);
    EXPECT_FALSE(archive.addFile("a"));
    const auto tail = archive.unfinishedTail();
    ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(tail->offset, 17u);
    EXPECT_EQ(tail->length, 15u);
  }
  EXPECT_FALSE(archiveModified());
  {
    Archive archive(archivePath, Operation::readOnly);
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_THAT([&] { archive.addFile("new"); },
                  ThrowsMessage<ErrnoException>(StrEq(
                      "Wrote 0 instead of 1 objects of type FileEntry to file `o.vek' (Bad file "
                      "descriptor)")));
      EXPECT_FALSE(archive.addFile("a"));
    }
    EXPECT_EQ(listing(archive), line("a", 16) + line("b", 30));
  }
  EXPECT_FALSE(archiveModified());
}

// Another writer that ignores the lock may grow the file after the walk. Each
// append judges what it finds past the walk's end first: whole entries are
// indexed and kept, an unfinished one is cut, damage is refused; no append
// ever lands on, or cuts back into, bytes it has not judged.
// Another writer that ignores the lock may add bytes at any moment: before
// the first append, or while this run's entries wait to be written. Each
// write first judges them as a walk would, and what waits goes after them.
TEST_F(ArchiveTest, BytesWrittenPastTheWalkAreJudgedBeforeEveryWrite) {
  const std::string base = "vek" + entry("a", "1");
  const std::string foreign = entry("foreign", "theirs");
  struct Case {
    const char* label;
    std::string grown;  // what the other writer adds
    std::string kept;   // what stands before this run's entries afterwards
    std::optional<std::string> failure;
  };
  const Case cases[] = {
      {"a whole entry", foreign, base + foreign, std::nullopt},
      {"an unfinished entry", record(3, UINT64_MAX) + "abc" + "xy", base, std::nullopt},
      {"damage", record(0, 1) + "z", base + record(0, 1) + "z",
       "File `o.vek' is damaged at offset 17: a record with an empty name; the whole entry "
       "before it is intact"},
      // Whole entries that begin inside the data of "a" and run to the end:
      // the entry found whole before is the damaged one now.
      {"entries that begin inside the last one", std::string(11, '\0') + std::string(49, 'o'),
       base + std::string(11, '\0') + std::string(49, 'o'),
       "File `o.vek' is damaged at offset 3: an entry whose data size runs over whole entries; "
       "no whole entry precedes it; whole entries run from offset 16 to the end of the file "
       "(unvek --salvage recovers them)"},
  };
  writeFile("new", "fresh");
  writeFile("later", "too");
  for (const bool waiting : {false, true}) {
    for (const auto& row : cases) {
      SCOPED_TRACE(std::string(row.label) + (waiting ? ", while an entry waits" : ""));
      writeArchive(base);
      Archive archive(archivePath, Operation::readWrite);
      if (waiting) {
        ASSERT_TRUE(archive.addFile("new"));
      }
      std::ofstream(archivePath, std::ios::binary | std::ios::app) << row.grown;
      if (row.failure) {
        // Refused before anything is written; what waited is not written either.
        EXPECT_THAT(
            [&] {
              if (!waiting) archive.addFile("new");
              archive.addFile("later");
              archive.close();
            },
            ThrowsMessage<Exception>(StrEq(*row.failure)));
        archive.close();
        EXPECT_EQ(archiveBytes(), row.kept);
        continue;
      }
      if (!waiting) {
        EXPECT_TRUE(archive.addFile("new"));
      }
      EXPECT_TRUE(archive.addFile("later"));
      const std::string expected = row.kept + entry("new", "fresh") + entry("later", "too");
      // Telling the waiting entries from those in the file moves them first.
      archive.extractFile("a", "extracted");
      EXPECT_FALSE(archive.unfinishedTail().has_value());
      expectHolds(archive, walk(expected));
      archive.close();
      EXPECT_EQ(archiveBytes(), expected);
    }
  }
}

// The index reads names back from the file; one that reads back other than
// it was indexed, or not at all, fails with where it lies.
TEST_F(ArchiveTest, ANameReadBackWrongIsNeverTaken) {
  const std::string bytes = "vek" + entry("aa", "1") + entry("bb", "2");
  struct Case {
    const char* label;
    std::string changed;
    std::string held;    // when a lookup reads "bb" back
    std::string listed;  // when the listing reads every name back
  };
  const std::string shortAt = " in file `o.vek' reads back other than it was indexed";
  const Case cases[] = {
      {"another name of the same length", "vek" + entry("aa", "1") + entry("bc", "2"),
       "The name at offset 30" + shortAt, "The name at offset 30" + shortAt},
      {"a file cut to two bytes", "ve",
       "File `o.vek' ended at offset 30, 2 bytes short of what was to be read",
       "File `o.vek' ended at offset 15, 2 bytes short of what was to be read"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    writeArchive(bytes);
    Archive archive(archivePath, Operation::readOnly);
    writeArchive(row.changed);
    EXPECT_THAT([&] { archive.holds("bb"); }, ThrowsMessage<Exception>(StrEq(row.held)));
    EXPECT_THAT([&] { archive.list(); }, ThrowsMessage<Exception>(StrEq(row.listed)));
  }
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
      {"a write failing while copying a large entry", "large", 3 << 19,
       "^Could not copy file `large' to file `o\\.vek' \\(File too large\\)$"},
      {"a write failing at the last byte of a large entry", "large", 12 + 5 + (3 << 20) - 1,
       "^Could not copy file `large' to file `o\\.vek' \\(File too large\\)$"},
  };
  writeFile("large", pattern(3 << 20, 5));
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

// Small entries wait in the archive's buffer and leave together, when it
// fills or the archive is closed. A write that fails then keeps the entries
// that reached the file whole, cuts the rest, and takes them out of the
// index, so that they can be added again.
TEST_F(ArchiveTest, FailedWriteOfGatheredEntriesKeepsWhatReachedTheFile) {
  const std::vector<std::string> names{"s0", "s1", "s2", "s3", "s4", "s5", "s6", "s7"};
  for (unsigned i = 0; i < names.size(); ++i) writeFile(names[i], pattern(100, i));
  const auto entries = [&](std::size_t from, std::size_t to) {
    std::string bytes;
    for (std::size_t i = from; i < to; ++i) bytes += entry(names[i], scratch.readFile(names[i]));
    return bytes;
  };
  const std::size_t entrySize = 12 + 2 + 100;
  writeArchive("vek");
  EXPECT_EXIT(
      {
        std::signal(SIGXFSZ, SIG_IGN);
        // Room for three entries and half of the fourth.
        if (!setSoftLimit(RLIMIT_FSIZE, 3 + 3 * entrySize + entrySize / 2)) std::_Exit(2);
        Archive archive(archivePath, Operation::readWrite);
        for (const auto& name : names) {
          if (!archive.addFile(name)) std::_Exit(3);
        }
        std::string message;
        try {
          archive.extractFile(names[0], "extracted");  // writes out what waits first
          std::_Exit(4);
        } catch (const ErrnoException& failure) {
          message = failure.what();
        }
        if (!setSoftLimit(RLIMIT_FSIZE, RLIM_INFINITY)) std::_Exit(2);
        std::fputs(message.c_str(), stderr);
        std::string expected;
        for (std::size_t i = 0; i < 3; ++i) {
          expected += line(names[i], 3 + i * entrySize + 14);
        }
        if (listing(archive) != expected) std::_Exit(5);
        if (!archive.addFile(names[5])) std::_Exit(6);  // forgotten, so added again
        archive.close();
        std::_Exit(0);
      },
      ExitedWithCode(0),
      "^Wrote 399 instead of 912 objects of type char to file `o\\.vek' \\(File too large\\)$");
  EXPECT_TRUE(archiveBytes() == "vek" + entries(0, 3) + entries(5, 6));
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

// "w{writer}-{file}", put together piece by piece: one expression of string
// sums here sets off a false -Wrestrict in g++ 12's optimiser.
std::string sourceName(int writer, int file) {
  std::string name = "w";
  name += std::to_string(writer);
  name += '-';
  name += std::to_string(file);
  return name;
}

TEST_F(ArchiveTest, ConcurrentAppendsLoseNothing) {
  constexpr int writers = 8;
  constexpr int filesEach = 20;
  writeArchive("vek");
  std::map<std::string, std::string> sources;
  for (int writer = 0; writer < writers; ++writer) {
    for (int file = 0; file < filesEach; ++file) {
      const std::string name = sourceName(writer, file);
      // One large source per writer, so that some copies take more than one chunk.
      const auto size =
          static_cast<std::size_t>(file == 0 ? (1 << 20) + 100 * writer : 37 * file + writer);
      sources[name] = pattern(size, static_cast<unsigned>(writer * filesEach + file));
      writeFile(name, sources[name]);
    }
  }
  std::vector<pid_t> children;
  for (int writer = 0; writer < writers; ++writer) {
    children.push_back(startChild([writer] {
      for (int file = 0; file < filesEach; ++file) {
        Archive archive(archivePath, Operation::readWrite);
        if (!archive.addFile(sourceName(writer, file))) return 1;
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
