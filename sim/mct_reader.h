#pragma once
// Reads the typed entries of a memory configuration table blob (magic,
// version, entries {type, length, payload}, closed by the CRC entry), as
// the simulated RAM loader needs them to find its regions.
#include <cstdint>
#include <vector>

#include "sim/le_bytes.h"

namespace VTX_PXK {
namespace sim {

/// One MCT entry: its type and the bytes after its 2-byte header.
struct MctEntry {
  uint8_t type = 0;
  Bytes payload;
  /// The u32 word `index` after the entry's two leading bytes; false when absent.
  bool Word(size_t index, uint32_t* value) const {
    return ReadLe32(payload.data(), payload.size(), 2 + 4 * index, value);
  }
};

/// The entries before the CRC entry; an empty list for a blob that is not an MCT.
std::vector<MctEntry> ReadMctEntries(const Bytes& mct);
/// The first entry of `type`, or null.
const MctEntry* FindMctEntry(const std::vector<MctEntry>& entries, uint8_t type);

}  // namespace sim
}  // namespace VTX_PXK
