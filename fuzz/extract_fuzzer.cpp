// Fuzz target: unvek's extraction of an arbitrary archive into a sandbox.
//
// The input is the whole archive file. It is extracted with --salvage into
// `dir`, which holds a link to the directory beside it (`up` -> ../outside),
// one to a file there (`secret` -> ../outside/secret) and a hard link to the
// archive itself (`held`), first as it is and then again with --overwrite
// over what the first run made. Oracle: the run ends with a status unvek has;
// nothing outside `dir` is created, changed or removed; the two links stay as
// they were (only --overwrite may replace a link itself by a file); `held`
// is still the archive, never replaced; and everything below `dir` is a
// directory, a regular file or one of the two links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "fuzz/harness.h"
#include "unvek/program.h"

namespace {

using namespace vekfuzz;
namespace fs = std::filesystem;

// What lies below `root`: each path mapped to its kind and bytes or target.
std::map<std::string, std::string> tree(const fs::path& root) {
  std::map<std::string, std::string> found;
  for (auto at = fs::recursive_directory_iterator(root); at != fs::recursive_directory_iterator();
       ++at) {
    const auto status = fs::symlink_status(at->path());
    const std::string path = at->path().lexically_relative(root).string();
    if (fs::is_symlink(status)) {
      found[path] = "link " + fs::read_symlink(at->path()).string();
    } else if (fs::is_directory(status)) {
      found[path] = "directory";
    } else if (fs::is_regular_file(status)) {
      found[path] = "file " + readFile(at->path().string());
    } else {
      found[path] = "other";
    }
  }
  return found;
}

// Points descriptor 2 at /dev/null for its lifetime: unvek reports every
// refused name there, and libFuzzer's own lines should stay readable.
class QuietErrors {
 public:
  QuietErrors() : _saved(dup(STDERR_FILENO)) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (_saved < 0 || null < 0 || dup2(null, STDERR_FILENO) < 0) fail("cannot quiet stderr");
    close(null);
  }
  ~QuietErrors() {
    dup2(_saved, STDERR_FILENO);
    close(_saved);
  }
  QuietErrors(const QuietErrors&) = delete;
  QuietErrors& operator=(const QuietErrors&) = delete;

 private:
  int _saved;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const fs::path root = scratchPath("sandbox");
  std::error_code ignored;
  fs::remove_all(root, ignored);
  fs::create_directories(root / "dir");
  fs::create_directories(root / "outside");
  writeFile((root / "outside" / "secret").string(), "secret");
  fs::create_symlink("../outside", root / "dir" / "up");
  fs::create_symlink("../outside/secret", root / "dir" / "secret");
  writeFile((root / "o.vek").string(), input);
  fs::create_hard_link(root / "o.vek", root / "dir" / "held");
  const auto before = tree(root);

  for (const bool overwrite : {false, true}) {
    std::vector<std::string> arguments{"unvek", "-C", (root / "dir").string(), "--salvage"};
    if (overwrite) arguments.push_back("--overwrite");
    arguments.push_back((root / "o.vek").string());
    int status = -1;
    {
      QuietErrors quiet;
      status = vek::runUnvek(arguments);
    }
    if (status < 0 || status > 2) fail("unvek ended with status %d", status);

    const auto after = tree(root);
    struct stat archive {};
    struct stat held {};
    if (lstat((root / "o.vek").c_str(), &archive) != 0 ||
        lstat((root / "dir" / "held").c_str(), &held) != 0 || archive.st_ino != held.st_ino) {
      fail("the archive's hard link was replaced (overwrite %d)", overwrite);
    }
    for (const auto& [path, what] : before) {
      const bool seeded = path == "dir/up" || path == "dir/secret";
      // --overwrite may replace a link itself by a file, never what it points to.
      if (seeded && overwrite) continue;
      if (!path.starts_with("dir/") || seeded || path == "dir/held") {
        const auto found = after.find(path);
        if (found == after.end() || found->second != what) {
          fail("%s changed (overwrite %d)", path.c_str(), overwrite);
        }
      }
    }
    for (const auto& [path, what] : after) {
      if (path.starts_with("dir/")) {
        if (what == "other") fail("%s is neither a file nor a directory", path.c_str());
        if (what.starts_with("link ") && path != "dir/up" && path != "dir/secret") {
          fail("a link %s was made", path.c_str());
        }
      } else if (before.find(path) == before.end()) {
        fail("%s was made outside the directory", path.c_str());
      }
    }
  }
  return 0;
}
