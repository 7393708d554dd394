// The archive format as the tests read and write it, written from the format
// alone and calling no vek code, so that a mistake in the archive's own walk
// cannot hide behind the same mistake here.
//
// An archive is the signature "vek", then entries back to back: a 12-byte
// record (u32 nameLength, u64 dataSize, little-endian), the name, the data.
// `walk` finds the whole entries and says what follows the last of them:
// nothing, an unfinished append (what an interrupted append leaves, and the
// next append cuts off) or damage (which vek refuses to touch).
//
// An interrupted append leaves at most one unfinished entry, so what looks
// like one is damage when whole entries run from inside it, or from inside
// the last whole entry, to the end of the file: cutting it would lose them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vek::check {

inline constexpr std::string_view signature = "vek";
inline constexpr std::uint64_t recordSize = 12;
// The longest path the system can open, so the longest name vek can write.
inline constexpr std::uint64_t longestName = 4095;
// The data size vek writes while a large entry's data is still being copied.
inline constexpr std::uint64_t unfinishedSize = UINT64_MAX;
// vek writes an entry of at most this many data bytes in one piece, with its
// real count; larger ones go record with `unfinishedSize`, data, record again.
inline constexpr std::uint64_t largestOnePiece = (std::uint64_t{1} << 20) - 1;
// The top byte of a data size that the first record of a run carries until
// the run is on the device; the other bytes hold the size.
inline constexpr std::uint64_t runMark = std::uint64_t{0xFF} << 56;
inline bool carriesRunMark(std::uint64_t dataSize) {
  return dataSize >> 56 == 0xFF && dataSize != unfinishedSize;
}
// Whether the marked record at `at` is a run's: a name length a name can
// have, or zeros up to a page boundary inside the record, where a lost page
// took the name length.
inline bool runMarkAt(std::string_view bytes, std::uint64_t at, std::uint32_t nameLength) {
  if (nameLength >= 1 && nameLength <= longestName) return true;
  const std::uint64_t toPage = 4096 - at % 4096;
  return nameLength == 0 && toPage < recordSize &&
         bytes.substr(at, toPage).find_first_not_of('\0') == std::string_view::npos;
}

// What opening `bytes` for writing leaves: an empty file is signed, and so
// are the zeros a power cut leaves of a file being signed (at most a
// signature and a record), their first bytes turned into the signature.
inline std::string openedForWriting(std::string_view bytes) {
  const bool zeros = !bytes.empty() && bytes.size() <= signature.size() + recordSize &&
                     bytes.find_first_not_of('\0') == std::string_view::npos;
  if (!bytes.empty() && !zeros) return std::string(bytes);
  return std::string(signature) +
         std::string(bytes.substr(std::min(bytes.size(), signature.size())));
}

// The 12 stored bytes of an entry record: nameLength, then dataSize, both
// little-endian.
inline std::string record(std::uint32_t nameLength, std::uint64_t dataSize) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>(nameLength >> (8 * i));
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>(dataSize >> (8 * i));
  return bytes;
}

// Appends a whole entry to `bytes`, copying the data once: it can be large.
inline void appendEntry(std::string& bytes, std::string_view name, std::string_view data) {
  bytes.reserve(bytes.size() + recordSize + name.size() + data.size());
  bytes += record(static_cast<std::uint32_t>(name.size()), data.size());
  bytes += name;
  bytes += data;
}

inline std::string entry(std::string_view name, std::string_view data) {
  std::string bytes;
  appendEntry(bytes, name, data);
  return bytes;
}

// The archive of `entries` in order, signature first.
inline std::string archive(std::initializer_list<std::pair<std::string, std::string>> entries) {
  std::string bytes(signature);
  for (const auto& [name, data] : entries) appendEntry(bytes, name, data);
  return bytes;
}

inline std::uint64_t littleEndian(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) {
    value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  }
  return value;
}

// The two fields of the record stored at `at`.
struct Record {
  std::uint32_t nameLength = 0;
  std::uint64_t dataSize = 0;
};

inline Record readRecord(std::string_view bytes, std::size_t at) {
  return {static_cast<std::uint32_t>(littleEndian(bytes, at, 4)), littleEndian(bytes, at + 4, 8)};
}

// One whole entry as the walk found it.
struct Entry {
  std::string name;
  std::uint64_t start = 0;       // offset of its record
  std::uint64_t dataOffset = 0;  // offset just past its name
  std::uint64_t dataSize = 0;
  std::uint64_t end() const { return dataOffset + dataSize; }
};

// What follows the last whole entry.
enum class Tail {
  none,        // the end of the file
  unfinished,  // an unfinished append, which the next append cuts off
  damage,      // anything else, which vek refuses to touch
};

