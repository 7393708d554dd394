#include "io/system.h"

#include <string>

namespace vek {

void readExactlyAt(int fd, std::string_view path, std::uint64_t offset, std::span<char> into,
                   std::source_location where) {
  std::size_t done = 0;
  while (done < into.size()) {
    const ssize_t got = retryInterrupted([&] {
      return pread64(fd, into.data() + done, into.size() - done,
                     static_cast<off64_t>(offset + done));
    });
    const std::uint64_t at = offset + done;
    if (got < 0) {
      const int error = errno;
      throw ReadException(
          "Could not read file " + quoted(path) + " at offset " + std::to_string(at), error, at,
          where);
    }
    if (got == 0) {
      const std::uint64_t missing = into.size() - done;
      throw EndedException("File " + quoted(path) + " ended at offset " + std::to_string(at) +
                               ", " + std::to_string(missing) +
                               " bytes short of what was to be read",
                           at, missing, where);
    }
    done += static_cast<std::size_t>(got);
  }
}

}  // namespace vek
