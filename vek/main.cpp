// vek: keeps named entries in one archive file.
#include <malloc.h>

#include <string>
#include <vector>

#include "vek/driver.h"

int main(int argc, char** argv) {
  // Every reader thread would otherwise get an allocator arena of its own,
  // each keeping what it freed: a run over a tree of 50,000 files peaked at
  // 30 to 36 MiB on two cores, and at 25 to 30 MiB in four arenas, as fast.
  mallopt(M_ARENA_MAX, 4);
  // Arguments are byte strings; none is converted or normalised.
  return vek::runProcess(std::vector<std::string>(argv, argv + argc));
}
