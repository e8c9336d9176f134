#pragma once
// Bootrom image files for tests: a bootrom proper (marker block and metrics
// record) placed inside each boot container the locator knows, written from
// the container rules apart from the product's probes.
#include <cstdint>
#include <vector>

#include "bootrom_fixtures.h"

namespace VTX_PXK {
namespace fixtures {

constexpr uint32_t kFixtureLoadAddress = 0x40000000;

/// A Bytes holding a copy of `v`, for patching.
Bytes Of(const std::vector<uint8_t>& v);

/// A bootrom proper of `size` bytes filled with `fill`: the marker block at
/// 52 (load address 0x40000000, metrics 0x400 above it) and `metrics` at 0x400.
std::vector<uint8_t> BareBootrom(const std::vector<uint8_t>& metrics, uint32_t size = 0x1000, uint8_t fill = 0x5A);

/// A metrics 4.3 record (256 bytes) with two HWV pairs at 160 and an
/// embedded MCT at 168 holding one HWV entry (class, value).
std::vector<uint8_t> MetricsWithMct(uint16_t bands = 0x0003, uint8_t mctClass = 17, uint8_t mctValue = 1,
                                    uint32_t version = 0x00040003, uint32_t bootromSize = 0);

/// `bootrom` placed at `offset` of a file of `size` bytes (at least enough),
/// the rest filled with `fill`; the container bytes are then patched in.
Bytes PlaceAt(const std::vector<uint8_t>& bootrom, uint32_t offset, uint32_t size = 0, uint8_t fill = 0);

/// Containers around `bootrom`.
std::vector<uint8_t> TimImage(const std::vector<uint8_t>& bootrom, uint32_t version = 0x30102, uint32_t at = 0x200);
std::vector<uint8_t> TocImage(const std::vector<uint8_t>& bootrom, uint32_t itemStart, uint32_t itemSize,
                              uint32_t expectedOffset);
std::vector<uint8_t> SignedImage(const std::vector<uint8_t>& bootrom, uint32_t base, uint32_t headerAt,
                                 uint32_t relative);
std::vector<uint8_t> AttributeImage(const std::vector<uint8_t>& bootrom, uint32_t attributeValue, uint32_t secondBlock);
std::vector<uint8_t> MiniBootromImage(const std::vector<uint8_t>& bootrom, uint32_t offset);
std::vector<uint8_t> WordMarkerImage(const std::vector<uint8_t>& bootrom);

/// The half-word-swapped form of an image: the first 2048 bytes swapped per
/// 16 bits, the rest per 16-bit halves of each word, except the last
/// `plainTail` bytes, which stay as they are.
std::vector<uint8_t> SwapImage(const std::vector<uint8_t>& image, uint32_t plainTail = 0);

}  // namespace fixtures
}  // namespace VTX_PXK
