/*
 * Packs a record into 12 bytes and back by shifts, lowest byte first, so neither the machine's
 * byte order nor padding shows: a name length of 258 becomes 2, 1, 0, 0.
 */
#include "format/format.h"

namespace vek {

void ItemTraits<FileEntry>::encode(const FileEntry& entry, unsigned char* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(entry.nameLength >> (8 * i));
  for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<unsigned char>(entry.dataSize >> (8 * i));
}

FileEntry ItemTraits<FileEntry>::decode(const unsigned char* in) {
  FileEntry entry;
  for (int i = 0; i < 4; ++i) entry.nameLength |= std::uint32_t{in[i]} << (8 * i);
  for (int i = 0; i < 8; ++i) entry.dataSize |= std::uint64_t{in[4 + i]} << (8 * i);
  return entry;
}

}  // namespace vek
