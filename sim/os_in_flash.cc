/*
 * Finds the metrics records of OS images lying in simulated flash. An image stores addresses, not
 * flash offsets, so each one is turned into an offset by subtracting the image's base and adding
 * where the image sits. Ranges are checked against the flash size before they are read, and the
 * output is written only on success. The kernel lookup builds on the OS lookup, while the DSP
 * lookup has its own header position and record layout.
 */
#include "sim/os_in_flash.h"

#include "sim/flash_contents.h"

namespace VTX_PXK {
namespace sim {
namespace {

constexpr uint32_t kOsImageMagic = 0xD7A82D1Fu;
constexpr uint32_t kOsImageMagicAlt = 0xD7EE2D1Fu;
constexpr uint32_t kOsMetricsMagic = 0xC3D0E193u;
constexpr uint64_t kHeaderAt = 32;
constexpr size_t kMetricsSize = 464;
constexpr size_t kKernelSize = 124;
constexpr uint32_t kDspOsImageMagic = 0xD7582D1Fu;
constexpr uint64_t kDspHeaderAt = 12;
constexpr size_t kDspMetricsSize = 44;

bool WordAt(const FlashContents& c, uint64_t flashSize, uint64_t offset, uint32_t* value) {
  // Comparing by subtraction keeps an offset near the 64-bit limit from wrapping past the check.
  if (offset > flashSize || flashSize - offset < 4) return false;
  uint8_t b[4];
  c.Read(offset, b, sizeof(b));
  return ReadLe32(b, sizeof(b), 0, value);
}

}  // namespace

bool ReadOsMetricsInFlash(const FlashContents& contents, uint64_t flashSize, uint64_t osOffset, Bytes* metrics) {
  uint32_t magic = 0, base = 0, metricsAddress = 0;
  if (!WordAt(contents, flashSize, osOffset + kHeaderAt, &magic) ||
      (magic != kOsImageMagic && magic != kOsImageMagicAlt) ||
      !WordAt(contents, flashSize, osOffset + kHeaderAt + 4, &base) ||
      !WordAt(contents, flashSize, osOffset + kHeaderAt + 8, &metricsAddress) || metricsAddress < base)
    return false;
  // For an image at 0x40000 with base 0x80000000, a metrics address of 0x80000400 gives offset
  // 0x40400.
  const uint64_t at = osOffset + (metricsAddress - base);
  if (at > flashSize || flashSize - at < kMetricsSize) return false;
  Bytes record(kMetricsSize);
  contents.Read(at, record.data(), record.size());
  uint32_t version = 0, found = 0, startField = 0, endField = 0;
  ReadLe32(record.data(), record.size(), 0, &version);
  ReadLe32(record.data(), record.size(), 156, &found);
  // A version of all ones is what erased flash reads as, so it is refused along with 0.
  if (version == 0 || version == 0xFFFFFFFFu || found != kOsMetricsMagic) return false;
  ReadLe32(record.data(), record.size(), 8, &startField);
  ReadLe32(record.data(), record.size(), 12, &endField);
  // The start and end fields name words of the image; the loader reports their values.
  uint32_t start = 0, end = 0;
  if (startField < base || endField < base || !WordAt(contents, flashSize, osOffset + (startField - base), &start) ||
      !WordAt(contents, flashSize, osOffset + (endField - base), &end))
    return false;
  // The two address fields are replaced by the words they point to, so the returned record differs
  // here from the bytes in flash. ReadKernelMetricsInFlash depends on it.
  WriteLe32(record, 8, start);
  WriteLe32(record, 12, end);
  *metrics = record;
  return true;
}

bool ReadKernelMetricsInFlash(const FlashContents& contents, uint64_t flashSize, uint64_t osOffset, Bytes* kernel) {
  Bytes metrics;
  uint32_t start = 0, address = 0;
  if (!ReadOsMetricsInFlash(contents, flashSize, osOffset, &metrics) ||
      !ReadLe32(metrics.data(), metrics.size(), 8, &start) ||
      !ReadLe32(metrics.data(), metrics.size(), 168, &address) || address < start)
    return false;
  // Word 8 already holds the image's start value rather than the address of a field, so it can
  // serve as the base for the kernel address.
  const uint64_t at = osOffset + (address - start);
  if (at > flashSize || flashSize - at < kKernelSize) return false;
  Bytes record(kKernelSize);
  contents.Read(at, record.data(), record.size());
  *kernel = record;
  return true;
}

bool ReadDspOsMetricsInFlash(const FlashContents& contents, uint64_t flashSize, uint64_t offset, Bytes* metrics) {
  uint32_t magic = 0, base = 0, metricsAddress = 0, version = 0, kernelAddress = 0;
  if (!WordAt(contents, flashSize, offset + kDspHeaderAt, &magic) || magic != kDspOsImageMagic ||
      !WordAt(contents, flashSize, offset + kDspHeaderAt + 4, &base) ||
      !WordAt(contents, flashSize, offset + kDspHeaderAt + 8, &metricsAddress) || metricsAddress < base)
    return false;
  const uint64_t at = offset + (metricsAddress - base);
  if (at > flashSize || flashSize - at < kDspMetricsSize) return false;
  // The result has a fixed 168 bytes: 44 of DSP metrics, then 124 for the kernel record, zeroed in
  // advance.
  Bytes record(kDspMetricsSize + kKernelSize, 0);
  contents.Read(at, record.data(), kDspMetricsSize);
  ReadLe32(record.data(), record.size(), 0, &version);
  if (version == 0 || version == 0xFFFFFFFFu) return false;
  ReadLe32(record.data(), record.size(), 12, &kernelAddress);
  // The kernel part is optional: an address below the base or a record that doesn't fit in flash
  // leaves its 124 bytes zero, and the call still succeeds.
  if (kernelAddress >= base) {
    const uint64_t kernel = offset + (kernelAddress - base);
    if (kernel <= flashSize && flashSize - kernel >= kKernelSize)
      contents.Read(kernel, record.data() + kDspMetricsSize, kKernelSize);
  }
  *metrics = record;
  return true;
}

}  // namespace sim
}  // namespace VTX_PXK
