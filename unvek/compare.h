// unvek --compare: whether each file that extraction would make below the
// target directory holds what its entry holds. Entries are taken as the walk
// meets them, the last whole one of each name (what extraction leaves), and
// compared once the walk is over, in the order of those entries.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "unvek/extract.h"

namespace vek {

class Compare {
 public:
  // Compares with the files below `target`; with `verbose`, names each
  // entry as it is compared.
  Compare(Target& target, ArchiveReader readArchive, Writer show, Writer tell, bool verbose);

  // Takes the entry `name`, whose data are the `size` bytes at `dataOffset`,
  // in place of any earlier one of that name.
  void take(const std::string& name, std::uint64_t dataOffset, std::uint64_t size);
  // Compares the entries taken: "{name}: {how}" on standard output for each
  // that differs, a diagnostic for each that cannot be compared, then
  // "{n} entries compared, {m} differ".
  void finish();
  // How many entries differ, or could not be compared.
  std::uint64_t differing() const noexcept { return _differing; }

 private:
  void compareEntry(const std::string& name, std::uint64_t from, std::uint64_t count);
  // The first offset at which the `count` bytes of the archive from `from`
  // and those of `file` differ, or `count` when none does.
  std::uint64_t firstDifference(std::uint64_t from, std::uint64_t count, int file);
  void difference(const std::string& name, const std::string& what);

  Target& _target;
  ArchiveReader _readArchive;
  Writer _show;
  Writer _tell;
  bool _verbose;
  // The last whole entry of each name: its data offset and size.
  std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> _toCompare;
  std::vector<char> _archiveChunk;
  std::vector<char> _fileChunk;
  std::uint64_t _compared = 0;
  std::uint64_t _differing = 0;
};

}  // namespace vek
