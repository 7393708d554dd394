// The archiver as its users meet it: the built binary, run in a fresh
// directory, judged by what it writes to standard output and standard error,
// its exit status and the bytes of the archive afterwards.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/format.h"
#include "tests/support/run.h"
#include "tests/support/scratch.h"

namespace {

namespace check = vek::check;
using check::archive;
using check::RunSetup;
using check::Scratch;
using check::Sink;

// A file, or a directory when it has no `bytes`, made before the run.
struct Node {
  // A path relative to the scratch directory. It may contain a slash, as "locked/f" does, as long
  // as the directory stands earlier in the list.
  std::string name;
  // Whether the optional holds a value decides the kind of node, not whether the string is empty:
  // file("o.vek", "") is a file of zero bytes, and only nullopt makes a directory.
  std::optional<std::string> bytes;
  // Set with chmod after creation, so the umask of the test process takes nothing away from it.
  mode_t mode = 0644;
};

// The default 0644 matters to the unprivileged rows: the files belong to root there, so nobody may
// read such a file but not write it. An archive that nobody should be able to extend needs 0666.
Node file(std::string name, std::string bytes, mode_t mode = 0644) {
  return {std::move(name), std::move(bytes), mode};
}

// The default 0755 lets every user enter; a row that wants a directory closed to nobody passes
// 0700.
Node directory(std::string name, mode_t mode = 0755) {
  return {std::move(name), std::nullopt, mode};
}

// The complete standard output of a run that prints help. Rows compare it byte for byte, so a
// change of the help text in the program has to be repeated here.
const std::string helpText =
    "\tauthor: The vek authors <vek@example.org>\n"
    "\tversion: Mon Jun 25 23:42:39 2012\n";

// A report as vek writes it, with "#" for the line of the raising check: the
// tests of each layer pin those lines, and these tests should not break each
// time a file above the check grows.
std::string report(std::string_view kind, std::string_view file, std::string_view message) {
  // The "#" matches what hideReportLines leaves in the captured text, so expected and printed
  // reports meet in the same form.
  return check::report(kind, file, "#", message);
}

// `argument` is the piece the parser stopped at, which need not be an argument as typed: "-ofile"
// is split into -o, -f, -i and so on, -o takes -f as its value, and the report names "-i".
std::string unrecognized(std::string_view argument) {
  return report("Exception", "cli/options.cpp", "Unrecognized option " + std::string(argument));
}

// The argument is quoted with whatever was typed, including a trailing equals sign: "--output="
// gives "Missing value for argument --output=.".
std::string missingValue(std::string_view argument) {
  return report("Exception", "cli/options.cpp",
                "Missing value for argument " + std::string(argument) + ".");
}

// The path comes first and unquoted, so an empty path argument leaves a message that starts with
// the colon.
std::string notFound(std::string_view path) {
  return report("FileException", "io/file.cpp", std::string(path) + ": No such file or directory");
}

// Rows expect this text in `errors`, not in `output`: standard output is the stream that has just
// failed, so standard error is the one left to say so.
std::string outputRefused(std::string_view error) {
  return report("ErrnoException", "vek/driver.cpp",
                "Could not write to standard output (" + std::string(error) + ")");
}

// The message does not quote the offending argument, so one constant serves both the short and the
// long option rows.
const std::string badUtf8 = report("UnicodeException", "cli/options.cpp", "invalid UTF-8 sequence");

// One row of a table: what to prepare, how to run, and what must be true afterwards. Rows use
// designated initializers, which C++ accepts only in declaration order, so moving a field here
// breaks rows that name it. A field left out keeps its default, and the defaults together expect a
// silent run with status 0 that leaves no o.vek behind.
struct Case {
  const char* label;  // the rule the row exercises
  // Made in list order, so a directory must come before the files inside it.
  std::vector<Node> files = {};
  std::vector<std::string> arguments = {};  // after the program name "vek"
  // The whole of standard output, not a part of it; the empty default therefore asserts silence. A
  // stream that is not captured reads as empty too.
  std::string output = "";
  // Compared as strictly as `output`, so a warning that a row does not mention fails that row.
  std::string errors = "";
  // Follows the shell's convention from RunResult: a crash by signal shows up as 128 plus the
  // signal number and cannot match the 0, 1 or 249 that rows expect.
  int status = 0;
  // The bytes of `archivePath` after the run; none: it must not exist.
  std::optional<std::string> archive = std::nullopt;
  // Only tells the checks where to look; it does not add -o to the command line. A row that passes
  // -o must repeat the path here, or the checks would look for o.vek.
  std::string archivePath = "o.vek";
  // A row that sets `unprivileged` also needs expectEveryCase to be given the path of a
  // NobodysCopy, since the binary in the build tree may be out of reach for nobody.
  RunSetup setup = {};
};

// Builds the starting state of a row in two passes, contents first and modes second. Any failure
// throws, so a row does not run against a half-made directory.
void makeNodes(const Scratch& scratch, const std::vector<Node>& nodes) {
  for (const Node& node : nodes) {
    // This tests the optional, so a file with empty contents takes this branch as well.
    if (node.bytes) {
      scratch.writeFile(node.name, *node.bytes);
    } else {
      // Creates a single level and does not make missing parents; nested directories need a node
      // for each level, outermost first.
      std::filesystem::create_directory(scratch.path(node.name));
    }
  }
  // Modes come last, so that a file can be made inside a directory that will
  // refuse its users.
  for (const Node& node : nodes) {
    // The mode is applied as given. A file may end up as 0000 and still be read back by the checks
    // later, because the rows that do so run only when the test is root.
    if (chmod(scratch.path(node.name).c_str(), node.mode) != 0) {
      throw std::runtime_error("cannot chmod " + node.name);
    }
  }
}

// Runs every row in a directory of its own, with `binary` as vek.
void expectEveryCase(std::span<const Case> cases, const std::string& binary = VEK_BINARY) {
  // A fresh Scratch for each row keeps an archive or source left by one row from deciding the
  // result of the next.
  for (const Case& row : cases) {
    Scratch scratch;
    makeNodes(scratch, row.files);
    if (row.setup.unprivileged) {
      // The child enters this directory while still root, but after it becomes nobody each
      // relative path is looked up from here, which needs the search bit. Others get no write bit.
      // A failed ASSERT returns from this helper, so the remaining rows are not run.
      ASSERT_EQ(chmod(scratch.root().c_str(), 0755), 0) << row.label;
    }
    std::vector<std::string> argv{"vek"};
    // The row's arguments follow element 0, which is the plain name "vek" even when `binary` is a
    // path to a copy elsewhere.
    argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());

    // Returns only once both pipes have reached their end and the child has been waited for, so
    // the files examined below are in their final state.
    const auto run = check::run(binary, argv, scratch.root(), row.setup);

    // These are EXPECT checks so that one broken row still shows its output, errors, status and
    // files together, and the rows after it still run.
    EXPECT_EQ(check::hideReportLines(run.output), row.output) << row.label;
    EXPECT_EQ(check::hideReportLines(run.errors), row.errors) << row.label;
    EXPECT_EQ(run.status, row.status) << row.label;
    // Three expectations are told apart here: nullopt means the file must not exist, "" that it
    // exists and is still empty, and "vek" that it was signed but holds no entry.
    if (row.archive) {
      EXPECT_TRUE(scratch.exists(row.archivePath)) << row.label;
      // A failed EXPECT_TRUE does not leave the function, so existence is asked again before the
      // file is read.
      if (scratch.exists(row.archivePath)) {
        EXPECT_EQ(scratch.readFile(row.archivePath), *row.archive) << row.label;
      }
    } else {
      // Also reached when a row opens something else as the archive, such as a directory or a
      // device: then it asserts that no o.vek appeared as a side effect.
      EXPECT_FALSE(scratch.exists(row.archivePath))
          << row.label << ": the archive is never created";
    }
    for (const Node& node : row.files) {
      // Directories have no bytes to compare, and the archive has been judged above against its
      // expected contents rather than its initial ones.
      if (!node.bytes || node.name == row.archivePath) continue;
      // This is what catches a write to the wrong archive: with "-o a.vek -o b.vek" the row looks
      // at b.vek above, and a.vek must still be empty here.
      EXPECT_EQ(scratch.readFile(node.name), *node.bytes)
          << row.label << ": only the archive is ever written, not " << node.name;
    }
  }
}

