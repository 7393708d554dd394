// The lean index against a plain map: the same answers for every sequence of
// assignments, erasures and take-backs, with names that collide in their
// slots and in their hashes' low bits alike.
#include "format/entry_index.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "io/exception.h"

namespace vek {
namespace {

// The names' bytes live in a file the index reads; here a string stands in
// for it, each name written just before its data offset, as in an archive.
class NameFile {
 public:
  std::uint64_t add(const std::string& name) {
    _bytes += name;
    return _bytes.size();
  }
  EntryIndex::NameReader reader() {
    return [this](std::uint64_t dataOffset, std::size_t length, std::string& into) {
      ++reads;
      into = _bytes.substr(dataOffset - length, length);
    };
  }
  std::size_t reads = 0;

 private:
  std::string _bytes = "vek";
};

TEST(EntryIndexTest, AnswersAsAMapDoes) {
  NameFile file;
  EntryIndex index(file.reader());
  std::map<std::string, std::uint64_t> model;
  std::map<std::string, std::uint64_t> offsetOf;  // where each name's bytes lie
  std::mt19937 random(7);
  std::vector<std::string> names;
  for (int i = 0; i < 3000; ++i) {
    std::string name(1 + random() % 12, '\0');
    for (char& byte : name) byte = static_cast<char>(random() % 4);  // many alike
    names.push_back(name);
  }
  for (int step = 0; step < 60000; ++step) {
    const std::string& name = names[random() % names.size()];
    switch (random() % 5) {
      case 0:
      case 1: {
        if (!offsetOf.contains(name)) offsetOf[name] = file.add(name);
        const auto previous = index.assign(name, offsetOf[name]);
        const auto found = model.find(name);
        ASSERT_EQ(previous.has_value(), found != model.end()) << "step " << step;
        model[name] = offsetOf[name];
        break;
      }
      case 2:
        index.erase(name);
        model.erase(name);
        break;
      default: {
        const auto found = model.find(name);
        ASSERT_EQ(index.find(name),
                  found == model.end() ? std::nullopt : std::optional(found->second))
            << "step " << step;
      }
    }
    ASSERT_EQ(index.size(), model.size());
  }
  std::vector<std::pair<std::string, std::uint64_t>> expected(model.begin(), model.end());
  EXPECT_EQ(index.sorted(), expected) << "in byte order of the names";
}

// Made at its size, the table takes every entry where it first goes: no
// entry is placed twice. Grown as it fills, it places them again.
TEST(EntryIndexTest, NeverGrowsOnceSizedAhead) {
  for (const bool sized : {true, false}) {
    NameFile file;
    EntryIndex index(file.reader());
    constexpr int count = 100000;
    if (sized) index.reserve(count);
    for (int i = 0; i < count; ++i) {
      const std::string name = std::to_string(i);
      index.assignSoon(name, file.add(name));
    }
    EXPECT_EQ(index.size(), static_cast<std::size_t>(count));
    if (sized) {
      EXPECT_EQ(index.replaced(), 0u);
    } else {
      EXPECT_GT(index.replaced(), static_cast<std::uint64_t>(count / 2));
    }
  }
}

TEST(EntryIndexTest, TakesBackTheEntriesAddedSinceAMark) {
  NameFile file;
  EntryIndex index(file.reader());
  index.assign("kept", file.add("kept"));
  const std::size_t mark = index.mark();
  for (int i = 0; i < 500; ++i) index.assign("new" + std::to_string(i), file.add("x"));
  const std::size_t readsBefore = file.reads;
  index.forgetSince(mark);
  EXPECT_EQ(file.reads, readsBefore) << "the names taken back are never read";
  EXPECT_EQ(index.size(), 1u);
  EXPECT_TRUE(index.contains("kept"));
  EXPECT_FALSE(index.contains("new7"));
}

TEST(EntryIndexTest, RefusesWhatItCannotHold) {
  NameFile file;
  EntryIndex index(file.reader());
  EXPECT_THROW(index.assign("a", std::uint64_t{1} << 52), Exception);
  EXPECT_THROW(index.assign(std::string(4096, 'a'), 5000), Exception);
  EXPECT_EQ(index.size(), 0u);
}

// The hash is SipHash-2-4, folded to 32 bits: the published vectors hold.
TEST(EntryIndexTest, HashesWithSipHash) {
  NameFile file;
  const EntryIndex index(file.reader(), "", {0x0706050403020100u, 0x0f0e0d0c0b0a0908u});
  const auto folded = [](std::uint64_t hash) {
    return static_cast<std::uint32_t>(hash ^ (hash >> 32));
  };
  std::string fifteen;
  for (char byte = 0; byte < 15; ++byte) fifteen += byte;
  EXPECT_EQ(index.hashOf(""), folded(0x726fdb47dd0e0e31u));
  EXPECT_EQ(index.hashOf(fifteen), folded(0xa129ca6149be45e5u));
}

// Names chosen to share a slot under one key flood that index, and only it:
// every run draws a key of its own, so no archive can know which names
// collide. The work is counted in slots looked at.
TEST(EntryIndexTest, NamesThatFloodOneKeyDoNotFloodAnother) {
  const EntryIndex::Key known{1, 2};
  NameFile file;
  const EntryIndex oracle(file.reader(), "", known);
  constexpr std::size_t count = 1000;
  constexpr std::uint32_t mask = 2047;  // the table of 1,000 entries has 2,048 slots
  std::vector<std::string> names;
  for (std::uint64_t candidate = 0; names.size() < count; ++candidate) {
    std::string name(8, '\0');
    for (int i = 0; i < 8; ++i)
      name[static_cast<std::size_t>(i)] = static_cast<char>(candidate >> (8 * i));
    if ((oracle.hashOf(name) & mask) == 0) names.push_back(name);
  }
  const auto probesFor = [&](EntryIndex index) {
    for (const auto& name : names) index.assign(name, file.add(name));
    for (const auto& name : names) EXPECT_TRUE(index.contains(name));
    return index.probes();
  };
  EXPECT_GT(probesFor(EntryIndex(file.reader(), "", known)), count * count / 2);
  EXPECT_LT(probesFor(EntryIndex(file.reader())), 8 * count);
  EXPECT_LT(probesFor(EntryIndex(file.reader(), "", {3, 4})), 8 * count);
  // Where getrandom is refused the key still comes from sources no archive knows.
  EXPECT_LT(probesFor(EntryIndex(file.reader(), "", fallbackKey())), 8 * count);
  EXPECT_NE(fallbackKey(), fallbackKey());
}

}  // namespace
}  // namespace vek
