/*
 * Walks the table's entries in order from byte 8 and copies out their payloads, stopping quietly
 * at the first entry that can't be read.
 */
#include "sim/mct_reader.h"

namespace VTX_PXK {
namespace sim {

std::vector<MctEntry> ReadMctEntries(const Bytes& mct) {
  std::vector<MctEntry> out;
  uint32_t magic = 0;
  if (!ReadLe32(mct.data(), mct.size(), 0, &magic) || magic != 0x92BE564Au) return out;
  size_t at = 8;
  while (at + 2 <= mct.size()) {
    uint8_t type = mct[at], length = mct[at + 1];
    // The length includes the two header bytes, so 12 means 10 of payload; a length of 0 would
    // never advance the walk.
    if (type == 9 || length < 2 || at + length > mct.size()) break;  // CRC entry or a broken table
    MctEntry e;
    e.type = type;
    e.payload.assign(mct.begin() + static_cast<long>(at) + 2, mct.begin() + static_cast<long>(at) + length);
    out.push_back(std::move(e));
    at += length;
  }
  return out;
}

const MctEntry* FindMctEntry(const std::vector<MctEntry>& entries, uint8_t type) {
  for (const MctEntry& e : entries)
    if (e.type == type) return &e;
  return nullptr;
}

}  // namespace sim
}  // namespace VTX_PXK
