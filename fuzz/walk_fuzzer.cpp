// Fuzz target: the archive walk on arbitrary file contents.
//
// The input is the whole archive file. It is opened for writing and then for
// reading only; each time the index, seen through list() and extractFile(),
// must be what the independent reader finds, a refused file must be refused
// with the expected failure, and the file must come out unchanged.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/harness.h"
#include "vek/archive.h"

namespace {

using namespace vekfuzz;

void checkIndex(vek::Archive& archive, const Walk& found, const std::string& bytes) {
  std::string listing;
  {
    CapturedOutput captured;
    archive.list();
    listing = captured.text();
  }
  if (listing != found.listing()) {
    fail("list() printed\n%s\ninstead of\n%s", listing.c_str(), found.listing().c_str());
  }
  const std::string destination = scratchPath("extracted");
  for (const auto& [name, entry] : found.index()) {
    if (entry.whole) {
      if (!archive.extractFile(name, destination)) fail("an indexed entry cannot be extracted");
      if (readFile(destination) != bytes.substr(entry.dataOffset, entry.dataSize)) {
        fail("an extracted entry differs from its data area at offset %llu",
             static_cast<unsigned long long>(entry.dataOffset));
      }
    } else if (entry.dataSize < (1 << 16)) {
      // Tried only for sizes that a torn copy leaves: extractFile sizes its
      // buffer by the recorded size, up to 1 MiB, which would dominate the
      // run for the huge sizes that random bytes make.
      bool extracted = false;
      try {
        extracted = archive.extractFile(name, destination);
      } catch (const vek::Exception&) {
        // Expected: the data area runs past the end of the file.
      }
      if (extracted) fail("an entry whose data runs past the end was extracted");
    }
  }
  // An empty name never reaches the index: it ends the walk with a failure.
  if (archive.extractFile("", destination)) fail("the empty name was extracted");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string path = scratchPath("walk.vek");
  writeFile(path, input);
  // Opening an empty file for writing turns it into an empty archive first.
  const std::string bytes = input.empty() ? std::string("vek") : std::string(input);
  const Walk found = walk(bytes);
  const bool refused = !found.archive || found.emptyName;
  const std::string refusal = !found.archive ? "File `" + path + "' is not a vek archive"
                                             : "rawRead must take a non-empty buffer";

  for (const vek::Operation operation : {vek::Operation::readWrite, vek::Operation::readOnly}) {
    std::optional<vek::Archive> archive;
    try {
      archive.emplace(path, operation);
    } catch (const vek::Exception& failure) {
      if (!refused) fail("a file that the reader accepts was refused: %s", failure.what());
      if (std::strcmp(failure.kindName(), "Exception") != 0 || failure.message() != refusal) {
        fail("refused with %s \"%s\" instead of \"%s\"", failure.kindName(), failure.what(),
             refusal.c_str());
      }
    }
    if (archive) {
      if (refused) fail("a file that the reader refuses was opened");
      checkIndex(*archive, found, bytes);
      archive->close();
    }
    if (readFile(path) != bytes) fail("opening and reading the archive changed it");
  }
  return 0;
}
