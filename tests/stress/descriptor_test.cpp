// No descriptor outlives the `File` or `Archive` that opened it: the set of
// open descriptors of this process is taken before a scenario and compared
// after the handles are gone, through normal use and through every way a
// handle can fail.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "io/file.h"
#include "tests/support/scratch.h"
#include "vek/archive.h"

namespace vek {
namespace {

using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::ThrowsMessage;
using vek::check::Scratch;
using vek::check::WorkingDirectory;

// Open descriptors and what each refers to.
using Opened = std::map<int, std::string>;

// Every open descriptor of this process, leaving out the one that lists them.
std::map<int, std::string> openDescriptors() {
  DIR* listing = opendir("/proc/self/fd");
  if (listing == nullptr) throw std::runtime_error("cannot list /proc/self/fd");
  const int own = dirfd(listing);
  std::map<int, std::string> open;
  while (const dirent* item = readdir(listing)) {
    if (item->d_name[0] == '.') continue;
    const int fd = std::atoi(item->d_name);
    if (fd == own) continue;
    std::array<char, 4096> target{};
    const std::string link = std::string("/proc/self/fd/") + item->d_name;
    const ssize_t length = readlink(link.c_str(), target.data(), target.size() - 1);
    open[fd] = length < 0 ? std::string("?")
                          : std::string(target.data(), static_cast<std::size_t>(length));
  }
  closedir(listing);
  return open;
}

// The descriptors opened since `before`.
std::map<int, std::string> openedSince(const std::map<int, std::string>& before) {
  std::map<int, std::string> added;
  for (const auto& [fd, target] : openDescriptors()) {
    const auto found = before.find(fd);
    if (found == before.end() || found->second != target) added[fd] = target;
  }
  return added;
}

// Whether another open file description could take an exclusive lock on
// `path` right now; a leaked descriptor would keep its lock alive.
bool lockIsFree(const std::string& path) {
  FILE* probe = std::fopen(path.c_str(), "rb");
  if (probe == nullptr) throw std::runtime_error("cannot open " + path);
  const bool free = flock(fileno(probe), LOCK_EX | LOCK_NB) == 0;
  std::fclose(probe);
  return free;
}

std::span<const char> bytes(std::string_view text) { return {text.data(), text.size()}; }

class DescriptorTest : public ::testing::Test {
 protected:
  Scratch scratch;
  WorkingDirectory here{scratch.root()};
  // Taken after the scratch directory exists, which holds no descriptor.
  std::map<int, std::string> before = openDescriptors();

