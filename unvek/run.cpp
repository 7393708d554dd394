#include "unvek/run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "format/chain.h"
#include "format/walk.h"
#include "io/copy.h"
#include "io/file.h"
#include "io/system.h"
#include "unvek/compare.h"
#include "unvek/extract.h"
#include "unvek/extraction.h"
#include "unvek/names.h"
#include "unvek/progress.h"
#include "unvek/selection.h"

namespace vek {

namespace {

constexpr std::size_t streamBufferSize = std::size_t{1} << 16;
constexpr std::string_view outputFailure = "cannot write to standard output";

using Mode = UnvekCommand::Mode;

std::string summary(std::uint64_t entries, std::uint64_t bytes) {
  return counted(entries, "entry", "entries") + ", " + counted(bytes, "byte", "bytes");
}

[[noreturn]] void failOutput(int error) { throw OutputFailure(errnoText(outputFailure, error)); }

// The archive's name that stands for standard input.
constexpr std::string_view standardInputName = "-";

// Standard input as the archive. A regular file is read where it is; a
// pipe, a FIFO or a socket is copied once, as it comes, into an unnamed
// temporary file, which the walk and every entry's data are then read from,
// and which goes with the run. Salvage, which searches the whole file again
// and again, is refused there.
File openStandardInput(bool salvage) {
  const std::string self = "/proc/self/fd/";
  struct stat status;
  if (fstat(STDIN_FILENO, &status) == 0 && S_ISREG(status.st_mode)) {
    try {
      return File(self + std::to_string(STDIN_FILENO), "rb", O_NOCTTY);
    } catch (const ErrnoException& failure) {
      throw RunFailure(errnoText("cannot open standard input", failure.errorNumber()),
                       unvekRefused);
    }
  }
  if (salvage) {
    throw RunFailure(
        "--salvage reads the archive more than once: save standard input to a "
        "file and name that file",
        unvekRefused);
  }
  const char* const fromEnvironment = std::getenv("TMPDIR");
  const std::string directory =
      fromEnvironment != nullptr && *fromEnvironment != '\0' ? fromEnvironment : "/tmp";
  const auto failed = [&](const std::string& what, int error) {
    return RunFailure(errnoText(what + " in " + quotedName(directory), error), unvekRefused);
  };
  Descriptor spool(awayFromStandard(open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600)));
  if (spool.get() < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // A file system without unnamed files: a name of its own, gone at once.
    std::string name = directory + "/unvek-XXXXXX";
    spool = Descriptor(awayFromStandard(mkostemp(name.data(), O_CLOEXEC)));
    if (spool.get() >= 0) unlink(name.c_str());
  }
  if (spool.get() < 0) {
    throw failed("cannot make a temporary file for standard input", errno);
  }
  std::vector<char> piece(std::size_t{1} << 20);
  for (std::uint64_t kept = 0;;) {
    const ssize_t got =
        retryInterrupted([&] { return read(STDIN_FILENO, piece.data(), piece.size()); });
    if (got < 0) {
      throw RunFailure(
          errnoText("cannot read standard input at offset " + std::to_string(kept), errno),
          unvekRefused);
    }
    if (got == 0) break;
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = retryInterrupted([&] {
        return pwrite64(spool.get(), piece.data() + done, static_cast<std::size_t>(got - done),
                        static_cast<off64_t>(kept + static_cast<std::uint64_t>(done)));
      });
      if (put <= 0) throw failed("cannot keep standard input", put == 0 ? ENOSPC : errno);
      done += put;
    }
    kept += static_cast<std::uint64_t>(got);
  }
  try {
    return File(self + std::to_string(spool.get()), "rb", O_NOCTTY);
  } catch (const ErrnoException& failure) {
    throw failed("cannot reopen the copy of standard input", failure.errorNumber());
  }
}

// The NAMEs of the command line, then those of --files-from, one a line or,
// with --null, each ended by a NUL byte; empty ones are passed over.
std::vector<std::string> wantedNames(const UnvekCommand& command) {
  std::vector<std::string> names = command.names;
  if (!command.namesFrom) return names;
  const std::string& path = *command.namesFrom;
  const bool standardInput = path == "-";
  FILE* list = standardInput ? stdin : std::fopen(path.c_str(), "re");
  if (list == nullptr) {
    throw RunFailure(errnoText("cannot open " + quotedName(path), errno), unvekRefused);
  }
  const char end = command.null ? '\0' : '\n';
  std::string name;
  for (int byte; (byte = std::getc(list)) != EOF;) {
    if (static_cast<char>(byte) != end) {
      name += static_cast<char>(byte);
    } else if (!name.empty()) {
      names.push_back(std::exchange(name, {}));
    }
  }
  const bool failed = std::ferror(list) != 0;
  const int error = errno;
  if (!standardInput) std::fclose(list);
  if (failed) throw RunFailure(errnoText("cannot read " + quotedName(path), error), unvekRefused);
  if (!name.empty()) names.push_back(std::move(name));
  return names;
}

