#include "format/walk.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <vector>

#include "format/chain.h"
#include "io/system.h"

namespace vek {

namespace {

// Large enough that reads are few even for entries of short names; one chunk
// always holds a whole record and the longest name.
constexpr std::size_t chunkSize = std::size_t{256} << 10;
static_assert(chunkSize >= recordSize + longestName);

constexpr std::uint64_t largestSkip = std::uint64_t{1} << 63;

std::string number(std::uint64_t value) { return std::to_string(value); }

}  // namespace

Walk::Walk(File& file, std::uint64_t from, std::uint64_t size, EntriesBefore before)
    : _file(file),
      _position(std::min(from, size)),
      _size(size),
      _end(_position),
      _lastRecord(before.lastRecord),
      _count(before.count),
      // A short walk, such as one over what another writer appended, takes
      // no more memory than its bytes.
      _chunk(static_cast<std::size_t>(std::min<std::uint64_t>(chunkSize, _size - _position))) {}

Walk::Walk(File& file, std::uint64_t from, std::uint64_t size, Judging judging)
    : Walk(file, from, size) {
  _judging = judging;
}

std::span<const char> Walk::bytesAt(std::uint64_t offset, std::size_t count) {
  if (offset < _chunkOffset || offset - _chunkOffset + count > _chunkLength) {
    // Each chunk begins at the bytes wanted, so what it holds always suffices
    // unless the file ends first.
    const auto want =
        static_cast<std::size_t>(std::min<std::uint64_t>(_chunk.size(), _size - offset));
    const ssize_t got =
        readFullyAt(_file.descriptor(), offset, std::span<char>(_chunk.data(), want));
    if (got < 0) {
      const int error = errno;
      throw ReadException(
          "Could not read file " + quoted(_file.path()) + " at offset " + number(offset), error,
          offset);
    }
    _chunkOffset = offset;
    _chunkLength = static_cast<std::size_t>(got);
  }
  const auto at = static_cast<std::size_t>(offset - _chunkOffset);
  return std::span<const char>(_chunk).subspan(at, std::min(count, _chunkLength - at));
}

bool Walk::stop(Tail::Kind kind, std::string finding) {
  _ended = true;
  _tail.kind = kind;
  _tail.offset = _position;
  _tail.length = _size - _position;
  _tail.finding = std::move(finding);
  _tail.walkedTo = _position;
  const std::optional<std::uint64_t> lastRecord = lastWholeRecord();
  _tail.searchFrom = lastRecord ? *lastRecord + recordSize : _position + 1;
  if (kind != Tail::Kind::none) judgeTail();
  return false;
}

std::optional<std::uint64_t> Walk::lastWholeRecord() const {
  return _holding ? std::optional<std::uint64_t>(_held.offset) : _lastRecord;
}

void Walk::judgeTail() {
  if (_judging == Judging::byShape) return;
  if (_judging == Judging::byShapeBeforeChain) {
    // A stretch that stops short of the chain after it by less than any
    // entry takes ends in an entry whose size was lowered.
    if (lastWholeRecord() && _tail.length <= recordSize) {
      blameLastEntry("an entry whose data size stops short of whole entries");
    }
    return;
  }
  // Nothing after a run's mark was promised, and whole entries there are the
  // run's own: nothing can be lost by the cut. But a size damaged in the
  // last whole entry can land the walk on a byte 0xFF in data: whole entries
  // that begin inside that entry and run past the mark show it so, and no
  // run's bytes can make them, since the marked record is never whole.
  if (_tail.runMarked) {
    if (!lastWholeRecord()) return;
    const ChainSearch search =
        findChain(_file.descriptor(), _file.path(), _tail.searchFrom, _size,
                  ChainEnds{.past = _tail.offset, .startsBefore = _tail.offset});
    if (!search.start) return;
    _tail.resume = search.start;
    _tail.runMarked = false;
    blameLastEntry("an entry whose data size runs over whole entries");
    return;
  }
  // A chain that begins at the end of the walk would have been walked, so
  // the search starts past it, or past the last whole record when there is
  // one: `searchFrom`.
  const ChainSearch search = findChain(
      _file.descriptor(), _file.path(), _tail.searchFrom, _size,
      ChainEnds{.past = _tail.offset, .atFramedDamage = _judging == Judging::bySalvageChains});
  // The entries of an archive stored in the unfinished entry are its data.
  const bool explained = search.start && _tail.kind == Tail::Kind::unfinished && _tail.entry &&
                         storedArchiveLeadsTo(*_tail.entry, *search.start);
  if (search.start && !explained) {
    _tail.resume = search.start;
    // Only a chain that begins inside the last whole entry shows its size
    // wrong; one that begins at its end or after leaves it intact.
    if (*search.start < _tail.offset) {
      blameLastEntry("an entry whose data size runs over whole entries");
    } else if (_tail.kind == Tail::Kind::unfinished) {
      _tail.kind = Tail::Kind::damaged;
      _tail.finding = "what an interrupted append leaves, but whole entries follow it";
      _tail.entry.reset();
    }
  } else if (search.overflowed && _tail.kind == Tail::Kind::unfinished) {
    // Cutting is safe only when no whole entry can be lost to it.
    _tail.kind = Tail::Kind::damaged;
    _tail.finding = "what an interrupted append leaves, but too many entries may follow it to tell";
    _tail.entry.reset();
  }
}

bool Walk::storedArchiveLeadsTo(const Entry& entry, std::uint64_t start) {
  const std::uint64_t data = entry.dataOffset();
  if (start < data || _size - data < archiveSignature.size()) return false;
  const std::span<const char> signature = bytesAt(data, archiveSignature.size());
  if (std::string_view(signature.data(), signature.size()) != archiveSignature) return false;
  std::uint64_t at = data + archiveSignature.size();
  while (at < start && _size - at >= recordSize) {
    const std::span<const char> bytes = bytesAt(at, recordSize);
    const FileEntry record =
        ItemTraits<FileEntry>::decode(reinterpret_cast<const unsigned char*>(bytes.data()));
    if (bytes.size() != recordSize || !fitsIn(record, _size - at - recordSize)) return false;
    at = entryEnd(record, at);
  }
  return at == start;
}

void Walk::blameLastEntry(std::string finding) {
  _tail.kind = Tail::Kind::damaged;
  _tail.offset = *lastWholeRecord();
  _tail.length = _size - _tail.offset;
  _tail.finding = std::move(finding);
  _tail.entry.reset();
  // The entry's size is the damaged one, so the search past it looks inside it.
  _tail.searchFrom = _tail.offset + 1;
  if (_holding) {
    _holding = false;
  } else {
    // The last entry before the walk, trusted until now: the one before it
    // ends where it begins, but its record is not known here.
    --_count;
    _lastRecord.reset();
  }
  _end = _tail.offset;
}

bool Walk::next(Entry& entry) {
  // An entry leaves once the next one is whole, or once the tail's
  // judgement has left it alone; it goes from the caller's entry to the one
  // held and back by swaps, so no name is copied.
  while (!_ended && nextWhole(entry)) {
    std::swap(entry, _held);
    if (std::exchange(_holding, true)) return trust(entry);
  }
  if (!_holding) return false;
  _holding = false;
  std::swap(entry, _held);
  return trust(entry);
}

bool Walk::trust(const Entry& entry) {
  _end = entry.end();
  _lastRecord = entry.offset;
  ++_count;
  return true;
}

bool Walk::nextWhole(Entry& entry) {
  if (_position == _size) return stop(Tail::Kind::none);
  const std::uint64_t left = _size - _position;
  // Shorter than a record: a record write cut short.
  if (left < recordSize) return stop(Tail::Kind::unfinished);
  // A file that shrank under the walk ends it like a cut record would; the
  // writer checks the size again before it cuts anything.
  const std::span<const char> recordBytes = bytesAt(_position, recordSize);
  if (recordBytes.size() != recordSize) return stop(Tail::Kind::unfinished);
  const FileEntry record =
      ItemTraits<FileEntry>::decode(reinterpret_cast<const unsigned char*>(recordBytes.data()));
  const std::uint64_t afterRecord = left - recordSize;
  const bool whole = fitsIn(record, afterRecord);
  if (!whole && carriesRunMark(record.dataSize) &&
      runMarkAt(reinterpret_cast<const unsigned char*>(recordBytes.data()), _position)) {
    return stopAtMark(record, afterRecord, entry);
  }
  if (!whole && !namedWithin(record, afterRecord)) return stopAtRecord(record);
  entry.offset = _position;
  entry.record = record;
  const std::span<const char> name = bytesAt(_position + recordSize, record.nameLength);
  if (name.size() != record.nameLength) return stop(Tail::Kind::unfinished);
  entry.name.assign(name.data(), name.size());
  if (!whole) {
    // The name is in the file, but the data run past its end. Only an entry
    // written in one piece, or one still marked unfinished, can be cut so.
    const std::uint64_t afterName = afterRecord - record.nameLength;
    if (record.dataSize == unfinishedSize || record.dataSize <= largestOnePiece) {
      _tail.entry = entry;
      return stop(Tail::Kind::unfinished);
    }
    if (record.dataSize >= largestSkip) {
      return stop(Tail::Kind::damaged, "a record with a data size of " + number(record.dataSize) +
                                           ", larger than any file");
    }
    return stop(Tail::Kind::damaged, "a record with a data size of " + number(record.dataSize) +
                                         ", running " + number(record.dataSize - afterName) +
                                         " bytes past the end of the file");
  }
  // The data is passed over unread: the next record is read at its offset.
  _position = entry.end();
  return true;
}

bool Walk::namedWithin(const FileEntry& record, std::uint64_t afterRecord) {
  return record.nameLength >= 1 && record.nameLength <= longestName &&
         record.nameLength <= afterRecord;
}

bool Walk::stopAtMark(const FileEntry& record, std::uint64_t afterRecord, Entry& entry) {
  _tail.runMarked = true;
  // A power cut may have lost the page that held the name length, so the
  // name is read only when it can be one.
  if (namedWithin(record, afterRecord)) {
    const std::span<const char> name = bytesAt(_position + recordSize, record.nameLength);
    if (name.size() == record.nameLength) {
      entry.offset = _position;
      entry.record = record;
      entry.name.assign(name.data(), name.size());
      _tail.entry = entry;
    }
  }
  return stop(Tail::Kind::unfinished);
}

bool Walk::stopAtRecord(const FileEntry& record) {
  if (record.nameLength == 0) {
    // Space a power loss left behind reads as zeros; a zero length amid
    // other bytes was never written.
    if (onlyZerosFollow()) return stop(Tail::Kind::unfinished);
    return stop(Tail::Kind::damaged, "a record with an empty name");
  }
  if (record.nameLength > longestName) {
    return stop(Tail::Kind::damaged, "a record with a name length of " + number(record.nameLength) +
                                         ", longer than any path");
  }
  // The name runs past the end: the append was cut inside it.
  return stop(Tail::Kind::unfinished);
}

bool Walk::onlyZerosFollow() const {
  const int fd = _file.descriptor();
  // The search for data moves the descriptor's offset, which the stream
  // relies on; it is put back whatever the answer.
  const off64_t offset = lseek64(fd, 0, SEEK_CUR);
  const bool zeros = onlyZerosFrom(fd);
  if (offset != -1) lseek64(fd, offset, SEEK_SET);
  return zeros;
}

bool Walk::onlyZerosFrom(int fd) const {
  std::vector<char> chunk(std::size_t{64} << 10);
  std::uint64_t at = _position;
  while (at < _size) {
    // Holes read as zeros; only the data between them needs a look.
    const off64_t data = lseek64(fd, static_cast<off64_t>(at), SEEK_DATA);
    if (data == -1 && errno == ENXIO) return true;
    // A file system that cannot tell holes apart is read all the same.
    if (data != -1) at = static_cast<std::uint64_t>(data);
    if (at >= _size) return true;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), _size - at));
    const ssize_t got = readFullyAt(fd, at, std::span<char>(chunk.data(), want));
    if (got < 0) {
      const int error = errno;
      throw ReadException(
          "Could not read file " + quoted(_file.path()) + " at offset " + number(at), error, at);
    }
    // A file that shrank under the walk: the writer checks its size again.
    if (got == 0) return true;
    const auto read = static_cast<std::size_t>(got);
    if (std::any_of(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(read),
                    [](char byte) { return byte != 0; })) {
      return false;
    }
    at += read;
  }
  return true;
}