  std::map<int, std::string> opened() const { return openedSince(before); }
  // The single descriptor opened since `before`, which must refer to `path`.
  void expectOnlyOpen(const std::string& path) const {
    const auto added = opened();
    ASSERT_EQ(added.size(), 1u) << "expected only " << path << " to be open";
    EXPECT_EQ(std::filesystem::path(added.begin()->second).filename(), path);
  }
};

TEST_F(DescriptorTest, FileInNormalUseHoldsOneDescriptorUntilReleased) {
  scratch.writeFile("a", "abc");
  {
    File file("a", "r+b");
    expectOnlyOpen("a");
    std::array<char, 2> buffer{};
    EXPECT_EQ(file.rawRead(std::span<char>(buffer)).size(), 2u);
    file.seek(0, SEEK_END);
    file.rawWrite(bytes("def"));
    file.flush();
    EXPECT_EQ(file.size(), 6u);
    file.lock(File::Lock::exclusive);
    expectOnlyOpen("a");
  }
  EXPECT_EQ(opened(), Opened{}) << "released without close";
  EXPECT_TRUE(lockIsFree("a"));

  File closed("a", "rb");
  closed.close();
  EXPECT_EQ(opened(), Opened{}) << "closed explicitly, handle still alive";
}

TEST_F(DescriptorTest, CopiesShareOneDescriptorThatGoesWithTheLast) {
  scratch.writeFile("a", "abc");
  scratch.writeFile("b", "def");
  {
    File assigned("b", "rb");
    {
      File original("a", "rb");
      File copied(original);
      File moved(std::move(copied));
      assigned = original;  // releases b's only handle
      expectOnlyOpen("a");
      File moveAssigned;
      moveAssigned = std::move(moved);
      expectOnlyOpen("a");
    }
    expectOnlyOpen("a");
  }
  EXPECT_EQ(opened(), Opened{});

  File first("a", "rb");
  File second = first;
  File third = second;
  second.close();  // closes the stream for every copy
  EXPECT_EQ(opened(), Opened{}) << "a close through one copy closes the stream for all";
  EXPECT_FALSE(first.isOpen());
  EXPECT_FALSE(third.isOpen());
}

TEST_F(DescriptorTest, FailedOpensLeaveNothing) {
  std::filesystem::create_directory("dir");
  scratch.writeFile("a", "abc");
  EXPECT_THROW(File("missing", "rb"), ErrnoException);
  EXPECT_THROW(File("missing", "r+b"), ErrnoException);
  EXPECT_THROW(File("dir", "r+b"), ErrnoException);
  EXPECT_THROW(File("a", "not a mode"), ErrnoException);
  EXPECT_EQ(opened(), Opened{});
}

TEST_F(DescriptorTest, FailedReadsAndWritesLeaveNothingOnceReleased) {
  std::filesystem::create_directory("dir");
  scratch.writeFile("a", "abc");
  {
    File directory("dir", "rb");  // opening succeeds; reading fails with EISDIR
    std::array<char, 8> buffer{};
    EXPECT_THROW(directory.rawRead(std::span<char>(buffer)), ErrnoException);
    File readOnly("a", "rb");
    EXPECT_THROW(readOnly.rawWrite(bytes("x")), ErrnoException);
    EXPECT_THROW(readOnly.seek(-1), ErrnoException);
  }
  EXPECT_EQ(opened(), Opened{});
}

// /dev/full accepts the open and the buffered write; the close, which flushes,
// fails with ENOSPC and must release the descriptor all the same.
TEST_F(DescriptorTest, FailedCloseStillReleasesTheDescriptor) {
  {
    File full("/dev/full", "wb");
    full.rawWrite(bytes("x"));
    EXPECT_THAT([&] { full.close(); },
                ThrowsMessage<ErrnoException>(HasSubstr("No space left on device")));
    EXPECT_EQ(opened(), Opened{}) << "after the failed explicit close";
  }

  const auto releaseFull = [] {
    File full("/dev/full", "wb");
    File copy = full;
    full.rawWrite(bytes("x"));
  };
  EXPECT_THROW(releaseFull(), ErrnoException);
  EXPECT_EQ(opened(), Opened{}) << "after the failed close on release";

  const auto failWhileHolding = [] {
    File full("/dev/full", "wb");
    full.rawWrite(bytes("x"));
    throw std::runtime_error("first failure");
  };
  EXPECT_THROW(failWhileHolding(), std::runtime_error);
  EXPECT_EQ(opened(), Opened{}) << "after the close failure dropped during unwinding";
}

TEST_F(DescriptorTest, ArchiveHoldsOnlyItsOwnDescriptorAndDropsIt) {
  scratch.writeFile("o.vek", "");
  scratch.writeFile("small", "abc");
  scratch.writeFile("large", std::string((std::size_t{1} << 20) + 17, 'L'));
  std::filesystem::create_hard_link("o.vek", "link");
  {
    Archive archive("o.vek", Operation::readWrite);
    expectOnlyOpen("o.vek");
    EXPECT_TRUE(archive.addFile("small"));
    EXPECT_TRUE(archive.addFile("large"));
    EXPECT_FALSE(archive.addFile("small"));
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(archive.addFile("link"));
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("it is the archive itself"));
    expectOnlyOpen("o.vek");
    EXPECT_TRUE(archive.extractFile("large", "copy"));
    EXPECT_FALSE(archive.extractFile("absent", "copy"));
    expectOnlyOpen("o.vek");
    EXPECT_FALSE(lockIsFree("o.vek")) << "the archive is locked while it is open";
  }
  EXPECT_EQ(opened(), Opened{}) << "after destruction";
  // A lock left behind would make the next construction wait for ever.
  ASSERT_TRUE(lockIsFree("o.vek"));

