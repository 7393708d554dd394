// Preparing a source for its append: opening it, and reading a small one
// whole. This is the part of an append that any thread may do, since it
// touches no archive: vek/read_ahead.cpp does it on its reader threads, and
// the archive (vek/archive.cpp), all of whose other steps run on the
// appender's thread alone, does it there for what was not prepared ahead.
// The open file itself is the file layer's `Source` (io/file.h).
#pragma once

#include <fcntl.h>

#include <exception>
#include <span>
#include <string>
#include <vector>

#include "format/format.h"
#include "io/file.h"

namespace vek {

// Opened with these, a FIFO or a device in place of a file neither blocks the
// open nor becomes the run's controlling terminal: for a source as for the
// archive.
inline constexpr int neverBlock = O_NONBLOCK | O_NOCTTY;

// A source opened, and perhaps read, ahead of its append, as `addFile` opens
// and reads it (`openSource`, `readAhead`). A failure met on the way is kept,
// to be raised where `addFile` would have met it.
struct OpenedSource {
  Source file;
  FileStatus before;  // at the open
  // Set when the bytes were read ahead: all of them up to `before.size`, or
  // the read's failure; then the status right after the read, or its failure.
  bool readAhead = false;
  std::vector<char> bytes;
  std::exception_ptr readFailure;
  FileStatus after;
  std::exception_ptr afterFailure;
  // Once read ahead the source is closed at once; a failed close is raised
  // where `addFile` would have closed it, after the append.
  std::exception_ptr closeFailure;
};

// Opens the source `name`, resolved as `links` allows, and learns its status;
// raises what the name and the open raise.
OpenedSource openSource(const std::string& name, Source::Links links = Source::Links::any);
// Reads a regular source of at most `largestOnePiece` bytes whole, keeping
// its failures; leaves any other, or one there is no memory for, to be read
// at its append.
void readAhead(OpenedSource& source);

// The bytes of `source` for `into`: read now, or taken from the read ahead,
// whose failure is raised here, where the read itself would have failed.
std::span<char> readSource(OpenedSource& source, std::span<char> into);
// The status of `source` once its bytes are read, asked now or kept from the
// read ahead.
FileStatus statusAfterRead(const OpenedSource& source);

}  // namespace vek
