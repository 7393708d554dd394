// Copies between the descriptors of two files at the speed of the page cache:
// inside the kernel where it can, through one placed buffer otherwise, and
// only the stretches that hold data, so that a sparse file stays sparse; and
// the same moves of a file's bytes to a pipe or a terminal, or only through
// the buffer, to learn that they read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "io/exception.h"
#include "io/file.h"

namespace vek {

// The buffer for the bytes that the kernel does not copy itself, and the rule
// for where in it bytes are put. Allocated once and kept, so that no copy
// pays for an allocation.
class CopyBuffer {
 public:
  // Bytes moved per read or write through the buffer: 2 MiB copied 1 GiB a
  // few percent faster than 1 MiB.
  static constexpr std::size_t chunkSize = std::size_t{2} << 20;

  CopyBuffer();

  // `size` bytes of the buffer (at most `chunkSize`), placed so that copying
  // them on to a place `shift` bytes further into a cache line runs at full
  // speed, as it does behind `shift` bytes of header in a page-aligned buffer.
  std::span<char> placed(std::size_t size, std::uint64_t shift);

  // Flushes `target`, then copies at most `count` bytes of `source` from
  // offset `from` to `target` at offset `to`; fewer only when the source ends
  // first. Holes of the source past the target's end stay holes in the target
  // where its file system has them, and read as zeros either way: the copy
  // writes only the source's data and extends the target over a hole at the
  // end. Both streams are then positioned just after the bytes copied.
  // Answers how many bytes were copied, holes included. A failed read or
  // write raises "Could not copy file `{source}' to file `{target}'
  // ({error})", with part of the bytes perhaps written; a read of the source
  // that fails through the buffer raises it as ReadException.
  std::uint64_t copy(File& source, std::uint64_t from, std::uint64_t count, File& target,
                     std::uint64_t to);
  // The same copy from a source read through its descriptor, which keeps no
  // position of its own to move.
  std::uint64_t copy(const Source& source, std::uint64_t from, std::uint64_t count, File& target,
                     std::uint64_t to);

  // Copies at most `count` bytes from descriptor `in` at offset `from` to
  // descriptor `out` at offset `to`, by explicit offsets, so that neither
  // descriptor's offset moves: inside the kernel where both offsets lie alike
  // within a page or the copy is small, through the buffer otherwise. Holes
  // of a copy larger than a small one stay holes, as `copy` leaves them.
  // Answers how many bytes were copied, fewer only when `in` ends first. A
  // failed write raises "{writeFailure} ({error})" as ErrnoException, with
  // part of the bytes perhaps written; a failed read of `in` raises
  // "{readFailure} at offset {offset} ({error})" as ReadException. When
  // the kernel's own copy fails (other than by declining), the rest of that
  // stretch is copied again through the buffer, whose separate read and write
  // tell which side failed.
  std::uint64_t copyDescriptors(int in, std::uint64_t from, std::uint64_t count, int out,
                                std::uint64_t to, std::string_view writeFailure,
                                std::string_view readFailure);

  // Sends at most `count` bytes from descriptor `in` at offset `from` to
  // descriptor `out` at its own position, as a write would: a pipe or a
  // terminal takes them as well as a file does. `in`'s offset does not move.
  // Inside the kernel where it can, through the buffer otherwise, or for the
  // rest where the kernel's copy declines or fails. Answers how many bytes
  // were sent, fewer only when `in` ends first. Fails as `copyDescriptors`
  // does, the bytes read before a failed read written first.
  std::uint64_t send(int in, std::uint64_t from, std::uint64_t count, int out,
                     std::string_view writeFailure, std::string_view readFailure);

  // Reads at most `count` bytes from descriptor `in` at offset `from` through
  // the buffer and keeps none of them: it learns only that they read. Of a
  // range larger than a small one, only the stretches of data are read where
  // the file system tells them from holes, in which nothing can fail to read;
  // `in`'s offset is then put back. Answers how many bytes of the range the
  // file holds, holes included, fewer only when it ends first. A failed read
  // raises ReadException "{readFailure} at offset {offset} ({error})".
  std::uint64_t readThrough(int in, std::uint64_t from, std::uint64_t count,
                            std::string_view readFailure);

 private:
  // How a copy words its failures: `write` for a failed write (and for a
  // failed kernel copy that is not redone), `read` for a failed read of the
  // source at an offset. With `redoKernelFailures`, a failed kernel copy is
  // redone through the buffer instead of raised.
  struct Failures {
    std::function<std::string()> write;
    std::function<std::string(std::uint64_t offset)> read;
    bool redoKernelFailures = false;
  };

  // The copy of both `copy` forms, from descriptor `in` of the file
  // `sourcePath`; leaves `target` positioned after the bytes copied.
  std::uint64_t copyToStream(int in, std::string_view sourcePath, std::uint64_t from,
                             std::uint64_t count, File& target, std::uint64_t to);

  // The failures of a copy between bare descriptors, worded as
  // `copyDescriptors` says; the texts must outlive the copy.
  static Failures describedBy(std::string_view writeFailure, std::string_view readFailure);

  // The copy of `copy` and `copyDescriptors`: only the source's data are
  // written, each stretch by `copyData`; a hole at the end extends `out`.
  std::uint64_t copyHoled(int in, std::uint64_t from, std::uint64_t count, int out,
                          std::uint64_t to, bool kernelCopies, std::size_t chunk,
                          const Failures& failures);

  // Copies one stretch of data from `in` to `out` as `copy` does, inside the
  // kernel while `kernelCopies` (cleared when the kernel declines), through
  // the buffer otherwise, `chunk` bytes (at most `chunkSize`) at a time;
  // answers how many bytes were copied. A failure raises as `failures` says.
  std::uint64_t copyData(int in, std::uint64_t from, std::uint64_t count, int out, std::uint64_t to,
                         bool& kernelCopies, std::size_t chunk, const Failures& failures);

  // Moves at most `count` bytes from `in` at offset `from` through the buffer,
  // `chunk` bytes (at most `chunkSize`) at a time: to `out` at offset `to`,
  // to `out` at its own position without `to`, or nowhere when `out` is -1.
  // Answers how many bytes were moved, fewer only when `in` ends first. A
  // failure raises as `failures` says, once the bytes read before it are
  // written.
  std::uint64_t throughBuffer(int in, std::uint64_t from, std::uint64_t count, int out,
                              std::optional<std::uint64_t> to, std::size_t chunk,
                              const Failures& failures);

  struct Free {
    void operator()(char* memory) const noexcept { std::free(memory); }
  };
  std::unique_ptr<char, Free> _storage;
};

}  // namespace vek
