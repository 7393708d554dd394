// Small shapes that every platform call of the file layer takes.
#pragma once

#include <cerrno>
#include <source_location>
#include <string_view>

#include "io/exception.h"

namespace vek {

// Repeats `call` while a signal interrupts it (it answers -1 with EINTR);
// answers what the last try answered, errno intact.
template <typename Call>
auto retryInterrupted(Call call) {
  auto result = call();
  while (result == -1 && errno == EINTR) result = call();
  return result;
}

// Raises the `ErrnoException` for the call that just failed, with the error
// it left in errno; the failure records the caller's place.
[[noreturn]] inline void raiseErrno(std::string_view message,
                                    std::source_location where = std::source_location::current()) {
  const int error = errno;
  throw ErrnoException(message, error, where);
}

}  // namespace vek