// One run over one archive.
class Run {
 public:
  explicit Run(const UnvekCommand& command)
      : _command(command),
        _shownPath(command.archive == standardInputName ? "standard input"
                                                        : quotedName(command.archive)),
        _selection(wantedNames(command), command.excluded, command.wildcards) {}

  int execute();

 private:
  void open();
  // Walks the entries from `from`, the whole file's, or when `recovered`
  // those that salvage found, up to `end` (0: the end of the file).
  Tail walkFrom(std::uint64_t from, bool recovered, std::uint64_t end = 0);
  // Runs `step`, which reads the archive; what it fails to read (a
  // ReadException or an EndedException) ends the run as ArchiveReadException.
  template <typename Step>
  auto reading(Step step);
  // Runs a step of the walk as `reading` does; the walk's stream also fails
  // with a bare ErrnoException, where its descriptor stands.
  template <typename Step>
  auto walking(Step step);
  // Reads all the `into.size()` bytes of the archive at `offset`, as
  // `reading` does.
  void readArchive(std::uint64_t offset, std::span<char> into);
  void visit(const Entry& entry);
  void reportTail(const Tail& tail, std::uint64_t entriesBefore);
  void salvage(Tail tail);
  void readData(const Entry& entry);
  void pipeData(std::uint64_t from, std::uint64_t count);
  void finish();
  // With NAMEs, -p writes what each selects in their order.
  void pipeSelected();
  // The one copy buffer of the run, made when first needed.
  CopyBuffer& buffer();
  // Tells what became of every entry in flight, in archive order.
  void releaseAll();
  // Writes a diagnostic, the progress line erased first.
  void tell(std::string_view message);
  // Writes to standard output, the progress line erased first when both
  // share a terminal.
  void show(std::string_view bytes);

  const UnvekCommand& _command;
  std::string _shownPath;
  Selection _selection;
  // With names, -p writes in command-line order: the last whole entry of
  // each name, as data offset and size.
  std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> _toPipe;
  File _archive;
  std::uint64_t _size = 0;
  std::optional<Target> _target;
  // With --compare, the entries to compare with the files below `_target`.
  std::optional<Compare> _compare;
  // When extracting, the files made below `_target`.
  std::optional<Extraction> _extraction;
  std::optional<CopyBuffer> _buffer;
  std::uint64_t _entries = 0;
  std::uint64_t _bytes = 0;
  int _status = unvekDone;
  std::optional<Progress> _progress;
  bool _outputIsTerminal = isatty(STDOUT_FILENO) == 1;
};

void Run::releaseAll() {
  if (_extraction) _extraction->release(true);
}

void Run::tell(std::string_view message) {
  // What the entries in flight came to is told first: nothing is told out
  // of the archive's order.
  releaseAll();
  if (_progress) _progress->clear();
  say(message);
}

void Run::show(std::string_view bytes) {
  releaseAll();
  if (_progress && _outputIsTerminal) _progress->clear();
  writeOutput(bytes);
}

CopyBuffer& Run::buffer() {
  if (_buffer) return *_buffer;
  try {
    _buffer.emplace();
  } catch (const std::bad_alloc&) {
    // The creators may hold the memory: they go, and the run goes on alone.
    if (!_extraction || !_extraction->onThreads()) throw;
    _extraction->makeFilesHere();
    _buffer.emplace();
  }
  return *_buffer;
}

