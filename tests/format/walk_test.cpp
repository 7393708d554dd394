// The walk's count of records, which sizes the index before the walk: a
// table of archives, each counted as far as a walk of it goes. The walk
// itself is tested through the archive that runs it (tests/vek/).
#include "format/walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "format/format.h"
#include "tests/support/format.h"
#include "tests/support/scratch.h"

namespace vek {
namespace {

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

}  // namespace
}  // namespace vek
