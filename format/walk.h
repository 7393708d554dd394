// Walking the entries of an archive, and judging the bytes that follow the
// last whole one: what an interrupted append leaves may be cut, anything else
// is damage that no writer may cut or append past.
//
// A run marks its first record until its bytes are on the device, so what a
// killed run or a power cut leaves begins with that mark (or is a record cut
// short, or zeros), and is cut whatever follows it. Any other tail is at most
// one unfinished entry, so whole entries that run from inside those bytes (or
// from inside the last whole entry) to the end of the file show damage,
// however much the bytes at the end of the walk look like a cut.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/format.h"
#include "io/file.h"

namespace vek {

// One entry as the walk finds it.
struct Entry {
  std::uint64_t offset = 0;  // of its record
  FileEntry record;
  std::string name;

  std::uint64_t dataOffset() const noexcept { return offset + recordSize + name.size(); }
  // Only for a whole entry, whose data lies within the file.
  std::uint64_t end() const noexcept { return dataOffset() + record.dataSize; }
};

// What follows the last trusted entry.
struct Tail {
  enum class Kind {
    none,        // the entries end where the file does
    unfinished,  // what an interrupted append leaves; the next append cuts it
    damaged,     // anything else; the file is refused from there on
  };
  Kind kind = Kind::none;
  std::uint64_t offset = 0;  // the end of the last trusted entry
  std::uint64_t length = 0;  // bytes from there to the end of the file
  std::string finding;       // for damage: what was found at `offset`
  // An unfinished entry whose record and name are whole.
  std::optional<Entry> entry;
  // The record at `offset` carries the mark of a run that never finished:
  // all that follows is that run's, and none of it is judged.
  bool runMarked = false;
  // Where whole entries begin that run to the end of the file, searched from
  // just after the record of the last whole entry read.
  std::optional<std::uint64_t> resume;
  // Where a search for whole entries past the tail begins: just after the
  // record of the last whole entry before it, whose size may be the damaged
  // one, or just past `offset` when there is none, or when the damage lies
  // in the entry at `offset`, whose size was found wrong.
  std::uint64_t searchFrom = 0;
  // Where the walk stopped: the end of the last whole entry it read, which
  // lies past `offset` when the damage lies in that entry.
  std::uint64_t walkedTo = 0;
};

// The whole entries before the place a walk resumes from: how many there
// are, and where the record of the last of them begins.
struct EntriesBefore {
  std::uint64_t count = 0;
  std::optional<std::uint64_t> lastRecord;
};

// How many records a walk from `from` to `size` meets before anything that
// ends it, read in large pieces and looking at nothing but the records: the
// number of entries to make room for. Reads at most the file once.
std::uint64_t countRecords(int descriptor, std::uint64_t from, std::uint64_t size);

// Reads the entries of `file` one by one, from `from`, where an entry begins,
// to `size`, the length of the file. Records and names are decoded from large
// chunks read at their offsets, past the stream, whose position the walk
// leaves alone; data areas are skipped without a read. Every bound is checked
// against what is left of `size`, so no field can make a read or a skip run
// past it, and no name buffer is ever larger than the longest name.
//
// The walk yields only entries a reader may believe. The tail's judgement
// can find the size of the last whole entry wrong, so each whole entry is
// held back until the next record read is a whole entry's or the tail is
// judged, and one found damaged so is never yielded: the walk holds one
// entry at most, and reads every record once. A walk that resumes after
// whole entries is told of them, `EntriesBefore`, so that its tail is judged
// and its entries counted as a whole walk's.
class Walk {
 public:
  Walk(File& file, std::uint64_t from, std::uint64_t size, EntriesBefore before = {});
  // How the tail is judged: by the chains that follow it, as for an append;
  // by chains that may also end at damage, for a salvage, which then believes
  // a size less; by its first bytes alone, searched past by none; or so, for
  // a stretch that ends at `size` where whole entries begin, which then
  // believes no size that stops short of them by less than any entry takes.
  enum class Judging { byChains, bySalvageChains, byShape, byShapeBeforeChain };
  Walk(File& file, std::uint64_t from, std::uint64_t size, Judging judging);

