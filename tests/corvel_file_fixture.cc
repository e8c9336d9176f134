/*
 * Builds a flash file in memory by appending little-endian words and raw bytes to one growing
 * buffer. The constructor writes a 12-byte head, and each typed call assembles a payload and
 * passes it to Block, which returns the object so that calls chain. Blocks land in call order and
 * nothing is patched afterwards, so End belongs last. Scramble and SRecord are static and never
 * touch that buffer.
 */
#include "corvel_file_fixture.h"

#include <cstdio>

#include "data/descrambler_key.h"

namespace VTX_PXK {

void CorvelFileFixture::PutU32(Bytes* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

CorvelFileFixture::CorvelFileFixture(uint32_t magic) {
  PutU32(&bytes_, 0);
  PutU32(&bytes_, 12);
  PutU32(&bytes_, magic);
}

CorvelFileFixture& CorvelFileFixture::Block(uint32_t type, const Bytes& payload, int64_t length) {
  PutU32(&bytes_, type);
  // The length counts the 8-byte block head. An explicit one is written as given, even when it
  // disagrees with the payload.
  PutU32(&bytes_, length >= 0 ? static_cast<uint32_t>(length) : static_cast<uint32_t>(payload.size() + 8));
  bytes_.insert(bytes_.end(), payload.begin(), payload.end());
  return *this;
}

CorvelFileFixture& CorvelFileFixture::CodeVersion(uint32_t word) {
  Bytes p;
  PutU32(&p, word);
  return Block(1, p);
}

CorvelFileFixture& CorvelFileFixture::Data(uint32_t address, const Bytes& data) {
  Bytes p;
  PutU32(&p, address);
  PutU32(&p, static_cast<uint32_t>(data.size()));
  // Must be taken before Block appends: 20 is the 8-byte block head plus these three words. For a
  // first block, starting at 12, the data lies at 32.
  PutU32(&p, static_cast<uint32_t>(bytes_.size() + 20));
  p.insert(p.end(), data.begin(), data.end());
  return Block(2, p);
}

CorvelFileFixture& CorvelFileFixture::DataAt(uint32_t address, uint32_t count, uint32_t fileOffset) {
  Bytes p;
  PutU32(&p, address);
  PutU32(&p, count);
  PutU32(&p, fileOffset);
  return Block(2, p);
}

CorvelFileFixture::Bytes CorvelFileFixture::Scramble(const Bytes& plain, size_t count) {
  Bytes out = plain;
  if (out.empty() || count == 0) return out;
  // At most 4 * 255 = 1020, so the first key index needs no wrap. Byte 0 itself stays plain,
  // because unscrambling needs it to find this position.
  size_t p = 4 * static_cast<size_t>(out[0]);
  for (size_t i = 1; i < count && i < out.size(); ++i) {
    out[i] ^= kDescramblerKey[p];
    p = (p + 1) % 1024;
  }
  return out;
}

CorvelFileFixture& CorvelFileFixture::Script(const std::string& text) {
  // Stored with its NUL; every byte but that last one is scrambled.
  Bytes plain(text.begin(), text.end());
  plain.push_back(0);
  return Block(3, Scramble(plain, plain.size() - 1));
}

CorvelFileFixture& CorvelFileFixture::Configuration(const std::vector<uint32_t>& platforms,
                                                    const std::vector<Region>& regions, uint32_t chip) {
  Bytes record;
  // Two leading words, 12 bytes per platform, 20 per region and 12 for the chip: one platform and
  // one region give 52.
  const uint32_t length = static_cast<uint32_t>(8 + 12 * platforms.size() + 20 * regions.size() + 12);
  PutU32(&record, length);
  PutU32(&record, 0x01010101u);
  for (uint32_t id : platforms) {
    PutU32(&record, 12);
    PutU32(&record, 3);
    PutU32(&record, id);
  }
  for (const Region& r : regions) {
    PutU32(&record, 20);
    PutU32(&record, 2);
    PutU32(&record, r.start);
    PutU32(&record, r.length);
    PutU32(&record, r.type);
  }
  PutU32(&record, 12);
  PutU32(&record, 1);
  PutU32(&record, chip);
  return Block(4, record);
}

CorvelFileFixture& CorvelFileFixture::End() { return Block(255, Bytes()); }

std::string CorvelFileFixture::SRecord(int kind, uint32_t address, const Bytes& data) {
  const int addressSize = kind + 1;
  // Counts the address, data and checksum bytes; two hex digits hold at most 255.
  const unsigned count = static_cast<unsigned>(addressSize + data.size() + 1);
  unsigned sum = count;
  char buffer[8];
  std::string out = "S" + std::to_string(kind);
  snprintf(buffer, sizeof(buffer), "%02X", count);
  out += buffer;
  for (int i = addressSize - 1; i >= 0; --i) {
    const unsigned b = (address >> (8 * i)) & 0xFF;
    sum += b;
    snprintf(buffer, sizeof(buffer), "%02X", b);
    out += buffer;
  }
  for (uint8_t b : data) {
    sum += b;
    snprintf(buffer, sizeof(buffer), "%02x", b);
    out += buffer;
  }
  // Ones' complement of the low sum byte: S1 at address 0 without data sums to 3 and ends in FC.
  snprintf(buffer, sizeof(buffer), "%02X", ~sum & 0xFF);
  out += buffer;
  return out;
}

}  // namespace VTX_PXK
