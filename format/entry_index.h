// The index of an archive's entries by name, kept lean for archives of many
// millions of entries: the names stay in the archive, and the index keeps for
// each entry only where its data begin, the length of its name and a hash of
// it (12 bytes), found through a table of 4-byte slots. The hash is keyed
// afresh in every run, so that no archive can choose names whose slots collide.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vek {

class EntryIndex {
 public:
  // Reads into `into` the `length` bytes of the name that ends at `dataOffset`;
  // called only when a name's hash and length match those of another.
  using NameReader =
      std::function<void(std::uint64_t dataOffset, std::size_t length, std::string& into)>;

  // The key of the names' hash: 128 bits.
  using Key = std::array<std::uint64_t, 2>;

  // `source` names the file the names are read from, in the failure raised
  // when one reads back other than it was indexed. The key is drawn from the
  // system's random source.
  explicit EntryIndex(NameReader reader, std::string source = {});
  // With a chosen key, for tests that must know the slots.
  EntryIndex(NameReader reader, std::string source, const Key& key);

  // Makes `name` lead to `dataOffset`; answers where it led before, if anywhere.
  std::optional<std::uint64_t> assign(std::string_view name, std::uint64_t dataOffset);
  // As `assign`, for a walk of many entries: entries are taken in groups,
  // whose slots are fetched from memory before any of them is probed, so
  // that the walk waits for memory once a group rather than once an entry.
  // Every other call takes the group in first.
  void assignSoon(std::string_view name, std::uint64_t dataOffset);
  // Makes room for `entries` in all, so that assigning that many never
  // grows the table.
  void reserve(std::size_t entries);
  std::optional<std::uint64_t> find(std::string_view name);
  bool contains(std::string_view name) { return find(name).has_value(); }
  void erase(std::string_view name);
  void clear();

  // How many entries were ever assigned a place of their own; with
  // `forgetSince`, the entries added after a moment can be taken back
  // without reading their names, which may never have reached the file.
  std::size_t mark() {
    takeSoon();
    return _places.size();
  }
  void forgetSince(std::size_t mark);
  std::size_t size() {
    takeSoon();
    return _count;
  }

  // Every name with its data offset, in byte order of the names.
  std::vector<std::pair<std::string, std::uint64_t>> sorted();

  // The keyed hash of `name`, whose low bits choose its slot.
  std::uint32_t hashOf(std::string_view name) const noexcept;
  // How many slots all lookups so far have looked at: the work the names made.
  std::uint64_t probes() const noexcept { return _probes; }
  // How many entries growing the table has placed again.
  std::uint64_t replaced() const noexcept { return _replaced; }

 private:
  static constexpr std::uint32_t emptySlot = 0;
  // An entry's place: its data offset above the 12 bits of its name length.
  static constexpr unsigned lengthBits = 12;

  // Reads the name of `entry` back into `_compared`, and raises unless it is
  // the name that was indexed there.
  void readBack(std::uint32_t entry, std::size_t length) const;
  std::uint64_t dataOffsetOf(std::uint32_t entry) const noexcept {
    return _places[entry] >> lengthBits;
  }
  std::size_t lengthOf(std::uint32_t entry) const noexcept {
    return static_cast<std::size_t>(_places[entry] & ((1u << lengthBits) - 1));
  }
  // The slot that holds `name`, or the empty slot where it would go.
  std::size_t slotOf(std::string_view name, std::uint32_t hash) const;
  // Doubles the table, or makes it `capacity` slots (a power of two).
  void grow(std::size_t capacity = 0);
  std::optional<std::uint64_t> assignHashed(std::string_view name, std::uint32_t hash,
                                            std::uint64_t dataOffset);
  void takeSoon();
  void vacate(std::size_t slot);

  NameReader _readName;
  std::string _source;
  Key _key;
  mutable std::uint64_t _probes = 0;
  std::uint64_t _replaced = 0;
  std::vector<std::uint64_t> _places;
  std::vector<std::uint32_t> _hashes;
  // Entry numbers plus one; `emptySlot` where none is.
  std::vector<std::uint32_t> _slots;
  std::size_t _count = 0;
  mutable std::string _compared;
  struct Soon {
    std::string name;
    std::uint32_t hash = 0;
    std::uint64_t dataOffset = 0;
  };
  static constexpr std::size_t soonGroup = 16;
  std::array<Soon, soonGroup> _soon;
  std::size_t _soonCount = 0;
};

// The index's keyed hash of `bytes`, for any other table whose keys come
// from an archive: without the key nobody can tell which keys collide.
std::uint64_t keyedHash(const EntryIndex::Key& key, std::string_view bytes) noexcept;
// A key drawn from the system's random source, or from `fallbackKey` where
// that source is refused.
EntryIndex::Key randomKey();
// A key made without getrandom: from the random bytes the kernel hands every
// process at its start, /dev/urandom where it can be read, and the clock and
// the process, which differ from run to run. A flood needs the key, not a
// perfect one.
EntryIndex::Key fallbackKey();

}  // namespace vek