void Run::open() {
  if (_command.mode == Mode::extract || _command.mode == Mode::compare) {
    try {
      _target.emplace(_command.directory, _command.overwrite      ? Existing::replace
                                          : _command.skipOldFiles ? Existing::skip
                                                                  : Existing::refuse);
    } catch (const ErrnoException& failure) {
      throw RunFailure(errnoText("cannot open directory " + quotedName(_command.directory),
                                 failure.errorNumber()),
                       unvekRefused);
    }
  }
  if (_command.archive == standardInputName) {
    _archive = openStandardInput(_command.salvage);
  } else {
    try {
      // Never blocking on a FIFO or a device put in the archive's place.
      _archive = File(_command.archive, "rb", O_NONBLOCK | O_NOCTTY);
    } catch (const ErrnoException& failure) {
      throw RunFailure(errnoText("cannot open " + _shownPath, failure.errorNumber()), unvekRefused);
    }
  }
  if (!_archive.status().regular) {
    // /dev/stdin and its like name standard input, which is read as `-` is.
    struct stat input;
    const FileStatus named = _archive.status();
    if (fstat(STDIN_FILENO, &input) != 0 || named.device != input.st_dev ||
        named.inode != input.st_ino) {
      throw RunFailure(_shownPath + " is not a regular file", unvekRefused);
    }
    _archive = openStandardInput(_command.salvage);
  }
  // Writers take the lock exclusively: what is read below is never half
  // an append, and no byte of it changes during the run.
  _archive.lock(File::Lock::shared,
                [&] { tell("waiting for another run to release " + _shownPath); });
  const FileStatus status = _archive.status();
  _size = status.size;
  // The line would break the lines of a listing on the same terminal.
  const bool perEntryOutput = _command.mode != Mode::extract && _command.mode != Mode::test;
  _progress.emplace(_size, !(perEntryOutput || _command.verbose) || !_outputIsTerminal);
  _archive.setBuffer(streamBufferSize);
  if (_target) {
    _target->readFrom(
        ArchiveSource{_archive.descriptor(), _shownPath, status.device, status.inode});
  }
  if (_command.mode == Mode::compare) {
    _compare.emplace(
        *_target, [this](std::uint64_t offset, std::span<char> into) { readArchive(offset, into); },
        [this](std::string_view bytes) { show(bytes); },
        [this](std::string_view message) { tell(message); }, _command.verbose);
  }
  if (_command.mode == Mode::extract) {
    _extraction.emplace(
        *_target,
        Extraction::Settings{.jobs = _command.jobs,
                             .verbose = _command.verbose,
                             .outputIsTerminal = _outputIsTerminal},
        [this](std::uint64_t offset, std::span<char> into) { readArchive(offset, into); },
        [this]() -> CopyBuffer& { return buffer(); },
        [this](std::string_view bytes) { show(bytes); },
        [this](std::string_view message) { tell(message); });
  }
  // What vek signs on its first run, or what a power cut left of that: no
  // entries yet.
  if (_size == 0 || leftBySigning(_archive.descriptor(), _size)) {
    _size = 0;
    return;
  }
  std::array<char, archiveSignature.size()> signature{};
  bool whole = true;
  try {
    readExactlyAt(_archive.descriptor(), _command.archive, 0, signature);
  } catch (const ReadException& failure) {
    // Not even the signature could be read: nothing was read at all.
    throw RunFailure(archiveUnreadable(_shownPath, failure.offset(), failure.errorNumber()),
                     unvekRefused);
  } catch (const EndedException&) {
    whole = false;
  }
  if (!whole || std::string_view(signature.data(), signature.size()) != archiveSignature) {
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
  }
}

template <typename Step>
auto Run::walking(Step step) {
  try {
    return reading(step);
  } catch (const ErrnoException& failure) {
    const off64_t at = lseek64(_archive.descriptor(), 0, SEEK_CUR);
    throw ArchiveReadException(archiveUnreadable(
        _shownPath, at < 0 ? 0 : static_cast<std::uint64_t>(at), failure.errorNumber()));
  }
}

void Run::readArchive(std::uint64_t offset, std::span<char> into) {
  reading([&] { readExactlyAt(_archive.descriptor(), _command.archive, offset, into); });
}

void Run::visit(const Entry& entry) {
  if (!_selection.selects(entry.name)) return;
  ++_entries;
  _bytes += entry.record.dataSize;
  switch (_command.mode) {
    case Mode::list:
      if (_command.json) {
        bool exact = true;
        std::string line = "{\"offset\":" + std::to_string(entry.offset) +
                           ",\"size\":" + std::to_string(entry.record.dataSize) +
                           ",\"name\":" + jsonString(entry.name, exact);
        if (!exact) line += ",\"name_hex\":\"" + hexBytes(entry.name) + '"';
        show(line + "}\n");
      } else if (_command.null) {
        show(entry.name);
        show(std::string_view("\0", 1));
      } else {
        show(std::to_string(entry.record.dataSize) + " " + escapeName(entry.name) + "\n");
      }
      break;
    case Mode::test:
      readData(entry);
      break;
    case Mode::pipe:
      if (!_selection.narrowed()) {
        pipeData(entry.dataOffset(), entry.record.dataSize);
      } else {
        _toPipe[entry.name] = {entry.dataOffset(), entry.record.dataSize};
      }
      break;
    case Mode::extract:
      _extraction->extract(entry);
      break;
    case Mode::compare:
      _compare->take(entry.name, entry.dataOffset(), entry.record.dataSize);
      break;
  }
  _progress->update(_entries, entry.end());
}

