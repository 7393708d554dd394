/*
 * Checks the file layer from the outside: how a handle opens, moves, shares and closes a stream,
 * how items reach the disk, and what text each failure carries. Each test works in its own scratch
 * directory, entered as the working directory, so short relative names appear unchanged in the
 * expected messages. Contents are prepared and inspected through the scratch helper, apart from
 * the handle under test, so written bytes must be flushed or the handle closed before they are
 * compared. Descriptor numbers are saved before a handle goes, to ask the system afterwards
 * whether it really let go.
 */
#include "io/file.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/format.h"
#include "tests/support/scratch.h"

namespace vek {

// A 12-byte test record, stored as an archive's entry record is, to show that
// the file layer moves items with a stored form of their own without knowing
// what they are.
struct Pair {
  std::uint32_t first = 0;
  std::uint64_t second = 0;
};

template <>
struct ItemTraits<Pair> {
  // The in-memory struct is usually padded to 16 bytes, so an array of Pair cannot be moved as one
  // block of memory; items have to pass through encode and decode.
  static constexpr std::size_t storedSize = check::recordSize;
  static constexpr std::string_view typeName = "Pair";
  static void encode(const Pair& item, unsigned char* out) {
    const std::string stored = check::record(item.first, item.second);
    // The caller provides the room: `out` must hold the whole stored record.
    std::memcpy(out, stored.data(), stored.size());
  }
  static Pair decode(const unsigned char* in) {
    const auto stored = check::readRecord({reinterpret_cast<const char*>(in), storedSize}, 0);
    return {stored.nameLength, stored.dataSize};
  }
};

namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;
using vek::check::Scratch;
using vek::check::WorkingDirectory;

class FileTest : public ::testing::Test {
 protected:
  // Order matters: `here` needs the root of `scratch` when it is built, and members are destroyed
  // in reverse, so `here` goes first.
  Scratch scratch;
  WorkingDirectory here{scratch.root()};
};

// Only a view, nothing is copied: the text must outlive the span, as string literals do.
std::span<const char> bytes(std::string_view text) { return {text.data(), text.size()}; }

// Tells only whether the number is in use now. If another open has since received the same number,
// this answers true.
bool descriptorIsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST_F(FileTest, OpenFailuresQuoteThePathAndMode) {
  EXPECT_THAT([] { File("o.vek", "r+b"); },
              ThrowsMessage<ErrnoException>(
                  StrEq("Cannot open file `o.vek' in mode `r+b' (No such file or directory)")));
  EXPECT_FALSE(scratch.exists("o.vek")) << "opening for update must never create the file";

  std::filesystem::create_directory("dir");
  // A directory can be opened for reading but not for updating, so this mode fails at the open
  // itself; with `rb` the failure would come at the first read.
  EXPECT_THAT([] { File("dir", "r+b"); },
              ThrowsMessage<ErrnoException>(
                  StrEq("Cannot open file `dir' in mode `r+b' (Is a directory)")));
}

TEST_F(FileTest, OpenWithoutPermissionAsUnprivilegedUser) {
  // Root passes the permission checks on files, so the refusal can only be seen after giving root
  // up, and only root can switch to another user.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  const std::string path = scratch.writeFile("locked", "x");
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  // Others may search the directory, so the refusal comes from the mode of `locked` and not from
  // the way to it.
  ASSERT_EQ(chmod(scratch.root().c_str(), 0755), 0);
  // In this style the child runs the test program anew, so the lines above run again there before
  // the statement below.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The switch happens in a child because it cannot be undone. The group goes first: after setuid
  // the process may no longer change it. Exit code 2 means the switch failed, 1 that the open
  // succeeded, and only 0 passes.
  EXPECT_EXIT(
      {
        if (setgid(65534) != 0 || setuid(65534) != 0) std::_Exit(2);
        try {
          File file("locked", "r+b");
        } catch (const ErrnoException& failure) {
          // EXPECT_EXIT matches its pattern against the child's standard error, so the message has
          // to be written there.
          std::fputs(failure.what(), stderr);
          std::_Exit(0);
        }
        std::_Exit(1);
      },
      ::testing::ExitedWithCode(0),
      "^Cannot open file `locked' in mode `r\\+b' \\(Permission denied\\)$");
}

// A closed standard stream's descriptor is the lowest free one; a file opened
// there would receive what the run writes to that stream.
TEST_F(FileTest, NeverTakesAStandardDescriptor) {
  scratch.writeFile("a", "abc");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With 0 to 2 closed, a plain open would return 0. Both handles must land above 2, and the three
  // numbers must be free again afterwards. The verdict travels by exit code, as the child has no
  // standard error left.
  EXPECT_EXIT(
      {
        for (int fd = 0; fd <= 2; ++fd) ::close(fd);
        File reading("a", "rb");
        File writing("a", "r+b", O_NONBLOCK);
        const bool standardStillClosed =
            !descriptorIsOpen(0) && !descriptorIsOpen(1) && !descriptorIsOpen(2);
        std::_Exit(reading.descriptor() > 2 && writing.descriptor() > 2 && standardStillClosed ? 0
                                                                                               : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(FileTest, FailuresRecordTheRaisingCheck) {
  try {
    File("missing", "rb");
    FAIL() << "the open must fail";
  } catch (const ErrnoException& failure) {
    // These name the source position of the check that raised, not the file that was being opened.
    EXPECT_STREQ(failure.file(), "io/file.cpp");
    EXPECT_GT(failure.line(), 0u);
    EXPECT_EQ(failure.errorNumber(), ENOENT);
  }
}

TEST_F(FileTest, UnopenedHandleFailures) {
  // The texts are compared exactly, including the full stop that only the eof() one has. The last
  // case shows the order of checks in rawRead: an empty buffer is reported before the missing
  // stream.
  const std::array<std::pair<const char*, std::function<void(File&)>>, 6> cases{{
      {"Calling fflush() on an unopened file", [](File& f) { f.flush(); }},
      {"Attempting to seek() in an unopened file", [](File& f) { f.seek(0); }},
      {"Attempting to tell() in an unopened file", [](File& f) { f.tell(); }},
      {"Calling eof() against an unopened file.", [](File& f) { f.eof(); }},
      {"Attempting to rewind() an unopened file", [](File& f) { f.rewind(); }},
      {"rawRead must take a non-empty buffer", [](File& f) { f.rawRead(std::span<char>()); }},
  }};
  scratch.writeFile("a", "abc");
  for (const auto& [message, operation] : cases) {
    File neverLinked;
    EXPECT_THAT([&] { operation(neverLinked); }, ThrowsMessage<Exception>(StrEq(message)))
        << "without a link";
    File closed("a", "rb");
    closed.close();
    EXPECT_THAT([&] { operation(closed); }, ThrowsMessage<Exception>(StrEq(message)))
        << "after close";
  }
  File neverLinked;
  // Size answers an unopened handle with the largest value instead of raising, unlike the
  // operations above.
  EXPECT_EQ(neverLinked.size(), UINT64_MAX);
  neverLinked.close();  // closing nothing is no failure
}

TEST_F(FileTest, EmptyBufferIsRefusedBeforeTheStreamIsTouched) {
  scratch.writeFile("a", "abc");
  File file("a", "rb");
  // At the end, a read that reached the stream would set the end mark, so the mark staying clear
  // proves the refusal came first.
  file.seek(0, SEEK_END);
  EXPECT_THAT([&] { file.rawRead(std::span<char>()); },
              ThrowsMessage<Exception>(StrEq("rawRead must take a non-empty buffer")));
  EXPECT_FALSE(file.eof());
  EXPECT_EQ(file.tell(), 3u);
}

TEST_F(FileTest, WriteThroughReadOnlyStreamIsAShortWrite) {
  scratch.writeFile("a", "abc");
  File file("a", "rb");
  EXPECT_THAT([&] { file.rawWrite(bytes("vek")); },
              ThrowsMessage<ErrnoException>(StrEq(
                  "Wrote 0 instead of 3 objects of type char to file `a' (Bad file descriptor)")));
  file.rawWrite(bytes(""));  // zero items write nothing and succeed
  EXPECT_EQ(scratch.readFile("a"), "abc");
}

TEST_F(FileTest, FlushFailureHasOnlyTheSystemText) {
  // This device accepts the open but fails every write with ENOSPC. The single byte waits in the
  // stream's buffer, so rawWrite succeeds and the failure surfaces at the flush.
  File full("/dev/full", "r+b");
  full.rawWrite(bytes("x"));
  EXPECT_THAT([&] { full.flush(); },
              ThrowsMessage<ErrnoException>(StrEq(" (No space left on device)")));
}

TEST_F(FileTest, ReadErrorRaisesTheErrorFlagFailureAgain) {
  std::filesystem::create_directory("dir");
  File dir("dir", "rb");
  std::array<char, 4> buffer{};
  const auto readOnce = [&] { dir.rawRead(std::span<char>(buffer)); };
  EXPECT_THAT(readOnce, ThrowsMessage<ErrnoException>(StrEq(" (Is a directory)")));
  // Nothing clears the error in between. The second call must raise too, since an empty answer
  // would look like the end of the file.
  EXPECT_THAT(readOnce, ThrowsMessage<ErrnoException>(StrEq(" (Is a directory)")));
}

TEST_F(FileTest, ShortReadsAtTheEndAreNoFailure) {
  scratch.writeFile("a", "0123456789abcdef");
  File file("a", "rb");
  // Position 12 of 16: ten bytes are asked for and four are left.
  file.seek(-4, SEEK_END);
  std::array<char, 10> buffer{};
  const auto got = file.rawRead(std::span<char>(buffer));
  EXPECT_EQ(std::string(got.begin(), got.end()), "cdef");
  EXPECT_EQ(got.data(), buffer.data()) << "the answer is the caller's own storage";
  EXPECT_TRUE(file.eof());

  // A 12-byte item with 5 bytes left: nothing counted, the bytes consumed.
  file.seek(-5, SEEK_END);
  std::array<Pair, 1> pair{};
  // The read starts at 11 and uses up bytes 11 to 15, which is why the position is 16 though no
  // item came back.
  EXPECT_TRUE(file.rawRead(std::span<Pair>(pair)).empty());
  EXPECT_EQ(file.tell(), 16u);
  EXPECT_TRUE(file.eof());

  file.rewind();
  EXPECT_FALSE(file.eof());
  file.seek(0, SEEK_END);
  EXPECT_FALSE(file.eof()) << "being positioned at the end does not set the mark";
}

TEST_F(FileTest, StoredItemsTravelLittleEndian) {
  scratch.writeFile("a", "");
  {
    File file("a", "r+b");
    // The first pair's values are chosen so that each stored byte equals its place in the file,
    // counted from 1; any swapped byte or padding shows at once.
    const std::array<Pair, 2> pairs{{{0x04030201u, 0x0c0b0a0908070605ull}, {1, 2}}};
    file.rawWrite(std::span<const Pair>(pairs));
  }
  // The length is given because the text contains zero bytes, at which a plain C string would end.
  EXPECT_EQ(scratch.readFile("a"), std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c"
                                               "\x01\0\0\0\x02\0\0\0\0\0\0\0",
                                               24));
  File file("a", "rb");
  std::array<Pair, 3> back{};
  const auto got = file.rawRead(std::span<Pair>(back));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, 0x04030201u);
  EXPECT_EQ(got[0].second, 0x0c0b0a0908070605ull);
  EXPECT_EQ(got[1].second, 2u);
}

TEST_F(FileTest, SizeCountsPendingOutputAndKeepsThePosition) {
  scratch.writeFile("a", "");
  File file("a", "r+b");
  EXPECT_EQ(file.size(), 0u);
  EXPECT_EQ(file.tell(), 0u);
  file.rawWrite(bytes("vek"));
  // The three bytes may still sit in the stream's buffer, yet they must count.
  EXPECT_EQ(file.size(), 3u);
  file.seek(1);
  EXPECT_EQ(file.size(), 3u);
  EXPECT_EQ(file.tell(), 1u);
}

TEST_F(FileTest, SeekBelowZeroFailsAndKeepsThePosition) {
  scratch.writeFile("a", "abc");
  File file("a", "rb");
  file.seek(2);
  // From 2, three back would be -1, which the system refuses.
  EXPECT_THAT(
      [&] { file.seek(-3, SEEK_CUR); },
      ThrowsMessage<ErrnoException>(StrEq("Could not seek in file `a' (Invalid argument)")));
  EXPECT_EQ(file.tell(), 2u);
  file.seek(100);  // past the end is allowed
  EXPECT_EQ(file.tell(), 100u);
}

TEST_F(FileTest, PositionsAndSizesAre64Bit) {
  // Cut to 32 bits this length would become 1 GiB + 7, so a narrow type anywhere on the way gives
  // a visibly wrong answer.
  const std::uint64_t length = (5ull << 30) + 7;  // sparse, just over 5 GiB
  scratch.writeFile("big", "");
  ASSERT_EQ(truncate("big", static_cast<off_t>(length)), 0);
  File file("big", "rb");
  EXPECT_EQ(file.size(), length);
  file.seek(static_cast<std::int64_t>(length - 2));
  EXPECT_EQ(file.tell(), length - 2);
  file.seek(-1, SEEK_END);
  EXPECT_EQ(file.tell(), length - 1);
  // Filled with `x` so that the zero found later must have come from the file's hole.
  std::array<char, 4> buffer{'x', 'x', 'x', 'x'};
  EXPECT_EQ(file.rawRead(std::span<char>(buffer)).size(), 1u);
  EXPECT_EQ(buffer[0], '\0');
}

TEST_F(FileTest, CopiesShareOneStreamUntilTheLastGoes) {
  scratch.writeFile("a", "abc");
  int fd = -1;
  {
    File copy;
    {
      File original("a", "rb");
      fd = original.descriptor();
      copy = original;
      // Moving hands over the link and leaves `original` unopened; the stream itself stays open
      // for `moved` and `copy`.
      File moved(std::move(original));
      EXPECT_FALSE(original.isOpen());
      moved.seek(2);
      EXPECT_EQ(copy.tell(), 2u) << "copies share one stream";
    }
    EXPECT_TRUE(descriptorIsOpen(fd)) << "a copy still holds the stream";
    EXPECT_EQ(copy.path(), "a");
  }
  EXPECT_FALSE(descriptorIsOpen(fd)) << "the last handle closes the stream";
}

TEST_F(FileTest, CloseThroughOneCopyUnopensTheOthers) {
  scratch.writeFile("a", "abc");
  File first("a", "rb");
  File second = first;
  const int fd = first.descriptor();
  first.close();
  first.close();  // a second close does nothing
  EXPECT_FALSE(descriptorIsOpen(fd));
  EXPECT_FALSE(second.isOpen());
  EXPECT_THAT([&] { second.tell(); },
              ThrowsMessage<Exception>(StrEq("Attempting to tell() in an unopened file")));
  second.close();
}

TEST_F(FileTest, AssignmentReleasesTheLinkItReplaces) {
  scratch.writeFile("a", "abc");
  scratch.writeFile("b", "def");
  File file("a", "rb");
  const int fd = file.descriptor();
  // The new file is opened before the old link is dropped, so it cannot receive the number in
  // `fd`, and the check below really speaks of the old stream.
  file = File("b", "rb");
  EXPECT_FALSE(descriptorIsOpen(fd));
  EXPECT_EQ(file.path(), "b");
}

// Releasing a handle whose close fails raises the close failure, unless
// another failure is already propagating: then that one reaches the caller.
TEST_F(FileTest, FailedCloseOnReleaseNeverTerminates) {
  scratch.writeFile("a", "abc");
  const auto releaseBroken = [] {
    // Leaving the scope is what raises here: the destructor itself reports the failed close.
    File file("a", "rb");
    ::close(file.descriptor());  // the stream's close will now fail with EBADF
  };
  EXPECT_THAT(releaseBroken, ThrowsMessage<ErrnoException>(
                                 StrEq("Could not close file `a' (Bad file descriptor)")));

  // An exception leaving a destructor during unwinding would end the program, so the close failure
  // has to be swallowed here.
  const auto failWhileHolding = [] {
    File file("a", "rb");
    ::close(file.descriptor());
    throw Exception("first failure");
  };
  EXPECT_THAT(failWhileHolding, ThrowsMessage<Exception>(StrEq("first failure")));

  File explicitClose("a", "rb");
  ::close(explicitClose.descriptor());
  EXPECT_THAT(
      [&] { explicitClose.close(); },
      ThrowsMessage<ErrnoException>(StrEq("Could not close file `a' (Bad file descriptor)")));
  EXPECT_FALSE(explicitClose.isOpen()) << "a failed close still unlinks the handle";
}

TEST_F(FileTest, CutBackDropsBufferedBytesAndRepositions) {
  scratch.writeFile("a", "abc");
  File file("a", "r+b");
  file.seek(0, SEEK_END);
  file.rawWrite(bytes("unflushed"));
  // The file becomes `ab`, and the pending bytes must go too, or a later flush would write them
  // behind the cut. `X` then lands at offset 2.
  file.cutBack(2);
  EXPECT_EQ(file.tell(), 2u);
  file.rawWrite(bytes("X"));
  file.flush();
  EXPECT_EQ(scratch.readFile("a"), "abX");
}

TEST_F(FileTest, ExclusiveLockKeepsOthersOut) {
  scratch.writeFile("a", "abc");
  File holder("a", "r+b");
  holder.lock(File::Lock::exclusive);
  File other("a", "rb");
  // Such locks belong to each separate open, so two handles in one process do conflict. LOCK_NB
  // makes the call fail at once; without it this single thread would wait for itself forever.
  EXPECT_EQ(flock(other.descriptor(), LOCK_SH | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  holder.close();
  EXPECT_EQ(flock(other.descriptor(), LOCK_SH | LOCK_NB), 0);
}

TEST_F(FileTest, IsFileFollowsLinksAndNamesTheFailedPath) {
  scratch.writeFile("a", "abc");
  std::filesystem::create_directory("dir");
  std::filesystem::create_symlink("a", "link");
  EXPECT_TRUE(isFile("a"));
  EXPECT_TRUE(isFile("link"));
  EXPECT_FALSE(isFile("dir"));
  // An existing path that is no regular file answers false; only a path that cannot be examined
  // raises.
  EXPECT_FALSE(isFile("/dev/null"));
  EXPECT_THAT([] { isFile("missing"); },
              ThrowsMessage<FileException>(StrEq("missing: No such file or directory")));
  EXPECT_THAT([] { isFile(""); },
              ThrowsMessage<FileException>(StrEq(": No such file or directory")));
  EXPECT_THAT([] { isFile("a/b"); }, ThrowsMessage<FileException>(StrEq("a/b: Not a directory")));
}

}  // namespace
}  // namespace vek
