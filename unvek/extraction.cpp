#include "unvek/extraction.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <new>
#include <utility>

#include "unvek/run.h"

namespace vek {

namespace {

// Entries submitted to the creators: those of at most 1 MiB, whose bytes the
// run reads as it walks, with names of few components, so that keeping track
// of them costs little beside their own bytes. A larger entry is made here
// once those before it are done, so the threads wait meanwhile: a real tree
// of 50,000 files (2,000 of them over 64 KiB) took 0.92 s with 64 KiB here
// and 0.67 s with 1 MiB.
constexpr std::uint64_t pooledSize = std::uint64_t{1} << 20;
constexpr std::size_t pooledDepth = 16;
constexpr std::size_t pooledName = 1024;
// Entries taken back at once when the window is full.
constexpr std::size_t takenAtOnce = 16;
// Room kept free on the device beside the most that the entries in flight
// can take: closer to full, files are made one after the other, so that the
// device fills with what one thread would have made.
constexpr std::uint64_t roomKept = std::uint64_t{4} << 20;
constexpr std::uint64_t filesKept = 64;
// With -v, what is shown goes out once this much has gathered (a line at a
// time on a terminal); the threads never run past the entry whose name
// sends it, so that a refused write stops the run where one thread stops.
constexpr std::uint64_t shownAtOnce = std::uint64_t{32} << 10;

std::uint64_t roundedUp(std::uint64_t bytes, std::uint64_t unit) {
  return (bytes + unit - 1) / unit * unit;
}

}  // namespace

Extraction::Extraction(Target& target, const Settings& settings, ArchiveReader readArchive,
                       BufferSource buffer, Writer show, Writer tell)
    : _target(target),
      _settings(settings),
      _readArchive(std::move(readArchive)),
      _buffer(std::move(buffer)),
      _show(std::move(show)),
      _tell(std::move(tell)) {
  if (settings.jobs != 1) {
    _creators.emplace(target, settings.jobs == 0 ? defaultCreators() : settings.jobs);
    if (_creators->workers() == 0) _creators.reset();
  }
}

void Extraction::extract(const Entry& entry) {
  const PathPlan plan = planPath(entry.name);
  if (!plan.refusal.empty()) {
    _tell("skipping " + quotedName(entry.name) + ": " + plan.refusal);
    _incomplete = true;
    return;
  }
  if (plan.strippedSlash && !_warnedOfSlash) {
    _tell("removing leading `/' from entry names");
    _warnedOfSlash = true;
  }
  if (_creators && entry.record.dataSize <= pooledSize && plan.components.size() <= pooledDepth &&
      entry.name.size() <= pooledName && submit(entry, plan)) {
    return;
  }
  // A large entry is copied here, once every entry before it is done.
  release(true);
  std::optional<std::string> failure;
  try {
    _target.extract(plan.components, entry.dataOffset(), entry.record.dataSize, _buffer());
  } catch (const SkippedEntry&) {
    return;
  } catch (const EntryException& raised) {
    failure = raised.message();
  }
  tellExtracted(entry.name, failure);
}

void Extraction::tellExtracted(const std::string& name, const std::optional<std::string>& failure) {
  if (failure) {
    _tell("cannot extract " + quotedName(name) + ": " + *failure);
    _incomplete = true;
    return;
  }
  if (!_settings.verbose) return;
  const std::string line = escapeName(name) + "\n";
  _show(line);
  _shownUnsent += line.size();
  if (_settings.outputIsTerminal || _shownUnsent >= shownAtOnce) {
    flushOutput();
    _shownUnsent = 0;
  }
}

void Extraction::makeFilesHere() {
  _madeHere = true;
  if (!_creators) return;
  release(true);
  _creators.reset();
}

bool Extraction::roomFor(std::uint64_t bytes, std::uint64_t components) {
  const auto fits = [&] {
    const std::uint64_t room = roundedUp(bytes, _block) + components * _block;
    return room <= _roomLeft && components <= _filesLeft;
  };
  if (_block != 0 && fits()) return true;
  const std::optional<Target::Room> room = _target.room();
  // A device that tells nothing is trusted; a failure there is met all the
  // same, and the entries are then made here.
  if (!room) {
    _block = 1;
    _roomLeft = _filesLeft = std::numeric_limits<std::uint64_t>::max();
    return true;
  }
  _block = std::max<std::uint64_t>(room->block, 1);
  const std::uint64_t held = _roomInFlight + roomKept;
  const std::uint64_t heldFiles = _filesInFlight + filesKept;
  _roomLeft = room->bytes > held ? room->bytes - held : 0;
  _filesLeft = room->files > heldFiles ? room->files - heldFiles : 0;
  return fits();
}

bool Extraction::submit(const Entry& entry, const PathPlan& plan) {
  if (_madeHere) {
    makeFilesHere();
    return false;
  }
  const std::uint64_t components = plan.components.size();
  if (!roomFor(entry.record.dataSize, components)) {
    makeFilesHere();
    return false;
  }
  Creators::Job job;
  try {
    job.components = plan.components;
    job.data.resize(static_cast<std::size_t>(entry.record.dataSize));
    job.name = entry.name;
  } catch (const std::bad_alloc&) {
    // Without the memory to hand it over, it and the rest are made here.
    makeFilesHere();
    return false;
  }
  if (!job.data.empty()) _readArchive(entry.dataOffset(), job.data);
  const std::uint64_t room = roundedUp(entry.record.dataSize, _block) + components * _block;
  const std::uint64_t shown = _settings.verbose ? escapeName(entry.name).size() + 1 : 0;
  job.room = room;
  job.shown = shown;
  // A full window waits for a group to be done, not each entry apart: the
  // threads then rarely sleep and the run rarely wakes. Taking entries back
  // may show that the threads must rest (a job deferred); this one is then
  // made here too.
  if (!_madeHere && _creators->full(job.data.size())) _creators->waitForFirst(takenAtOnce);
  while (!_madeHere && _creators->full(job.data.size())) release(false, 1);
  if (!_madeHere && !_creators->submit(job)) {
    release(true);
    // Nothing is in flight now, so nothing meets it.
    if (!_madeHere) _creators->submit(job);
  }
  if (_madeHere) {
    makeFilesHere();
    return false;
  }
  _roomLeft -= room;
  _filesLeft -= components;
  _roomInFlight += room;
  _filesInFlight += components;
  _shownInFlight += shown;
  // Should this entry's line send what is shown, nothing after it is made
  // before the write has succeeded.
  release(_settings.verbose &&
          (_settings.outputIsTerminal || _shownUnsent + _shownInFlight >= shownAtOnce));
  return true;
}

void Extraction::makeDeferred(Creators::Taken& taken) {
  // What the threads held is theirs no more once every job is done: the
  // file is made as one thread makes it, and so is the rest of the run.
  _creators->finishAll();
  _madeHere = true;
  try {
    _target.extract(taken.task.components, taken.task.data);
  } catch (const SkippedEntry&) {
    taken.result.skipped = true;
  } catch (const EntryException& raised) {
    taken.result.failure = raised.message();
  }
}

void Extraction::tellOldest() {
  Creators::Taken taken = _creators->take();
  _roomInFlight -= taken.task.room;
  _filesInFlight -= taken.task.components.size();
  _shownInFlight -= taken.task.shown;
  if (taken.result.fault) std::rethrow_exception(taken.result.fault);
  if (taken.result.deferred) makeDeferred(taken);
  if (!taken.result.skipped) tellExtracted(taken.task.name, taken.result.failure);
}

void Extraction::release(bool all, std::size_t least) {
  if (_releasing || !_creators) return;
  _releasing = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{_releasing};
  for (std::size_t told = 0;
       _creators->inFlight() > 0 && (all || told < least || _creators->ready()); ++told) {
    tellOldest();
  }
}

}  // namespace vek
