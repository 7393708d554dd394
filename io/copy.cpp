#include "io/copy.h"

#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <string>

#include "io/system.h"

namespace vek {

namespace {

// The unit in which the processor moves memory.
constexpr std::size_t cacheLine = 64;
// A chunk begins less than two cache lines into the buffer; one page of room
// holds that with plenty to spare.
constexpr std::size_t storageSize = CopyBuffer::chunkSize + pageSize;
static_assert(2 * cacheLine <= pageSize);

// Errors with which the kernel declines to copy between two files itself
// (another file system, a kind of file it cannot copy): the bytes then go
// through the buffer instead. Any other error is a failure of the copy.
bool kernelDeclines(int error) {
  return error == EXDEV || error == EINVAL || error == EOPNOTSUPP || error == ENOSYS ||
         error == EBADF || error == EPERM || error == ETXTBSY;
}

// On the AMD EPYC these copies were measured on, memory moved at a third of
// its speed, in the kernel and in memmove alike, when the destination lay 1 to
// 31 bytes further into a 64-byte line than the source (a 1 GiB copy took
// 0.52-0.69 s so, 0.35-0.38 s placed). For bytes that must move `shift`
// bytes further within a line over two copies, answers the shift of the
// first so that neither copy is such a one.
std::size_t fastShift(std::uint64_t shift) {
  const std::size_t within = shift % cacheLine;
  return within > 0 && within < cacheLine / 2 ? within + cacheLine / 2 : 0;
}

std::string copyFailure(std::string_view source, std::string_view target) {
  return "Could not copy file " + quoted(source) + " to file " + quoted(target);
}

// Puts a descriptor's offset back when it goes: the search for data with
// SEEK_DATA moves it, and a stream on the descriptor reads on from it.
class OffsetKeeper {
 public:
  explicit OffsetKeeper(int fd) : _fd(fd), _offset(lseek64(fd, 0, SEEK_CUR)) {}
  ~OffsetKeeper() {
    if (_offset != -1) lseek64(_fd, _offset, SEEK_SET);
  }
  OffsetKeeper(const OffsetKeeper&) = delete;
  OffsetKeeper& operator=(const OffsetKeeper&) = delete;

