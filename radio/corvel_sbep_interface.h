#pragma once
#include <cstdint>

#include "core/result_code.h"
#include "radio/corvel_tmp_interface.h"

namespace VTX_PXK {

/// Reply kinds of SBEP frames (ClassifyReply); the driver acts on these.
enum CorvelSBEPReplyKind : uint32_t {
  kSbepAck = 0,
  kSbepRefuse = 1,
  kSbepReadData = 14,
  kSbepDone = 15,
  kSbepProgramFailed = 16,
  kSbepSyncReply = 17,
  kSbepLibraryInitialised = 18,
  kSbepKeyProgrammed = 19,
  kSbepLockStatus = 21,
  kSbepWriteReply = 27,
  kSbepReadReply = 29,
  kSbepEraseReply = 31,
  kSbepUnknown = 40
};

/// The text of an SBEP error code; "Unknown error code" for others.
const char* CorvelSBEPErrorName(uint16_t code);

/// The link protocol the radio's flash kernels speak: request frames built,
/// checksummed and sent as serial-stream bytes through the tunnel, reply
/// frames read byte by byte, checked and classified. One subclass per
/// radio platform family.
class CorvelSBEPInterface {
 public:
  static constexpr uint32_t kFrameSize = 2055;

  explicit CorvelSBEPInterface(CorvelTMPInterface* tunnel);
  virtual ~CorvelSBEPInterface();
  CorvelSBEPInterface(const CorvelSBEPInterface&) = delete;
  CorvelSBEPInterface& operator=(const CorvelSBEPInterface&) = delete;

  virtual uint32_t GetMaxBlockSize() = 0;
  [[nodiscard]] virtual ResultCode SendRead(uint32_t address, uint32_t length) = 0;
  [[nodiscard]] virtual ResultCode SendErase(uint32_t firstSector, uint32_t lastSector) = 0;
  [[nodiscard]] virtual ResultCode SendWrite(uint32_t address, const uint8_t* data, uint32_t length) = 0;
  [[nodiscard]] virtual ResultCode SendControl(uint8_t value) = 0;
  [[nodiscard]] virtual ResultCode SetBaudRate(uint32_t baud) = 0;
  /// Copies the data of the last reply (the variant's read reply, else 2).
  [[nodiscard]] virtual ResultCode ReadData(uint8_t* out, uint32_t capacity, uint32_t* length) = 0;
  [[nodiscard]] virtual ResultCode GetStatus(bool* ok, uint16_t* errorCode) = 0;
  /// Reads one reply frame into the receive frame and classifies it.
  [[nodiscard]] virtual ResultCode Receive(uint32_t* kind) = 0;
  virtual uint32_t GetKernelLoadAddress() = 0;
  virtual uint32_t GetKernelSize() = 0;
  virtual const uint8_t* GetKernelImage() = 0;
  /// Total length of the frame that starts at `frame`, checksum included.
  virtual uint32_t GetMessageLength(const uint8_t* frame) = 0;

  // Requests of the first variant's kernel (all variants build them).
  [[nodiscard]] ResultCode SendSync();
  [[nodiscard]] ResultCode SendInitLibrary();
  [[nodiscard]] ResultCode SendProgramKey();
  [[nodiscard]] ResultCode SendLockQuery(uint16_t value);

  /// The reply kind of a frame of `length` bytes (40 when unknown).
  static uint32_t ClassifyReply(const uint8_t* frame, uint32_t length);
  /// The one's complement of the 8-bit sum of `length` bytes.
  static uint8_t Checksum(const uint8_t* bytes, uint32_t length);
  /// Frame length by the short/group header rule of the first variant.
  static uint32_t ShortGroupMessageLength(const uint8_t* frame);

  /// Byte 2 of the last reply (the lock status of a kind 21 reply).
  uint8_t GetReplyStatus() const { return receive_[2]; }
  /// Bytes 2 to 4 of the last reply, big-endian.
  uint32_t GetReplyValue24() const;

  const uint8_t* GetReceiveFrame() const { return receive_; }
  uint32_t GetReceiveLength() const { return receiveLength_; }
  uint32_t GetLastKind() const { return lastKind_; }

 protected:
  /// Completes the send frame with its checksum and sends it, without waiting
  /// for "DATA_SENT".
  [[nodiscard]] ResultCode SendFrame();
  [[nodiscard]] ResultCode SendFrameOfLength(uint32_t n);
  /// Reads the rest of a frame whose first `have` bytes are in the receive
  /// frame, checks and classifies it.
  [[nodiscard]] ResultCode FinishReceive(uint32_t have, uint32_t* kind);

  uint8_t send_[kFrameSize];
  uint8_t receive_[kFrameSize];
  uint32_t receiveLength_ = 0;
  uint32_t lastKind_ = kSbepUnknown;
  CorvelTMPInterface* tunnel_;  // borrowed: the driver owns it and outlives this
};

/// Whether a family's kernel offers 921600 bps.
enum class Rate921600 : bool { kLacked = false, kOffered = true };

/// Baud-rate code of the SBEP baud request; -1 for a rate the family lacks.
int32_t CorvelSBEPBaudCode(uint32_t baud, Rate921600 fastest);

}  // namespace VTX_PXK
