#include "io/file.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <memory>
#include <utility>

namespace vek {

namespace {

// The unit in which the kernel holds file data in memory.
constexpr std::size_t pageSize = 4096;
// The unit in which the processor moves memory.
constexpr std::size_t cacheLine = 64;

// Errors with which the kernel declines to copy between two files itself
// (another file system, a kind of file it cannot copy): the bytes then go
// through a buffer instead. Any other error is a failure of the copy.
bool kernelDeclines(int error) {
  return error == EXDEV || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS ||
         error == EBADF || error == EPERM || error == ETXTBSY;
}

std::string quoted(std::string_view before, std::string_view path, std::string_view after = "'") {
  std::string text(before);
  text += '`';
  text += path;
  text += after;
  return text;
}

// Raises the close failure for `impl` after emptying it: the platform releases
// the stream whether or not fclose succeeds, so it is never closed twice.
void closeStream(File::Impl& impl) {
  const int result = std::fclose(impl.stream);
  const int error = errno;
  impl.stream = nullptr;
  // Only now: fclose may still write out what the buffer holds.
  impl.buffer.reset();
  std::string path = std::exchange(impl.path, std::string());
  if (result != 0) throw ErrnoException(quoted("Could not close file ", path), error);
}

// The `open` flags of a stdio mode ("r", "r+b", "wb" and the like); -1 for a
// text that is no mode, which fopen refuses with EINVAL too.
int openFlags(std::string_view mode) {
  if (mode.empty()) return -1;
  const bool update = mode.find('+', 1) != std::string_view::npos;
  switch (mode.front()) {
    case 'r':
      return update ? O_RDWR : O_RDONLY;
    case 'w':
      return (update ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a':
      return (update ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default:
      return -1;
  }
}

// The lowest descriptors belong to the standard streams even while closed:
// a file opened there would receive whatever the run writes to them.
constexpr int firstFreeDescriptor = STDERR_FILENO + 1;

FileStatus describe(const struct stat64& status) {
  FileStatus described;
  described.device = status.st_dev;
  described.inode = status.st_ino;
  described.size = static_cast<std::uint64_t>(status.st_size);
  described.modified = status.st_mtim;
  described.regular = S_ISREG(status.st_mode);
  return described;
}

}  // namespace

File::File(std::string_view path, std::string_view mode) : File(path, mode, 0) {}

File::File(std::string_view path, std::string_view mode, int extraFlags) {
  const std::string pathText(path);
  const std::string modeText(mode);
  const auto fail = [&](int error) {
    throw ErrnoException(quoted("Cannot open file ", path) + quoted(" in mode ", mode), error);
  };
  const int flags = openFlags(mode);
  if (flags == -1) fail(EINVAL);
  int fd = -1;
  do {
    fd = open64(pathText.c_str(), flags | extraFlags | O_CLOEXEC, 0666);
  } while (fd == -1 && errno == EINTR);
  if (fd == -1) fail(errno);
  if (fd < firstFreeDescriptor) {
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, firstFreeDescriptor);
    const int error = errno;
    ::close(fd);
    if (moved == -1) fail(error);
    fd = moved;
  }
  std::FILE* stream = fdopen(fd, modeText.c_str());
  if (stream == nullptr) {
    const int error = errno;
    ::close(fd);
    fail(error);
  }
  auto impl = std::make_unique<Impl>();
  impl->stream = stream;
  impl->refCount = 1;
  impl->path = pathText;
  _impl = impl.release();
}

File::File(const File& other) noexcept : _impl(other._impl) {
  if (_impl != nullptr) ++_impl->refCount;
}

File::File(File&& other) noexcept : _impl(std::exchange(other._impl, nullptr)) {}

File& File::operator=(const File& other) {
  if (this != &other) {
    if (other._impl != nullptr) ++other._impl->refCount;
    release(std::exchange(_impl, other._impl));
  }
  return *this;
}

File& File::operator=(File&& other) {
  if (this != &other) release(std::exchange(_impl, std::exchange(other._impl, nullptr)));
  return *this;
}

File::~File() noexcept(false) {
  if (std::uncaught_exceptions() == 0) {
    release(std::exchange(_impl, nullptr));
    return;
  }
  try {
    release(std::exchange(_impl, nullptr));
  } catch (const Exception&) {
    // Dropped: another failure is already on its way to the caller.
  }
}

void File::release(Impl* impl) {
  if (impl == nullptr) return;
  if (--impl->refCount != 0) return;
  // The last handle owns the record from here; it goes even if the close fails.
  std::unique_ptr<Impl> owned(impl);
  if (owned->stream != nullptr) closeStream(*owned);
}

void File::close() {
  Impl* impl = std::exchange(_impl, nullptr);
  if (impl == nullptr) return;
  // Whatever the close answers, this handle no longer links to the record.
  std::unique_ptr<Impl> owned(--impl->refCount == 0 ? impl : nullptr);
  if (impl->stream != nullptr) closeStream(*impl);
}

std::string_view File::path() const noexcept {
  return _impl != nullptr ? std::string_view(_impl->path) : std::string_view();
}

std::FILE* File::openStream(const char* failure) const {
  if (!isOpen()) throw Exception(failure);
  return _impl->stream;
}

void File::flush() {
  std::FILE* stream = openStream("Calling fflush() on an unopened file");
  if (std::fflush(stream) != 0) {
    const int error = errno;
    throw ErrnoException("", error);
  }
}

void File::seek(std::int64_t offset, int origin) {
  std::FILE* stream = openStream("Attempting to seek() in an unopened file");
  if (fseeko64(stream, offset, origin) != 0) {
    const int error = errno;
    throw ErrnoException(quoted("Could not seek in file ", _impl->path), error);
  }
}

std::uint64_t File::tell() const {
  std::FILE* stream = openStream("Attempting to tell() in an unopened file");
  const off64_t position = ftello64(stream);
  if (position == -1) {
    const int error = errno;
    throw ErrnoException(quoted("Query ftell() failed for file ", _impl->path), error);
  }
  return static_cast<std::uint64_t>(position);
}

std::uint64_t File::size() {
  std::uint64_t position = 0;
  try {
    position = tell();
  } catch (const Exception&) {
    return UINT64_MAX;
  }
  std::uint64_t length = 0;
  try {
    seek(0, SEEK_END);
    length = tell();
  } catch (const Exception&) {
    seek(static_cast<std::int64_t>(position));
    throw;
  }
  seek(static_cast<std::int64_t>(position));
  return length;
}

bool File::eof() const {
  return std::feof(openStream("Calling eof() against an unopened file.")) != 0;
}

void File::rewind() { std::rewind(openStream("Attempting to rewind() an unopened file")); }

void File::checkReadable(std::size_t count) const {
  if (count == 0) throw Exception("rawRead must take a non-empty buffer");
  openStream("Attempting to read from an unopened file");
}

std::size_t File::readItems(void* data, std::size_t itemSize, std::size_t count) {
  std::FILE* stream = _impl->stream;
  const std::size_t read = std::fread(data, itemSize, count, stream);
  if (std::ferror(stream) != 0) {
    const int error = errno;
    throw ErrnoException("", error);
  }
  return read;
}

std::size_t File::writeItems(const void* data, std::size_t itemSize, std::size_t count) {
  if (count == 0) return 0;
  return std::fwrite(data, itemSize, count, openStream("Attempting to write to an unopened file"));
}

void File::failShortWrite(std::size_t written, std::size_t requested,
                          std::string_view typeName) const {
  const int error = errno;
  std::string message = "Wrote " + std::to_string(written) + " instead of " +
                        std::to_string(requested) + " objects of type ";
  message += typeName;
  throw ErrnoException(message + quoted(" to file ", _impl->path), error);
}

int File::descriptor() const {
  return fileno(openStream("Attempting to use the descriptor of an unopened file"));
}

FileStatus File::status() const {
  struct stat64 status;
  if (fstat64(descriptor(), &status) != 0) {
    const int error = errno;
    throw ErrnoException(quoted("Could not examine file ", _impl->path), error);
  }
  return describe(status);
}

void File::lock(Lock kind) {
  const int fd = descriptor();
  int result;
  do {
    result = flock(fd, kind == Lock::exclusive ? LOCK_EX : LOCK_SH);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    throw ErrnoException(quoted("Could not lock file ", _impl->path), error);
  }
}

void File::cutBack(std::uint64_t length) {
  std::FILE* stream = openStream("Attempting to truncate an unopened file");
  // Bytes still in the buffer belong past the cut; writing them later would
  // leave a hole or resurrect a torn entry.
  __fpurge(stream);
  std::clearerr(stream);
  if (ftruncate64(fileno(stream), static_cast<off64_t>(length)) != 0) {
    const int error = errno;
    throw ErrnoException(quoted("Could not truncate file ", _impl->path), error);
  }
  // After ftruncate the stream's idea of its position is stale until it seeks.
  seek(static_cast<std::int64_t>(length));
}

void File::setBuffer(std::size_t size) {
  std::FILE* stream = openStream("Attempting to set the buffer of an unopened file");
  std::unique_ptr<char[]> buffer;
  if (size != 0) buffer = std::make_unique_for_overwrite<char[]>(size + pageSize);
  char* const start = size == 0 ? nullptr : pageBoundary(buffer.get());
  if (setvbuf(stream, start, size == 0 ? _IONBF : _IOFBF, size) != 0) {
    const int error = errno;
    throw ErrnoException(quoted("Could not set the buffer of file ", _impl->path), error);
  }
  _impl->buffer = std::move(buffer);
}

std::uint64_t File::copyFrom(File& source, std::uint64_t from, std::uint64_t count,
                             std::uint64_t to, std::span<char> buffer) {
  flush();
  const int in = source.descriptor();
  const int out = descriptor();
  const auto fail = [&](int error) {
    throw ErrnoException(
        quoted("Could not copy file ", source.path()) + quoted(" to file ", _impl->path), error);
  };
  std::uint64_t copied = 0;
  // The kernel copies fast only between offsets that lie alike within a page:
  // otherwise its copy of 1 GiB took half as long again or more.
  if (from % pageSize == to % pageSize) {
    // Explicit offsets leave both descriptors where their streams expect them.
    auto inOffset = static_cast<off64_t>(from);
    auto outOffset = static_cast<off64_t>(to);
    constexpr std::uint64_t most = std::uint64_t{1} << 30;
    while (copied < count) {
      const std::uint64_t want = std::min(most, count - copied);
      const ssize_t done = copy_file_range(in, &inOffset, out, &outOffset, want, 0);
      if (done > 0) {
        copied += static_cast<std::uint64_t>(done);
        continue;
      }
      if (done == 0 || kernelDeclines(errno)) break;
      if (errno != EINTR) fail(errno);
    }
  }
  // The rest goes through the buffer; each chunk is read to a place that
  // makes both the kernel's copy into the buffer and its copy out of it fast.
  char* const page = pageBoundary(buffer.data());
  const std::size_t chunk =
      (buffer.size() - static_cast<std::size_t>(page - buffer.data()) - pageSize) / pageSize *
      pageSize;
  while (copied < count) {
    const std::uint64_t inAt = from + copied;
    const std::uint64_t outAt = to + copied;
    char* const place = page + inAt % cacheLine + fastShift(outAt - inAt);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, count - copied));
    const ssize_t got = pread64(in, place, want, static_cast<off64_t>(inAt));
    if (got == 0) break;
    if (got < 0) {
      if (errno != EINTR) fail(errno);
      continue;
    }
    for (std::size_t written = 0; written < static_cast<std::size_t>(got);) {
      const ssize_t put = pwrite64(out, place + written, static_cast<std::size_t>(got) - written,
                                   static_cast<off64_t>(outAt + written));
      if (put <= 0) {
        if (put < 0 && errno == EINTR) continue;
        fail(put < 0 ? errno : ENOSPC);
      }
      written += static_cast<std::size_t>(put);
      copied += static_cast<std::uint64_t>(put);
    }
  }
  source.seek(static_cast<std::int64_t>(from + copied));
  seek(static_cast<std::int64_t>(to + copied));
  return copied;
}

char* pageBoundary(char* at) {
  const auto address = reinterpret_cast<std::uintptr_t>(at);
  return at + (pageSize - address % pageSize) % pageSize;
}

std::size_t fastShift(std::uint64_t shift) {
  const std::size_t within = shift % cacheLine;
  return within > 0 && within < cacheLine / 2 ? within + cacheLine / 2 : 0;
}

std::optional<FileStatus> statusOf(const std::string& path) {
  struct stat64 status;
  if (stat64(path.c_str(), &status) != 0) return std::nullopt;
  return describe(status);
}

bool isFile(const std::string& path) {
  struct stat64 status;
  if (stat64(path.c_str(), &status) != 0) {
    const int error = errno;
    throw FileException(path, error);
  }
  return (status.st_mode & S_IFMT) == S_IFREG;
}

}  // namespace vek