// Many rows put an empty o.vek in place as a detector. Opening an empty archive signs it, turning
// "" into "vek", so an expected "" proves that the run ended before the archive was opened. For
// the same reason "-c" with a missing path expects "vek": the signature is written before the
// first path is looked at.
TEST(Vek, ParsesItsCommandLine) {
  const Case cases[] = {
      {.label = "no arguments: the help text, and the archive is not opened (not signed)",
       .files = {file("o.vek", "")},
       .output = helpText,
       .archive = ""},
      {.label = "-c alone: status 249, nothing written, the archive not opened",
       .files = {file("o.vek", "")},
       .arguments = {"-c"},
       .status = 249,
       .archive = ""},
      {.label = "-d alone: status 249 even without an archive, and none is created",
       .arguments = {"-d"},
       .status = 249},
      {.label = "both modes apart: the help text; the file arguments are not looked at",
       .files = {file("o.vek", "")},
       .arguments = {"-c", "-d", "missing"},
       .output = helpText,
       .archive = ""},
      {.label = "both modes bundled -cd: the help text",
       .files = {file("o.vek", "")},
       .arguments = {"-cd", "f"},
       .output = helpText,
       .archive = ""},
      {.label = "both modes bundled -dc: the help text",
       .files = {file("o.vek", "")},
       .arguments = {"-dc", "f"},
       .output = helpText,
       .archive = ""},
      {.label = "-h with a mode: the help text only, the archive not opened",
       .files = {file("o.vek", ""), file("f", "x")},
       .arguments = {"-h", "-c", "f"},
       .output = helpText,
       .archive = ""},
      {.label = "--Help: a long name in any case", .arguments = {"--Help"}, .output = helpText},
      {.label = "-h -x: the parse fails before any help is written",
       .arguments = {"-h", "-x"},
       .output = unrecognized("-x"),
       .status = 1},
      {.label = "-x -o: every option's walk comes before the last one, so the missing value wins",
       .arguments = {"-x", "-o"},
       .output = missingValue("-o"),
       .status = 1},
      {.label = "-c -c: a flag is consumed once, the second is unrecognised",
       .files = {file("o.vek", ""), file("f", "x")},
       .arguments = {"-c", "-c", "f"},
       .output = unrecognized("-c"),
       .status = 1,
       .archive = ""},
      {.label = "-c --compress: the long form of a consumed flag is unrecognised",
       .files = {file("o.vek", ""), file("f", "x")},
       .arguments = {"-c", "--compress", "f"},
       .output = unrecognized("--compress"),
       .status = 1,
       .archive = ""},
      {.label = "-oc x: the value of -o is the piece -c, so no mode is set",
       .files = {file("o.vek", "")},
       .arguments = {"-oc", "x"},
       .output = helpText,
       .archive = ""},
      {.label = "-co a.vek f: compress into a.vek",
       .files = {file("a.vek", ""), file("f", "data")},
       .arguments = {"-co", "a.vek", "f"},
       .archive = archive({{"f", "data"}}),
       .archivePath = "a.vek"},
      {.label = "-ofile: the value is the piece -f, then -i is unrecognised",
       .arguments = {"-ofile"},
       .output = unrecognized("-i"),
       .status = 1},
      {.label = "-o=x: the value is the piece -=, then -x is unrecognised",
       .arguments = {"-o=x"},
       .output = unrecognized("-x"),
       .status = 1},
      {.label = "-help: a bundle of h, e, l, p; -e is unrecognised",
       .arguments = {"-help"},
       .output = unrecognized("-e"),
       .status = 1},
      {.label = "--output= as the last argument: its value is missing",
       .arguments = {"-c", "--output="},
       .output = missingValue("--output="),
       .status = 1},
      {.label = "--output= b.vek: an empty value after = takes the next argument",
       .files = {file("b.vek", ""), file("f", "data")},
       .arguments = {"-c", "--output=", "b.vek", "f"},
       .archive = archive({{"f", "data"}}),
       .archivePath = "b.vek"},
      {.label = "--o=a.vek: the letter in the long form",
       .files = {file("a.vek", ""), file("f", "data")},
       .arguments = {"--o=a.vek", "-c", "f"},
       .archive = archive({{"f", "data"}}),
       .archivePath = "a.vek"},
      {.label = "--OUTPUT=a.vek: names match in any case",
       .files = {file("a.vek", ""), file("f", "data")},
       .arguments = {"--OUTPUT=a.vek", "-c", "f"},
       .archive = archive({{"f", "data"}}),
       .archivePath = "a.vek"},
      {.label = "-O a.vek: letters match in any case",
       .files = {file("a.vek", ""), file("f", "data")},
       .arguments = {"-O", "a.vek", "-c", "f"},
       .archive = archive({{"f", "data"}}),
       .archivePath = "a.vek"},
      {.label = "-o a.vek -o b.vek: the last value wins and a.vek is left alone",
       .files = {file("a.vek", ""), file("b.vek", ""), file("f", "data")},
       .arguments = {"-o", "a.vek", "-o", "b.vek", "-c", "f"},
       .archive = archive({{"f", "data"}}),
       .archivePath = "b.vek"},
      {.label = "-o -c f: the value is -c, so no mode is set",
       .files = {file("o.vek", ""), file("f", "data")},
       .arguments = {"-o", "-c", "f"},
       .output = helpText,
       .archive = ""},
      {.label = "--compress=no: a flag ignores its value",
       .files = {file("o.vek", ""), file("f", "data")},
       .arguments = {"--compress=no", "f"},
       .archive = archive({{"f", "data"}})},
      {.label = "--C: the letter as a long form, in any case",
       .files = {file("o.vek", ""), file("f", "data")},
       .arguments = {"--C", "f"},
       .archive = archive({{"f", "data"}})},
      {.label = "f -c: options may stand after the file arguments",
       .files = {file("o.vek", ""), file("f", "data")},
       .arguments = {"f", "-c"},
       .archive = archive({{"f", "data"}})},
      {.label = "a lone dash is unrecognised",
       .arguments = {"-"},
       .output = unrecognized("-"),
       .status = 1},
      {.label = "-\xC3\xA9: one two-byte character is no bundle",
       .arguments = {"-\xC3\xA9"},
       .output = unrecognized("-\xC3\xA9"),
       .status = 1},
      {.label = "-a\xC3\xA9: split by characters, not bytes; -a is unrecognised",
       .arguments = {"-a\xC3\xA9"},
       .output = unrecognized("-a"),
       .status = 1},
      {.label = "-\\xFF: the text after a dash must be UTF-8",
       .arguments = {"-\xFF"},
       .output = badUtf8,
       .status = 1},
      {.label = "--\\xFF: a long name compared ignoring case must be UTF-8",
       .arguments = {"--\xFF"},
       .output = badUtf8,
       .status = 1},
      {.label = "-c -- -x f: -- ends the options and is itself the first path",
       .files = {file("o.vek", ""), file("f", "data")},
       .arguments = {"-c", "--", "-x", "f"},
       .output = notFound("--"),
       .status = 1,
       .archive = "vek"},
      {.label = "-c -- -x f: with files of those names, all three are added",
       .files = {file("o.vek", ""), file("--", "1"), file("-x", "2"), file("f", "3")},
       .arguments = {"-c", "--", "-x", "f"},
       .archive = archive({{"--", "1"}, {"-x", "2"}, {"f", "3"}})},
      {.label = "-c-d f: the piece -- ends the options, so -- and -d are paths",
       .files = {file("o.vek", ""), file("--", "1"), file("-d", "2"), file("f", "3")},
       .arguments = {"-c-d", "f"},
       .archive = archive({{"--", "1"}, {"-d", "2"}, {"f", "3"}})},
      {.label = "a file name that is not UTF-8 is added byte for byte",
       .files = {file("o.vek", ""), file("caf\xE9", "data")},
       .arguments = {"-c", "caf\xE9"},
       .archive = archive({{"caf\xE9", "data"}})},
      {.label = "an empty argument is a path like any other",
       .files = {file("o.vek", "")},
       .arguments = {"-c", ""},
       .output = notFound(""),
       .status = 1,
       .archive = "vek"},
  };
  // The array converts to a span over the same rows. No binary is named, so the one from the build
  // is used.
  expectEveryCase(cases);
}

