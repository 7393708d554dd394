/*
 * Maps names to data offsets through a table probed slot after slot. `_slots` holds entry numbers
 * plus one, which lead into the parallel vectors `_places` and `_hashes`; a name that matches in
 * hash and length is settled by reading it back from the archive. Entries given to `assignSoon`
 * wait in `_soon`, so the calls that look up, change or count entries begin with `takeSoon`.
 * Erasing marks an entry's place UINT64_MAX and leaves its number in use, so the numbers of the
 * others hold.
 */
#include "format/entry_index.h"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "io/descriptor.h"
#include "io/exception.h"
#include "io/system.h"

namespace vek {

namespace {

// Offsets above this do not fit beside a name length in one word: 4 PiB,
// beyond any file system the archive lives on.
constexpr std::uint64_t largestOffset = (std::uint64_t{1} << 52) - 1;

// `bits` must lie between 1 and 63, since shifting a 64-bit value by 64 is undefined.
std::uint64_t rotated(std::uint64_t value, int bits) noexcept {
  return (value << bits) | (value >> (64 - bits));
}

}  // namespace

// SipHash-2-4: a hash made to be keyed, so that without the key nobody can
// tell which names share a slot.
std::uint64_t keyedHash(const EntryIndex::Key& key, std::string_view bytes) noexcept {
  std::uint64_t v0 = key[0] ^ 0x736f6d6570736575u;
  std::uint64_t v1 = key[1] ^ 0x646f72616e646f6du;
  std::uint64_t v2 = key[0] ^ 0x6c7967656e657261u;
  std::uint64_t v3 = key[1] ^ 0x7465646279746573u;
  const auto round = [&] {
    v0 += v1;
    v1 = rotated(v1, 13) ^ v0;
    v0 = rotated(v0, 32);
    v2 += v3;
    v3 = rotated(v3, 16) ^ v2;
    v0 += v3;
    v3 = rotated(v3, 21) ^ v0;
    v2 += v1;
    v1 = rotated(v1, 17) ^ v2;
    v2 = rotated(v2, 32);
  };
  // Puts the bytes together lowest first, so the hash is the same on any machine; the cast to
  // unsigned char keeps a byte of 0x80 or more from spreading its sign over the higher bits.
  const auto word = [&](std::size_t at, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      value |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    }
    return value;
  };
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t at = 0; at < whole; at += 8) {
    const std::uint64_t m = word(at, 8);
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
  // The 0 to 7 bytes left over share the last word with the length modulo 256 in its top byte. For
  // 13 bytes, one whole word went before, 5 bytes fill the low end and 13 sits at bit 56, so
  // trailing zero bytes still change the hash.
  const std::uint64_t last = word(whole, bytes.size() - whole) | std::uint64_t{bytes.size()} << 56;
  v3 ^= last;
  round();
  round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

EntryIndex::Key randomKey() {
  EntryIndex::Key key{};
  auto* bytes = reinterpret_cast<char*>(key.data());
  for (std::size_t done = 0; done < sizeof key;) {
    const ssize_t got =
        retryInterrupted([&] { return getrandom(bytes + done, sizeof key - done, 0); });
    // Refused by an old kernel or a filter: the archive can still be read.
    if (got < 0) return fallbackKey();
    done += static_cast<std::size_t>(got);
  }
  return key;
}

// Each source may fail without stopping the others: the seed just grows by less, or keeps its
// zeros.
EntryIndex::Key fallbackKey() {
  // Everything gathered is only ever seen through the hash, so no source's
  // bytes, the kernel's own least of all, become the key as they are.
  std::string seed(16, '\0');
  if (const auto atRandom = getauxval(AT_RANDOM); atRandom != 0) {
    std::copy_n(reinterpret_cast<const char*>(atRandom), seed.size(), seed.begin());
  }
  const Descriptor urandom(open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (urandom.get() >= 0) {
    std::array<char, 16> more{};
    // After a short read the rest of `more` is still zero, and all 16 bytes are appended.
    if (read(urandom.get(), more.data(), more.size()) > 0) seed.append(more.data(), more.size());
  }
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  const std::uint64_t varying[] = {
      static_cast<std::uint64_t>(now.tv_sec), static_cast<std::uint64_t>(now.tv_nsec),
      static_cast<std::uint64_t>(getpid()), reinterpret_cast<std::uintptr_t>(&now)};
  seed.append(reinterpret_cast<const char*>(varying), sizeof varying);
  const EntryIndex::Key mixer{0x76656b2d696e6465u, 0x782d6b65792d3031u};
  const std::uint64_t first = keyedHash(mixer, seed);
  // One more byte in the seed makes the second half of the key a hash of a different input from
  // the first.
  seed += '\1';
  return {first, keyedHash(mixer, seed)};
}

EntryIndex::EntryIndex(NameReader reader, std::string source)
    : EntryIndex(std::move(reader), std::move(source), randomKey()) {}

EntryIndex::EntryIndex(NameReader reader, std::string source, const Key& key)
    : _readName(std::move(reader)), _source(std::move(source)), _key(key) {}

std::uint32_t EntryIndex::hashOf(std::string_view name) const noexcept {
  const std::uint64_t hash = keyedHash(_key, name);
  // The high half is as good as the low one; folding keeps every bit.
  return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

// Needs a table with at least one empty slot, or the loop would not end; callers grow the table or
// check `_count` first. The mask stands in for a remainder only because the number of slots is a
// power of two.
std::size_t EntryIndex::slotOf(std::string_view name, std::uint32_t hash) const {
  const std::size_t mask = _slots.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    ++_probes;
    const std::uint32_t held = _slots[slot];
    if (held == emptySlot) return slot;
    const std::uint32_t entry = held - 1;
    if (_hashes[entry] != hash || lengthOf(entry) != name.size()) continue;
    readBack(entry, name.size());
    if (_compared == name) return slot;
  }
}

void EntryIndex::readBack(std::uint32_t entry, std::size_t length) const {
  _readName(dataOffsetOf(entry), length, _compared);
  // The file may have changed beneath the index: a name that reads back
  // other than it was indexed is never taken as it comes.
  if (_compared.size() != length || hashOf(_compared) != _hashes[entry]) {
    throw Exception("The name at offset " + std::to_string(dataOffsetOf(entry) - length) +
                    (_source.empty() ? std::string() : " in file " + quoted(_source)) +
                    " reads back other than it was indexed");
  }
}

// Places entries again from their stored hashes alone, reading no names: live entries have
// distinct names, so the first empty slot will do.
void EntryIndex::grow(std::size_t capacity) {
  // At most half full, so that a probe meets an empty slot soon.
  if (capacity == 0) capacity = std::max<std::size_t>(64, _slots.size() * 2);
  _slots.assign(capacity, emptySlot);
  const std::size_t mask = capacity - 1;
  for (std::uint32_t entry = 0; entry < _places.size(); ++entry) {
    if (_places[entry] == UINT64_MAX) continue;  // erased
    std::size_t slot = _hashes[entry] & mask;
    while (_slots[slot] != emptySlot) slot = (slot + 1) & mask;
    _slots[slot] = entry + 1;
    ++_replaced;
  }
}

// Keeps the half-full rule for the whole number: 100 entries need 200 slots, so 64 doubles to 128
// and then 256. A table already large enough stays as it is.
void EntryIndex::reserve(std::size_t entries) {
  takeSoon();
  std::size_t capacity = 64;
  while (capacity < 2 * entries) capacity *= 2;
  if (capacity > _slots.size()) grow(capacity);
  _places.reserve(entries);
  _hashes.reserve(entries);
}

void EntryIndex::assignSoon(std::string_view name, std::uint64_t dataOffset) {
  if (_soonCount == soonGroup) takeSoon();
  Soon& soon = _soon[_soonCount++];
  soon.name.assign(name);
  soon.hash = hashOf(name);
  soon.dataOffset = dataOffset;
  // Only a hint: should the table grow before the group is taken in, the slot is worked out again
  // from the hash.
  if (!_slots.empty()) __builtin_prefetch(&_slots[soon.hash & (_slots.size() - 1)]);
}

// Takes the group in the order it was given, so of two entries with one name the later wins.
void EntryIndex::takeSoon() {
  const std::size_t count = std::exchange(_soonCount, 0);
  for (std::size_t i = 0; i < count; ++i) {
    assignHashed(_soon[i].name, _soon[i].hash, _soon[i].dataOffset);
  }
}

std::optional<std::uint64_t> EntryIndex::assign(std::string_view name, std::uint64_t dataOffset) {
  takeSoon();
  return assignHashed(name, hashOf(name), dataOffset);
}

std::optional<std::uint64_t> EntryIndex::assignHashed(std::string_view name, std::uint32_t hash,
                                                      std::uint64_t dataOffset) {
  if (dataOffset > largestOffset || name.size() >= (std::size_t{1} << lengthBits)) {
    throw Exception("An entry at offset " + std::to_string(dataOffset) + " with a name of " +
                    std::to_string(name.size()) + " bytes cannot be indexed");
  }
  // Numbers of erased entries count too, as they are not given out again; each number plus one
  // must fit a 4-byte slot.
  if (_places.size() >= UINT32_MAX - 1) throw Exception("Too many entries to index");
  // Must come before `slotOf`, since growing moves the slots. With 64 slots the 33rd entry asks
  // for 66 and doubles the table; the very first entry makes it.
  if (2 * (_count + 1) > _slots.size()) grow();
  const std::size_t slot = slotOf(name, hash);
  // Offset 1000 with a 5-byte name gives 1000 * 4096 + 5 = 4096005; the checks above keep both
  // parts within their bits.
  const std::uint64_t place = dataOffset << lengthBits | name.size();
  if (_slots[slot] != emptySlot) {
    // The entry keeps its number, so `forgetSince` with a later mark does not bring its former
    // offset back.
    const std::uint32_t entry = _slots[slot] - 1;
    const std::uint64_t previous = dataOffsetOf(entry);
    _places[entry] = place;
    return previous;
  }
  _places.push_back(place);
  _hashes.push_back(hash);
  _slots[slot] = static_cast<std::uint32_t>(_places.size());
  ++_count;
  return std::nullopt;
}

std::optional<std::uint64_t> EntryIndex::find(std::string_view name) {
  takeSoon();
  // Also guards the table that has no slots yet, which `slotOf` cannot probe.
  if (_count == 0) return std::nullopt;
  const std::uint32_t held = _slots[slotOf(name, hashOf(name))];
  if (held == emptySlot) return std::nullopt;
  return dataOffsetOf(held - 1);
}

void EntryIndex::erase(std::string_view name) {
  takeSoon();
  if (_count == 0) return;
  const std::size_t slot = slotOf(name, hashOf(name));
  if (_slots[slot] != emptySlot) vacate(slot);
}

// Finds each slot by entry number rather than by name, last entry first, so that the numbers below
// `mark` stay valid. Erased entries hold no slot and are only popped.
void EntryIndex::forgetSince(std::size_t mark) {
  takeSoon();
  const std::size_t mask = _slots.size() - 1;
  while (_places.size() > mark) {
    const auto entry = static_cast<std::uint32_t>(_places.size() - 1);
    if (_places[entry] != UINT64_MAX) {
      std::size_t slot = _hashes[entry] & mask;
      while (_slots[slot] != entry + 1) slot = (slot + 1) & mask;
      vacate(slot);
    }
    _places.pop_back();
    _hashes.pop_back();
  }
}

void EntryIndex::vacate(std::size_t slot) {
  _places[_slots[slot] - 1] = UINT64_MAX;
  --_count;
  // Moves later members of the probe run back, so that no probe stops short
  // at the emptied slot: a member may fill the gap when its home slot lies
  // at or before the gap, going round the table.
  const std::size_t mask = _slots.size() - 1;
  for (std::size_t next = (slot + 1) & mask; _slots[next] != emptySlot; next = (next + 1) & mask) {
    // With 64 slots, a gap at 63 and a member at 0 whose home is 63, both distances are 1 and it
    // moves back; were its home 0, its distance would be 0 and it would stay, as a probe for it
    // never passes the gap.
    const std::size_t home = _hashes[_slots[next] - 1] & mask;
    if (((next - home) & mask) >= ((next - slot) & mask)) {
      _slots[slot] = _slots[next];
      slot = next;
    }
  }
  _slots[slot] = emptySlot;
}

// Drops the waiting group without assigning it. The key and the work counters stay.
void EntryIndex::clear() {
  _soonCount = 0;
  _places.clear();
  _hashes.clear();
  _slots.clear();
  _count = 0;
}

// Calls the reader once for each live entry and holds all the names in memory at once; it raises
// if one reads back changed.
std::vector<std::pair<std::string, std::uint64_t>> EntryIndex::sorted() {
  takeSoon();
  std::vector<std::pair<std::string, std::uint64_t>> entries;
  entries.reserve(_count);
  for (std::uint32_t entry = 0; entry < _places.size(); ++entry) {
    if (_places[entry] == UINT64_MAX) continue;
    readBack(entry, lengthOf(entry));
    entries.emplace_back(_compared, dataOffsetOf(entry));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

}  // namespace vek
