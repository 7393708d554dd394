/*
 * Parses whole argument lists into an UnvekCommand and compares the result, or the exact text of
 * the failure, with what each row of one table expects. Failures are of two sorts: those of the
 * option parser end with a hint to the usage, and those over options that do not go together, or
 * values that are not accepted, stand without it. The order in which the parse checks things is
 * part of what the rows hold, since one command line can be wrong in several ways at once.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "unvek/command_line.h"

namespace {

using testing::StrEq;
using testing::ThrowsMessage;
using vek::CommandLineException;
using vek::UnvekCommand;
using Mode = UnvekCommand::Mode;

using Arguments = std::vector<std::string>;

// Gives the mode as text, so that a mismatch prints two words such as list and test. The switch
// has no default label, which lets a compiler warn when an enumerator is added without its case.
const char* modeName(Mode mode) {
  switch (mode) {
    case Mode::extract:
      return "extract";
    case Mode::list:
      return "list";
    case Mode::test:
      return "test";
    case Mode::pipe:
      return "pipe";
    case Mode::compare:
      return "compare";
  }
  return "?";
}

struct Case {
  const char* label;  // the rule the row exercises
  Arguments arguments;
  // A field the row does not name is expected at the default of UnvekCommand, so the row for --
  // alone expects the same command as the one for no arguments.
  UnvekCommand command = {};      // what the parse gives when it succeeds
  // Only points to its text. Literals last for the whole run, but a text put together at run time
  // must be kept in a string that outlives the table.
  const char* message = nullptr;  // the exact text of the failure; nullptr: none
};

// Starts with a space because it is appended directly to the parser's own text.
constexpr const char* usageHint = " (unvek --help shows the usage)";

// Checks come in a fixed order. A parse failure is told first, even after -h. Help and version
// come next: --help -lt x.vek succeeds, with mode and archive still at their defaults, while -0p
// --version keeps null set and leaves the mode alone. Only then are two modes refused, and after
// them -0 with a mode other than list, so -0tp complains of the modes and not of -0.
TEST(UnvekCommandLine, FollowsTheRuleOfEveryCase) {
  // A std::string, since two C strings cannot be joined with +. The texts below are named locals
  // because the rows keep only their c_str() pointers.
  const std::string hint = usageHint;
  const std::string unrecognizedL = "Unrecognized option -L" + hint;
  const std::string unrecognizedX = "Unrecognized option -x" + hint;
  // The argument holds the bytes E2 80 AE, which are U+202E, and the byte 1B, which is 33 in
  // octal. Both come back as printable escapes, while [31m, printable already, stays as it is.
  // Each doubled backslash is a single one in the text.
  const std::string unrecognizedEscape = "Unrecognized option --x\\u{202E}\\033[31m" + hint;
  const std::string missingO = "Missing value for argument -o." + hint;
  const std::string missingC = "Missing value for argument -C." + hint;
  // Names the argument as given, with its =; the full stop after it belongs to the sentence. An
  // empty value after = counts as none, and no argument follows that could serve instead.
  const std::string missingJobs = "Missing value for argument --jobs=." + hint;
  const std::string illFormed = "invalid UTF-8 sequence" + hint;
  const std::string noProgram = "Invalid arguments string passed: program name missing" + hint;
  // Without -o the first argument left is the archive and the rest are names; with -o all of them
  // are names, wherever -o stands. One -- is dropped before this split: -l -- x.vek -- a gives the
  // archive x.vek and the names -- and a. An empty string counts as given either way, so it
  // replaces the default archive name. A value may share its bundle: -lox.vek lists x.vek, and
  // -vj8 is verbose with 8 jobs.
  const Case cases[] = {
      {.label = "no arguments extract o.vek into the working directory", .arguments = {"unvek"}},
      {.label = "element 0 is never examined, even when it looks like an option",
       .arguments = {"-l"}},
      {.label = "the first argument left is the archive",
       .arguments = {"unvek", "x.vek"},
       .command = {.archive = "x.vek"}},
      {.label = "the arguments after the archive are names",
       .arguments = {"unvek", "x.vek", "a", "b/c", "a"},
       .command = {.archive = "x.vek", .names = {"a", "b/c", "a"}}},
      {.label = "an empty argument is an archive name like any other",
       .arguments = {"unvek", ""},
       .command = {.archive = ""}},
      {.label = "names are bytes, never decoded",
       .arguments = {"unvek", "\xFF.vek", "caf\xC3", "new\nline"},
       .command = {.archive = "\xFF.vek", .names = {"caf\xC3", "new\nline"}}},

      // Modes.
      {.label = "-l lists", .arguments = {"unvek", "-l"}, .command = {.mode = Mode::list}},
      {.label = "-t tests", .arguments = {"unvek", "-t"}, .command = {.mode = Mode::test}},
      {.label = "-p pipes", .arguments = {"unvek", "-p"}, .command = {.mode = Mode::pipe}},
      {.label = "the long forms",
       .arguments = {"unvek", "--pipe", "--overwrite", "--salvage"},
       .command = {.mode = Mode::pipe, .overwrite = true, .salvage = true}},
      {.label = "--compare compares",
       .arguments = {"unvek", "--compare", "-v", "x.vek", "a"},
       .command = {.mode = Mode::compare, .verbose = true, .archive = "x.vek", .names = {"a"}}},
      {.label = "-0 alone lists the exact names",
       .arguments = {"unvek", "-0"},
       .command = {.mode = Mode::list, .null = true}},
      {.label = "-0 bundled with -l",
       .arguments = {"unvek", "-l0"},
       .command = {.mode = Mode::list, .null = true}},
      {.label = "--null with --list",
       .arguments = {"unvek", "--null", "--list"},
       .command = {.mode = Mode::list, .null = true}},
      {.label = "two modes",
       .arguments = {"unvek", "-lt"},
       .message = "choose one of -l, -t, -p and --compare"},
      {.label = "two modes apart",
       .arguments = {"unvek", "-l", "x.vek", "-p"},
       .message = "choose one of -l, -t, -p and --compare"},
      {.label = "all three modes",
       .arguments = {"unvek", "-ltp"},
       .message = "choose one of -l, -t, -p and --compare"},
      {.label = "--compare is a mode too",
       .arguments = {"unvek", "--compare", "-t"},
       .message = "choose one of -l, -t, -p and --compare"},
      {.label = "two modes are told before -0 with one of them",
       .arguments = {"unvek", "-0tp"},
       .message = "choose one of -l, -t, -p and --compare"},
      {.label = "-0 with -p", .arguments = {"unvek", "-0p"}, .message = "-0 goes with -l only"},
      {.label = "-0 with -t",
       .arguments = {"unvek", "-t", "-0"},
       .message = "-0 goes with -l only"},
      {.label = "-0 with --compare",
       .arguments = {"unvek", "--compare", "-0"},
       .message = "-0 goes with -l only"},
      {.label = "-v with -p, whose output is data",
       .arguments = {"unvek", "-pv"},
       .message = "-v goes with extraction and --compare only"},
      {.label = "-v with -l",
       .arguments = {"unvek", "-vl"},
       .message = "-v goes with extraction and --compare only"},
      {.label = "-v with -t",
       .arguments = {"unvek", "--verbose", "-t"},
       .message = "-v goes with extraction and --compare only"},
      {.label = "-v with extraction",
       .arguments = {"unvek", "-v", "x.vek"},
       .command = {.verbose = true, .archive = "x.vek"}},

      // -o names the archive, as it does for vek.
      {.label = "with -o, every other argument is a name",
       .arguments = {"unvek", "a", "-o", "x.vek", "b"},
       .command = {.archive = "x.vek", .names = {"a", "b"}}},
      {.label = "--output= and its value",
       .arguments = {"unvek", "--output=x.vek", "-l"},
       .command = {.mode = Mode::list, .archive = "x.vek"}},
      {.label = "-o takes the rest of its bundle",
       .arguments = {"unvek", "-lox.vek", "a"},
       .command = {.mode = Mode::list, .archive = "x.vek", .names = {"a"}}},
      {.label = "-o may name an empty archive name, still the archive",
       .arguments = {"unvek", "-o", "", "a"},
       .command = {.archive = "", .names = {"a"}}},
      {.label = "the last -o wins",
       .arguments = {"unvek", "-o", "a.vek", "-o", "b.vek"},
       .command = {.archive = "b.vek"}},
      {.label = "-o without a value", .arguments = {"unvek", "-o"}, .message = missingO.c_str()},

      // Extraction's options.
      {.label = "-C takes the next argument",
       .arguments = {"unvek", "-C", "out", "x.vek"},
       .command = {.directory = "out", .archive = "x.vek"}},
      {.label = "--directory= takes its value",
       .arguments = {"unvek", "--directory=out"},
       .command = {.directory = "out"}},
      {.label = "-C is taken with any mode, bundled last",
       .arguments = {"unvek", "-tC", "out"},
       .command = {.mode = Mode::test, .directory = "out"}},
      {.label = "--overwrite has no letter: -o names the archive",
       .arguments = {"unvek", "-so", "x.vek"},
       .command = {.salvage = true, .archive = "x.vek"}},
      {.label = "-Cdir: a value may follow its letter",
       .arguments = {"unvek", "-Cdir", "x.vek"},
       .command = {.directory = "dir", .archive = "x.vek"}},
      {.label = "-tCdir: after other letters too",
       .arguments = {"unvek", "-tCdir"},
       .command = {.mode = Mode::test, .directory = "dir"}},
      {.label = "the last -C wins",
       .arguments = {"unvek", "-C", "a", "-C", "b"},
       .command = {.directory = "b"}},
      {.label = "-j takes the number of threads that make files, as -jN too",
       .arguments = {"unvek", "-j", "1", "x.vek"},
       .command = {.archive = "x.vek", .jobs = 1}},
      {.label = "--jobs=N", .arguments = {"unvek", "--jobs=64"}, .command = {.jobs = 64}},
      {.label = "-jN bundled after other letters",
       .arguments = {"unvek", "-vj8"},
       .command = {.verbose = true, .jobs = 8}},

      // Existing files, selection and the JSON listing.
      {.label = "--skip-old-files",
       .arguments = {"unvek", "--skip-old-files"},
       .command = {.skipOldFiles = true}},
      {.label = "--overwrite and --skip-old-files exclude each other",
       .arguments = {"unvek", "--overwrite", "--skip-old-files"},
       .message = "choose one of --overwrite and --skip-old-files"},
      {.label = "--exclude is kept each time it is given, in order",
       .arguments = {"unvek", "--exclude=a*", "x.vek", "--exclude", "b", "n"},
       .command = {.archive = "x.vek", .names = {"n"}, .excluded = {"a*", "b"}}},
      {.label = "--files-from with --null: -0 then does not list",
       .arguments = {"unvek", "--files-from=list", "--null", "--no-wildcards"},
       .command = {.null = true, .namesFrom = "list", .wildcards = false}},
      {.label = "... but with -l it lists too",
       .arguments = {"unvek", "-l0", "--files-from", "list"},
       .command = {.mode = Mode::list, .null = true, .namesFrom = "list"}},
      {.label = "--json lists",
       .arguments = {"unvek", "--json", "x.vek"},
       .command = {.mode = Mode::list, .archive = "x.vek", .json = true}},
      {.label = "--format=json is --json, --format=text the plain listing",
       .arguments = {"unvek", "-l", "--format=json"},
       .command = {.mode = Mode::list, .json = true}},
      {.label = "--format takes json or text only",
       .arguments = {"unvek", "-l", "--format=xml"},
       .message = "--format takes json or text, not `xml'"},
      {.label = "--json goes with -l only",
       .arguments = {"unvek", "-t", "--json"},
       .message = "--json goes with -l only, without -0"},
      {.label = "- alone is an archive: standard input",
       .arguments = {"unvek", "-l", "-", "a"},
       .command = {.mode = Mode::list, .archive = "-", .names = {"a"}}},
      {.label = "... with -o too",
       .arguments = {"unvek", "-o", "-", "-t"},
       .command = {.mode = Mode::test, .archive = "-"}},

      // Options among the other arguments, and the end of options.
      {.label = "options may follow the archive and the names",
       .arguments = {"unvek", "x.vek", "-l", "a", "-0"},
       .command = {.mode = Mode::list, .null = true, .archive = "x.vek", .names = {"a"}}},
      {.label = "-- ends the options and is dropped: an archive may begin with a dash",
       .arguments = {"unvek", "--", "-l"},
       .command = {.archive = "-l"}},
      {.label = "-- before a name that begins with a dash",
       .arguments = {"unvek", "--list", "--", "o.vek", "-a"},
       .command = {.mode = Mode::list, .names = {"-a"}}},
      {.label = "only the first -- is dropped; a later one is a name",
       .arguments = {"unvek", "-l", "--", "x.vek", "--", "a"},
       .command = {.mode = Mode::list, .archive = "x.vek", .names = {"--", "a"}}},
      {.label = "-- alone leaves the default archive", .arguments = {"unvek", "--"}},

      // Help and version come before every check of what goes together.
      {.label = "-h", .arguments = {"unvek", "-h"}, .command = {.help = true}},
      {.label = "--help with two modes is still the help",
       .arguments = {"unvek", "--help", "-lt", "x.vek"},
       .command = {.help = true}},
      {.label = "--version with -0 and -p is still the version",
       .arguments = {"unvek", "-0p", "--version"},
       .command = {.null = true, .version = true}},
      {.label = "--version has no letter: -v is --verbose",
       .arguments = {"unvek", "-v", "--version"},
       .command = {.verbose = true, .version = true}},

      // The parser's failures, with the hint.
      {.label = "letters differ by case: -L is not -l",
       .arguments = {"unvek", "-L"},
       .message = unrecognizedL.c_str()},
      {.label = "a letter before a value is still an option",
       .arguments = {"unvek", "-xCdir"},
       .message = unrecognizedX.c_str()},
      {.label = "an unknown option is shown escaped, as names are",
       .arguments = {"unvek", "--x\xE2\x80\xAE\x1B[31m"},
       .message = unrecognizedEscape.c_str()},
      {.label = "-C without a value", .arguments = {"unvek", "-C"}, .message = missingC.c_str()},
      {.label = "-j 0 is no number of threads",
       .arguments = {"unvek", "-j", "0"},
       .message = "-j takes a number of threads from 1 to 64, not `0'"},
      {.label = "... nor is 65, nor 007, nor a word, nor nothing",
       .arguments = {"unvek", "-j65"},
       .message = "-j takes a number of threads from 1 to 64, not `65'"},
      {.label = "... 007",
       .arguments = {"unvek", "--jobs=007"},
       .message = "-j takes a number of threads from 1 to 64, not `007'"},
      {.label = "... a word, shown as names are",
       .arguments = {"unvek", "-j", "four\n"},
       .message = "-j takes a number of threads from 1 to 64, not `four\\n'"},
      {.label = "... nor nothing: the parser wants a value",
       .arguments = {"unvek", "--jobs="},
       .message = missingJobs.c_str()},
      {.label = "a parse failure is told before the help",
       .arguments = {"unvek", "-h", "-L"},
       .message = unrecognizedL.c_str()},
      {.label = "an ill-formed bundle",
       .arguments = {"unvek", "-\xFF"},
       .message = illFormed.c_str()},
      {.label = "an empty list has no program name", .arguments = {}, .message = noProgram.c_str()},
  };

  for (const Case& row : cases) {
    // Not run here: a failing row hands the callable to the matcher, which calls it and catches,
    // and a successful one calls it once below.
    const auto parse = [&] { return vek::parseUnvekCommandLine(row.arguments); };
    if (row.message != nullptr) {
      // StrEq takes the whole text, so a usage hint where the row expects none, or the reverse,
      // fails the row as well.
      EXPECT_THAT(parse, ThrowsMessage<CommandLineException>(StrEq(row.message))) << row.label;
      continue;
    }
    // Declared outside the macro so that it can be read after it. Should the parse throw, it keeps
    // its defaults and the checks below compare those.
    UnvekCommand command;
    EXPECT_NO_THROW(command = parse()) << row.label;
    // Covers a mode that was derived, not only one asked for: -0 or --json alone means list. With
    // --files-from, -0 no longer chooses a mode, so --files-from=list --null stays at extract,
    // while adding -l lists.
    EXPECT_STREQ(modeName(command.mode), modeName(row.command.mode)) << row.label;
    EXPECT_EQ(command.null, row.command.null) << row.label;
    EXPECT_EQ(command.overwrite, row.command.overwrite) << row.label;
    EXPECT_EQ(command.salvage, row.command.salvage) << row.label;
    // -v is refused with -l, -t and -p, so the rows that succeed with it extract, compare or ask
    // for the version.
    EXPECT_EQ(command.verbose, row.command.verbose) << row.label;
    EXPECT_EQ(command.help, row.command.help) << row.label;
    EXPECT_EQ(command.version, row.command.version) << row.label;
    // The value may follow its letter or be the next argument, -tCdir and -tC out alike, and of
    // two -C the last one holds.
    EXPECT_EQ(command.directory, row.command.directory) << row.label;
    EXPECT_EQ(command.archive, row.command.archive) << row.label;
    // A number from 1 to 64 passes; 0, 65 and 007 are refused, as is a word. Rows without -j
    // expect the default.
    EXPECT_EQ(command.jobs, row.command.jobs) << row.label;
    // Order and repeats count: the names a, b/c, a stay three entries, and bytes that are not
    // UTF-8 come through unchanged.
    EXPECT_EQ(command.names, row.command.names) << row.label;
    // Brings in the fields that have no line above, such as the excluded patterns, the names file
    // and the JSON flag, as far as the == of UnvekCommand compares them. The separate checks come
    // first because this one can only say that something differs, not what.
    EXPECT_TRUE(command == row.command) << row.label << ": another field differs";
  }
}

}  // namespace
