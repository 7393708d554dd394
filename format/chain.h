// Finding whole entries past the place where the walk stopped: the first
// offset from which a chain of whole entries runs to the end of the file, or
// to what an interrupted append leaves there. What an interrupted append
// leaves holds no such chain, so finding one tells damage from a cut, and
// shows where `unvek --salvage` resumes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vek {

// Where a chain may end for it to count: at the end of the file, or where the
// bytes to the end are what an interrupted append leaves (a record cut short,
// a name cut short, a one-piece entry cut in its data, a size still marked,
// zeros), any name there holding no NUL, as no path does; and, when
// salvaging, at a damaged record that still frames a name: 1 to `longestName`
// bytes within the file, without a NUL. The end must lie past `past`: whole
// entries that end where the walk did cost nothing cut.
struct ChainEnds {
  std::uint64_t past = 0;
  bool atFramedDamage = false;
  // Stop at the first chain to end so, in the order the pass meets the ends,
  // rather than look on for one that begins earlier: a search that resumes
  // after each damaged spot then reads each byte once in all.
  bool first = false;
  // When set, only chains that begin before it and whose last entry runs
  // over it count: entries that lead up to a record whose size was damaged
  // and still fits, and so runs over the next chain.
  std::uint64_t runsOver = 0;
  // When set, only chains that begin before it count.
  std::uint64_t startsBefore = UINT64_MAX;
};

struct ChainSearch {
  // The first offset S, `from` <= S < the file's size, from which entries
  // follow one another, each whole (see `fitsIn`), the last ending where
  // `ChainEnds` lets a chain end.
  std::optional<std::uint64_t> start;
  // Where that chain ends.
  std::uint64_t end = 0;
  // Candidates were passed over because too many chains were being followed
  // at once: a chain that begins at one of them may have been missed.
  bool overflowed = false;
  // The work done, for the tests that bound it.
  std::uint64_t bytesRead = 0;
  std::uint64_t steps = 0;
};

// How many chains are followed at once; each costs 16 bytes.
inline constexpr std::size_t chainsFollowed = std::size_t{1} << 16;

// Searches the file of `size` bytes behind descriptor `fd`, called `path` in
// messages, from `from` on. One pass forward over the file, reading each byte
// once through a view of 1 MiB read with pread (the descriptor's offset is left
// alone), and skipping holes, in which no record can begin; the zeros at the
// end of the file are found once, from the end. Every offset has at most one
// successor, further on, so the chains of all candidates are followed
// together: each offset is looked at once, when the pass reaches it, and two
// chains that meet become one. Memory stays below 3 MiB. A failed read raises
// "Could not read file `{path}' at offset {offset} ({error})"; a file that
// ends before `size` raises "File `{path}' ended at offset {offset} while it
// was read".
ChainSearch findChain(int fd, std::string_view path, std::uint64_t from, std::uint64_t size,
                      ChainEnds ends = {});

}  // namespace vek
