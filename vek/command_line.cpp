/*
 * Passes the parser a table pairing each long option name and its one-letter form with a pointer
 * into the caller's settings.
 */
#include "vek/command_line.h"

#include "cli/options.h"

namespace vek {

void parseCommandLine(std::vector<std::string>& arguments, CommandLine& into) {
  parseOptions(arguments, ParserSettings{.bundling = true},
               {{"output|o", &into.output},
                {"compress|c", &into.compress},
                {"decompress|d", &into.decompress},
                {"help|h", &into.help}});
}

}  // namespace vek
