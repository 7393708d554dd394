// unvek as its users meet it: the built binary, run in a fresh directory on
// archives made by vek or composed byte by byte, judged by its standard
// output, standard error and exit status, by what it creates below its
// target directory, and by a snapshot of everything outside that directory.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/format.h"
#include "tests/support/mounts.h"
#include "tests/support/run.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;
using vek::check::entry;
using vek::check::record;
using vek::check::RunResult;
using vek::check::Scratch;

// The bytes of an archive: the signature, then `parts` as they are.
std::string archive(const std::vector<std::string>& parts) {
  std::string bytes = "vek";
  for (const std::string& part : parts) bytes += part;
  return bytes;
}

RunResult unvek(const Scratch& scratch, std::vector<std::string> arguments,
                const vek::check::RunSetup& setup = {}, const std::string& binary = UNVEK_BINARY) {
  arguments.insert(arguments.begin(), "unvek");
  return vek::check::run(binary, arguments, scratch.root(), setup);
}

// What a tree holds: each path relative to `root` (directories with a
// trailing "/") mapped to "file:" and its bytes, "link:" and its target, or
// "dir"; modes are kept beside them when `withModes` is set. `except` is
// left out, with everything below it.
std::map<std::string, std::string> snapshot(const fs::path& root, const fs::path& except = {},
                                            bool withModes = false) {
  std::map<std::string, std::string> found;
  if (!fs::exists(fs::symlink_status(root))) return found;
  for (auto at = fs::recursive_directory_iterator(root); at != fs::recursive_directory_iterator();
       ++at) {
    const fs::path path = at->path();
    if (!except.empty() && path == except) {
      at.disable_recursion_pending();
      continue;
    }
    std::string relative = path.lexically_relative(root).string();
    std::string what;
    const auto status = fs::symlink_status(path);
    if (fs::is_symlink(status)) {
      what = "link:" + fs::read_symlink(path).string();
    } else if (fs::is_directory(status)) {
      relative += "/";
      what = "dir";
    } else {
      std::ifstream in(path, std::ios::binary);
      what = "file:" + std::string(std::istreambuf_iterator<char>(in), {});
    }
    if (withModes) {
      what += " mode " + std::to_string(static_cast<unsigned>(status.permissions()));
    }
    found[relative] = what;
  }
  return found;
}

std::map<std::string, std::string> files(
    std::initializer_list<std::pair<const std::string, std::string>> contents) {
  std::map<std::string, std::string> expected;
  for (const auto& [name, bytes] : contents) {
    expected[name] = name.ends_with("/") ? bytes : "file:" + bytes;
  }
  return expected;
}

// --- The command line -------------------------------------------------------

struct CommandCase {
  const char* label;
  std::vector<std::string> arguments;
  std::string output;
  std::string errors;
  int status;
};

TEST(Unvek, ParsesItsCommandLine) {
  const std::string archiveBytes = archive({entry("a", "1")});
  const CommandCase cases[] = {
      {"--version prints the project's version", {"--version"}, "unvek 1.0.0\n", "", 0},
      {"an unknown option is a bad command line",
       {"-x"},
       "",
       "unvek: Unrecognized option -x (unvek --help shows the usage)\n",
       2},
      {"letters differ by case: -L is not -l",
       {"-L"},
       "",
       "unvek: Unrecognized option -L (unvek --help shows the usage)\n",
       2},
      {"-C without a value",
       {"-C"},
       "",
       "unvek: Missing value for argument -C. (unvek --help shows the usage)\n",
       2},
      {"two modes", {"-lt"}, "", "unvek: choose one of -l, -t, -p and --compare\n", 2},
      {"-v with -p, whose output is data",
       {"-pv"},
       "",
       "unvek: -v goes with extraction and --compare only\n",
       2},
      {"an unknown option is shown escaped, as names are",
       {"--x\xE2\x80\xAE\x1B[31m"},
       "",
       "unvek: Unrecognized option --x\\u{202E}\\033[31m (unvek --help shows the usage)\n",
       2},
      {"so is a bundle's letter",
       {"-\x1B"},
       "",
       "unvek: Unrecognized option -\\033 (unvek --help shows the usage)\n",
       2},
      {"-0 with -p", {"-0p"}, "", "unvek: -0 goes with -l only\n", 2},
      {"a missing archive",
       {"-l", "missing.vek"},
       "",
       "unvek: cannot open `missing.vek' (No such file or directory)\n",
       2},
      {"a directory as the archive", {"-l", "d"}, "", "unvek: `d' is not a regular file\n", 2},
      {"a file without the signature",
       {"-t", "text"},
       "",
       "unvek: `text' is not a vek archive\n",
       2},
      {"an empty file is an archive without entries, as vek signs it",
       {"-t", "empty"},
       "0 entries, 0 bytes\nthe archive is whole\n",
       "",
       0},
      {"-Cdir: a value may follow its letter, as tar takes it",
       {"-tCdir"},
       "1 entry, 1 byte\nthe archive is whole\n",
       "",
       0},
      {"-o names the archive, as it does for vek; every other argument is a name",
       {"-l", "a", "-o", "o.vek"},
       "1 a\n1 entry, 1 byte\n",
       "",
       0},
      {"... and -ofile too",
       {"-lo", "x.vek", "-ofile.vek"},
       "",
       "unvek: cannot open `file.vek' (No such file or directory)\n",
       2},
      {"-o no longer means --overwrite",
       {"-o"},
       "",
       "unvek: Missing value for argument -o. (unvek --help shows the usage)\n",
       2},
      {"a missing target directory",
       {"-C", "nowhere"},
       "",
       "unvek: cannot open directory `nowhere' (No such file or directory)\n",
       2},
      {"-l0 bundled, options after the archive, and -- before a name with a dash",
       {"o.vek", "-l0", "--", "a"},
       std::string("a\0", 2),
       "",
       0},
      {"-- ends the options: a name may begin with a dash",
       {"--list", "--", "o.vek", "-a"},
       "0 entries, 0 bytes\n",
       "unvek: `-a' is not in the archive\n",
       1},
  };
  for (const CommandCase& row : cases) {
    Scratch scratch;
    scratch.writeFile("o.vek", archiveBytes);
    scratch.writeFile("text", "notes on vek");
    scratch.writeFile("empty", "");
    fs::create_directory(scratch.path("d"));
    const auto before = snapshot(scratch.root());
    const RunResult run = unvek(scratch, row.arguments);
    EXPECT_EQ(run.output, row.output) << row.label;
    EXPECT_EQ(run.errors, row.errors) << row.label;
    EXPECT_EQ(run.status, row.status) << row.label;
    EXPECT_EQ(snapshot(scratch.root()), before) << row.label << ": nothing changes";
  }
}

