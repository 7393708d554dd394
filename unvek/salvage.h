// Finding whole entries past damage: the first offset from which a chain of
// well-formed entries runs exactly to the end of the file.
#pragma once

#include <cstdint>
#include <optional>

namespace vek {

// The first offset S with `from` <= S < `size` from which entries follow one
// another, each well-formed (a name of 1 to longestName bytes, the data
// within the file), and the last of them ends exactly at `size`; nothing when
// there is none. Reads the file through descriptor `fd` with pread only.
//
// Each offset has one successor, further on, so chains only ever join. The
// chains already proven to fail are remembered (a bounded number of them) by
// a cursor that moves along each as the search passes, so that a candidate on
// or joining one of them fails at once: a file made of one long failing chain
// costs one walk along it, not one per candidate. Memory stays below 2 MiB.
std::optional<std::uint64_t> findChain(int fd, std::uint64_t from, std::uint64_t size);

}  // namespace vek
