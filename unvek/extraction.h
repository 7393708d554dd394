// unvek's extraction: each entry the walk meets becomes its file below the
// target directory, made here or, when small, on the creators' threads, and
// what became of it is told in archive order, as one thread would tell it.
//
// Who may touch what: only the run's thread calls these members. What it
// tells goes out through the run's `show` and `tell`, which first call
// `release(true)` so that nothing is told out of archive order; made while
// `release` itself tells, that call returns at once.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "format/walk.h"
#include "io/copy.h"
#include "unvek/creators.h"
#include "unvek/extract.h"
#include "unvek/names.h"

namespace vek {

class Extraction {
 public:
  // The run's copy buffer.
  using BufferSource = std::function<CopyBuffer&()>;

  struct Settings {
    // Threads that make files: 0 for unvek's choice, 1 for none.
    unsigned jobs = 0;
    // Names each entry extracted on standard output.
    bool verbose = false;
    bool outputIsTerminal = false;
  };

  // Extracts below `target`, whose archive `readArchive` reads.
  Extraction(Target& target, const Settings& settings, ArchiveReader readArchive,
             BufferSource buffer, Writer show, Writer tell);

  // Makes the file of `entry`, or hands it to the threads; says what became
  // of it, once every entry before it is told.
  void extract(const Entry& entry);
  // Tells what became of the entries in flight, in archive order: those
  // done, and at least the first `least` of them, or all of them with
  // `all`, waiting as needed. What it tells may tell more (each message
  // tells what came before it first), so only it may call `tellOldest`.
  void release(bool all, std::size_t least = 0);
  // Whether threads make files.
  bool onThreads() const noexcept { return _creators.has_value(); }
  // From now on every file is made here, one after the other.
  void makeFilesHere();
  // Whether an entry was not extracted.
  bool incomplete() const noexcept { return _incomplete; }

 private:
  // Submits the entry to the creators; false when it must be made here.
  bool submit(const Entry& entry, const PathPlan& plan);
  // Whether the device surely has room for a file of `bytes` made through
  // `components` directories and names while all in flight are made.
  bool roomFor(std::uint64_t bytes, std::uint64_t components);
  // Says what became of the entry `name`: its failure, or with -v its name.
  void tellExtracted(const std::string& name, const std::optional<std::string>& failure);
  // Makes the file of a job the creators deferred, here and now, as the
  // creators would have.
  void makeDeferred(Creators::Taken& taken);
  // Takes the oldest entry in flight back and tells what became of it.
  void tellOldest();

  Target& _target;
  Settings _settings;
  ArchiveReader _readArchive;
  BufferSource _buffer;
  Writer _show;
  Writer _tell;
  // The threads that make small entries' files; the entries submitted to
  // them and not yet taken back are "in flight".
  std::optional<Creators> _creators;
  bool _releasing = false;
  // Set when the threads must rest: the rest of the run is made here.
  bool _madeHere = false;
  // What the device was last seen to have, less what the entries submitted
  // since may take; what those in flight may take in all.
  std::uint64_t _roomLeft = 0;
  std::uint64_t _filesLeft = 0;
  std::uint64_t _block = 0;
  std::uint64_t _roomInFlight = 0;
  std::uint64_t _filesInFlight = 0;
  // -v lines shown since standard output was last flushed, and those of the
  // entries in flight.
  std::uint64_t _shownUnsent = 0;
  std::uint64_t _shownInFlight = 0;
  bool _warnedOfSlash = false;
  bool _incomplete = false;
};

}  // namespace vek
