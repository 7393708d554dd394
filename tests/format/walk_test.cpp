// The walk's count of records, which sizes the index before the walk, and
// what the walk yields: only entries a reader may believe. The tail's
// verdict is tested further through the archive that runs it (tests/vek/).
#include "format/walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

#include "format/format.h"
#include "io/file.h"
#include "tests/support/format.h"
#include "tests/support/scratch.h"

namespace vek {
namespace {

using check::entry;
using check::record;

// The count that sizes the index: every record up to what ends a walk, a
// large entry's data passed over, not read.
TEST(CountRecordsTest, CountsWhatAWalkMeets) {
  check::Scratch scratch;
  const std::string whole =
      check::archive({{"a", "1"}, {"big", std::string(300000, 'b')}, {"c", ""}});
  const struct {
    const char* label;
    std::string bytes;
    std::uint64_t count;
  } rows[] = {
      {"whole entries", whole, 3},
      {"none", "vek", 0},
      {"a marked record ends the count", whole + check::record(1, marked(1)) + "x1", 3},
      {"so does a record whose entry runs past the end", whole + check::record(1, 5) + "x", 3},
      {"and a cut record", whole + "\x01\x00", 3},
  };
  for (const auto& row : rows) {
    scratch.writeFile("o.vek", row.bytes);
    const int fd = open(scratch.path("o.vek").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(countRecords(fd, 3, row.bytes.size()), row.count) << row.label;
    close(fd);
  }
}

// The walk yields an entry only once it is trusted: once the next record is
// a whole entry's or the tail is judged. One whose size the judgement finds
// wrong never comes out, is never counted, and the tail begins at its
// record, where the last trusted entry ends.
TEST(WalkTest, YieldsAndCountsOnlyTrustedEntries) {
  check::Scratch scratch;
  // Records at 3, 23 and 46; 65 bytes in all.
  const std::string three =
      check::archive({{"first", "1st"}, {"middle", "data!"}, {"last", "end"}});
  const std::string named = three.substr(0, 23) + '\x07' + three.substr(24);
  const std::string lowered = three.substr(0, 27) + '\x01' + three.substr(28);
  // The size of A raised so that it ends inside the data of B, on bytes that
  // read as a run's marked record; B begins inside A and runs, with c, to the end.
  const std::string raised = three.substr(0, 23) + record(1, 19) + "A" + "aaaa" +
                             entry("B", "bb" + record(1, marked(100)) + "z") + entry("c", "3");
  // Bytes another writer added after "a", in which whole entries begin
  // inside the data of "a" and run to the end.
  const std::string over = "vek" + entry("a", "1") + std::string(11, '\0') + std::string(49, 'o');
  // How a row walks: from where, after which entries, judging how, to where
  // (0: the end of the file).
  struct Setup {
    std::uint64_t from = 3;
    EntriesBefore before{};
    std::optional<Walk::Judging> judging{};  // else a walk resumed after `before`
    std::uint64_t size = 0;
  };
  const Walk::Judging beforeChain = Walk::Judging::byShapeBeforeChain;
  const struct {
    const char* label;
    std::string bytes;
    Setup setup;
    // The names yielded, how many entries are trusted, the tail (which
    // begins where the last trusted entry ends), and the last trusted record.
    std::string found;
  } rows[] = {
      {"a whole archive",
       three,
       {},
       "first middle last; 3 trusted; none at 65, walked to 65, search from 58; last record 46"},
      // The middle entry's name one byte longer: "last" begins inside it.
      {"a size found wrong by the entries in it",
       named,
       {},
       "first; 1 trusted; damaged at 23, walked to 47, search from 24; last record 3"},
      // The middle entry's size lowered: it ends before "last" begins, so the
      // walk stops in its data and it stays trusted.
      {"a size lowered, its entry trusted",
       lowered,
       {},
       "first middle; 2 trusted; damaged at 42, walked to 42, search from 35; last record 23"},
      {"a size found wrong at a mark",
       raised,
       {},
       "first; 1 trusted; damaged at 23, walked to 55, search from 24; last record 3"},
      {"the same, judged by its shape",
       raised,
       {.judging = Walk::Judging::byShape},
       "first A; 2 trusted; unfinished at 55, walked to 55, search from 35; last record 23"},
      {"a stretch that stops 12 bytes short of a chain",
       three,
       {.judging = beforeChain, .size = 58},
       "first; 1 trusted; damaged at 23, walked to 46, search from 24; last record 3"},
      {"one that stops 13 bytes short",
       three,
       {.judging = beforeChain, .size = 59},
       "first middle; 2 trusted; unfinished at 46, walked to 46, search from 35; last record 23"},
      {"a walk resumed after two entries",
       three,
       {.from = 46, .before = {2, 23}},
       "last; 3 trusted; none at 65, walked to 65, search from 58; last record 46"},
      // Where the record of the entry before "a" begins is not the walk's to know.
      {"the entry before the walk found wrong",
       over,
       {.from = 17, .before = {1, 3}},
       "; 0 trusted; damaged at 3, walked to 17, search from 4; last record none"},
      {"so found by a walk of the whole file",
       over,
       {},
       "; 0 trusted; damaged at 3, walked to 17, search from 4; last record none"},
  };
  const auto kindName = [](Tail::Kind kind) {
    return kind == Tail::Kind::none         ? "none"
           : kind == Tail::Kind::unfinished ? "unfinished"
                                            : "damaged";
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    scratch.writeFile("o.vek", row.bytes);
    File file(scratch.path("o.vek"), "rb");
    const Setup& setup = row.setup;
    const std::uint64_t size = setup.size == 0 ? row.bytes.size() : setup.size;
    Walk walk = setup.judging ? Walk(file, setup.from, size, *setup.judging)
                              : Walk(file, setup.from, size, setup.before);
    std::string found;
    std::uint64_t yielded = 0;
    Entry entry;
    while (walk.next(entry)) {
      found += (yielded++ == 0 ? "" : " ") + entry.name;
      EXPECT_EQ(walk.count(), setup.before.count + yielded);
      EXPECT_EQ(walk.end(), entry.end());
      EXPECT_EQ(walk.lastRecord(), entry.offset);
    }
    const Tail& tail = walk.tail();
    found += "; " + std::to_string(walk.count()) + " trusted; " + kindName(tail.kind) + " at " +
             std::to_string(tail.offset) + ", walked to " + std::to_string(tail.walkedTo) +
             ", search from " + std::to_string(tail.searchFrom) + "; last record " +
             (walk.lastRecord() ? std::to_string(*walk.lastRecord()) : "none");
    EXPECT_EQ(found, row.found);
    EXPECT_EQ(walk.end(), tail.offset);
    EXPECT_EQ(tail.length, size - tail.offset);
    // Once ended, the walk stays so.
    EXPECT_FALSE(walk.next(entry));
  }
}

}  // namespace
}  // namespace vek
