#pragma once
// The records a RAM loader reports for the images in flash: the OS metrics
// the image header locates, with its start and end fields resolved to the
// words they name (a linked image carries their addresses), the OS's kernel
// record, and the DSP OS metrics with their kernel record.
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

/// The DSP OS record a RAM loader reports for the DSP OS image at flash
/// offset `offset`: its 44-byte metrics, then the 124-byte kernel record
/// they locate (zeros without one); false when no DSP OS image stands there.
bool ReadDspOsMetricsInFlash(const FlashContents& contents, uint64_t flashSize, uint64_t offset, Bytes* metrics);

}  // namespace sim
}  // namespace VTX_PXK