 private:
  int _fd;
  off64_t _offset;
};

// Copies up to this size go to the kernel whatever their offsets: one call
// instead of a read and a write.
constexpr std::uint64_t smallCopy = std::uint64_t{64} << 10;
// The chunk of a copy between two descriptors, into a file that is new. On
// Linux 6.18 (ext4), 1 GiB took 1.26-1.56 s in chunks of 2 MiB, 0.81-0.86 s
// in chunks a page shorter and 0.37-0.42 s in chunks of 1 MiB less a page
// (cp: 0.31-0.39 s): the page cache of the new file takes smaller pieces of
// memory for writes that are smaller and do not start on a MiB.
constexpr std::size_t descriptorChunk = CopyBuffer::chunkSize / 2 - pageSize;

}  // namespace

CopyBuffer::CopyBuffer() : _storage(static_cast<char*>(std::aligned_alloc(pageSize, storageSize))) {
  if (!_storage) throw std::bad_alloc();
}

std::span<char> CopyBuffer::placed(std::size_t size, std::uint64_t shift) {
  return {_storage.get() + fastShift(shift), std::min(size, chunkSize)};
}

std::uint64_t CopyBuffer::copy(File& source, std::uint64_t from, std::uint64_t count, File& target,
                               std::uint64_t to) {
  const std::uint64_t copied =
      copyToStream(source.descriptor(), source.path(), from, count, target, to);
  source.seek(static_cast<std::int64_t>(from + copied));
  return copied;
}

std::uint64_t CopyBuffer::copy(const Source& source, std::uint64_t from, std::uint64_t count,
                               File& target, std::uint64_t to) {
  return copyToStream(source.descriptor(), source.path(), from, count, target, to);
}

std::uint64_t CopyBuffer::copyToStream(int in, std::string_view sourcePath, std::uint64_t from,
                                       std::uint64_t count, File& target, std::uint64_t to) {
  target.flush();
  // One message for either side: it names both files.
  const auto describe = [&] { return copyFailure(sourcePath, target.path()); };
  const Failures failures{describe, [&](std::uint64_t) { return describe(); }};
  const std::uint64_t copied = copyHoled(in, from, count, target.descriptor(), to,
                                         from % pageSize == to % pageSize, chunkSize, failures);
  target.seek(static_cast<std::int64_t>(to + copied));
  return copied;
}

CopyBuffer::Failures CopyBuffer::describedBy(std::string_view writeFailure,
                                             std::string_view readFailure) {
  return {[writeFailure] { return std::string(writeFailure); },
          [readFailure](std::uint64_t offset) {
            return std::string(readFailure) + " at offset " + std::to_string(offset);
          },
          true};
}

std::uint64_t CopyBuffer::copyDescriptors(int in, std::uint64_t from, std::uint64_t count, int out,
                                          std::uint64_t to, std::string_view writeFailure,
                                          std::string_view readFailure) {
  const Failures failures = describedBy(writeFailure, readFailure);
  bool kernelCopies = from % pageSize == to % pageSize || count <= smallCopy;
  // A small copy holds no hole worth the calls that look for one.
  if (count <= smallCopy) {
    return copyData(in, from, count, out, to, kernelCopies, descriptorChunk, failures);
  }
  return copyHoled(in, from, count, out, to, kernelCopies, descriptorChunk, failures);
}

std::uint64_t CopyBuffer::send(int in, std::uint64_t from, std::uint64_t count, int out,
                               std::string_view writeFailure, std::string_view readFailure) {
  auto offset = static_cast<off64_t>(from);
  const auto end = static_cast<off64_t>(from + count);
  // sendfile reaches pipes, terminals and files alike. Where it declines or
  // fails, the rest goes through the buffer, whose separate read and write
  // tell a failure of `in` from one of `out`.
  while (offset < end) {
    const auto want = static_cast<std::size_t>(std::min<off64_t>(end - offset, 1 << 30));
    if (retryInterrupted([&] { return sendfile64(out, in, &offset, want); }) <= 0) break;
  }
  const auto sent = static_cast<std::uint64_t>(offset) - from;
  return sent + throughBuffer(in, from + sent, count - sent, out, std::nullopt, chunkSize,
                              describedBy(writeFailure, readFailure));
}

std::uint64_t CopyBuffer::readThrough(int in, std::uint64_t from, std::uint64_t count,
                                      std::string_view readFailure) {
  const Failures failures = describedBy({}, readFailure);
  // A small range holds no hole worth the calls that look for one.
  if (count <= smallCopy) {
    return throughBuffer(in, from, count, -1, std::nullopt, chunkSize, failures);
  }
  const OffsetKeeper keeper(in);
  const std::uint64_t end = from + count;
  std::uint64_t at = from;
  while (at < end) {
    // A hole reads as zeros: nothing in it can fail to read, so only the
    // stretches of data between holes are read.
    const off64_t data = lseek64(in, static_cast<off64_t>(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO) {
      // Holes only, to the end of the file, unless the file ends before the
      // range does.
      struct stat status {};
      if (fstat(in, &status) == 0 && static_cast<std::uint64_t>(status.st_size) < end) {
        return std::max(at, static_cast<std::uint64_t>(status.st_size)) - from;
      }
      return count;
    }
    std::uint64_t stop = end;
    if (data >= 0) {
      at = static_cast<std::uint64_t>(data);
      if (at >= end) return count;
      const off64_t hole = lseek64(in, data, SEEK_HOLE);
      if (hole >= 0) stop = std::min(end, static_cast<std::uint64_t>(hole));
    }
    // A file system that cannot tell holes from data has all of it read.
    const std::uint64_t done =
        throughBuffer(in, at, stop - at, -1, std::nullopt, chunkSize, failures);
    if (done < stop - at) return at + done - from;
    at = stop;
  }
  return count;
}

std::uint64_t CopyBuffer::copyHoled(int in, std::uint64_t from, std::uint64_t count, int out,
                                    std::uint64_t to, bool kernelCopies, std::size_t chunk,
                                    const Failures& failures) {
  // The search for data moves `in`'s offset; it is put back however the copy
  // ends.
  const OffsetKeeper keeper(in);
  const auto fail = [&](int error) { throw ErrnoException(failures.write(), error); };
  const auto sizeOf = [&](int descriptor) {
    struct stat status {};
    if (fstat(descriptor, &status) != 0) fail(errno);
    return static_cast<std::uint64_t>(status.st_size);
  };
  // The end of what the source holds now; past it there is nothing to copy.
  const auto sourceEnd = [&] {
    const std::uint64_t size = sizeOf(in);
    return size > from ? from + std::min(count, size - from) : from;
  };
  std::uint64_t end = sourceEnd();
  // The target's bytes already present are overwritten even where the source
  // has a hole, so that they too read as zeros; past them a hole is left.
  const std::uint64_t targetSize = sizeOf(out);
  std::uint64_t reached = std::max(targetSize, to);
  const std::uint64_t overwritten =
      targetSize > to ? std::min(end, from + (targetSize - to)) : from;
  std::uint64_t at = from;
  while (at < end) {
    std::uint64_t dataStart = at;
    std::uint64_t dataEnd = end;
    if (at >= overwritten) {
      const off64_t data = lseek64(in, static_cast<off64_t>(at), SEEK_DATA);
      const off64_t hole = data < 0 ? data : lseek64(in, data, SEEK_HOLE);
      if (hole < 0 && errno == ENXIO) {
        // No data lies at or after `at`: a hole runs to the source's end,
        // which may have come closer since the copy began.
        end = std::max(at, std::min(end, sourceEnd()));
        break;
      }
      // A file system that cannot tell holes from data has all of it copied;
      // any other failure to look is one of reading the source.
      if (hole < 0 && errno != EINVAL) {
        const int error = errno;
        throw ReadException(failures.read(at), error, at);
      }
      if (hole >= 0) {
        dataStart = std::min(end, static_cast<std::uint64_t>(data));
        dataEnd = std::min(end, static_cast<std::uint64_t>(hole));
      }
    } else {
      dataEnd = overwritten;
    }
    if (dataStart == end) break;
    const std::uint64_t want = dataEnd - dataStart;
    const std::uint64_t done =
        copyData(in, dataStart, want, out, to + (dataStart - from), kernelCopies, chunk, failures);
    at = dataStart + done;
    reached = std::max(reached, to + (at - from));
    if (done < want) {
      end = at;  // the source ended early
      break;
    }
  }
  const std::uint64_t copied = end - from;
  // A hole at the end of the range is made by lengthening the target; only
  // lengthening, so that nothing the target held beyond the range is lost.
  if (to + copied > reached &&
      retryInterrupted([&] { return ftruncate64(out, static_cast<off64_t>(to + copied)); }) != 0) {
    fail(errno);
  }
  return copied;
}

std::uint64_t CopyBuffer::copyData(int in, std::uint64_t from, std::uint64_t count, int out,
                                   std::uint64_t to, bool& kernelCopies, std::size_t chunk,
                                   const Failures& failures) {
  const auto fail = [&](int error) { throw ErrnoException(failures.write(), error); };
  std::uint64_t copied = 0;
  // The kernel copies fast only between offsets that lie alike within a page:
  // otherwise its copy of 1 GiB took half as long again or more. It is asked
  // for one stretch of data at a time, as it might fill holes within a range.
  if (kernelCopies) {
    // Explicit offsets leave both descriptors where their streams expect them.
    auto inOffset = static_cast<off64_t>(from);
    auto outOffset = static_cast<off64_t>(to);
    constexpr std::uint64_t most = std::uint64_t{1} << 30;
    while (copied < count) {
      const ssize_t done = retryInterrupted([&] {
        return copy_file_range(in, &inOffset, out, &outOffset, std::min(most, count - copied), 0);
      });
      if (done == 0) break;
      if (done < 0 && kernelDeclines(errno)) {
        kernelCopies = false;
        break;
      }
      // The kernel's failure does not say which file failed; the buffer's
      // read and write below do, and a passing fault may not come back.
      if (done < 0 && failures.redoKernelFailures) break;
      if (done < 0) fail(errno);
      copied += static_cast<std::uint64_t>(done);
    }
  }
  // The rest goes through the buffer.
  return copied +
         throughBuffer(in, from + copied, count - copied, out, to + copied, chunk, failures);
}

std::uint64_t CopyBuffer::throughBuffer(int in, std::uint64_t from, std::uint64_t count, int out,
                                        std::optional<std::uint64_t> to, std::size_t chunk,
                                        const Failures& failures) {
  const auto fail = [&](int error) { throw ErrnoException(failures.write(), error); };
  // Each chunk is read to a place that makes both the kernel's copy into the
  // buffer and its copy out of it fast.
  const std::uint64_t shift = to ? *to - from : 0;
  std::uint64_t moved = 0;
  while (moved < count) {
    const std::uint64_t inAt = from + moved;
    char* const place = _storage.get() + inAt % cacheLine + fastShift(shift);
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, count - moved));
    const ssize_t got =
        retryInterrupted([&] { return pread64(in, place, want, static_cast<off64_t>(inAt)); });
    if (got == 0) break;
    if (got < 0) {
      const int error = errno;
      throw ReadException(failures.read(inAt), error, inAt);
    }
    const auto size = static_cast<std::size_t>(got);
    for (std::size_t written = 0; out >= 0 && written < size;) {
      const ssize_t put = retryInterrupted([&] {
        return to ? pwrite64(out, place + written, size - written,
                             static_cast<off64_t>(*to + moved + written))
                  : write(out, place + written, size - written);
      });
      if (put < 0) fail(errno);
      if (put == 0) fail(ENOSPC);
      written += static_cast<std::size_t>(put);
    }
    moved += size;
  }
  return moved;
}

}  // namespace vek
