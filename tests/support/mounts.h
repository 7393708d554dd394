// File systems other than the one the tests run on, mounted for one test on a
// directory of its own and gone with it: a small tmpfs, which fills up, and
// exFAT through exfat-fuse on a loop device, which folds case and has no
// unnamed files, no renames that keep a name and no hard links. Each says why
// it could not be made, for the test to skip with.
#pragma once

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>

namespace vek::check {

class Mounted {
 public:
  // A tmpfs of `bytes` on `directory`, which must exist.
  static Mounted tmpfs(const std::filesystem::path& directory, std::uint64_t bytes) {
    Mounted mounted(directory);
    if (geteuid() != 0) return mounted.refused("mounting a tmpfs needs root");
    const std::string options = "size=" + std::to_string(bytes);
    if (mount("tmpfs", directory.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      return mounted.refused("cannot mount a tmpfs (" + errnoName() + ")");
    }
    mounted._mounted = true;
    return mounted;
  }

  // An exFAT file system of `bytes` in the file `image`, on `directory`.
  static Mounted exfat(const std::filesystem::path& directory, const std::filesystem::path& image,
                       std::uint64_t bytes) {
    Mounted mounted(directory);
    if (geteuid() != 0) return mounted.refused("a loop device needs root");
    for (const char* tool : {"losetup", "mkfs.exfat", "mount.exfat-fuse"}) {
      if (!succeeds(std::string("command -v ") + tool + " >/dev/null")) {
        return mounted.refused(std::string(tool) + " is not installed (packages " +
                               "exfatprogs, exfat-fuse, util-linux)");
      }
    }
    if (access("/dev/fuse", R_OK | W_OK) != 0) return mounted.refused("there is no /dev/fuse");
    if (FILE* made = std::fopen(image.c_str(), "we"); made != nullptr) {
      const bool sized = ftruncate(fileno(made), static_cast<off_t>(bytes)) == 0;
      std::fclose(made);
      if (!sized) return mounted.refused("cannot size the image");
    }
    if (!succeeds("mkfs.exfat '" + image.string() + "' >/dev/null 2>&1")) {
      return mounted.refused("mkfs.exfat failed");
    }
    // Tests run side by side may reach for the same free loop device; the
    // one that loses tries again.
    for (int attempt = 0; attempt < 10 && mounted._loop.empty(); ++attempt) {
      if (attempt != 0) usleep(100000);
      mounted._loop = output("losetup -f --show '" + image.string() + "' 2>/dev/null");
    }
    if (mounted._loop.empty()) return mounted.refused("no loop device could be attached");
    bool mountedThere = false;
    for (int attempt = 0; attempt < 10 && !mountedThere; ++attempt) {
      if (attempt != 0) usleep(100000);
      mountedThere = succeeds("mount.exfat-fuse -o quiet '" + mounted._loop + "' '" +
                              directory.string() + "' >/dev/null 2>&1");
    }
    if (!mountedThere) return mounted.refused("mount.exfat-fuse failed on " + mounted._loop);
    mounted._mounted = true;
    return mounted;
  }

  Mounted(Mounted&& other) noexcept
      : _directory(std::move(other._directory)),
        _loop(std::move(other._loop)),
        _obstacle(std::move(other._obstacle)),
        _mounted(std::exchange(other._mounted, false)) {
    other._loop.clear();
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  Mounted& operator=(Mounted&&) = delete;

  ~Mounted() {
    // A FUSE daemon may still hold the mount for a moment after its last
    // file closed; the detach then waits for it.
    if (_mounted && umount2(_directory.c_str(), 0) != 0) umount2(_directory.c_str(), MNT_DETACH);
    // Detached once its last user, the daemon, lets go.
    if (!_loop.empty()) succeeds("losetup -d '" + _loop + "' 2>/dev/null");
  }

  // Empty when the file system is mounted; otherwise why not.
  const std::string& obstacle() const { return _obstacle; }

 private:
  explicit Mounted(std::filesystem::path directory) : _directory(std::move(directory)) {}

  Mounted refused(std::string why) {
    _obstacle = std::move(why);
    return std::move(*this);
  }

  static bool succeeds(const std::string& command) { return std::system(command.c_str()) == 0; }

  // The first line that `command` prints.
  static std::string output(const std::string& command) {
    std::string line;
    if (FILE* pipe = popen(command.c_str(), "re"); pipe != nullptr) {
      char buffer[256];
      if (std::fgets(buffer, sizeof buffer, pipe) != nullptr) line = buffer;
      pclose(pipe);
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }

  static std::string errnoName() { return std::strerror(errno); }

  std::filesystem::path _directory;
  std::string _loop;
  std::string _obstacle;
  bool _mounted = false;
};

}  // namespace vek::check
