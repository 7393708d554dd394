#include "unvek/extract.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <utility>

#include "io/file.h"
#include "io/system.h"
#include "unvek/names.h"

namespace vek {

namespace {

// "{what} ({error})", composed as every failed platform call is.
EntryException failure(const std::string& what, int error) {
  return EntryException(errnoText(what, error), error);
}

// Removes a temporary name when it goes, unless it was released.
class TemporaryName {
 public:
  TemporaryName(int parent, std::string name) : _parent(parent), _name(std::move(name)) {}
  ~TemporaryName() {
    if (!_name.empty()) unlinkat(_parent, _name.c_str(), 0);
  }
  TemporaryName(const TemporaryName&) = delete;
  TemporaryName& operator=(const TemporaryName&) = delete;
  const std::string& name() const { return _name; }
  void release() { _name.clear(); }

 private:
  int _parent;
  std::string _name;
};

}  // namespace

std::string archiveUnreadable(std::string_view shownName, std::uint64_t offset, int error) {
  return errnoText("cannot read " + std::string(shownName) + " at offset " + std::to_string(offset),
                   error);
}

std::string archiveEnded(std::string_view shownName, std::uint64_t offset, std::uint64_t missing) {
  return std::string(shownName) + " ended at offset " + std::to_string(offset) + ", " +
         std::to_string(missing) + " bytes short of what was to be read";
}

void requireWhole(std::string_view shownName, std::uint64_t from, std::uint64_t count,
                  std::uint64_t done) {
  if (done != count) throw ArchiveReadException(archiveEnded(shownName, from + done, count - done));
}

Target::Target(const std::string& directory, Existing existing) : _existing(existing) {
  // The directory itself is the user's choice, links and all; only what lies
  // below it comes from the archive.
  _root = Descriptor(awayFromStandard(open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
  if (_root.get() < 0) {
    const int error = errno;
    throw ErrnoException("Cannot open directory " + quoted(directory), error);
  }
}

Descriptor Target::openResolved(int at, const std::string& path, int flags, mode_t mode,
                                std::uint64_t resolve) {
  if (_noOpenat2) {
    errno = ENOSYS;
    return Descriptor();
  }
  open_how how{};
  how.flags = static_cast<decltype(how.flags)>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = resolve;
  const long fd = syscall(SYS_openat2, at, path.c_str(), &how, sizeof how);
  if (fd < 0 && errno == ENOSYS) _noOpenat2 = true;
  return Descriptor(awayFromStandard(static_cast<int>(fd)));
}

Descriptor Target::openBeneath(int at, const std::string& path, int flags, mode_t mode) {
  return openResolved(at, path, flags | O_NOFOLLOW, mode,
                      RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
}

Descriptor Target::openBelow(int at, const std::string& name, int flags, mode_t mode) {
  Descriptor opened = openBeneath(at, name, flags, mode);
  if (opened.get() >= 0 || errno != ENOSYS) return opened;
  // A single component that is never "..", opened without following a link,
  // cannot leave `at` either.
  return Descriptor(
      awayFromStandard(openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode)));
}

Descriptor Target::openDirectory(int at, const std::string& name) {
  // O_PATH: a directory that may be written but not read still takes files.
  return openBelow(at, name, O_PATH | O_DIRECTORY, 0);
}

Descriptor Target::openParent(const std::vector<std::string>& components) {
  const std::size_t depth = components.size() - 1;
  if (depth == 0) return Descriptor();
  // Resolved anew for every entry: a descriptor kept from an earlier entry
  // would follow its directory wherever someone moved it meanwhile, out of
  // the target directory too. Where the whole way exists, one call finds it.
  if (Descriptor whole =
          openBeneath(_root.get(), joinedPath(components, depth), O_PATH | O_DIRECTORY, 0);
      whole.get() >= 0) {
    return whole;
  }
  // Something is missing or in the way: the walk by components makes what is
  // missing and names what is in the way.
  Descriptor current;
  int at = _root.get();
  for (std::size_t i = 0; i < depth; ++i) {
    const std::string& name = components[i];
    Descriptor next = openDirectory(at, name);
    if (next.get() < 0 && errno == ENOENT) {
      if (mkdirat(at, name.c_str(), 0777) != 0 && errno != EEXIST) {
        const int error = errno;
        throw failure("cannot make directory " + quotedName(joinedPath(components, i + 1)), error);
      }
      next = openDirectory(at, name);
    }
    if (next.get() < 0) {
      const int error = errno;
      const std::string path = quotedName(joinedPath(components, i + 1));
      struct stat status;
      if (fstatat(at, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(status.st_mode)) throw EntryException(path + " is a symbolic link");
        if (!S_ISDIR(status.st_mode)) throw EntryException(path + " is not a directory");
      }
      throw failure("cannot open directory " + path, error);
    }
    current = std::move(next);
    at = current.get();
  }
  return current;
}

Descriptor Target::openAsStored(const std::vector<std::string>& components) {
  const std::string path = joinedPath(components, components.size());
  // Looked at before it is opened, as vek looks: opening a device or a FIFO
  // has effects that a look at its path has not.
  struct stat status;
  if (fstatat(_root.get(), path.c_str(), &status, 0) != 0) return Descriptor();
  if (!S_ISREG(status.st_mode)) {
    errno = 0;
    return Descriptor();
  }
  constexpr int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  Descriptor file = openResolved(_root.get(), path, flags, 0, RESOLVE_NO_MAGICLINKS);
  if (file.get() < 0 && errno == ENOSYS) {
    file = Descriptor(awayFromStandard(openat(_root.get(), path.c_str(), flags | O_CLOEXEC)));
  }
  if (file.get() < 0) return file;
  // What was opened may have changed since the look.
  if (fstat(file.get(), &status) != 0) return Descriptor();
  if (!S_ISREG(status.st_mode)) {
    errno = 0;
    return Descriptor();
  }
  return file;
}

std::string Target::temporaryName() {
  std::uint64_t random = 0;
  if (getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) random = 0;
  char name[64];
  std::snprintf(name, sizeof name, ".unvek-%d-%llu-%016llx", static_cast<int>(getpid()),
                static_cast<unsigned long long>(++_temporaries),
                static_cast<unsigned long long>(random));
  return name;
}

Descriptor Target::createUnnamed(int parent) {
  if (_noUnnamed) return Descriptor();
  Descriptor file(awayFromStandard(openat(parent, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666)));
  if (file.get() >= 0) return file;
  const int error = errno;
  // File systems without unnamed files answer one of these.
  if (error == EOPNOTSUPP || error == EISDIR || error == EINVAL) {
    _noUnnamed = true;
    return Descriptor();
  }
  throw failure("cannot create it", error);
}

Descriptor Target::createTemporary(int parent, std::string& name) {
  for (;;) {
    name = temporaryName();
    Descriptor file = openBelow(parent, name, O_CREAT | O_EXCL | O_WRONLY, 0666);
    if (file.get() >= 0) return file;
    if (errno != EEXIST) {
      const int error = errno;
      throw failure("cannot create it", error);
    }
  }
}

void Target::copyData(std::uint64_t from, std::uint64_t count, int file, CopyBuffer& buffer) {
  std::uint64_t copied = 0;
  try {
    copied = buffer.copyDescriptors(_archive.descriptor, from, count, file, 0, "cannot write it",
                                    "cannot read " + _archive.shownName);
  } catch (const ReadException& failure) {
    throw ArchiveReadException(failure.message());
  } catch (const ErrnoException& failure) {
    throw EntryException(failure.message(), failure.errorNumber());
  }
  // The archive is held under a shared lock, which every writer waits for.
  requireWhole(_archive.shownName, from, count, copied);
}

void Target::refuseTheArchive(int parent, const std::string& leaf) const {
  struct stat status;
  if (fstatat(parent, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      status.st_dev == _archive.device && status.st_ino == _archive.inode) {
    throw EntryException("it is the archive being read");
  }
}

void Target::refuseExisting(int parent, const std::string& leaf) const {
  if (_existing == Existing::skip) throw SkippedEntry();
  struct stat status;
  if (fstatat(parent, leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(status.st_mode)) throw EntryException("a directory is in the way");
    if (status.st_dev == _archive.device && status.st_ino == _archive.inode) {
      throw EntryException("it is the archive being read");
    }
  }
  if (_existing != Existing::replace) throw EntryException("it exists (--overwrite replaces it)");
}

void Target::nameUnnamed(int file, int parent, const std::string& leaf) {
  const std::string self = "/proc/self/fd/" + std::to_string(file);
  const auto link = [&](const std::string& name) {
    // The direct form needs CAP_DAC_READ_SEARCH and is the cheaper one; the
    // form through /proc works for everyone who has /proc.
    if (!_noEmptyPath) {
      if (linkat(file, "", parent, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
      const int error = errno;
      if (error != ENOENT && error != EPERM) return error;
      // ENOENT is also what a directory removed under the run answers.
      if (access("/proc/self/fd", F_OK) != 0) return error;
      _noEmptyPath = true;
    }
    if (linkat(AT_FDCWD, self.c_str(), parent, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
    return errno;
  };
  int error = link(leaf);
  if (error == 0) return;
  if (error != EEXIST) throw failure("cannot name it", error);
  refuseExisting(parent, leaf);
  // A rename replaces a name, a link included, and never what it points to.
  for (;;) {
    const std::string temporary = temporaryName();
    error = link(temporary);
    if (error == EEXIST) continue;
    if (error != 0) throw failure("cannot name it", error);
    nameTemporary(parent, temporary, leaf);
    return;
  }
}

void Target::nameTemporary(int parent, const std::string& temporary, const std::string& leaf) {
  TemporaryName held(parent, temporary);
  if (_existing == Existing::replace) {
    // The last look before a name is replaced: the archive may have been
    // linked there since the name was first found taken.
    refuseTheArchive(parent, leaf);
    if (renameat(parent, temporary.c_str(), parent, leaf.c_str()) == 0) {
      held.release();
      return;
    }
    const int error = errno;
    if (error == EISDIR || error == ENOTEMPTY) refuseExisting(parent, leaf);
    throw failure("cannot name it", error);
  }
  if (!_noRenameNoReplace) {
    if (renameat2(parent, temporary.c_str(), parent, leaf.c_str(), RENAME_NOREPLACE) == 0) {
      held.release();
      return;
    }
    const int error = errno;
    if (error == EEXIST) refuseExisting(parent, leaf);
    if (error != EINVAL) throw failure("cannot name it", error);
    _noRenameNoReplace = true;
  }
  // A file system that cannot rename without replacing may still link so.
  if (!_noLinks) {
    if (linkat(parent, temporary.c_str(), parent, leaf.c_str(), 0) == 0) return;
    const int error = errno;
    if (error == EEXIST) refuseExisting(parent, leaf);
    if (error != EPERM && error != EOPNOTSUPP && error != ENOSYS) {
      throw failure("cannot name it", error);
    }
    _noLinks = true;
  }
  nameByClaim(parent, temporary, leaf);
  held.release();
}

void Target::nameByClaim(int parent, const std::string& temporary, const std::string& leaf) {
  // Neither renames that never replace nor hard links (FAT, exFAT, some
  // network file systems): the name is claimed by an empty file that only a
  // name not yet taken admits, and the whole file is renamed onto the claim
  // at once. The name shows an empty file between two calls, never a part of
  // the entry's bytes, and never stands for anyone else's file.
  const Descriptor claim = openBelow(parent, leaf, O_CREAT | O_EXCL | O_WRONLY, 0666);
  if (claim.get() < 0) {
    const int error = errno;
    if (error == EEXIST) refuseExisting(parent, leaf);
    throw failure("cannot name it", error);
  }
  struct stat claimed;
  struct stat named;
  // The claim is renamed over only while the name still leads to it.
  if (fstat(claim.get(), &claimed) != 0 ||
      fstatat(parent, leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      named.st_dev != claimed.st_dev || named.st_ino != claimed.st_ino) {
    throw EntryException("it exists (--overwrite replaces it)");
  }
  if (renameat(parent, temporary.c_str(), parent, leaf.c_str()) == 0) return;
  const int error = errno;
  if (fstatat(parent, leaf.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_dev == claimed.st_dev && named.st_ino == claimed.st_ino) {
    unlinkat(parent, leaf.c_str(), 0);
  }
  throw failure("cannot name it", error);
}

std::optional<Target::Room> Target::room() const {
  struct statvfs status;
  if (fstatvfs(_root.get(), &status) != 0) return std::nullopt;
  Room room;
  room.block = status.f_frsize != 0 ? status.f_frsize : status.f_bsize;
  room.bytes = static_cast<std::uint64_t>(status.f_bavail) * room.block;
  // A file system that sets no count of files (f_files 0) has no such limit.
  room.files = status.f_files == 0 ? std::numeric_limits<std::uint64_t>::max()
                                   : static_cast<std::uint64_t>(status.f_favail);
  return room;
}

template <typename Fill>
void Target::create(const std::vector<std::string>& components, Fill fill) {
  const Descriptor held = openParent(components);
  const int parent = held.get() >= 0 ? held.get() : _root.get();
  const std::string& leaf = components.back();
  if (Descriptor file = createUnnamed(parent); file.get() >= 0) {
    fill(file.get());
    nameUnnamed(file.get(), parent, leaf);
    return;
  }
  // Where the file system has no unnamed files, a temporary name stands in;
  // it is removed again on every failure.
  std::string temporary;
  Descriptor file = createTemporary(parent, temporary);
  {
    TemporaryName named(parent, temporary);
    fill(file.get());
    named.release();
  }
  nameTemporary(parent, temporary, leaf);
}

void Target::extract(const std::vector<std::string>& components, std::uint64_t from,
                     std::uint64_t count, CopyBuffer& buffer) {
  create(components, [&](int file) { copyData(from, count, file, buffer); });
}

void Target::extract(const std::vector<std::string>& components, std::span<const char> data) {
  create(components, [&](int file) {
    for (std::size_t done = 0; done < data.size();) {
      const ssize_t put = retryInterrupted([&] {
        return pwrite64(file, data.data() + done, data.size() - done, static_cast<off64_t>(done));
      });
      if (put <= 0) {
        // A write that takes nothing has met a full device.
        const int error = put == 0 ? ENOSPC : errno;
        throw failure("cannot write it", error);
      }
      done += static_cast<std::size_t>(put);
    }
  });
}

}  // namespace vek