// What a walk over a file's bytes finds.
struct Walk {
  bool archive = false;        // the file begins with the signature
  std::vector<Entry> entries;  // the whole entries, in file order
  std::uint64_t end = 0;       // just past the last whole entry (3 when none)
  std::uint64_t size = 0;      // of the file
  Tail tail = Tail::none;
  std::string finding;  // for damage: what is wrong with the record at `end`
  // For an unfinished append whose record and name lie inside the file: the
  // entry it began, its data cut short or its size still to come.
  std::optional<Entry> unfinishedEntry;
  // When the walk ends before the file does: the first offset, past the
  // record of the last whole entry the walk met, from which whole entries
  // follow one another to exactly the end of the file.
  std::optional<std::uint64_t> resume;
  // The tail begins with a record that carries a run's mark.
  bool runMarked = false;

  std::uint64_t tailLength() const { return size - end; }

  // What a name lookup sees: the last whole entry of each name.
  std::map<std::string, Entry> index() const {
    std::map<std::string, Entry> byName;
    for (const Entry& each : entries) byName[each.name] = each;
    return byName;
  }
  bool holds(std::string_view name) const {
    for (const Entry& each : entries) {
      if (each.name == name) return true;
    }
    return false;
  }
  // What Archive::list() prints for this index, in name order.
  std::string listing() const {
    std::string text;
    for (const auto& [name, each] : index()) {
      text += "\t\tlist [" + name + "] = " + std::to_string(each.dataOffset) + ";\n";
    }
    return text;
  }
};

namespace detail {

// The damage in a record that starts no whole entry, or nothing when what it
// starts is an unfinished append; `rest` bytes follow the record in the file.
inline std::string finding(Record found, std::uint64_t rest) {
  const std::uint64_t nameLength = found.nameLength;
  const std::uint64_t dataSize = found.dataSize;
  if (nameLength == 0) return "a record with an empty name";
  if (nameLength > longestName) {
    return "a record with a name length of " + std::to_string(nameLength) +
           ", longer than any path";
  }
  // The name runs past the end, the size is still to come, or a one-piece write.
  if (nameLength > rest || dataSize == unfinishedSize || dataSize <= largestOnePiece) return "";
  if (dataSize >= std::uint64_t{1} << 63) {
    return "a record with a data size of " + std::to_string(dataSize) + ", larger than any file";
  }
  return "a record with a data size of " + std::to_string(dataSize) + ", running " +
         std::to_string(nameLength + dataSize - rest) + " bytes past the end of the file";
}

}  // namespace detail

// Where the whole entry whose record is at `at` ends: its record, a name of 1
// to `longestName` bytes and its data all lie inside `bytes`. Nothing when no
// whole entry begins there. No sum in the test can wrap.
inline std::optional<std::uint64_t> wholeEntryEnd(std::string_view bytes, std::uint64_t at) {
  const std::uint64_t size = bytes.size();
  if (at > size || size - at < recordSize) return std::nullopt;
  const Record found = readRecord(bytes, at);
  const std::uint64_t rest = size - at - recordSize;
  if (found.nameLength < 1 || found.nameLength > longestName || found.nameLength > rest ||
      found.dataSize > rest - found.nameLength) {
    return std::nullopt;
  }
  return at + recordSize + found.nameLength + found.dataSize;
}