void Run::readData(const Entry& entry) {
  const std::uint64_t from = entry.dataOffset();
  const std::uint64_t count = entry.record.dataSize;
  const std::uint64_t read = reading([&] {
    return buffer().readThrough(_archive.descriptor(), from, count, "cannot read " + _shownPath);
  });
  requireWhole(_shownPath, from, count, read);
}

void Run::pipeData(std::uint64_t from, std::uint64_t count) {
  if (std::fflush(stdout) != 0) failOutput(errno);
  std::uint64_t sent = 0;
  try {
    sent = reading([&] {
      return buffer().send(_archive.descriptor(), from, count, STDOUT_FILENO, outputFailure,
                           "cannot read " + _shownPath);
    });
  } catch (const ErrnoException& failure) {
    // The archive's failures are raised otherwise: this one is standard
    // output's.
    throw OutputFailure(failure.message());
  }
  requireWhole(_shownPath, from, count, sent);
}

Tail Run::walkFrom(std::uint64_t from, bool recovered, std::uint64_t end) {
  Walk walk = walking([&] {
    if (recovered && end != 0) return Walk(_archive, from, end, Walk::Judging::byShapeBeforeChain);
    if (recovered) return Walk(_archive, from, _size, Walk::Judging::byShape);
    return Walk(_archive, from, _size,
                _command.salvage ? Walk::Judging::bySalvageChains : Walk::Judging::byChains);
  });
  const std::uint64_t entriesBefore = _entries;
  const std::uint64_t bytesBefore = _bytes;
  Entry entry;
  while (walking([&] { return walk.next(entry); })) visit(entry);
  const Tail tail = walk.tail();
  if (recovered) {
    const std::string what = summary(_entries - entriesBefore, _bytes - bytesBefore);
    if (_command.mode == Mode::test) {
      show("recovered from offset " + std::to_string(from) + ": " + what + "\n");
    } else {
      tell("recovered " + what + " from offset " + std::to_string(from) + " to " +
           (tail.kind == Tail::Kind::none ? "the end of the file"
                                          : "offset " + std::to_string(tail.walkedTo)));
    }
    return tail;
  }
  if (_command.mode == Mode::test) show(summary(_entries, _bytes) + "\n");
  reportTail(tail, walk.count());
  // Past a run's mark, too: a byte damaged into the mark reads as one.
  if ((tail.kind == Tail::Kind::damaged || tail.runMarked) && _command.salvage) salvage(tail);
  return tail;
}

void Run::reportTail(const Tail& tail, std::uint64_t entriesBefore) {
  if (tail.kind == Tail::Kind::none) {
    if (_command.mode == Mode::test) show("the archive is whole\n");
    return;
  }
  _status = unvekIncomplete;
  const std::string offset = std::to_string(tail.offset);
  const std::string length = counted(tail.length, "byte", "bytes");
  if (tail.kind == Tail::Kind::unfinished) {
    if (_command.mode == Mode::test) {
      show("unfinished append at offset " + offset + ": " + length +
           ", which the next `vek -c' cuts\n");
    } else {
      tell(unfinishedMessage(_shownPath, "`vek -c'", length, tail.offset));
    }
    return;
  }
  if (_command.mode == Mode::test) {
    std::string line = "damage at offset " + offset + ": " + tail.finding + "; " + length +
                       " from there to the end of the file; `vek -c' refuses the archive";
    if (tail.resume) {
      line += "; whole entries run from offset " + std::to_string(*tail.resume) +
              " to the end of the file (unvek --salvage recovers them)";
    }
    show(line + "\n");
  } else {
    tell(damageMessage(escapeName(_command.archive), tail, entriesBefore));
  }
}

