/*
 * Checks which options the parser takes, what it writes to their targets and what it leaves in the
 * argument list. A table of command lines goes through parseCommandLine, the archiver's own entry,
 * and shorter tests call parseOptions with chosen ParserSettings and tables that pair names with
 * pointers to targets. Both calls edit the argument vector in place and write as they go, so every
 * parse starts from a fresh vector, and what was recognized before a failure stays set. Failures
 * are compared by exact text, and in the table also by kind and by the source file they name.
 */
#include "cli/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "vek/command_line.h"

namespace {

using testing::AllOf;
using testing::Property;
using testing::StrEq;
using testing::Throws;
using testing::ThrowsMessage;

using Arguments = std::vector<std::string>;

// The archiver's settings of one run, as they stand before parsing.
using RunSettings = vek::CommandLine;

// Parses the way the archiver does, through its own command line.
void parseLikeTheArchiver(Arguments& arguments, RunSettings& run) {
  vek::parseCommandLine(arguments, run);
}

// A failure of the given kind and text, raised by the parser itself.
testing::Matcher<const vek::Exception&> failure(const char* kind, const char* message) {
  // The first string of each Property only labels a mismatch; StrEq compares what the accessor
  // returns, by content and not by pointer. The file check ties the expected failures, the
  // ill-formed UTF-8 ones included, to cli/options.cpp, so raising one of them from another source
  // file fails its row.
  return AllOf(Property("kindName", &vek::Exception::kindName, StrEq(kind)),
               Property("message", &vek::Exception::message, StrEq(message)),
               Property("file", &vek::Exception::file, StrEq("cli/options.cpp")));
}

// Rows fill this with designated initializers, which must follow the order of the members here, so
// moving a member means reordering the rows that name it. A row states only what differs from the
// defaults: an untouched `output` must still read o.vek after the parse.
struct Case {
  const char* label;  // the rule the row exercises
  Arguments arguments;
  // The settings after the parse, also when it fails: they show how far it got.
  std::string output = "o.vek";
  // False is a check too: for -c followed by a bare -O the row expects it to stay false, because
  // the failure over -O comes before -c is recognized.
  bool compress = false;
  bool decompress = false;
  bool help = false;
  Arguments remaining = {};       // checked only when the parse succeeds
  // The name the exception reports for itself. The table catches by the base type, which takes the
  // derived one too, so this text is what tells an ill-formed sequence from an ordinary refusal.
  const char* kind = nullptr;     // nullptr: the parse succeeds
  // Needed whenever `kind` is set, since the matcher builds a string from it; on a successful row
  // it is not read.
  const char* message = nullptr;  // the exact text of the failure
};

constexpr const char* plainKind = "Exception";
constexpr const char* unicodeKind = "UnicodeException";
constexpr const char* badUtf8 = "invalid UTF-8 sequence";

// The rows hold the order of the parser's work. Each option is looked for in a walk of its own,
// the output option ahead of compress, and a last walk then rejects what still looks like an
// option. So -x before a bare -o reports the value that -o lacks, not -x, and -oc gives the output
// the value -c before compress can claim it. A -- ends the walks unless an option takes it as its
// value: in -o -- -c f the output becomes -- and -c still sets compress.
TEST(ParseOptions, FollowsTheRuleOfEveryCase) {
  // A single-dash argument that is not taken as a value is split into one piece for each UTF-8
  // character. For -ofile the pieces are -o, -f, -i, -l and -e: the output takes -f, and -i is the
  // first one left to be rejected. For -c-d the middle piece is --, so -d and the f after it
  // remain as arguments. Taken as the value of -o, a dash and the byte 0xFF pass unread, though
  // the same bytes standing alone fail to decode.
  const Case cases[] = {
      {.label = "no arguments leave the settings as they were",
       .arguments = {"vek"},
       .remaining = {"vek"}},
      {.label = "a flag alone", .arguments = {"vek", "-c"}, .compress = true, .remaining = {"vek"}},
      {.label = "the other flag alone",
       .arguments = {"vek", "-d"},
       .decompress = true,
       .remaining = {"vek"}},
      {.label = "two flags apart",
       .arguments = {"vek", "-c", "-d", "f"},
       .compress = true,
       .decompress = true,
       .remaining = {"vek", "f"}},
      {.label = "a bundle of two flags",
       .arguments = {"vek", "-cd", "f"},
       .compress = true,
       .decompress = true,
       .remaining = {"vek", "f"}},
      {.label = "a bundle's order does not matter",
       .arguments = {"vek", "-dc", "f"},
       .compress = true,
       .decompress = true,
       .remaining = {"vek", "f"}},
      {.label = "help and a mode together",
       .arguments = {"vek", "-h", "-c", "f"},
       .compress = true,
       .help = true,
       .remaining = {"vek", "f"}},
      {.label = "options may follow file arguments",
       .arguments = {"vek", "f", "-c", "g"},
       .compress = true,
       .remaining = {"vek", "f", "g"}},
      {.label = "element 0 is never examined, even when it looks like options",
       .arguments = {"-ofile", "-c"},
       .compress = true,
       .remaining = {"-ofile"}},
      {.label = "an empty argument is passed over and stays",
       .arguments = {"vek", "", "-c", ""},
       .compress = true,
       .remaining = {"vek", "", ""}},
      {.label = "an empty list has no program name",
       .arguments = {},
       .kind = plainKind,
       .message = "Invalid arguments string passed: program name missing"},

      // Unrecognised options and the order of failures.
      {.label = "the final walk rejects what no option consumed",
       .arguments = {"vek", "-h", "-x"},
       .help = true,
       .kind = plainKind,
       .message = "Unrecognized option -x"},
      {.label = "an unknown long option",
       .arguments = {"vek", "--verbose", "f"},
       .kind = plainKind,
       .message = "Unrecognized option --verbose"},
      {.label = "the option walks fail before the final walk",
       .arguments = {"vek", "-x", "-o"},
       .kind = plainKind,
       .message = "Missing value for argument -o."},
      {.label = "an ill-formed bundle fails in the option walks, before the final walk",
       .arguments = {"vek", "-x", "-\xFF"},
       .kind = unicodeKind,
       .message = badUtf8},
      {.label = "a flag consumes only its first occurrence",
       .arguments = {"vek", "-c", "-c", "f"},
       .compress = true,
       .kind = plainKind,
       .message = "Unrecognized option -c"},
      {.label = "a flag's later occurrence in another form is rejected as given",
       .arguments = {"vek", "-c", "--compress", "f"},
       .compress = true,
       .kind = plainKind,
       .message = "Unrecognized option --compress"},
      {.label = "a flag's later occurrence in another case is rejected as given",
       .arguments = {"vek", "-c", "-C"},
       .compress = true,
       .kind = plainKind,
       .message = "Unrecognized option -C"},
      {.label = "a lone dash is an unrecognised option",
       .arguments = {"vek", "-"},
       .kind = plainKind,
       .message = "Unrecognized option -"},
      {.label = "a long form with an empty name",
       .arguments = {"vek", "--=x"},
       .kind = plainKind,
       .message = "Unrecognized option --=x"},

      // Bundles.
      {.label = "a bundle's first piece takes the next piece as its value",
       .arguments = {"vek", "-oc", "x"},
       .output = "-c",
       .remaining = {"vek", "x"}},
      {.label = "a value after a bundle",
       .arguments = {"vek", "-co", "a.vek", "f"},
       .output = "a.vek",
       .compress = true,
       .remaining = {"vek", "f"}},
      {.label = "a bundled value option takes the next piece, the rest is rejected",
       .arguments = {"vek", "-ofile"},
       .output = "-f",
       .kind = plainKind,
       .message = "Unrecognized option -i"},
      {.label = "an = after a single dash is a piece like any other",
       .arguments = {"vek", "-o=x"},
       .output = "-=",
       .kind = plainKind,
       .message = "Unrecognized option -x"},
      {.label = "a long name after a single dash is a bundle of letters",
       .arguments = {"vek", "-help"},
       .help = true,
       .kind = plainKind,
       .message = "Unrecognized option -e"},
      {.label = "a dash inside a bundle becomes a -- piece that ends the walks",
       .arguments = {"vek", "-c-d", "f"},
       .compress = true,
       .remaining = {"vek", "--", "-d", "f"}},
      {.label = "a bundle after -- is not split",
       .arguments = {"vek", "--", "-ofile"},
       .remaining = {"vek", "--", "-ofile"}},

      // Values.
      {.label = "a long form with its value after =",
       .arguments = {"vek", "--output=a.vek"},
       .output = "a.vek",
       .remaining = {"vek"}},
      {.label = "a long form with its value in the next argument",
       .arguments = {"vek", "--output", "a.vek"},
       .output = "a.vek",
       .remaining = {"vek"}},
      {.label = "the value is everything after the first =",
       .arguments = {"vek", "--output=a=b.vek"},
       .output = "a=b.vek",
       .remaining = {"vek"}},
      {.label = "an empty value after = takes the next argument",
       .arguments = {"vek", "--output=", "b.vek"},
       .output = "b.vek",
       .remaining = {"vek"}},
      {.label = "an empty value after = as the last argument is named as given",
       .arguments = {"vek", "--output="},
       .kind = plainKind,
       .message = "Missing value for argument --output=."},
      {.label = "a long form without value as the last argument",
       .arguments = {"vek", "--output"},
       .kind = plainKind,
       .message = "Missing value for argument --output."},
      {.label = "a short form without value is named in its case",
       .arguments = {"vek", "-c", "-O"},
       .kind = plainKind,
       .message = "Missing value for argument -O."},
      {.label = "a long form may use the letter",
       .arguments = {"vek", "--o=a.vek"},
       .output = "a.vek",
       .remaining = {"vek"}},
      {.label = "a long name in upper case",
       .arguments = {"vek", "--OUTPUT=a.vek"},
       .output = "a.vek",
       .remaining = {"vek"}},
      {.label = "a letter in upper case",
       .arguments = {"vek", "-O", "a.vek"},
       .output = "a.vek",
       .remaining = {"vek"}},
      {.label = "every occurrence of the value option is consumed, the last wins",
       .arguments = {"vek", "-o", "a.vek", "f", "-o", "b.vek"},
       .output = "b.vek",
       .remaining = {"vek", "f"}},
      {.label = "the value may begin with a dash",
       .arguments = {"vek", "-o", "-c", "f"},
       .output = "-c",
       .remaining = {"vek", "f"}},
      {.label = "the value may be -- and then ends nothing",
       .arguments = {"vek", "-o", "--", "-c", "f"},
       .output = "--",
       .compress = true,
       .remaining = {"vek", "f"}},
      {.label = "the value is taken as bytes, never decoded",
       .arguments = {"vek", "-o", "-\xFF"},
       .output = "-\xFF",
       .remaining = {"vek"}},
      {.label = "a value after = may look like an option",
       .arguments = {"vek", "--output=-c"},
       .output = "-c",
       .remaining = {"vek"}},
      {.label = "a flag ignores a value after =",
       .arguments = {"vek", "--compress=no", "f"},
       .compress = true,
       .remaining = {"vek", "f"}},

      // Letter case.
      {.label = "a long name in mixed case",
       .arguments = {"vek", "--Help"},
       .help = true,
       .remaining = {"vek"}},
      {.label = "a letter as long form in upper case",
       .arguments = {"vek", "--C"},
       .compress = true,
       .remaining = {"vek"}},

      // The end of options.
      {.label = "-- ends recognition and stays, with everything after it",
       .arguments = {"vek", "-c", "--", "-x", "f"},
       .compress = true,
       .remaining = {"vek", "--", "-x", "f"}},
      {.label = "only the first -- ends recognition; a later one is a file",
       .arguments = {"vek", "--", "-c", "--"},
       .remaining = {"vek", "--", "-c", "--"}},

      // UTF-8.
      {.label = "a two-byte character after a dash is not a bundle",
       .arguments = {"vek", "-\xC3\xA9"},
       .kind = plainKind,
       .message = "Unrecognized option -\xC3\xA9"},
      {.label = "a letter and a two-byte character are two pieces",
       .arguments = {"vek", "-a\xC3\xA9"},
       .kind = plainKind,
       .message = "Unrecognized option -a"},
      {.label = "a four-byte character is one piece",
       .arguments = {"vek",
                     "-\xF0\x9F\x98\x80"
                     "c"},
       .compress = true,
       .kind = plainKind,
       .message = "Unrecognized option -\xF0\x9F\x98\x80"},
      {.label = "the byte 0xFF after a dash",
       .arguments = {"vek", "-\xFF"},
       .kind = unicodeKind,
       .message = badUtf8},
      {.label = "a truncated sequence after a dash",
       .arguments = {"vek", "-c\xC3"},
       .kind = unicodeKind,
       .message = badUtf8},
      {.label = "a stray continuation byte after a dash",
       .arguments = {"vek", "-\x80"},
       .kind = unicodeKind,
       .message = badUtf8},
      {.label = "an overlong encoding after a dash",
       .arguments = {"vek", "-\xC0\xAF"},
       .kind = unicodeKind,
       .message = badUtf8},
      {.label = "an encoded surrogate after a dash",
       .arguments = {"vek", "-\xED\xA0\x80"},
       .kind = unicodeKind,
       .message = badUtf8},
      {.label = "a value past U+10FFFF after a dash",
       .arguments = {"vek", "-\xF4\x90\x80\x80"},
       .kind = unicodeKind,
       .message = badUtf8},
      {.label = "an ill-formed long name is decoded to compare it ignoring case",
       .arguments = {"vek", "--\xFF"},
       .kind = unicodeKind,
       .message = badUtf8},
      {.label = "an ill-formed file argument is passed on unchanged",
       .arguments = {"vek", "-c", "\xFF.txt", "a\xC3"},
       .compress = true,
       .remaining = {"vek", "\xFF.txt", "a\xC3"}},
  };

  for (const Case& row : cases) {
    // The row is const and the parser removes what it consumes, so it works on a copy.
    Arguments arguments = row.arguments;
    // New for each row, so an option recognized in one row cannot show in the next.
    RunSettings run;
    // The parse is wrapped, not run, because the Throws matcher must call it itself to catch what
    // it raises. The capture is by reference, so the edited list and the settings can be read
    // afterwards.
    const auto parse = [&] { parseLikeTheArchiver(arguments, run); };
    if (row.kind == nullptr) {
      EXPECT_NO_THROW(parse()) << row.label;
      EXPECT_EQ(arguments, row.remaining) << row.label;
    } else {
      // The list is not compared after a failure, as it may already be partly split or consumed.
      EXPECT_THAT(parse, Throws<vek::Exception>(failure(row.kind, row.message))) << row.label;
    }
    // These four checks run for both outcomes. With -h -x the parse fails on -x, yet help must be
    // true, because its option was consumed before the last walk.
    EXPECT_EQ(run.output, row.output) << row.label;
    EXPECT_EQ(run.compress, row.compress) << row.label;
    EXPECT_EQ(run.decompress, row.decompress) << row.label;
    EXPECT_EQ(run.help, row.help) << row.label;
  }
}

// The table recognizes this failure by its kind name through the base type; here the exception
// must be catchable as UnicodeException, which is what a caller's catch clause depends on.
TEST(ParseOptions, IllFormedTextRaisesItsOwnKind) {
  Arguments arguments = {"vek", "-\xFF"};
  RunSettings run;
  EXPECT_THAT([&] { parseLikeTheArchiver(arguments, run); },
              ThrowsMessage<vek::UnicodeException>(StrEq(badUtf8)));
}

// Tests that build their own settings name only the ones they turn on, and so rely on the others
// being false.
TEST(ParseOptions, SettingsDefaultToAllOff) {
  const vek::ParserSettings settings;
  EXPECT_FALSE(settings.caseSensitive);
  EXPECT_FALSE(settings.bundling);
  EXPECT_FALSE(settings.passThrough);
  EXPECT_FALSE(settings.stopAtNonOption);
  EXPECT_FALSE(settings.attachedValues);
  EXPECT_FALSE(settings.dashIsArgument);
}

// A list option keeps every value, in order, in every form; "-" alone is an
// argument only where the settings say so.
TEST(ParseOptions, ListOptionsKeepEveryValueAndADashMayBeAnArgument) {
  // A pointer to a vector makes the option a list; a string target keeps only its last value, and
  // a bool target takes none.
  std::vector<std::string> excluded;
  // Traced: --exclude=a gives a, the lone dash stays, -e takes b, -ec has c attached, and the last
  // --exclude takes -d although it looks like an option.
  Arguments arguments = {"x", "--exclude=a", "-", "-e", "b", "-ec", "--exclude", "-d"};
  vek::parseOptions(
      arguments,
      vek::ParserSettings{
          .caseSensitive = true, .bundling = true, .attachedValues = true, .dashIsArgument = true},
      {{"exclude|e", &excluded}});
  EXPECT_EQ(excluded, (std::vector<std::string>{"a", "b", "c", "-d"}));
  EXPECT_EQ(arguments, (Arguments{"x", "-"}));
  Arguments dash = {"x", "-"};
  EXPECT_THAT(
      [&] {
        vek::parseOptions(dash, vek::ParserSettings{}, {{"exclude|e", &excluded}});
      },
      ThrowsMessage<vek::Exception>(StrEq("Unrecognized option -")));
}

TEST(ParseOptions, CaseSensitiveMatchesByteForByte) {
  const vek::ParserSettings settings{.caseSensitive = true, .bundling = true};
  bool compress = false;
  // Both are known names of the option. The second is refused because a flag takes one occurrence
  // only, and -c has used it up.
  Arguments arguments = {"vek", "-c", "--compress"};
  EXPECT_THAT(
      [&] {
        vek::parseOptions(arguments, settings, {{"compress|c", &compress}});
      },
      ThrowsMessage<vek::Exception>(StrEq("Unrecognized option --compress")));

  // The parse above set it from -c before failing on --compress; without the reset, the check
  // below could not show that -C sets nothing.
  compress = false;
  arguments = {"vek", "-C"};
  EXPECT_THAT(
      [&] {
        vek::parseOptions(arguments, settings, {{"compress|c", &compress}});
      },
      ThrowsMessage<vek::Exception>(StrEq("Unrecognized option -C")));
  EXPECT_FALSE(compress);

  // No name is decoded for a comparison ignoring case, so a long one may be ill-formed.
  arguments = {"vek", "--\xFF"};
  EXPECT_THAT(
      [&] {
        vek::parseOptions(arguments, settings, {{"compress|c", &compress}});
      },
      ThrowsMessage<vek::Exception>(StrEq("Unrecognized option --\xFF")));
}

// Without bundling the text after one dash is a single name, compared as a long one is. -ABC
// therefore matches the name abc of the first option, ignoring case.
TEST(ParseOptions, WithoutBundlingASingleDashNamesAWholeShortName) {
  const vek::ParserSettings settings;
  bool all = false;
  bool compress = false;
  Arguments arguments = {"vek", "-ABC", "f"};
  vek::parseOptions(arguments, settings, {{"all|abc", &all}, {"compress|c", &compress}});
  EXPECT_TRUE(all);
  // Would be true had -ABC been split, as its last letter matches c when case is ignored.
  EXPECT_FALSE(compress);
  EXPECT_EQ(arguments, (Arguments{"vek", "f"}));

  // The letter c is a known name but ca is not, and the message shows the whole argument.
  arguments = {"vek", "-ca"};
  EXPECT_THAT(
      [&] {
        vek::parseOptions(arguments, settings, {{"compress|c", &compress}});
      },
      ThrowsMessage<vek::Exception>(StrEq("Unrecognized option -ca")));

  // The name is still decoded when it is compared ignoring case.
  arguments = {"vek", "-\xFF"};
  EXPECT_THAT(
      [&] {
        vek::parseOptions(arguments, settings, {{"compress|c", &compress}});
      },
      ThrowsMessage<vek::UnicodeException>(StrEq(badUtf8)));
}

TEST(ParseOptions, PassThroughLeavesUnrecognizedOptionsInPlace) {
  const vek::ParserSettings settings{.bundling = true, .passThrough = true};
  std::string output = "o.vek";
  bool compress = false;
  // -xc splits into -x and -c, and -c sets the flag. -x stays as a piece of its own, not joined
  // back. The last -c stays too, since a flag takes its first occurrence only; without passThrough
  // it would be an error.
  Arguments arguments = {"vek", "-xc", "--verbose", "f", "-o", "a.vek", "-c"};
  vek::parseOptions(arguments, settings, {{"output|o", &output}, {"compress|c", &compress}});
  EXPECT_EQ(output, "a.vek");
  EXPECT_TRUE(compress);
  EXPECT_EQ(arguments, (Arguments{"vek", "-x", "--verbose", "f", "-c"}));
}

TEST(ParseOptions, StopAtNonOptionLeavesEverythingAfterTheFirstFile) {
  const vek::ParserSettings settings{.bundling = true, .stopAtNonOption = true};
  std::string output = "o.vek";
  bool compress = false;
  // The value is taken whatever it is; the walk then stops at the file after it.
  Arguments arguments = {"vek", "-o", "a.vek", "f", "-c", "-x"};
  vek::parseOptions(arguments, settings, {{"output|o", &output}, {"compress|c", &compress}});
  EXPECT_EQ(output, "a.vek");
  // With stopAtNonOption the file f ends the options: -c after it is not looked at, and -x raises
  // no error.
  EXPECT_FALSE(compress);
  EXPECT_EQ(arguments, (Arguments{"vek", "f", "-c", "-x"}));

  // An unknown option ahead of the first file is still an error: the setting limits how far the
  // walk goes, not what it accepts.
  arguments = {"vek", "-x", "f"};
  EXPECT_THAT(
      [&] {
        vek::parseOptions(arguments, settings, {{"compress|c", &compress}});
      },
      ThrowsMessage<vek::Exception>(StrEq("Unrecognized option -x")));
}

TEST(ParseOptions, AttachedValuesTakeTheRestOfTheBundle) {
  const vek::ParserSettings settings{
      .caseSensitive = true, .bundling = true, .attachedValues = true};
  // Filled by position, so the order of the members is part of every row. In -lCdir the flag l is
  // taken and C then takes dir. In -C-l the whole of -l is the value, so list stays false. In -lC
  // nothing follows the letter in its argument, so the next argument -d is taken, dash and all.
  const struct {
    const char* label;
    Arguments arguments;
    std::string directory;
    bool list;
    Arguments left;
  } cases[] = {
      {"a value right after its letter", {"x", "-Cdir", "f"}, "dir", false, {"x", "f"}},
      {"after a flag", {"x", "-lCdir"}, "dir", true, {"x"}},
      {"a value that looks like options stays one value", {"x", "-C-l"}, "-l", false, {"x"}},
      {"its bytes as they are, UTF-8 or not", {"x", "-C\xFF=a"}, "\xFF=a", false, {"x"}},
      {"the letter last in its bundle takes the next argument",
       {"x", "-lC", "-d"},
       "-d",
       true,
       {"x"}},
      {"the letter alone takes the next argument", {"x", "-C", "d", "f"}, "d", false, {"x", "f"}},
  };
  for (const auto& row : cases) {
    // Differs from every expected value, so an option that was passed over shows as a mismatch.
    std::string directory = ".";
    bool list = false;
    Arguments arguments = row.arguments;
    vek::parseOptions(arguments, settings, {{"list|l", &list}, {"directory|C", &directory}});
    EXPECT_EQ(directory, row.directory) << row.label;
    EXPECT_EQ(list, row.list) << row.label;
    EXPECT_EQ(arguments, row.left) << row.label;
  }
  // Without the setting, every letter of a bundle is an option of its own.
  std::string directory;
  bool list = false;
  // Splits into -C and -l. The list option comes first in the table and its walk takes -l out, so
  // -C is left last with no value. The order of the table matters here: were directory first, -C
  // would take -l.
  Arguments arguments = {"x", "-Cl"};
  EXPECT_THAT(
      [&] {
        vek::parseOptions(arguments, vek::ParserSettings{.caseSensitive = true, .bundling = true},
                          {{"list|l", &list}, {"directory|C", &directory}});
      },
      ThrowsMessage<vek::Exception>(StrEq("Missing value for argument -C.")));
}

TEST(ParseOptions, TakesTheTableAsASpan) {
  bool compress = false;
  bool help = false;
  // The outer two pairs of braces belong to the array and its inner storage, the next to each
  // Option. The array is const, but its entries point to the flags, which the parse still writes.
  const std::array<vek::Option, 2> table = {{{"compress|c", &compress}, {"help|h", &help}}};
  Arguments arguments = {"vek", "--HELP", "f"};
  vek::parseOptions(arguments, vek::ParserSettings{}, table);
  EXPECT_TRUE(help);
  EXPECT_FALSE(compress);
  EXPECT_EQ(arguments, (Arguments{"vek", "f"}));
}

// With no options to walk for, the last check still runs: f is a file and passes, and -c is
// refused.
TEST(ParseOptions, AnEmptyTableRecognizesNothing) {
  Arguments arguments = {"vek", "f", "-c"};
  EXPECT_THAT([&] { vek::parseOptions(arguments, vek::ParserSettings{}, {}); },
              ThrowsMessage<vek::Exception>(StrEq("Unrecognized option -c")));
}

}  // namespace
