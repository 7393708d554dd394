// Fuzz target: cutting an archive anywhere and appending to it.
//
// Input layout: bytes 0 and 1 choose the sizes of two files to add, byte 2
// how long the first one's name is (see firstName), bytes 3 and 4 (little-endian) how many
// bytes of the rest to keep, and the rest is the archive. Both files are
// added, then the first once more, which must be declined. A damaged archive,
// or a file that is none, must be refused and left as it was. Otherwise the
// file must then be exactly what was kept up to the last whole entry, plus
// the new entries, or left as it was when neither file was new; the format's
// reader must find every earlier whole entry in its place, then the new ones
// with their exact bytes, and nothing after them.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/harness.h"
#include "vek/archive.h"

namespace {

using namespace vekfuzz;

// Most codes give sizes below 128, which the append stores in one piece; the
// top eight land around the copy buffer of 1 MiB, from which on the append
// copies through the descriptors and writes the record again once the size
// is known. They are few because each costs a few milliseconds.
std::size_t sourceSize(std::uint8_t code) {
  if (code >= 0xF8) return (std::size_t{1} << 20) - 4 + (code - 0xF8);
  return code & 0x7F;
}

// The bytes of a source file for `code`, made once each: the large ones
// would otherwise cost more than the append they feed.
const std::string& content(std::uint8_t code) {
  static std::map<std::uint8_t, std::string> made;
  auto [slot, fresh] = made.try_emplace(code);
  if (fresh) slot->second = pattern(sourceSize(code), code);
  return slot->second;
}

// One file to add: the name given to addFile, the file it opens, and the
// bytes that file holds. Names differ only in how many slashes stand before
// the file name, so that they can take any length and still open one file.
struct Source {
  std::string name;
  std::string file;
  const std::string* content;
};

// Writes the source's bytes unless its file holds them already: addFile only
// reads its sources.
void provide(const Source& source) {
  static std::map<std::string, const std::string*> written;
  const std::string*& held = written[source.file];
  if (held != source.content) {
    writeFile(source.file, *source.content);
    held = source.content;
  }
}

// The name for the first source. Below 200, `code` adds that many slashes;
// from 200 on, the name takes the length that puts the entry's data at a
// page boundary when it follows `end`, where a large source is copied inside
// the kernel rather than through the buffer.
std::string firstName(std::uint8_t code, std::uint64_t end) {
  std::size_t slashes = 1 + code;
  if (code >= 200) {
    constexpr std::uint64_t page = 4096;
    const std::uint64_t length = (page - (end + 12) % page) % page;
    const std::uint64_t fixed = scratch().size() + 1;  // and one slash at least
    slashes = length > fixed ? static_cast<std::size_t>(length - fixed) : 1;
  }
  return scratch() + std::string(slashes, '/') + "a";
}

// The added entries must follow the earlier whole ones, which stay in place.
void checkEntries(const check::Walk& before, const check::Walk& after,
                  const std::vector<Source>& added) {
  if (!after.archive || after.tail != check::Tail::none) {
    fail("the archive after the append does not end in a whole entry");
  }
  const std::size_t kept = before.entries.size();
  if (after.entries.size() != kept + added.size()) {
    fail("%zu entries after the append, expected %zu", after.entries.size(), kept + added.size());
  }
  for (std::size_t i = 0; i < kept; ++i) {
    const check::Entry& was = before.entries[i];
    const check::Entry& now = after.entries[i];
    if (now.name != was.name || now.start != was.start || now.dataSize != was.dataSize) {
      fail("entry %zu changed in the append", i);
    }
  }
  for (std::size_t i = 0; i < added.size(); ++i) {
    const check::Entry& now = after.entries[kept + i];
    if (now.name != added[i].name || now.dataSize != added[i].content->size()) {
      fail("new entry %zu is not where it belongs", i);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return -1;  // too short to say what to do; kept out of the corpus
  const std::size_t keep = data[3] | std::size_t{data[4]} << 8;
  const std::string_view body(reinterpret_cast<const char*>(data) + 5, size - 5);
  const std::string path = scratchPath("append.vek");
  const std::string_view kept = body.substr(0, keep);
  writeFile(path, kept);
  const std::string bytes = check::openedForWriting(kept);
  const check::Walk before = check::walk(bytes);
  const bool refused = !before.archive || before.tail == check::Tail::damage;
  // The first name's length moves the data offsets of both entries against
  // page boundaries, which decides how a large source is copied.
  const std::vector<Source> sources = {
      {firstName(data[2], before.end), scratchPath("a"), &content(data[0])},
      {scratchPath("b"), scratchPath("b"), &content(data[1])},
  };
  for (const Source& source : sources) provide(source);
  // libFuzzer can learn the paths from the comparisons it watches; a whole
  // entry of such a name makes its append decline.
  std::vector<Source> added;
  std::string expected = bytes.substr(0, before.end);
  for (const Source& source : sources) {
    if (before.holds(source.name)) continue;
    added.push_back(source);
    check::appendEntry(expected, source.name, *source.content);
  }
  // Only an append cuts an unfinished tail.
  if (added.empty()) expected = bytes;

  std::string listing;  // the index that the archive holds after the appends
  {
    std::optional<vek::Archive> archive;
    try {
      archive.emplace(path, vek::Operation::readWrite);
    } catch (const vek::Exception& failure) {
      if (!refused) fail("a file that the reader accepts was refused: %s", failure.what());
    }
    if (!archive) {
      if (readFile(path) != bytes) fail("a refused archive was changed");
      return 0;
    }
    if (refused) fail("a file that the reader refuses was opened");
    // What the appends answer is judged once standard error is back, where
    // a failure is reported.
    std::vector<bool> answers;
    std::string warned;
    {
      CapturedOutput captured(STDERR_FILENO);
      for (const Source& source : sources) answers.push_back(archive->addFile(source.name));
      answers.push_back(archive->addFile(sources[0].name));
      warned = captured.text();
    }
    for (std::size_t i = 0; i < sources.size(); ++i) {
      if (answers[i] == before.holds(sources[i].name)) {
        fail("%s was %s", sources[i].name.c_str(),
             before.holds(sources[i].name) ? "added although present" : "not added");
      }
    }
    if (answers.back()) fail("a name was added twice");
    // The first append cuts an unfinished tail, and says so once.
    const std::string cut = !added.empty() && before.tail == check::Tail::unfinished
                                ? check::cutWarning(path, before)
                                : std::string();
    if (warned != cut) {
      fail("the appends warned \"%s\" instead of \"%s\"", warned.c_str(), cut.c_str());
    }
    if (archive->unfinishedTail().has_value() !=
        (added.empty() && before.tail == check::Tail::unfinished)) {
      fail("an unfinished tail is %s after the appends", added.empty() ? "gone" : "still there");
    }
    CapturedOutput captured;
    archive->list();
    listing = captured.text();
    archive->close();
  }

  const std::string after = readFile(path);
  if (after != expected) {
    fail("the file after the appends has %zu bytes, expected %zu, or differs", after.size(),
         expected.size());
  }
  const check::Walk walked = check::walk(after);
  if (listing != archiveListing(walked)) {
    fail("after the appends the index holds\n%s\ninstead of\n%s", listing.c_str(),
         archiveListing(walked).c_str());
  }
  if (added.empty()) return 0;
  checkEntries(before, walked, added);

  // vek's own walk must find the new entries too, and give back their bytes.
  vek::Archive reopened(path, vek::Operation::readOnly);
  const std::string extracted = scratchPath("extracted");
  for (const Source& source : added) {
    if (!reopened.extractFile(source.name, extracted) || readFile(extracted) != *source.content) {
      fail("new entry %s does not read back", source.name.c_str());
    }
  }
  reopened.close();
  return 0;
}
