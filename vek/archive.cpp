#include "vek/archive.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <span>
#include <utility>
#include <vector>

namespace vek {

namespace {

// Bytes moved per read or write when a data area is copied through the
// streams; a source smaller than this is read whole before anything is written.
constexpr std::size_t copyBufferSize = std::size_t{1} << 20;
// The copy buffer as allocated: a copy through the descriptors moves 2 MiB a
// call, which copied 1 GiB a few percent faster than 1 MiB; one page of room
// lets the buffer begin on a page, and one more places a chunk anywhere in it.
constexpr std::size_t copyBufferRoom = 2 * copyBufferSize + 2 * 4096;

// The archive stream's buffer: a small entry leaves in one write at its flush,
// and the walk reads the file in few calls.
constexpr std::size_t streamBufferSize = std::size_t{64} << 10;

// Data areas up to this size are read past inside the stream's buffer; a seek
// costs a system call even when its target is already buffered.
constexpr std::size_t readThroughLimit = 4096;

// The data size written while an entry's data is still being copied. Being
// 2^63 or more, it ends every walk that reaches it, so an append interrupted
// at any moment leaves a torn tail that the next append cuts off, never an
// entry framed by a size that its data does not have.
constexpr std::uint64_t unfinishedSize = UINT64_MAX;
constexpr std::uint64_t largestSkip = std::uint64_t{1} << 63;

constexpr std::uint64_t recordSize = ItemTraits<FileEntry>::storedSize;

// Where in the copy buffer a small source is read to. Its data then moves
// into the stream's buffer behind the record and the name; both buffers begin
// on a page, and an entry begins the stream's buffer after each flush.
std::size_t readPlace(std::uint32_t nameLength) { return fastShift(recordSize + nameLength); }

struct stat64 examine(const File& file) {
  struct stat64 status;
  if (fstat64(file.descriptor(), &status) != 0) {
    const int error = errno;
    throw ErrnoException("Could not examine file `" + std::string(file.path()) + "'", error);
  }
  return status;
}

void writeRecord(File& archive, std::uint32_t nameLength, std::uint64_t dataSize) {
  const FileEntry entry{nameLength, dataSize};
  archive.rawWrite(std::span<const FileEntry>(&entry, 1));
}

}  // namespace

void ItemTraits<FileEntry>::encode(const FileEntry& entry, unsigned char* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(entry.nameLength >> (8 * i));
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<unsigned char>(entry.dataSize >> (8 * i));
}

FileEntry ItemTraits<FileEntry>::decode(const unsigned char* in) {
  FileEntry entry;
  for (int i = 0; i < 4; ++i) entry.nameLength |= std::uint32_t{in[i]} << (8 * i);
  for (int i = 0; i < 8; ++i) entry.dataSize |= std::uint64_t{in[4 + i]} << (8 * i);
  return entry;
}

Archive::Archive(std::string_view path, Operation operation) {
  const bool writing = operation == Operation::readWrite;
  _archive = File(path, writing ? "r+b" : "rb");
  _archive.setBuffer(streamBufferSize);
  // Taken before the signature is looked at, so that a concurrent run never
  // sees or writes a half-made archive.
  _archive.lock(writing ? File::Lock::exclusive : File::Lock::shared);
  const struct stat64 status = examine(_archive);
  _device = status.st_dev;
  _inode = status.st_ino;
  if (!index()) {
    throw Exception("File `" + std::string(path) + "' is not a vek archive");
  }
}

Archive::~Archive() noexcept {
  try {
    close();
  } catch (const Exception&) {
    // Dropped here: a destructor has nowhere to report it; `close` does.
  }
}

void Archive::close() {
  if (!_archive.isOpen()) return;
  try {
    _archive.flush();
  } catch (const Exception&) {
    try {
      _archive.close();
    } catch (const Exception&) {
      // The flush failure is the one that matters; the stream is gone either way.
    }
    throw;
  }
  _archive.close();
}

bool Archive::checkSign(bool create) {
  _atEnd = false;
  if (_archive.size() == 0 && create) {
    _archive.rawWrite(std::span<const char>(_archiveSign));
    // A signature the device refuses must fail here: the rewind below would
    // drop the error, and the file would then pass for one that is no archive.
    _archive.flush();
  }
  _archive.rewind();
  std::array<char, 3> buffer;
  buffer.fill('\xFF');
  if (_archive.size() > 2) _archive.rawRead(std::span<char>(buffer));
  return buffer == _archiveSign;
}

bool Archive::index() {
  if (!checkSign(true)) return false;
  _index.clear();
  _cutEntry.reset();
  const std::uint64_t fileSize = _archive.size();
  std::uint64_t position = _archiveSign.size();
  _end = position;
  std::string name;
  std::array<char, readThroughLimit> passedOver;
  while (!_archive.eof()) {
    FileEntry entry;
    // A record cut short: the writer died inside it.
    if (_archive.rawRead(std::span<FileEntry>(&entry, 1)).empty()) break;
    position += recordSize;
    // A name cut short, checked before any buffer is allocated for it.
    if (entry.nameLength > fileSize - position) break;
    name.resize(entry.nameLength);
    if (_archive.rawRead(std::span<char>(name)).size() != name.size()) break;
    position += entry.nameLength;

    // Names come in the order they were added, most often sorted: a hint at
    // the end makes each such insert a single comparison.
    const std::size_t known = _index.size();
    const auto slot = _index.try_emplace(_index.end(), name, position);
    std::optional<std::uint64_t> previous;
    if (_index.size() == known) previous = std::exchange(slot->second, position);

    if (entry.dataSize >= largestSkip || entry.dataSize > fileSize - position) {
      // The writer died inside the data area, or before it could record the
      // size. The entry stays indexed, as the walk found it, until the first
      // append cuts it off; no further record can follow it.
      _cutEntry = CutEntry{name, previous};
      break;
    }
    if (entry.dataSize > readThroughLimit) {
      _archive.seek(static_cast<std::int64_t>(entry.dataSize), SEEK_CUR);
    } else if (entry.dataSize > 0) {
      _archive.rawRead(std::span<char>(passedOver.data(), entry.dataSize));
    }
    position += entry.dataSize;
    _end = position;
  }
  _tornTail = _end != fileSize;
  return true;
}

void Archive::repairTail() {
  if (!_tornTail) return;
  _archive.cutBack(_end);
  if (_cutEntry) {
    if (_cutEntry->previousOffset) {
      _index[_cutEntry->name] = *_cutEntry->previousOffset;
    } else {
      _index.erase(_cutEntry->name);
    }
    _cutEntry.reset();
  }
  _tornTail = false;
}

bool Archive::addFile(const std::string& name) {
  if (_tornTail) {
    repairTail();
  } else if (!_atEnd) {
    _archive.seek(0, SEEK_END);
  }
  _atEnd = true;
  File source(name, "rb");
  if (_index.contains(name)) return false;
  const struct stat64 status = examine(source);
  if (status.st_dev == _device && status.st_ino == _inode) {
    std::fprintf(stderr, "vek: not adding `%s': it is the archive itself\n", name.c_str());
    return false;
  }
  // Reads go straight into the copy buffer; a buffer of the stream's own would
  // only cost a system call to size it.
  source.setBuffer(0);
  _index[name] = append(name, source, static_cast<std::uint64_t>(status.st_size));
  source.close();
  return true;
}

std::uint64_t Archive::append(const std::string& name, File& source, std::uint64_t sourceSize) {
  if (name.size() > UINT32_MAX) throw Exception("Name too long for an entry: " + name);
  const auto nameLength = static_cast<std::uint32_t>(name.size());
  const std::uint64_t start = _end;
  const std::uint64_t dataOffset = start + recordSize + nameLength;
  if (!_copyBuffer) {
    _copyBuffer = std::make_unique_for_overwrite<char[]>(copyBufferRoom);
  }
  const std::span<char> buffer(pageBoundary(_copyBuffer.get()) + readPlace(nameLength),
                               copyBufferSize);
  try {
    // The size only chooses the way; what is stored is what the reads find,
    // to the end of the file, whatever the size said (0 under /proc).
    const bool small = sourceSize < buffer.size();
    auto chunk = small ? source.rawRead(buffer) : buffer.first(0);
    std::uint64_t stored = chunk.size();
    if (small && chunk.size() < buffer.size()) {
      // The whole source is in memory: its size is known before anything is
      // written, and the entry leaves in one piece at the flush.
      writeRecord(_archive, nameLength, stored);
      _archive.rawWrite(std::span<const char>(name));
      _archive.rawWrite(std::span<const char>(chunk));
    } else {
      writeRecord(_archive, nameLength, unfinishedSize);
      _archive.rawWrite(std::span<const char>(name));
      if (!small) {
        // Through the descriptors, from page cache to page cache, to the end
        // of the file; the loop below takes whatever the source gained since.
        stored = _archive.copyFrom(source, 0, dataOffset,
                                   std::span<char>(_copyBuffer.get(), copyBufferRoom));
        chunk = source.rawRead(buffer);
        stored += chunk.size();
      }
      while (!chunk.empty()) {
        _archive.rawWrite(std::span<const char>(chunk));
        if (chunk.size() < buffer.size()) break;
        chunk = source.rawRead(std::span<char>(buffer));
        stored += chunk.size();
      }
      // The source was read to its end, whatever its size said; the record
      // now tells exactly how many bytes follow the name.
      _archive.seek(static_cast<std::int64_t>(start));
      writeRecord(_archive, nameLength, stored);
      _archive.seek(static_cast<std::int64_t>(dataOffset + stored));
    }
    _archive.flush();
    _end = dataOffset + stored;
  } catch (const Exception&) {
    _atEnd = false;
    // Whatever reached the file of this entry goes; the entries before it stay.
    try {
      _archive.cutBack(start);
    } catch (const Exception&) {
      _tornTail = true;  // the next append tries the cut again
    }
    throw;
  }
  return dataOffset;
}

bool Archive::extractFile(const std::string& name, const std::string& destination) {
  const auto found = _index.find(name);
  if (found == _index.end()) return false;
  const std::uint64_t dataOffset = found->second;
  struct stat64 status;
  if (stat64(destination.c_str(), &status) == 0 && status.st_dev == _device &&
      status.st_ino == _inode) {
    throw Exception("Will not overwrite the archive with entry `" + name + "'");
  }
  _atEnd = false;
  _archive.seek(static_cast<std::int64_t>(dataOffset - name.size() - recordSize));
  FileEntry entry;
  const bool whole = !_archive.rawRead(std::span<FileEntry>(&entry, 1)).empty();
  File output(destination, "wb");
  _archive.seek(static_cast<std::int64_t>(dataOffset));
  std::uint64_t left = whole ? entry.dataSize : 0;
  std::vector<char> buffer(std::min<std::uint64_t>(left, copyBufferSize));
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const auto chunk = _archive.rawRead(std::span<char>(buffer.data(), want));
    output.rawWrite(std::span<const char>(chunk));
    left -= chunk.size();
    if (chunk.size() < want) break;
  }
  output.close();
  if (!whole || left > 0) {
    throw Exception("Entry `" + name + "' is cut short in file `" + std::string(_archive.path()) +
                    "'");
  }
  return true;
}

void Archive::list() {
  for (const auto& [name, offset] : _index) {
    std::fputs("\t\tlist [", stdout);
    std::fwrite(name.data(), 1, name.size(), stdout);
    std::printf("] = %" PRIu64 ";\n", offset);
    std::fflush(stdout);
  }
}

}  // namespace vek