TEST(Vek, WorksOnTheArchive) {
  const std::string big((std::size_t{1} << 20) + 5, 'z');
  const Case cases[] = {
      {.label = "-c f: an empty file is signed and f stored with its bytes",
       .files = {file("o.vek", ""), file("f", "hello\n")},
       .arguments = {"-c", "f"},
       .archive = archive({{"f", "hello\n"}})},
      {.label = "-c f: entries are appended after the existing ones",
       .files = {file("o.vek", archive({{"a", "1"}})), file("f", "2")},
       .arguments = {"-c", "f"},
       .archive = archive({{"a", "1"}, {"f", "2"}})},
      {.label = "a name the archive holds is not added again, whatever the file holds now",
       .files = {file("o.vek", archive({{"f", "old"}})), file("f", "new")},
       .arguments = {"-c", "f"},
       .archive = archive({{"f", "old"}})},
      {.label = "one name twice in a run is added once",
       .files = {file("o.vek", ""), file("f", "x")},
       .arguments = {"-c", "f", "f"},
       .archive = archive({{"f", "x"}})},
      {.label = "f and ./f are two names",
       .files = {file("o.vek", ""), file("f", "x")},
       .arguments = {"-c", "f", "./f"},
       .archive = archive({{"f", "x"}, {"./f", "x"}})},
      {.label = "an empty source makes an entry without data",
       .files = {file("o.vek", ""), file("f", "")},
       .arguments = {"-c", "f"},
       .archive = archive({{"f", ""}})},
      {.label = "a source larger than one copy buffer is stored whole",
       .files = {file("o.vek", "vek"), file("big", big)},
       .arguments = {"-c", "big"},
       .archive = archive({{"big", big}})},
      {.label = "-c a missing b: a is added, the failure reported, b never looked at",
       .files = {file("o.vek", ""), file("a", "1"), file("b", "2")},
       .arguments = {"-c", "a", "missing", "b"},
       .output = notFound("missing"),
       .status = 1,
       .archive = archive({{"a", "1"}})},
      {.label = "-c somedir f: a directory is skipped, with a word for each, status unchanged",
       .files = {file("o.vek", ""), directory("somedir"), file("f", "x")},
       .arguments = {"-c", "somedir", "f", "somedir/", "."},
       .errors = "vek: `somedir' is a directory: not stored; see vek(1) for storing a tree\n"
                 "vek: `somedir/' is a directory: not stored; see vek(1) for storing a tree\n"
                 "vek: `.' is a directory: not stored; see vek(1) for storing a tree\n",
       .archive = archive({{"f", "x"}})},
      {.label = "-c /dev/null f: a device is still skipped without a word",
       .files = {file("o.vek", "")},
       .arguments = {"-c", "/dev/null"},
       .archive = "vek"},
      {.label = "-d f: an empty file is signed; f is not looked at",
       .files = {file("o.vek", "")},
       .arguments = {"-d", "missing"},
       .archive = "vek"},
      {.label = "-d f: an archive is left as it was",
       .files = {file("o.vek", archive({{"a", "1"}})), file("f", "x")},
       .arguments = {"-d", "f"},
       .archive = archive({{"a", "1"}})},
      {.label = "-c f without an archive: the open failure, and no file is created",
       .files = {file("f", "x")},
       .arguments = {"-c", "f"},
       .output = report("ErrnoException", "io/file.cpp",
                        "Cannot open file `o.vek' in mode `r+b' (No such file or directory)"),
       .status = 1},
      {.label = "-d f without an archive: the same open failure",
       .arguments = {"-d", "f"},
       .output = report("ErrnoException", "io/file.cpp",
                        "Cannot open file `o.vek' in mode `r+b' (No such file or directory)"),
       .status = 1},
      {.label = "an archive path that names a directory cannot be opened",
       .files = {directory("somedir"), file("f", "x")},
       .arguments = {"-o", "somedir", "-c", "f"},
       .output = report("ErrnoException", "io/file.cpp",
                        "Cannot open file `somedir' in mode `r+b' (Is a directory)"),
       .status = 1},
      {.label = "a file with other first bytes is not an archive and stays untouched",
       .files = {file("o.vek", "abcdef"), file("f", "x")},
       .arguments = {"-c", "f"},
       .output = report("Exception", "vek/archive.cpp", "File `o.vek' is not a vek archive"),
       .status = 1,
       .archive = "abcdef"},
      {.label = "a file of two bytes is not an archive, in decompress mode too",
       .files = {file("o.vek", "ve")},
       .arguments = {"-d", "f"},
       .output = report("Exception", "vek/archive.cpp", "File `o.vek' is not a vek archive"),
       .status = 1,
       .archive = "ve"},
      {.label = "the archive named as its own source is passed over with a warning",
       .files = {file("o.vek", ""), file("f", "x")},
       .arguments = {"-c", "o.vek", "f"},
       .errors = "vek: not adding `o.vek': it is the archive itself\n",
       .archive = archive({{"f", "x"}})},
      {.label = "the archive is recognised under another path too",
       .files = {file("o.vek", "")},
       .arguments = {"-c", "./o.vek"},
       .errors = "vek: not adding `./o.vek': it is the archive itself\n",
       .archive = "vek"},
  };
  expectEveryCase(cases);
}

