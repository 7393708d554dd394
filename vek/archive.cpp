#include "vek/archive.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "io/system.h"
#include "vek/source.h"

namespace vek {

namespace {

// A source of up to `largestOnePiece` bytes is read whole into the copy
// buffer before anything is written.
static_assert(largestOnePiece < CopyBuffer::chunkSize);

// The archive stream's buffer, with which the walk reads the file in few calls.
constexpr std::size_t streamBufferSize = std::size_t{64} << 10;
// Small entries wait for each other up to this many bytes, and leave in one
// write, whose write-out then goes to the device in large requests.
constexpr std::size_t gatheredLimit = std::size_t{1} << 20;

// A streamed source is copied in pieces of this size, each written out to the
// device while the next is copied.
constexpr std::uint64_t streamPiece = std::uint64_t{8} << 20;

// A size no file has, so that the next append judges the file anew.
constexpr std::uint64_t unknownSize = UINT64_MAX;

// Undoes what a step began, unless the step is done and dismisses it: the
// undo runs as a failure leaves the step, before the failure goes on. It runs
// while that failure unwinds, so each undo given keeps its own failures.
template <typename Undo>
class UndoGuard {
 public:
  explicit UndoGuard(Undo undo) : _undo(std::move(undo)) {}
  ~UndoGuard() {
    if (!_dismissed) _undo();
  }
  UndoGuard(const UndoGuard&) = delete;
  UndoGuard& operator=(const UndoGuard&) = delete;

  void dismiss() noexcept { _dismissed = true; }

 private:
  Undo _undo;
  bool _dismissed = false;
};

void writeRecord(File& archive, std::uint32_t nameLength, std::uint64_t dataSize) {
  const FileEntry entry{nameLength, dataSize};
  archive.rawWrite(std::span<const FileEntry>(&entry, 1));
}

}  // namespace

void warn(std::string_view text) { writeDiagnostic("vek", text); }

Archive::Archive(std::string_view path, Operation operation)
    : _writing(operation == Operation::readWrite),
      _index([this](std::uint64_t dataOffset, std::size_t length,
                    std::string& into) { readName(dataOffset, length, into); },
             std::string(path)) {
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
  _archive.lock(_writing ? File::Lock::exclusive : File::Lock::shared,
                [&] { warn("waiting for another run to release " + quoted(path)); });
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
  // The entries that reached the file before a failure are still the run's,
  // and are committed; the first failure is the one reported.
  std::exception_ptr failure;
  const auto keepFirst = [&](auto step) {
    try {
      step();
    } catch (const Exception&) {
      if (!failure) failure = std::current_exception();
    }
  };
  keepFirst([&] { settle(); });
  keepFirst([&] { commit(); });
  _writeback.reset();
  keepFirst([&] { _archive.close(); });
  if (failure) std::rethrow_exception(failure);
}

void Archive::commit() {
  if (!_runStart) return;
  const RunStart start = *std::exchange(_runStart, std::nullopt);
  if (!start.onDevice) return;
  // Every byte of the run first, then the one byte that takes the mark off:
  // a single byte lies in one page, so a power cut leaves it old or new.
  _archive.syncData();
  const auto top = static_cast<char>(start.dataSize >> 56);
  _archive.writeAt(start.offset + recordSize - 1, {std::span<const char>(&top, 1)});
  _archive.syncData();
}

void Archive::writeEntries(std::uint64_t at, std::initializer_list<std::span<const char>> pieces) {
  if (_runStart && !_runStart->onDevice) {
    // The marked record reaches the device before any later byte of the run
    // is written, so no page the run writes can outlive it in a power cut.
    _archive.writeAt(at, {pieces.begin()->first(recordSize)});
    _archive.syncData();
    _runStart->onDevice = true;
  }
  _archive.writeAt(at, pieces);
  std::uint64_t length = 0;
  for (const auto& piece : pieces) length += piece.size();
  writeOut(at, length);
}

void Archive::writeOut(std::uint64_t at, std::uint64_t length) {
  // Started now, the write-out leaves the final sync little to wait for.
  if (!_writeback) _writeback.emplace(_archive.descriptor());
  _writeback->start(at, length);
}

bool Archive::checkSign(bool create) {
  const std::uint64_t size = _archive.size();
  if (create && size > 0 && leftBySigning(_archive.descriptor(), size)) {
    // Signed again where the power cut lost the signature; the zeros after
    // it are a tail the next append cuts.
    _archive.writeAt(0, {std::span<const char>(_archiveSign)});
  } else if (size == 0 && create) {
    _archive.rawWrite(std::span<const char>(_archiveSign));
    // A signature the device refuses must fail here: the rewind below would
    // drop the error, and the file would then pass for one that is no archive.
    _archive.flush();
  }
  _archive.rewind();
  std::array<char, 3> buffer;
  buffer.fill('\xFF');
  // Read from the file itself: the stream may still hold the bytes of an
  // earlier look, from before another program changed them.
  if (_archive.size() > 2 && readFullyAt(_archive.descriptor(), 0, std::span<char>(buffer)) < 0) {
    const int error = errno;
    throw ReadException("Could not read file " + quoted(_archive.path()) + " at offset 0", error,
                        0);
  }
  return std::string_view(buffer.data(), buffer.size()) == _archiveSign;
}

bool Archive::index() {
  if (!checkSign(true)) return false;
  _index.clear();
  _cutEntry.reset();
  _entries = 0;
  _lastRecord.reset();
  _gathered.clear();
  _unwritten.clear();
  _runStart.reset();
  // Counted first, so that the table is made once at its size and never
  // grows; an index too large to have is met by the walk as it always was.
  const std::uint64_t records =
      countRecords(_archive.descriptor(), _archiveSign.size(), _archive.status().size);
  try {
    _index.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(records, UINT32_MAX - 2)));
  } catch (const std::bad_alloc&) {
    _index.clear();
  }
  walkFrom(_archiveSign.size());
  _end = _reached;
  return true;
}

