// The archive: one file of named entries, and the object that opens,
// verifies, indexes and extends it.
//
// File format (all integers little-endian, nothing between the fields):
//
//   offset 0   3 bytes          signature "vek"
//   offset 3   entries, back to back, to the end of the file:
//
//     +0       4 bytes          nameLength  unsigned: bytes in the name
//     +4       8 bytes          dataSize    unsigned: bytes in the data area
//     +12      nameLength       name        the path as given, no terminator
//     +12+n    dataSize         data        the file's bytes, stored raw
//
// There is no count, directory or trailer: entries are found by walking the
// file from offset 3. An entry's data offset is the offset just past its name.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "io/file.h"

namespace vek {

// The 12-byte record that opens every entry.
struct FileEntry {
  std::uint32_t nameLength = 0;
  std::uint64_t dataSize = 0;
};

template <>
struct ItemTraits<FileEntry> {
  static constexpr std::size_t storedSize = 4 + 8;
  static constexpr std::string_view typeName = "FileEntry";
  static void encode(const FileEntry& entry, unsigned char* out);
  static FileEntry decode(const unsigned char* in);
};
static_assert(ItemTraits<FileEntry>::storedSize == 12);

enum class Operation {
  readWrite = 0,  // "r+b": the file must exist; it is neither created nor truncated
  readOnly = 1,   // "rb"
};

// One open, indexed archive. Not copyable: it owns the archive's stream and
// holds a lock on it (exclusive for `readWrite`, shared for `readOnly`) from
// construction until `close`.
class Archive {
 public:
  // Opens and locks `path`, signs an empty file, verifies the signature and
  // indexes the entries. Raises an `Exception` for a file that is not an
  // archive, and the file layer's failures.
  Archive(std::string_view path, Operation operation);
  // Flushes and closes the stream if `close` has not; a failure there is
  // dropped, so callers that must know call `close` first.
  virtual ~Archive() noexcept;
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;

  // Writes the signature into an empty file when `create` is set; answers
  // whether the file begins with the signature.
  virtual bool checkSign(bool create);
  // Verifies the signature and rebuilds the index; false when the file is
  // not an archive, with the index untouched.
  virtual bool index();
  // Appends an entry holding the bytes of the file `name` unless the index
  // holds that name already (false) or the file is the archive itself (false,
  // with a warning on standard error). A failed append is cut back.
  virtual bool addFile(const std::string& name);
  // Writes the data area of entry `name` to the file `destination`, created
  // or truncated; false when the index does not hold `name`.
  virtual bool extractFile(const std::string& name, const std::string& destination);
  // Writes "\t\tlist [{name}] = {data offset};" for every indexed entry.
  virtual void list();

  // Flushes, then closes the stream; the stream is closed even if the flush
  // fails. Does nothing the second time.
  void close();

 private:
  // An entry whose data area the walk found running past the end of the
  // file, or too large to skip; cut off by the first append.
  struct CutEntry {
    std::string name;
    std::optional<std::uint64_t> previousOffset;  // an earlier whole entry of that name
  };

  void repairTail();
  std::uint64_t append(const std::string& name, File& source, std::uint64_t sourceSize);

  static constexpr std::array<char, 3> _archiveSign{'v', 'e', 'k'};

  File _archive;
  std::map<std::string, std::uint64_t> _index;
  // Where the last whole entry ends, and whether the walk stopped before the
  // end of the file; then the first append cuts the file back to `_end`.
  std::uint64_t _end = 0;
  bool _tornTail = false;
  std::optional<CutEntry> _cutEntry;
  // Whether the stream stands at `_end`, as a successful append leaves it,
  // so that the next append needs no seek.
  bool _atEnd = false;
  // Allocated at the first append and kept, so no entry pays for it.
  std::unique_ptr<char[]> _copyBuffer;
  dev_t _device = 0;
  ino_t _inode = 0;
};

}  // namespace vek
