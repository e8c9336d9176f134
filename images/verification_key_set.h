#pragma once
#include <cstdint>

#include "data/verification_keys.h"
#include "images/signature_trailer.h"

namespace VTX_PXK {

/// The public keys that signature trailers are verified against, by kind
/// and role (rows of VerificationKeyRole). The program uses the keys it
/// carries in data/; tests put their own set in place.
struct VerificationKeySet {
  const uint8_t* rsa[kRSAVerificationKeyCount];      ///< 128-byte moduli, exponent 3
  const uint8_t* ec256[kEC256VerificationKeyCount];  ///< 133-byte points
  const uint8_t* ec512[kEC512VerificationKeyCount];  ///< 133-byte points
};

/// The set built from the carried tables.
const VerificationKeySet& GetBuiltInVerificationKeys();
/// The set in use: the built-in one unless a test replaced it.
const VerificationKeySet& GetVerificationKeySet();
/// Replaces the set in use (not owned; null restores the built-in one).
void SetVerificationKeySet(const VerificationKeySet* keys);

/// Puts a key set in place for its lifetime, then restores the previous one.
class ScopedVerificationKeySet {
 public:
  explicit ScopedVerificationKeySet(const VerificationKeySet* keys);
  ~ScopedVerificationKeySet();
  ScopedVerificationKeySet(const ScopedVerificationKeySet&) = delete;
  ScopedVerificationKeySet& operator=(const ScopedVerificationKeySet&) = delete;

 private:
  const VerificationKeySet* previous_;
};

/// The key role for a trailer of `kind` (0 to 2) with `signerId`; an
/// unknown id (or none, `known` false) selects the default key.
VerificationKeyRole GetVerificationKeyRole(SignatureKind kind, uint32_t signerId, bool known);

}  // namespace VTX_PXK
