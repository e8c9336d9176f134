#pragma once
// Signed NVRAM records on the simulated devices: the challenge a device
// issues for a record, the answer the simulated tool-authorization client
// gives (u16 L1, u16 L2, then L1 bytes of the record id and L2 bytes of an
// HMAC-SHA-256 over the challenge), and the device's check of the stored
// signature.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/le_bytes.h"

namespace VTX_PXK {
namespace sim {

/// A challenge for record `record` of the device `guid`: the device's
/// channel-challenge form (so the client finds the device) with a tag and
/// the record id after it.
Bytes MakeNvramChallenge(const std::string& guid, uint32_t record, uint64_t nonce);
/// True when `challenge` was made by MakeNvramChallenge.
bool IsNvramChallenge(const uint8_t* challenge, size_t n);
/// The answer laid out as the host stores it: lengths, record id, HMAC.
Bytes NvramSigningAnswer(const Bytes& key, const uint8_t* challenge, size_t n);
/// The signature (both parts, as stored) that `key` makes for `challenge`.
Bytes NvramSignature(const Bytes& key, const Bytes& challenge);

}  // namespace sim
}  // namespace VTX_PXK
