// The file layer: a reference-counted handle on one buffered stream that turns
// every failed call into a failure, and the regular-file test.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "io/descriptor.h"
#include "io/exception.h"

namespace vek {

// How an item type travels through `File::rawRead` and `File::rawWrite`:
// `storedSize` bytes each, named `typeName` in messages, converted to and from
// its stored bytes by `encode` and `decode`. A layer above adds its own record
// types by specialising this template.
template <typename T>
struct ItemTraits;

template <>
struct ItemTraits<char> {
  static constexpr std::size_t storedSize = 1;
  static constexpr std::string_view typeName = "char";
  static void encode(const char& item, unsigned char* out) {
    *out = static_cast<unsigned char>(item);
  }
  static char decode(const unsigned char* in) { return static_cast<char>(*in); }
};

// What the kernel says of one file: enough to tell two files apart, to see
// whether one changed, and to bound a read of it.
struct FileStatus {
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t size = 0;
  timespec modified{};
  bool regular = false;

  bool sameFileAs(const FileStatus& other) const noexcept {
    return device == other.device && inode == other.inode;
  }
  // Whether the size or the modification time differ.
  bool changedFrom(const FileStatus& other) const noexcept {
    return size != other.size || modified.tv_sec != other.modified.tv_sec ||
           modified.tv_nsec != other.modified.tv_nsec;
  }
};

// A handle on one buffered stream. Copies share one stream record; the stream
// closes when the last copy goes, or at the first `close` through any of them.
class File {
 public:
  enum class Lock { shared, exclusive };

  File() noexcept = default;
  // Opens `path` with the stdio `mode`; raises the open failure. The stream
  // never takes descriptor 0, 1 or 2, even when one of them is closed, so
  // that nothing meant for a standard stream can land in the file.
  File(std::string_view path, std::string_view mode);
  // As above, with further `open` flags such as O_NONBLOCK, so that opening a
  // FIFO or a device that has taken the place of a file never blocks.
  File(std::string_view path, std::string_view mode, int extraFlags);

  File(const File& other) noexcept;
  File(File&& other) noexcept;
  File& operator=(const File& other);
  File& operator=(File&& other);

  // Releasing the last handle of an open stream closes it. A close failure is
  // raised from here only when no other failure is propagating; while the
  // stack unwinds it is dropped, so the failure already in flight reaches the
  // caller and the process never terminates from a destructor.
  ~File() noexcept(false);

  // Closes the stream for every handle that shares it; the handle is unlinked
  // even when the close fails. Does nothing on a handle without a stream.
  void close();
  void flush();
  void seek(std::int64_t offset, int origin = SEEK_SET);
  std::uint64_t tell() const;
  // The length of the file, pending output included; 2^64 - 1 when the
  // position cannot be queried at all (an unopened handle, say).
  std::uint64_t size();
  bool eof() const;
  void rewind();

  // Reads up to `buffer.size()` whole items; answers the leading part of
  // `buffer` that was filled. A short read at the end of the file is no
  // failure; the bytes of an incomplete trailing item are consumed.
  template <typename T>
  std::span<T> rawRead(std::span<T> buffer);

  // Writes every item or raises the short-write failure.
  template <typename T>
  void rawWrite(std::span<const T> items);

  // Writes the bytes of `pieces`, one after the other, at `offset`, past the
  // stream's buffer and without moving its position; raises the short-write
  // failure for the bytes of all pieces, of type "char". Only for a stream
  // with no output waiting in its buffer; what it read ahead is dropped.
  void writeAt(std::uint64_t offset, std::initializer_list<std::span<const char>> pieces);

  bool isOpen() const noexcept;
  // The path as given at opening; empty for an unopened handle.
  std::string_view path() const noexcept;
  // How many written bytes wait in the stream's buffer.
  std::size_t unwritten() const;
  // The stream's descriptor, for calls stdio has no name for.
  int descriptor() const;
  // What the kernel says of the open file; raises "Could not examine file
  // `{path}' ({error})".
  FileStatus status() const;

  // Takes an advisory `flock` on the whole file, waiting for other holders;
  // `waiting`, when given, is called once should the wait pass a second.
  void lock(Lock kind, const std::function<void()>& waiting = {});
  // Drops any buffered bytes, cuts the file to `length` bytes and leaves the
  // stream positioned at the new end, ready to write.
  void cutBack(std::uint64_t length);

  // Waits until the file's bytes, and what is needed to read them back, are
  // on the device; raises "Could not sync file `{path}' ({error})".
  void syncData();

  // Gives the stream a buffer of `size` bytes that begins on a page, or none
  // when `size` is 0. Only before the first read or write.
  void setBuffer(std::size_t size);

 private:
  // The stream record shared by every handle that refers to one stream.
  struct Impl;

