#pragma once
// The OS metrics record a RAM loader reports for the OS image in flash: the
// record the image header locates, with its start and end fields resolved
// to the words they name (a linked image carries their addresses).
#include <cstdint>

#include "sim/le_bytes.h"

namespace VTX_PXK {
namespace sim {

class FlashContents;

/// Reads the image header at flash offset `osOffset` (the OS region's
/// start, whose address is `osAddress`); false when no OS image stands there.
bool ReadOsMetricsInFlash(const FlashContents& contents, uint64_t flashSize, uint64_t osOffset, Bytes* metrics);

/// The kernel metrics record (124 bytes) the OS metrics in flash locate;
/// false when there is none.
bool ReadKernelMetricsInFlash(const FlashContents& contents, uint64_t flashSize, uint64_t osOffset, Bytes* kernel);

}  // namespace sim
}  // namespace VTX_PXK
