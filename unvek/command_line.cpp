#include "unvek/command_line.h"

#include <utility>

#include "cli/options.h"

namespace vek {

UnvekCommand parseUnvekCommandLine(std::vector<std::string> arguments) {
  UnvekCommand command;
  bool list = false;
  bool test = false;
  bool pipe = false;
  try {
    // Letters differ by case (-C is not -c), and letters bundle (-l0, -tC
    // DIR), as users of tar and unzip expect; options may follow the archive.
    parseOptions(arguments, ParserSettings{.caseSensitive = true, .bundling = true},
                 {{"list|l", &list},
                  {"test|t", &test},
                  {"pipe|p", &pipe},
                  {"null|0", &command.null},
                  {"directory|C", &command.directory},
                  {"overwrite|o", &command.overwrite},
                  {"salvage|s", &command.salvage},
                  {"help|h", &command.help},
                  {"version", &command.version}});
  } catch (const Exception& failure) {
    throw CommandLineException(failure.message() + " (unvek --help shows the usage)");
  }
  if (command.help || command.version) return command;
  if (list + test + pipe > 1) throw CommandLineException("choose one of -l, -t and -p");
  if (command.null && (test || pipe)) throw CommandLineException("-0 goes with -l only");
  if (list || command.null) command.mode = UnvekCommand::Mode::list;
  if (test) command.mode = UnvekCommand::Mode::test;
  if (pipe) command.mode = UnvekCommand::Mode::pipe;
  // The first "--" ends the options; what follows it is taken as it is.
  bool ended = false;
  for (auto argument = arguments.begin() + 1; argument != arguments.end(); ++argument) {
    if (!ended && *argument == "--") {
      ended = true;
      continue;
    }
    command.names.push_back(std::move(*argument));
  }
  if (!command.names.empty()) {
    command.archive = std::move(command.names.front());
    command.names.erase(command.names.begin());
  }
  return command;
}

const char* unvekUsage() {
  return "Usage: unvek [-l | -t | -p] [-0] [-C DIR] [-o] [-s] [ARCHIVE [NAME...]]\n"
         "Extracts, lists or tests the entries of a vek archive (default: o.vek);\n"
         "with NAMEs, only the entries of exactly those names.\n"
         "\n"
         "  (no mode)            extract each entry as a file below DIR\n"
         "  -l, --list           list each entry's size and name, then a summary\n"
         "  -t, --test           read every entry; say whether the archive is whole\n"
         "  -p, --pipe           write the entries' data to standard output\n"
         "  -0, --null           list the exact names only, each ended by a NUL byte\n"
         "  -C, --directory=DIR  extract below DIR (default: the working directory)\n"
         "  -o, --overwrite      replace existing files (never a directory)\n"
         "  -s, --salvage        past damage, also take the whole entries found there\n"
         "  -h, --help           show this text\n"
         "      --version        show the version\n"
         "\n"
         "Names are shown with backslash, control bytes and bytes that are not\n"
         "UTF-8 escaped (\\\\, \\n, \\t, ..., \\ooo in octal). Extraction never writes\n"
         "outside DIR, never follows a symbolic link, and never replaces a file\n"
         "unless -o is given. Exit status: 0 all done; 1 an entry not extracted or\n"
         "not found, or the archive unfinished or damaged; 2 a bad command line or\n"
         "no archive read at all. See unvek(1).\n";
}

}  // namespace vek
