/*
 * Opens a source and, if it is small, does its read, second status and close early, storing each
 * result or exception in the OpenedSource. The later accessors replay that record, or use the open
 * file when nothing was read ahead. Any readAhead call must therefore precede them.
 */
#include "vek/source.h"

#include <algorithm>
#include <new>

#include "io/exception.h"

namespace vek {

OpenedSource openSource(const std::string& name, Source::Links links) {
  // No file of a longer name can be opened; the check keeps that so.
  if (name.empty() || name.size() > longestName) {
    throw Exception("Name of " + std::to_string(name.size()) + " bytes cannot be an entry's name");
  }
  OpenedSource source;
  source.file = Source(name, neverBlock, links);
  source.before = source.file.status();
  return source;
}

void readAhead(OpenedSource& source) {
  if (!source.before.regular || source.before.size > largestOnePiece) return;
  try {
    source.bytes.resize(static_cast<std::size_t>(source.before.size));
  } catch (const std::bad_alloc&) {
    // Without the memory, the appender reads the source itself.
    return;
  }
  // Set before the read, so that readSource rethrows a failed read instead of trying it again.
  source.readAhead = true;
  try {
    // Trims the buffer to what arrived: 100 bytes expected and 60 read leave 60, without zero
    // filler.
    source.bytes.resize(source.file.read(std::span<char>(source.bytes)).size());
  } catch (...) {
    source.readFailure = std::current_exception();
    return;
  }
  try {
    source.after = source.file.status();
  } catch (...) {
    source.afterFailure = std::current_exception();
    return;
  }
  try {
    source.file.close();
  } catch (...) {
    source.closeFailure = std::current_exception();
  }
}

std::span<char> readSource(OpenedSource& source, std::span<char> into) {
  if (!source.readAhead) return source.file.read(into);
  if (source.readFailure) std::rethrow_exception(source.readFailure);
  // No position is kept: each call copies from the first byte, so one call must take everything.
  const std::size_t count = std::min(into.size(), source.bytes.size());
  std::copy_n(source.bytes.data(), count, into.data());
  return into.first(count);
}

FileStatus statusAfterRead(const OpenedSource& source) {
  if (!source.readAhead) return source.file.status();
  if (source.afterFailure) std::rethrow_exception(source.afterFailure);
  return source.after;
}

}  // namespace vek