// The report lines that a document shows, its roff escapes undone. The
// documents write the line of each origin as N, which no edit of a source
// makes stale; it becomes "#", as hideReportLines leaves a printed one.
std::vector<std::string> documentedReports(const std::string& document) {
  // Applied in turn to each line, so that \(gao.vek\(aq becomes `o.vek'. Being static, the
  // patterns are compiled once, on the first call. The replacement strings are regex format
  // strings, in which a dollar sign would have a special meaning.
  static const std::pair<std::regex, const char*> roff[] = {
      {std::regex(R"(\\f[BIPR])"), ""},
      {std::regex(R"(\\\(ga)"), "`"},
      {std::regex(R"(\\\(aq)"), "'"},
      {std::regex(R"(\\-)"), "-"},
  };
  // Kept in document order, duplicates included, because the caller compares the complete list.
  std::vector<std::string> reports;
  std::istringstream lines(document);
  for (std::string line; std::getline(lines, line);) {
    // Replaces every occurrence in the line. Lines of a document without roff escapes pass through
    // unchanged, so both documents can take the same path.
    for (const auto& [escape, plain] : roff) line = std::regex_replace(line, escape, plain);
    // Removes the indentation of a code block, as the match below must start at the first
    // character. For a blank line the search gives npos, and the whole line is erased.
    line.erase(0, line.find_first_not_of(" \t"));
    // A number in place of N is kept, for a failure to show it.
    const std::size_t unnumbered = line.find("(N)");
    // A digit gives the line the shape of a printed report for the pattern below. `unnumbered`
    // stays set, so the origin can be turned into "#" afterwards.
    if (unnumbered != std::string::npos) line.replace(unnumbered, 3, "(0)");
    std::smatch found;
    // regex_match demands that the whole line is a report; prose that merely quotes one is passed
    // over. `found` points into `line`, so `line` must not change until the groups have been
    // copied out.
    if (std::regex_match(line, found, check::reportPattern())) {
      // The group numbers belong to check::reportPattern: 1 is the kind, 2 the file, 3 the line
      // and 5 the message. Regrouping that pattern means changing them here. Going through
      // check::report gives the result the same layout as the text it is compared with.
      reports.push_back(check::report(found.str(1), found.str(2),
                                      unnumbered != std::string::npos ? "#" : found.str(3),
                                      found.str(5)));
    }
  }
  // A document without a matching line gives an empty list, which the caller's comparison with the
  // printed reports rejects.
  return reports;
}

// Reads a file of the source tree, not of the build. VEK_SOURCE_DIR is fixed at compile time, so
// the test does not depend on the directory it is started from.
std::string sourceFile(const std::string& name) {
  std::ifstream in(std::string(VEK_SOURCE_DIR) + "/" + name, std::ios::binary);
  // Without this check a missing document would look like one that shows no reports, and the
  // failure would point at its contents.
  if (!in) throw std::runtime_error("cannot read " + name);
  // The streambuf iterators hand over each byte, whitespace and newlines included, which the line
  // splitting in documentedReports relies on.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Vek, PrintsTheReportsThatItsDocumentsShow) {
  // The documented runs: vek -c a.txt where o.vek does not exist, and where
  // it is not an archive.
  Scratch scratch;
  // The source must exist, so that the archive is the only thing that can fail in either run.
  scratch.writeFile("a.txt", "a");
  // Has to come before o.vek is written: the missing archive is the very failure wanted here, and
  // this failure does not create the file.
  const auto missing = check::run(VEK_BINARY, {"vek", "-c", "a.txt"}, scratch.root());
  // Begins with "not" instead of the signature "vek", so the second run gets past the open and
  // fails on the contents.
  scratch.writeFile("o.vek", "not an archive");
  const auto foreign = check::run(VEK_BINARY, {"vek", "-c", "a.txt"}, scratch.root());
  // The order matters below: element 0 is the missing archive, element 1 the foreign file.
  const std::vector<std::string> printed{check::hideReportLines(missing.output),
                                         check::hideReportLines(foreign.output)};
  // Stops the test when a run printed nothing or a report without a line number, since comparing
  // the documents with such text would only mislead.
  ASSERT_THAT(printed, ::testing::Each(::testing::HasSubstr("(#): "))) << "a numbered origin";

  // Whole lists are compared: the README must show exactly the first report, and an additional or
  // outdated one fails the test.
  EXPECT_EQ(documentedReports(sourceFile("README.md")), std::vector{printed[0]});
  // The manual page must show both reports, in the order of the runs above.
  EXPECT_EQ(documentedReports(sourceFile("doc/vek.1")), printed);
}

TEST(Vek, NeverCallsAnUnwrittenReportSuccess) {
  // 4200 bytes: a report quoting it is longer than the stream's buffer, so
  // part of it is written while the run is still going.
  std::string longPath;
  for (int i = 0; i < 2100; ++i) longPath += "x/";
  const RunSetup closedOutput{.output = Sink::closed};
  const RunSetup fullOutput{.output = Sink::full};
  // A failure at the archive's final flush or close is not among these rows:
  // every append flushes and every failed one is cut back, so nothing is left
  // to write by then, and closing a local file does not fail.
  const Case cases[] = {
      {.label = "the help text to a closed standard output",
       .errors = outputRefused("Bad file descriptor"),
       .status = 1,
       .setup = closedOutput},
      {.label = "the help text to a full device",
       .errors = outputRefused("No space left on device"),
       .status = 1,
       .setup = fullOutput},
      {.label = "a failure report to a closed standard output",
       .arguments = {"-x"},
       .errors = outputRefused("Bad file descriptor"),
       .status = 1,
       .setup = closedOutput},
      {.label = "a failure report to a full device",
       .arguments = {"-x"},
       .errors = outputRefused("No space left on device"),
       .status = 1,
       .setup = fullOutput},
      {.label = "a run that writes nothing is not hurt by a closed standard output",
       .files = {file("o.vek", ""), file("f", "x")},
       .arguments = {"-c", "f"},
       .archive = archive({{"f", "x"}}),
       .setup = closedOutput},
      {.label = "nor is a decompress run",
       .files = {file("o.vek", archive({{"a", "1"}}))},
       .arguments = {"-d", "f"},
       .archive = archive({{"a", "1"}}),
       .setup = closedOutput},
      {.label = "a mode without file arguments still answers 249 with standard output closed",
       .arguments = {"-c"},
       .status = 249,
       .setup = closedOutput},
      {.label = "a run that writes nothing is not hurt by a full device",
       .files = {file("o.vek", ""), file("f", "x")},
       .arguments = {"-c", "f"},
       .archive = archive({{"f", "x"}}),
       .setup = fullOutput},
      {.label = "a mode without file arguments still answers 249 on a full device",
       .arguments = {"-c"},
       .status = 249,
       .setup = fullOutput},
      {.label = "a long report for a closed standard output never lands in the archive",
       .files = {file("o.vek", ""), file("f", "x")},
       .arguments = {"-c", "f", longPath},
       .errors = outputRefused("Bad file descriptor"),
       .status = 1,
       .archive = archive({{"f", "x"}}),
       .setup = closedOutput},
      {.label = "a long report for a full device is refused",
       .files = {file("o.vek", ""), file("f", "x")},
       .arguments = {"-c", "f", longPath},
       .errors = outputRefused("No space left on device"),
       .status = 1,
       .archive = archive({{"f", "x"}}),
       .setup = fullOutput},
      {.label = "with standard error closed the warning never lands in the archive",
       .files = {file("o.vek", ""), file("f", "x")},
       .arguments = {"-c", "o.vek", "f"},
       .archive = archive({{"f", "x"}}),
       .setup = {.errors = Sink::closed}},
      {.label = "entries that cannot be written at the end of the run are cut back",
       .files = {file("o.vek", archive({{"a", "1"}})), file("f", "more data")},
       .arguments = {"-c", "f"},
       .errors = report("ErrnoException", "io/file.cpp",
                        "Wrote 3 instead of 12 objects of type char to file `o.vek' (File too "
                        "large)"),
       .status = 1,
       .archive = archive({{"a", "1"}}),
       .setup = {.fileSizeLimit = 20}},
      {.label = "a signature the device refuses is reported, not taken for a foreign file",
       .files = {file("o.vek", "")},
       .arguments = {"-d", "f"},
       .output = report("ErrnoException", "io/file.cpp", " (File too large)"),
       .status = 1,
       .archive = "",
       .setup = {.fileSizeLimit = 0}},
  };
  expectEveryCase(cases);
}

