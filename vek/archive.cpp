#include "vek/archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <span>
#include <utility>
#include <vector>

#include "io/system.h"

namespace vek {

namespace {

// A source of up to `largestOnePiece` bytes is read whole into the copy
// buffer before anything is written.
static_assert(largestOnePiece < CopyBuffer::chunkSize);

// The archive stream's buffer: a small entry leaves in one write at its flush,
// and the walk reads the file in few calls.
constexpr std::size_t streamBufferSize = std::size_t{64} << 10;

// A FIFO or a device in place of a file must neither block the open nor
// become the run's controlling terminal.
constexpr int neverBlock = O_NONBLOCK | O_NOCTTY;

// A size no file has, so that the next append judges the file anew.
constexpr std::uint64_t unknownSize = UINT64_MAX;

void writeRecord(File& archive, std::uint32_t nameLength, std::uint64_t dataSize) {
  const FileEntry entry{nameLength, dataSize};
  archive.rawWrite(std::span<const FileEntry>(&entry, 1));
}

void warn(const std::string& text) {
  const std::string line = "vek: " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string quoted(std::string_view text) {
  std::string result = "`";
  result += text;
  result += '\'';
  return result;
}

}  // namespace

Archive::Archive(std::string_view path, Operation operation)
    : _writing(operation == Operation::readWrite),
      _index([this](std::uint64_t dataOffset, std::size_t length, std::string& into) {
        readName(dataOffset, length, into);
      }) {
  _archive = File(path, _writing ? "r+b" : "rb", neverBlock);
  _identity = _archive.status();
  // Only a regular file has a size that bounds the walk, and only it can be
  // cut back after a failed append.
  if (!_identity.regular) {
    throw Exception("File " + quoted(path) + " is not a regular file");
  }
  _archive.setBuffer(streamBufferSize);
  // Taken before the signature is looked at, so that a concurrent run never
  // sees or writes a half-made archive.
  _archive.lock(_writing ? File::Lock::exclusive : File::Lock::shared);
  if (!index()) throw Exception("File " + quoted(path) + " is not a vek archive");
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
    settle();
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
  _entries = 0;
  _lastRecord.reset();
  walkFrom(_archiveSign.size());
  return true;
}

void Archive::walkFrom(std::uint64_t from) {
  _atEnd = false;
  // Nothing written waits in the stream here, so the kernel's size is the file's.
  const std::uint64_t size = _archive.status().size;
  Walk walk(_archive, from, size, _lastRecord);
  Entry entry;
  while (walk.next(entry)) _index.assignSoon(entry.name, entry.dataOffset());
  _entries += walk.count();
  _end = _reached = walk.end();
  _lastRecord = walk.lastRecord();
  _tail = walk.tail();
  _size = size;
  if (_tail.kind == Tail::Kind::damaged) {
    // The last whole entry may be the damaged one; it is not called intact.
    throw Exception(damageMessage(_archive.path(), _tail, _entries - _tail.lastEntryDamaged));
  }
  if (_tail.entry) {
    const std::string& name = _tail.entry->name;
    _cutEntry = CutEntry{name, _index.assign(name, _tail.entry->dataOffset())};
  }
}

void Archive::readName(std::uint64_t dataOffset, std::size_t length, std::string& into) {
  // A name still in the stream's buffer is not in the file yet.
  if (dataOffset > _reached) {
    const auto held = std::find_if(_unwritten.begin(), _unwritten.end(),
                                   [&](const Unwritten& each) { return each.dataOffset == dataOffset; });
    if (held != _unwritten.end()) {
      into = held->name;
      return;
    }
  }
  into.resize(length);
  const ssize_t got = readFullyAt(_archive.descriptor(), dataOffset - length, into);
  if (got < 0) raiseErrno("Could not read a name in file " + quoted(_archive.path()));
  into.resize(static_cast<std::size_t>(got));
}

void Archive::forgetCutEntry() {
  if (!_cutEntry) return;
  if (_cutEntry->previousOffset) {
    _index.assign(_cutEntry->name, *_cutEntry->previousOffset);
  } else {
    _index.erase(_cutEntry->name);
  }
  _cutEntry.reset();
}

bool Archive::holds(const std::string& name) {
  // An unfinished entry holds its name only until the cut.
  if (_cutEntry && _cutEntry->name == name) return _cutEntry->previousOffset.has_value();
  return _index.contains(name);
}

std::optional<Tail> Archive::unfinishedTail() const {
  if (_tail.kind != Tail::Kind::unfinished) return std::nullopt;
  return _tail;
}

void Archive::prepareAppend() {
  // The size is checked before the first append, and after an undo whose cut
  // failed; from then on the lock keeps every other vek out.
  const std::uint64_t size = _judged ? _size : _archive.status().size;
  _judged = true;
  if (size != _size) {
    // A writer that ignores the lock, or an undone append whose cut failed:
    // what the walk learnt no longer describes the file, so judge it again.
    if (size < _end) {
      throw Exception("File " + quoted(_archive.path()) + " shrank to " + std::to_string(size) +
                      " bytes while it was open, below the end of its last whole entry at " +
                      std::to_string(_end));
    }
    forgetCutEntry();
    walkFrom(_end);
  }
  if (_tail.kind == Tail::Kind::unfinished) {
    // While the entry's name is still in the file for the index to compare.
    forgetCutEntry();
    _archive.cutBack(_end);
    // A cut is never silent: the user learns what went and from where.
    warn(quoted(_archive.path()) + " ended in an unfinished append: cut " +
         std::to_string(_tail.length) + " bytes at offset " + std::to_string(_end));
    _tail = Tail{};
    _tail.offset = _end;
    _size = _reached = _end;
  } else if (!_atEnd) {
    _archive.seek(static_cast<std::int64_t>(_end));
  }
  _atEnd = true;
}

bool Archive::addFile(const std::string& name) {
  try {
    if (holds(name)) return false;
  } catch (const Exception&) {
    // Telling names apart may have had to write out what waits in the stream.
    undoUnwritten(_end);
    throw;
  }
  // No file of a longer name can be opened; the check keeps that so.
  if (name.empty() || name.size() > longestName) {
    throw Exception("Name of " + std::to_string(name.size()) +
                    " bytes cannot be an entry's name");
  }
  File source(name, "rb", neverBlock);
  const FileStatus before = source.status();
  if (!before.regular) {
    warn("skipping " + quoted(name) + ": not a regular file");
    return false;
  }
  if (before.sameFileAs(_identity)) {
    warn("not adding " + quoted(name) + ": it is the archive itself");
    return false;
  }
  // A read-only archive takes no cut: its append fails at the first write.
  if (_writing) prepareAppend();
  // Reads go straight into the copy buffer; a buffer of the stream's own would
  // only cost a system call to size it.
  source.setBuffer(0);
  const std::size_t mark = _index.mark();
  const std::optional<std::uint64_t> lastRecord = _lastRecord;
  const std::uint64_t dataOffset = append(name, source, before);
  _index.assign(name, dataOffset);
  noteUnwritten(name, dataOffset, mark, lastRecord);
  source.close();
  return true;
}

void Archive::noteUnwritten(const std::string& name, std::uint64_t dataOffset,
                            std::size_t mark, std::optional<std::uint64_t> lastRecord) {
  const std::uint64_t reached = _end - _archive.unwritten();
  if (reached < _end) _unwritten.push_back(Unwritten{name, dataOffset, _end, mark, lastRecord});
  // Entries whose last byte the stream has written out need no undo any more.
  std::size_t written = 0;
  while (written < _unwritten.size() && _unwritten[written].end <= reached) ++written;
  if (written > 0) {
    _reached = _unwritten[written - 1].end;
    _unwritten.erase(_unwritten.begin(), _unwritten.begin() + static_cast<std::ptrdiff_t>(written));
  }
  if (_unwritten.empty()) _reached = _end;
}

void Archive::settle() {
  if (_archive.unwritten() == 0) return;
  try {
    _archive.flush();
  } catch (const Exception&) {
    undoUnwritten(_end);
    throw;
  }
  _unwritten.clear();
  _reached = _end;
}

std::uint64_t Archive::append(const std::string& name, File& source, const FileStatus& before) {
  const std::uint64_t start = _end;
  const std::uint64_t dataOffset = start + recordSize + name.size();
  if (!_copy) _copy.emplace();
  std::uint64_t stored = 0;
  try {
    // What is stored is at most what the source held when it was opened:
    // nothing bounds a read to the end of a file that grows while it is read.
    // A small entry stays in the stream's buffer with those before it, and
    // leaves with them when the buffer fills or the archive is closed.
    stored = before.size <= largestOnePiece ? appendInOnePiece(name, source, before.size)
                                            : appendStreamed(name, source, before.size, start);
  } catch (const Exception&) {
    undoUnwritten(start);
    throw;
  }
  _end = dataOffset + stored;
  _lastRecord = start;
  ++_entries;
  if (stored != before.size || source.status().changedFrom(before)) {
    warn(quoted(name) + " changed while it was read");
    ++_changedSources;
  }
  return dataOffset;
}

std::uint64_t Archive::appendInOnePiece(const std::string& name, File& source,
                                        std::uint64_t size) {
  // The whole source fits in memory: its size is known before anything is
  // written, and the entry leaves in one piece at the flush. Its data then
  // moves into the stream's buffer behind the record and the name, and an
  // entry begins that page-aligned buffer after each flush.
  const std::span<char> buffer =
      _copy->placed(static_cast<std::size_t>(size), recordSize + name.size());
  const auto data = buffer.empty() ? buffer : source.rawRead(buffer);
  writeRecord(_archive, static_cast<std::uint32_t>(name.size()), data.size());
  _archive.rawWrite(std::span<const char>(name));
  _archive.rawWrite(std::span<const char>(data));
  return data.size();
}

std::uint64_t Archive::appendStreamed(const std::string& name, File& source, std::uint64_t size,
                                      std::uint64_t start) {
  const auto nameLength = static_cast<std::uint32_t>(name.size());
  const std::uint64_t dataOffset = start + recordSize + nameLength;
  // Until the record holds the true size, a walk takes the entry for unfinished.
  writeRecord(_archive, nameLength, unfinishedSize);
  _archive.rawWrite(std::span<const char>(name));
  const std::uint64_t stored = _copy->copy(source, 0, size, _archive, dataOffset);
  _archive.seek(static_cast<std::int64_t>(start));
  writeRecord(_archive, nameLength, stored);
  _archive.seek(static_cast<std::int64_t>(dataOffset + stored));
  _archive.flush();
  return stored;
}

void Archive::undoUnwritten(std::uint64_t start) {
  _atEnd = false;
  if (!_writing) {
    // Nothing reached the file; the rewind clears the stream's error flag so
    // that later reads still work.
    _archive.rewind();
    return;
  }
  // The entries that reached the file whole stay; the first that did not, and
  // everything after it, go, from the file and from the index. The file's
  // size tells how far the stream got, and the cut never lengthens the file.
  std::optional<std::uint64_t> size;
  try {
    size = _archive.status().size;
  } catch (const Exception&) {
    // Then nothing pending is known to be whole, and the cut is left to the
    // next append, which judges the file first.
  }
  std::uint64_t keep = _reached;
  std::size_t kept = 0;
  while (size && kept < _unwritten.size() && _unwritten[kept].end <= std::min(*size, start)) {
    keep = _unwritten[kept].end;
    ++kept;
  }
  if (kept < _unwritten.size()) {
    _index.forgetSince(_unwritten[kept].indexMark);
    _lastRecord = _unwritten[kept].lastRecordBefore;
    _entries -= _unwritten.size() - kept;
  }
  _unwritten.clear();
  _end = _reached = keep;
  try {
    if (!size || *size < keep) throw Exception("the file is shorter than its entries");
    _archive.cutBack(keep);
    _size = keep;
  } catch (const Exception&) {
    _judged = false;
    _size = unknownSize;  // the next append judges the file again and cuts
  }
}

bool Archive::extractFile(const std::string& name, const std::string& destination) {
  settle();
  const auto found = _index.find(name);
  if (!found) return false;
  const std::uint64_t dataOffset = *found;
  const auto target = statusOf(destination);
  if (target && target->sameFileAs(_identity)) {
    throw Exception("Will not overwrite the archive with entry " + quoted(name));
  }
  _atEnd = false;
  _archive.seek(static_cast<std::int64_t>(dataOffset - name.size() - recordSize));
  FileEntry entry;
  const bool whole = !_archive.rawRead(std::span<FileEntry>(&entry, 1)).empty();
  File output(destination, "wb");
  _archive.seek(static_cast<std::int64_t>(dataOffset));
  std::uint64_t left = whole ? entry.dataSize : 0;
  std::vector<char> buffer(std::min<std::uint64_t>(left, CopyBuffer::chunkSize));
  while (left > 0) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
    const auto chunk = _archive.rawRead(std::span<char>(buffer.data(), want));
    output.rawWrite(std::span<const char>(chunk));
    left -= chunk.size();
    if (chunk.size() < want) break;
  }
  output.close();
  if (!whole || left > 0) {
    throw Exception("Entry " + quoted(name) + " is cut short in file " + quoted(_archive.path()));
  }
  return true;
}

void Archive::list() {
  for (const auto& [name, offset] : _index.sorted()) {
    std::fputs("\t\tlist [", stdout);
    std::fwrite(name.data(), 1, name.size(), stdout);
    std::printf("] = %" PRIu64 ";\n", offset);
    std::fflush(stdout);
  }
}

}  // namespace vek
