/*
 * Holds the public key set in use behind one atomic pointer and maps a trailer's signature kind
 * and signer id to a key role. A null pointer stands for the built-in set, so readers need no
 * setup. Only the address is stored, so a replacement set must outlive its use.
 */
#include "images/verification_key_set.h"

#include <atomic>

namespace VTX_PXK {
namespace {

// Signer ids: letters read as a little-endian word.
constexpr uint32_t kSignerUMP = 0x00504D55u;   // "UMP"
// The first letter is the lowest byte: 0x44 D, 0x59 Y, 0x52 R, then a zero byte as the id has
// three letters.
constexpr uint32_t kSignerDYR = 0x00525944u;   // "DYR"
constexpr uint32_t kSignerUMPL = 0x4C504D55u;  // "UMPL"
constexpr uint32_t kSignerDYRL = 0x4C525944u;  // "DYRL"
constexpr uint32_t kSignerUMPH = 0x48504D55u;  // "UMPH"
constexpr uint32_t kSignerDYRH = 0x48525944u;  // "DYRH"
constexpr uint32_t kSignerSDPI = 0x49504453u;  // "SDPI"

std::atomic<const VerificationKeySet*> g_keys{nullptr};

}  // namespace

const VerificationKeySet& GetBuiltInVerificationKeys() {
  static const VerificationKeySet builtIn = {
      {kRSAVerificationKeys[0], kRSAVerificationKeys[1], kRSAVerificationKeys[2]},
      {kEC256VerificationKeys[0], kEC256VerificationKeys[1], kEC256VerificationKeys[2]},
      {kEC512VerificationKeys[0], kEC512VerificationKeys[1], kEC512VerificationKeys[2], kEC512VerificationKeys[3]},
  };
  return builtIn;
}

const VerificationKeySet& GetVerificationKeySet() {
  const VerificationKeySet* keys = g_keys.load();
  return keys != nullptr ? *keys : GetBuiltInVerificationKeys();
}

void SetVerificationKeySet(const VerificationKeySet* keys) { g_keys.store(keys); }

// The exchange installs the new set and fetches the old in one step; nested scopes must end in
// reverse order for the right set to come back.
ScopedVerificationKeySet::ScopedVerificationKeySet(const VerificationKeySet* keys) : previous_(g_keys.exchange(keys)) {}

ScopedVerificationKeySet::~ScopedVerificationKeySet() { g_keys.store(previous_); }

VerificationKeyRole GetVerificationKeyRole(SignatureKind kind, uint32_t signerId, bool known) {
  if (!known) return kVerificationKeyDefault;
  // An id counts only under its own kind: UMPL with kSignatureEC256 gives the UMP role, but with
  // kSignatureRSA it ends at the default.
  switch (kind) {
    case kSignatureRSA:
      if (signerId == kSignerUMP) return kVerificationKeyUMP;
      if (signerId == kSignerDYR) return kVerificationKeyDYR;
      break;
    case kSignatureEC256:
      if (signerId == kSignerUMPL) return kVerificationKeyUMP;
      if (signerId == kSignerDYRL) return kVerificationKeyDYR;
      break;
    case kSignatureEC512:
      if (signerId == kSignerUMPH) return kVerificationKeyUMP;
      if (signerId == kSignerDYRH) return kVerificationKeyDYR;
      if (signerId == kSignerSDPI) return kVerificationKeySDPI;
      break;
    default:
      break;
  }
  return kVerificationKeyDefault;
}

}  // namespace VTX_PXK
