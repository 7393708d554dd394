#include "unvek/program.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "cli/options.h"
#include "io/copy.h"
#include "io/file.h"
#include "io/system.h"
#include "unvek/extract.h"
#include "unvek/names.h"
#include "vek/chain.h"
#include "vek/walk.h"

#ifndef VEK_VERSION
#error "VEK_VERSION must be defined by the build"
#endif

namespace vek {

namespace {

constexpr std::size_t streamBufferSize = std::size_t{1} << 16;
// Entries up to this size are read whole by -t, without looking for holes.
constexpr std::uint64_t smallEntry = std::uint64_t{64} << 10;

enum class Mode { extract, list, test, pipe };

struct Settings {
  bool list = false;
  bool test = false;
  bool pipe = false;
  bool null = false;
  bool overwrite = false;
  bool salvage = false;
  bool help = false;
  bool version = false;
  std::string directory = ".";
};

// A failure that ends the run with a status of its own.
class RunFailure : public Exception {
 public:
  RunFailure(std::string message, int status,
             std::source_location where = std::source_location::current())
      : Exception(std::move(message), where), _status(status) {}
  int status() const noexcept { return _status; }

 private:
  int _status;
};

void say(std::string_view message) {
  std::string line = "unvek: ";
  line += message;
  line += '\n';
  // One write per line, so that lines of two processes never interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string counted(std::uint64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

std::string summary(std::uint64_t entries, std::uint64_t bytes) {
  return counted(entries, "entry", "entries") + ", " + counted(bytes, "byte", "bytes");
}

[[noreturn]] void failOutput(int error) {
  throw RunFailure(errnoText("cannot write to standard output", error), unvekIncomplete);
}

void writeOutput(std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) failOutput(errno);
}

// Puts a descriptor's offset back when it goes: the search for data with
// SEEK_DATA moves it, and the walk's stream reads on from it.
class OffsetKeeper {
 public:
  explicit OffsetKeeper(int fd) : _fd(fd), _offset(lseek64(fd, 0, SEEK_CUR)) {}
  ~OffsetKeeper() {
    if (_offset != -1) lseek64(_fd, _offset, SEEK_SET);
  }
  OffsetKeeper(const OffsetKeeper&) = delete;
  OffsetKeeper& operator=(const OffsetKeeper&) = delete;

 private:
  int _fd;
  off64_t _offset;
};

// Reads `into` from `fd` at `offset`, fewer bytes only where the file ends or
// a read fails: answers how many were read, and the error of the failed read
// (0 when none failed), which began just after them.
struct ReadAt {
  std::size_t done = 0;
  int error = 0;
};

ReadAt readAt(int fd, std::uint64_t offset, std::span<char> into) {
  ReadAt result;
  while (result.done < into.size()) {
    const ssize_t got = retryInterrupted([&] {
      return pread64(fd, into.data() + result.done, into.size() - result.done,
                     static_cast<off64_t>(offset + result.done));
    });
    if (got < 0) {
      result.error = errno;
      break;
    }
    if (got == 0) break;
    result.done += static_cast<std::size_t>(got);
  }
  return result;
}

// One run over one archive.
class Run {
 public:
  Run(const Settings& settings, Mode mode, std::string path, std::vector<std::string> names)
      : _settings(settings),
        _mode(mode),
        _path(std::move(path)),
        _shownPath(quotedName(_path)),
        _names(std::move(names)) {
    for (const std::string& name : _names) _wanted.insert(name);
  }

  int execute();

 private:
  void open();
  void walkFrom(std::uint64_t from, bool recovered);
  // Runs a step of the walk; whatever fails in it is a read of the archive.
  template <typename Step>
  auto reading(Step step);
  void visit(const Entry& entry);
  void reportTail(const Tail& tail, std::uint64_t entriesBefore);
  void salvage(const Tail& tail);
  void readData(const Entry& entry);
  void readStretch(std::uint64_t from, std::uint64_t end, std::span<char> into);
  void pipeData(std::uint64_t from, std::uint64_t count);
  void extractEntry(const Entry& entry);
  void finish();
  // The one buffer of the run, made when first needed; a run stays far below
  // 8 MiB of memory whatever the archive holds.
  CopyBuffer& buffer();
  std::span<char> chunk();