// Where the whole entry whose record is at `at` ends, when it can be a link
// of a chain: its name, a path, holds no NUL.
inline std::optional<std::uint64_t> linkEnd(std::string_view bytes, std::uint64_t at) {
  const std::optional<std::uint64_t> end = wholeEntryEnd(bytes, at);
  if (!end) return std::nullopt;
  const std::uint64_t nameLength = readRecord(bytes, at).nameLength;
  if (bytes.substr(at + recordSize, nameLength).find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  return end;
}

// Whether the bytes from `at`, where no link begins, to the end are what an
// interrupted append leaves, so that a chain may end there: a record cut
// short, a record with the mark, zeros, or a name of 1 to `longestName`
// bytes without a NUL that runs past the end, or after which an entry
// written in one piece, or marked as earlier versions marked one, is cut.
inline bool endsAsCut(std::string_view bytes, std::uint64_t at) {
  const std::uint64_t size = bytes.size();
  if (size - at < recordSize) return true;
  const Record found = readRecord(bytes, at);
  if (carriesRunMark(found.dataSize) && runMarkAt(bytes, at, found.nameLength)) return true;
  if (found.nameLength == 0) return bytes.find_first_not_of('\0', at) == std::string_view::npos;
  if (found.nameLength > longestName) return false;
  const std::uint64_t rest = size - at - recordSize;
  if (bytes.substr(at + recordSize, std::min<std::uint64_t>(found.nameLength, rest)).find('\0') !=
      std::string_view::npos) {
    return false;
  }
  return found.nameLength > rest || found.dataSize == unfinishedSize ||
         found.dataSize <= largestOnePiece;
}

// The smallest offset from `from` on at which a link begins that is followed
// by links, one after the other, to exactly the end of `bytes`, or to a place
// past `past` where `endsAsCut`. Worked out backwards from the end, one
// offset at a time: an offset starts such a chain when its entry ends where
// a chain may end or where another chain starts. Test files are small, so a
// flag per byte is cheap.
inline std::optional<std::uint64_t> chainStart(std::string_view bytes, std::uint64_t from,
                                               std::uint64_t past = 0) {
  const std::uint64_t size = bytes.size();
  std::vector<bool> reaches(size + 1, false);
  reaches[size] = size > past;
  std::optional<std::uint64_t> first;
  for (std::uint64_t at = size; at > from;) {
    --at;
    const std::optional<std::uint64_t> end = linkEnd(bytes, at);
    if (!end) continue;
    if (reaches[*end] ||
        (*end<size&& * end> past && !linkEnd(bytes, *end) && endsAsCut(bytes, *end))) {
      reaches[at] = true;
      first = at;
    }
  }
  return first;
}

// Whether `entry`'s data begin as an archive whose whole entries, walked in
// turn, lead to `start`.
inline bool storedArchiveLeadsTo(std::string_view bytes, const Entry& entry, std::uint64_t start) {
  const std::uint64_t data = entry.dataOffset;
  if (start < data || bytes.substr(data, signature.size()) != signature) return false;
  std::uint64_t at = data + signature.size();
  while (at < start) {
    const std::optional<std::uint64_t> end = wholeEntryEnd(bytes, at);
    if (!end) return false;
    at = *end;
  }
  return at == start;
}

namespace detail {

// The whole entries from offset 3 on, and what follows them judged by itself:
// how its first bytes look, before anything past them is looked at.
inline Walk walkEntries(std::string_view bytes) {
  Walk found;
  found.size = bytes.size();
  if (!bytes.starts_with(signature)) return found;
  found.archive = true;
  const std::uint64_t size = bytes.size();
  std::uint64_t at = signature.size();
  while (const std::optional<std::uint64_t> end = wholeEntryEnd(bytes, at)) {
    const Record whole = readRecord(bytes, at);
    const std::uint64_t dataOffset = at + recordSize + whole.nameLength;
    found.entries.push_back({std::string(bytes.substr(at + recordSize, whole.nameLength)), at,
                             dataOffset, whole.dataSize});
    at = *end;
  }
  found.end = at;
  if (at == size) return found;
  found.tail = Tail::unfinished;
  if (size - at < recordSize) return found;  // shorter than a record
  if (bytes.find_first_not_of('\0', at) == std::string_view::npos) {
    return found;  // zeros, as a power loss leaves them
  }
  const Record next = readRecord(bytes, at);
  const std::uint64_t rest = size - at - recordSize;
  if (carriesRunMark(next.dataSize) && runMarkAt(bytes, at, next.nameLength)) {
    // What follows a run's mark is that run's; it is cut unjudged.
    found.runMarked = true;
    if (next.nameLength >= 1 && next.nameLength <= longestName && next.nameLength <= rest) {
      found.unfinishedEntry = Entry{std::string(bytes.substr(at + recordSize, next.nameLength)), at,
                                    at + recordSize + next.nameLength, next.dataSize};
    }
    return found;
  }
  found.finding = finding(next, rest);
  if (!found.finding.empty()) {
    found.tail = Tail::damage;
  } else if (next.nameLength <= rest) {
    found.unfinishedEntry = Entry{std::string(bytes.substr(at + recordSize, next.nameLength)), at,
                                  at + recordSize + next.nameLength, next.dataSize};
  }
  return found;
}

}  // namespace detail

// Walks `bytes` from offset 3 over its whole entries and classifies what
// follows them. A tail that is not the end of the file is judged again by the
// whole entries that run from past the last whole record to the end: when they
// begin inside the last whole entry, or closer after it than an entry takes,
// its size is wrong and the damage is there; when they begin after it, what looked like an
// unfinished append is damage, since cutting it would lose them.
inline Walk walk(std::string_view bytes) {
  Walk found = detail::walkEntries(bytes);
  if (!found.archive || found.tail == Tail::none) return found;
  if (found.runMarked) {
    // A mark the walk reached through a damaged size: whole entries begin
    // inside the last whole entry and run past it.
    if (found.entries.empty()) return found;
    const std::optional<std::uint64_t> start =
        chainStart(bytes, found.entries.back().start + recordSize, found.end);
    if (!start || *start >= found.end) return found;
    found.resume = start;
    found.runMarked = false;
    found.end = found.entries.back().start;
    found.entries.pop_back();
    found.tail = Tail::damage;
    found.finding = "an entry whose data size runs over whole entries";
    found.unfinishedEntry.reset();
    return found;
  }
  // No chain begins at the end of the walk, or the walk would have gone on.
  const std::uint64_t from =
      found.entries.empty() ? found.end + 1 : found.entries.back().start + recordSize;
  found.resume = chainStart(bytes, from, found.end);
  if (!found.resume) return found;
  // The entries of an archive stored in the unfinished entry are its data.
  if (found.tail == Tail::unfinished && found.unfinishedEntry &&
      storedArchiveLeadsTo(bytes, *found.unfinishedEntry, *found.resume)) {
    found.resume.reset();
    return found;
  }
  if (*found.resume < found.end) {
    found.end = found.entries.back().start;
    found.entries.pop_back();
    found.tail = Tail::damage;
    found.finding = "an entry whose data size runs over whole entries";
    found.unfinishedEntry.reset();
  } else if (found.tail == Tail::unfinished) {
    found.tail = Tail::damage;
    found.finding = "what an interrupted append leaves, but whole entries follow it";
    found.unfinishedEntry.reset();
  }
  return found;
}

// --- what vek says about an archive -------------------------------------------

// A report of a failure that vek caught, one line without its newline:
// "Kind@file(line): message", or no ": message" when the message is empty.
// Groups: 1 kind, 2 file, 3 line, 4 ": message", 5 message.
inline const std::regex& reportPattern() {
  static const std::regex pattern(R"(^([A-Za-z_][A-Za-z0-9_]*)@([^\s()]+)\(([0-9]+)\)(: (.*))?$)");
  return pattern;
}

// A report line as vek writes it, newline included.
inline std::string report(std::string_view kind, std::string_view file, std::string_view line,
                          std::string_view message) {
  std::string text = std::string(kind) + "@" + std::string(file) + "(" + std::string(line) + ")";
  if (!message.empty()) text += ": " + std::string(message);
  return text + "\n";
}

// `text` with the line number of every report line replaced by "#": each
// layer's own tests pin those lines, and others need not break when a file
// above the check grows.
inline std::string hideReportLines(std::string_view text) {
  std::string hidden;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t newline = text.find('\n', start);
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    const std::string line(text.substr(start, end - start));
    std::smatch parts;
    if (std::regex_match(line, parts, reportPattern())) {
      hidden += parts.str(1) + "@" + parts.str(2) + "(#)" + parts.str(4);
    } else {
      hidden += line;
    }
    if (newline != std::string_view::npos) hidden += '\n';
    start = end + 1;
  }
  return hidden;
}