  // The open stream, or the `Exception` `unopenedFailure` for a handle without one.
  std::FILE* streamOrRaise(const char* unopenedFailure) const;
  void checkReadable(std::size_t count) const;
  std::size_t readItems(void* data, std::size_t itemSize, std::size_t count);
  std::size_t writeItems(const void* data, std::size_t itemSize, std::size_t count);
  [[noreturn]] void failShortWrite(std::size_t written, std::size_t requested,
                                   std::string_view typeName) const;
  static void closeStream(Impl& impl);
  static void release(Impl* impl);

  Impl* _impl = nullptr;
};

// A file opened for reading through its descriptor alone, as the sources of
// entries are: they are read whole or copied by the kernel, so a stream would
// only cost a call to make. Its failures read as those of a `File` opened in
// mode "rb". Move-only; the descriptor closes when it goes.
class Source {
 public:
  Source() noexcept = default;
  // Opens `path` for reading with the further `open` flags `extraFlags`;
  // raises "Cannot open file `{path}' in mode `rb'" as `File` does. The
  // descriptor is never 0, 1 or 2.
  Source(std::string_view path, int extraFlags);
  // How the path may be resolved: through any link, or through none of the
  // kernel's magic links (`/proc/self/fd/N` and the like), whose targets
  // depend on the process that opens them; those fail with ELOOP.
  enum class Links { any, noMagic };
  Source(std::string_view path, int extraFlags, Links links);

  // The path as given at opening.
  std::string_view path() const noexcept { return _path; }
  int descriptor() const noexcept { return _descriptor.get(); }
  // What the kernel says of the open file; raises "Could not examine file
  // `{path}' ({error})".
  FileStatus status() const;
  // Reads on from where the last read ended (the start, at first) until
  // `buffer` is full or the file ends; answers the leading part filled. A
  // failed read raises the errno failure `File::rawRead` raises.
  std::span<char> read(std::span<char> buffer);
  // Closes the descriptor; raises "Could not close file `{path}' ({error})".
  // Does nothing the second time.
  void close();

 private:
  std::string _path;
  Descriptor _descriptor;
  std::uint64_t _position = 0;  // where the next read begins
};

// Whether `path`, symbolic links followed, names a regular file; raises a
// `FileException` when the path cannot be examined.
bool isFile(const std::string& path);

// Whether `path`, symbolic links followed, names a directory; false too when
// it cannot be examined.
bool isDirectory(const std::string& path) noexcept;

// What the kernel says of `path`, symbolic links followed; nothing when the
// path cannot be examined.
std::optional<FileStatus> statusOf(const std::string& path);

// A closed standard stream would be handed out again by the next open, and
// what the run writes to it would land in that file, perhaps an archive.
// Each closed one is pointed at /dev/null opened for reading only: it holds
// the number, and still refuses every write with EBADF as the closed one did,
// so that a run which writes nothing there is not hurt by its being closed.
void guardStandardStreams();

// Writes "{program}: {message}" and a newline to standard error in one
// write, so that the lines of two processes never interleave.
void writeDiagnostic(std::string_view program, std::string_view message);

template <typename T>
std::span<T> File::rawRead(std::span<T> buffer) {
  using Traits = ItemTraits<T>;
  checkReadable(buffer.size());
  if constexpr (Traits::storedSize == sizeof(T) && sizeof(T) == 1) {
    return buffer.first(readItems(buffer.data(), 1, buffer.size()));
  } else {
    // Items with a stored form of their own are read in chunks of stored
    // bytes and decoded one by one.
    constexpr std::size_t chunkItems = 256;
    std::array<unsigned char, chunkItems * Traits::storedSize> stored;
    std::size_t done = 0;
    while (done < buffer.size()) {
      const std::size_t want = std::min(chunkItems, buffer.size() - done);
      const std::size_t got = readItems(stored.data(), Traits::storedSize, want);
      for (std::size_t i = 0; i < got; ++i) {
        buffer[done + i] = Traits::decode(stored.data() + i * Traits::storedSize);
      }
      done += got;
      if (got < want) break;
    }
    return buffer.first(done);
  }
}

template <typename T>
void File::rawWrite(std::span<const T> items) {
  using Traits = ItemTraits<T>;
  std::size_t written = 0;
  if constexpr (Traits::storedSize == sizeof(T) && sizeof(T) == 1) {
    written = writeItems(items.data(), 1, items.size());
  } else {
    constexpr std::size_t chunkItems = 256;
    std::array<unsigned char, chunkItems * Traits::storedSize> stored;
    while (written < items.size()) {
      const std::size_t count = std::min(chunkItems, items.size() - written);
      for (std::size_t i = 0; i < count; ++i) {
        Traits::encode(items[written + i], stored.data() + i * Traits::storedSize);
      }
      const std::size_t put = writeItems(stored.data(), Traits::storedSize, count);
      written += put;
      if (put < count) break;
    }
  }
  if (written != items.size()) failShortWrite(written, items.size(), Traits::typeName);
}

}  // namespace vek