// The end of a run has nothing left to write but the commit; a failure of
// its sync, or of the archive's close, injected by strace, comes after the
// status was chosen, so it is reported on standard error and turns it into 1.
// A failed sync of the marked record cuts it off again, as a failed write
// would be; one of the last step finds the entries written, not promised.
// The leak checker cannot run under a tracer, so it is off for these runs.
TEST(Vek, ReportsAFailedSyncOrCloseOfTheArchiveOnStandardError) {
  const std::string strace = "/usr/bin/strace";
  if (access(strace.c_str(), X_OK) != 0) GTEST_SKIP() << "needs strace to fail the close";
  const struct {
    const char* call;
    const char* when;
    std::string failure;
    std::string archive;
  } rows[] = {
      {"close", "1", "Could not close file `o.vek' (Input/output error)", archive({{"f", "x"}})},
      {"fdatasync", "1", "Could not sync file `o.vek' (Input/output error)", "vek"},
      {"fdatasync", "3", "Could not sync file `o.vek' (Input/output error)", archive({{"f", "x"}})},
  };
  for (const auto& row : rows) {
    Scratch scratch;
    scratch.writeFile("o.vek", "");
    scratch.writeFile("f", "x");
    const auto run = check::run(
        strace,
        {"strace", "-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-o", "/dev/null", "-P",
         scratch.path("o.vek"), "-e", std::string("trace=") + row.call, "-e",
         std::string("inject=") + row.call + ":error=EIO:when=" + row.when, VEK_BINARY, "-c", "f"},
        scratch.root());
    if (run.status == 1 && run.errors.find("ptrace") != std::string::npos) {
      GTEST_SKIP() << "strace cannot trace here: " << run.errors;
    }
    const std::string label = std::string(row.call) + " #" + row.when;
    EXPECT_EQ(run.output, "") << label;
    EXPECT_EQ(check::hideReportLines(run.errors),
              report("ErrnoException", "io/file.cpp", row.failure))
        << label;
    EXPECT_EQ(run.status, 1) << label;
    EXPECT_EQ(scratch.readFile("o.vek"), row.archive) << label;
  }
}

// The index's key guards against names chosen to collide; a kernel or a
// filter that refuses getrandom makes it come from elsewhere, and the
// archive is read and appended to as ever.
TEST(Vek, WorksWhereGetrandomIsRefused) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace to refuse getrandom";
  for (const char* error : {"ENOSYS", "EPERM"}) {
    Scratch scratch;
    scratch.writeFile("o.vek", archive({{"a", "1"}}));
    scratch.writeFile("b", "22");
    const auto run =
        check::run("/usr/bin/strace",
                   {"strace", "-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-o", "/dev/null",
                    "-e", "trace=getrandom", "-e", std::string("inject=getrandom:error=") + error,
                    VEK_BINARY, "-c", "b", "a"},
                   scratch.root());
    EXPECT_EQ(run.output, "") << error;
    EXPECT_EQ(run.errors, "") << error;
    EXPECT_EQ(run.status, 0) << error;
    EXPECT_EQ(scratch.readFile("o.vek"), archive({{"a", "1"}, {"b", "22"}})) << error;
  }
}

// A name read back to tell it from another that fails is the run's failure,
// reported with the offset; it changes nothing in the file, so the entry
// waiting before it is written at the close, and a tail is cut only by the
// append that says so.
TEST(Vek, ChangesNothingWhenANameCannotBeReadBack) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "needs strace to fail a read";
  const std::string held = archive({{"h", "held"}});
  const struct {
    const char* label;
    std::string tail;
    std::string errors;
  } rows[] = {
      {"a whole archive", "", ""},
      {"one that ends in an unfinished append", "xyz",
       "vek: `o.vek' ended in an unfinished append: cut 3 bytes at offset 20\n"},
  };
  for (const auto& row : rows) {
    Scratch scratch;
    scratch.writeFile("o.vek", held + row.tail);
    scratch.writeFile("a", "1");
    scratch.writeFile("h", "held");
    // The signature's read, the count of the records and the walk's pass;
    // every read after them fails.
    const auto run =
        check::run("/usr/bin/strace",
                   {"strace", "-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-o", "/dev/null",
                    "-P", scratch.path("o.vek"), "-e", "trace=pread64", "-e",
                    "inject=pread64:error=EIO:when=4+", VEK_BINARY, "-c", "a", "h"},
                   scratch.root());
    EXPECT_EQ(check::hideReportLines(run.output),
              report("ErrnoException", "vek/archive.cpp",
                     "Could not read file `o.vek' at offset 15 (Input/output error)"))
        << row.label;
    EXPECT_EQ(run.errors, row.errors) << row.label;
    EXPECT_EQ(run.status, 1) << row.label;
    EXPECT_EQ(scratch.readFile("o.vek"), held + check::entry("a", "1")) << row.label;
  }
}

TEST(Vek, KeepsToPermissionsAsAnUnprivilegedUser) {
  // Root is needed twice: to switch to nobody in the child, and so that the prepared files belong
  // to someone other than nobody and the permission bits for others apply.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run vek as the unprivileged user nobody";
  // The build may lie where only root may enter.
  const check::NobodysCopy vek(VEK_BINARY);
  // obstacle() tries the access in a child that has become nobody, and an empty string means it
  // succeeded. Skipping here keeps an unreachable temporary directory from showing up as a failure
  // of every row.
  if (const std::string obstacle = vek.obstacle(); !obstacle.empty()) GTEST_SKIP() << obstacle;
  // Shared by the rows; it changes only the user, so both output streams stay captured.
  const RunSetup nobody{.unprivileged = true};
  // Each row closes a single door. The first two leave the archive at 0644, readable but not
  // writable for nobody. The other two open it with 0666, so that the refusal can only come from
  // the source: a file with 0600, or a directory with 0700 that nobody cannot search.
  const Case cases[] = {
      {.label = "an archive without write permission cannot be opened in compress mode",
       .files = {file("o.vek", "vek"), file("f", "x")},
       .arguments = {"-c", "f"},
       .output = report("ErrnoException", "io/file.cpp",
                        "Cannot open file `o.vek' in mode `r+b' (Permission denied)"),
       .status = 1,
       .archive = "vek",
       .setup = nobody},
      {.label = "nor in decompress mode",
       .files = {file("o.vek", "vek")},
       .arguments = {"-d", "f"},
       .output = report("ErrnoException", "io/file.cpp",
                        "Cannot open file `o.vek' in mode `r+b' (Permission denied)"),
       .status = 1,
       .archive = "vek",
       .setup = nobody},
      {.label = "a source that cannot be read stops the run after the earlier entries",
       .files = {file("o.vek", "vek", 0666), file("a", "1"), file("f", "x", 0600)},
       .arguments = {"-c", "a", "f"},
       .output = report("ErrnoException", "io/file.cpp",
                        "Cannot open file `f' in mode `rb' (Permission denied)"),
       .status = 1,
       .archive = archive({{"a", "1"}}),
       .setup = nobody},
      {.label = "a file in a directory that cannot be searched cannot be examined",
       .files = {file("o.vek", "vek", 0666), directory("locked", 0700), file("locked/f", "x")},
       .arguments = {"-c", "locked/f"},
       .output = report("FileException", "io/file.cpp", "locked/f: Permission denied"),
       .status = 1,
       .archive = "vek",
       .setup = nobody},
  };
  // Must be the copy that obstacle() examined; the build's own binary may lie where nobody cannot
  // reach it.
  expectEveryCase(cases, vek.path());
}

}  // namespace

