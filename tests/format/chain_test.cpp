// The search for whole entries past the walk's end, which tells damage from a
// cut and where unvek --salvage resumes: a table of small files, and its bound
// held by counting its work on files shaped to make a search grow: bytes read
// at most twice the file's size, and at most one step per byte; holes not read.
#include "format/chain.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "tests/support/format.h"
#include "tests/support/scratch.h"
#include "vek/archive.h"

namespace {

using vek::check::entry;
using vek::check::record;
using vek::check::Scratch;

// An open descriptor of a file in the scratch directory, closed when it goes.
class Opened {
 public:
  explicit Opened(const std::string& path) : _fd(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Opened() {
    if (_fd >= 0) close(_fd);
  }
  Opened(const Opened&) = delete;
  Opened& operator=(const Opened&) = delete;
  int get() const { return _fd; }

 private:
  int _fd;
};

// "vek", a record of an empty name (the walk stops at offset 3), then copies
// of a record of a one-byte name and 13 data bytes with its name, 13 bytes
// each: every copy begins an entry that ends two copies on, so the copies
// hold two chains, interleaved, that the search follows side by side. After
// them `end`: with a damaged record neither chain ends where a chain may;
// with nothing, the chain of the first copy ends at the end of the file, when
// the copies are even.
std::string interleavedChains(std::uint64_t size, const std::string& end) {
  std::string bytes = "vek" + std::string(11, '\0') + '\x01';
  const std::string copy = record(1, 13) + "x";
  const std::uint64_t copies = (size - bytes.size() - end.size()) / copy.size() / 2 * 2;
  bytes.reserve(size);
  for (std::uint64_t i = 0; i < copies; ++i) bytes += copy;
  return bytes + end;
}

// Records of a name longer than any path, 13 bytes apart: damage, where
// neither of two chains a copy apart may end.
const std::string damagedEnd = record(5000, 0) + "x" + record(5000, 0) + "junk";

TEST(Chain, FollowsInterleavedChainsInOnePass) {
  for (const std::uint64_t size : {std::uint64_t{2} << 20, std::uint64_t{8} << 20}) {
    for (const auto& [end, start] :
         {std::pair<std::string, std::optional<std::uint64_t>>{damagedEnd, std::nullopt},
          {"", 15}}) {
      SCOPED_TRACE(std::to_string(size) + " bytes ending in " + std::to_string(end.size()));
      Scratch scratch;
      const std::string bytes = interleavedChains(size, end);
      const std::string path = scratch.writeFile("o.vek", bytes);
      const Opened file(path);
      ASSERT_GE(file.get(), 0);
      const vek::ChainSearch search = vek::findChain(file.get(), path, 4, bytes.size());
      EXPECT_EQ(search.start, start);
      EXPECT_FALSE(search.overflowed);
      EXPECT_LE(search.bytesRead, 2 * bytes.size());
      EXPECT_LE(search.steps, bytes.size());
    }
  }
}

// A file of 1 GiB that is a hole but for a record at its start and a few
// bytes at its end: the search reads next to nothing, whether the end holds a
// whole entry or not.
TEST(Chain, SkipsHoles) {
  constexpr std::uint64_t size = std::uint64_t{1} << 30;
  for (const auto& [end, found] :
       {std::pair<std::string, bool>{damagedEnd, false}, {entry("end", "!"), true}}) {
    SCOPED_TRACE(found ? "a whole entry at the end" : "damage at the end");
    Scratch scratch;
    if (!scratch.holdsHoles()) GTEST_SKIP() << "the scratch file system keeps no holes";
    const std::string head = "vek" + record(3, std::uint64_t{1} << 40) + "abc";
    const std::string path = scratch.writeSparseFile("o.vek", size, {{0, head}});
    {
      const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size - end.size())), 0);
      ASSERT_EQ(pwrite(fd, end.data(), end.size(), static_cast<off_t>(size - end.size())),
                static_cast<ssize_t>(end.size()));
      close(fd);
    }
    const Opened file(path);
    const vek::ChainSearch search = vek::findChain(file.get(), path, 4, size);
    EXPECT_EQ(search.start, found ? std::optional<std::uint64_t>(size - end.size()) : std::nullopt);
    EXPECT_LT(search.bytesRead, std::uint64_t{4} << 20);
    EXPECT_LT(search.steps, std::uint64_t{4} << 20);
  }
}

