// The archive: one file of named entries (the format is in vek/format.h), and
// the object that opens, verifies, indexes and extends it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/copy.h"
#include "io/file.h"
#include "vek/entry_index.h"
#include "vek/format.h"
#include "vek/walk.h"

namespace vek {

enum class Operation {
  readWrite = 0,  // "r+b": the file must exist; it is neither created nor truncated
  readOnly = 1,   // "rb"
};

// One open, indexed archive. Not copyable: it owns the archive's stream and
// holds a lock on it (exclusive for `readWrite`, shared for `readOnly`) from
// construction until `close`.
class Archive {
 public:
  // Opens and locks `path`, signs an empty file, verifies the signature and
  // indexes the entries. Raises an `Exception` for a file that is not a
  // regular file, not an archive, or damaged, and the file layer's failures.
  Archive(std::string_view path, Operation operation);
  // Flushes and closes the stream if `close` has not; a failure there is
  // dropped, so callers that must know call `close` first.
  virtual ~Archive() noexcept;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // Writes the signature into an empty file when `create` is set; answers
  // whether the file begins with the signature.
  virtual bool checkSign(bool create);
  // Verifies the signature and rebuilds the index; false when the file is
  // not an archive, with the index untouched. Raises for damage.
  virtual bool index();
  // Appends an entry holding the bytes of the file `name`, at most as many as
  // it had when opened, unless the index holds that name already (false), or
  // the file turns out not to be a regular file or to be the archive itself
  // (false, with a warning on standard error). The first append cuts an
  // unfinished tail; a failed append is cut back.
  virtual bool addFile(const std::string& name);
  // Writes the data area of entry `name` to the file `destination`, created
  // or truncated; false when the index does not hold `name`.
  virtual bool extractFile(const std::string& name, const std::string& destination);
  // Writes "\t\tlist [{name}] = {data offset};" for every indexed entry.
  virtual void list();

  // Flushes, then closes the stream; the stream is closed even if the flush
  // fails. Does nothing the second time.
  void close();

  // The archive's path as given; empty once closed.
  std::string_view path() const noexcept { return _archive.path(); }
  // The bytes after the last whole entry, while they are an unfinished append
  // that no append has cut yet.
  std::optional<Tail> unfinishedTail() const;
  // How many sources changed while they were read; each was stored as read,
  // with a warning.
  std::uint64_t changedSources() const noexcept { return _changedSources; }

 private:
  // An unfinished entry whose name the walk found whole: indexed as found
  // until the cut, which restores an earlier whole entry of that name.
  struct CutEntry {
    std::string name;
    std::optional<std::uint64_t> previousOffset;
  };

  void walkFrom(std::uint64_t from);
  void readName(std::uint64_t dataOffset, std::size_t length, std::string& into);
  void forgetCutEntry();
  bool holds(const std::string& name);
  void prepareAppend();
  std::uint64_t append(const std::string& name, File& source, const FileStatus& before);
  std::uint64_t appendInOnePiece(const std::string& name, File& source, std::uint64_t size);
  std::uint64_t appendStreamed(const std::string& name, File& source, std::uint64_t size,
                               std::uint64_t start);
  void noteUnwritten(const std::string& name, std::uint64_t dataOffset, std::size_t mark,
                     std::optional<std::uint64_t> lastRecord);
  void settle();
  void undoUnwritten(std::uint64_t start);

  static constexpr std::array<char, 3> _archiveSign{'v', 'e', 'k'};

  File _archive;
  bool _writing = false;
  EntryIndex _index;
  // Where the last whole entry ends, how many whole entries precede it, what
  // follows it, and the file's size when that was learnt: an append first
  // checks the size, so it never cuts or overwrites bytes it has not judged.
  std::uint64_t _end = 0;
  std::uint64_t _entries = 0;
  Tail _tail;
  std::uint64_t _size = 0;
  // The record of the last whole entry, against which a tail is judged.
  std::optional<std::uint64_t> _lastRecord;
  std::optional<CutEntry> _cutEntry;
  // Whether the size was checked before this run's first append.
  bool _judged = false;
  // Entries appended whose bytes may still wait in the stream's buffer, in
  // file order, and the end of the last entry known to be in the file: a
  // failed write undoes exactly the entries that did not reach it.
  struct Unwritten {
    std::string name;
    std::uint64_t dataOffset;
    std::uint64_t end;
    std::size_t indexMark;  // the index's mark before the entry was indexed
    std::optional<std::uint64_t> lastRecordBefore;
  };
  std::vector<Unwritten> _unwritten;
  std::uint64_t _reached = 0;
  // Whether the stream stands at `_end`, as a successful append leaves it,
  // so that the next append needs no seek.
  bool _atEnd = false;
  // Made at the first append and kept, so no entry pays for it.
  std::optional<CopyBuffer> _copy;
  FileStatus _identity;
  std::uint64_t _changedSources = 0;
};

}  // namespace vek