// An archive is outside input: damage is refused by both modes and never cut,
// what an interrupted append left is cut only by the next append, and no
// source is read past the size it had when it was opened.
TEST(Vek, TrustsNothingItReads) {
  const std::string two = archive({{"first", "1st"}, {"middle", "data!"}});
  // The middle entry's data size, 5, with its fourth byte set: 16777221.
  std::string flipped = two;
  flipped[3 + 20 + 4 + 3] = '\x01';
  const std::string damage =
      report("Exception", "vek/archive.cpp",
             "File `o.vek' is damaged at offset 23: a record with a data size of 16777221, running "
             "16777216 bytes past the end of the file; the whole entry before it is intact");
  const std::string zeros(4096, '\0');
  const std::string unfinished = two + check::record(3, UINT64_MAX) + "big" + "partial";
  const auto cuts = [](std::uint64_t bytes, std::uint64_t offset) {
    return "vek: `o.vek' ends in an unfinished append: the next append cuts " +
           std::to_string(bytes) + " bytes at offset " + std::to_string(offset) + "\n";
  };
  const auto cut = [](std::uint64_t bytes, std::uint64_t offset) {
    return "vek: `o.vek' ended in an unfinished append: cut " + std::to_string(bytes) +
           " bytes at offset " + std::to_string(offset) + "\n";
  };
  // A, B and C of 11, 11 and 13 bytes, with A's data size raised from 11 to
  // 65547: shaped like an append cut short, but B and C follow it whole.
  std::string raised = archive(
      {{"A", std::string(11, 'a')}, {"B", std::string(11, 'b')}, {"C", std::string(13, 'c')}});
  raised[9] = '\x01';
  const std::string raisedDamage = report(
      "Exception", "vek/archive.cpp",
      "File `o.vek' is damaged at offset 3: what an interrupted append leaves, but whole entries "
      "follow it; no whole entry precedes it; whole entries run from offset 27 to the end of the "
      "file (unvek --salvage recovers them)");
  // The middle of three entries marked unfinished, as erased flash reads too.
  std::string marked = archive({{"A", "1"}, {"B", "22"}, {"C", "333"}});
  std::fill_n(marked.begin() + 3 + 14 + 4, 8, '\xFF');
  const std::string afterIntact =
      "vek" + check::entry("p", "PPPP") + check::record(0, 0) + check::entry("q", "QQ");
  const Case cases[] = {
      {.label = "a byte flipped in a middle entry's data size: -c refuses and changes nothing",
       .files = {file("o.vek", flipped), file("f", "x")},
       .arguments = {"-c", "f"},
       .output = damage,
       .status = 1,
       .archive = flipped},
      {.label = "and -d does not pass it",
       .files = {file("o.vek", flipped)},
       .arguments = {"-d", "f"},
       .output = damage,
       .status = 1,
       .archive = flipped},
      {.label = "a text file that begins with the signature is never truncated",
       .files = {file("v.txt", "vektor notes, not an archive\n"), file("a", "x")},
       .arguments = {"-c", "-o", "v.txt", "a"},
       .output = report("Exception", "vek/archive.cpp",
                        "File `v.txt' is damaged at offset 3: a record with a name length of "
                        "544370548, longer than any path; no whole entry precedes it"),
       .status = 1,
       .archive = "vektor notes, not an archive\n",
       .archivePath = "v.txt"},
      {.label = "a zero-filled tail: -d passes it with a warning and changes nothing",
       .files = {file("o.vek", two + zeros)},
       .arguments = {"-d", "f"},
       .errors = cuts(4096, two.size()),
       .archive = two + zeros},
      {.label = "and the next append cuts it, saying so",
       .files = {file("o.vek", two + zeros), file("f", "x")},
       .arguments = {"-c", "f"},
       .errors = cut(4096, two.size()),
       .archive = archive({{"first", "1st"}, {"middle", "data!"}, {"f", "x"}})},
      {.label = "a raised data size that whole entries follow is refused by -c",
       .files = {file("o.vek", raised), file("N", "new")},
       .arguments = {"-c", "N"},
       .output = raisedDamage,
       .status = 1,
       .archive = raised},
      {.label = "and by -d",
       .files = {file("o.vek", raised)},
       .arguments = {"-d", "N"},
       .output = raisedDamage,
       .status = 1,
       .archive = raised},
      {.label = "a bad record right after a whole entry leaves that entry intact",
       .files = {file("o.vek", afterIntact), file("N", "new")},
       .arguments = {"-c", "N"},
       .output = report("Exception", "vek/archive.cpp",
                        "File `o.vek' is damaged at offset 20: a record with an empty name; the "
                        "whole entry before it is intact; whole entries run from offset 32 to the "
                        "end of the file (unvek --salvage recovers them)"),
       .status = 1,
       .archive = afterIntact},
      {.label = "a middle entry marked unfinished is damage, not a cut",
       .files = {file("o.vek", marked), file("N", "new")},
       .arguments = {"-c", "N"},
       .output = report("Exception", "vek/archive.cpp",
                        "File `o.vek' is damaged at offset 17: what an interrupted append "
                        "leaves, but whole entries follow it; the whole entry before it is "
                        "intact; whole entries run from offset 32 to the end of the file (unvek "
                        "--salvage recovers them)"),
       .status = 1,
       .archive = marked},
      {.label = "a run that appends nothing cuts nothing",
       .files = {file("o.vek", unfinished), file("first", "1st")},
       .arguments = {"-c", "first"},
       .errors = cuts(22, two.size()),
       .archive = unfinished},
      {.label = "a re-run adds the file whose append was interrupted",
       .files = {file("o.vek", unfinished), file("big", "whole now")},
       .arguments = {"-c", "big"},
       .errors = cut(22, two.size()),
       .archive = archive({{"first", "1st"}, {"middle", "data!"}, {"big", "whole now"}})},
      {.label = "a held name whose file is gone stops nothing, nor does its repeat",
       .files = {file("o.vek", archive({{"gone", "x"}})), file("b", "bee")},
       .arguments = {"-c", "gone", "b", "gone", "b"},
       .archive = archive({{"gone", "x"}, {"b", "bee"}})},
      {.label = "a source of size 0 that reads without end is stored empty",
       .files = {file("o.vek", "vek")},
       .arguments = {"-c", "/proc/self/pagemap"},
       .archive = archive({{"/proc/self/pagemap", ""}})},
      {.label = "an archive that is no regular file is refused before it is read",
       .files = {file("f", "x")},
       .arguments = {"-c", "-o", "/dev/zero", "f"},
       .output = report("Exception", "vek/archive.cpp", "File `/dev/zero' is not a regular file"),
       .status = 1},
  };
  expectEveryCase(cases);
}

