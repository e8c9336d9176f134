#pragma once
#include <cstdint>

namespace VTX_PXK {

/// Roles of the public keys that verify signature trailers; rows of the
/// tables below. kVerificationKeySDPI exists for EC P-521/SHA-512 only.
enum VerificationKeyRole : uint32_t {
  kVerificationKeyDefault = 0,
  kVerificationKeyUMP = 1,
  kVerificationKeyDYR = 2,
  kVerificationKeySDPI = 3,
};

constexpr uint32_t kRSAVerificationKeyLength = 128;  ///< RSA-1024 modulus, big-endian
constexpr uint32_t kRSAVerificationExponent = 3;
constexpr uint32_t kECVerificationKeyLength = 133;  ///< SEC 1 uncompressed P-521 point
constexpr uint32_t kRSAVerificationKeyCount = 3;
constexpr uint32_t kEC256VerificationKeyCount = 3;
constexpr uint32_t kEC512VerificationKeyCount = 4;

/// The public keys the program carries (device data, data/keys/*.bin).
extern const uint8_t kRSAVerificationKeys[kRSAVerificationKeyCount][kRSAVerificationKeyLength];
extern const uint8_t kEC256VerificationKeys[kEC256VerificationKeyCount][kECVerificationKeyLength];
extern const uint8_t kEC512VerificationKeys[kEC512VerificationKeyCount][kECVerificationKeyLength];

/// True while the shipped keys are the synthetic placeholders.
extern const bool kVerificationKeysArePlaceholders;

}  // namespace VTX_PXK
