// A line on a terminal that tells how far a long run has got, rewritten in
// place and erased at the end; nothing at all where standard error is no
// terminal, so that logs and pipes see only the run's own messages.
#pragma once

#include <chrono>
#include <cstdint>

namespace vek {

class Progress {
 public:
  // `total` is the archive's size; `enabled` says whether a line may show
  // at all, and standard error must be a terminal besides.
  Progress(std::uint64_t total, bool enabled);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // The run has done `entries` entries and reached offset `at` of the
  // archive. Draws the line once the run has taken a second, at most ten
  // times a second.
  void update(std::uint64_t entries, std::uint64_t at);
  // Erases the line, if it shows, so that a message can take its place.
  void clear();

 private:
  using Clock = std::chrono::steady_clock;

  std::uint64_t _total;
  bool _enabled;
  bool _shown = false;
  Clock::time_point _start;
  Clock::time_point _drawn;
};

}  // namespace vek
