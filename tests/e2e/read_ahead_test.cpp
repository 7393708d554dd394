// Reading sources ahead on threads changes nothing a run shows: each command
// line runs with no reader (the appender tests, opens and reads every file
// itself), with one, with a few and with many, and as the shipped vek, and
// every run must leave the same archive bytes, the same standard output and
// error, the same status and the same files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/format.h"
#include "tests/support/run.h"
#include "tests/support/scratch.h"

namespace {

namespace check = vek::check;
using check::Scratch;

// Runs a table of command lines through runOnce, each run in its own Scratch directory, and
// compares what they leave behind. A Row builds its files with make, and runOnce starts the child
// there and gathers its streams, status and final files into a Shown. For each row that can run,
// the test takes the run with zero readers as the reference, checks its status against the row,
// and then holds the other runs to it. Rows that this machine cannot run are collected and
// reported after the loop.
struct Row {
  const char* label;
  // Makes the files of the run in a fresh directory.
  std::function<void(const Scratch&)> make;
  std::vector<std::string> arguments;
  int status;  // what every run must answer, so that the row shows what it says
  // runOnce copies this over setup.unprivileged, so a value set inside setup has no effect.
  bool unprivileged = false;
  check::RunSetup setup = {};
};

// What a run showed: its streams, its status and every file it left.
struct Shown {
  check::RunResult run;
  // Keyed by path relative to the scratch root. o.vek is among them, so comparing two maps also
  // compares the archives byte for byte.
  std::map<std::string, std::string> files;
};

std::map<std::string, std::string> filesIn(const Scratch& scratch) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch.root())) {
    const std::string name = std::filesystem::relative(entry.path(), scratch.root()).string();
    // is_regular_file follows links, hence the second test. Reading is kept to regular files
    // because opening a FIFO without a writer would block the test.
    if (entry.is_regular_file() && !entry.is_symlink()) {
      struct stat status {};
      // A file nobody may read is known by its mode alone.
      if (stat(entry.path().c_str(), &status) == 0 && (status.st_mode & 0444) == 0) {
        files[name] = "(unreadable)";
      } else {
        files[name] = scratch.readFile(name);
      }
    } else {
      files[name] = "(not a file)";
    }
  }
  return files;
}

// Byte i is seed + (i * 7 % 251), cut to a char. With seed 0 the bytes run 0, 7, 14 up to 245 at i
// = 35, then 1 at i = 36, and the pattern repeats after 251 bytes. Different seeds shift it, so
// files swapped by mistake show up in the archive.
std::string sized(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>(static_cast<std::size_t>(seed) + i * 7 % 251);
  return bytes;
}

std::vector<std::string> namesOf(const std::string& prefix, int count) {
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i));
  return names;
}

// A size of 0 does not mean empty files: it asks for varied lengths of i * 37 % 3000. File 0 is
// empty, file 1 has 37 bytes, file 81 has 2997 and file 82 wraps round to 34.
void writeAll(const Scratch& scratch, const std::vector<std::string>& names, std::size_t size) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    scratch.writeFile(names[i], sized(size == 0 ? i * 37 % 3000 : size, static_cast<char>(i)));
  }
}

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

void chmodOrThrow(const Scratch& scratch, const std::string& name, mode_t mode) {
  if (chmod(scratch.path(name).c_str(), mode) != 0) throw std::runtime_error("chmod " + name);
}

// The Scratch is removed on return, so the files are read into Shown first, and only once the
// child has ended.
Shown runOnce(const Row& row, const std::string& binary, const std::vector<std::string>& prefix) {
  Scratch scratch;
  // Made before the row's own files, so that make can replace the archive with a filled one or
  // hard-link to it.
  scratch.writeFile("o.vek", "");
  row.make(scratch);
  // The child then runs as a user who does not own the directory, and needs these bits to enter it
  // and create files in it.
  if (row.unprivileged) chmodOrThrow(scratch, ".", 0777);
  std::vector<std::string> arguments = prefix;
  arguments.insert(arguments.end(), row.arguments.begin(), row.arguments.end());
  Shown shown;
  check::RunSetup setup = row.setup;
  setup.unprivileged = row.unprivileged;
  shown.run = check::run(binary, arguments, scratch.root(), setup);
  // Reports name the lines that raise them, which are the same in both
  // programs; nothing else may differ either.
  shown.files = filesIn(scratch);
  return shown;
}

