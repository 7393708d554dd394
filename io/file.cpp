#include "io/file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio_ext.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>
#include <utility>

#include "io/descriptor.h"
#include "io/system.h"

namespace vek {

struct File::Impl {
  std::FILE* stream = nullptr;  // null once the stream has been closed
  std::uint32_t refCount = 0;   // how many handles link to this record
  std::string path;             // as given at opening; emptied at close
  // The stream's buffer once `setBuffer` gave it one; freed after the close.
  std::unique_ptr<char, decltype(&std::free)> buffer{nullptr, &std::free};
};

namespace {

std::string quoted(std::string_view before, std::string_view path) {
  return std::string(before) + vek::quoted(path);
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

FileStatus describe(const struct stat64& status) {
  FileStatus described;
  described.device = status.st_dev;
  described.inode = status.st_ino;
  described.size = static_cast<std::uint64_t>(status.st_size);
  described.modified = status.st_mtim;
  described.regular = S_ISREG(status.st_mode);
  return described;
}

std::string openFailure(std::string_view path, std::string_view mode) {
  return quoted("Cannot open file ", path) + quoted(" in mode ", mode);
}

// Opens `path` as the stdio `mode` would, with the further `open` flags
// `extraFlags`, above the standard streams' descriptors; raises the failure
// that names the path and the mode. `File` and `Source` both open here, so
// that they fail in the same words from the same place.
Descriptor openDescriptor(const std::string& path, std::string_view mode, int extraFlags,
                          Source::Links links = Source::Links::any) {
  const int flags = openFlags(mode);
  if (flags == -1) throw ErrnoException(openFailure(path, mode), EINVAL);
  const auto openIt = [&]() -> int {
    if (links == Source::Links::noMagic) {
      open_how how{};
      how.flags = static_cast<decltype(how.flags)>(flags | extraFlags | O_CLOEXEC);
      how.resolve = RESOLVE_NO_MAGICLINKS;
      const long fd = syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
      // A kernel without openat2 opens as ever; callers look at the path too.
      if (fd != -1 || errno != ENOSYS) return static_cast<int>(fd);
    }
    return open64(path.c_str(), flags | extraFlags | O_CLOEXEC, 0666);
  };
  Descriptor opened(awayFromStandard(retryInterrupted(openIt)));
  if (opened.get() == -1) raiseErrno(openFailure(path, mode));
  return opened;
}

FileStatus statusOfDescriptor(int fd, std::string_view path) {
  struct stat64 status;
  if (fstat64(fd, &status) != 0) raiseErrno(quoted("Could not examine file ", path));
  return describe(status);
}

}  // namespace

File::File(std::string_view path, std::string_view mode) : File(path, mode, 0) {}

File::File(std::string_view path, std::string_view mode, int extraFlags) {
  const std::string pathText(path);
  const std::string modeText(mode);
  Descriptor opened = openDescriptor(pathText, mode, extraFlags);
  std::FILE* stream = fdopen(opened.get(), modeText.c_str());
  if (stream == nullptr) raiseErrno(openFailure(path, mode));
  opened.release();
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

// Closes the record's stream and empties the record, then raises the close
// failure if there was one: the platform releases the stream whether or not
// fclose succeeds, so it is never closed twice.
void File::closeStream(Impl& impl) {
  const int result = std::fclose(impl.stream);
  const int error = errno;
  impl.stream = nullptr;
  // Only now: fclose may still write out what the buffer holds.
  impl.buffer.reset();
  std::string path = std::exchange(impl.path, std::string());
  if (result != 0) throw ErrnoException(quoted("Could not close file ", path), error);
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

bool File::isOpen() const noexcept { return _impl != nullptr && _impl->stream != nullptr; }

std::string_view File::path() const noexcept {
  return _impl != nullptr ? std::string_view(_impl->path) : std::string_view();
}

std::FILE* File::streamOrRaise(const char* unopenedFailure) const {
  if (!isOpen()) throw Exception(unopenedFailure);
  return _impl->stream;
}

void File::flush() {
  if (std::fflush(streamOrRaise("Calling fflush() on an unopened file")) != 0) raiseErrno("");
}

void File::seek(std::int64_t offset, int origin) {
  std::FILE* stream = streamOrRaise("Attempting to seek() in an unopened file");
  if (fseeko64(stream, offset, origin) != 0) {
    raiseErrno(quoted("Could not seek in file ", _impl->path));
  }
}

std::uint64_t File::tell() const {
  const off64_t position = ftello64(streamOrRaise("Attempting to tell() in an unopened file"));
  if (position == -1) raiseErrno(quoted("Query ftell() failed for file ", _impl->path));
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
  return std::feof(streamOrRaise("Calling eof() against an unopened file.")) != 0;
}

void File::rewind() { std::rewind(streamOrRaise("Attempting to rewind() an unopened file")); }

void File::checkReadable(std::size_t count) const {
  if (count == 0) throw Exception("rawRead must take a non-empty buffer");
  streamOrRaise("Attempting to read from an unopened file");
}

std::size_t File::readItems(void* data, std::size_t itemSize, std::size_t count) {
  std::FILE* stream = _impl->stream;
  const std::size_t read = std::fread(data, itemSize, count, stream);
  if (std::ferror(stream) != 0) raiseErrno("");
  return read;
}

std::size_t File::writeItems(const void* data, std::size_t itemSize, std::size_t count) {
  if (count == 0) return 0;
  return std::fwrite(data, itemSize, count,
                     streamOrRaise("Attempting to write to an unopened file"));
}

void File::failShortWrite(std::size_t written, std::size_t requested,
                          std::string_view typeName) const {
  std::string message = "Wrote " + std::to_string(written) + " instead of " +
                        std::to_string(requested) + " objects of type ";
  message += typeName;
  raiseErrno(message + quoted(" to file ", _impl->path));
}

void File::writeAt(std::uint64_t offset, std::initializer_list<std::span<const char>> pieces) {
  const int fd = descriptor();
  // What the stream read ahead may be what these bytes replace: a flush
  // drops it, and makes the next seek ask the file rather than the buffer.
  if (std::fflush(_impl->stream) != 0) raiseErrno(quoted("Could not flush file ", _impl->path));
  std::size_t total = 0;
  for (const auto& piece : pieces) total += piece.size();
  std::size_t written = 0;
  for (const auto& piece : pieces) {
    for (std::size_t done = 0; done < piece.size();) {
      const ssize_t put = retryInterrupted([&] {
        return pwrite64(fd, piece.data() + done, piece.size() - done,
                        static_cast<off64_t>(offset + written));
      });
      if (put <= 0) {
        if (put == 0) errno = ENOSPC;
        failShortWrite(written, total, "char");
      }
      done += static_cast<std::size_t>(put);
      written += static_cast<std::size_t>(put);
    }
  }
}

std::size_t File::unwritten() const {
  return __fpending(streamOrRaise("Attempting to query an unopened file"));
}

int File::descriptor() const {
  return fileno(streamOrRaise("Attempting to use the descriptor of an unopened file"));
}

FileStatus File::status() const { return statusOfDescriptor(descriptor(), _impl->path); }

Source::Source(std::string_view path, int extraFlags) : Source(path, extraFlags, Links::any) {}

Source::Source(std::string_view path, int extraFlags, Links links)
    : _path(path), _descriptor(openDescriptor(_path, "rb", extraFlags, links)) {}

FileStatus Source::status() const { return statusOfDescriptor(_descriptor.get(), _path); }

std::span<char> Source::read(std::span<char> buffer) {
  const ssize_t got = readFullyAt(_descriptor.get(), _position, buffer);
  if (got < 0) raiseErrno("");
  _position += static_cast<std::uint64_t>(got);
  return buffer.first(static_cast<std::size_t>(got));
}

void Source::close() {
  const int fd = _descriptor.release();
  if (fd >= 0 && ::close(fd) != 0) raiseErrno(quoted("Could not close file ", _path));
}

void File::lock(Lock kind, const std::function<void()>& waiting) {
  const int fd = descriptor();
  const int operation = kind == Lock::exclusive ? LOCK_EX : LOCK_SH;
  const auto fail = [&] { raiseErrno(quoted("Could not lock file ", _impl->path)); };
  // Tried without waiting for a second first, so that a run held up by
  // another can say so once, then waits as long as it takes.
  const auto start = std::chrono::steady_clock::now();
  while (waiting && std::chrono::steady_clock::now() - start < std::chrono::seconds(1)) {
    if (retryInterrupted([&] { return flock(fd, operation | LOCK_NB); }) == 0) return;
    if (errno != EWOULDBLOCK) fail();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (waiting) waiting();
  if (retryInterrupted([&] { return flock(fd, operation); }) != 0) fail();
}

void File::cutBack(std::uint64_t length) {
  std::FILE* stream = streamOrRaise("Attempting to truncate an unopened file");
  // Bytes still in the buffer belong past the cut; writing them later would
  // leave a hole or resurrect a torn entry.
  __fpurge(stream);
  std::clearerr(stream);
  // With nothing left to write, the flush only makes the stream forget what
  // it read ahead, which the cut may remove.
  std::fflush(stream);
  if (ftruncate64(fileno(stream), static_cast<off64_t>(length)) != 0) {
    raiseErrno(quoted("Could not truncate file ", _impl->path));
  }
  // After ftruncate the stream's idea of its position is stale until it seeks.
  seek(static_cast<std::int64_t>(length));
}

void File::syncData() {
  std::FILE* stream = streamOrRaise("Attempting to sync an unopened file");
  if (std::fflush(stream) != 0) raiseErrno(quoted("Could not flush file ", _impl->path));
  if (retryInterrupted([&] { return fdatasync(fileno(stream)); }) != 0) {
    raiseErrno(quoted("Could not sync file ", _impl->path));
  }
}

void File::setBuffer(std::size_t size) {
  std::FILE* stream = streamOrRaise("Attempting to set the buffer of an unopened file");
  decltype(Impl::buffer) buffer{nullptr, &std::free};
  if (size != 0) {
    buffer.reset(static_cast<char*>(
        std::aligned_alloc(pageSize, (size + pageSize - 1) / pageSize * pageSize)));
    if (!buffer) throw std::bad_alloc();
  }
  if (setvbuf(stream, buffer.get(), size == 0 ? _IONBF : _IOFBF, size) != 0) {
    raiseErrno(quoted("Could not set the buffer of file ", _impl->path));
  }
  _impl->buffer = std::move(buffer);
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

bool isDirectory(const std::string& path) noexcept {
  struct stat64 status;
  return stat64(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

void writeDiagnostic(std::string_view program, std::string_view message) {
  std::string line(program);
  line += ": ";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void guardStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = open("/dev/null", O_RDONLY);
    if (opened != fd && opened != -1) ::close(opened);
  }
}

}  // namespace vek
