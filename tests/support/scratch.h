// A fresh temporary directory per test, removed even when an assertion fails,
// with verbs for the files a test works on.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vek::check {

class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vek-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    _root = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(_root, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  const std::filesystem::path& root() const { return _root; }
  std::string path(const std::string& name) const { return (_root / name).string(); }

  std::string writeFile(const std::string& name, const std::string& bytes) const {
    const std::string where = path(name);
    std::ofstream out(where, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) throw std::runtime_error("cannot write " + where);
    return where;
  }

  std::string readFile(const std::string& name) const {
    std::ifstream in(path(name), std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path(name));
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Writes a file of `size` bytes of which only `stretches` (offset, bytes)
  // are written, so that the rest is holes where the file system has them.
  std::string writeSparseFile(
      const std::string& name, std::uint64_t size,
      const std::vector<std::pair<std::uint64_t, std::string>>& stretches) const {
    const std::string where = path(name);
    std::ofstream out(where, std::ios::binary | std::ios::trunc);
    for (const auto& [offset, bytes] : stretches) {
      out.seekp(static_cast<std::streamoff>(offset));
      out << bytes;
    }
    if (!out.flush()) throw std::runtime_error("cannot write " + where);
    out.close();
    std::filesystem::resize_file(where, size);
    return where;
  }

  // Whether files here can have holes: a file lengthened without a write
  // then takes no disk.
  bool holdsHoles() const {
    const std::string probe = path("hole-probe");
    writeSparseFile("hole-probe", 1 << 20, {});
    struct stat status {};
    const bool holes = stat(probe.c_str(), &status) == 0 && status.st_blocks == 0;
    std::filesystem::remove(probe);
    return holes;
  }

  bool exists(const std::string& name) const {
    return std::filesystem::symlink_status(path(name)).type() !=
           std::filesystem::file_type::not_found;
  }

 private:
  std::filesystem::path _root;
};

// Runs the rest of a scope in another working directory, so that relative
// paths quoted in messages stay short and exact.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& where)
      : _previous(std::filesystem::current_path()) {
    std::filesystem::current_path(where);
  }
  ~WorkingDirectory() {
    std::error_code ignored;
    std::filesystem::current_path(_previous, ignored);
  }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path _previous;
};

}  // namespace vek::check
