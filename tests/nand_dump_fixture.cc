/*
 * Lays plain image bytes out as a raw NAND dump, with each page followed by its spare area or
 * interleaved with it. The input is cut into pages padded with 0xFF, then taken block by block:
 * whether a block is blank, split or ordinary decides the two marker words paired with each device
 * page. Emit serialises those pairs only after the last block is accepted, so a refused image
 * leaves the output empty.
 */
#include "nand_dump_fixture.h"

#include <algorithm>

namespace VTX_PXK {
namespace test_support {
namespace {

/// One page as it goes to the device.
struct DevicePage {
  std::vector<uint8_t> bytes;
  uint16_t marker1;
  uint16_t marker2;
};

bool Blank(const std::vector<uint8_t>& v) {
  return std::all_of(v.begin(), v.end(), [](uint8_t b) { return b == 0xFF; });
}

void Emit(const DevicePage& page, const NandLayout& l, std::vector<uint8_t>* out) {
  std::vector<uint8_t> spare(l.spareSize, 0xFF);
  // Marker words go low byte first, so 71 is stored as 47 00 in hex.
  spare[l.marker1Offset] = page.marker1 & 0xFF;
  spare[l.marker1Offset + 1] = page.marker1 >> 8;
  spare[l.marker2Offset] = page.marker2 & 0xFF;
  spare[l.marker2Offset + 1] = page.marker2 >> 8;
  if (!l.interleaved) {
    out->insert(out->end(), page.bytes.begin(), page.bytes.end());
    out->insert(out->end(), spare.begin(), spare.end());
    return;
  }
  uint32_t sectors = l.pageSize / l.sectorSize;
  // Marker offsets count within the joined spare, before it is dealt out: with a 2048-byte page,
  // 512-byte sectors and 64 spare bytes, offset 16 lands right after the second sector.
  uint32_t spareEach = l.spareSize / sectors;
  for (uint32_t s = 0; s < sectors; ++s) {
    out->insert(out->end(), page.bytes.begin() + s * l.sectorSize, page.bytes.begin() + (s + 1) * l.sectorSize);
    out->insert(out->end(), spare.begin() + s * spareEach, spare.begin() + (s + 1) * spareEach);
  }
}

}  // namespace

bool BuildNandDump(const std::vector<uint8_t>& data, const NandLayout& l, std::vector<uint8_t>* out) {
  out->clear();
  const uint16_t dataMarker = l.pageSize == 2048 ? 71 : 0;
  const uint16_t blockMarker = l.pageSize == 2048 ? 255 : 0;
  const size_t blockBytes = size_t(l.pageSize) * l.pagesPerBlock;
  // Source pages, the last one completed with 0xFF.
  std::vector<std::vector<uint8_t>> pages;
  for (size_t at = 0; at < data.size(); at += l.pageSize) {
    std::vector<uint8_t> p(l.pageSize, 0xFF);
    std::copy(data.begin() + at, data.begin() + std::min(data.size(), at + l.pageSize), p.begin());
    pages.push_back(p);
  }
  std::vector<DevicePage> device;
  for (size_t block = 0; block * l.pagesPerBlock < pages.size(); ++block) {
    size_t first = block * l.pagesPerBlock;
    size_t last = std::min(pages.size(), first + l.pagesPerBlock);
    // A short last block doesn't count as blank even if it holds only 0xFF, so its first page
    // still gets the block marker.
    bool whole = data.size() - block * blockBytes >= blockBytes;
    bool blankBlock = whole;
    for (size_t i = first; i < last && blankBlock; ++i) blankBlock = Blank(pages[i]);
    if (blankBlock) {
      for (size_t i = first; i < last; ++i) device.push_back({pages[i], 0xFFFF, 0xFFFF});
    } else if (l.splitFirstBlock && block == 0) {
      // Each source page fills two device pages, so only half the block fits: of 64 pages, the
      // first 32 are used and the rest must be blank.
      size_t used = std::min(last, first + l.pagesPerBlock / 2);
      for (size_t i = first; i < used; ++i) {
        for (uint32_t h = 0; h < 2; ++h) {
          std::vector<uint8_t> p(l.pageSize, 0xFF);
          std::copy(pages[i].begin() + h * (l.pageSize / 2), pages[i].begin() + (h + 1) * (l.pageSize / 2), p.begin());
          uint16_t m1 = Blank(p) ? 0xFFFF : dataMarker;
          uint16_t m2 = (i == first && h == 0) ? blockMarker : 0xFFFF;
          device.push_back({p, m1, m2});
        }
      }
      for (size_t i = used; i < last; ++i)
        if (!Blank(pages[i])) return false;
    } else {
      for (size_t i = first; i < last; ++i) {
        uint16_t m1 = Blank(pages[i]) ? 0xFFFF : dataMarker;
        uint16_t m2 = i == first ? blockMarker : 0xFFFF;
        device.push_back({pages[i], m1, m2});
      }
    }
  }
  for (const DevicePage& p : device) Emit(p, l, out);
  return true;
}

}  // namespace test_support
}  // namespace VTX_PXK
