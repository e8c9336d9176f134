#pragma once
// Test support for the RAM-loader client: loader packets built from the
// framing rules with zlib's CRC-32, a transport scripted reply by reply, a
// memory map of uniform sectors.
#include <zlib.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "device/boot_image_interface.h"
#include "fake_transport.h"

namespace VTX_PXK {

typedef std::vector<uint8_t> Bytes;

/// Loader packets and payload words, written from the layout rules.
struct LoaderPackets {
  static Bytes Packet(uint8_t code, uint8_t argument, const Bytes& payload) {
    Bytes p;
    const uint16_t length = static_cast<uint16_t>(payload.size() + 8);
    p.push_back(length & 0xFF);
    p.push_back(length >> 8);
    p.push_back(code);
    p.push_back(argument);
    p.insert(p.end(), payload.begin(), payload.end());
    const uint32_t crc = crc32(0, p.data(), static_cast<uInt>(p.size()));
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<uint8_t>(crc >> (8 * i)));
    return p;
  }
  static Bytes Reply(uint8_t code, const Bytes& payload = {}) { return Packet(code, 0, payload); }
  static Bytes Words(std::initializer_list<uint32_t> words) {
    Bytes b;
    for (uint32_t w : words) Append(&b, w);
    return b;
  }
  static void Append(Bytes* b, uint32_t w) {
    for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(w >> (8 * i)));
  }
  static uint32_t Word(const Bytes& packet, size_t payloadOffset) {
    const size_t at = 4 + payloadOffset;
    if (at + 4 > packet.size()) return 0xDEADBEEF;
    return packet[at] | (packet[at + 1] << 8) | (packet[at + 2] << 16) | (static_cast<uint32_t>(packet[at + 3]) << 24);
  }
  static Bytes PayloadOf(const Bytes& packet) {
    if (packet.size() < 8) return {};
    return Bytes(packet.begin() + 4, packet.end() - 4);
  }
  static Bytes Text(const std::string& s, bool terminate = true) {
    Bytes b(s.begin(), s.end());
    if (terminate) b.push_back(0);
    return b;
  }
};

/// A transport whose device answers each packet sent with the next entry of
/// a script (a list of packets: log lines, resend requests, the reply); an
/// exhausted script answers nothing (time-out).
class ScriptedTransport : public FakeTransport {
 public:
  explicit ScriptedTransport(uint32_t kind = kTransportKindUsb) : FakeTransport(kind) {
    responder = [this](const Bytes&) {
      if (script.empty()) return;
      for (auto& p : script.front()) replies.push_back(p);
      script.pop_front();
    };
  }
  /// Replies to the next packet sent.
  void Then(std::vector<Bytes> packets) { script.push_back(std::move(packets)); }
  void Then(Bytes packet) { script.push_back({std::move(packet)}); }
  /// The command byte of every packet sent.
  std::vector<uint8_t> Commands() const {
    std::vector<uint8_t> c;
    for (auto& s : sent) c.push_back(s.size() > 2 ? s[2] : 0);
    return c;
  }
  std::deque<std::vector<Bytes>> script;
};

/// A memory map of uniform sectors; in NAND mode addresses count blocks.
class FakeLoaderMap : public LoaderMemoryMap {
 public:
  uint32_t GetSectorSize(uint32_t address) const override {
    if (!nand && address >= flashEnd) return 0;
    return sectorSize;
  }
  uint32_t AlignToSector(uint32_t address) const override { return nand ? address : address - address % sectorSize; }
  bool IsNAND() const override { return nand; }
  uint32_t GetFlashConfigType() const override { return configType; }
  uint32_t GetEraseGroupSize() const override { return eraseGroup; }
  ResultCode GetMMCPartitionForAddress(uint32_t address, uint32_t* offset, uint32_t* partition) const override {
    if (address < partitionStart) return 2;
    *offset = address - partitionStart;
    *partition = 7;
    return 0;
  }
  bool SetFlashConfig(const void* record, uint32_t length) override {
    config.assign(static_cast<const uint8_t*>(record), static_cast<const uint8_t*>(record) + length);
    return acceptConfig;
  }
  bool IsFlashConfigured() const override { return configured; }
  const uint8_t* GetFlashConfig() const override { return config.empty() ? nullptr : config.data(); }
  uint32_t GetBlockSize() const override { return sectorSize; }
  ResultCode GetDYRRegion(int32_t index, MemoryRegion* region) const override {
    if (index < 0 || static_cast<size_t>(index) >= dyrRegions.size()) return 43;
    *region = dyrRegions[static_cast<size_t>(index)];
    return 0;
  }

  uint32_t sectorSize = 0x1000;
  uint32_t flashEnd = 0x10000000;
  bool nand = false;
  uint32_t configType = 0;
  uint32_t eraseGroup = 0;
  uint32_t partitionStart = 0;
  bool acceptConfig = true;
  bool configured = true;
  Bytes config;
  /// The DYR partitions by index; none by default.
  std::vector<MemoryRegion> dyrRegions;
};

/// Feature bits a test switches on.
class FakeFeatures : public LoaderFeatures {
 public:
  bool SupportsFeature(uint32_t bit) const override { return (mask & bit) != 0; }
  uint32_t mask = 0;
};

}  // namespace VTX_PXK
