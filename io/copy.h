// Copies between the descriptors of two files at the speed of the page cache:
// inside the kernel where it can, through one placed buffer otherwise, and
// only the stretches that hold data, so that a sparse file stays sparse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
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

  struct Free {
    void operator()(char* memory) const noexcept { std::free(memory); }
  };
  std::unique_ptr<char, Free> _storage;
};

}  // namespace vek