  // Reads the next trusted entry into `entry`; false once the entries end,
  // when `tail` tells what follows them.
  bool next(Entry& entry);

  // Where the last trusted entry ends (where the walk began, before the
  // first one), and the tail begins once the walk has ended.
  std::uint64_t end() const noexcept { return _end; }
  // How many entries are trusted: those yielded and those before the walk,
  // less the last of these when the damage lies in it.
  std::uint64_t count() const noexcept { return _count; }
  // Where the record of the last trusted entry begins, this walk's or the
  // last one before it; not known once the damage lies in that last one.
  std::optional<std::uint64_t> lastRecord() const noexcept { return _lastRecord; }
  const Tail& tail() const noexcept { return _tail; }

 private:
  // Reads the next whole entry into `entry`, trusted or not; false once the
  // entries end, their tail judged.
  bool nextWhole(Entry& entry);
  bool trust(const Entry& entry);
  // Where the record of the last whole entry read begins, held back or not.
  std::optional<std::uint64_t> lastWholeRecord() const;
  bool stop(Tail::Kind kind, std::string finding = {});
  // Whether the name of an entry that is not whole lies within the file.
  static bool namedWithin(const FileEntry& record, std::uint64_t afterRecord);
  // What a record whose name is not in the file ends the walk with.
  bool stopAtRecord(const FileEntry& record);
  // What a record that carries the mark of an unfinished run ends the walk with.
  bool stopAtMark(const FileEntry& record, std::uint64_t afterRecord, Entry& entry);
  void judgeTail();
  // Whether the data of `entry` begin as an archive whose whole entries,
  // walked in turn, lead to `start`: a chain from there is that archive's.
  bool storedArchiveLeadsTo(const Entry& entry, std::uint64_t start);
  // Takes the damage for the last whole entry's, at its record: that entry
  // is never trusted.
  void blameLastEntry(std::string finding);

  // The `count` bytes at `offset`, from the chunk held or a new one read
  // there; fewer when the file ends first. Only for bytes within `_size`.
  std::span<const char> bytesAt(std::uint64_t offset, std::size_t count);

  bool onlyZerosFollow() const;
  bool onlyZerosFrom(int fd) const;

  File& _file;
  // Where the next record is read.
  std::uint64_t _position;
  std::uint64_t _size;
  // The last trusted entry: where it ends and where its record begins, and
  // how many are trusted.
  std::uint64_t _end;
  std::optional<std::uint64_t> _lastRecord;
  std::uint64_t _count = 0;
  // The whole entry held back, while `_holding`; it ends at `_position`.
  Entry _held;
  bool _holding = false;
  bool _ended = false;
  Judging _judging = Judging::byChains;
  // One chunk of the file, read at `_chunkOffset`; `_chunkLength` bytes hold.
  std::vector<char> _chunk;
  std::uint64_t _chunkOffset = 0;
  std::size_t _chunkLength = 0;
  Tail _tail;
};

// Whether the `size` bytes of the file behind `fd` are what a power cut can
// leave of a file being signed: zeros, no more than a signature and the
// record written after it. Such a file is signed again, as an empty one is.
bool leftBySigning(int fd, std::uint64_t size);

// "File `{path}' is damaged at offset {offset}: {finding}; ..." and what the
// `entriesBefore` whole entries before it are, then where whole entries
// resume, if they do.
std::string damageMessage(std::string_view path, const Tail& tail, std::uint64_t entriesBefore);

// "{shownPath} ends in an unfinished append: the next {cutter} cuts {length}
// at offset {offset}": what a run that leaves an unfinished append in place
// says of it; `shownPath` is quoted already, `length` says the bytes.
std::string unfinishedMessage(std::string_view shownPath, std::string_view cutter,
                              std::string_view length, std::uint64_t offset);

}  // namespace vek
