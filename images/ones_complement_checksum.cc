/*
 * Sums little-endian words with end-around carry and returns the complement, in a 16-bit and a
 * 32-bit form. Storing and verifying both go through the same sum, which takes the field's current
 * value out again, so neither needs the field zeroed first.
 */
#include "images/ones_complement_checksum.h"

#include <cstddef>

namespace VTX_PXK {
namespace {

// The width is compared with what is left after the offset, so the test cannot wrap.
bool FieldInside(const uint8_t* data, uint16_t length, const uint8_t* field, size_t width) {
  if (data == nullptr || field == nullptr || field < data) return false;
  size_t offset = static_cast<size_t>(field - data);
  return offset <= length && width <= length - offset;
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

uint16_t OnesComplementSum16(const uint8_t* data, uint16_t length, const uint8_t* field) {
  uint32_t f = FieldInside(data, length, field, 2) ? Get16(field) : 0;
  // Starting from the field's complement cancels its word when the sum reaches it, given an even
  // offset. Without a field, words 1 and 2 give 0xFFFF + 3 = 0x10002, folded to 3 and returned as
  // 0xFFFC.
  uint32_t acc = 0xFFFFu - f;
  if (data != nullptr) {
    // At most 65535 bytes are summed, so the 32-bit accumulator cannot overflow before the fold.
    for (uint32_t i = 0; i + 1 < length; i += 2) acc += Get16(data + i);
    if (length % 2 != 0) acc += data[length - 1];
  }
  while (acc > 0xFFFFu) acc = (acc & 0xFFFFu) + (acc >> 16);
  return static_cast<uint16_t>(~acc);
}

uint32_t OnesComplementSum32(const uint8_t* data, uint16_t length, const uint8_t* field) {
  uint32_t f = FieldInside(data, length, field, 4) ? Get32(field) : 0;
  uint32_t acc = 0xFFFFFFFFu - f;
  uint32_t carries = 0;
  auto add = [&](uint32_t word) {
    uint32_t sum = acc + word;
    if (sum < acc) ++carries;
    acc = sum;
  };
  if (data != nullptr) {
    uint32_t whole = length / 4u * 4u;
    for (uint32_t i = 0; i < whole; i += 4) add(Get32(data + i));
    if (whole < length) {
      uint32_t rest = 0;
      for (uint32_t i = whole; i < length; ++i) rest |= static_cast<uint32_t>(data[i]) << (8 * (i - whole));
      add(rest);
    }
  }
  // Adding the counted carries can itself wrap once, hence a second pass.
  while (carries != 0) {
    uint32_t sum = acc + carries;
    carries = sum < acc ? 1 : 0;
    acc = sum;
  }
  return ~acc;
}

uint16_t StoreChecksum16(uint8_t* data, uint16_t length, uint8_t* field) {
  uint16_t sum = OnesComplementSum16(data, length, field);
  if (field != nullptr) {
    field[0] = static_cast<uint8_t>(sum);
    field[1] = static_cast<uint8_t>(sum >> 8);
  }
  return sum;
}

uint32_t StoreChecksum32(uint8_t* data, uint16_t length, uint8_t* field) {
  uint32_t sum = OnesComplementSum32(data, length, field);
  if (field != nullptr)
    for (int i = 0; i < 4; ++i) field[i] = static_cast<uint8_t>(sum >> (8 * i));
  return sum;
}

bool VerifyChecksum16(const uint8_t* data, uint16_t length, const uint8_t* field) {
  if (data == nullptr || field == nullptr || reinterpret_cast<uintptr_t>(data) % 2 != 0) return false;
  return OnesComplementSum16(data, length, field) == Get16(field);
}

bool VerifyChecksum32(const uint8_t* data, uint16_t length, const uint8_t* field) {
  // Alignment is asked of the data only; the field is read byte by byte.
  if (data == nullptr || field == nullptr || reinterpret_cast<uintptr_t>(data) % 4 != 0) return false;
  return OnesComplementSum32(data, length, field) == Get32(field);
}

}  // namespace VTX_PXK
