// Fuzz target: the archive walk on arbitrary file contents.
//
// The input is the whole archive file. It is opened for writing and then for
// reading only; each time a file that is no archive, or one that is damaged,
// must be refused with the report the format's reader predicts; any other
// must be opened with the index that reader finds, seen through list() and
// extractFile(), and with the unfinished append it finds after the last whole
// entry, if any; and the file must come out unchanged. The walk itself must
// yield exactly the entries that reader trusts, counting each only as it
// leaves, and end its tail where the reader does.
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "format/walk.h"
#include "fuzz/harness.h"
#include "vek/archive.h"

namespace {

using namespace vekfuzz;

void checkIndex(vek::Archive& archive, const check::Walk& found, const std::string& bytes) {
  std::string listing;
  {
    CapturedOutput captured;
    archive.list();
    listing = captured.text();
  }
  if (listing != archiveListing(found)) {
    fail("list() printed\n%s\ninstead of\n%s", listing.c_str(), archiveListing(found).c_str());
  }
  const auto tail = archive.unfinishedTail();
  const bool unfinished = found.tail == check::Tail::unfinished;
  if (tail.has_value() != unfinished ||
      (tail && (tail->offset != found.end || tail->length != found.tailLength()))) {
    fail("unfinishedTail() answers %s, the reader finds %s (%llu bytes at offset %llu)",
         tail ? "a tail" : "none", unfinished ? "one" : "none",
         static_cast<unsigned long long>(found.tailLength()),
         static_cast<unsigned long long>(found.end));
  }
  const std::string destination = scratchPath("extracted");
  std::map<std::string, check::Entry> whole = found.index();
  if (found.unfinishedEntry) {
    whole.erase(found.unfinishedEntry->name);
    // Tried only for sizes that a torn copy leaves: extractFile sizes its
    // buffer by the recorded size, up to 1 MiB, which would dominate the run
    // for the huge sizes that random bytes make.
    bool extracted = false;
    if (found.unfinishedEntry->dataSize < (1 << 16)) {
      try {
        extracted = archive.extractFile(found.unfinishedEntry->name, destination);
      } catch (const vek::Exception&) {
        // Expected: the data area runs past the end of the file.
      }
      if (extracted) fail("an entry whose data runs past the end was extracted");
    }
  }
  for (const auto& [name, entry] : whole) {
    if (!archive.extractFile(name, destination)) fail("an indexed entry cannot be extracted");
    if (readFile(destination) != bytes.substr(entry.dataOffset, entry.dataSize)) {
      fail("an extracted entry differs from its data area at offset %llu",
           static_cast<unsigned long long>(entry.dataOffset));
    }
  }
  // An empty name is never whole, so it never reaches the index.
  if (archive.extractFile("", destination)) fail("the empty name was extracted");
}

void checkWalk(const std::string& path, const check::Walk& found) {
  vek::File file(path, "rb");
  vek::Walk walk(file, vek::archiveSignature.size(), found.size);
  vek::Entry entry;
  std::size_t yielded = 0;
  while (walk.next(entry)) {
    if (yielded == found.entries.size() || entry.offset != found.entries[yielded].start ||
        entry.name != found.entries[yielded].name) {
      fail("the walk yielded the entry at offset %llu, which the reader does not trust there",
           static_cast<unsigned long long>(entry.offset));
    }
    ++yielded;
    if (walk.count() != yielded) fail("the walk counts an entry it has not yielded");
  }
  if (yielded != found.entries.size() || walk.count() != yielded) {
    fail("the walk yielded %zu entries and counts %llu; the reader trusts %zu", yielded,
         static_cast<unsigned long long>(walk.count()), found.entries.size());
  }
  if (walk.end() != found.end || walk.tail().offset != found.end) {
    fail("the walk ends its entries at offset %llu, its tail at %llu; the reader at %llu",
         static_cast<unsigned long long>(walk.end()),
         static_cast<unsigned long long>(walk.tail().offset),
         static_cast<unsigned long long>(found.end));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string path = scratchPath("walk.vek");
  writeFile(path, input);
  // Opening a file for writing signs it first when it is empty, or zeros.
  const std::string bytes = check::openedForWriting(input);
  const check::Walk found = check::walk(bytes);
  const std::optional<std::string> refusal =
      !found.archive                      ? std::optional(check::notAnArchiveMessage(path))
      : found.tail == check::Tail::damage ? std::optional(check::damageMessage(path, found))
                                          : std::nullopt;

  for (const vek::Operation operation : {vek::Operation::readWrite, vek::Operation::readOnly}) {
    std::optional<vek::Archive> archive;
    try {
      archive.emplace(path, operation);
    } catch (const vek::Exception& failure) {
      if (!refusal) fail("a file that the reader accepts was refused: %s", failure.what());
      if (std::strcmp(failure.kindName(), "Exception") != 0 || failure.message() != *refusal) {
        fail("refused with %s \"%s\" instead of \"%s\"", failure.kindName(), failure.what(),
             refusal->c_str());
      }
    }
    if (archive) {
      if (refusal) fail("a file that the reader refuses was opened: %s", refusal->c_str());
      checkIndex(*archive, found, bytes);
      archive->close();
    }
    if (readFile(path) != bytes) fail("opening and reading the archive changed it");
  }
  if (found.archive) checkWalk(path, found);
  return 0;
}