bool leftBySigning(int fd, std::uint64_t size) {
  std::array<char, archiveSignature.size() + recordSize> bytes{};
  if (size == 0 || size > bytes.size()) return false;
  const auto want = static_cast<std::size_t>(size);
  if (readFullyAt(fd, 0, std::span<char>(bytes.data(), want)) != static_cast<ssize_t>(want)) {
    return false;
  }
  return std::all_of(bytes.begin(), bytes.begin() + want, [](char byte) { return byte == 0; });
}

std::string damageMessage(std::string_view path, const Tail& tail, std::uint64_t entriesBefore) {
  std::string message = "File " + quoted(path) + " is damaged at offset " + number(tail.offset) +
                        ": " + tail.finding + "; ";
  if (entriesBefore == 0) {
    message += "no whole entry precedes it";
  } else if (entriesBefore == 1) {
    message += "the whole entry before it is intact";
  } else {
    message += "the " + number(entriesBefore) + " whole entries before it are intact";
  }
  if (tail.resume) {
    message += "; whole entries run from offset " + number(*tail.resume) +
               " to the end of the file (unvek --salvage recovers them)";
  }
  return message;
}

std::string unfinishedMessage(std::string_view shownPath, std::string_view cutter,
                              std::string_view length, std::uint64_t offset) {
  std::string message(shownPath);
  message += " ends in an unfinished append: the next ";
  message += cutter;
  message += " cuts ";
  message += length;
  message += " at offset " + number(offset);
  return message;
}

std::uint64_t countRecords(int descriptor, std::uint64_t from, std::uint64_t size) {
  // Pieces of 64 KiB: many small entries are read a thousand at a time, and
  // a large one costs no more than a piece of its data.
  constexpr std::size_t piece = std::size_t{64} << 10;
  std::vector<unsigned char> buffer(piece);
  std::uint64_t count = 0;
  std::uint64_t bufferStart = 0;
  std::size_t held = 0;
  for (std::uint64_t at = from; size - at >= recordSize;) {
    // The record lies in the piece held, or a new piece begins with it.
    if (at < bufferStart || at + recordSize > bufferStart + held) {
      const ssize_t got = readFullyAt(
          descriptor, at,
          std::span<char>(reinterpret_cast<char*>(buffer.data()),
                          static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - at))));
      if (got < static_cast<ssize_t>(recordSize)) break;
      bufferStart = at;
      held = static_cast<std::size_t>(got);
    }
    const FileEntry record =
        ItemTraits<FileEntry>::decode(buffer.data() + static_cast<std::size_t>(at - bufferStart));
    if (carriesRunMark(record.dataSize) || !fitsIn(record, size - at - recordSize)) break;
    ++count;
    at = entryEnd(record, at);
  }
  return count;
}

}  // namespace vek