  const Settings& _settings;
  Mode _mode;
  std::string _path;
  std::string _shownPath;
  std::vector<std::string> _names;
  std::unordered_set<std::string> _wanted;
  std::unordered_set<std::string> _found;
  // With names, -p writes in command-line order: the last whole entry of
  // each name, as data offset and size.
  std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> _toPipe;
  File _archive;
  std::uint64_t _size = 0;
  std::optional<Target> _target;
  std::optional<CopyBuffer> _buffer;
  std::uint64_t _entries = 0;
  std::uint64_t _bytes = 0;
  bool _warnedOfSlash = false;
  int _status = unvekDone;
};

CopyBuffer& Run::buffer() {
  if (!_buffer) _buffer.emplace();
  return *_buffer;
}

std::span<char> Run::chunk() { return buffer().placed(CopyBuffer::chunkSize, 0); }

void Run::open() {
  if (_mode == Mode::extract) {
    try {
      _target.emplace(_settings.directory, _settings.overwrite);
    } catch (const ErrnoException& failure) {
      throw RunFailure(errnoText("cannot open directory " + quotedName(_settings.directory),
                                 failure.errorNumber()),
                       unvekRefused);
    }
  }
  try {
    // Never blocking on a FIFO or a device put in the archive's place.
    _archive = File(_path, "rb", O_NONBLOCK | O_NOCTTY);
  } catch (const ErrnoException& failure) {
    throw RunFailure(errnoText("cannot open " + _shownPath, failure.errorNumber()), unvekRefused);
  }
  if (!_archive.status().regular)
    throw RunFailure(_shownPath + " is not a regular file", unvekRefused);
  // Writers take the lock exclusively: what is read below is never half
  // an append, and no byte of it changes during the run.
  _archive.lock(File::Lock::shared);
  const FileStatus status = _archive.status();
  _size = status.size;
  _archive.setBuffer(streamBufferSize);
  if (_target) {
    _target->readFrom(
        ArchiveSource{_archive.descriptor(), _shownPath, status.device, status.inode});
  }
  if (_size == 0) return;  // what vek signs on its first run: no entries yet
  std::array<char, archiveSignature.size()> signature{};
  const ReadAt got = readAt(_archive.descriptor(), 0, signature);
  // Not even the signature could be read: nothing was read at all.
  if (got.error != 0) {
    throw RunFailure(archiveUnreadable(_shownPath, got.done, got.error), unvekRefused);
  }
  if (got.done != signature.size() ||
      std::string_view(signature.data(), signature.size()) != archiveSignature) {
    throw RunFailure(_shownPath + " is not a vek archive", unvekRefused);
  }
}

template <typename Step>
auto Run::reading(Step step) {
  try {
    return step();
  } catch (const ReadException& failure) {
    throw ArchiveReadException(
        archiveUnreadable(_shownPath, failure.offset(), failure.errorNumber()));
  } catch (const EndedException& failure) {
    throw ArchiveReadException(archiveEnded(_shownPath, failure.offset(), failure.missing()));
  } catch (const ErrnoException& failure) {
    // The walk's stream fails where its descriptor stands.
    const off64_t at = lseek64(_archive.descriptor(), 0, SEEK_CUR);
    throw ArchiveReadException(archiveUnreadable(
        _shownPath, at < 0 ? 0 : static_cast<std::uint64_t>(at), failure.errorNumber()));
  }
}

void Run::visit(const Entry& entry) {
  if (!_wanted.empty()) {
    if (!_wanted.contains(entry.name)) return;
    _found.insert(entry.name);
  }
  ++_entries;
  _bytes += entry.record.dataSize;
  switch (_mode) {
    case Mode::list:
      if (_settings.null) {
        writeOutput(entry.name);
        writeOutput(std::string_view("\0", 1));
      } else {
        writeOutput(std::to_string(entry.record.dataSize) + " " + escapeName(entry.name) + "\n");
      }
      break;
    case Mode::test:
      readData(entry);
      break;
    case Mode::pipe:
      if (_names.empty()) {
        pipeData(entry.dataOffset(), entry.record.dataSize);
      } else {
        _toPipe[entry.name] = {entry.dataOffset(), entry.record.dataSize};
      }
      break;
    case Mode::extract:
      extractEntry(entry);
      break;
  }
}

void Run::readData(const Entry& entry) {
  const std::uint64_t end = entry.end();
  std::uint64_t at = entry.dataOffset();
  if (at == end) return;
  const std::span<char> into = chunk();
  // A small entry holds no hole worth the calls that look for one.
  if (end - at <= smallEntry) {
    readStretch(at, end, into);
    return;
  }
  const int fd = _archive.descriptor();
  const OffsetKeeper keeper(fd);
  while (at < end) {
    // A hole reads as zeros: nothing in it can be unreadable, so only the
    // stretches of data between holes are read.
    const off64_t data = lseek64(fd, static_cast<off64_t>(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO) {
      // Holes only, to the end of the file, unless the file ended before
      // the entry did (only a program that ignores the lock can cut it).
      struct stat status {};
      if (fstat(fd, &status) == 0 && static_cast<std::uint64_t>(status.st_size) < end) {
        const auto size = std::max(at, static_cast<std::uint64_t>(status.st_size));
        throw ArchiveReadException(archiveEnded(_shownPath, size, end - size));
      }
      return;
    }
    std::uint64_t stop = end;
    if (data >= 0) {
      at = static_cast<std::uint64_t>(data);
      if (at >= end) return;
      const off64_t hole = lseek64(fd, data, SEEK_HOLE);
      if (hole >= 0) stop = std::min(end, static_cast<std::uint64_t>(hole));
    }
    // A file system that cannot tell holes from data has all of it read.
    readStretch(at, stop, into);
    at = stop;
  }
}

void Run::readStretch(std::uint64_t from, std::uint64_t end, std::span<char> into) {
  for (std::uint64_t at = from; at < end;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), end - at));
    const ReadAt got = readAt(_archive.descriptor(), at, into.first(want));
    at += got.done;
    if (got.error != 0) throw ArchiveReadException(archiveUnreadable(_shownPath, at, got.error));
    if (got.done != want) throw ArchiveReadException(archiveEnded(_shownPath, at, end - at));
  }
}

