// vek: keeps named entries in one archive file.
#include <string>
#include <vector>

#include "vek/driver.h"

int main(int argc, char** argv) {
  // Arguments are byte strings; none is converted or normalised.
  return vek::runProcess(std::vector<std::string>(argv, argv + argc));
}
