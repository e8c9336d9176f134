/*
 * Wraps a bootrom in the byte layout of one boot container at a time. BareBootrom joins the marker
 * block to a metrics record, PlaceAt copies the result to its offset in a filled buffer, and the
 * container functions then patch their headers over that copy. Because patching comes last, the
 * chosen offset must keep the bootrom clear of the header bytes, or they overwrite it.
 */
#include "bootrom_image_fixtures.h"

#include <algorithm>

namespace VTX_PXK {
namespace fixtures {

Bytes Of(const std::vector<uint8_t>& v) {
  Bytes b;
  b.Raw(v);
  return b;
}

std::vector<uint8_t> BareBootrom(const std::vector<uint8_t>& metrics, uint32_t size, uint8_t fill) {
  Bytes b(std::max<size_t>(size, 0x400 + metrics.size()), fill);
  // The third word is an address, not an offset: 0x40000000 + 0x400 matches the metrics copied to
  // 0x400 below.
  b.PutU32(52, 0xD7B02D1F).PutU32(56, kFixtureLoadAddress).PutU32(60, kFixtureLoadAddress + 0x400);
  for (size_t i = 0; i < metrics.size(); ++i) b.PutU8(0x400 + i, metrics[i]);
  return b.Vec();
}

std::vector<uint8_t> MetricsWithMct(uint16_t bands, uint8_t mctClass, uint8_t mctValue, uint32_t version,
                                    uint32_t bootromSize) {
  BootromFields desc;
  desc.version = version;
  desc.length = 256;
  desc.hardwareId = 0x84001203;
  desc.bands = bands;
  std::vector<uint8_t> mct = BuildMct({MctEntry{11, {mctClass, mctValue}}}, 0x0001001C, true, false);
  // Words 140 and 144 give the offset and count of the HWV pairs, 148 and 152 the MCT's offset and
  // its length in 32-bit words. The two pairs fill 160 to 163, which leaves 164 free for
  // bootromSize.
  desc.words = {{140, 160}, {144, 2}, {148, 168}, {152, static_cast<uint32_t>(mct.size() / 4)}, {164, bootromSize}};
  desc.blobs = {{160, HwvPairs({{1, 2}, {2, 5}})}, {168, mct}};
  return BootromMetrics(desc);
}

Bytes PlaceAt(const std::vector<uint8_t>& bootrom, uint32_t offset, uint32_t size, uint8_t fill) {
  Bytes b(std::max<size_t>(size, offset + bootrom.size()), fill);
  for (size_t i = 0; i < bootrom.size(); ++i) b.PutU8(offset + i, bootrom[i]);
  return b;
}

std::vector<uint8_t> TimImage(const std::vector<uint8_t>& bootrom, uint32_t version, uint32_t at) {
  Bytes b = PlaceAt(bootrom, at);
  // The entry size decides where the second entry starts: version 0x30102 puts it at 56 + 60 =
  // 116, a version above 0x30200 at 120.
  const uint32_t entrySize = version > 0x30200 ? 64 : 60;
  b.PutU32(0, version).PutU32(4, 0x54494D48).PutU32(44, 2).PutU32(52, 0);
  // A first entry of another kind, then the bootrom's entry.
  b.PutU32(56, 0x54494D48).PutU32(60, 0).PutU32(64, 0x100);
  b.PutU32(56 + entrySize, 0x4F424D49).PutU32(60 + entrySize, 0xFFFFFFFF).PutU32(64 + entrySize, at);
  return b.Vec();
}

std::vector<uint8_t> TocImage(const std::vector<uint8_t>& bootrom, uint32_t itemStart, uint32_t itemSize,
                              uint32_t expectedOffset) {
  Bytes b = PlaceAt(bootrom, expectedOffset);
  // Two items, the second with the larger start, then the end item.
  b.PutU32(0, 0x40).PutU32(4, 0x20).PutText(20, "MLO", 12);
  b.PutU32(32, itemStart).PutU32(36, itemSize).PutText(52, "OTHER", 12);
  b.PutU32(64, 0xFFFFFFFF).PutU32(68, 0xFFFFFFFF);
  return b.Vec();
}

std::vector<uint8_t> SignedImage(const std::vector<uint8_t>& bootrom, uint32_t base, uint32_t headerAt,
                                 uint32_t relative) {
  // The header stores the distance from base, not the file offset: base 512 and relative 0x200 put
  // the bootrom at 1024.
  Bytes b = PlaceAt(bootrom, base + relative);
  if (base == 0x4400) b.PutU32(512, 0x20494645);
  b.PutU32(headerAt, 0x844BDCD1).PutU32(headerAt + 4, 0x73D71034).PutU32(headerAt + 20, relative);
  if (base == 512 && headerAt != 512) b.PutU32(512, 22);
  return b.Vec();
}

std::vector<uint8_t> AttributeImage(const std::vector<uint8_t>& bootrom, uint32_t attributeValue,
                                    uint32_t secondBlock) {
  // Word 16 holds a block number, so its byte position depends on the attribute: secondBlock 3
  // means 6144 with value 4 but 1536 with value 1. The bootrom follows one block later, at 8192 or
  // 2048.
  const uint32_t block = (attributeValue == 4 || attributeValue == 5 || attributeValue == 8) ? 2048 : 512;
  const uint32_t second = secondBlock * block;
  Bytes b = PlaceAt(bootrom, second + block);
  b.PutU32(0, 0x060D0B26).PutU32(4, 0x73D71034).PutU32(8, 1).PutU32(16, secondBlock);
  b.PutU32(48, 7).PutU32(52, 9).PutU32(56, 348).PutU32(60, attributeValue);
  b.PutU32(second, 0x5FE85DDF).PutU32(second + 4, 0x5264CEBC);
  return b.Vec();
}

std::vector<uint8_t> MiniBootromImage(const std::vector<uint8_t>& bootrom, uint32_t offset) {
  Bytes b = PlaceAt(bootrom, offset);
  b.PutText(32, " Mini-bootrom   ", 16).PutU32(48, offset);
  return b.Vec();
}

std::vector<uint8_t> WordMarkerImage(const std::vector<uint8_t>& bootrom) {
  Bytes b = PlaceAt(bootrom, 2048);
  b.PutU32(260, 0xB1000000);
  return b.Vec();
}

std::vector<uint8_t> SwapImage(const std::vector<uint8_t>& image, uint32_t plainTail) {
  std::vector<uint8_t> out = image;
  const size_t head = std::min<size_t>(2048, out.size());
  for (size_t i = 0; i + 1 < head; i += 2) std::swap(out[i], out[i + 1]);
  const size_t stop = out.size() - plainTail;
  // Bytes 0 1 2 3 of a word become 2 3 0 1, and an incomplete last word stays as it is. With 2056
  // bytes and plainTail 4, stop is 2052 and just the word at 2048 is swapped.
  for (size_t i = 2048; i + 3 < stop + 0 && i + 4 <= stop; i += 4) {
    std::swap(out[i], out[i + 2]);
    std::swap(out[i + 1], out[i + 3]);
  }
  return out;
}

}  // namespace fixtures
}  // namespace VTX_PXK
