/*
 * Compares the entries of an archive with the files below a target. Taking an entry only notes
 * where its data lies; the reading starts in finish, which must therefore come after the last
 * take. Each entry is then opened on the file side and checked chunk by chunk. Differences go to
 * one writer and refusals or failures to the other, and both count towards the same total in the
 * summary.
 */
#include "unvek/compare.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "io/descriptor.h"
#include "io/exception.h"
#include "io/system.h"
#include "unvek/names.h"
#include "unvek/run.h"

namespace vek {

namespace {

// An entry and its file are read in chunks of this size each.
constexpr std::size_t compareChunk = std::size_t{1} << 20;

}  // namespace

Compare::Compare(Target& target, ArchiveReader readArchive, Writer show, Writer tell, bool verbose)
    : _target(target),
      _readArchive(std::move(readArchive)),
      _show(std::move(show)),
      _tell(std::move(tell)),
      _verbose(verbose) {}

void Compare::take(const std::string& name, std::uint64_t dataOffset, std::uint64_t size) {
  // A later entry of the same name replaces the earlier: "a" at 100 and then at 900 is compared
  // once, at 900.
  _toCompare[name] = {dataOffset, size};
}

void Compare::finish() {
  // In the order of the entries compared, each the last of its name.
  std::vector<std::pair<std::uint64_t, const std::string*>> order;
  // The list points at the map's own keys, so the map must not change until the loop is done.
  // Sorting by offset makes the archive reads move forward.
  order.reserve(_toCompare.size());
  for (const auto& [name, place] : _toCompare) order.emplace_back(place.first, &name);
  std::sort(order.begin(), order.end());
  for (const auto& [offset, name] : order) {
    compareEntry(*name, offset, _toCompare.at(*name).second);
  }
  _show(counted(_compared, "entry", "entries") + " compared, " + std::to_string(_differing) +
        (_differing == 1 ? " differs\n" : " differ\n"));
}

// Called at most once for an entry. The paths that use _tell raise the count themselves, so no
// entry counts twice.
void Compare::difference(const std::string& name, const std::string& what) {
  _show(quotedName(name) + ": " + what + "\n");
  ++_differing;
}

// Answers an offset from the start of the entry, or `count` when all bytes agree; a count of 0
// reads nothing.
std::uint64_t Compare::firstDifference(std::uint64_t from, std::uint64_t count, int file) {
  // The buffers are made on first use and kept for the entries that follow.
  if (_archiveChunk.empty()) {
    _archiveChunk.resize(compareChunk);
    _fileChunk.resize(compareChunk);
  }
  for (std::uint64_t done = 0; done < count;) {
    const auto chunk =
        static_cast<std::size_t>(std::min<std::uint64_t>(count - done, compareChunk));
    const std::span<char> stored(_archiveChunk.data(), chunk);
    _readArchive(from + done, stored);
    const ssize_t got = readFullyAt(file, done, std::span<char>(_fileChunk.data(), chunk));
    if (got < 0) raiseErrno("cannot read it");
    // A file that ends early (it shrank since it was measured) differs there.
    const auto read = static_cast<std::size_t>(got);
    // memcmp runs at the speed of memory; the byte is looked for only once
    // a chunk differs.
    if (read == chunk && std::memcmp(stored.data(), _fileChunk.data(), chunk) == 0) {
      done += chunk;
      continue;
    }
    // Stops at the bytes really read, as the rest of the buffer may be left from an earlier chunk.
    // If 60 of 100 bytes came and all agree, the answer is done + 60.
    const auto mismatch = std::mismatch(
        stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(read), _fileChunk.begin());
    const auto same = static_cast<std::size_t>(mismatch.first - stored.begin());
    if (same < chunk) return done + same;
    done += chunk;
  }
  return count;
}

void Compare::compareEntry(const std::string& name, std::uint64_t from, std::uint64_t count) {
  ++_compared;
  if (_verbose) _show(escapeName(name) + "\n");
  const PathPlan plan = planPath(name);
  if (!plan.refusal.empty()) {
    _tell("skipping " + quotedName(name) + ": " + plan.refusal);
    ++_differing;
    return;
  }
  const Descriptor file = _target.openAsStored(plan.components);
  struct stat status;
  if (file.get() < 0 || fstat(file.get(), &status) != 0) {
    // Saved at once, since building the messages could change errno. A failed open skips fstat, so
    // its own error stands.
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      difference(name, "missing");  // a dangling symbolic link too
    } else if (error == 0) {
      difference(name, "not a regular file");
    } else {
      _tell(errnoText("cannot compare " + quotedName(name), error));
      ++_differing;
    }
    return;
  }
  if (!S_ISREG(status.st_mode)) {
    difference(name, "not a regular file");
    return;
  }
  const auto size = static_cast<std::uint64_t>(status.st_size);
  std::uint64_t differsAt = 0;
  try {
    differsAt = firstDifference(from, std::min(count, size), file.get());
  } catch (const ErrnoException& failure) {
    // Only the file's own reads fail so: the archive's end the run.
    _tell("cannot compare " + quotedName(name) + ": " + failure.message());
    ++_differing;
    return;
  }
  // Only the common length was compared. With 10 bytes stored and 7 in the file, all alike,
  // differsAt is 7 and only the sizes are reported; had byte 3 differed, that would be added.
  const bool prefixDiffers = differsAt < std::min(count, size);
  const std::string at = "differs at byte " + std::to_string(differsAt);
  if (count != size) {
    difference(name, "size " + std::to_string(count) + " in the archive, " + std::to_string(size) +
                         " in the file" + (prefixDiffers ? "; " + at : ""));
  } else if (prefixDiffers) {
    difference(name, at);
  }
}

}  // namespace vek
