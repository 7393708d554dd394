// Entry names as unvek meets them: the path each one plans below the target
// directory or the reason it is refused, and the text that shows it.
#include "unvek/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vek::escapeName;
using vek::planPath;

// Built so that a NUL byte or a long run stays part of the name.
std::string bytes(const char* text, std::size_t size) { return std::string(text, size); }

// The two lengths stand on either side of the limit, which counts one component and not the whole
// name: "d/" + longest is 257 bytes long and still taken, while the 256 bytes of the next constant
// are refused even with a directory before them and a file below.
const std::string longest(255, 'c');
const std::string tooLong(256, 'c');

// Rows are filled by position, so the order of the fields matters. A row for a taken name may stop
// after its components; one for a refused name has to spell out `{}` and `false` to reach the
// refusal.
struct PlanCase {
  const char* label;  // the rule the row exercises
  std::string name;
  std::vector<std::string> components;  // for a name that is taken
  bool strippedSlash = false;           // for a name that is taken
  std::string refusal = "";             // empty: the name is taken
};

// Some rows pin which reason wins when several apply: a NUL byte anywhere comes first, then the
// first offending component, so tooLong + "/.." reports the length. "//" has nothing left without
// its slashes, whereas "/././/" still has dots, and so gets the other message.
TEST(PlanPath, FollowsTheRuleOfEveryCase) {
  const std::string dotDot = "it has a `..' component";
  const std::string overLong = "a component of it is longer than 255 bytes";
  const PlanCase cases[] = {
      {"one component", "a", {"a"}},
      {"directories on the way", "sub/deeper/b", {"sub", "deeper", "b"}},
      {"a leading slash is removed", "/abs/x", {"abs", "x"}, true},
      {"so are several", "///y", {"y"}, true},
      {"empty components are dropped", "a//b", {"a", "b"}},
      {"so is a trailing slash", "a/b/", {"a", "b"}},
      {"and every \".\"", "./a/./b/.", {"a", "b"}},
      {"a dot that begins a name is no \".\"", ".hidden/.x", {".hidden", ".x"}},
      {"dots that are no \"..\"", "..a/b../...", {"..a", "b..", "..."}},
      {"the longest component", "d/" + longest, {"d", longest}},
      {"bytes that are not UTF-8 are no reason to refuse", "\xFF/\x1B[2J", {"\xFF", "\x1B[2J"}},

      {"empty", "", {}, false, "it is empty once the leading `/' is removed"},
      {"slashes alone", "//", {}, false, "it is empty once the leading `/' is removed"},
      {"\".\" alone", ".", {}, false, "it names no file"},
      {"\".\" and slashes", "/././/", {}, false, "it names no file"},
      {"\"..\" alone", "..", {}, false, dotDot},
      {"\"..\" at the start", "../up", {}, false, dotDot},
      {"\"..\" inside", "a/../b", {}, false, dotDot},
      {"\"..\" at the end", "a/..", {}, false, dotDot},
      {"\"..\" after a leading slash", "/../etc/passwd", {}, false, dotDot},
      {"a NUL byte", bytes("a\0b", 3), {}, false, "it holds a NUL byte"},
      {"a NUL byte is told before \"..\"", bytes("../\0", 4), {}, false, "it holds a NUL byte"},
      {"a component one byte too long", tooLong, {}, false, overLong},
      {"... below a directory", "d/" + tooLong + "/e", {}, false, overLong},
      {"components are judged in order", tooLong + "/..", {}, false, overLong},
  };
  for (const PlanCase& row : cases) {
    const vek::PathPlan plan = planPath(row.name);
    // Checked for taken names too, where the expected text is empty, so a name refused by mistake
    // shows its reason here.
    EXPECT_EQ(plan.refusal, row.refusal) << row.label;
    // What a refused plan holds in its other fields is left open.
    if (!row.refusal.empty()) continue;
    EXPECT_EQ(plan.components, row.components) << row.label;
    // The flag tells that slashes were removed, not how many: "/abs/x" and "///y" both expect
    // true.
    EXPECT_EQ(plan.strippedSlash, row.strippedSlash) << row.label;
  }
}

struct EscapeCase {
  const char* label;  // the rule the row exercises
  std::string name;
  std::string shown;
};

