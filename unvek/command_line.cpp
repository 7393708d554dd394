/*
 * Turns an argument vector into an UnvekCommand and holds the usage text. The option table writes
 * some values straight into the command and others into locals, which are checked before they are
 * carried over. The checks of what goes together come next, then the mode is settled, and last the
 * arguments left over are divided into archive and names. Whatever is refused on the way is raised
 * as a CommandLineException, so a caller never gets a half-checked command.
 */
#include "unvek/command_line.h"

#include <string>
#include <utility>

#include "cli/options.h"
#include "unvek/names.h"

namespace vek {

// The vector is taken by value because its strings are moved into the result. It must hold at
// least the program name, since the names are collected from the second element on.
UnvekCommand parseUnvekCommandLine(std::vector<std::string> arguments) {
  UnvekCommand command;
  bool list = false;
  bool test = false;
  bool pipe = false;
  bool compare = false;
  // No argument holds a NUL byte: this value stands for "no -o given".
  const std::string notGiven(1, '\0');
  // Four options share this marker, so a value that was given, even an empty one, is told from an
  // option left out.
  std::string output = notGiven;
  std::string jobs = notGiven;
  std::string namesFrom = notGiven;
  std::string format = notGiven;
  bool json = false;
  bool noWildcards = false;
  try {
    // Letters differ by case (-C is not -c), letters bundle (-l0, -tC DIR)
    // and a value may follow its letter (-Cdir), as users of tar and unzip
    // expect; options may follow the archive. -o names the archive, as it
    // does for vek.
    parseOptions(arguments,
                 ParserSettings{.caseSensitive = true,
                                .bundling = true,
                                .attachedValues = true,
                                .dashIsArgument = true},
                 {{"list|l", &list},
                  {"test|t", &test},
                  {"pipe|p", &pipe},
                  {"compare", &compare},
                  {"null|0", &command.null},
                  {"output|o", &output},
                  {"directory|C", &command.directory},
                  {"jobs|j", &jobs},
                  {"overwrite", &command.overwrite},
                  {"skip-old-files", &command.skipOldFiles},
                  {"files-from", &namesFrom},
                  {"exclude", &command.excluded},
                  {"no-wildcards", &noWildcards},
                  {"json", &json},
                  {"format", &format},
                  {"salvage|s", &command.salvage},
                  {"verbose|v", &command.verbose},
                  {"help|h", &command.help},
                  {"version", &command.version}});
  } catch (const Exception& failure) {
    // The message may hold an argument, which is shown as names are.
    throw CommandLineException(escapeName(failure.message()) + " (unvek --help shows the usage)");
  }
  // Leaves before any check, so "-h -l -t" is no error, and mode, archive and names keep their
  // defaults. Failures of the parser itself have already been raised by then.
  if (command.help || command.version) return command;
  if (format != notGiven) {
    if (format != "json" && format != "text") {
      throw CommandLineException("--format takes json or text, not " + quotedName(format));
    }
    // "--format=json" sets the same flag as --json, while "text" leaves the flag as it was.
    json = json || format == "json";
  }
  command.json = json;
  command.wildcards = !noWildcards;
  // The local is moved from here; later checks must ask command.namesFrom, which stays empty when
  // the option was not given.
  if (namesFrom != notGiven) command.namesFrom = std::move(namesFrom);
  // Each flag adds 0 or 1, so "-l -t" gives 2 and is refused, while a letter given twice still
  // counts once. --json is not counted, which lets it stand beside -l.
  if (list + test + pipe + compare > 1) {
    throw CommandLineException("choose one of -l, -t, -p and --compare");
  }
  // With --files-from, --null tells how its names end.
  if (command.null && !command.namesFrom && (test || pipe || compare)) {
    throw CommandLineException("-0 goes with -l only");
  }
  // Unlike the check before, this one refuses -0 even with --files-from.
  if (json && (command.null || test || pipe || compare)) {
    throw CommandLineException("--json goes with -l only, without -0");
  }
  if (command.overwrite && command.skipOldFiles) {
    throw CommandLineException("choose one of --overwrite and --skip-old-files");
  }
  if (jobs != notGiven) {
    // A number of threads from 1 to 64, in decimal digits only.
    const bool digits = !jobs.empty() && jobs.size() <= 2 &&
                        jobs.find_first_not_of("0123456789") == std::string::npos;
    // The limit of two digits keeps std::stoul from overflowing. Anything malformed becomes 0 and
    // fails the range check: "12" gives 12, "08" gives 8, "4x" and "064" give 0, and "99" is read
    // but is over 64.
    const unsigned count = digits ? static_cast<unsigned>(std::stoul(jobs)) : 0;
    if (count < 1 || count > 64) {
      throw CommandLineException("-j takes a number of threads from 1 to 64, not " +
                                 quotedName(jobs));
    }
    // Set only when -j was given, and never to 0, so a 0 in the command still means that unvek
    // chooses.
    command.jobs = count;
  }
  // --json and a lone -0 imply listing. With --files-from, -0 only describes the names, so the
  // mode stays extract unless another option sets it. The assignments below cannot contradict one
  // another, because the checks above let at most one mode through.
  if (list || json || (command.null && !command.namesFrom)) command.mode = UnvekCommand::Mode::list;
  if (test) command.mode = UnvekCommand::Mode::test;
  if (pipe) command.mode = UnvekCommand::Mode::pipe;
  if (compare) command.mode = UnvekCommand::Mode::compare;
  // Has to follow the choice of mode, so that "-0 -v" and "--json -v" are refused although no -l
  // was given.
  if (command.verbose && (command.mode == UnvekCommand::Mode::list || test || pipe)) {
    throw CommandLineException("-v goes with extraction and --compare only");
  }
  // The first "--" ends the options; what follows it is taken as it is.
  bool ended = false;
  // Only the first "--" is dropped: "a -- -- b" leaves the names "a", "--" and "b".
  for (auto argument = arguments.begin() + 1; argument != arguments.end(); ++argument) {
    if (!ended && *argument == "--") {
      ended = true;
      continue;
    }
    command.names.push_back(std::move(*argument));
  }
  if (output != notGiven) {
    command.archive = std::move(output);
  } else if (!command.names.empty()) {
    // Without -o, "x a b" makes x the archive and leaves a and b as names; with "-o x", all the
    // arguments left stay names. With neither, the default archive stands.
    command.archive = std::move(command.names.front());
    command.names.erase(command.names.begin());
  }
  // Checked last because "-" may come from -o or from the first argument. An absent namesFrom
  // never equals "-".
  if (command.archive == "-" && command.namesFrom == "-") {
    throw CommandLineException("standard input cannot hold both the archive and the NAMEs");
  }
  return command;
}

// Returns a string literal, which lives as long as the program and is not to be freed. The option
// names and defaults in it repeat the table above and UnvekCommand, so a change to either has to
// be made here too.
const char* unvekUsage() {
  return "Usage: unvek [-l | -t | -p | --compare] [OPTION...] [ARCHIVE] [NAME...]\n"
         "       unvek [-l | -t | -p | --compare] [OPTION...] -o ARCHIVE [NAME...]\n"
         "Extracts, lists, tests or compares the entries of a vek archive (default:\n"
         "o.vek; - reads it from standard input). With NAMEs, only the entries they\n"
         "select: the entry of that name and every entry below it, or for a NAME\n"
         "with *, ? or [, every entry it matches (* matches / too).\n"
         "\n"
         "  (no mode)            extract each entry as a file below DIR\n"
         "  -l, --list           list each entry's size and name, then a summary\n"
         "  -t, --test           read every entry; say whether the archive is whole\n"
         "  -p, --pipe           write the entries' data to standard output\n"
         "      --compare        compare each entry with the file below DIR\n"
         "  -o, --output=FILE    the archive; every other argument is then a NAME\n"
         "  -0, --null           list the exact names only, each ended by a NUL byte;\n"
         "                       with --files-from, its names end so\n"
         "      --json           list one JSON object a line for each entry, then\n"
         "                       one for the whole (also --format=json)\n"
         "  -C, --directory=DIR  extract or compare below DIR (default: the working\n"
         "                       directory); -CDIR works too\n"
         "      --overwrite      replace existing files (never a directory)\n"
         "      --skip-old-files pass over existing files without a word (status 0)\n"
         "      --exclude=PATTERN  leave out what PATTERN matches, with everything\n"
         "                       below it (may be given more than once)\n"
         "      --files-from=FILE  take the NAMEs in FILE too, one a line\n"
         "      --no-wildcards   take each NAME as it is, * ? [ included\n"
         "  -j, --jobs=N         make files on N threads (default 4, or 6 on two\n"
         "                       cores; 1: one at a time)\n"
         "  -s, --salvage        past damage, also take the whole entries found there\n"
         "  -v, --verbose        name each entry as it is extracted or compared\n"
         "  -h, --help           show this text\n"
         "      --version        show the version\n"
         "\n"
         "Names are shown with backslash, control bytes and bytes that are not\n"
         "UTF-8 escaped (\\\\, \\n, \\t, ..., \\ooo in octal), and invisible format\n"
         "characters as \\u{XXXX}. Extraction never writes outside DIR, never follows\n"
         "a symbolic link, and never replaces a file unless --overwrite is given.\n"
         "Exit status: 0 all done (for --compare: no difference); 1 an entry not\n"
         "done, not found or different, or the archive unfinished or damaged; 2 a\n"
         "bad command line or no archive read at all. See unvek(1).\n";
}

}  // namespace vek
