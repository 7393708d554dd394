/*
 * Draws a one-line progress display on standard error, rewritten in place as the caller reports
 * entries and bytes done. Runs shorter than a second show nothing, and redraws are spaced out so
 * that frequent updates stay cheap. The line is erased on request and on destruction.
 */
#include "unvek/progress.h"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace vek {

namespace {

constexpr auto quiet = std::chrono::seconds(1);
constexpr auto redraw = std::chrono::milliseconds(100);

std::string mebibytes(std::uint64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / (1 << 20));
  return text;
}

}  // namespace

Progress::Progress(std::uint64_t total, bool enabled)
    : _total(total), _enabled(enabled && isatty(STDERR_FILENO) == 1), _start(Clock::now()) {}

Progress::~Progress() { clear(); }

void Progress::update(std::uint64_t entries, std::uint64_t at) {
  if (!_enabled) return;
  const Clock::time_point now = Clock::now();
  // Waiting out `quiet` also keeps `seconds` at 1 or more, so the rate below never divides by
  // zero.
  if (now - _start < quiet || (_shown && now - _drawn < redraw)) return;
  const double seconds = std::chrono::duration<double>(now - _start).count();
  const auto rate = static_cast<std::uint64_t>(static_cast<double>(at) / seconds);
  // Rounds down: 199 of 200 bytes shows 99%.
  const std::uint64_t percent = _total == 0 ? 100 : at * 100 / _total;
  // Carriage return and erase to the end of the line: the line is rewritten
  // where it stands.
  const std::string line = "\r\033[Kunvek: " + std::to_string(entries) +
                           (entries == 1 ? " entry, " : " entries, ") + mebibytes(at) + " of " +
                           mebibytes(_total) + " MiB (" + std::to_string(percent) + "%), " +
                           mebibytes(rate) + " MiB/s";
  std::fwrite(line.data(), 1, line.size(), stderr);
  _shown = true;
  _drawn = now;
}

// With `_shown` reset, the next update draws at once instead of waiting for `redraw`.
void Progress::clear() {
  if (!_shown) return;
  std::fputs("\r\033[K", stderr);
  _shown = false;
}

}  // namespace vek