void Run::pipeData(std::uint64_t from, std::uint64_t count) {
  if (std::fflush(stdout) != 0) failOutput(errno);
  const int in = _archive.descriptor();
  auto offset = static_cast<off64_t>(from);
  const auto end = static_cast<off64_t>(from + count);
  // sendfile reaches pipes, terminals and files alike. Where it declines or
  // fails, the rest goes through the buffer, whose separate read and write
  // tell a failure of the archive from one of standard output.
  while (offset < end) {
    const auto want = static_cast<std::size_t>(std::min<off64_t>(end - offset, 1 << 30));
    const ssize_t sent = sendfile64(STDOUT_FILENO, in, &offset, want);
    if (sent > 0) continue;
    if (sent < 0 && errno == EINTR) continue;
    break;
  }
  if (offset == end) return;
  const std::span<char> through = chunk();
  while (offset < end) {
    const auto at = static_cast<std::uint64_t>(offset);
    const auto want = static_cast<std::size_t>(
        std::min<off64_t>(end - offset, static_cast<off64_t>(through.size())));
    const ReadAt got = readAt(in, at, through.first(want));
    // What was read is written before the failure is told.
    for (std::size_t put = 0; put < got.done;) {
      const ssize_t done = write(STDOUT_FILENO, through.data() + put, got.done - put);
      if (done < 0 && errno == EINTR) continue;
      if (done <= 0) failOutput(done < 0 ? errno : ENOSPC);
      put += static_cast<std::size_t>(done);
    }
    offset += static_cast<off64_t>(got.done);
    const auto reached = static_cast<std::uint64_t>(offset);
    if (got.error != 0) {
      throw ArchiveReadException(archiveUnreadable(_shownPath, reached, got.error));
    }
    if (got.done != want) {
      throw ArchiveReadException(
          archiveEnded(_shownPath, reached, static_cast<std::uint64_t>(end) - reached));
    }
  }
}