TEST(ReadAhead, ChangesNothingARunShows) {
  const auto small = namesOf("s", 300);
  const auto more = namesOf("t", 40);
  // 30 files of 900 KiB come to about 26.4 MiB, which leaves little room in the row that limits
  // the address space to 32 MiB.
  const auto middling = namesOf("m", 30);  // past the bytes read ahead at once
  const auto large = namesOf("b", 12);     // each kept open by its reader
  // With a limit of 100 descriptors and 80 inherited, at most 20 are left for these hundred files,
  // so they cannot all be open at once.
  const auto hundred = namesOf("h", 100);
  const std::vector<Row> rows = {
      {"small, empty, middling and large files, more than the readers hold at once",
       [&](const Scratch& s) {
         writeAll(s, small, 0);
         s.writeFile("empty", "");
         s.writeFile("100k", sized(100 << 10, 'a'));
         s.writeFile("3m", sized(3 << 20, 'b'));
         writeAll(s, middling, 900 << 10);
       },
       joined({small, {"empty", "100k", "3m"}, middling, {"empty", "s1"}}), 0},
      {"a missing file stops the run, with the files before it appended",
       [&](const Scratch& s) {
         writeAll(s, small, 0);
         // These exist but come after the missing name, so a reader may reach them before the run
         // stops; the archive must not show it.
         writeAll(s, more, 0);
       },
       joined({small, {"gone"}, more}), 1},
      {"a dangling link and a name no path can have stop the run where they stand",
       [&](const Scratch& s) {
         writeAll(s, more, 0);
         std::filesystem::create_symlink("nowhere", s.path("dangling"));
       },
       joined({{"t0", "t1", "dangling"}, more, {std::string(5000, 'n')}}), 1},
      {"a name too long for any path stops the run",
       [&](const Scratch& s) { writeAll(s, more, 0); },
       joined({{"t0", "t1", "t2", std::string(5000, 'n')}, more}), 1},
      {"names repeated, held, or naming no regular file are passed over in order",
       [&](const Scratch& s) {
         writeAll(s, more, 0);
         // No file called held is made, and t3 exists on disk with other bytes. Names already in
         // the archive must be passed over without needing their files, and the old data must
         // stay.
         s.writeFile("o.vek", check::archive({{"held", "old"}, {"t3", "kept"}}));
         std::filesystem::create_directory(s.path("dir"));
         if (mkfifo(s.path("fifo").c_str(), 0644) != 0) throw std::runtime_error("mkfifo");
       },
       joined({{"t0", "dir", "t0", "held", "fifo", "/dev/null", "t1", "dir", "held", "fifo"},
               more,
               {"t1", "t0"}}),
       0},
      {"the archive itself, under its name and a link, is not added",
       [&](const Scratch& s) {
         writeAll(s, more, 0);
         // A hard link is the same file under another name, so comparing names alone would not
         // recognise the archive.
         std::filesystem::create_hard_link(s.path("o.vek"), s.path("link"));
       },
       joined({{"t0", "o.vek", "t1", "link"}, more}), 0},
      {"a name through the process's own descriptors names what it names on one thread",
       [&](const Scratch& s) {
         // One byte over 1 MiB each. Readers that keep such files open take up descriptor numbers,
         // so number 5 could come to mean one of them, while the row expects the run to stop with
         // status 1.
         writeAll(s, large, (1 << 20) + 1);
         writeAll(s, more, 0);
       },
       joined({large, {"/proc/self/fd/5"}, more}), 1},
      {"and so does a link to one",
       [&](const Scratch& s) {
         writeAll(s, large, (1 << 20) + 1);
         writeAll(s, more, 0);
         // Here the argument itself does not mention /proc; only following the link reveals it.
         std::filesystem::create_symlink("/proc/self/fd/6", s.path("viafd"));
       },
       joined({large, {"viafd"}, more}), 1},
      {"an unreadable file stops the run; an unreadable held name does not",
       [&](const Scratch& s) {
         writeAll(s, more, 0);
         s.writeFile("o.vek", check::archive({{"locked-held", "old"}}));
         s.writeFile("locked-held", "x");
         s.writeFile("locked", "y");
         chmodOrThrow(s, "locked-held", 0);
         chmodOrThrow(s, "locked", 0);
         // Root owns the archive, so nobody can append to it only through the bits for others.
         chmodOrThrow(s, "o.vek", 0666);
       },
       joined({{"t0", "locked-held", "t1"}, more, {"locked"}, more, {"t-late"}}), 1, true},
      {"large files under a limit of 100 descriptors, 80 of them inherited",
       [&](const Scratch& s) { writeAll(s, hundred, (1 << 20) + 1); },
       hundred,
       0,
       false,
       {.descriptorLimit = 100, .inheritedDescriptors = 80}},
      {"middling files in 32 MiB of address space",
       [&](const Scratch& s) { writeAll(s, middling, 900 << 10); },
       middling,
       0,
       false,
       {.addressSpaceLimit = rlim_t{32} << 20}},
  };

  const check::NobodysCopy readers(VEK_READERS_BINARY);
  const check::NobodysCopy shipped(VEK_BINARY);
  const std::string obstacle = readers.obstacle();
  // Rows that cannot run here are named in a skip at the end, which the
  // summary of the test run shows.
  std::string skipped;
  for (const Row& row : rows) {
    if (row.setup.addressSpaceLimit && check::sanitized) {
      skipped +=
          std::string("\n  \"") + row.label + "\": a sanitizer's runtime needs more address space";
      continue;
    }
    // Only root can switch the child to another user, and nobody must also be able to run the
    // copied binary.
    if (row.unprivileged && (geteuid() != 0 || !obstacle.empty())) {
      skipped += std::string("\n  \"") + row.label + "\": it runs as nobody, and " +
                 (geteuid() != 0 ? "the test is not root" : obstacle);
      continue;
    }
    // This binary takes the number of readers as its first argument, ahead of the usual command
    // line.
    const Shown serial = runOnce(row, readers.path(), {"vek", "0", "-c"});
    // Without this check, runs that all failed in the same wrong way would agree with each other
    // and pass.
    EXPECT_EQ(serial.run.status, row.status) << row.label << "\n"
                                             << serial.run.output << serial.run.errors;
    for (const char* count : {"1", "3", "16"}) {
      const Shown ahead = runOnce(row, readers.path(), {"vek", count, "-c"});
      EXPECT_EQ(ahead.run.output, serial.run.output) << row.label << ", readers " << count;
      EXPECT_EQ(ahead.run.errors, serial.run.errors) << row.label << ", readers " << count;
      EXPECT_EQ(ahead.run.status, serial.run.status) << row.label << ", readers " << count;
      // Compared as a bool, because a failed EXPECT_EQ would print megabytes of file contents.
      EXPECT_TRUE(ahead.files == serial.files) << row.label << ", readers " << count;
    }
    // The shipped program takes no reader count, so the prefix is shorter.
    const Shown asShipped = runOnce(row, shipped.path(), {"vek", "-c"});
    EXPECT_EQ(asShipped.run.output, serial.run.output) << row.label << ", as shipped";
    EXPECT_EQ(asShipped.run.errors, serial.run.errors) << row.label << ", as shipped";
    EXPECT_EQ(asShipped.run.status, serial.run.status) << row.label << ", as shipped";
    EXPECT_TRUE(asShipped.files == serial.files) << row.label << ", as shipped";
  }
  // Skipping comes last so that the other rows have run by then; a failure already recorded still
  // fails the test.
  if (!skipped.empty()) GTEST_SKIP() << "rows not run:" << skipped;
}

}  // namespace