// Where the first chain begins, searched from `from`, that ends at the end of
// the file or where what an interrupted append leaves begins.
TEST(Chain, FindsTheFirstChainToTheEnd) {
  const std::string a = entry("a", "12345");  // 18 bytes
  const std::string b = entry("b", "");       // 13 bytes
  struct Row {
    const char* label;
    std::string bytes;
    std::uint64_t from;
    std::optional<std::uint64_t> start;
    std::uint64_t past = 0;  // where the walk ended
  };
  const Row rows[] = {
      {"whole entries from the start", "vek" + a + b, 3, 3},
      {"from past the first entry", "vek" + a + b, 4, 21},
      {"junk, then whole entries", "vek" + std::string("junk") + a + b, 4, 7},
      {"whole entries, then a record cut short", "vek" + a + b + "!", 3, 3},
      {"whole entries, then a name cut short", "vek" + a + b + record(4, 0) + "ab", 3, 3},
      {"whole entries, then an entry cut in its data", "vek" + a + b + record(1, 9) + "cd", 3, 3},
      {"whole entries, then zeros", "vek" + a + b + std::string(40, '\0'), 3, 3},
      {"whole entries, then damage", "vek" + a + b + damagedEnd, 3, std::nullopt},
      {"whole entries, then a cut name that holds a NUL",
       "vek" + a + b + record(4, 0) + std::string("a\0", 2), 3, std::nullopt},
      {"a name that holds a NUL is no entry", "vek" + entry(std::string("a\0", 2), "") + b, 3, 17},
      {"a chain that ends where the walk did loses nothing to a cut", "vek" + a + b + "!", 3,
       std::nullopt, 34},
      {"an entry stored in another's data", "vek" + entry("c", b) + b, 4, 16},
      {"a record too short for its name", "vek" + record(5, 0) + "ab", 3, std::nullopt},
      {"nothing past the start", "vek", 3, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Scratch scratch;
    const std::string path = scratch.writeFile("o.vek", row.bytes);
    const Opened fd(path);
    const vek::ChainSearch found = vek::findChain(fd.get(), path, row.from, row.bytes.size(),
                                                  vek::ChainEnds{.past = row.past});
    EXPECT_EQ(found.start, row.start);
    EXPECT_FALSE(found.overflowed);
  }
}

// More chains than it follows at once: the search says so, rather than miss
// one in silence, and the walk then takes an unfinished-looking tail for damage.
TEST(Chain, SaysWhenItCannotFollowEveryChain) {
  // Records of a one-byte name whose data run far past all of them, each to
  // a place of its own, none a record, none the end of the file.
  const std::uint64_t count = vek::chainsFollowed + 10;
  const std::uint64_t span = count * 13;
  std::string bytes = "vek" + record(1, UINT64_MAX) + "u";
  const std::uint64_t first = bytes.size();
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t at = first + i * 13;
    bytes += record(1, span - (at - first) - 13 + i + 1) + "x";
  }
  bytes += std::string(2 * count + 100, '\xFF');
  Scratch scratch;
  const std::string path = scratch.writeFile("o.vek", bytes);
  const Opened fd(path);
  const vek::ChainSearch found = vek::findChain(fd.get(), path, 4, bytes.size());
  EXPECT_FALSE(found.start.has_value());
  EXPECT_TRUE(found.overflowed);
  try {
    vek::Archive archive(path, vek::Operation::readOnly);
    ADD_FAILURE() << "the archive was opened";
  } catch (const vek::Exception& failure) {
    EXPECT_EQ(failure.message(),
              "File `" + path +
                  "' is damaged at offset 3: what an interrupted append leaves, but too many "
                  "entries may follow it to tell; no whole entry precedes it");
  }
}

}  // namespace
