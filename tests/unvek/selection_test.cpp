// Patterns match as fnmatch(3) with no flags matches, without its
// backtracking; NAMEs select an entry and what lies below it.
#include "unvek/selection.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace vek {
namespace {

// Random patterns and names over a few bytes that matter, held to fnmatch.
TEST(MatchesPattern, AgreesWithFnmatch) {
  const std::string patternBytes = "ab/*?[]!-\\";
  const std::string nameBytes = "ab/-]!";
  std::mt19937 random(2027);
  const auto draw = [&](const std::string& from, std::size_t most) {
    std::string text(std::uniform_int_distribution<std::size_t>(0, most)(random), ' ');
    for (char& byte : text) {
      byte = from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
    }
    return text;
  };
  for (int round = 0; round < 200000; ++round) {
    const std::string pattern = draw(patternBytes, 6);
    const std::string name = draw(nameBytes, 6);
    EXPECT_EQ(matchesPattern(pattern, name), fnmatch(pattern.c_str(), name.c_str(), 0) == 0)
        << "pattern " << pattern << ", name " << name;
    if (HasFailure()) return;
  }
}

// Many stars against a long name that almost matches: a backtracking match
// takes time that grows as a power of the name's length; this one stays
// within the pattern's length times the name's, which a count of the
// states visited cannot show, so the call only has to return.
TEST(MatchesPattern, TakesNoExponentialTime) {
  const std::string name(4000, 'a');
  EXPECT_FALSE(matchesPattern("*a*a*a*a*a*a*a*a*a*a*b", name));
  EXPECT_TRUE(matchesPattern("*a*a*a*a*a*a*a*a*a*a*", name));
}

TEST(Selection, TakesNamesDirectoriesAndPatternsLessExclusions) {
  Selection selection({"include", "lib/", "*.txt", "gone", "none*"}, {"include/private"}, true);
  EXPECT_TRUE(selection.selects("include"));
  EXPECT_TRUE(selection.selects("include/a.h"));
  EXPECT_FALSE(selection.selects("includes/a.h"));
  EXPECT_FALSE(selection.selects("include/private/key"));
  EXPECT_TRUE(selection.selects("include/privately"));
  EXPECT_TRUE(selection.selects("lib/x/y"));
  EXPECT_TRUE(selection.selects("doc/a.txt"));
  EXPECT_FALSE(selection.selects("top"));
  const auto unmatched = selection.unmatched();
  ASSERT_EQ(unmatched.size(), 2u);
  EXPECT_EQ(unmatched[0].text, "gone");
  EXPECT_FALSE(unmatched[0].pattern);
  EXPECT_EQ(unmatched[1].text, "none*");
  EXPECT_TRUE(unmatched[1].pattern);
  EXPECT_TRUE(Selection({}, {}, true).selects("anything"));
  EXPECT_FALSE(Selection({}, {"lib/"}, true).selects("lib/x"));
  EXPECT_TRUE(Selection({}, {"lib/"}, true).selects("library"));
  EXPECT_TRUE(Selection({"a*"}, {}, false).selects("a*"));
  EXPECT_FALSE(Selection({"a*"}, {}, false).selects("ab"));
}

}  // namespace
}  // namespace vek