  {
    Archive archive("o.vek", Operation::readOnly);
    archive.close();
    EXPECT_EQ(opened(), Opened{}) << "after an explicit close";
    EXPECT_TRUE(lockIsFree("o.vek"));
  }
  EXPECT_EQ(opened(), Opened{});
}

TEST_F(DescriptorTest, FailedArchiveConstructionLeavesNothing) {
  std::filesystem::create_directory("dir");
  scratch.writeFile("foreign", "not an archive");
  scratch.writeFile("empty", "");
  // A record with an empty name amid other bytes: damage.
  scratch.writeFile("torn", std::string("vek") + std::string(12, '\0') + "x");
  EXPECT_THROW(Archive("missing", Operation::readWrite), ErrnoException);
  EXPECT_THROW(Archive("dir", Operation::readWrite), ErrnoException);
  EXPECT_THROW(Archive("foreign", Operation::readWrite), Exception);
  EXPECT_THROW(Archive("empty", Operation::readOnly), ErrnoException);  // cannot sign it
  EXPECT_THROW(Archive("torn", Operation::readWrite), Exception);
  EXPECT_EQ(opened(), Opened{});
  for (const char* path : {"foreign", "empty", "torn"}) {
    EXPECT_TRUE(lockIsFree(path)) << path << ": a failed construction keeps no lock";
  }
}

TEST_F(DescriptorTest, FailedAppendsAndExtractionsLeaveOnlyTheArchive) {
  std::filesystem::create_directory("dir");
  scratch.writeFile("o.vek", "vek");
  scratch.writeFile("a", "abc");
  {
    Archive archive("o.vek", Operation::readWrite);
    EXPECT_THROW(archive.addFile("missing"), ErrnoException);
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(archive.addFile("dir"));  // opens, looks, and skips it
    ::testing::internal::GetCapturedStderr();
    expectOnlyOpen("o.vek");
    EXPECT_TRUE(archive.addFile("a"));
    EXPECT_THROW(archive.extractFile("a", "dir"), ErrnoException);
    EXPECT_THROW(archive.extractFile("a", "o.vek"), Exception);
    expectOnlyOpen("o.vek");
  }
  EXPECT_EQ(opened(), Opened{});
}

// Runs in a child of its own, since the file-size limit would hold for the
// rest of the test program: the append fails with EFBIG halfway through the
// data, is cut back, and neither the source nor the archive stays open.
[[noreturn]] void appendPastTheFileSizeLimit() {
  const auto before = openDescriptors();
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{200000, 200000};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
    std::fputs("cannot limit the file size\n", stderr);
    std::_Exit(2);
  }
  bool failed = false;
  try {
    Archive archive("o.vek", Operation::readWrite);
    try {
      archive.addFile("large");
    } catch (const ErrnoException&) {
      failed = true;
    }
    if (openedSince(before).size() != 1) {
      std::fputs("the source stayed open after the failed append\n", stderr);
      std::_Exit(3);
    }
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "unexpected failure: %s\n", failure.what());
    std::_Exit(4);
  }
  if (!failed) {
    std::fputs("the append did not fail\n", stderr);
    std::_Exit(5);
  }
  for (const auto& [fd, target] : openedSince(before)) {
    std::fprintf(stderr, "descriptor %d left open on %s\n", fd, target.c_str());
    std::_Exit(6);
  }
  if (std::filesystem::file_size("o.vek") != 3) {
    std::fputs("the failed append was not cut back\n", stderr);
    std::_Exit(7);
  }
  std::_Exit(0);
}

TEST_F(DescriptorTest, AppendFailingOnWriteLeavesNothing) {
  scratch.writeFile("o.vek", "vek");
  scratch.writeFile("large", std::string(3 << 20, 'L'));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(appendPastTheFileSizeLimit(), ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vek
