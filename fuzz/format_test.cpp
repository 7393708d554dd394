// The reader that the fuzz oracles trust, tests/support/format.h, pinned on a
// table of files worked out by hand: an oracle that shares a mistake with vek
// would pass it, so the reader's own judgement of a tail is checked here.
#include "tests/support/format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vek::check {
namespace {

// `vek -c A B C` of files holding "hello world", "bb" and "ccc": A's record
// at 3, B's at 27, C's at 42, the file 58 bytes long.
std::string threeEntries() { return archive({{"A", "hello world"}, {"B", "bb"}, {"C", "ccc"}}); }

// `bytes` with the 8-byte data size of the record at `at` set to `size`.
std::string withDataSize(std::string bytes, std::size_t at, std::uint64_t size) {
  bytes.replace(at + 4, 8, record(0, size).substr(4));
  return bytes;
}

// A file whose first entry's data hold a whole record, of an entry that would
// run from inside that data to the end of the file, then one more whole entry
// and a cut name.
std::string chainBeforeTheLastRecord() {
  std::string bytes(signature);
  appendEntry(bytes, "P", record(1, 28) + "f");
  appendEntry(bytes, "Q", "q");
  return bytes + record(5, 100) + "ab";
}

struct Row {
  const char* label;
  std::string bytes;
  Tail tail;
  std::uint64_t end;
  std::size_t entries;
  std::string finding;
  std::optional<std::uint64_t> resume;
  bool unfinishedEntry;
};

TEST(FormatReader, JudgesATailByTheWholeEntriesThatFollowIt) {
  const std::string whole = threeEntries();
  const std::string interrupted = "what an interrupted append leaves, but whole entries follow it";
  const std::string runsOver = "an entry whose data size runs over whole entries";
  const std::vector<Row> rows = {
      {"whole entries to the end", whole, Tail::none, 58, 3, "", std::nullopt, false},
      // Entries stored as an entry's data are only data.
      {"an archive as an entry's data", archive({{"A", whole.substr(3)}}), Tail::none, 71, 1, "",
       std::nullopt, false},
      {"a cut inside C's data", whole.substr(0, 56), Tail::unfinished, 42, 2, "", std::nullopt,
       true},
      // Step 4: A's size raised from 11 to 65547, at byte 9, reads as a cut
      // one-piece write, but B and C run whole from 27 to the end.
      {"A's size raised past the end", withDataSize(whole, 3, 65547), Tail::damage, 3, 0,
       interrupted, 27, false},
      // Step 3: A's size raised from 11 to 41 keeps A whole, ending inside C's
      // data, so B and C begin inside the last whole entry.
      {"A's size raised over B", withDataSize(whole, 3, 41), Tail::damage, 3, 0, runsOver, 27,
       false},
      // Step 3 where the tail is damage of its own: B's size raised from 2
      // to 3 ends B inside C's record, where the walk reads a name length of
      // 3 << 24; C still runs whole from 42 to the end.
      {"B's size raised into C's record", withDataSize(whole, 27, 3), Tail::damage, 27, 1, runsOver,
       42, false},
      // B's size lowered from 2 to 1: the walk stops one byte before C, and
      // B, which ends before C begins, is taken for intact.
      {"B's size lowered by one", withDataSize(whole, 27, 1), Tail::damage, 41, 2, interrupted, 42,
       false},
      // Damage stays where the walk found it; whole entries after it are named.
      {"B's name length zeroed", whole.substr(0, 27) + std::string(4, '\0') + whole.substr(31),
       Tail::damage, 27, 1, "a record with an empty name", 42, false},
      // The search begins past the last whole record: a chain that begins in
      // an earlier entry's data does not count.
      {"a chain from before the last whole record", chainBeforeTheLastRecord(), Tail::unfinished,
       43, 2, "", std::nullopt, false},
  };
  for (const Row& row : rows) {
    const Walk found = walk(row.bytes);
    EXPECT_TRUE(found.archive) << row.label;
    EXPECT_EQ(found.tail, row.tail) << row.label;
    EXPECT_EQ(found.end, row.end) << row.label;
    EXPECT_EQ(found.entries.size(), row.entries) << row.label;
    EXPECT_EQ(found.finding, row.finding) << row.label;
    EXPECT_EQ(found.resume, row.resume) << row.label;
    EXPECT_EQ(found.unfinishedEntry.has_value(), row.unfinishedEntry) << row.label;
  }
}

TEST(FormatReader, SaysWhatVekSaysOfATail) {
  const Walk raised = walk(withDataSize(threeEntries(), 3, 65547));
  EXPECT_EQ(damageMessage("o.vek", raised),
            "File `o.vek' is damaged at offset 3: what an interrupted append leaves, but whole "
            "entries follow it; no whole entry precedes it; whole entries run from offset 27 to "
            "the end of the file (unvek --salvage recovers them)");
  const Walk cut = walk(threeEntries().substr(0, 56));
  EXPECT_EQ(unfinishedWarning("o.vek", cut),
            "vek: `o.vek' ends in an unfinished append: the next append cuts 14 bytes at offset "
            "42\n");
  EXPECT_EQ(cutWarning("o.vek", cut),
            "vek: `o.vek' ended in an unfinished append: cut 14 bytes at offset 42\n");
}

}  // namespace
}  // namespace vek::check