// Whether a name is already held must be decided before its source is opened. Opening first would
// give the same archive for readable files, so only a source that cannot be read tells the two
// orders apart.
TEST(Vek, SkipsAHeldNameWithoutOpeningIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run vek as the unprivileged user nobody";
  // Keep this object in scope until the rows have run: it owns the directory in which the copied
  // binary lies.
  const check::NobodysCopy vek(VEK_BINARY);
  // Skips, with the reason, when nobody cannot reach the copy; the row would otherwise fail for a
  // cause outside vek.
  if (const std::string obstacle = vek.obstacle(); !obstacle.empty()) GTEST_SKIP() << obstacle;
  // Mode 0000 makes any attempt by nobody to open f fail, which would end the run with status 1
  // before a is reached. The expected status 0 and the entry for a show that no attempt was made.
  // The archive needs 0666 so that nobody can append to it.
  const Case cases[] = {
      {.label = "a held name that cannot be read is skipped, and later files are added",
       .files = {file("o.vek", archive({{"f", "old"}}), 0666), file("f", "new", 0000),
                 file("a", "1")},
       .arguments = {"-c", "f", "a"},
       .archive = archive({{"f", "old"}, {"a", "1"}}),
       .setup = {.unprivileged = true}},
  };
  // The rows' files are read back by the test as root, so f can be compared in spite of its mode.
  expectEveryCase(cases, vek.path());
}

// A run marks its first record until all it wrote is on the device, so what
// a kill or a power cut leaves of it is cut whole by the next append,
// whatever its bytes look like: whole entries, a stored archive's, or pages
// lost as zeros.
TEST(Vek, CutsAllThatARunLeftBeforeItsCommit) {
  const std::string old = archive({{"old", "kept"}});
  const std::uint64_t at = old.size();
  const auto markedEntry = [](std::string_view name, std::string_view data) {
    return check::record(static_cast<std::uint32_t>(name.size()), data.size() | check::runMark) +
           std::string(name) + std::string(data);
  };
  // A stored archive of 200 small entries, cut where one of them ends: its
  // entries run whole to the end of the file.
  std::string inner = "vek";
  for (int i = 1000; i < 1200; ++i) inner += check::entry(std::to_string(i), "data");
  const std::string storedArchive =
      markedEntry("inner.vek", inner).substr(0, 12 + 9 + 3 + 150 * (12 + 4 + 4));
  // The 3 MiB entry whose data a power cut lost: its record holds its size.
  const std::string lostData = markedEntry("big", std::string(3 << 20, '\0'));
  // The marked record written across a page boundary, of which only the page
  // after it reached the device: zeros, then the mark's top bytes.
  std::string straddling = archive({{"old", std::string(4096 - 3 - 12 - 3 - 4, 'k')}});
  const std::string half = std::string(4, '\0') + check::record(3, 10 | check::runMark).substr(4);
  const struct {
    const char* label;
    std::string before;
    std::string tail;
  } rows[] = {
      {"a kill amid the run: its marked first entry, a whole one, a torn one", old,
       markedEntry("a", "1") + check::entry("b", "22") + check::entry("c", "333").substr(0, 7)},
      {"a kill just before the mark came off: all it wrote is whole", old,
       markedEntry("a", "1") + check::entry("b", "22")},
      {"a stored archive cut where its own entries end", old, storedArchive},
      {"a power cut that kept the record and the size but not the data", old, lostData},
      {"only the second page of a marked record", straddling, half},
  };
  for (const auto& row : rows) {
    Scratch scratch;
    scratch.writeFile("o.vek", row.before + row.tail);
    scratch.writeFile("N", "new");
    const std::string bytes = std::to_string(row.tail.size()) + " bytes at offset " +
                              std::to_string(row.before.size()) + "\n";
    // -d tells of the tail and leaves it; -c cuts it, saying so, and appends.
    const struct {
      std::vector<std::string> argv;
      std::string errors;
      std::string archive;
    } runs[] = {
        {{"vek", "-d", "x"},
         "vek: `o.vek' ends in an unfinished append: the next append cuts " + bytes,
         row.before + row.tail},
        {{"vek", "-c", "N"},
         "vek: `o.vek' ended in an unfinished append: cut " + bytes,
         row.before + check::entry("N", "new")},
    };
    for (const auto& each : runs) {
      const auto run = check::run(VEK_BINARY, each.argv, scratch.root());
      EXPECT_EQ(run.output, "") << row.label;
      EXPECT_EQ(run.errors, each.errors) << row.label;
      EXPECT_EQ(run.status, 0) << row.label;
      EXPECT_EQ(scratch.readFile("o.vek"), each.archive) << row.label;
    }
  }
  // Damage is never taken for a mark: no flip of a single bit makes one, a
  // byte 0xFF in data that a lowered size lands the walk on has no name
  // length a name can have, and one that a raised size lands it on has
  // whole entries begin before it, inside the entry whose size is wrong.
  const std::string fake = std::string("wxyz") + "\x01\x02\x03\x04\x05\x06\x07\xFF";
  const std::string lowered =
      check::record(1, 8) + "A" + "abcdefgh" + fake + check::entry("b", "2");
  const std::string landing = std::string("\x01\0\0\0", 4) + "\x05\0\0\0\0\0\0\xFF" + "q";
  const std::string raised = check::record(1, 4 + 14 + 4) + "A" + "aaaa" +
                             check::entry("B", "bbbb" + landing) + check::entry("c", "3");
  const std::string beyond = "; whole entries run from offset ";
  const std::string salvage = " to the end of the file (unvek --salvage recovers them)";
  const struct {
    const char* label;
    std::string tail;
    std::string damage;
  } damaged[] = {
      {"a top byte of 0x80",
       check::record(1, 1 | std::uint64_t{0x80} << 56) + "a1" + check::entry("b", "22"),
       std::to_string(at) + ": a record with a data size of 9223372036854775809, larger than " +
           "any file; the whole entry before it is intact" + beyond + std::to_string(at + 14) +
           salvage},
      {"0xFF where a lowered size ends", lowered,
       std::to_string(at + 21) + ": a record with a name length of 2054781047, longer than any " +
           "path; the 2 whole entries before it are intact" + beyond + std::to_string(at + 33) +
           salvage},
      {"0xFF where a raised size ends", raised,
       std::to_string(at) + ": an entry whose data size runs over whole entries; the whole " +
           "entry before it is intact" + beyond + std::to_string(at + 17) + salvage},
  };
  for (const auto& row : damaged) {
    Scratch scratch;
    scratch.writeFile("o.vek", old + row.tail);
    scratch.writeFile("N", "new");
    const auto run = check::run(VEK_BINARY, {"vek", "-c", "N"}, scratch.root());
    EXPECT_EQ(
        check::hideReportLines(run.output),
        report("Exception", "vek/archive.cpp", "File `o.vek' is damaged at offset " + row.damage))
        << row.label;
    EXPECT_EQ(run.errors, "") << row.label;
    EXPECT_EQ(run.status, 1) << row.label;
    EXPECT_EQ(scratch.readFile("o.vek"), old + row.tail) << row.label;
  }
}