// The message of vek's refusal of the damaged archive at `path`.
inline std::string damageMessage(std::string_view path, const Walk& found) {
  const std::size_t count = found.entries.size();
  const std::string intact =
      count == 0   ? "no whole entry precedes it"
      : count == 1 ? "the whole entry before it is intact"
                   : "the " + std::to_string(count) + " whole entries before it are intact";
  std::string message = "File `" + std::string(path) + "' is damaged at offset " +
                        std::to_string(found.end) + ": " + found.finding + "; " + intact;
  if (found.resume) {
    message += "; whole entries run from offset " + std::to_string(*found.resume) +
               " to the end of the file (unvek --salvage recovers them)";
  }
  return message;
}

// The line vek writes to standard error for an unfinished append that it
// leaves in place.
inline std::string unfinishedWarning(std::string_view path, const Walk& found) {
  return "vek: `" + std::string(path) + "' ends in an unfinished append: the next append cuts " +
         std::to_string(found.tailLength()) + " bytes at offset " + std::to_string(found.end) +
         "\n";
}

// The line vek writes to standard error when its first append cuts the
// unfinished append that `found` ends in.
inline std::string cutWarning(std::string_view path, const Walk& found) {
  return "vek: `" + std::string(path) + "' ended in an unfinished append: cut " +
         std::to_string(found.tailLength()) + " bytes at offset " + std::to_string(found.end) +
         "\n";
}

inline std::string notAnArchiveMessage(std::string_view path) {
  return "File `" + std::string(path) + "' is not a vek archive";
}

}  // namespace vek::check
