// Copies between descriptors: inside the kernel where the two offsets lie
// alike within a page, through the placed buffer otherwise or where the
// kernel declines. Every way must copy the same bytes, no more than asked,
// and leave both streams just after them.
#include "io/copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "tests/support/scratch.h"

namespace vek {
namespace {

using vek::check::Scratch;
using vek::check::WorkingDirectory;

constexpr std::uint64_t pageSize = 4096;

// Bytes that differ from one position to the next, so that a misplaced chunk shows.
std::string pattern(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(generator());
  return bytes;
}

class CopyTest : public ::testing::Test {
 protected:
  Scratch scratch;
  WorkingDirectory here{scratch.root()};
  CopyBuffer buffer;

  // Copies `count` bytes of `source` from `from` into a target holding `to`
  // bytes of padding, then a byte the copy must write over or leave; answers
  // the target's bytes.
  std::string copied(const std::string& source, std::uint64_t from, std::uint64_t count,
                     std::uint64_t to, std::uint64_t expectCopied) {
    scratch.writeFile("target", std::string(to, 'p'));
    File in(source, "rb");
    File out("target", "r+b");
    out.seek(static_cast<std::int64_t>(to));
    EXPECT_EQ(buffer.copy(in, from, count, out, to), expectCopied);
    EXPECT_EQ(in.tell(), from + expectCopied);
    EXPECT_EQ(out.tell(), to + expectCopied);
    out.rawWrite(std::span<const char>("!", 1));
    out.close();
    return scratch.readFile("target");
  }
};

TEST_F(CopyTest, BytesArriveWhereverTheyLieInAPage) {
  // Just over one chunk, and several chunks with a ragged end.
  for (const std::size_t size : {(std::size_t{2} << 20) + 7, (std::size_t{5} << 20) + 123}) {
    const std::string data = pattern(size, static_cast<unsigned>(size));
    scratch.writeFile("source", data);
    for (const std::uint64_t from : {std::uint64_t{0}, std::uint64_t{1}, pageSize - 1}) {
      for (const std::uint64_t to : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{2048},
                                     pageSize - 1, pageSize + from}) {
        SCOPED_TRACE(std::to_string(size) + " bytes from " + std::to_string(from) + " to " +
                     std::to_string(to));
        const std::uint64_t count = size - from;
        EXPECT_TRUE(copied("source", from, count, to, count) ==
                    std::string(to, 'p') + data.substr(from) + "!");
      }
    }
  }
}

TEST_F(CopyTest, CopiesNoMoreThanAskedNorMoreThanTheSourceHolds) {
  const std::string data = pattern((3 << 20) + 5, 7);
  scratch.writeFile("source", data);
  for (const std::uint64_t to : {std::uint64_t{0}, std::uint64_t{5}}) {
    SCOPED_TRACE("to " + std::to_string(to));
    EXPECT_TRUE(copied("source", 0, 1 << 20, to, 1 << 20) ==
                std::string(to, 'p') + data.substr(0, 1 << 20) + "!");
    EXPECT_TRUE(copied("source", 0, data.size() + 100, to, data.size()) ==
                std::string(to, 'p') + data + "!");
  }
}

TEST_F(CopyTest, SourceOnAnotherFileSystemIsCopiedAllTheSame) {
  // The kernel declines to copy between file systems of different kinds.
  const std::filesystem::path elsewhere = "/dev/shm";
  struct stat local {};
  struct stat there {};
  if (stat(scratch.root().c_str(), &local) != 0 || stat(elsewhere.c_str(), &there) != 0 ||
      local.st_dev == there.st_dev) {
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
  EXPECT_TRUE(copied(source, 0, data.size(), 0, data.size()) == data + "!");
}

TEST_F(CopyTest, PlacedBytesStayWithinTheBuffer) {
  for (const std::uint64_t shift : {0u, 1u, 31u, 32u, 63u, 64u, 4095u}) {
    const auto whole = buffer.placed(CopyBuffer::chunkSize, shift);
    EXPECT_EQ(whole.size(), CopyBuffer::chunkSize);
    // The whole span is usable: nothing of it lies past the allocation.
    std::fill(whole.begin(), whole.end(), 'x');
    EXPECT_EQ(buffer.placed(CopyBuffer::chunkSize + 1, shift).size(), CopyBuffer::chunkSize);
  }
}

}  // namespace
}  // namespace vek
