// The archive file format, and what a reader may believe of its bytes.
//
// All integers are little-endian, with nothing between the fields:
//
//   offset 0   3 bytes          signature "vek"
//   offset 3   entries, back to back, to the end of the file:
//
//     +0       4 bytes          nameLength  unsigned: bytes in the name
//     +4       8 bytes          dataSize    unsigned: bytes in the data area
//     +12      nameLength       name        the path as given, no terminator
//     +12+n    dataSize         data        the file's bytes, stored raw
//
// There is no count, directory or trailer: entries are found by walking the
// file from offset 3. An entry's data offset is the offset just past its name.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string_view>

#include "io/file.h"
#include "io/system.h"

namespace vek {

// The 12-byte record that opens every entry.
struct FileEntry {
  std::uint32_t nameLength = 0;
  std::uint64_t dataSize = 0;
};

template <>
struct ItemTraits<FileEntry> {
  static constexpr std::size_t storedSize = 4 + 8;
  static constexpr std::string_view typeName = "FileEntry";
  static void encode(const FileEntry& entry, unsigned char* out);
  static FileEntry decode(const unsigned char* in);
};
static_assert(ItemTraits<FileEntry>::storedSize == 12);

inline constexpr std::string_view archiveSignature = "vek";
inline constexpr std::uint64_t recordSize = ItemTraits<FileEntry>::storedSize;

// Names are paths that were opened, so none is empty or longer than the
// longest path the system opens (PATH_MAX counts the terminator).
inline constexpr std::uint32_t longestName = PATH_MAX - 1;

// The data size the streamed entries of earlier versions carried while their
// data was being copied; it ends every walk that reaches it.
inline constexpr std::uint64_t unfinishedSize = UINT64_MAX;

// The top byte of a data size, set while the run that writes the entry has
// not made it durable: the first record of every run carries it, with the
// entry's size in the other bytes, until the run's bytes are synced, and then
// loses it in a one-byte write, which no power cut can tear. A marked size is
// 2^63 or more, so it ends every walk that reaches it, and what follows was
// written by a run that never finished. A stream of single-bit flips cannot
// make it out of a real size, whose top byte is zero.
inline constexpr std::uint64_t runMark = std::uint64_t{0xFF} << 56;
// The largest data size an entry may have: its top byte must be free for the mark.
inline constexpr std::uint64_t largestDataSize = runMark - 1;

constexpr std::uint64_t marked(std::uint64_t dataSize) noexcept { return dataSize | runMark; }
// Whether a record's size carries the mark of an unfinished run.
constexpr bool carriesRunMark(std::uint64_t dataSize) noexcept {
  return (dataSize & runMark) == runMark && dataSize != unfinishedSize;
}

// Whether the record `bytes` at `offset`, whose size carries the mark, is a
// run's: its name length is one a name can have, or it reads zero because
// the page that held it was lost, zeros up to a page boundary inside the
// record (a page is what a power cut keeps or loses whole). A byte 0xFF in
// data that a damaged size lands the walk on is seldom either.
inline bool runMarkAt(const unsigned char* bytes, std::uint64_t offset) noexcept {
  const FileEntry record = ItemTraits<FileEntry>::decode(bytes);
  if (record.nameLength >= 1 && record.nameLength <= longestName) return true;
  const std::uint64_t toPage = pageSize - offset % pageSize;
  return record.nameLength == 0 && toPage < recordSize &&
         std::all_of(bytes, bytes + toPage, [](unsigned char byte) { return byte == 0; });
}

// An entry with at most this many data bytes is written in one piece, its
// record already holding the true size; larger ones are streamed, their
// record marked until their data is in the file.
inline constexpr std::uint64_t largestOnePiece = (std::uint64_t{1} << 20) - 1;

// Whether an entry opened by `record` lies whole in the `left` bytes that
// follow the record: a name of 1 to `longestName` bytes, and the data after it
// within the file. Every reader asks this one question, and nothing in it wraps.
constexpr bool fitsIn(const FileEntry& record, std::uint64_t left) noexcept {
  return record.nameLength >= 1 && record.nameLength <= longestName && record.nameLength <= left &&
         record.dataSize <= left - record.nameLength;
}

// The offset just past the entry whose record begins at `at`.
constexpr std::uint64_t entryEnd(const FileEntry& record, std::uint64_t at) noexcept {
  return at + recordSize + record.nameLength + record.dataSize;
}

}  // namespace vek
