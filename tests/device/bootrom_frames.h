#pragma once
#include <zlib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace VTX_PXK {

/// Bootrom frames built in the tests from the frame rules, with zlib's
/// CRC-32: u32 CRC complement of bytes 4.., u32 length, u16 sequence,
/// u16 code, then the request payload or response, status and payload.
struct BootromFrames {
  typedef std::vector<uint8_t> Bytes;

  static void PutU32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  static void PutU16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
  }
  static uint32_t GetU32(const Bytes& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
  }
  static Bytes Seal(Bytes body) {  // body starts at offset 8 (sequence)
    Bytes f;
    PutU32(f, 0);
    PutU32(f, static_cast<uint32_t>(body.size() + 8));
    f.insert(f.end(), body.begin(), body.end());
    uint32_t crc = crc32(0, f.data() + 4, static_cast<uInt>(f.size() - 4));
    for (int i = 0; i < 4; ++i) f[i] = static_cast<uint8_t>(crc >> (8 * i));
    return f;
  }
  static Bytes Request(uint16_t sequence, uint8_t command, const Bytes& payload = {}) {
    Bytes body;
    PutU16(body, sequence);
    PutU16(body, static_cast<uint16_t>(0xF000 | command));
    body.insert(body.end(), payload.begin(), payload.end());
    return Seal(body);
  }
  static Bytes Reply(uint16_t sequence, uint8_t command, uint32_t response = 6, uint32_t status = 0x80000000u,
                     const Bytes& payload = {}) {
    Bytes body;
    PutU16(body, sequence);
    PutU16(body, static_cast<uint16_t>(0xFF00 | command));
    PutU32(body, response);
    PutU32(body, status);
    body.insert(body.end(), payload.begin(), payload.end());
    return Seal(body);
  }
  static bool IsPing(const Bytes& r) { return r.size() == 2 && r[0] == 0x06 && r[1] == 0x06; }
  static uint16_t SequenceOf(const Bytes& r) { return static_cast<uint16_t>(r[8] | (r[9] << 8)); }
  static uint8_t CommandOf(const Bytes& r) { return IsPing(r) ? 0 : r[10]; }
};

/// A test-side bootrom: answers each request through a handler per command
/// (default: ACK, OK, no payload, sequence echoed); an empty answer sends
/// nothing (a lost reply).
class ScriptedBootrom {
 public:
  typedef std::vector<uint8_t> Bytes;
  typedef std::function<Bytes(const Bytes& request)> Handler;

  Bytes Answer(const Bytes& request) {
    uint8_t command = BootromFrames::CommandOf(request);
    counts[command]++;
    auto it = handlers.find(command);
    if (it != handlers.end()) return it->second(request);
    uint16_t sequence = BootromFrames::IsPing(request) ? 0 : BootromFrames::SequenceOf(request);
    return BootromFrames::Reply(sequence, command);
  }

  std::map<uint8_t, Handler> handlers;
  std::map<uint8_t, int> counts;
};

}  // namespace VTX_PXK
