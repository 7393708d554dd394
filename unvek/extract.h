// Writing entries as files below one directory, so that nothing outside it is
// ever created, changed or followed, and no file appears under its name until
// it is whole.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <source_location>
#include <string>
#include <vector>

#include "io/copy.h"
#include "io/exception.h"

namespace vek {

// One entry could not be extracted; the run goes on with the next. The
// message says why, without the entry's name.
class EntryException : public Exception {
 public:
  explicit EntryException(std::string message,
                          std::source_location where = std::source_location::current())
      : Exception(std::move(message), where) {}
  const char* kindName() const noexcept override { return "EntryException"; }
};

// An open descriptor, closed when it goes. Move-only.
class Descriptor {
 public:
  Descriptor() noexcept = default;
  explicit Descriptor(int fd) noexcept : _fd(fd) {}
  Descriptor(Descriptor&& other) noexcept;
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();

  int get() const noexcept { return _fd; }

 private:
  int _fd = -1;
};

// The extraction directory, held by a descriptor from construction on: every
// path is resolved below it one component at a time, refusing symbolic links
// and anything but directories on the way (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS, or openat with O_NOFOLLOW where the kernel lacks it).
class Target {
 public:
  // Opens `directory`, which must exist; raises "Cannot open directory
  // `{directory}' ({error})".
  Target(const std::string& directory, bool overwrite);

  // Writes `count` bytes of descriptor `archive` from offset `from` as the
  // file `components` (see PathPlan), making the missing directories on the
  // way. The file is written unnamed (or under a temporary name) and named
  // only once whole; an existing name is replaced only with `overwrite`, and
  // never when it is a directory. Raises EntryException for any failure of
  // this entry, and the archive's own short read as Exception.
  void extract(const std::vector<std::string>& components, int archive, std::uint64_t from,
               std::uint64_t count, CopyBuffer& buffer);

 private:
  Descriptor openBelow(int at, const std::string& name, int flags, mode_t mode);
  Descriptor openDirectory(int at, const std::string& name);
  // The directory that the last component goes into, made as needed; held
  // until an entry of another directory comes.
  int openParent(const std::vector<std::string>& components);
  Descriptor createUnnamed(int parent);
  Descriptor createTemporary(int parent, std::string& name);
  void copyData(int archive, std::uint64_t from, std::uint64_t count, int file, CopyBuffer& buffer);
  void nameUnnamed(int file, int parent, const std::string& leaf);
  void nameTemporary(int parent, const std::string& temporary, const std::string& leaf);
  void refuseExisting(int parent, const std::string& leaf) const;
  std::string temporaryName();

  Descriptor _root;
  Descriptor _parent;
  std::vector<std::string> _parentPath;
  bool _overwrite;
  // What the kernel and the file system turned out to lack, learnt once.
  bool _noOpenat2 = false;
  bool _noUnnamed = false;
  bool _noEmptyPath = false;
  std::uint64_t _temporaries = 0;
};

}  // namespace vek
