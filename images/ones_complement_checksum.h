#pragma once
#include <cstdint>

namespace VTX_PXK {

// One's-complement checksums that seal NVRAM records. Each runs over
// `length` bytes of little-endian words; the checksum field `field`, when it
// lies within the data, counts as zero, so a record can be checked in place.

/// 16-bit one's-complement checksum (odd last byte as a word, high byte 0).
uint16_t OnesComplementSum16(const uint8_t* data, uint16_t length, const uint8_t* field);
/// 32-bit one's-complement checksum with end-around carries.
uint32_t OnesComplementSum32(const uint8_t* data, uint16_t length, const uint8_t* field);
/// Computes the checksum, stores it little-endian in `field` (when not null)
/// and returns it.
uint16_t StoreChecksum16(uint8_t* data, uint16_t length, uint8_t* field);
uint32_t StoreChecksum32(uint8_t* data, uint16_t length, uint8_t* field);
/// False when the data is not 2-byte (4-byte) aligned or `field` is null;
/// else whether the field holds the computed checksum.
bool VerifyChecksum16(const uint8_t* data, uint16_t length, const uint8_t* field);
bool VerifyChecksum32(const uint8_t* data, uint16_t length, const uint8_t* field);

}  // namespace VTX_PXK
