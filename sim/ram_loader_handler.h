#pragma once
// The device side of a running RAM loader on its channel: packets {u16
// length, code, argument, payload, check word}; the handshake (a held debug
// log goes out first), flash erase (with the SHA-1 skip), programming,
// completion and CRC of regions, reads, RAM reads, encrypted and
// whole-device dumps, queries, maintenance requests, the action log,
// NVRAM records and container streaming. What changes is kept in the
// device file (flash contents, SimDeviceFile::loader, logs). The
// maintenance requests are answered in ram_loader_maintenance.cc, the
// tunnel command in ram_loader_corvel.cc.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/channel_handler.h"
#include "sim/fault_script.h"
#include "sim/loader_framing.h"
#include "sim/protocol_codes.h"

namespace VTX_PXK {
namespace sim {

class SimCorvelRadio;
struct SimDeviceFile;

namespace loader {
/// Largest payload of one packet.
constexpr size_t kMaxPayload = LoaderPacket::kMaxSize - LoaderPacket::kOverhead;
/// The action log the device keeps (oldest entries go first).
constexpr size_t kActionLogLimit = 3968;
/// Debug-log bytes per handshake reply.
constexpr size_t kDebugLogPiece = 4096;
}  // namespace loader

/// The RAM loader's side of one channel session (see the file comment).
class RamLoaderHandler : public ChannelHandler {
 public:
  void OnPacket(SimDevice& device, uint32_t channel, const uint8_t* data, size_t size) override;

  /// One reply: a code and its payload, or none at all; a tunnel request is
  /// answered by the bridge's messages instead, each a packet of its own.
  struct Answer {
    bool send = true;
    uint8_t code = 0;
    Bytes payload;
    bool tunnel = false;
    std::vector<Bytes> messages;  ///< with `tunnel`: the bridge's messages, in order
  };

 protected:
  /// One well-framed request; answers what to send back.
  virtual Answer OnCommand(SimDevice& device, uint32_t channel, const LoaderPacket& request);
  /// Sends `reply` through the device's reply path with `faults` applied.
  void Send(SimDevice& device, uint32_t channel, const LoaderPacket& reply, const std::vector<Fault>& faults);

 private:
  /// Where successive unit-addressed requests for one sector continue.
  struct Cursor {
    bool valid = false;
    uint32_t sector = 0;
    uint64_t offset = 0;
  };
  /// An encrypted dump session.
  struct DumpSession {
    bool active = false;
    bool raw = false;
    Bytes key;
    uint64_t stream = 0;  ///< keystream position
    uint64_t total = 0;
  };
  /// A container being streamed.
  struct Container {
    bool active = false;
    bool otherPartition = false;
    uint32_t nextPacket = 0;
    Bytes data;
    Bytes trailer;
  };

  Answer Handshake(SimDevice& device, const Bytes& p);
  Answer Erase(SimDevice& device, uint32_t channel, const Bytes& p);
  Answer FlashData(SimDevice& device, uint32_t channel, uint8_t code, const Bytes& p);
  Answer FlashDump(SimDevice& device, const Bytes& p);
  Answer CrcVerify(SimDevice& device, const Bytes& p);
  Answer ReadVerify(SimDevice& device, const Bytes& p);
  Answer RamDump(SimDevice& device, const Bytes& p);
  Answer ActionLog(SimDevice& device, const Bytes& p);
  Answer Metrics(SimDevice& device, uint8_t code);
  Answer Maintenance(SimDevice& device, uint8_t code, const Bytes& p);
  // Maintenance by what it handles; each answers none for a code of another group.
  std::optional<Answer> MaintenanceModes(SimDevice& device, uint8_t code, const Bytes& p);
  std::optional<Answer> MaintenanceIdentity(SimDevice& device, uint8_t code, const Bytes& p);
  std::optional<Answer> MaintenanceMct(SimDevice& device, uint8_t code, const Bytes& p);
  std::optional<Answer> MaintenanceUmpStore(SimDevice& device, uint8_t code, const Bytes& p);
  std::optional<Answer> MaintenanceNukes(SimDevice& device, uint8_t code, const Bytes& p);
  Answer Nvram(SimDevice& device, uint8_t code, const Bytes& p);
  Answer Dump(SimDevice& device, uint8_t code, const Bytes& p);
  Answer ContainerData(SimDevice& device, uint32_t channel, uint8_t code, const Bytes& p);
  Answer Complete(SimDevice& device, uint32_t channel);
  /// `done` once the device has written what the request changed to its
  /// files, else a NAK of a failed flash operation.
  Answer KeptOrFailed(SimDevice& device, Answer done);
  /// The tunnel command: one message to the secondary processor's bridge.
  Answer CorvelTunnel(SimDevice& device, uint32_t channel, const Bytes& p);
  uint32_t CommitContainer(SimDevice& device, uint32_t channel);

  /// Reads `n` bytes for a flash read at `target` (NOR byte address, or a
  /// sector index continuing at the read cursor); false when out of range.
  bool ReadFlashAt(SimDevice& device, uint32_t target, uint32_t n, Bytes* out);
  /// Programs bytes at a flash offset (bits only cleared on NOR and NAND).
  void Program(SimDevice& device, uint64_t offset, const uint8_t* data, size_t n);
  void Encrypt(Bytes& bytes);

  uint64_t framingErrors_ = 0;
  size_t debugLogSent_ = 0;
  Cursor write_, read_;
  Cursor writeBefore_, readBefore_;
  Bytes lastRequest_;
  std::vector<Bytes> lastReply_;  ///< the packets of the last answer
  bool lastReplyLost_ = false;
  DumpSession dump_;
  Container container_;
  std::map<uint32_t, Bytes> challenges_;
  uint64_t programmed_ = 0, dataPackets_ = 0, erased_ = 0, skipped_ = 0;
  uint64_t nonce_ = 0;
  std::shared_ptr<SimCorvelRadio> corvel_;
};

}  // namespace sim
}  // namespace VTX_PXK
