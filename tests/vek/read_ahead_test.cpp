// The readers ahead of the appender: what each makes of a name, in order,
// within its bounds.
#include "vek/read_ahead.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scratch.h"

namespace vek {
namespace {

using check::Scratch;
using Kind = ReadAhead::Outcome::Kind;

// Eight names give one case for each outcome, plus a name that comes twice. They are taken by
// rising index, and each answer is checked against the position in the list.
TEST(ReadAheadTest, TellsEachNameItsOutcomeInOrder) {
  Scratch scratch;
  scratch.writeFile("small", "bytes");
  scratch.writeFile("empty", "");
  // One byte over largestOnePiece is the smallest size that is opened but not read ahead; the next
  // test shows that exactly largestOnePiece still is.
  scratch.writeFile("large", std::string(largestOnePiece + 1, 'x'));
  scratch.writeFile("left", "never looked at");
  std::filesystem::create_directory(scratch.path("dir"));
  // Nobody writes to this FIFO, so a plain blocking open for reading would wait for ever.
  ASSERT_EQ(mkfifo(scratch.path("fifo").c_str(), 0644), 0);
  const std::vector<std::string> names = {
      scratch.path("small"), scratch.path("empty"), scratch.path("large"), scratch.path("dir"),
      scratch.path("fifo"),  scratch.path("gone"),  scratch.path("left"),  scratch.path("small")};
  std::vector<bool> leave(names.size());
  // The file at index 6 exists and is readable, so an untouched outcome there can come only from
  // this flag.
  leave[6] = true;
  ReadAhead ahead(names, leave, FileStatus{}, 4);
  ASSERT_GT(ahead.readers(), 0u);

  ReadAhead::Outcome small = ahead.take(0);
  ASSERT_EQ(small.kind, Kind::opened);
  EXPECT_TRUE(small.source.readAhead);
  EXPECT_EQ(std::string(small.source.bytes.begin(), small.source.bytes.end()), "bytes");
  EXPECT_FALSE(small.source.after.changedFrom(small.source.before));
  ReadAhead::Outcome empty = ahead.take(1);
  ASSERT_EQ(empty.kind, Kind::opened);
  EXPECT_TRUE(empty.source.bytes.empty());
  ReadAhead::Outcome large = ahead.take(2);
  ASSERT_EQ(large.kind, Kind::opened);
  EXPECT_FALSE(large.source.readAhead) << "a large source is streamed by the appender";
  EXPECT_EQ(ahead.take(3).kind, Kind::notFile);
  EXPECT_EQ(ahead.take(4).kind, Kind::notFile) << "a FIFO is never opened";
  ReadAhead::Outcome gone = ahead.take(5);
  EXPECT_EQ(gone.kind, Kind::failed);
  EXPECT_TRUE(gone.failure);
  EXPECT_EQ(ahead.take(6).kind, Kind::untouched);
  // The first name again, at index 7: outcomes belong to positions, so taking index 0 does not use
  // this one up.
  EXPECT_EQ(ahead.take(7).kind, Kind::opened);
}

// More bytes than the budget: while the appender takes nothing, the readers
// read as much as the budget holds and no more, and only open the rest.
TEST(ReadAheadTest, ReadsAheadWithinItsBudget) {
  Scratch scratch;
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    const std::string name = std::to_string(i);
    names.push_back(scratch.writeFile(name, std::string(largestOnePiece, 'y')));
  }
  ReadAhead ahead(names, std::vector<bool>(names.size()), FileStatus{}, 8);
  ASSERT_GT(ahead.readers(), 0u);
  // Integer division rounds down to whole files: a budget of 10 with pieces of 4 would give 8. The
  // 40 files must hold at least this much, or the loop below runs out of polls.
  const std::uint64_t fits = ReadAhead::readBudget / largestOnePiece * largestOnePiece;
  // Running out of polls, after ten seconds or more, fails nothing here; the check after the loop
  // reports it.
  for (int polls = 0; ahead.bytesAhead() < fits && polls < 10'000; ++polls) {
    ASSERT_LE(ahead.bytesAhead(), ReadAhead::readBudget);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ahead.bytesAhead(), fits);
  std::size_t read = 0;
  for (std::size_t i = 0; i < names.size(); ++i) {
    ReadAhead::Outcome outcome = ahead.take(i);
    ASSERT_EQ(outcome.kind, Kind::opened) << i;
    if (outcome.source.readAhead) {
      ++read;
      EXPECT_EQ(outcome.source.bytes.size(), largestOnePiece);
    }
  }
  // At least, not exactly: each take frees budget, so the readers may read further files while
  // this loop runs.
  EXPECT_GE(read, fits / largestOnePiece);
  EXPECT_EQ(ahead.bytesAhead(), 0u);
}

// A process allowed few descriptors reads nothing ahead: each name is left
// to the appender, which opens one source at a time.
TEST(ReadAheadTest, LeavesEverythingToTheAppenderWhenDescriptorsAreScarce) {
  Scratch scratch;
  const std::vector<std::string> names = {scratch.writeFile("a", "1"), scratch.writeFile("b", "2")};
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit few = saved;
  // Only the soft limit is lowered. The hard one stays, so the saved value can be set again
  // without privilege once the inner block has destroyed the readers.
  few.rlim_cur = 40;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
  {
    ReadAhead ahead(names, std::vector<bool>(names.size()), FileStatus{}, 8);
    EXPECT_EQ(ahead.readers(), 0u);
    EXPECT_EQ(ahead.take(0).kind, Kind::untouched);
    EXPECT_EQ(ahead.take(1).kind, Kind::untouched);
  }
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace vek
