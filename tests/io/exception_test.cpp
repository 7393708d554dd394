/*
 * Builds the exception types directly, without throwing them, and checks what they hold: composed
 * text, place, error number and kind name. The number is passed in as an argument, so the expected
 * text follows from it and not from errno, which composing must leave as it was.
 */
#include "io/exception.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace vek {
namespace {

TEST(ExceptionTest, RecordsMessageAndSourceRelativePlace) {
  const Exception failure("boom");
  EXPECT_STREQ(failure.what(), "boom");
  EXPECT_STREQ(failure.file(), "tests/io/exception_test.cpp");
  // The value follows the place where `failure` is built, so text inserted above that statement
  // changes it.
  EXPECT_EQ(failure.line(), 12u);
  EXPECT_STREQ(failure.kindName(), "Exception");
}

TEST(ExceptionTest, ErrnoExceptionAppendsTheSystemText) {
  const ErrnoException failure("Could not seek", ENOENT);
  EXPECT_EQ(failure.message(), "Could not seek (No such file or directory)");
  EXPECT_EQ(failure.errorNumber(), ENOENT);
  EXPECT_STREQ(failure.kindName(), "ErrnoException");
  // An empty message leaves the text beginning with a blank.
  EXPECT_EQ(ErrnoException("", ENOSPC).message(), " (No space left on device)");
}

TEST(ExceptionTest, FileExceptionNamesThePath) {
  EXPECT_EQ(FileException("a/b", ENOENT).message(), "a/b: No such file or directory");
  EXPECT_EQ(FileException("", ENOENT).message(), ": No such file or directory");
  EXPECT_STREQ(FileException("x", ENOENT).kindName(), "FileException");
}

TEST(ExceptionTest, ComposingLeavesErrnoUndisturbed) {
  errno = EACCES;
  const ErrnoException errnoFailure("x", EACCES);
  EXPECT_EQ(errno, EACCES);
  const FileException fileFailure("y", EACCES);
  EXPECT_EQ(errno, EACCES);
  // An unknown number still composes, from the system's own fallback text.
  errno = EINTR;
  EXPECT_EQ(ErrnoException("z", 99999).message(), "z (Unknown error 99999)");
  // EINTR differs from the 99999 passed in, so a constructor that stored its argument in errno
  // would show here.
  EXPECT_EQ(errno, EINTR);
}

}  // namespace
}  // namespace vek
