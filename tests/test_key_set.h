#pragma once
// The verification key set of the test keys (signed_image_fixtures), for
// test executables that link the images layer.
#include "images/verification_key_set.h"
#include "signed_image_fixtures.h"

namespace VTX_PXK {
namespace fixtures {

/// Every kind and role verified by its own test key.
inline const VerificationKeySet& TestVerificationKeySet() {
  static const VerificationKeySet keys = {
      {TestPublicKey(kTrailerRSA, 0).data(), TestPublicKey(kTrailerRSA, 1).data(),
       TestPublicKey(kTrailerRSA, 2).data()},
      {TestPublicKey(kTrailerEC256, 0).data(), TestPublicKey(kTrailerEC256, 1).data(),
       TestPublicKey(kTrailerEC256, 2).data()},
      {TestPublicKey(kTrailerEC512, 0).data(), TestPublicKey(kTrailerEC512, 1).data(),
       TestPublicKey(kTrailerEC512, 2).data(), TestPublicKey(kTrailerEC512, 3).data()},
  };
  return keys;
}

/// Puts the test key set in place for the lifetime of the object.
class UseTestKeys {
 public:
  UseTestKeys() : scoped_(&TestVerificationKeySet()) {}

 private:
  ScopedVerificationKeySet scoped_;
};

}  // namespace fixtures
}  // namespace VTX_PXK
