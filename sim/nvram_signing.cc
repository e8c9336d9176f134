/*
 * Builds and recognises record-bound challenges and signs them with an HMAC. The record id travels
 * as the challenge's last four bytes, and the signature repeats it ahead of the HMAC, which covers
 * the whole challenge.
 */
#include "sim/nvram_signing.h"

#include <cstring>

#include "sim/sim_device.h"

namespace VTX_PXK {
namespace sim {

namespace {
constexpr char kNvramTag[4] = {'N', 'V', 'S', 'G'};
/// Tag and record id at the end of an NVRAM challenge.
constexpr size_t kTrailer = sizeof(kNvramTag) + 4;
}  // namespace

Bytes MakeNvramChallenge(const std::string& guid, uint32_t record, uint64_t nonce) {
  Bytes c = MakeDeviceChallenge(guid, nonce);
  LeWriter w{c};
  w.Raw(kNvramTag, sizeof(kNvramTag));
  w.U32(record);
  return c;
}

bool IsNvramChallenge(const uint8_t* challenge, size_t n) {
  std::string guid;
  if (!ParseChallengeGuid(challenge, n, &guid) || n < kTrailer) return false;
  return memcmp(challenge + n - kTrailer, kNvramTag, sizeof(kNvramTag)) == 0;
}

Bytes NvramSignature(const Bytes& key, const Bytes& challenge) {
  // The challenge must hold at least 4 bytes, or this range would start before its beginning.
  Bytes out(challenge.end() - 4, challenge.end());  // the record id
  Bytes mac = HmacSha256(key, challenge.data(), challenge.size());
  out.insert(out.end(), mac.begin(), mac.end());
  return out;
}

Bytes NvramSigningAnswer(const Bytes& key, const uint8_t* challenge, size_t n) {
  Bytes signature = NvramSignature(key, Bytes(challenge, challenge + n));
  Bytes out;
  LeWriter w{out};
  // The signature is the 4-byte id and a 32-byte HMAC, so the lengths are 4 and 32 and the answer
  // takes 40 bytes.
  w.U16(4);
  w.U16(static_cast<uint16_t>(signature.size() - 4));
  w.Raw(signature.data(), signature.size());
  return out;
}

}  // namespace sim
}  // namespace VTX_PXK