TEST(Unvek, PrintsAUsageTextThatNamesEveryOption) {
  Scratch scratch;
  const RunResult run = unvek(scratch, {"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.errors, "");
  EXPECT_THAT(run.output, testing::StartsWith("Usage: unvek [-l | -t | -p | --compare]"));
  for (const char* option :
       {"--list", "--test", "--pipe", "--compare", "--output=FILE", "--null", "--directory=DIR",
        "--overwrite", "--salvage", "--verbose", "--help", "--version"}) {
    EXPECT_THAT(run.output, testing::HasSubstr(option));
  }
  EXPECT_EQ(unvek(scratch, {"-h"}).output, run.output);
}

// --- Listing ----------------------------------------------------------------

TEST(Unvek, ListsNamesSoThatNoByteSteersATerminal) {
  const std::pair<std::string, std::string> names[] = {
      {"plain", "plain"},
      {"sp ace", "sp ace"},
      {"new\nline", "new\\nline"},
      {"tab\tcr\r", "tab\\tcr\\r"},
      {"back\\slash", "back\\\\slash"},
      {"esc\x1b[31m", "esc\\033[31m"},
      {"del\x7f", "del\\177"},
      {"bad\xff\xfe", "bad\\377\\376"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // well-formed UTF-8 stays
      {"csi\xc2\x9b"
       "2J",
       "csi\\302\\2332J"},                         // a C1 control
      {"overlong\xc0\xaf", "overlong\\300\\257"},  // not UTF-8
      {"cut\xe2\x82", "cut\\342\\202"},            // a sequence cut short
      {"-dash", "-dash"},
      {"rlo\xe2\x80\xaetxt.exe", "rlo\\u{202E}txt.exe"},  // invisible format characters
      {"zw\xe2\x80\x8b\xef\xbb\xbf", "zw\\u{200B}\\u{FEFF}"},
      {"ls\xe2\x80\xa8", "ls\\u{2028}"},  // a line separator
  };
  std::vector<std::string> parts;
  std::string listing;
  std::string exact;
  std::uint64_t bytes = 0;
  for (const auto& [name, shown] : names) {
    const std::string data(name.size(), 'x');
    parts.push_back(entry(name, data));
    listing += std::to_string(data.size()) + " " + shown + "\n";
    exact += name + '\0';
    bytes += data.size();
  }
  Scratch scratch;
  scratch.writeFile("o.vek", archive(parts));

  const RunResult list = unvek(scratch, {"-l"});
  EXPECT_EQ(list.output, listing + "16 entries, " + std::to_string(bytes) + " bytes\n");
  EXPECT_EQ(list.errors, "");
  EXPECT_EQ(list.status, 0);

  const RunResult null = unvek(scratch, {"-0"});
  EXPECT_EQ(null.output, exact);
  EXPECT_EQ(null.status, 0);

  const RunResult chosen = unvek(scratch, {"-l", "o.vek", "new\nline", "nothing\x1b"});
  EXPECT_EQ(chosen.output, "8 new\\nline\n1 entry, 8 bytes\n");
  EXPECT_EQ(chosen.errors, "unvek: `nothing\\033' is not in the archive\n");
  EXPECT_EQ(chosen.status, 1);
}

// --- Testing: every kind of tail -------------------------------------------

// A whole entry, a damaged one, and two whole entries after it: offsets 3,
// 19 (the damage, 19 bytes long), 38 and 58 to the end at 78.
std::vector<std::string> damagedMiddle() {
  return {entry("one", "1"), record(5000, 7) + "garbage", entry("three", "333"),
          entry("four", "4444")};
}

std::string damagedInTheMiddle() { return archive(damagedMiddle()); }

const std::string damagedMiddleWarning =
    "unvek: File `o.vek' is damaged at offset 19: a record with a name length of 5000, longer "
    "than any path; the whole entry before it is intact; whole entries run from offset 38 to the "
    "end of the file (unvek --salvage recovers them)\n";

// A whole entry "two" at 19 whose data (15 bytes) run over the whole entry
// "x" at 34 and one byte into the record of "y" at 48, where the walk then
// finds no record: the entries x and y run from inside "two" to the end at 62.
std::vector<std::string> overrunEntry() {
  return {entry("one", "1"), record(3, 15) + "two" + entry("x", "1") + entry("y", "2")};
}

const std::string overrunWarning =
    "unvek: File `o.vek' is damaged at offset 19: an entry whose data size runs over whole "
    "entries; the whole entry before it is intact; whole entries run from offset 34 to the end "
    "of the file (unvek --salvage recovers them)\n";

struct TailCase {
  const char* label;
  std::vector<std::string> parts;  // after the signature
  std::string report;              // what -t prints after the summary line
  std::string warning;             // what -l says of the tail on standard error
};

TEST(Unvek, TestsEveryKindOfTail) {
  const std::string one = entry("one", "1");  // offsets 3 to 19
  const std::string tail19 = " bytes, which the next `vek -c' cuts\n";
  const auto unfinished = [](std::uint64_t length) {
    return "unvek: `o.vek' ends in an unfinished append: the next `vek -c' cuts " +
           std::to_string(length) + " bytes at offset 19\n";
  };
  const auto damaged = [](const std::string& finding, std::uint64_t length) {
    return std::pair<std::string, std::string>(
        "damage at offset 19: " + finding + "; " + std::to_string(length) +
            " bytes from there to the end of the file; `vek -c' refuses the archive\n",
        "unvek: File `o.vek' is damaged at offset 19: " + finding +
            "; the whole entry before it is intact\n");
  };
  const auto [emptyReport, emptyWarning] = damaged("a record with an empty name", 14);
  const auto [longReport, longWarning] =
      damaged("a record with a name length of 5000, longer than any path", 16);
  const auto [hugeReport, hugeWarning] =
      damaged("a record with a data size of 9223372036854775808, larger than any file", 17);
  const auto [pastReport, pastWarning] = damaged(
      "a record with a data size of 1048576, running 1048573 bytes past the end of the file", 18);
  const TailCase cases[] = {
      {"whole", {one}, "the archive is whole\n", ""},
      {"(a) shorter than a record",
       {one, "abc"},
       "unfinished append at offset 19: 3" + tail19,
       unfinished(3)},
      {"(b) only zeros",
       {one, std::string(40, '\0')},
       "unfinished append at offset 19: 40" + tail19,
       unfinished(40)},
      {"(c) the name runs past the end",
       {one, record(10, 0) + "ab"},
       "unfinished append at offset 19: 14" + tail19,
       unfinished(14)},
      {"(d) a size still unfinished",
       {one, record(3, UINT64_MAX) + "two" + "data"},
       "unfinished append at offset 19: 19" + tail19,
       unfinished(19)},
      {"(e) a one-piece entry cut in its data",
       {one, record(3, 10) + "two" + "abc"},
       "unfinished append at offset 19: 18" + tail19,
       unfinished(18)},
      {"an empty name", {one, record(0, 0) + "xy"}, emptyReport, emptyWarning},
      {"a name longer than any path", {one, record(5000, 0) + "abcd"}, longReport, longWarning},
      {"a size larger than any file",
       {one, record(1, std::uint64_t{1} << 63) + "abcde"},
       hugeReport,
       hugeWarning},
      {"a large entry running past the end",
       {one, record(3, 1 << 20) + "two" + "abc"},
       pastReport,
       pastWarning},
      {"what an interrupted append leaves, but whole entries follow it",
       {one, record(3, 100) + "two" + entry("x", "1")},
       "damage at offset 19: what an interrupted append leaves, but whole entries follow it; 29 "
       "bytes from there to the end of the file; `vek -c' refuses the archive; whole entries run "
       "from offset 34 to the end of the file (unvek --salvage recovers them)\n",
       "unvek: File `o.vek' is damaged at offset 19: what an interrupted append leaves, but whole "
       "entries follow it; the whole entry before it is intact; whole entries run from offset 34 "
       "to the end of the file (unvek --salvage recovers them)\n"},
      {"a bad record right after the last whole entry, which stays listed",
       {one, record(0, 0) + entry("q", "QQ")},
       "damage at offset 19: a record with an empty name; 27 bytes from there to the end of the "
       "file; `vek -c' refuses the archive; whole entries run from offset 31 to the end of the "
       "file (unvek --salvage recovers them)\n",
       "unvek: File `o.vek' is damaged at offset 19: a record with an empty name; the whole entry "
       "before it is intact; whole entries run from offset 31 to the end of the file (unvek "
       "--salvage recovers them)\n"},
      {"the last whole entry, whose data run over whole entries, is the damaged one: not taken",
       overrunEntry(),
       "damage at offset 19: an entry whose data size runs over whole entries; 43 bytes from "
       "there to the end of the file; `vek -c' refuses the archive; whole entries run from offset "
       "34 to the end of the file (unvek --salvage recovers them)\n",
       overrunWarning},
  };
  for (const TailCase& row : cases) {
    Scratch scratch;
    const std::string bytes = archive(row.parts);
    scratch.writeFile("o.vek", bytes);
    const int status = row.warning.empty() ? 0 : 1;

    const RunResult test = unvek(scratch, {"-t"});
    EXPECT_EQ(test.output, "1 entry, 1 byte\n" + row.report) << row.label;
    EXPECT_EQ(test.errors, "") << row.label;
    EXPECT_EQ(test.status, status) << row.label;

    const RunResult list = unvek(scratch, {"-l"});
    EXPECT_EQ(list.output, "1 one\n1 entry, 1 byte\n") << row.label;
    EXPECT_EQ(list.errors, row.warning) << row.label;
    EXPECT_EQ(list.status, status) << row.label;
    EXPECT_EQ(scratch.readFile("o.vek"), bytes) << row.label << ": the archive is only read";
  }
}

TEST(Unvek, SalvagesTheWholeEntriesPastDamage) {
  Scratch scratch;
  scratch.writeFile("o.vek", damagedInTheMiddle());
  const std::string damage =
      "damage at offset 19: a record with a name length of 5000, longer than any path; 59 bytes "
      "from there to the end of the file; `vek -c' refuses the archive; whole entries run from "
      "offset 38 to the end of the file (unvek --salvage recovers them)\n";

  const RunResult test = unvek(scratch, {"-ts"});
  EXPECT_EQ(test.output,
            "1 entry, 1 byte\n" + damage + "recovered from offset 38: 2 entries, 7 bytes\n");
  EXPECT_EQ(test.status, 1);

  const RunResult list = unvek(scratch, {"-l", "--salvage"});
  EXPECT_EQ(list.output, "1 one\n3 three\n4 four\n3 entries, 8 bytes\n");
  EXPECT_EQ(list.errors, damagedMiddleWarning +
                             "unvek: recovered 2 entries, 7 bytes from offset 38 to the end of the "
                             "file\n");
  EXPECT_EQ(list.status, 1);

  // A chain may end where what an interrupted append leaves begins, not at
  // damage.
  scratch.writeFile("o.vek", damagedInTheMiddle() + "x");
  const RunResult cut = unvek(scratch, {"-ts"});
  EXPECT_EQ(cut.output,
            "1 entry, 1 byte\ndamage at offset 19: a record with a name length of 5000, longer "
            "than any path; 60 bytes from there to the end of the file; `vek -c' refuses the "
            "archive; whole entries run from offset 38 to the end of the file (unvek --salvage "
            "recovers them)\nrecovered from offset 38: 2 entries, 7 bytes\n");
  EXPECT_EQ(cut.status, 1);
  scratch.writeFile("o.vek", damagedInTheMiddle() + record(5000, 0) + "x");
  const RunResult none = unvek(scratch, {"-ts"});
  EXPECT_EQ(none.output,
            "1 entry, 1 byte\ndamage at offset 19: a record with a name length of 5000, longer "
            "than any path; 72 bytes from there to the end of the file; `vek -c' refuses the "
            "archive\nnothing recovered: no chain of whole entries past offset 19 ends at the end "
            "of the file\n");
  EXPECT_EQ(none.status, 1);
}

// A file made of one long chain that fails at its very end: every candidate
// lies on it, and each must not walk it again (walking it once per candidate
// would take hours here, far past the test's time-out).
TEST(Unvek, SalvageWalksALongFailingChainOnce) {
  Scratch scratch;
  std::string bytes = archive({record(0, 0) + "!"});
  for (int i = 0; i < 200000; ++i) bytes += entry("n", "");
  bytes += record(5000, 0) + "x";  // no entry, and no name a damaged entry could keep
  scratch.writeFile("o.vek", bytes);
  const RunResult test = unvek(scratch, {"-ts"});
  EXPECT_THAT(test.output, testing::EndsWith("nothing recovered: no chain of whole entries past "
                                             "offset 3 ends at the end of the file\n"));
  EXPECT_EQ(test.status, 1);
}

// Thirty entries of varied sizes, one of them larger than 64 KiB, in three
// directories; the sixteenth, "middle/entry-15.", has a record whose fields
// (name length 16, data size 12) each of the flips below makes larger or
// breaks. Any such flip of one byte of its record leaves it damaged: either no
// record at all, or an entry that runs over the whole entries after it. Either
// way --salvage must give back every other entry byte for byte, and never
// the damaged one with wrong contents. (A flip that makes a size smaller makes
// the entry end inside its own data, where no walk can tell it from damage
// after a whole entry: the manual says so.)
TEST(Unvek, SalvageGivesBackEveryOtherEntryWhicheverByteOfARecordIsFlipped) {
  const std::size_t sizes[] = {0,   1,    5,  100, 700,  4096, 9000, 70000, 13, 27,
                               300, 1500, 2,  64,  3333, 12,   999,  40000, 8,  256,
                               511, 4097, 60, 77,  1024, 33,   2048, 5,     18, 640};
  constexpr std::size_t damaged = 15;
  constexpr std::size_t alsoDamaged = 6;
  std::mt19937 generator(7);
  std::vector<std::pair<std::string, std::string>> entries;
  std::string bytes = "vek";
  std::size_t recordAt = 0;
  std::size_t otherRecordAt = 0;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    std::string name = (i % 2 == 1 ? "d" + std::to_string(i % 3) + "/" : "") + "entry-" +
                       (i < 10 ? "0" : "") + std::to_string(i);
    if (i == damaged) name = "middle/entry-15.";
    std::string data(sizes[i], '\0');
    for (char& byte : data) byte = static_cast<char>(generator());
    if (i == damaged) recordAt = bytes.size();
    if (i == alsoDamaged) otherRecordAt = bytes.size();
    vek::check::appendEntry(bytes, name, data);
    entries.emplace_back(name, data);
  }
  ASSERT_EQ(entries[damaged].first.size(), 16u);
  // The archive also ends as an interrupted append leaves it, or a second
  // record is damaged too (its name length raised past any path).
  const struct {
    const char* label;
    std::string tail;
    bool second;
  } shapes[] = {
      {"", "", false},
      {", and a torn tail", vek::check::record(9, 1000) + "torn", false},
      {", and another damaged record", "", true},
  };
  for (const auto& shape : shapes) {
    for (std::size_t at = 0; at < vek::check::recordSize; ++at) {
      for (const unsigned flip : {0x01u, 0x80u, 0xffu}) {
        const std::string label =
            "byte " + std::to_string(at) + " ^ " + std::to_string(flip) + shape.label;
        Scratch scratch;
        std::string flipped = bytes + shape.tail;
        flipped[recordAt + at] =
            static_cast<char>(static_cast<unsigned char>(flipped[recordAt + at]) ^ flip);
        if (shape.second) flipped[otherRecordAt + 1] = '\x7f';
        scratch.writeFile("o.vek", flipped);
        fs::create_directory(scratch.path("out"));
        const RunResult run = unvek(scratch, {"--salvage", "-C", "out"});
        EXPECT_EQ(run.status, 1) << label << ": " << run.errors;
        auto found = snapshot(scratch.root() / "out");
        for (std::size_t i = 0; i < entries.size(); ++i) {
          const auto& [name, data] = entries[i];
          const auto held = found.find(name);
          if (i == damaged || (shape.second && i == alsoDamaged)) {
            EXPECT_TRUE(held == found.end() || held->second == "file:" + data)
                << label << ": the damaged entry was extracted with wrong contents";
          } else {
            EXPECT_TRUE(held != found.end() && held->second == "file:" + data)
                << label << ": " << name << " is not given back; " << run.errors;
          }
          if (held != found.end()) found.erase(held);
        }
        for (const auto& [path, what] : found) {
          EXPECT_EQ(what, "dir") << label << ": " << path << " should not be there";
        }
      }
    }
  }
}

// --- Piping -----------------------------------------------------------------

TEST(Unvek, PipesDataAndNothingElse) {
  Scratch scratch;
  scratch.writeFile("o.vek", archive({entry("a", "AA"), entry("b", "B"), entry("a", "second a"),
                                      entry("c", "")}));
  RunResult all = unvek(scratch, {"-p"});
  EXPECT_EQ(all.output, "AABsecond a");
  EXPECT_EQ(all.errors, "");
  EXPECT_EQ(all.status, 0);

  // Named ones in command-line order; of two entries of one name, the last.
  RunResult named = unvek(scratch, {"--pipe", "o.vek", "b", "a", "missing"});
  EXPECT_EQ(named.output, "Bsecond a");
  EXPECT_EQ(named.errors, "unvek: `missing' is not in the archive\n");
  EXPECT_EQ(named.status, 1);
}

// A listing or data that never reached standard output is no success; a run
// that writes nothing there does not mind it closed.
TEST(Unvek, ReportsRefusedStandardOutput) {
  using vek::check::Sink;
  Scratch scratch;
  scratch.writeFile("o.vek", archive({entry("a", "A")}));
  // A listing far longer than standard output's buffer: told once all the same.
  std::vector<std::string> many;
  for (int i = 0; i < 2000; ++i) many.push_back(entry("entry-" + std::to_string(i), ""));
  scratch.writeFile("big.vek", archive(many));
  fs::create_directory(scratch.path("dir"));
  const struct {
    std::vector<std::string> arguments;
    Sink output;
    std::string errors;
    int status;
  } cases[] = {
      {{"-l"}, Sink::closed, "unvek: cannot write to standard output (Bad file descriptor)\n", 1},
      {{"-p"}, Sink::closed, "unvek: cannot write to standard output (Bad file descriptor)\n", 1},
      {{"-t"}, Sink::full, "unvek: cannot write to standard output (No space left on device)\n", 1},
      {{"-p"}, Sink::full, "unvek: cannot write to standard output (No space left on device)\n", 1},
      {{"-l", "big.vek"},
       Sink::full,
       "unvek: cannot write to standard output (No space left on device)\n",
       1},
      {{"-C", "dir"}, Sink::closed, "", 0},
  };
  for (const auto& row : cases) {
    const RunResult run = unvek(scratch, row.arguments, {.output = row.output});
    EXPECT_EQ(run.errors, row.errors) << row.arguments.front();
    EXPECT_EQ(run.status, row.status) << row.arguments.front();
  }
  EXPECT_EQ(scratch.readFile("dir/a"), "A");
}

// --- Extraction -------------------------------------------------------------

// Something made in the target directory before the run.
struct Seed {
  std::string name;
  // `archive` is another hard link to the archive being read.
  enum class Kind { file, directory, link, archive } kind;
  std::string bytes;  // a file's bytes or a link's target
};

struct ExtractCase {
  const char* label;
  std::vector<std::string> parts;  // the archive after its signature
  std::vector<Seed> seeds;
  std::vector<std::string> options;
  std::string errors;
  int status;
  // The target directory afterwards.
  std::map<std::string, std::string> after;
};

const std::string longComponent(256, 'c');

std::vector<ExtractCase> extractCases() {
  const Seed upLink{"up", Seed::Kind::link, "../outside"};
  const Seed secretLink{"secret", Seed::Kind::link, "../outside/secret"};
  const std::map<std::string, std::string> seededLinks = {{"up", "link:../outside"}};
  return {
      {"files and directories are made as needed",
       {entry("a", "A"), entry("sub/deeper/b", "B"), entry("sub/c", "")},
       {},
       {},
       "",
       0,
       files({{"a", "A"},
              {"sub/", "dir"},
              {"sub/deeper/", "dir"},
              {"sub/deeper/b", "B"},
              {"sub/c", ""}})},
      {"a leading / is removed, with one warning per run",
       {entry("/abs/x", "X"), entry("//y", "Y")},
       {},
       {},
       "unvek: removing leading `/' from entry names\n",
       0,
       files({{"abs/", "dir"}, {"abs/x", "X"}, {"y", "Y"}})},
      {"names that cannot be a path below the directory are skipped, each with a warning",
       {entry("../x", "1"), entry("a/../../b", "2"), entry("a/..", "3"), entry("..", "4"),
        entry("/", "5"), entry("./", "6"), entry(std::string("nul\0byte", 8), "7"),
        entry("d/" + longComponent, "8"), entry("fine", "9")},
       {},
       {},
       "unvek: skipping `../x': it has a `..' component\n"
       "unvek: skipping `a/../../b': it has a `..' component\n"
       "unvek: skipping `a/..': it has a `..' component\n"
       "unvek: skipping `..': it has a `..' component\n"
       "unvek: skipping `/': it is empty once the leading `/' is removed\n"
       "unvek: skipping `./': it names no file\n"
       "unvek: skipping `nul\\000byte': it holds a NUL byte\n"
       "unvek: skipping `d/" +
           longComponent + "': a component of it is longer than 255 bytes\n",
       1,
       files({{"fine", "9"}})},
      {"a link in the directory is never followed as an intermediate",
       {entry("up/planted", "evil"), entry("up/../x", "evil")},
       {upLink},
       {},
       "unvek: cannot extract `up/planted': `up' is a symbolic link\n"
       "unvek: skipping `up/../x': it has a `..' component\n",
       1,
       seededLinks},
      {"... nor with --overwrite",
       {entry("up/planted", "evil")},
       {upLink},
       {"--overwrite"},
       "unvek: cannot extract `up/planted': `up' is a symbolic link\n",
       1,
       seededLinks},
      {"a link at the final component is an existing name",
       {entry("secret", "evil")},
       {secretLink},
       {},
       "unvek: cannot extract `secret': it exists (--overwrite replaces it)\n",
       1,
       {{"secret", "link:../outside/secret"}}},
      {"--overwrite replaces the link itself, never what it points to",
       {entry("secret", "mine")},
       {secretLink},
       {"--overwrite"},
       "",
       0,
       files({{"secret", "mine"}})},
      {"an existing file is kept",
       {entry("a", "new")},
       {{"a", Seed::Kind::file, "old"}},
       {},
       "unvek: cannot extract `a': it exists (--overwrite replaces it)\n",
       1,
       files({{"a", "old"}})},
      {"an existing file is replaced with --overwrite",
       {entry("a", "new")},
       {{"a", Seed::Kind::file, "old"}},
       {"--overwrite"},
       "",
       0,
       files({{"a", "new"}})},
      {"a directory where the file goes is never replaced",
       {entry("a", "new"), entry("b", "B")},
       {{"a", Seed::Kind::directory, ""}},
       {"--overwrite"},
       "unvek: cannot extract `a': a directory is in the way\n",
       1,
       files({{"a/", "dir"}, {"b", "B"}})},
      {"a file where a directory goes",
       {entry("f/x", "X")},
       {{"f", Seed::Kind::file, "F"}},
       {},
       "unvek: cannot extract `f/x': `f' is not a directory\n",
       1,
       files({{"f", "F"}})},
      {"a and ./a land on one path: the second is an existing file",
       {entry("a", "first"), entry("./a", "second")},
       {},
       {},
       "unvek: cannot extract `./a': it exists (--overwrite replaces it)\n",
       1,
       files({{"a", "first"}})},
      {"... which --overwrite replaces",
       {entry("a", "first"), entry("./a", "second")},
       {},
       {"--overwrite"},
       "",
       0,
       files({{"a", "second"}})},
      {"a damaged middle entry: the entries before it are extracted",
       damagedMiddle(),
       {},
       {},
       damagedMiddleWarning,
       1,
       files({{"one", "1"}})},
      {"... and with --salvage the whole entries past it",
       damagedMiddle(),
       {},
       {"--salvage"},
       damagedMiddleWarning +
           "unvek: recovered 2 entries, 7 bytes from offset 38 to the end of the file\n",
       1,
       files({{"one", "1"}, {"three", "333"}, {"four", "4444"}})},
      {"an entry whose data run over whole entries is never extracted, not even with --salvage",
       overrunEntry(),
       {},
       {"--salvage"},
       overrunWarning + "unvek: recovered 2 entries, 2 bytes from offset 34 to the end of the "
                        "file\n",
       1,
       files({{"one", "1"}, {"x", "1"}, {"y", "2"}})},
      // Past the damage, x and a y whose size was lowered by four lead up to
      // the chain of z and w: y ends closer to it than any entry takes, so
      // its size is wrong and it is never extracted.
      {"a salvaged entry that stops short of the next whole entries is never extracted",
       {entry("one", "1"), record(5000, 1), entry("x", std::string(20, 'x')),
        record(1, 16) + "y" + std::string(16, 'y') + "\xFF\xFF\xFF\xFF", entry("z", "zz"),
        entry("w", "www")},
       {},
       {"--salvage"},
       "unvek: File `o.vek' is damaged at offset 19: a record with a name length of 5000, longer "
       "than any path; the whole entry before it is intact; whole entries run from offset 97 to "
       "the end of the file (unvek --salvage recovers them)\n"
       "unvek: recovered 1 entry, 20 bytes from offset 31 to offset 93\n"
       "unvek: recovered 2 entries, 5 bytes from offset 97 to the end of the file\n",
       1,
       files({{"one", "1"}, {"x", std::string(20, 'x')}, {"z", "zz"}, {"w", "www"}})},
      {"the archive is never replaced, under any of its names, not even with --overwrite",
       {entry("held", "evil"), entry("b", "B")},
       {{"held", Seed::Kind::archive, ""}},
       {"--overwrite"},
       "unvek: cannot extract `held': it is the archive being read\n",
       1,
       files({{"held", archive({entry("held", "evil"), entry("b", "B")})}, {"b", "B"}})},
      {"... nor without it, which says so rather than offering --overwrite",
       {entry("held", "evil")},
       {{"held", Seed::Kind::archive, ""}},
       {},
       "unvek: cannot extract `held': it is the archive being read\n",
       1,
       files({{"held", archive({entry("held", "evil")})}})},
      {"an unfinished append: its entry is not extracted",
       {entry("one", "1"), record(3, 10) + "two" + "abc"},
       {},
       {},
       "unvek: `o.vek' ends in an unfinished append: the next `vek -c' cuts 18 bytes at offset "
       "19\n",
       1,
       files({{"one", "1"}})},
  };
}

// Runs every row in a fresh tree: the archive and a directory `outside` with
// a file beside the target directory `dir`, in which the row's seeds are made.
void expectEveryExtraction(const std::vector<std::string>& wrapper) {
  for (const ExtractCase& row : extractCases()) {
    Scratch scratch;
    scratch.writeFile("o.vek", archive(row.parts));
    fs::create_directory(scratch.path("outside"));
    scratch.writeFile("outside/secret", "secret");
    fs::create_directory(scratch.path("dir"));
    for (const Seed& seed : row.seeds) {
      const std::string where = scratch.path("dir/" + seed.name);
      if (seed.kind == Seed::Kind::file) scratch.writeFile("dir/" + seed.name, seed.bytes);
      if (seed.kind == Seed::Kind::directory) fs::create_directory(where);
      if (seed.kind == Seed::Kind::link) fs::create_symlink(seed.bytes, where);
      if (seed.kind == Seed::Kind::archive) fs::create_hard_link(scratch.path("o.vek"), where);
    }
    const auto outside = snapshot(scratch.root(), scratch.root() / "dir", true);

    std::vector<std::string> argv = wrapper;
    argv.push_back(UNVEK_BINARY);
    argv.insert(argv.end(), {"-C", "dir"});
    argv.insert(argv.end(), row.options.begin(), row.options.end());
    argv.push_back("o.vek");
    const RunResult run = vek::check::run(argv.front(), argv, scratch.root());

    EXPECT_EQ(run.output, "") << row.label;
    EXPECT_EQ(run.errors, row.errors) << row.label;
    EXPECT_EQ(run.status, row.status) << row.label;
    EXPECT_EQ(snapshot(scratch.root() / "dir"), row.after) << row.label;
    EXPECT_EQ(snapshot(scratch.root(), scratch.root() / "dir", true), outside)
        << row.label << ": nothing outside the directory changes";
  }
}

TEST(Unvek, ExtractsNothingOutsideItsDirectory) { expectEveryExtraction({}); }

bool haveStrace() { return access("/usr/bin/strace", X_OK) == 0; }

// strace with `options`, ready for the command to follow. The leak checker of
// a sanitized build cannot work under a tracer, so it is turned off for the
// traced command, the other sanitizer settings kept.
std::vector<std::string> strace(std::vector<std::string> options) {
  const char* given = std::getenv("ASAN_OPTIONS");
  std::string sanitizer = "ASAN_OPTIONS=";
  if (given != nullptr && *given != '\0') sanitizer += std::string(given) + ":";
  sanitizer += "detect_leaks=0";
  std::vector<std::string> command{"/usr/bin/strace", "-f", "-qq", "-E", sanitizer};
  command.insert(command.end(), options.begin(), options.end());
  return command;
}

// The same rows where the kernel lacks openat2: the walk by components with
// O_NOFOLLOW must hold just as well.
TEST(Unvek, ExtractsNothingOutsideItsDirectoryWithoutOpenat2) {
  if (!haveStrace()) GTEST_SKIP() << "strace is needed to take openat2 away";
  expectEveryExtraction(strace({"-o", "/dev/null", "-e", "inject=openat2:error=ENOSYS"}));
}

// How many openat calls a run of unvek makes before it opens its first file:
// those of the loader (the same for every run, as --version shows), then the
// target directory and the archive.
int openatCallsBeforeTheFirstFile() {
  Scratch scratch;
  std::vector<std::string> command = strace({"-e", "trace=openat"});
  command.insert(command.end(), {UNVEK_BINARY, "--version"});
  const RunResult traced = vek::check::run(command.front(), command, scratch.root());
  int calls = 0;
  for (std::size_t at = traced.errors.find("openat("); at != std::string::npos;
       at = traced.errors.find("openat(", at + 1)) {
    ++calls;
  }
  return calls + 2;
}

// The same rows on a file system without unnamed files: a temporary name
// stands in, and none is left behind.
TEST(Unvek, ExtractsNothingOutsideItsDirectoryWithoutUnnamedFiles) {
  if (!haveStrace()) GTEST_SKIP() << "strace is needed to take O_TMPFILE away";
  const std::string first = std::to_string(openatCallsBeforeTheFirstFile() + 1);
  expectEveryExtraction(
      strace({"-o", "/dev/null", "-e", "inject=openat:error=EOPNOTSUPP:when=" + first + "+"}));
}

TEST(Unvek, ExtractsOnlyTheNamedEntries) {
  Scratch scratch;
  scratch.writeFile("o.vek", archive({entry("a", "A"), entry("b/c", "C"), entry("d", "D")}));
  fs::create_directory(scratch.path("dir"));
  const RunResult run = unvek(scratch, {"--directory=dir", "o.vek", "d", "b/c", "e"});
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errors, "unvek: `e' is not in the archive\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(snapshot(scratch.root() / "dir"), files({{"b/", "dir"}, {"b/c", "C"}, {"d", "D"}}));
}

// NAMEs select as in tar and unzip: an entry and everything below it, or
// what a pattern matches (fnmatch without FNM_PATHNAME, so * takes / too),
// less what --exclude matches; --files-from adds NAMEs, by line or by NUL.
// Every entry is walked once whatever is asked.
TEST(Unvek, SelectsEntriesByNameDirectoryAndPattern) {
  const std::string bytes =
      archive({entry("include/a.h", "1"), entry("include/b.c", "2"), entry("include/sub/c.h", "3"),
               entry("includes/x", "4"), entry("lib/y.h", "5"), entry("star*", "6"),
               entry("a[1]", "7"), entry("top", "8"), entry("include/a.h", "9")});
  const struct {
    const char* label;
    std::vector<std::string> arguments;
    std::string output;
    std::string errors = "";
    int status = 0;
    std::string listFile = "";  // written as `names' first
  } rows[] = {
      {"a directory takes everything below it, not a longer name",
       {"include"},
       "1 include/a.h\n1 include/b.c\n1 include/sub/c.h\n1 include/a.h\n4 entries, 4 bytes\n"},
      {"... with its slash too",
       {"include/"},
       "1 include/a.h\n1 include/b.c\n1 include/sub/c.h\n1 include/a.h\n4 entries, 4 bytes\n"},
      {"a star takes slashes",
       {"include/*.h"},
       "1 include/a.h\n1 include/sub/c.h\n1 include/a.h\n3 entries, 3 bytes\n"},
      {"sets and single bytes",
       {"[a-l]*/?.h"},
       "1 include/a.h\n1 include/sub/c.h\n1 lib/y.h\n1 include/a.h\n4 entries, 4 bytes\n"},
      {"an exclusion leaves out a directory's entries",
       {"*.h", "--exclude=include/sub"},
       "1 include/a.h\n1 lib/y.h\n1 include/a.h\n3 entries, 3 bytes\n"},
      {"exclusions without NAMEs, repeated",
       {"--exclude", "include*", "--exclude=*[*]*"},
       "1 lib/y.h\n1 a[1]\n1 top\n3 entries, 3 bytes\n"},
      {"--no-wildcards takes a NAME as it is",
       {"--no-wildcards", "star*", "a[1]"},
       "1 star*\n1 a[1]\n2 entries, 2 bytes\n"},
      {"a pattern that matches nothing, and a name that is not there",
       {"nothing*", "top", "missing"},
       "1 top\n1 entry, 1 byte\n",
       "unvek: no entry matches `nothing*'\nunvek: `missing' is not in the archive\n",
       1},
      {"names from a file, one a line, empty lines passed over",
       {"--files-from=names"},
       "1 lib/y.h\n1 top\n2 entries, 2 bytes\n",
       "",
       0,
       "top\n\nlib\n"},
      {"... or each ended by a NUL byte, a newline being part of a name",
       {"--files-from", "names", "--null"},
       std::string("lib/y.h\0top\0", 12),
       "unvek: `new\\nline' is not in the archive\n",
       1,
       std::string("top\0new\nline\0lib/y.h", 20)},
  };
  for (const auto& row : rows) {
    Scratch scratch;
    scratch.writeFile("o.vek", bytes);
    if (!row.listFile.empty()) scratch.writeFile("names", row.listFile);
    std::vector<std::string> arguments{"-l", "-o", "o.vek"};
    arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
    const RunResult run = unvek(scratch, arguments);
    EXPECT_EQ(run.output, row.output) << row.label;
    EXPECT_EQ(run.errors, row.errors) << row.label;
    EXPECT_EQ(run.status, row.status) << row.label;
  }
  // Extraction and -p take the same entries; -p writes them NAME by NAME.
  Scratch scratch;
  scratch.writeFile("o.vek", bytes);
  fs::create_directory(scratch.path("out"));
  const RunResult made = unvek(scratch, {"-C", "out", "o.vek", "include/*.h", "top"});
  EXPECT_EQ(made.errors,
            "unvek: cannot extract `include/a.h': it exists (--overwrite replaces it)\n");
  EXPECT_EQ(snapshot(scratch.root() / "out"), files({{"include/", "dir"},
                                                     {"include/a.h", "1"},
                                                     {"include/sub/", "dir"},
                                                     {"include/sub/c.h", "3"},
                                                     {"top", "8"}}));
  const RunResult piped = unvek(scratch, {"-p", "o.vek", "top", "include", "lib/y.h"});
  // A directory's entries come in archive order, each the last of its name.
  EXPECT_EQ(piped.output, "82395");
  EXPECT_EQ(piped.status, 0);
}

// An archive extracted in its own directory may hold an entry of its own
// name: even --overwrite leaves the archive as it was, and the other entries
// are extracted all the same.
TEST(Unvek, NeverWritesOverTheArchiveItReads) {
  Scratch scratch;
  const std::string bytes = archive({entry("a", "A"), entry("o.vek", "evil"), entry("b", "B")});
  scratch.writeFile("o.vek", bytes);
  const RunResult run = unvek(scratch, {"--overwrite"});
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errors, "unvek: cannot extract `o.vek': it is the archive being read\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(snapshot(scratch.root()), files({{"o.vek", bytes}, {"a", "A"}, {"b", "B"}}));
}

// Files made on several threads come out as those made one after the other:
// every archive of the table is extracted with -j1 and with more threads, and
// the streams, the status and the tree left must be the same. Two entries of
// one name, a file where a later entry needs a directory and the other way
// round, refusals, existing files, large entries among small ones, damage,
// files past a size limit and -v all meet the threads, and so do the edges
// where threads hold what one thread would not: names that a case-insensitive
// file system takes for one, few descriptors (some inherited), little address
// space, a device that fills up and a standard output that refuses -v.
TEST(Unvek, ExtractsOnThreadsAsOneAfterTheOther) {
  std::vector<std::string> many;
  for (int i = 0; i < 600; ++i) {
    std::string name = "d";
    name += std::to_string(i % 7);
    name += "/f";
    name += std::to_string(i);
    many.push_back(entry(name, std::string(static_cast<std::size_t>(i % 97), 'm')));
  }
  const std::string manyBytes = archive(many);
  const std::string big(200000, 'B');
  // Larger than any entry the threads make: made here, between theirs.
  const std::string huge((std::size_t{1} << 20) + 5000, 'H');
  const auto numbered = [](const std::string& prefix, int count, int width) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
      std::string number = std::to_string(i);
      names.push_back(prefix + std::string(static_cast<std::size_t>(width) - number.size(), '0') +
                      number);
    }
    return names;
  };
  const auto entriesOf = [](const std::vector<std::string>& names, const std::string& prefix) {
    std::vector<std::string> entries;
    for (const std::string& name : names) entries.push_back(entry(name, prefix + name));
    return entries;
  };
  std::vector<std::string> folded = entriesOf(numbered("name", 300, 3), "lower ");
  for (std::string& upper : entriesOf(numbered("NAME", 300, 3), "UPPER ")) {
    folded.push_back(std::move(upper));
  }
  std::vector<std::string> refolded = entriesOf(numbered("F", 200, 3), "upper ");
  for (std::string& lower : entriesOf(numbered("f", 200, 3), "lower ")) {
    refolded.push_back(std::move(lower));
  }
  std::vector<std::string> inDirectories;
  for (int i = 0; i < 3000; ++i) {
    std::string name = "d";
    name += std::to_string(i % 50);
    name += "/f";
    name += std::to_string(i);
    inDirectories.push_back(entry(name, std::string(static_cast<std::size_t>(i % 100), 'x')));
  }
  std::vector<std::string> filling;
  for (int i = 0; i < 300; ++i) {
    std::string name = "f";
    name += std::to_string(i);
    filling.push_back(entry(name, std::string(30000 + static_cast<std::size_t>(i * 7919 % 40000),
                                              static_cast<char>('a' + i % 26))));
  }
  std::vector<std::string> shown;
  for (const std::string& name : numbered("file-with-a-longish-name-", 3000, 5)) {
    shown.push_back(entry(name, "v"));
  }
  enum class Where { here, exfat, smallTmpfs };
  const struct {
    const char* label;
    std::string archive;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> existing;  // below out/ before the run
    vek::check::RunSetup setup = {};
    Where where = Where::here;
  } rows[] = {
      {"many small entries in a few directories, named as they are made", manyBytes, {"-v"}, {}},
      {"two entries of one name: the first stays",
       archive(
           {entry("x", "1"), entry("y", "2"), entry("x", "3"), entry("z", "4"), entry("x", "5")}),
       {},
       {}},
      {"... and with --overwrite the last wins",
       archive(
           {entry("x", "1"), entry("y", "2"), entry("x", "3"), entry("z", "4"), entry("x", "5")}),
       {"--overwrite", "-v"},
       {{"x", "old"}}},
      {"a file where a later entry needs a directory, and the other way round",
       archive({entry("a", "file"), entry("a/b", "under"), entry("c/d", "deep"),
                entry("c", "in the way"), entry("e/f/g", "1"), entry("e/f", "2"), entry("e", "3")}),
       {"--overwrite"},
       {}},
      {"refused names, existing files and large entries among small ones",
       archive({entry("/abs", "1"), entry("ok1", "2"), entry("../up", "3"), entry("big", big),
                entry("ok2", "4"), entry("exists", "5"), entry("a/../b", "6"), entry("big", huge),
                entry("ok3", "7")}),
       {"-v"},
       {{"exists", "before"}}},
      {"--skip-old-files passes over what exists, a directory in the way too",
       archive({entry("x", "1"), entry("y", "2"), entry("x", "3"), entry("d", "4"),
                entry("big", big), entry("z", "5")}),
       {"--skip-old-files", "-v"},
       {{"y", "old"}, {"d/inside", "kept"}, {"big", "old big"}}},
      {"damage after whole entries, salvaged",
       archive({entry("one", "1"), entry("two", "22"),
                record(3, 100) + "bad" + entry("x", "1") + entry("y", "2")}),
       {"--salvage"},
       {}},
      {"files past a size limit fail one by one",
       archive({entry("s1", "small"), entry("l1", std::string(3000, 'L')), entry("s2", "small"),
                entry("l2", std::string(5000, 'L')), entry("s3", "small")}),
       {"-v"},
       {},
       {.fileSizeLimit = 2048}},
      {"names that differ in case only, on exFAT, with --overwrite: the later bytes win",
       archive(folded),
       {"--overwrite"},
       {},
       {},
       Where::exfat},
      {"... and without: the earlier stay, under the name they came with",
       archive(refolded),
       {},
       {},
       {},
       Where::exfat},
      {"3,000 entries in 50 directories under a limit of 12 descriptors",
       archive(inDirectories),
       {},
       {},
       {.descriptorLimit = 12}},
      {"... and under a limit of 40 with 30 inherited",
       archive(inDirectories),
       {},
       {},
       {.descriptorLimit = 40, .inheritedDescriptors = 30}},
      {"small and large entries in 24 MiB of address space",
       archive({entry("a", "1"), entry("big", big), entry("b", "2"),
                entry("c", std::string(60000, 'c'))}),
       {"-v"},
       {},
       {.addressSpaceLimit = rlim_t{24} << 20}},
      {"9 MB of entries into an 8 MiB tmpfs: the same files fit, the same fail",
       archive(filling),
       {},
       {},
       {},
       Where::smallTmpfs},
      {"-v into a full standard output: the run stops where one thread stops",
       archive(shown),
       {"-v"},
       {},
       {.output = vek::check::Sink::full}},
  };
  // Rows that cannot run here are named in a skip at the end, which the
  // summary of the test run shows.
  std::string skipped;
  for (const auto& row : rows) {
    if (row.setup.addressSpaceLimit && vek::check::sanitized) {
      skipped +=
          std::string("\n  \"") + row.label + "\": a sanitizer's runtime needs more address space";
      continue;
    }
    std::optional<RunResult> first;
    std::map<std::string, std::string> firstTree;
    for (const char* jobs : {"-j1", "-j2", "-j8", "-j64", ""}) {
      Scratch scratch;
      scratch.writeFile("o.vek", row.archive);
      fs::create_directory(scratch.path("out"));
      std::optional<vek::check::Mounted> mounted;
      if (row.where == Where::exfat) {
        mounted.emplace(vek::check::Mounted::exfat(scratch.path("out"), scratch.path("image"),
                                                   std::uint64_t{64} << 20));
      } else if (row.where == Where::smallTmpfs) {
        mounted.emplace(vek::check::Mounted::tmpfs(scratch.path("out"), std::uint64_t{8} << 20));
      }
      if (mounted && !mounted->obstacle().empty()) {
        skipped += std::string("\n  \"") + row.label + "\": " + mounted->obstacle();
        break;
      }
      for (const auto& [name, bytes] : row.existing) {
        fs::create_directories(fs::path(scratch.path("out/" + name)).parent_path());
        scratch.writeFile("out/" + name, bytes);
      }
      std::vector<std::string> arguments{"-C", "out"};
      if (*jobs != '\0') arguments.push_back(jobs);
      arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
      const RunResult run = unvek(scratch, arguments, row.setup);
      const auto tree = snapshot(scratch.root() / "out");
      if (!first) {
        first = run;
        firstTree = tree;
        continue;
      }
      const std::string label = std::string(row.label) + ", " + (*jobs ? jobs : "by default");
      EXPECT_EQ(run.output, first->output) << label;
      EXPECT_EQ(run.errors, first->errors) << label;
      EXPECT_EQ(run.status, first->status) << label;
      EXPECT_TRUE(tree == firstTree) << label;
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << "rows not run:" << skipped;
}

// An archive from standard input, "-": a pipe, a FIFO and a socket are read
// once, as they come; every mode answers as it does for the same bytes in a
// file, damage and an unfinished tail included; --salvage is refused.
TEST(Unvek, ReadsTheArchiveFromStandardInput) {
  const std::string whole = archive({entry("a", "A"), entry("b/c", "CC"), entry("d", "")});
  const std::string damaged = whole + record(200, 2) + std::string(40, '\xff');
  const std::string unfinished = whole + record(1, 0xFF00000000000005) + "x";
  const struct {
    const char* label;
    std::string bytes;
    std::vector<std::string> arguments;
  } rows[] = {
      {"a listing", whole, {"-l"}},
      {"a listing with NAMEs, as JSON", whole, {"-l", "--json", "b"}},
      {"the names", whole, {"-l0"}},
      {"a test", whole, {"-t"}},
      {"one entry's data", whole, {"-p", "b/c", "a"}},
      {"extraction, named", whole, {"-v", "-Cout"}},
      {"a comparison", whole, {"--compare", "-Cout"}},
      {"damage", damaged, {"-t"}},
      {"damage, listed", damaged, {"-l"}},
      {"an unfinished tail", unfinished, {"-t"}},
      {"an unfinished tail, extracted", unfinished, {"-Cout"}},
      {"no archive at all", "not an archive", {"-l"}},
  };
  for (const auto& row : rows) {
    // What the same bytes in a file give, the name told apart.
    Scratch fromFile;
    fromFile.writeFile("o.vek", row.bytes);
    fs::create_directory(fromFile.path("out"));
    fromFile.writeFile("out/a", "A");
    std::vector<std::string> named = row.arguments;
    named.push_back("o.vek");
    const RunResult file = unvek(fromFile, named);
    std::string errors = file.errors;
    for (std::size_t at = errors.find("`o.vek'"); at != std::string::npos;
         at = errors.find("`o.vek'", at)) {
      errors.replace(at, 7, "standard input");
    }
    for (const auto feed :
         {vek::check::Feed::pipe, vek::check::Feed::fifo, vek::check::Feed::socket}) {
      Scratch scratch;
      fs::create_directory(scratch.path("out"));
      scratch.writeFile("out/a", "A");
      std::vector<std::string> arguments = row.arguments;
      arguments.push_back("-");
      const RunResult run = unvek(scratch, arguments,
                                  {.feed = feed, .input = row.bytes, .fifo = scratch.path("fifo")});
      const std::string label = std::string(row.label) + ", from a " +
                                (feed == vek::check::Feed::pipe   ? "pipe"
                                 : feed == vek::check::Feed::fifo ? "FIFO"
                                                                  : "socket");
      EXPECT_EQ(run.output, file.output) << label;
      EXPECT_EQ(run.errors, errors) << label;
      EXPECT_EQ(run.status, file.status) << label;
      EXPECT_EQ(snapshot(scratch.root() / "out"), snapshot(fromFile.root() / "out")) << label;
    }
  }
  Scratch scratch;
  const RunResult salvage =
      unvek(scratch, {"--salvage", "-t", "-"}, {.feed = vek::check::Feed::pipe, .input = whole});
  EXPECT_EQ(salvage.errors,
            "unvek: --salvage reads the archive more than once: save standard input to a file "
            "and name that file\n");
  EXPECT_EQ(salvage.status, 2);
}

// Extracting again into a full directory: with --skip-old-files nothing is
// said, nothing existing changes, what is missing is made, and the status
// is 0; without it every existing file is told and the status is 1.
TEST(Unvek, SkipsOldFilesWithoutAWord) {
  Scratch scratch;
  scratch.writeFile("o.vek", archive({entry("a", "new"), entry("b/c", "new"), entry("e", "E")}));
  fs::create_directories(scratch.path("out/b"));
  scratch.writeFile("out/a", "old");
  scratch.writeFile("out/b/c", "old");
  const RunResult skipping = unvek(scratch, {"-C", "out", "--skip-old-files"});
  EXPECT_EQ(skipping.output, "");
  EXPECT_EQ(skipping.errors, "");
  EXPECT_EQ(skipping.status, 0);
  EXPECT_EQ(snapshot(scratch.root() / "out"),
            files({{"a", "old"}, {"b/", "dir"}, {"b/c", "old"}, {"e", "E"}}));
  const RunResult refusing = unvek(scratch, {"-C", "out"});
  EXPECT_EQ(refusing.errors,
            "unvek: cannot extract `a': it exists (--overwrite replaces it)\n"
            "unvek: cannot extract `b/c': it exists (--overwrite replaces it)\n"
            "unvek: cannot extract `e': it exists (--overwrite replaces it)\n");
  EXPECT_EQ(refusing.status, 1);
}

// exFAT has no unnamed files, no renames that keep a name and no hard links:
// every entry is still made whole under its name, no existing file is
// replaced (under either case of its name), and no temporary file is left.
TEST(Unvek, ExtractsOnExfatWithoutReplacingAnything) {
  for (const char* jobs : {"-j1", "-j8"}) {
    Scratch scratch;
    scratch.writeFile("o.vek", archive({entry("a", "A"), entry("b/c", "C"), entry("x", "new"),
                                        entry("X", "NEW"), entry("b/c", "again")}));
    fs::create_directory(scratch.path("out"));
    const auto mounted = vek::check::Mounted::exfat(scratch.path("out"), scratch.path("image"),
                                                    std::uint64_t{32} << 20);
    if (!mounted.obstacle().empty()) GTEST_SKIP() << mounted.obstacle();
    scratch.writeFile("out/x", "old");
    const RunResult run = unvek(scratch, {"-C", "out", jobs});
    EXPECT_EQ(run.output, "") << jobs;
    EXPECT_EQ(run.errors,
              "unvek: cannot extract `x': it exists (--overwrite replaces it)\n"
              "unvek: cannot extract `X': it exists (--overwrite replaces it)\n"
              "unvek: cannot extract `b/c': it exists (--overwrite replaces it)\n")
        << jobs;
    EXPECT_EQ(run.status, 1) << jobs;
    EXPECT_EQ(snapshot(scratch.root() / "out"),
              files({{"a", "A"}, {"b/", "dir"}, {"b/c", "C"}, {"x", "old"}}))
        << jobs;
  }
}

// A directory below DIR that someone moves out of it during the run: the
// files already in it go along, and of the later entries at most those
// being written when it moved land there (one for each thread that makes
// files), whether a link to it takes its place or nothing does. The run is
// raced for real, so the promise is checked however far it had come when
// the move happened.
TEST(Unvek, ExtractsNothingIntoADirectoryMovedOutOfItsTarget) {
  constexpr int count = 20000;
  std::string bytes = "vek";
  for (int i = 1; i <= count; ++i) vek::check::appendEntry(bytes, "a/f" + std::to_string(i), "x");
  const auto filesIn = [](const fs::path& directory) {
    std::size_t found = 0;
    std::error_code ignored;
    for (auto at = fs::directory_iterator(directory, ignored); at != fs::directory_iterator();
         ++at) {
      ++found;
    }
    return found;
  };
  for (const auto& [linked, jobs] : {std::pair{false, 1}, {true, 1}, {false, 4}, {true, 4}}) {
    const std::string label =
        std::string(linked ? "replaced by a link to where it went" : "moved away") + ", " +
        std::to_string(jobs) + " thread(s)";
    Scratch scratch;
    scratch.writeFile("o.vek", bytes);
    fs::create_directory(scratch.path("out"));
    fs::create_directory(scratch.path("outside"));
    std::atomic<bool> finished{false};
    std::optional<std::size_t> presentWhenMoved;
    std::thread mover([&] {
      const std::string first = scratch.path("out/a/f1");
      while (access(first.c_str(), F_OK) != 0) {
        if (finished) return;
        std::this_thread::yield();
      }
      const std::string moved = linked ? scratch.path("out/a.moved") : scratch.path("out/a");
      // The link takes the directory's place at once, before unvek can make
      // the directory again; the directory then leaves.
      if (linked && (symlink("../outside/a", moved.c_str()) != 0 ||
                     renameat2(AT_FDCWD, moved.c_str(), AT_FDCWD, scratch.path("out/a").c_str(),
                               RENAME_EXCHANGE) != 0)) {
        return;
      }
      if (rename(moved.c_str(), scratch.path("outside/a").c_str()) != 0) return;
      presentWhenMoved = filesIn(scratch.root() / "outside" / "a");
    });
    const RunResult run = unvek(scratch, {"-C", "out", "-j", std::to_string(jobs)});
    finished = true;
    mover.join();
    ASSERT_TRUE(presentWhenMoved.has_value()) << label << ": the directory was never moved";
    EXPECT_LE(filesIn(scratch.root() / "outside" / "a"),
              *presentWhenMoved + static_cast<std::size_t>(jobs))
        << label;
    // Every entry is somewhere, whole, or was reported.
    std::size_t extracted = 0;
    for (const auto& [path, what] : snapshot(scratch.root())) {
      if (what.starts_with("file:") && path != "o.vek") {
        EXPECT_EQ(what, "file:x") << label << ": " << path;
        ++extracted;
      }
    }
    std::size_t reported = 0;
    for (std::size_t at = run.errors.find("unvek: cannot extract `a/f"); at != std::string::npos;
         at = run.errors.find("unvek: cannot extract `a/f", at + 1)) {
      ++reported;
    }
    EXPECT_EQ(extracted + reported, static_cast<std::size_t>(count)) << label;
    if (linked && *presentWhenMoved < static_cast<std::size_t>(count) - 1) {
      // Moved during the run: the entries after it meet the link.
      EXPECT_EQ(run.status, 1) << label;
      EXPECT_THAT(run.errors, testing::HasSubstr("': `a' is a symbolic link\n")) << label;
    } else {
      EXPECT_EQ(run.status, reported == 0 ? 0 : 1) << label << ": " << run.errors;
    }
  }
}

// Permission bits apply only to a user without privileges.
TEST(Unvek, NeedsOnlyReadPermissionOnTheArchive) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run unvek as the unprivileged user nobody";
  // The build may lie where only root may enter.
  const vek::check::NobodysCopy copy(UNVEK_BINARY);
  if (const std::string obstacle = copy.obstacle(); !obstacle.empty()) GTEST_SKIP() << obstacle;
  Scratch scratch;
  ASSERT_EQ(chmod(scratch.root().c_str(), 0755), 0);
  scratch.writeFile("o.vek", archive({entry("a", "A")}));
  ASSERT_EQ(chmod(scratch.path("o.vek").c_str(), 0444), 0);
  for (const char* name : {"open", "closed"}) fs::create_directory(scratch.path(name));
  ASSERT_EQ(chmod(scratch.path("open").c_str(), 0777), 0);
  ASSERT_EQ(chmod(scratch.path("closed").c_str(), 0555), 0);
  const vek::check::RunSetup nobody{.unprivileged = true};

  const RunResult test = unvek(scratch, {"-t"}, nobody, copy.path());
  EXPECT_EQ(test.output, "1 entry, 1 byte\nthe archive is whole\n");
  EXPECT_EQ(test.status, 0);
  const RunResult opened = unvek(scratch, {"-C", "open"}, nobody, copy.path());
  EXPECT_EQ(opened.errors, "");
  EXPECT_EQ(opened.status, 0);
  EXPECT_EQ(scratch.readFile("open/a"), "A");
  const RunResult closed = unvek(scratch, {"-C", "closed"}, nobody, copy.path());
  EXPECT_EQ(closed.errors, "unvek: cannot extract `a': cannot create it (Permission denied)\n");
  EXPECT_EQ(closed.status, 1);
  EXPECT_EQ(snapshot(scratch.root() / "closed"), files({}));
}

// --- Reading the archive ---------------------------------------------------

// An entry of 2^32 + 2 MiB whose data hold 1 MiB at each end and a hole of
// 2^32 bytes between: -t reads the data and skips the hole, in which nothing
// can fail to read. pread64 is how it reads data; strace counts its bytes.
TEST(Unvek, TestsAnEntryWithoutReadingItsHoles) {
  if (!haveStrace()) GTEST_SKIP() << "strace is needed to count the bytes read";
  Scratch scratch;
  if (!scratch.holdsHoles()) GTEST_SKIP() << "the scratch file system keeps no holes";
  constexpr std::uint64_t stretch = 1 << 20;
  constexpr std::uint64_t size = (std::uint64_t{1} << 32) + 2 * stretch;
  const std::string head = "vek" + record(1, size) + "h";
  const std::uint64_t total = head.size() + size;
  scratch.writeSparseFile(
      "o.vek", total,
      {{0, head + std::string(stretch, 'a')}, {total - stretch, std::string(stretch, 'z')}});
  std::vector<std::string> command =
      strace({"-o", scratch.path("trace"), "-e", "trace=pread64,read", "-P",
              fs::canonical(scratch.path("o.vek")).string()});
  command.insert(command.end(), {UNVEK_BINARY, "-t", "o.vek"});
  const RunResult run = vek::check::run(command.front(), command, scratch.root());
  EXPECT_EQ(run.output, "1 entry, " + std::to_string(size) + " bytes\nthe archive is whole\n");
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(run.status, 0);
  std::uint64_t read = 0;
  std::istringstream trace(scratch.readFile("trace"));
  for (std::string line; std::getline(trace, line);) {
    const std::size_t result = line.rfind(") = ");
    if (result != std::string::npos) read += std::stoull(line.substr(result + 4));
  }
  EXPECT_GE(read, 2 * stretch);
  EXPECT_LE(read, 2 * stretch + (std::uint64_t{1} << 20)) << "bytes read of " << total;
}

// A read of the archive that fails, or that finds it ended early, is reported
// as such, naming the archive and the offset, and ends the run: never as
// damage, as a failure to write an entry, or as no archive. Only the
// signature unread means that no archive was read at all (status 2). The
// faults are injected on the calls that reach the archive alone (strace -P),
// but for the write of an extracted file; extraction runs on one thread, so
// that the calls come in one order (the threads are held to it elsewhere).
// Offsets: a at 3 (data 16 to 26), b at 26 (data 39 to 100039), c at 100039;
// in the damaged archive, the search past the damage begins at 15.
TEST(Unvek, ReportsAFailedReadOfTheArchiveAsOne) {
  if (!haveStrace()) GTEST_SKIP() << "strace is needed to inject the faults";
  const std::string big(100000, 'B');
  const std::string bytes = archive({entry("a", "AAAAAAAAAA"), entry("b", big), entry("c", "C")});
  const std::string eio = " (Input/output error)\n";
  const std::map<std::string, std::string> all =
      files({{"a", "AAAAAAAAAA"}, {"b", big}, {"c", "C"}});
  const struct {
    const char* label;
    std::vector<std::string> arguments;
    std::vector<std::string> injections;
    std::string output;
    std::string errors;
    int status;
    std::map<std::string, std::string> extracted;  // below out/, with -C out
    bool anyFile = false;                          // not only the archive's calls
    std::string other = "";                        // an archive other than a, b, c
  } cases[] = {
      {"the signature unread: no archive was read",
       {"-l"},
       {"pread64:error=EIO:when=1"},
       "",
       "unvek: cannot read `o.vek' at offset 0" + eio,
       2,
       {}},
      {"a record unread: the walk's read fails where it began",
       {"-l"},
       {"pread64:error=EIO:when=2"},
       "",
       "unvek: cannot read `o.vek' at offset 3" + eio,
       1,
       {}},
      {"-t: an entry's data unread",
       {"-t"},
       {"pread64:error=EIO:when=3"},
       "",
       "unvek: cannot read `o.vek' at offset 16" + eio,
       1,
       {}},
      {"-t: a large entry's data unread",
       {"-t"},
       {"pread64:error=EIO:when=4"},
       "",
       "unvek: cannot read `o.vek' at offset 39" + eio,
       1,
       {}},
      {"-t: the archive ended under the run",
       {"-t"},
       {"pread64:retval=0:when=3"},
       "",
       "unvek: `o.vek' ended at offset 16, 10 bytes short of what was to be read\n",
       1,
       {}},
      {"-t: ... inside a large entry",
       {"-t"},
       {"pread64:retval=0:when=4"},
       "",
       "unvek: `o.vek' ended at offset 39, 100000 bytes short of what was to be read\n",
       1,
       {}},
      {"the search past damage cannot read",
       {"-t"},
       {"pread64:error=EIO:when=3"},
       "",
       "unvek: cannot read `o.vek' at offset 15" + eio,
       1,
       {},
       false,
       damagedInTheMiddle()},
      {"... or finds the archive ended",
       {"-t"},
       {"pread64:retval=0:when=3"},
       "",
       "unvek: `o.vek' ended at offset 15, 63 bytes short of what was to be read\n",
       1,
       {},
       false,
       damagedInTheMiddle()},
      {"extraction: a read through the buffer fails; what was done stays",
       {"-C", "out", "-j1"},
       {"pread64:error=EIO:when=3"},
       "",
       "unvek: cannot read `o.vek' at offset 39" + eio,
       1,
       files({{"a", "AAAAAAAAAA"}})},
      {"extraction: the archive ended under the run",
       {"-C", "out", "-j1"},
       {"pread64:retval=0:when=3"},
       "",
       "unvek: `o.vek' ended at offset 39, 100000 bytes short of what was to be read\n",
       1,
       files({{"a", "AAAAAAAAAA"}})},
      {"extraction: a failed kernel copy is done again through the buffer",
       {"-C", "out", "-j1"},
       {"copy_file_range:error=EIO"},
       "",
       "",
       0,
       all},
      {"... where the read fails: the archive's failure",
       {"-C", "out", "-j1"},
       {"copy_file_range:error=EIO", "pread64:error=EIO:when=3"},
       "",
       "unvek: cannot read `o.vek' at offset 16" + eio,
       1,
       {}},
      {"... where the write fails: the entry's failure, and the run goes on",
       {"-C", "out", "-j1"},
       {"copy_file_range:error=EIO:when=1", "pwrite64:error=ENOSPC:when=1"},
       "",
       "unvek: cannot extract `a': cannot write it (No space left on device)\n",
       1,
       files({{"b", big}, {"c", "C"}}),
       true},
      {"-p: a failed sendfile is done again through the buffer",
       {"-p"},
       {"sendfile:error=EIO"},
       "AAAAAAAAAA" + big + "C",
       "",
       0,
       {}},
      {"... where the read fails: the archive's failure",
       {"-p"},
       {"sendfile:error=EIO", "pread64:error=EIO:when=3"},
       "",
       "unvek: cannot read `o.vek' at offset 16" + eio,
       1,
       {}},
  };
  for (const auto& row : cases) {
    Scratch scratch;
    const std::string& stored = row.other.empty() ? bytes : row.other;
    scratch.writeFile("o.vek", stored);
    fs::create_directory(scratch.path("out"));
    std::vector<std::string> options{"-o", "/dev/null"};
    if (!row.anyFile) {
      options.insert(options.end(), {"-P", fs::canonical(scratch.path("o.vek")).string()});
    }
    for (const std::string& injection : row.injections) {
      options.insert(options.end(), {"-e", "inject=" + injection});
    }
    std::vector<std::string> command = strace(options);
    command.push_back(UNVEK_BINARY);
    command.insert(command.end(), row.arguments.begin(), row.arguments.end());
    const RunResult run = vek::check::run(command.front(), command, scratch.root());
    EXPECT_TRUE(run.output == row.output) << row.label << ": " << run.output.size() << " bytes";
    EXPECT_EQ(run.errors, row.errors) << row.label;
    EXPECT_EQ(run.status, row.status) << row.label;
    // Compared whole: a difference would print 100,000 bytes of b.
    EXPECT_TRUE(snapshot(scratch.root() / "out") == row.extracted) << row.label;
    EXPECT_TRUE(scratch.readFile("o.vek") == stored) << row.label;
  }
}

// --- A real tree --------------------------------------------------------------

// Stores /usr/include of this machine (by absolute paths, whose leading "/"
// unvek removes) and some hostile names, extracts it into an empty directory
// and compares every file; -l0 must give back exactly the names stored.
TEST(Unvek, RoundTripsARealTree) {
  Scratch scratch;
  std::vector<std::string> stored;
  for (const auto& found : fs::recursive_directory_iterator("/usr/include")) {
    if (found.is_regular_file()) stored.push_back(found.path().string());
  }
  if (stored.empty()) GTEST_SKIP() << "/usr/include holds no files here";
  fs::create_directories(scratch.path("src/sub dir"));
  const std::vector<std::string> hostile = {"src/sp ace", "src/new\nline", "src/bad\xff\xfe",
                                            "src/sub dir/tab\tand \\", "src/caf\xc3\xa9"};
  for (const std::string& name : hostile) {
    scratch.writeFile(name, "bytes of " + name);
    stored.push_back(name);
  }
  scratch.writeFile("o.vek", "");
  for (std::size_t first = 0; first < stored.size(); first += 500) {
    std::vector<std::string> argv{"vek", "-c"};
    const std::size_t last = std::min(stored.size(), first + 500);
    argv.insert(argv.end(), stored.begin() + static_cast<std::ptrdiff_t>(first),
                stored.begin() + static_cast<std::ptrdiff_t>(last));
    const RunResult added = vek::check::run(VEK_BINARY, argv, scratch.root());
    ASSERT_EQ(added.status, 0) << added.output << added.errors;
  }
  // A name with a leading dash, which vek's own command line cannot take.
  {
    std::ofstream out(scratch.path("o.vek"), std::ios::binary | std::ios::app);
    out << entry("-dash", "dash data");
  }
  stored.push_back("-dash");

  std::string names;
  for (const std::string& name : stored) names += name + '\0';
  EXPECT_EQ(unvek(scratch, {"-l0"}).output, names);

  fs::create_directory(scratch.path("out"));
  const mode_t previous = umask(027);
  const RunResult run = unvek(scratch, {"-C", "out"});
  umask(previous);
  EXPECT_EQ(run.errors, "unvek: removing leading `/' from entry names\n");
  EXPECT_EQ(run.status, 0);

  std::size_t extracted = 0;
  for (const auto& found : fs::recursive_directory_iterator(scratch.path("out"))) {
    const auto status = fs::symlink_status(found.path());
    if (fs::is_directory(status)) {
      EXPECT_EQ(status.permissions(), fs::perms(0750)) << found.path();
    } else {
      EXPECT_TRUE(fs::is_regular_file(status)) << found.path();
      EXPECT_EQ(status.permissions(), fs::perms(0640)) << found.path();
      ++extracted;
    }
  }
  EXPECT_EQ(extracted, stored.size());
  for (const std::string& name : stored) {
    const std::string source = name.starts_with("/") ? name : scratch.path(name);
    const std::string copy = scratch.path("out/" + (name.starts_with("/") ? name.substr(1) : name));
    std::ifstream left(source, std::ios::binary);
    std::ifstream right(copy, std::ios::binary);
    const std::string want(std::istreambuf_iterator<char>(left), {});
    const std::string got(std::istreambuf_iterator<char>(right), {});
    if (name == "-dash") {
      EXPECT_EQ(got, "dash data");
    } else {
      EXPECT_TRUE(right.good() && got == want) << "differs: " << name;
    }
  }
}

// --- Beside a writer ------------------------------------------------------------

// vek -c holds its lock while it appends; its writes are slowed down here so
// that unvek -t surely starts while it does. unvek must wait for it and then
// find the whole archive, the new entry included.
// On a terminal, a run that takes more than a second shows how far it has got
// on one line of standard error that it rewrites, and erases it before it
// writes anything else there or to the same terminal; anywhere else, never.
TEST(Unvek, ShowsProgressOnlyOnATerminal) {
  if (!haveStrace()) GTEST_SKIP() << "strace is needed to slow the reads down";
  if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script is needed for a terminal";
  Scratch scratch;
  std::vector<std::string> entries;
  for (int i = 0; i < 8; ++i)
    entries.push_back(entry("f" + std::to_string(i), std::string(100000, 'x')));
  scratch.writeFile("o.vek", archive(entries));
  // Each read of the archive waits a fifth of a second: the run takes two.
  std::vector<std::string> slow =
      strace({"-o", "/dev/null", "-e", "inject=pread64:delay_enter=200000"});
  slow.insert(slow.end(), {UNVEK_BINARY, "-t", "o.vek"});
  std::string command;
  for (const std::string& word : slow) command += "'" + word + "' ";
  const RunResult terminal =
      vek::check::run("/usr/bin/script", {"script", "-qec", command, "/dev/null"}, scratch.root());
  EXPECT_EQ(terminal.status, 0);
  const std::string& shown = terminal.output;
  const std::string line = "\r\033[Kunvek: ";
  EXPECT_NE(shown.find(line + "8 entries, 0.8 of 0.8 MiB (100%), "), std::string::npos) << shown;
  // Erased before the summary, which then begins its line.
  EXPECT_NE(shown.find("MiB/s\r\033[K8 entries, 800000 bytes\r\n"), std::string::npos) << shown;
  const RunResult piped = vek::check::run(slow.front(), slow, scratch.root());
  EXPECT_EQ(piped.output, "8 entries, 800000 bytes\nthe archive is whole\n");
  EXPECT_EQ(piped.errors, "");
}

// A writer's lock held for more than a second: the reader says once that it
// waits, then reads; one it gets at once says nothing.
TEST(Unvek, SaysOnceThatItWaitsForAWritersLock) {
  for (const auto held : {std::chrono::milliseconds(0), std::chrono::milliseconds(2500)}) {
    SCOPED_TRACE("lock held for " + std::to_string(held.count()) + " ms");
    Scratch scratch;
    scratch.writeFile("o.vek", archive({entry("a", "1")}));
    std::optional<vek::check::HeldLock> lock(std::in_place, scratch.path("o.vek"), held);
    const RunResult test = unvek(scratch, {"-t"});
    lock.reset();
    EXPECT_EQ(test.output, "1 entry, 1 byte\nthe archive is whole\n");
    EXPECT_EQ(test.errors,
              held.count() == 0 ? "" : "unvek: waiting for another run to release `o.vek'\n");
    EXPECT_EQ(test.status, 0);
  }
}

TEST(Unvek, TestsAnArchiveOnlyOnceAnAppendIsDone) {
  if (!haveStrace()) GTEST_SKIP() << "strace is needed to slow the writer down";
  Scratch scratch;
  scratch.writeFile("o.vek", archive({entry("first", "1")}));
  scratch.writeFile("big", std::string(3 << 20, 'b'));
  std::thread writer([&] {
    std::vector<std::string> command = strace(
        {"-o", "/dev/null", "-e", "inject=write,pwrite64,copy_file_range:delay_enter=300000"});
    command.insert(command.end(), {VEK_BINARY, "-c", "big"});
    const RunResult added = vek::check::run(command.front(), command, scratch.root());
    EXPECT_EQ(added.status, 0) << added.output << added.errors;
  });
  // The writer holds the lock once a shared one cannot be had.
  const int fd = open(scratch.path("o.vek").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  bool held = false;
  for (int tries = 0; tries < 5000 && !held; ++tries) {
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
      flock(fd, LOCK_UN);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } else {
      held = true;
    }
  }
  close(fd);
  const RunResult test = unvek(scratch, {"-t"});
  writer.join();
  ASSERT_TRUE(held) << "the writer never took its lock";
  EXPECT_EQ(test.output, "2 entries, 3145729 bytes\nthe archive is whole\n");
  // Held up for more than a second, the reader says so once.
  EXPECT_THAT(test.errors,
              testing::AnyOf("", "unvek: waiting for another run to release `o.vek'\n"));
  EXPECT_EQ(test.status, 0);
}

// --- What a user of tar and unzip expects -------------------------------------

namespace more {

// unvek run as the last arguments of `prefix` (a tracer, prlimit), or alone.
RunResult unvekAfter(const std::vector<std::string>& prefix, const Scratch& scratch,
                     const std::vector<std::string>& arguments) {
  std::vector<std::string> command = prefix;
  if (command.empty()) command.push_back("unvek");
  command.push_back(UNVEK_BINARY);
  if (prefix.empty()) command.erase(command.begin() + 1);
  command.insert(command.end(), arguments.begin(), arguments.end());
  return vek::check::run(prefix.empty() ? UNVEK_BINARY : prefix.front(), command, scratch.root());
}

// A file-size limit makes the large entry's write fail (EFBIG) instead of
// killing unvek with SIGXFSZ, which the harness leaves at its default here:
// the entries after it are still extracted.
TEST(Unvek, GoesOnPastAFileSizeLimit) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "prlimit is needed to set the limit";
  Scratch scratch;
  scratch.writeFile("o.vek", archive({entry("first", "1"), entry("big", std::string(5000, 'b')),
                                      entry("small", "small"), entry("sub/last", "L")}));
  fs::create_directory(scratch.path("out"));
  const RunResult run = unvekAfter({"/usr/bin/prlimit", "--fsize=4096"}, scratch, {"-Cout"});
  EXPECT_EQ(run.output, "");
  EXPECT_EQ(run.errors, "unvek: cannot extract `big': cannot write it (File too large)\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(snapshot(scratch.root() / "out"),
            files({{"first", "1"}, {"small", "small"}, {"sub/", "dir"}, {"sub/last", "L"}}));
}

TEST(Unvek, NamesEachEntryAsItIsExtractedWithVerbose) {
  Scratch scratch;
  scratch.writeFile("o.vek", archive({entry("a", "A"), entry("../up", "U"),
                                      entry("d/b\xe2\x80\xae", "B"), entry("a", "A2")}));
  fs::create_directory(scratch.path("out"));
  const RunResult run = unvek(scratch, {"-v", "--directory", "out"});
  EXPECT_EQ(run.output, "a\nd/b\\u{202E}\n");
  EXPECT_EQ(run.errors,
            "unvek: skipping `../up': it has a `..' component\n"
            "unvek: cannot extract `a': it exists (--overwrite replaces it)\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(snapshot(scratch.root() / "out"),
            files({{"a", "A"}, {"d/", "dir"}, {"d/b\xe2\x80\xae", "B"}}));
}

TEST(Unvek, EscapesInvisibleCharactersInEveryDiagnostic) {
  Scratch scratch;
  scratch.writeFile("o.vek", archive({entry("a", "A")}));
  const RunResult missing = unvek(scratch, {"-l", "-o", "o.vek",
                                            "\xe2\x80\xae"
                                            "a\x1b[2J"});
  EXPECT_EQ(missing.output, "0 entries, 0 bytes\n");
  EXPECT_EQ(missing.errors, "unvek: no entry matches `\\u{202E}a\\033[2J'\n");
  EXPECT_EQ(missing.status, 1);
  const RunResult archive = unvek(scratch, {"-t", "x\xe2\x81\xa6.vek"});
  EXPECT_EQ(archive.errors, "unvek: cannot open `x\\u{2066}.vek' (No such file or directory)\n");
  EXPECT_EQ(archive.status, 2);
  const RunResult directory = unvek(scratch, {"-C\xd8\x9c"});
  EXPECT_EQ(directory.errors,
            "unvek: cannot open directory `\\u{061C}' (No such file or directory)\n");
  EXPECT_EQ(directory.status, 2);
}

struct CompareCase {
  const char* label;
  std::vector<std::string> arguments;
  std::string output;
  std::string errors;
  int status;
};

// The tree to compare with: what `vek -c` stored, then changed in every way
// a file can change.
void makeComparedTree(const Scratch& scratch) {
  fs::create_directories(scratch.path("tree/sub/f"));
  fs::create_directory(scratch.path("real"));
  scratch.writeFile("tree/a", "hello");
  scratch.writeFile("tree/b", "12X45");
  scratch.writeFile("tree/c", "abcdef");
  scratch.writeFile("tree/d", "xz");
  scratch.writeFile("real/x", "same");
  fs::create_symlink("../real/x", scratch.path("tree/g"));
  fs::create_symlink("../real", scratch.path("tree/lnk"));
  fs::create_symlink("nowhere", scratch.path("tree/h"));
  scratch.writeFile("tree/big", std::string(3u << 20, 'q'));
  std::string changed(3u << 20, 'q');
  changed[(2u << 20) + 17] = 'Q';
  scratch.writeFile("tree/big2", changed);
}

std::string comparedArchive() {
  return archive({entry("a", "old"), entry("b", "12345"), entry("c", "abc"), entry("d", "xyz"),
                  entry("e", "gone"), entry("sub/f", "F"), entry("g", "same"),
                  entry("lnk/x", "same"), entry("h", "dangling"), entry("../up", "U"),
                  entry("big", std::string(3u << 20, 'q')),
                  entry("big2", std::string(3u << 20, 'q')), entry("a", "hello"),
                  entry("new\nline\xe2\x80\x8f", "N")});
}

std::vector<CompareCase> compareCases() {
  const std::string all =
      "`b': differs at byte 2\n"
      "`c': size 3 in the archive, 6 in the file\n"
      "`d': size 3 in the archive, 2 in the file; differs at byte 1\n"
      "`e': missing\n"
      "`sub/f': not a regular file\n"
      "`h': missing\n"
      "`big2': differs at byte 2097169\n"
      "`new\\nline\\u{200F}': missing\n"
      "13 entries compared, 9 differ\n";
  const std::string skipped = "unvek: skipping `../up': it has a `..' component\n";
  return {
      {"every entry, each the last of its name, beneath -C DIR",
       {"--compare", "-Ctree"},
       all,
       skipped,
       1},
      {"the same with the archive named by -o",
       {"--compare", "-o", "o.vek", "--directory=tree"},
       all,
       skipped,
       1},
      {"only the NAMEs given, each named as it is compared with -v",
       {"--compare", "-v", "-C", "tree", "-o", "o.vek", "a", "b", "big"},
       "b\n`b': differs at byte 2\nbig\na\n3 entries compared, 1 differs\n",
       "",
       1},
      {"everything the same: status 0",
       {"--compare", "-Ctree", "o.vek", "a", "big"},
       "2 entries compared, 0 differ\n",
       "",
       0},
      {"a name not in the archive",
       {"--compare", "-Ctree", "o.vek", "a", "zz"},
       "1 entry compared, 0 differ\n",
       "unvek: `zz' is not in the archive\n",
       1},
      {"the working directory by default: there, nothing is found",
       {"--compare", "o.vek", "a", "real/x"},
       "`a': missing\n1 entry compared, 1 differs\n",
       "unvek: `real/x' is not in the archive\n",
       1},
      {"a missing DIR",
       {"--compare", "-Cnowhere"},
       "",
       "unvek: cannot open directory `nowhere' (No such file or directory)\n",
       2},
  };
}

void expectEveryComparison(const std::vector<std::string>& prefix) {
  for (const CompareCase& row : compareCases()) {
    Scratch scratch;
    makeComparedTree(scratch);
    scratch.writeFile("o.vek", comparedArchive());
    const auto before = snapshot(scratch.root());
    const RunResult run = unvekAfter(prefix, scratch, row.arguments);
    EXPECT_EQ(run.output, row.output) << row.label;
    EXPECT_EQ(run.errors, row.errors) << row.label;
    EXPECT_EQ(run.status, row.status) << row.label;
    EXPECT_EQ(snapshot(scratch.root()), before) << row.label << ": nothing changes";
  }
}

TEST(Unvek, ComparesEachEntryWithItsFile) { expectEveryComparison({}); }

// Without openat2 the same paths must be found and told the same.
TEST(Unvek, ComparesEachEntryWithItsFileWithoutOpenat2) {
  if (!haveStrace()) GTEST_SKIP() << "strace is needed to take openat2 away";
  expectEveryComparison(strace({"-o", "/dev/null", "-e", "inject=openat2:error=ENOSYS"}));
}

// Each pair is read once: the archive's data and the file's, both in full,
// and no more of either.
TEST(Unvek, ComparesByReadingEachPairOnce) {
  if (!haveStrace()) GTEST_SKIP() << "strace is needed to count the bytes read";
  Scratch scratch;
  makeComparedTree(scratch);
  scratch.writeFile("o.vek", archive({entry("big", std::string(3u << 20, 'q'))}));
  const RunResult run = unvekAfter(
      strace({"-o", scratch.path("trace"), "-e", "trace=pread64", "-P", scratch.path("tree/big")}),
      scratch, {"--compare", "-Ctree"});
  EXPECT_EQ(run.output, "1 entry compared, 0 differ\n");
  EXPECT_EQ(run.status, 0);
  std::istringstream trace(scratch.readFile("trace"));
  std::uint64_t read = 0;
  for (std::string line; std::getline(trace, line);) {
    const std::size_t equals = line.rfind("= ");
    if (line.find("pread64(") != std::string::npos && equals != std::string::npos) {
      read += std::stoull(line.substr(equals + 2));
    }
  }
  EXPECT_EQ(read, std::uint64_t{3} << 20);
}

}  // namespace more

}  // namespace
