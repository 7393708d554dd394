// unvek: lists, tests and extracts what vek stored.
#include <string>
#include <vector>

#include "unvek/program.h"

int main(int argc, char** argv) {
  // Arguments are byte strings; none is converted or normalised.
  return vek::runUnvek(std::vector<std::string>(argv, argv + argc));
}
