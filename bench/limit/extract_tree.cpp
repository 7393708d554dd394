// The least kernel work that extracting a tree takes under unvek's promise
// (no file under its name until whole, nothing replaced): every directory
// made once and held open, then on THREADS threads, file by file, an unnamed
// file made in its directory, its bytes written and the file linked under
// its name. The bytes are read into memory before the clock starts, and no
// name is resolved twice, so no extraction can take less. With "named" in
// place of "unnamed", each file is made under its name and then written, as
// tar and unsquashfs make them.
//
//   extract_tree DATA NAMES OUT THREADS unnamed|named
//
// DATA holds the files NAMES lists (NUL-ended paths relative to DATA); OUT,
// an empty directory, receives them. Prints the seconds the making took.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

struct File {
  int directory = -1;
  std::string leaf;
  std::string bytes;
};

std::string contentsOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

[[noreturn]] void fail(const std::string& what) {
  std::perror(what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: extract_tree DATA NAMES OUT THREADS unnamed|named\n");
    return 2;
  }
  const std::string data = argv[1], out = argv[3];
  const auto threads = static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10));
  const bool unnamed = std::string(argv[5]) == "unnamed";
  std::vector<std::pair<std::string, std::string>> names;  // directory, leaf
  std::vector<std::string> bytes;
  const std::string list = contentsOf(argv[2]);
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t end = list.find('\0', at);
    const std::string path = list.substr(at, end - at);
    at = end + 1;
    const std::size_t slash = path.rfind('/');
    names.emplace_back(slash == std::string::npos ? "" : path.substr(0, slash),
                       path.substr(slash + 1));
    bytes.push_back(contentsOf(data + "/" + path));
  }

  const auto start = std::chrono::steady_clock::now();
  const int root = open(out.c_str(), O_PATH | O_DIRECTORY);
  if (root < 0) fail(out);
  std::map<std::string, int> directories{{"", root}};
  std::vector<File> files(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& directory = names[i].first;
    if (!directories.contains(directory)) {
      // Each missing directory on the way, made and opened once.
      for (std::size_t at = directory.find('/');; at = directory.find('/', at + 1)) {
        const std::string prefix = directory.substr(0, at);
        if (!directories.contains(prefix)) {
          if (mkdirat(root, prefix.c_str(), 0777) != 0 && errno != EEXIST) fail(prefix);
          const int opened = openat(root, prefix.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
          if (opened < 0) fail(prefix);
          directories[prefix] = opened;
        }
        if (at == std::string::npos) break;
      }
    }
    files[i] = File{directories[directory], names[i].second, std::move(bytes[i])};
  }
  std::vector<std::jthread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      for (std::size_t i = t; i < files.size(); i += threads) {
        const File& file = files[i];
        const int fd =
            unnamed ? openat(file.directory, ".", O_TMPFILE | O_WRONLY, 0666)
                    : openat(file.directory, file.leaf.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
        if (fd < 0) fail(file.leaf);
        if (!file.bytes.empty() && pwrite(fd, file.bytes.data(), file.bytes.size(), 0) !=
                                       static_cast<ssize_t>(file.bytes.size())) {
          fail(file.leaf);
        }
        if (unnamed && linkat(fd, "", file.directory, file.leaf.c_str(), AT_EMPTY_PATH) != 0) {
          fail(file.leaf);
        }
        close(fd);
      }
    });
  }
  workers.clear();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.3f\n", took.count());
}
