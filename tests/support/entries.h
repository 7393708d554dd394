// The stored bytes of archive entries, composed independently of the archive
// code, for tests that compare whole archives byte for byte.
#pragma once

#include <cstdint>
#include <string>

namespace vek::testing {

// The 12 stored bytes of an entry record: nameLength, then dataSize, both
// little-endian.
inline std::string record(std::uint32_t nameLength, std::uint64_t dataSize) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>(nameLength >> (8 * i));
  for (int i = 0; i < 8; ++i) bytes += static_cast<char>(dataSize >> (8 * i));
  return bytes;
}

inline std::string entry(const std::string& name, const std::string& data) {
  return record(static_cast<std::uint32_t>(name.size()), data.size()) + name + data;
}

}  // namespace vek::testing