void Run::salvage(Tail tail) {
  // The search begins inside the last whole entry, whose size may be the
  // damaged one, as the walk's own judgement does.
  // Each chain found is walked, and the search begins again past the spot
  // where its walk stops, damage or not, until the end of the file: every
  // whole entry outside the damaged records comes back, and each search goes
  // no further than the first chain it finds, so every byte is read once.
  for (bool first = true; tail.kind != Tail::Kind::none; first = false) {
    const std::uint64_t past = tail.offset;
    const ChainSearch search = walking([&] {
      return findChain(_archive.descriptor(), _archive.path(), tail.searchFrom, _size,
                       ChainEnds{.past = past, .atFramedDamage = true, .first = true});
    });
    if (!search.start) {
      if (!first) return;
      const std::string text = "no chain of whole entries past offset " + std::to_string(past) +
                               " ends at the end of the file";
      if (_command.mode == Mode::test) {
        show("nothing recovered: " + text + "\n");
      } else {
        tell("nothing recovered: " + text);
      }
      return;
    }
    // Entries before that chain whose last size was damaged but still fits
    // run over it rather than into it; they are found back to front, each
    // search no longer than the stretch before the chain found last, within
    // a budget of reads that keeps the whole salvage linear.
    std::vector<std::uint64_t> starts{*search.start};
    std::uint64_t read = 0;
    while (read <= 4 * _size) {
      const ChainSearch before = walking([&] {
        return findChain(_archive.descriptor(), _archive.path(), tail.searchFrom, _size,
                         ChainEnds{.runsOver = starts.back()});
      });
      if (!before.start) break;
      read += before.bytesRead + 1;
      starts.push_back(*before.start);
    }
    for (std::size_t i = starts.size() - 1; i > 0; --i) walkFrom(starts[i], true, starts[i - 1]);
    tail = walkFrom(starts.front(), true);
  }
}

void Run::finish() {
  if (_command.mode == Mode::list && _command.json) {
    show("{\"entries\":" + std::to_string(_entries) + ",\"bytes\":" + std::to_string(_bytes) +
         ",\"whole\":" + (_status == unvekDone ? "true" : "false") + "}\n");
  } else if (_command.mode == Mode::list && !_command.null) {
    show(summary(_entries, _bytes) + "\n");
  }
  if (_compare) {
    _compare->finish();
    if (_compare->differing() != 0) _status = unvekIncomplete;
  }
  if (_extraction && _extraction->incomplete()) _status = unvekIncomplete;
  if (_command.mode == Mode::pipe) pipeSelected();
  for (const Selection::Unmatched& missing : _selection.unmatched()) {
    tell(missing.pattern ? "no entry matches " + quotedName(missing.text)
                         : quotedName(missing.text) + " is not in the archive");
    _status = unvekIncomplete;
  }
}

void Run::pipeSelected() {
  // NAME by NAME: the entry of its own name, then those it selects besides,
  // in archive order, each the last whole entry of its name.
  std::vector<std::pair<std::uint64_t, const std::string*>> order;
  for (std::size_t i = 0; i < _selection.size(); ++i) {
    if (const std::string* name = _selection.plainName(i)) {
      const auto found = _toPipe.find(*name);
      if (found != _toPipe.end()) pipeData(found->second.first, found->second.second);
    }
    if (!_selection.selectsOthers(i)) continue;
    if (order.empty()) {
      order.reserve(_toPipe.size());
      for (const auto& [name, place] : _toPipe) order.emplace_back(place.first, &name);
      std::sort(order.begin(), order.end());
    }
    const std::string* own = _selection.plainName(i);
    for (const auto& [offset, name] : order) {
      if ((own == nullptr || *name != *own) && _selection.selectedBy(i, *name)) {
        pipeData(offset, _toPipe.at(*name).second);
      }
    }
  }
}

int Run::execute() {
  open();
  try {
    if (_size != 0) {
      walkFrom(archiveSignature.size(), false);
    } else if (_command.mode == Mode::test) {
      show(summary(0, 0) + "\nthe archive is whole\n");
    }
    releaseAll();
    finish();
  } catch (const ArchiveReadException& failure) {
    // No later entry can be trusted to read either; what was done stays
    // done, and is told first.
    releaseAll();
    throw RunFailure(failure.message(), unvekIncomplete);
  }
  return _status;
}

}  // namespace

void say(std::string_view message) { writeDiagnostic("unvek", message); }

std::string counted(std::uint64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

void writeOutput(std::string_view bytes) {
  if (std::fwrite(bytes.data(), 1, bytes.size(), stdout) != bytes.size()) failOutput(errno);
}

void flushOutput() {
  // A closed standard output refuses every write (see guardStandardStreams).
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) failOutput(errno);
}

int runOverArchive(const UnvekCommand& command) { return Run(command).execute(); }

}  // namespace vek
