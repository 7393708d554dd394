// The archive: one file of named entries (the format is in format/format.h), and
// the object that opens, verifies, indexes and extends it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "format/entry_index.h"
#include "format/format.h"
#include "format/walk.h"
#include "io/copy.h"
#include "io/file.h"
#include "io/writeback.h"
#include "vek/source.h"

namespace vek {

enum class Operation {
  readWrite = 0,  // "r+b": the file must exist; it is neither created nor truncated
  readOnly = 1,   // "rb"
};

// Writes "vek: {text}" and a newline to standard error, in one write: the
// warnings of a run, which change nothing of its status.
void warn(std::string_view text);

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

  // The operations below are virtual, though no class of ours overrides
  // them: the constructor reaches `index`, and `index` reaches `checkSign`,
  // through that dispatch, so that a subclass sees the archive as it opens.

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

  // The step of `addFile` after the index is asked and the source is
  // prepared, for a caller that prepares sources ahead of their appends, on
  // any thread (vek/source.h): appends as `addFile` would once it has opened
  // `name`, with the same warnings and failures in the same order (it does
  // not ask the index).
  bool addOpened(const std::string& name, OpenedSource& source);
  // The archive file, as a source is compared with it.
  const FileStatus& identity() const noexcept { return _identity; }

  // Whether `addFile(name)` would pass `name` over because the archive
  // already holds it: nothing at that path matters then.
  bool holds(const std::string& name);
  // What `holds(name)` answers, or nothing where telling needs a read of the
  // archive that fails.
  std::optional<bool> holdsIfKnown(const std::string& name) noexcept;

  // Writes what waits, makes the run's entries durable, then closes the
  // stream, which releases the lock; the stream is closed even if a write or
  // a sync fails, and the first failure is raised. Does nothing the second
  // time.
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

  // An entry whose bytes wait in `_gathered`, not yet in the file.
  struct Unwritten {
    std::string name;
    std::uint64_t dataOffset;
    std::uint64_t end;
    std::size_t indexMark;  // the index's mark before the entry was indexed
    std::optional<std::uint64_t> lastRecordBefore;
  };

  // What `holds` answers; a failed read-back of a name raises.
  bool held(const std::string& name);
  void walkFrom(std::uint64_t from);
  void readName(std::uint64_t dataOffset, std::size_t length, std::string& into);
  void forgetCutEntry();
  void findEnd();
  void moveUnwritten(std::uint64_t to);
  std::uint64_t append(const std::string& name, OpenedSource& source);
  std::uint64_t appendInOnePiece(const std::string& name, OpenedSource& source, std::uint64_t size);
  std::uint64_t appendStreamed(const std::string& name, Source& source, std::uint64_t size);
  std::uint64_t markIfFirst(std::uint64_t start, std::uint64_t dataSize);
  void settle();
  void writeEntries(std::uint64_t at, std::initializer_list<std::span<const char>> pieces);
  void writeOut(std::uint64_t at, std::uint64_t length);
  void commit();
  void undoUnwritten(std::uint64_t start);
  void forgetLastEntry(std::uint64_t start, std::optional<std::uint64_t> lastRecordBefore);

  static constexpr std::string_view _archiveSign = archiveSignature;

  File _archive;
  bool _writing = false;
  FileStatus _identity;
  EntryIndex _index;

  // The file as walked. Its whole entries end at `_reached`, the last of them
  // begins at `_lastRecord`, `_entries` of them in all, and `_tail` follows
  // them; `_size` is the file's size when that was learnt. Before any byte
  // goes to the file its size is checked against `_size`, so that nothing
  // another writer added is cut or overwritten before it is judged.
  std::uint64_t _reached = 0;
  std::optional<std::uint64_t> _lastRecord;
  std::uint64_t _entries = 0;
  Tail _tail;
  std::uint64_t _size = 0;
  std::optional<CutEntry> _cutEntry;

  // The entries appended that wait to be written: their bytes in `_gathered`,
  // which belong at `_reached`, so that `_end` == `_reached` +
  // `_gathered.size()` is where the next entry begins. A failed write undoes
  // exactly the entries that did not reach the file.
  std::vector<char> _gathered;
  std::vector<Unwritten> _unwritten;
  std::uint64_t _end = 0;

  // The first entry this run appends. Its record carries the mark, with the
  // size it will hold, until the run commits: nothing else of the run goes
  // to the file before the marked record is on the device, and the mark goes
  // only once all the run's bytes are, so that a kill or a power cut at any
  // moment leaves the archive as it was before the run, and a tail that the
  // next append cuts.
  struct RunStart {
    std::uint64_t offset;
    std::uint64_t dataSize;
    bool onDevice = false;
  };
  std::optional<RunStart> _runStart;

  // Started with the first write of the run, and stopped before the stream
  // closes.
  std::optional<Writeback> _writeback;

  // Made at the first large append and kept, so no entry pays for it.
  std::optional<CopyBuffer> _copy;
  std::uint64_t _changedSources = 0;
};

}  // namespace vek
