// Copies between descriptors: inside the kernel where the two offsets lie
// alike within a page, through the placed buffer otherwise or where the
// kernel declines. Every way must copy the same bytes, no more than asked,
// and leave both streams just after them. The same holds for bytes sent to
// a descriptor at its own position and for bytes only read through.
#include "io/copy.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "io/system.h"
#include "tests/support/scratch.h"

namespace vek {
namespace {

using vek::check::Scratch;
using vek::check::WorkingDirectory;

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

  // Copies `count` bytes of `source` from `from` into a target holding
  // `padding` bytes of 'p' (`to` at the least), then a byte the copy must
  // write over or leave; answers the target's bytes.
  std::string copied(const std::string& source, std::uint64_t from, std::uint64_t count,
                     std::uint64_t to, std::uint64_t expectCopied, std::uint64_t padding = 0) {
    scratch.writeFile("target", std::string(std::max(to, padding), 'p'));
    File in(source, "rb");
    File out("target", "r+b");
    out.seek(static_cast<std::int64_t>(to));
    EXPECT_EQ(buffer.copy(in, from, count, out, to), expectCopied);
    EXPECT_EQ(in.tell(), from + expectCopied);
    EXPECT_EQ(out.tell(), to + expectCopied);
    EXPECT_EQ(out.size(), std::max(to + expectCopied, padding)) << "only ever lengthened";
    out.rawWrite(std::span<const char>("!", 1));
    out.close();
    return scratch.readFile("target");
  }

  // Bytes of disk that the target takes.
  std::uint64_t targetDiskUse() const {
    struct stat status {};
    EXPECT_EQ(stat("target", &status), 0);
    return static_cast<std::uint64_t>(status.st_blocks) * 512;
  }
};

// A source of three stretches of data, at odd offsets, between holes at its
// start, in its middle and at its end; the second stretch is longer than a
// chunk of the buffer.
struct SparseSource {
  struct Stretch {
    std::uint64_t offset;
    std::size_t size;
  };
  static constexpr Stretch stretches[] = {
      {(1 << 20) + 3, 5000}, {(4 << 20) + 4097, (3 << 20) + 17}, {(8 << 20) - 1, 2}};
  static constexpr std::uint64_t size = (9 << 20) + 1234;

  // The source's bytes, holes as zeros.
  std::string bytes;

  // Writes the source to `name`: only its stretches, so that the rest stays holes.
  SparseSource(const Scratch& scratch, const std::string& name) : bytes(size, '\0') {
    std::vector<std::pair<std::uint64_t, std::string>> data;
    for (const auto& stretch : stretches) {
      data.emplace_back(stretch.offset,
                        pattern(stretch.size, static_cast<unsigned>(stretch.offset)));
      bytes.replace(stretch.offset, stretch.size, data.back().second);
    }
    scratch.writeSparseFile(name, size, data);
  }

