/*
 * Fills a span from a given file offset or throws, and estimates how many descriptors and threads
 * the resource limits still allow. The functions share no state. Both estimates are snapshots that
 * reserve nothing, so later opens or mappings can make them stale.
 */
#include "io/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <limits>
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
    // Where this try began: with `offset` 100 and 40 of 64 bytes done, a failure names 140, and an
    // early end reports 24 bytes missing.
    const std::uint64_t at = offset + done;
    if (got < 0) {
      // Copied first, since building the message may change errno.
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

std::size_t descriptorsLeft() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
  const auto most = static_cast<std::size_t>(limit.rlim_cur);
  std::size_t held = 0;
  // Entries are named by number, so the dot test skips just "." and "..".
  if (DIR* listing = opendir("/proc/self/fd"); listing != nullptr) {
    while (const dirent* found = readdir(listing)) held += found->d_name[0] != '.';
    closedir(listing);
    --held;  // the listing's own
  } else {
    // Without /proc every descriptor below the limit is asked after.
    for (std::size_t fd = 0; fd < most; ++fd) held += fcntl(static_cast<int>(fd), F_GETFD) != -1;
  }
  // Descriptors opened before the limit was lowered still count, so `held` can exceed `most`; the
  // test keeps the unsigned difference from wrapping.
  return held < most ? most - held : 0;
}

std::size_t threadsThatFit(std::size_t wanted, std::uint64_t shared) {
  // Kept for what the process does on one thread: its buffers and the
  // memory the allocator and the libraries take.
  constexpr std::uint64_t headroom = std::uint64_t{24} << 20;
  rlimit limit{};
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  std::uint64_t pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "re"); statm != nullptr) {
    // The first field is the total program size in pages, the quantity RLIMIT_AS bounds; if
    // unreadable, `pages` stays 0 and the answer errs high.
    unsigned long long read = 0;
    if (std::fscanf(statm, "%llu", &read) == 1) pages = read;
    std::fclose(statm);
  }
  const std::uint64_t used = pages * pageSize;
  std::size_t stack = std::size_t{8} << 20;
  if (pthread_attr_t defaults; pthread_getattr_default_np(&defaults) == 0) {
    pthread_attr_getstacksize(&defaults, &stack);
    pthread_attr_destroy(&defaults);
  }
  const std::uint64_t most = limit.rlim_cur;
  if (used + headroom + shared >= most) return 0;
  // A stack, its guard page, and the allocator's share of the thread.
  const std::uint64_t each = stack + pageSize + (std::uint64_t{1} << 20);
  // The check above keeps this difference positive. With 8 MiB stacks `each` is 9 MiB and 4 KiB,
  // so 100 MiB of room fits 11 threads.
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(wanted, (most - used - headroom - shared) / each));
}

}  // namespace vek
