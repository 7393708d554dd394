// Large sources are copied through the descriptors: inside the kernel where
// the source and the archive offsets lie alike within a page, through the copy
// buffer otherwise or where the kernel refuses. Every way must store the same
// bytes and leave the archive ready for the next entry.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "tests/support/format.h"
#include "tests/support/scratch.h"
#include "vek/archive.h"

namespace vek {
namespace {

using vek::check::Scratch;
using vek::check::WorkingDirectory;

const std::string archivePath = "o.vek";
constexpr std::uint64_t pageSize = 4096;

using vek::check::entry;
using vek::check::record;

// Bytes that differ from one position to the next, so that a misplaced chunk shows.
std::string pattern(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

// An archive of one entry "pad" whose size puts the data of the next entry,
// named `next`, at `place` within a page.
std::string paddedArchive(const std::string& next, std::uint64_t place) {
  const std::uint64_t before = 3 + 12 + 3 + 12 + next.size();
  const std::uint64_t padSize = (place + pageSize - before % pageSize) % pageSize;
  return "vek" + entry("pad", std::string(padSize, 'p'));
}

class CopyTest : public ::testing::Test {
 protected:
  Scratch scratch;
  WorkingDirectory here{scratch.root()};
};

TEST_F(CopyTest, DataReachesTheArchiveWhereverItLiesInAPage) {
  // Just over the copy buffer, and several buffers with a ragged end.
  const std::string sources[] = {pattern((1 << 20) + 7, 1), pattern((5 << 20) + 123, 2)};
  scratch.writeFile("after", "later");
  const std::uint64_t places[] = {0, 1, 2048, pageSize - 1};
  for (const std::uint64_t place : places) {
    for (const auto& data : sources) {
      SCOPED_TRACE("data at " + std::to_string(place) + " within a page, " +
                   std::to_string(data.size()) + " bytes");
      scratch.writeFile("big", data);
      const std::string before = paddedArchive("big", place);
      scratch.writeFile(archivePath, before);
      {
        Archive archive(archivePath, Operation::readWrite);
        EXPECT_TRUE(archive.addFile("big"));
        EXPECT_TRUE(archive.addFile("after")) << "the next entry follows at once";
        archive.close();
      }
      EXPECT_TRUE(scratch.readFile(archivePath) ==
                  before + entry("big", data) + entry("after", "later"));
    }
  }
}

TEST_F(CopyTest, SourceOnAnotherFileSystemIsCopiedAllTheSame) {
  // The kernel refuses to copy between file systems of different kinds.
  const std::filesystem::path elsewhere = "/dev/shm";
  struct stat here {};
  struct stat there {};
  if (stat(scratch.root().c_str(), &here) != 0 || stat(elsewhere.c_str(), &there) != 0 ||
      here.st_dev == there.st_dev) {
    GTEST_SKIP() << "needs " << elsewhere << " on a file system of its own";
  }
  const std::string source = (elsewhere / ("vek-copy-" + std::to_string(getpid()))).string();
  // Removed even when the test fails.
  struct Removal {
    std::string path;
    ~Removal() { std::filesystem::remove(path); }
  } removal{source};
  const std::string data = pattern((3 << 20) + 5, 3);
  std::ofstream(source, std::ios::binary | std::ios::trunc) << data;
  // Offsets alike within a page, so that the kernel copy is tried.
  const std::string before = paddedArchive(source, 0);
  scratch.writeFile(archivePath, before);
  {
    Archive archive(archivePath, Operation::readWrite);
    EXPECT_TRUE(archive.addFile(source));
    archive.close();
  }
  EXPECT_TRUE(scratch.readFile(archivePath) == before + entry(source, data));
}

}  // namespace
}  // namespace vek
