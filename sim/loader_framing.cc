/*
 * Checks and builds framed packets; both directions use the same check word routine, and a refused
 * packet leaves the caller's output untouched.
 */
#include "sim/loader_framing.h"

namespace VTX_PXK {
namespace sim {

LoaderPacket::Error LoaderPacket::Parse(const uint8_t* data, size_t size, LoaderPacket* packet) {
  uint16_t length = 0;
  if (!data || size < kOverhead || !ReadLe16(data, size, 0, &length)) return Error::kTooShort;
  if (length != size) return Error::kLengthMismatch;
  uint32_t check = 0;
  ReadLe32(data, size, size - 4, &check);
  if (check != CheckWord(data, size - 4)) return Error::kBadCheckWord;
  packet->code = data[2];
  packet->argument = data[3];
  packet->payload.assign(data + 4, data + size - 4);
  return Error::kNone;
}

Bytes LoaderPacket::Encode() const {
  Bytes out;
  out.reserve(payload.size() + kOverhead);  // one allocation, one copy of the payload
  LeWriter w{out};
  // The length counts the framing too: a 3-byte payload gives 11, and the check word covers the
  // first 7 bytes.
  w.U16(static_cast<uint16_t>(payload.size() + kOverhead));
  w.U8(code);
  w.U8(argument);
  w.Raw(payload.data(), payload.size());
  w.U32(CheckWord(out.data(), out.size()));
  return out;
}

}  // namespace sim
}  // namespace VTX_PXK