  // How many of the bytes [from, end) lie in stretches of data.
  static std::uint64_t dataWithin(std::uint64_t from, std::uint64_t end) {
    std::uint64_t data = 0;
    for (const auto& stretch : stretches) {
      const std::uint64_t start = std::max(from, stretch.offset);
      const std::uint64_t stop = std::min(end, stretch.offset + stretch.size);
      if (start < stop) data += stop - start;
    }
    return data;
  }
};

// Copies of parts of a sparse source: {from, count, to, padding of the target}.
struct SparseCase {
  const char* label;
  std::uint64_t from;
  std::uint64_t count;
  std::uint64_t to;
  std::uint64_t padding;
};
constexpr std::uint64_t sourceSize = SparseSource::size;
const SparseCase sparseCases[] = {
    {"all of it, offsets alike, by the kernel", 0, sourceSize, 0, 0},
    {"all of it, a page further", 0, sourceSize, pageSize, 0},
    {"all of it to an odd offset, through the buffer", 0, sourceSize, 17, 0},
    {"all of it half a page further", 0, sourceSize, 2048 + 5, 0},
    {"from inside data, offsets alike", (1 << 20) + 100, sourceSize, 100, 0},
    {"from inside data to an unlike offset", (1 << 20) + 100, sourceSize, 3, 0},
    {"from inside the first hole, asking past the end", 4096, sourceSize + 500, 4096, 0},
    {"ending inside data", 0, (4 << 20) + 4097 + 1000, 7, 0},
    {"ending inside the middle hole, offsets alike", 0, 3 << 20, 0, 0},
    {"ending inside the middle hole, through the buffer", 0, 3 << 20, 9, 0},
    {"over a target that holds bytes there already", 0, sourceSize, 5, (2 << 20) + 11},
    {"over a target longer than the range", 0, 3 << 20, pageSize, (3 << 20) + 2 * pageSize},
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

TEST_F(CopyTest, SparseSourcesCopyToTheSameBytes) {
  const SparseSource source(scratch, "source");
  for (const auto& row : sparseCases) {
    SCOPED_TRACE(row.label);
    const std::uint64_t expectCopied = std::min(row.count, sourceSize - row.from);
    // The padding the copy leaves, the bytes copied, the byte written after.
    std::string expected(row.to, 'p');
    expected += source.bytes.substr(row.from, expectCopied);
    expected += '!';
    if (row.padding > expected.size()) expected += std::string(row.padding - expected.size(), 'p');
    EXPECT_TRUE(copied("source", row.from, row.count, row.to, expectCopied, row.padding) ==
                expected);
  }
}

TEST_F(CopyTest, HolesOfTheSourceStayHolesInTheTarget) {
  if (!scratch.holdsHoles()) {
    GTEST_SKIP() << "the scratch file system " << scratch.root() << " keeps no holes";
  }
  const SparseSource source(scratch, "source");
  for (const auto& row : sparseCases) {
    SCOPED_TRACE(row.label);
    const std::uint64_t expectCopied = std::min(row.count, sourceSize - row.from);
    copied("source", row.from, row.count, row.to, expectCopied, row.padding);
    // The source's data is found in whole blocks, which take a block more
    // when placed across block boundaries in the target; the byte written
    // after the copy may take a block of its own.
    const std::uint64_t slack = (3 * std::size(SparseSource::stretches) + 1) * pageSize;
    EXPECT_LE(targetDiskUse(),
              row.padding + SparseSource::dataWithin(row.from, row.from + expectCopied) + slack)
        << "of a target of " << row.to + expectCopied << " bytes";
  }
}

TEST_F(CopyTest, DenseSourcesFillTheTarget) {
  // A source without holes leaves none, by either way of copying.
  const std::string data = pattern((3 << 20) + 5, 11);
  scratch.writeFile("source", data);
  for (const std::uint64_t to : {std::uint64_t{0}, std::uint64_t{1}}) {
    SCOPED_TRACE("to " + std::to_string(to));
    EXPECT_TRUE(copied("source", 0, data.size(), to, data.size()) ==
                std::string(to, 'p') + data + "!");
    EXPECT_GE(targetDiskUse(), data.size());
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

// Between bare descriptors every byte of a dense source is written, in the
// kernel or through the buffer, and neither descriptor's offset moves; the
// failure names what the caller says.
TEST_F(CopyTest, DescriptorsCopyEveryByteWithoutMoving) {
  const std::string data = pattern((3 << 20) + 77, 11);
  scratch.writeFile("source", data);
  for (const auto& [from, count] : {std::pair<std::uint64_t, std::uint64_t>{0, data.size()},
                                    {27, data.size() - 27},
                                    {5, 1000},
                                    {pageSize, 3 << 20}}) {
    SCOPED_TRACE("from " + std::to_string(from) + ", " + std::to_string(count) + " bytes");
    scratch.writeFile("target", "");
    File in("source", "rb");
    File out("target", "r+b");
    EXPECT_EQ(buffer.copyDescriptors(in.descriptor(), from, count + 9, out.descriptor(), 0,
                                     "cannot copy", "cannot read"),
              std::min<std::uint64_t>(count + 9, data.size() - from));
    EXPECT_EQ(lseek(in.descriptor(), 0, SEEK_CUR), 0);
    EXPECT_EQ(lseek(out.descriptor(), 0, SEEK_CUR), 0);
    out.close();
    EXPECT_TRUE(scratch.readFile("target") == data.substr(from, count + 9));
  }
  File in("source", "rb");
  EXPECT_THAT(
      [&] {
        buffer.copyDescriptors(in.descriptor(), 0, 10, in.descriptor() + 1000, 0, "cannot copy",
                               "cannot read");
      },
      testing::ThrowsMessage<ErrnoException>(testing::StrEq("cannot copy (Bad file descriptor)")));
}

// A reader must tell its own file's failures from those of the file it
// writes: between bare descriptors a failed read of the source raises a
// ReadException that names the offset, a failed write a plain
// ErrnoException, even where the kernel's copy failed first without saying
// which side failed. A directory fails every read (EISDIR, which the kernel's
// copy answers as well), /dev/full every write (ENOSPC).
TEST_F(CopyTest, DescriptorsTellAFailedReadFromAFailedWrite) {
  scratch.writeFile("source", pattern(100, 5));
  const struct {
    const char* label;
    const char* source;
    std::uint64_t from;
    const char* target;
    bool readFails;
    const char* message;
  } cases[] = {
      {"an unreadable source, after the kernel's own copy failed", ".", 0, "target", true,
       "cannot read at offset 0 (Is a directory)"},
      {"... at the offset where the read began", ".", 7, "target", true,
       "cannot read at offset 7 (Is a directory)"},
      {"a target that takes no byte", "source", 0, "/dev/full", false,
       "cannot write (No space left on device)"},
  };
  // Sending to a descriptor at its position tells them apart alike.
  for (const bool sending : {false, true}) {
    for (const auto& row : cases) {
      SCOPED_TRACE(std::string(row.label) + (sending ? ", sent" : ", copied"));
      scratch.writeFile("target", "");
      const int in = open(row.source, O_RDONLY | O_CLOEXEC);
      const int out = open(row.target, O_WRONLY | O_CLOEXEC);
      ASSERT_GE(in, 0);
      ASSERT_GE(out, 0);
      try {
        if (sending) {
          buffer.send(in, row.from, 10, out, "cannot write", "cannot read");
        } else {
          buffer.copyDescriptors(in, row.from, 10, out, 0, "cannot write", "cannot read");
        }
        ADD_FAILURE() << "no failure";
      } catch (const ReadException& failure) {
        EXPECT_TRUE(row.readFails);
        EXPECT_EQ(failure.message(), row.message);
        EXPECT_EQ(failure.offset(), row.from);
        EXPECT_EQ(failure.errorNumber(), EISDIR);
      } catch (const ErrnoException& failure) {
        EXPECT_FALSE(row.readFails);
        EXPECT_EQ(failure.message(), row.message);
      }
      close(in);
      close(out);
    }
  }
  // Between streams (vek storing a file), either side words it alike.
  scratch.writeFile("target", "");
  File directory(".", "rb");
  File target("target", "r+b");
  EXPECT_THAT([&] { buffer.copy(directory, 0, 10, target, 0); },
              testing::ThrowsMessage<ErrnoException>(
                  testing::StrEq("Could not copy file `.' to file `target' (Is a directory)")));
}

// Between bare descriptors too (unvek writing an entry out), the holes of the
// source stay holes, and the source descriptor's offset, which a stream
// relies on, does not move for the search.
TEST_F(CopyTest, DescriptorsLeaveHolesAsHoles) {
  const SparseSource source(scratch, "source");
  const bool holes = scratch.holdsHoles();
  for (const auto& [from, to] :
       {std::pair<std::uint64_t, std::uint64_t>{0, 0}, {0, 17}, {(1 << 20) + 100, 100}}) {
    SCOPED_TRACE("from " + std::to_string(from) + " to " + std::to_string(to));
    scratch.writeFile("target", "");
    File in("source", "rb");
    File out("target", "r+b");
    const std::uint64_t count = sourceSize - from;
    EXPECT_EQ(
        buffer.copyDescriptors(in.descriptor(), from, count, out.descriptor(), to, "no", "no"),
        count);
    EXPECT_EQ(lseek(in.descriptor(), 0, SEEK_CUR), 0);
    out.close();
    EXPECT_TRUE(scratch.readFile("target") ==
                std::string(to, '\0') + source.bytes.substr(from, count));
    if (holes) {
      const std::uint64_t slack = (3 * std::size(SparseSource::stretches) + 1) * pageSize;
      EXPECT_LE(targetDiskUse(), SparseSource::dataWithin(from, sourceSize) + slack);
    }
  }
}

// Sent bytes arrive whole at the target's own position, by the kernel's
// sendfile or, where it refuses (a file in append mode), through the
// buffer; a pipe takes them as a file does. The source's offset never moves.
TEST_F(CopyTest, SendDeliversEveryByteWithoutMovingTheSource) {
  const std::string data = pattern((3 << 20) + 77, 13);
  scratch.writeFile("source", data);
  const struct {
    const char* label;
    int flags;  // for a file target; 0: a pipe
  } targets[] = {
      {"a file", O_WRONLY},
      {"a file in append mode, which sendfile refuses", O_WRONLY | O_APPEND},
      {"a pipe", 0},
  };
  for (const auto& target : targets) {
    for (const auto& [from, count] : {std::pair<std::uint64_t, std::uint64_t>{0, data.size()},
                                      {27, data.size() - 27},
                                      {5, 1000}}) {
      SCOPED_TRACE(std::string(target.label) + ", from " + std::to_string(from) + ", " +
                   std::to_string(count) + " bytes");
      const std::uint64_t expected = std::min<std::uint64_t>(count + 9, data.size() - from);
      File in("source", "rb");
      in.seek(123);
      std::string arrived;
      if (target.flags != 0) {
        scratch.writeFile("target", "head");
        const int out = open("target", target.flags | O_CLOEXEC);
        ASSERT_GE(out, 0);
        ASSERT_EQ(lseek(out, 4, SEEK_SET), 4);
        EXPECT_EQ(buffer.send(in.descriptor(), from, count + 9, out, "no", "no"), expected);
        EXPECT_EQ(lseek(out, 0, SEEK_CUR), static_cast<off_t>(4 + expected));
        close(out);
        arrived = scratch.readFile("target").substr(4);
      } else {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        std::thread reader([&] {
          char chunk[1 << 16];
          for (ssize_t got; (got = read(ends[0], chunk, sizeof chunk)) > 0;) {
            arrived.append(chunk, static_cast<std::size_t>(got));
          }
        });
        EXPECT_EQ(buffer.send(in.descriptor(), from, count + 9, ends[1], "no", "no"), expected);
        close(ends[1]);
        reader.join();
        close(ends[0]);
      }
      EXPECT_EQ(lseek(in.descriptor(), 0, SEEK_CUR), 123);
      EXPECT_TRUE(arrived == data.substr(from, expected)) << arrived.size() << " bytes arrived";
    }
  }
}

// Bytes this process has read so far, by every read call; nothing where the
// kernel keeps no such count.
std::optional<std::uint64_t> bytesReadSoFar() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "rchar:") return value;
  }
  return std::nullopt;
}

// A read through answers how much of the range the file holds, reads only
// the stretches of data of a range larger than a small one, puts the
// source's offset back, and names the offset of a read that fails.
TEST_F(CopyTest, ReadThroughReadsTheDataAndAnswersWhatTheFileHolds) {
  const SparseSource sparse(scratch, "sparse");
  const std::string dense = pattern((3 << 20) + 5, 17);
  scratch.writeFile("dense", dense);
  const struct {
    const char* label;
    const char* source;
    std::uint64_t from;
    std::uint64_t count;
    std::uint64_t answer;
  } cases[] = {
      {"a dense file whole", "dense", 0, dense.size(), dense.size()},
      {"a small range", "dense", 5, 1000, 1000},
      {"a small range past the end", "dense", dense.size() - 10, 1000, 10},
      {"a large range past the end", "dense", 7, dense.size(), dense.size() - 7},
      {"from the end", "dense", dense.size(), 1 << 20, 0},
      {"a sparse file whole", "sparse", 0, sourceSize, sourceSize},
      {"from inside a hole", "sparse", 4096, sourceSize - 4096, sourceSize - 4096},
      {"ending inside a hole", "sparse", 0, 3 << 20, 3 << 20},
      {"past the end, which is a hole", "sparse", 100, sourceSize, sourceSize - 100},
  };
  const bool holes = scratch.holdsHoles();
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    File in(row.source, "rb");
    in.seek(123);
    const std::optional<std::uint64_t> before = bytesReadSoFar();
    EXPECT_EQ(buffer.readThrough(in.descriptor(), row.from, row.count, "no"), row.answer);
    const std::optional<std::uint64_t> after = bytesReadSoFar();
    EXPECT_EQ(lseek(in.descriptor(), 0, SEEK_CUR), 123);
    if (!before || !after) continue;
    const std::uint64_t read = *after - *before;
    if (std::string_view(row.source) == "dense") {
      EXPECT_GE(read, row.answer);
    } else if (holes) {
      // Whole blocks of data are found, and /proc/self/io itself was read.
      const std::uint64_t data = SparseSource::dataWithin(row.from, row.from + row.answer);
      EXPECT_GE(read, data);
      EXPECT_LE(read, data + (2 * std::size(SparseSource::stretches) + 1) * pageSize);
    }
  }
  const int directory = open(".", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  EXPECT_THAT([&] { buffer.readThrough(directory, 7, 10, "cannot read"); },
              testing::ThrowsMessage<ReadException>(
                  testing::StrEq("cannot read at offset 7 (Is a directory)")));
  close(directory);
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