void Archive::walkFrom(std::uint64_t from) {
  // Nothing of this run waits in the stream here, so the kernel's size is the file's.
  const std::uint64_t size = _archive.status().size;
  Walk walk(_archive, from, size, EntriesBefore{_entries, _lastRecord});
  Entry entry;
  while (walk.next(entry)) _index.assignSoon(entry.name, entry.dataOffset());
  _entries = walk.count();
  _reached = walk.end();
  _lastRecord = walk.lastRecord();
  _tail = walk.tail();
  _size = size;
  if (_tail.kind == Tail::Kind::damaged) {
    throw Exception(damageMessage(_archive.path(), _tail, _entries));
  }
  if (_tail.entry) {
    const std::string& name = _tail.entry->name;
    _cutEntry = CutEntry{name, _index.assign(name, _tail.entry->dataOffset())};
  }
}

void Archive::readName(std::uint64_t dataOffset, std::size_t length, std::string& into) {
  // A name still in the stream's buffer is not in the file yet.
  if (dataOffset > _reached) {
    const auto held =
        std::find_if(_unwritten.begin(), _unwritten.end(),
                     [&](const Unwritten& each) { return each.dataOffset == dataOffset; });
    if (held != _unwritten.end()) {
      into = held->name;
      return;
    }
  }
  into.resize(length);
  readExactlyAt(_archive.descriptor(), _archive.path(), dataOffset - length, into);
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

bool Archive::held(const std::string& name) {
  // An unfinished entry holds its name only until the cut.
  if (_cutEntry && _cutEntry->name == name) return _cutEntry->previousOffset.has_value();
  return _index.contains(name);
}

bool Archive::holds(const std::string& name) {
  // A name read back that fails is the run's failure, and changes nothing:
  // the entries waiting are written at the close as after any failure.
  return held(name);
}

std::optional<bool> Archive::holdsIfKnown(const std::string& name) noexcept {
  try {
    return held(name);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<Tail> Archive::unfinishedTail() const {
  if (_tail.kind != Tail::Kind::unfinished) return std::nullopt;
  return _tail;
}

void Archive::findEnd() {
  // One look at the size before every write: the lock keeps other runs of
  // vek out, but not a writer that ignores it, nor the cut a failed undo left.
  const std::uint64_t size = _archive.status().size;
  if (size != _size) {
    if (size < _reached) {
      throw Exception("File " + quoted(_archive.path()) + " shrank to " + std::to_string(size) +
                      " bytes while it was open, below the end of its last whole entry at " +
                      std::to_string(_reached));
    }
    // What the file holds past its whole entries is judged as a first walk
    // judges it; the entries waiting leave the index meanwhile, and come
    // back after whatever whole entries another writer added.
    if (!_unwritten.empty()) {
      _index.forgetSince(_unwritten.front().indexMark);
      _lastRecord = _unwritten.front().lastRecordBefore;
    }
    forgetCutEntry();
    const std::uint64_t waitedAt = _reached;
    // Set aside meanwhile, so that no name is read from the waiting bytes.
    std::vector<Unwritten> waiting = std::exchange(_unwritten, {});
    _entries -= waiting.size();
    try {
      walkFrom(_reached);
    } catch (const Exception&) {
      _gathered.clear();
      _end = _reached;
      if (_runStart && !_runStart->onDevice) _runStart.reset();
      throw;
    }
    _entries += waiting.size();
    // An unfinished entry found there leaves the index before the waiting
    // entries come back, one of which may take its offset.
    if (_tail.kind == Tail::Kind::unfinished) forgetCutEntry();
    _unwritten = std::move(waiting);
    if (_reached != waitedAt || !_unwritten.empty()) moveUnwritten(waitedAt);
  }
  if (_tail.kind == Tail::Kind::damaged) {
    throw Exception(damageMessage(_archive.path(), _tail, _entries));
  }
  if (_tail.kind == Tail::Kind::unfinished) {
    // While the entry's name is still in the file for the index to compare.
    forgetCutEntry();
    _archive.cutBack(_reached);
    // A cut is never silent: the user learns what went and from where.
    warn(quoted(_archive.path()) + " ended in an unfinished append: cut " +
         std::to_string(_tail.length) + " bytes at offset " + std::to_string(_reached));
    _tail = Tail{};
    _tail.offset = _reached;
    _size = _reached;
  }
}

void Archive::moveUnwritten(std::uint64_t from) {
  // The waiting bytes keep their order and their records; only where they
  // begin changes, from `from` to the end of the whole entries.
  const std::uint64_t shift = _reached - from;
  if (_runStart && !_runStart->onDevice) _runStart->offset += shift;
  for (Unwritten& entry : _unwritten) {
    entry.dataOffset += shift;
    entry.end += shift;
    entry.indexMark = _index.mark();
    entry.lastRecordBefore = _lastRecord;
    _index.assign(entry.name, entry.dataOffset);
    _lastRecord = entry.dataOffset - entry.name.size() - recordSize;
  }
  _end = _reached + _gathered.size();
}

bool Archive::addFile(const std::string& name) {
  if (holds(name)) return false;
  OpenedSource source = openSource(name);
  return addOpened(name, source);
}

bool Archive::addOpened(const std::string& name, OpenedSource& source) {
  if (!source.before.regular) {
    warn("skipping " + quoted(name) + ": not a regular file");
    return false;
  }
  if (source.before.sameFileAs(_identity)) {
    warn("not adding " + quoted(name) + ": it is the archive itself");
    return false;
  }
  if (!_writing) {
    // A read-only archive takes no cut; its stream refuses the record as it
    // refuses any write, and the rewind clears its error flag for reads.
    try {
      writeRecord(_archive, static_cast<std::uint32_t>(name.size()), 0);
      _archive.flush();
    } catch (const Exception&) {
      _archive.rewind();
      throw;
    }
  }
  const std::optional<std::uint64_t> lastRecordBefore = _lastRecord;
  const std::uint64_t dataOffset = append(name, source);
  // Indexing may read a name back; when that fails the entry is not the
  // archive's, and goes as a failed append goes.
  UndoGuard unappend(
      [&] { forgetLastEntry(dataOffset - name.size() - recordSize, lastRecordBefore); });
  _index.assign(name, dataOffset);
  unappend.dismiss();
  if (source.closeFailure) std::rethrow_exception(source.closeFailure);
  source.file.close();
  return true;
}

std::uint64_t Archive::markIfFirst(std::uint64_t start, std::uint64_t dataSize) {
  if (_runStart) return dataSize;
  _runStart = RunStart{start, dataSize};
  return marked(dataSize);
}

void Archive::settle() {
  if (_gathered.empty()) return;
  // A refusal here has written nothing, and leaves the file as it is.
  findEnd();
  UndoGuard unwrite([&] { undoUnwritten(_end); });
  writeEntries(_reached, {std::span<const char>(_gathered)});
  unwrite.dismiss();
  _reached = _size = _end;
  _gathered.clear();
  _unwritten.clear();
}

std::uint64_t Archive::append(const std::string& name, OpenedSource& source) {
  // What is stored is at most what the source held when it was opened:
  // nothing bounds a read to the end of a file that grows while it is read.
  const FileStatus& before = source.before;
  if (before.size > largestDataSize) {
    throw Exception("File " + quoted(name) +
                    " is too large to store: " + std::to_string(before.size) + " bytes");
  }
  const std::uint64_t dataOffset = before.size <= largestOnePiece
                                       ? appendInOnePiece(name, source, before.size)
                                       : appendStreamed(name, source.file, before.size);
  const std::uint64_t stored = _end - dataOffset;
  ++_entries;
  if (stored != before.size || statusAfterRead(source).changedFrom(before)) {
    warn(quoted(name) + " changed while it was read");
    ++_changedSources;
  }
  return dataOffset;
}

std::uint64_t Archive::appendInOnePiece(const std::string& name, OpenedSource& source,
                                        std::uint64_t size) {
  // The whole source fits in memory: its size is known before anything is
  // written. A small entry waits with those before it and leaves with them
  // in one write, when no more fit or the archive is closed.
  const std::size_t header = recordSize + name.size();
  const auto total = static_cast<std::size_t>(header + size);
  if (_gathered.size() + total > gatheredLimit) settle();
  std::array<unsigned char, recordSize> record;
  if (total <= gatheredLimit) {
    // The first entry of a batch makes the cut, if there is one to make.
    if (_gathered.empty()) findEnd();
    const std::size_t at = _gathered.size();
    _gathered.resize(at + total);
    UndoGuard unread([&] { _gathered.resize(at); });
    const std::size_t stored =
        readSource(source, std::span<char>(_gathered.data() + at + header, size)).size();
    unread.dismiss();
    const std::uint64_t start = _end;
    ItemTraits<FileEntry>::encode(
        FileEntry{static_cast<std::uint32_t>(name.size()), markIfFirst(start, stored)},
        record.data());
    std::copy(record.begin(), record.end(), _gathered.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy(name.begin(), name.end(),
              _gathered.begin() + static_cast<std::ptrdiff_t>(at + recordSize));
    _gathered.resize(at + header + stored);
    _unwritten.push_back(
        Unwritten{name, start + header, start + header + stored, _index.mark(), _lastRecord});
    _lastRecord = start;
    _end = start + header + stored;
    return start + header;
  }
  // Too large to wait: read into the copy buffer, placed so that it moves
  // fast behind the record and the name, and written at once.
  findEnd();
  if (!_copy) _copy.emplace();
  const std::span<char> buffer = _copy->placed(static_cast<std::size_t>(size), header);
  const auto data = readSource(source, buffer);
  const std::uint64_t start = _end;
  ItemTraits<FileEntry>::encode(
      FileEntry{static_cast<std::uint32_t>(name.size()), markIfFirst(start, data.size())},
      record.data());
  UndoGuard unwrite([&] { undoUnwritten(start); });
  writeEntries(start,
               {std::span<const char>(reinterpret_cast<const char*>(record.data()), record.size()),
                std::span<const char>(name), std::span<const char>(data)});
  unwrite.dismiss();
  _lastRecord = start;
  _reached = _size = _end = start + header + data.size();
  return start + header;
}

std::uint64_t Archive::appendStreamed(const std::string& name, Source& source, std::uint64_t size) {
  settle();
  findEnd();
  if (!_copy) _copy.emplace();
  const auto nameLength = static_cast<std::uint32_t>(name.size());
  const std::uint64_t start = _end;
  const std::uint64_t dataOffset = start + recordSize + nameLength;
  std::array<unsigned char, recordSize> record;
  const auto recordBytes =
      std::span<const char>(reinterpret_cast<const char*>(record.data()), record.size());
  std::uint64_t stored = 0;
  UndoGuard unwrite([&] { undoUnwritten(start); });
  // Until the record holds the true size, a walk takes the entry for
  // unfinished; the first entry of a run keeps the mark until the run commits.
  const bool first = !_runStart;
  ItemTraits<FileEntry>::encode(FileEntry{nameLength, marked(size)}, record.data());
  if (first) _runStart = RunStart{start, size};
  writeEntries(start, {recordBytes, std::span<const char>(name)});
  // In pieces, each written out as the next is copied; a source with holes
  // in one, since its holes are passed over once and its data are few.
  const off64_t hole = lseek64(source.descriptor(), 0, SEEK_HOLE);
  const std::uint64_t pieceSize =
      hole >= 0 && static_cast<std::uint64_t>(hole) < size ? size : streamPiece;
  while (stored < size) {
    const std::uint64_t piece = std::min(pieceSize, size - stored);
    const std::uint64_t copied = _copy->copy(source, stored, piece, _archive, dataOffset + stored);
    writeOut(dataOffset + stored, copied);
    stored += copied;
    if (copied < piece) break;  // the source ended early
  }
  if (!first || stored != size) {
    ItemTraits<FileEntry>::encode(FileEntry{nameLength, first ? marked(stored) : stored},
                                  record.data());
    _archive.writeAt(start, {recordBytes});
    if (first) _runStart->dataSize = stored;
  }
  unwrite.dismiss();
  _lastRecord = start;
  _reached = _size = _end = dataOffset + stored;
  return dataOffset;
}

void Archive::forgetLastEntry(std::uint64_t start, std::optional<std::uint64_t> lastRecordBefore) {
  --_entries;
  _lastRecord = lastRecordBefore;
  if (_runStart && _runStart->offset >= start) _runStart.reset();
  if (!_unwritten.empty() && _unwritten.back().end == _end) {
    _lastRecord = _unwritten.back().lastRecordBefore;
    _unwritten.pop_back();
    _gathered.resize(_gathered.size() - static_cast<std::size_t>(_end - start));
    _end = start;
    return;
  }
  // Written already, and the last bytes of the file: cut back as a failed
  // write is.
  _end = _reached = start;
  try {
    _archive.cutBack(start);
    _size = start;
  } catch (const Exception&) {
    _size = unknownSize;  // the next append judges the file again and cuts
  }
}

void Archive::undoUnwritten(std::uint64_t start) {
  if (!_writing) {
    // Nothing reached the file; the rewind clears the stream's error flag so
    // that later reads still work.
    _archive.rewind();
    return;
  }
  // The entries that reached the file whole stay; the first that did not, and
  // everything after it, go, from the file and from the index. The file's
  // size tells how far the write got, and the cut never lengthens the file.
  std::optional<std::uint64_t> size;
  try {
    size = _archive.status().size;
  } catch (const Exception&) {
    // Then nothing waiting is known to be whole, and the cut is left to the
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
  _gathered.clear();
  _end = _reached = keep;
  if (_runStart && _runStart->offset >= keep) _runStart.reset();
  try {
    if (!size || *size < keep) throw Exception("the file is shorter than its entries");
    _archive.cutBack(keep);
    _size = keep;
  } catch (const Exception&) {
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
  _archive.seek(static_cast<std::int64_t>(dataOffset - name.size() - recordSize));
  FileEntry entry;
  const bool whole = !_archive.rawRead(std::span<FileEntry>(&entry, 1)).empty();
  // The run's first record carries the mark until the run commits.
  if (_runStart && _runStart->offset == dataOffset - name.size() - recordSize) {
    entry.dataSize = _runStart->dataSize;
  }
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
