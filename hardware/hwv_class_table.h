#pragma once
#include <cstdint>

namespace VTX_PXK {

/// One hardware-version class: its id and its name, blank-padded to 20
/// characters so that reports line up.
struct HWVClassEntry {
  uint32_t classId;
  const char* name;
};

constexpr int kHWVClassTableRows = 57;
constexpr int kHWVClassNameWidth = 20;

/// The known hardware-version classes, in report order.
extern const HWVClassEntry HWVClassTable[kHWVClassTableRows];

/// The 20-character name of a class id; 20 blanks for an id not in the table.
const char* GetHWVClassName(uint32_t classId);

}  // namespace VTX_PXK