// A run that appends returns only once its bytes are on the device, with
// three syncs whatever it stores: the marked first record, then the rest,
// then the byte that takes the mark off. A run that appends nothing, and -d,
// sync nothing.
TEST(Vek, ReturnsOnlyOnceTheRunIsOnTheDevice) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is needed to see the syncs";
  const std::string old = archive({{"old", "kept"}});
  const struct {
    const char* label;
    std::vector<std::string> arguments;
    std::size_t syncs;
  } rows[] = {
      {"small and streamed entries", {"-c", "a", "big", "b"}, 3},
      {"a streamed entry first", {"-c", "big", "a"}, 3},
      {"nothing new", {"-c", "old"}, 0},
      {"-d", {"-d", "a"}, 0},
  };
  for (const auto& row : rows) {
    Scratch scratch;
    scratch.writeFile("o.vek", old);
    scratch.writeFile("old", "kept");
    scratch.writeFile("a", "AAAA");
    scratch.writeFile("b", "B");
    scratch.writeFile("big", std::string((1 << 20) + 5, 'x'));
    std::vector<std::string> argv{"strace",
                                  "-f",
                                  "-qq",
                                  "-E",
                                  "ASAN_OPTIONS=detect_leaks=0",
                                  "-o",
                                  "trace",
                                  "-P",
                                  "o.vek",
                                  "-e",
                                  "trace=pwrite64,write,copy_file_range,fdatasync,fsync,"
                                  "ftruncate,flock",
                                  VEK_BINARY};
    argv.insert(argv.end(), row.arguments.begin(), row.arguments.end());
    const auto run = check::run("/usr/bin/strace", argv, scratch.root());
    ASSERT_EQ(run.status, 0) << row.label << ": " << run.output << run.errors;
    std::vector<std::string> calls;
    std::istringstream trace(scratch.readFile("trace"));
    for (std::string line; std::getline(trace, line);) {
      // The thread's number, then the call.
      line.erase(0, std::min(line.find_first_not_of("0123456789 "), line.size()));
      // Signals and exits are no calls (a run under valgrind takes many).
      if (line.starts_with("---") || line.starts_with("+++")) continue;
      if (line.starts_with("flock") && line.find("LOCK_EX") != std::string::npos) continue;
      // strace pads the result into a column.
      const auto pad = line.find("  ");
      const auto result = line.rfind("= ");
      if (pad != std::string::npos && result != std::string::npos && pad < result) {
        line = line.substr(0, pad) + " " + line.substr(result);
      }
      calls.push_back(line);
    }
    std::size_t syncs = 0;
    for (const std::string& call : calls) syncs += call.starts_with("fdatasync(");
    EXPECT_EQ(syncs, row.syncs) << row.label << ":\n" << scratch.readFile("trace");
    if (row.syncs == 0) {
      for (const std::string& call : calls) {
        EXPECT_FALSE(call.starts_with("pwrite64") || call.starts_with("write")) << call;
      }
      continue;
    }
    const std::string x = std::to_string(old.size());
    ASSERT_GE(calls.size(), 5u) << row.label;
    EXPECT_THAT(calls[0], testing::EndsWith(", 12, " + x + ") = 12")) << row.label;
    EXPECT_THAT(calls[1], testing::StartsWith("fdatasync(")) << row.label;
    // The last calls on the archive: the sync of the run's bytes, the byte
    // that takes the mark off, its sync; then only the lock's release.
    std::size_t last = calls.size();
    while (last > 0 && !calls[last - 1].starts_with("fdatasync(")) {
      EXPECT_THAT(calls[last - 1], testing::StartsWith("flock")) << row.label;
      --last;
    }
    ASSERT_GE(last, 3u);
    EXPECT_THAT(calls[last - 2], testing::MatchesRegex("pwrite64\\(.*, 1, " +
                                                       std::to_string(old.size() + 11) + "\\) = 1"))
        << row.label;
    EXPECT_THAT(calls[last - 3], testing::StartsWith("fdatasync(")) << row.label;
  }
}

// The walk reads the archive in large chunks and passes data areas over
// unread: an archive of thousands of small entries costs a handful of reads,
// counted by strace, not two or more an entry.
TEST(Vek, WalksAnArchiveInFewReads) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is needed to count reads";
  Scratch scratch;
  std::string bytes = "vek";
  for (int i = 0; i < 5000; ++i) bytes += check::entry("entry-" + std::to_string(i), "data");
  scratch.writeFile("o.vek", bytes);
  const check::RunResult run =
      check::run("/usr/bin/strace",
                 {"strace", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0", "-o", "trace", "-P",
                  "o.vek", "-e", "trace=read,pread64", VEK_BINARY, "-d", "x"},
                 scratch.root());
  ASSERT_EQ(run.status, 0) << run.output << run.errors;
  std::istringstream trace(scratch.readFile("trace"));
  std::size_t reads = 0;
  for (std::string line; std::getline(trace, line);) reads += line.find(", ") != std::string::npos;
  // About 145 KiB of archive: the signature's read and a chunk or two of the
  // walk.
  EXPECT_LT(reads, 8u) << scratch.readFile("trace");
}

// A run that waits more than a second for another's lock says so once, then
// does its work; one that gets the lock at once says nothing.
TEST(Vek, SaysOnceThatItWaitsForAnotherRunsLock) {
  for (const auto held : {std::chrono::milliseconds(0), std::chrono::milliseconds(2500)}) {
    SCOPED_TRACE("lock held for " + std::to_string(held.count()) + " ms");
    Scratch scratch;
    scratch.writeFile("o.vek", archive({{"a", "1"}}));
    scratch.writeFile("b", "22");
    std::optional<check::HeldLock> lock(std::in_place, scratch.path("o.vek"), held);
    const check::RunResult run = check::run(VEK_BINARY, {"vek", "-c", "b"}, scratch.root());
    lock.reset();
    EXPECT_EQ(run.errors,
              held.count() == 0 ? "" : "vek: waiting for another run to release `o.vek'\n");
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(scratch.readFile("o.vek"), archive({{"a", "1"}, {"b", "22"}}));
  }
}

// With /dev/null out of reach (an empty /dev mounted in a private mount
// namespace), closed standard streams cannot be pointed anywhere; the archive
// still never takes their descriptors, so no warning or report lands in it.
TEST(Vek, NeverOpensTheArchiveOnAStandardDescriptor) {
  const std::string unshare = "/usr/bin/unshare";
  if (geteuid() != 0 || access(unshare.c_str(), X_OK) != 0) {
    GTEST_SKIP() << "needs root and unshare to hide /dev/null in a mount namespace";
  }
  Scratch scratch;
  // unshare answers its own failures with status 1, as vek answers here:
  // a namespace that cannot be had is found out first.
  const auto probe = check::run(unshare, {"unshare", "--mount", "--propagation", "private", "true"},
                                scratch.root());
  if (probe.status != 0) {
    GTEST_SKIP() << "unshare cannot make a private mount namespace here: " << probe.errors;
  }
  scratch.writeFile("o.vek", "");
  scratch.writeFile("f", "x");
  scratch.writeFile("g", "y");
  const std::string script =
      "mount -t tmpfs none /dev || exit 90; "
      "exec \"$0\" -c o.vek f missing g >&- 2>&-";
  const auto run = check::run(
      unshare, {"unshare", "--mount", "--propagation", "private", "sh", "-c", script, VEK_BINARY},
      scratch.root());
  if (run.status == 90) GTEST_SKIP() << "cannot mount in a private namespace: " << run.errors;
  EXPECT_EQ(run.status, 1) << "the report could not be written";
  EXPECT_EQ(scratch.readFile("o.vek"), archive({{"f", "x"}}));
}
