// Writing entries as files below one directory, so that nothing outside it is
// ever created, changed or followed, and no file appears under its name until
// it is whole.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "io/copy.h"
#include "io/descriptor.h"
#include "io/exception.h"

namespace vek {

// One entry could not be extracted; the run goes on with the next. The
// message says why, without the entry's name; `errorNumber` is the error of
// the call that failed, or 0 when none did.
class EntryException : public Exception {
 public:
  explicit EntryException(std::string message, int errorNumber = 0,
                          std::source_location where = std::source_location::current())
      : Exception(std::move(message), where), _errorNumber(errorNumber) {}
  const char* kindName() const noexcept override { return "EntryException"; }
  int errorNumber() const noexcept { return _errorNumber; }

 private:
  int _errorNumber;
};

// An entry whose name is taken, passed over without a word as asked.
class SkippedEntry : public EntryException {
 public:
  explicit SkippedEntry(std::source_location where = std::source_location::current())
      : EntryException("it exists", 0, where) {}
  const char* kindName() const noexcept override { return "SkippedEntry"; }
};

// What extraction does where an entry's name is taken.
enum class Existing {
  refuse,   // the entry fails: "it exists (--overwrite replaces it)"
  replace,  // the file (never a directory, never the archive) is replaced
  skip,     // the entry is passed over: SkippedEntry
};

// The archive could not be read: the run ends, since no later entry can be
// trusted to read either. The message names the archive and the offset.
class ArchiveReadException : public Exception {
 public:
  explicit ArchiveReadException(std::string message,
                                std::source_location where = std::source_location::current())
      : Exception(std::move(message), where) {}
  const char* kindName() const noexcept override { return "ArchiveReadException"; }
};

// "cannot read {shownName} at offset {offset} ({error})".
std::string archiveUnreadable(std::string_view shownName, std::uint64_t offset, int error);
// "{shownName} ended at offset {offset}, {missing} bytes short of what was to
// be read".
std::string archiveEnded(std::string_view shownName, std::uint64_t offset, std::uint64_t missing);
// Raises ArchiveReadException `archiveEnded` unless `done` is `count`: of
// the `count` bytes to be read from offset `from`, only `done` were there.
void requireWhole(std::string_view shownName, std::uint64_t from, std::uint64_t count,
                  std::uint64_t done);

// The archive the entries come from: its descriptor, its name as messages
// show it (quoted and escaped), and its device and inode, under which no
// entry may ever be written.
struct ArchiveSource {
  int descriptor = -1;
  std::string shownName;
  dev_t device = 0;
  ino_t inode = 0;
};

// How the parts of a run that compare and extract entries reach the run:
// reading all the `into.size()` bytes of the archive at `offset` (what fails
// to read ends the run), and writing to standard output or a diagnostic to
// standard error as the run writes them.
using ArchiveReader = std::function<void(std::uint64_t offset, std::span<char> into)>;
using Writer = std::function<void(std::string_view)>;

// The extraction directory, held by a descriptor from construction on: every
// entry's directory is resolved below it anew, refusing symbolic links and
// anything but directories on the way (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS, or openat with O_NOFOLLOW per component where the
// kernel lacks it), so that a directory moved out of it during the run
// receives no later entry.
class Target {
 public:
  // Opens `directory`, which must exist; raises "Cannot open directory
  // `{directory}' ({error})".
  Target(const std::string& directory, Existing existing);

  // Where the data of every entry come from; before the first `extract`.
  void readFrom(ArchiveSource archive) { _archive = std::move(archive); }

  // Writes `count` bytes of the archive from offset `from` as the file
  // `components` (see PathPlan), making the missing directories on the way.
  // The file is written unnamed (or under a temporary name) and named only
  // once whole; an existing name is replaced only as `existing` says, never
  // when it is a directory, and never when it is the archive itself (under
  // any of its hard links). Raises EntryException for any failure of this
  // entry, and ArchiveReadException when the archive cannot be read.
  void extract(const std::vector<std::string>& components, std::uint64_t from, std::uint64_t count,
               CopyBuffer& buffer);
  // The same with the entry's bytes already read: `data`. Any number of
  // threads may call this at once, for different entries.
  void extract(const std::vector<std::string>& components, std::span<const char> data);

  // The bytes and the files that the file system where entries go may
  // still take, as the kernel counts them for a user without privileges;
  // no value where it cannot tell.
  struct Room {
    std::uint64_t bytes = 0;
    std::uint64_t files = 0;
    std::uint64_t block = 0;  // the unit of allocation
  };
  std::optional<Room> room() const;

  // Opens the existing `components` (see PathPlan) for reading as vek opens
  // a path it stores: symbolic links followed wherever they lead (only the
  // magic links of /proc refused), nothing but a regular file opened, never
  // blocking. No descriptor, with errno set, when the path cannot be
  // examined or opened; no descriptor and errno 0 when it names no regular
  // file.
  Descriptor openAsStored(const std::vector<std::string>& components);

 private:
  // openat2 of `path` from `at`, resolved as `resolve` says; no descriptor
  // with errno set when it fails, ENOSYS (learnt once) where the kernel
  // lacks openat2.
  Descriptor openResolved(int at, const std::string& path, int flags, mode_t mode,
                          std::uint64_t resolve);
  // openat2 of `path` below `at` with every link refused, as openResolved.
  Descriptor openBeneath(int at, const std::string& path, int flags, mode_t mode);
  Descriptor openBelow(int at, const std::string& name, int flags, mode_t mode);
  Descriptor openDirectory(int at, const std::string& name);
  // The directory that the last component goes into, made as needed, or no
  // descriptor for the target directory itself.
  Descriptor openParent(const std::vector<std::string>& components);
  Descriptor createUnnamed(int parent);
  Descriptor createTemporary(int parent, std::string& name);
  // Makes the file `components`, its bytes written by `fill(descriptor)`.
  template <typename Fill>
  void create(const std::vector<std::string>& components, Fill fill);
  void copyData(std::uint64_t from, std::uint64_t count, int file, CopyBuffer& buffer);
  void nameUnnamed(int file, int parent, const std::string& leaf);
  void nameTemporary(int parent, const std::string& temporary, const std::string& leaf);
  void nameByClaim(int parent, const std::string& temporary, const std::string& leaf);
  void refuseExisting(int parent, const std::string& leaf) const;
  void refuseTheArchive(int parent, const std::string& leaf) const;
  std::string temporaryName();

  Descriptor _root;
  ArchiveSource _archive;
  Existing _existing;
  // What the kernel and the file system turned out to lack, learnt once.
  std::atomic<bool> _noOpenat2 = false;
  std::atomic<bool> _noUnnamed = false;
  std::atomic<bool> _noEmptyPath = false;
  std::atomic<bool> _noRenameNoReplace = false;
  std::atomic<bool> _noLinks = false;
  std::atomic<std::uint64_t> _temporaries = 0;
};

}  // namespace vek