void Run::extractEntry(const Entry& entry) {
  const PathPlan plan = planPath(entry.name);
  if (!plan.refusal.empty()) {
    say("skipping " + quotedName(entry.name) + ": " + plan.refusal);
    _status = unvekIncomplete;
    return;
  }
  if (plan.strippedSlash && !_warnedOfSlash) {
    say("removing leading `/' from entry names");
    _warnedOfSlash = true;
  }
  try {
    _target->extract(plan.components, entry.dataOffset(), entry.record.dataSize, buffer());
  } catch (const EntryException& failure) {
    say("cannot extract " + quotedName(entry.name) + ": " + failure.message());
    _status = unvekIncomplete;
  }
}

void Run::walkFrom(std::uint64_t from, bool recovered) {
  Walk walk = reading([&] { return Walk(_archive, from, _size); });
  const std::uint64_t entriesBefore = _entries;
  const std::uint64_t bytesBefore = _bytes;
  // Each entry is held back until the next one is whole or the tail is
  // judged: whole entries that begin inside the last one show that its size
  // is wrong, and then it is never taken.
  Entry held;
  Entry entry;
  bool holding = false;
  while (reading([&] { return walk.next(entry); })) {
    if (holding) visit(held);
    std::swap(held, entry);
    holding = true;
  }
  const Tail& tail = walk.tail();
  if (holding && !tail.lastEntryDamaged) visit(held);
  if (recovered) {
    // A chain found by the search runs to the end of the file by its making.
    const std::string what = summary(_entries - entriesBefore, _bytes - bytesBefore);
    if (_mode == Mode::test) {
      writeOutput("recovered from offset " + std::to_string(from) + ": " + what + "\n");
    } else {
      say("recovered " + what + " from offset " + std::to_string(from) + " to the end of the file");
    }
    return;
  }
  if (_mode == Mode::test) writeOutput(summary(_entries, _bytes) + "\n");
  reportTail(tail, walk.count() - (tail.lastEntryDamaged ? 1 : 0));
  if (tail.kind == Tail::Kind::damaged && _settings.salvage) salvage(tail);
}

void Run::reportTail(const Tail& tail, std::uint64_t entriesBefore) {
  if (tail.kind == Tail::Kind::none) {
    if (_mode == Mode::test) writeOutput("the archive is whole\n");
    return;
  }
  _status = unvekIncomplete;
  const std::string offset = std::to_string(tail.offset);
  const std::string length = counted(tail.length, "byte", "bytes");
  if (tail.kind == Tail::Kind::unfinished) {
    if (_mode == Mode::test) {
      writeOutput("unfinished append at offset " + offset + ": " + length +
                  ", which the next `vek -c' cuts\n");
    } else {
      say(unfinishedMessage(_shownPath, "`vek -c'", length, tail.offset));
    }
    return;
  }
  if (_mode == Mode::test) {
    std::string line = "damage at offset " + offset + ": " + tail.finding + "; " + length +
                       " from there to the end of the file; `vek -c' refuses the archive";
    if (tail.resume) {
      line += "; whole entries run from offset " + std::to_string(*tail.resume) +
              " to the end of the file (unvek --salvage recovers them)";
    }
    writeOutput(line + "\n");
  } else {
    say(damageMessage(escapeName(_path), tail, entriesBefore));
  }
}

