// vek with a chosen number of threads reading its sources ahead: the first
// argument is the number, the rest are vek's own. Tests run one command line
// through it with none and with several, and compare what the runs show.
#include <cstdlib>
#include <string>
#include <vector>

#include "vek/driver.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const auto readers = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
  std::vector<std::string> arguments{argv[0]};
  arguments.insert(arguments.end(), argv + 2, argv + argc);
  return vek::runProcess(std::move(arguments), readers);
}