TEST(EscapeName, FollowsTheRuleOfEveryCase) {
  // A hex escape in a literal takes in every hex digit that follows, so a name with "2J" after
  // \x9B is written as two adjacent literals. New rows need the same split before 0-9, a-f or A-F.
  const EscapeCase cases[] = {
      {"plain ASCII stays", "plain.txt", "plain.txt"},
      {"a space stays", "sp ace", "sp ace"},
      {"an empty name", "", ""},
      {"a backslash is doubled", "back\\slash", "back\\\\slash"},
      {"the short escapes", "\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r"},
      {"other control bytes in octal", "\x01\x1B[31m\x1F", "\\001\\033[31m\\037"},
      {"a NUL byte", bytes("a\0b", 3), "a\\000b"},
      {"DEL", "del\x7F", "del\\177"},
      {"well-formed UTF-8 stays", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"the first C1 control", "\xC2\x80", "\\302\\200"},
      {"CSI and the last C1 control",
       "csi\xC2\x9B"
       "2J\xC2\x9F",
       "csi\\302\\2332J\\302\\237"},
      {"no-break space, just past the C1 controls, stays", "\xC2\xA0", "\xC2\xA0"},
      {"a byte that never begins UTF-8", "bad\xFF\xFE", "bad\\377\\376"},
      {"a stray continuation byte", "\x80x", "\\200x"},
      {"a sequence cut short at the end", "cut\xE2\x82", "cut\\342\\202"},
      {"a sequence cut short by ASCII", "\xE2\x82z", "\\342\\202z"},
      {"an overlong encoding", "\xC0\xAF", "\\300\\257"},
      {"an encoded surrogate", "\xED\xA0\x80", "\\355\\240\\200"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\\364\\220\\200\\200"},
      {"a well-formed character after an ill-formed byte", "\xFF\xC3\xA9", "\\377\xC3\xA9"},
      {"a right-to-left override (Cf)", "a\xE2\x80\xAEtxt.exe", "a\\u{202E}txt.exe"},
      {"the isolates U+2066 and U+2069", "\xE2\x81\xA6x\xE2\x81\xA9", "\\u{2066}x\\u{2069}"},
      {"the Arabic letter mark", "\xD8\x9C", "\\u{061C}"},
      {"a zero-width space and a byte order mark", "\xE2\x80\x8B\xEF\xBB\xBF",
       "\\u{200B}\\u{FEFF}"},
      {"the line and paragraph separators (Zl, Zp)", "\xE2\x80\xA8\xE2\x80\xA9",
       "\\u{2028}\\u{2029}"},
      {"a format character past the first plane", "\xF3\xA0\x80\x81", "\\u{E0001}"},
      {"a written \\u stays apart from the escape: its backslash is doubled", "\\u{202E}",
       "\\\\u{202E}"},
  };
  for (const EscapeCase& row : cases) {
    EXPECT_EQ(escapeName(row.name), row.shown) << row.label;
  }
}

// Paths that some file system takes for one fold alike; others stay apart,
// and bytes that are not UTF-8 stay as they are, component by component.
TEST(FoldedPath, FoldsWhatCaseInsensitiveFileSystemsFold) {
  // Folding may change the length, as the Kelvin sign goes from three bytes to one, so offsets
  // into a path do not carry over to its folded form. In "A/B\xFF" only the ill-formed component
  // keeps its capital.
  const struct {
    const char* label;
    std::string path;
    std::string folded;
  } cases[] = {
      {"ASCII letters", "Dir/NAME.Txt", "dir/name.txt"},
      {"a letter beyond ASCII", "\xC3\x89t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
      {"a decomposed letter is composed", "e\xCC\x81", "\xC3\xA9"},
      {"a sharp s folds to ss",
       "Stra\xC3\x9F"
       "e",
       "strasse"},
      {"the Kelvin sign is a k", "\xE2\x84\xAA", "k"},
      {"a zero-width joiner is ignored",
       "a\xE2\x80\x8D"
       "b",
       "ab"},
      {"a component that is not UTF-8 stays as it is", "A/B\xFF", "a/B\xFF"},
      {"digits and punctuation stay", "1-2_3.4", "1-2_3.4"},
  };
  for (const auto& row : cases) EXPECT_EQ(vek::foldedPath(row.path), row.folded) << row.label;
  EXPECT_NE(vek::foldedPath("a/b"), vek::foldedPath("a/c"));
  // The slash has to survive folding, or a file "ab" would collide with a file "b" in directory
  // "a".
  EXPECT_NE(vek::foldedPath("ab"), vek::foldedPath("a/b"));
}

TEST(QuotedName, QuotesTheEscapedName) {
  // The newline comes out as a backslash and an "n", which keeps a quoted name on one line of a
  // message.
  EXPECT_EQ(vek::quotedName("new\nline"), "`new\\nline'");
  EXPECT_EQ(vek::quotedName(""), "`'");
}

}  // namespace