void Run::salvage(const Tail& tail) {
  const auto start = tail.resume;
  if (start) {
    walkFrom(*start, true);
    return;
  }
  const std::string text = "no chain of whole entries past offset " + std::to_string(tail.offset) +
                           " ends at the end of the file";
  if (_mode == Mode::test) {
    writeOutput("nothing recovered: " + text + "\n");
  } else {
    say("nothing recovered: " + text);
  }
}

void Run::finish() {
  if (_mode == Mode::list && !_settings.null) writeOutput(summary(_entries, _bytes) + "\n");
  if (_mode == Mode::pipe) {
    for (const std::string& name : _names) {
      const auto found = _toPipe.find(name);
      if (found != _toPipe.end()) pipeData(found->second.first, found->second.second);
    }
  }
  for (const std::string& name : _names) {
    if (_found.contains(name)) continue;
    say(quotedName(name) + " is not in the archive");
    _status = unvekIncomplete;
  }
}

int Run::execute() {
  open();
  try {
    if (_size != 0) {
      walkFrom(archiveSignature.size(), false);
    } else if (_mode == Mode::test) {
      writeOutput(summary(0, 0) + "\nthe archive is whole\n");
    }
    finish();
  } catch (const ArchiveReadException& failure) {
    // No later entry can be trusted to read either; what was done stays done.
    throw RunFailure(failure.message(), unvekIncomplete);
  }
  return _status;
}

int runCommand(std::vector<std::string>& arguments) {
  Settings settings;
  try {
    // Letters differ by case (-C is not -c), and letters bundle (-l0, -tC
    // DIR), as users of tar and unzip expect; options may follow the archive.
    parseOptions(arguments, ParserSettings{.caseSensitive = true, .bundling = true},
                 {{"list|l", &settings.list},
                  {"test|t", &settings.test},
                  {"pipe|p", &settings.pipe},
                  {"null|0", &settings.null},
                  {"directory|C", &settings.directory},
                  {"overwrite|o", &settings.overwrite},
                  {"salvage|s", &settings.salvage},
                  {"help|h", &settings.help},
                  {"version", &settings.version}});
  } catch (const Exception& failure) {
    throw RunFailure(failure.message() + " (unvek --help shows the usage)", unvekRefused);
  }
  if (settings.help) {
    writeOutput(unvekUsage());
    return unvekDone;
  }
  if (settings.version) {
    writeOutput("unvek " VEK_VERSION "\n");
    return unvekDone;
  }
  if (settings.list + settings.test + settings.pipe > 1) {
    throw RunFailure("choose one of -l, -t and -p", unvekRefused);
  }
  if (settings.null && (settings.test || settings.pipe)) {
    throw RunFailure("-0 goes with -l only", unvekRefused);
  }
  Mode mode = Mode::extract;
  if (settings.list || settings.null) mode = Mode::list;
  if (settings.test) mode = Mode::test;
  if (settings.pipe) mode = Mode::pipe;
  // The first "--" ends the options; what follows it is taken as it is.
  std::vector<std::string> rest;
  bool ended = false;
  for (auto argument = arguments.begin() + 1; argument != arguments.end(); ++argument) {
    if (!ended && *argument == "--") {
      ended = true;
      continue;
    }
    rest.push_back(std::move(*argument));
  }
  std::string path = "o.vek";
  if (!rest.empty()) {
    path = std::move(rest.front());
    rest.erase(rest.begin());
  }
  Run run(settings, mode, std::move(path), std::move(rest));
  return run.execute();
}

}  // namespace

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

int runUnvek(std::vector<std::string> arguments) {
  guardStandardStreams();
  int status = unvekDone;
  try {
    status = runCommand(arguments);
  } catch (const RunFailure& failure) {
    say(failure.message());
    status = failure.status();
  } catch (const Exception& failure) {
    say(failure.message());
    status = unvekIncomplete;
  }
  // A listing that never reached its reader is no success; a closed
  // standard output refuses every write (see guardStandardStreams).
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    const int error = errno;
    say(errnoText("cannot write to standard output", error));
    status = std::max(status, unvekIncomplete);
  }
  return status;
}

}  // namespace vek
