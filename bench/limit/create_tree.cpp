// The least kernel work that storing a tree takes as vek stores it: on
// THREADS threads, file by file, the path looked at, the file opened, looked
// at, read whole and looked at again (what changed while read is not stored),
// then closed; each thread gathers what it read and writes it to OUT in
// pieces of 1 MiB, wherever the next piece goes (no order, no records), and
// OUT is synced once at the end. vek does all of that and more (the order,
// the records, the index, three syncs), so no run of it can take less.
//
//   create_tree NAMES OUT THREADS
//
// NAMES lists NUL-ended paths, relative to the working directory. Prints
// the seconds it took.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: create_tree NAMES OUT THREADS\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string list(std::istreambuf_iterator<char>(in), {});
  std::vector<std::string> names;
  for (std::size_t at = 0; at < list.size();) {
    const std::size_t end = list.find('\0', at);
    names.push_back(list.substr(at, end - at));
    at = end + 1;
  }
  const auto threads = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
  const auto start = std::chrono::steady_clock::now();
  const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0) return 1;
  std::atomic<std::size_t> next{0};
  std::atomic<off_t> written{0};
  constexpr std::size_t piece = std::size_t{1} << 20;
  const auto put = [&](const std::vector<char>& bytes, std::size_t length) {
    const off_t at = written.fetch_add(static_cast<off_t>(length));
    if (pwrite(out, bytes.data(), length, at) != static_cast<ssize_t>(length)) std::exit(1);
  };
  std::vector<std::jthread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::vector<char> gathered(piece);
      std::size_t length = 0;
      for (std::size_t i; (i = next.fetch_add(1)) < names.size();) {
        struct stat status;
        if (stat(names[i].c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        const int fd = open(names[i].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        fstat(fd, &status);
        const auto size = static_cast<std::size_t>(status.st_size);
        if (length + size > gathered.size()) {
          if (length > 0) put(gathered, length);
          length = 0;
          if (size > gathered.size()) gathered.resize(size);
        }
        if (read(fd, gathered.data() + length, size) != static_cast<ssize_t>(size)) std::exit(1);
        length += size;
        fstat(fd, &status);
        close(fd);
      }
      if (length > 0) put(gathered, length);
    });
  }
  workers.clear();
  fdatasync(out);
  close(out);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.3f\n", took.count());
}
