// Finding whole entries past the place where the walk stopped: the first
// offset from which a chain of whole entries runs exactly to the end of the
// file. What an interrupted append leaves holds no such chain, so finding one
// tells damage from a cut, and shows where `unvek --salvage` resumes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vek {

struct ChainSearch {
  // The first offset S, `from` <= S < the file's size, from which entries
  // follow one another, each whole (see `fitsIn`), the last ending exactly at
  // the end of the file.
  std::optional<std::uint64_t> start;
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
// once through a window of 1 MiB with pread (the descriptor's offset is left
// alone), and skipping holes, in which no record can begin. Every offset has
// at most one successor, further on, so the chains of all candidates are
// followed together: each offset is looked at once, when the pass reaches it,
// and two chains that meet become one. Memory stays below 3 MiB. A failed read
// raises "Could not read file `{path}' at offset {offset} ({error})"; a file
// that ends before `size` raises "File `{path}' ended at offset {offset}
// while it was read".
ChainSearch findChain(int fd, std::string_view path, std::uint64_t from, std::uint64_t size);

}  // namespace vek
