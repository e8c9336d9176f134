/*
 * Builds command frames in send_, sends them through the tunnel, and completes, checks and
 * classifies replies in receive_. Every send ends in SendFrameOfLength, which fills in the
 * checksum. For a reply, the caller puts the first bytes into receive_ and FinishReceive reads the
 * rest. The reply getters look at that same buffer, so they must be used before the next reply
 * overwrites it.
 */
#include "radio/corvel_sbep_interface.h"

#include <cstring>

#include "core/result_code.h"

namespace VTX_PXK {
namespace {

/// A function-group frame's lead byte: 0xF0 with, in its low nibble, the
/// count of bytes between it and the checksum (the opcode included).
constexpr uint8_t kGroupFrame = 0xF0;
constexpr uint8_t kOpSync = 0x13;
constexpr uint8_t kOpInitLibrary = 0x40;
constexpr uint8_t kOpProgramKey = 0x41;
constexpr uint8_t kOpLockQuery = 0x51;

struct ErrorText {
  uint16_t code;
  const char* text;
};

const ErrorText kErrors[] = {
    {0x0000, "No Error"},
    {0x0100, "Unsupported Function Group"},
    {0x0101, "Unsupported Opcode"},
    {0x0102, "Insufficient Memory"},
    {0x0200, "Reserved"},
    {0x0201, "Flash Device Not Supported"},
    {0x0202, "Verification Error"},
    {0x0203, "EFP Verification Error"},
    {0x0204, "Program Device Protect Error"},
    {0x0206, "EFP Program Error"},
    {0x0207, "Vpp Range Error"},
    {0x0208, "Erase Device Protect Error"},
    {0x0209, "Command Sequence Error"},
    {0x020A, "Block Erase Error"},
    {0x020B, "Sector Does Not Exist"},
    {0x020C, "Locker Register Program Aborted"},
    {0x020D, "Invalis Address"},
    {0x0300, "Read Request Alignment Error"},
    {0x0301, "Memory ALignment Not Supported"},
    {0x0400, "Undefined Compression Type"},
    {0x0600, "Unsupported UART"},
    {0x0601, "Unsupprted Baud"},
    {0x0800, "Unable to determine fdi version"},
    {0x0801, "Unable to determine unit granularity"},
    {0x0803, "Non empty reclaiom sector"},
    {0x0804, "Invalid sector state or status"},
    {0x2005, "Program Error"},
};

/// Reply kinds of the second-family frames by (byte 1, byte 4, byte 5).
struct TripleKind {
  uint8_t b1, b4, b5;
  uint32_t kind;
};

// Rows come in pairs: a 0x23 row repeats byte 4 of the 0x22 row before it, has the top bit of byte
// 5 set, and takes the next kind number. The kinds carry on from the 23 where GroupKind stops.
const TripleKind kTriples[] = {
    {0x22, 0x00, 0x00, 24}, {0x23, 0x00, 0x80, 25}, {0x22, 0x01, 0x00, 26}, {0x23, 0x01, 0x80, 27},
    {0x22, 0x01, 0x01, 28}, {0x23, 0x01, 0x81, 29}, {0x22, 0x01, 0x02, 30}, {0x23, 0x01, 0x82, 31},
    {0x22, 0x01, 0x06, 32}, {0x23, 0x01, 0x86, 33}, {0x22, 0x01, 0x07, 34}, {0x23, 0x01, 0x87, 35},
    {0x22, 0x05, 0x00, 36}, {0x23, 0x05, 0x80, 37}, {0x22, 0x05, 0x01, 38}, {0x23, 0x05, 0x81, 39},
};

// The kinds do not follow opcode order (0x12 gives 2 but 0x11 gives 5), so they are listed rather
// than computed.
uint32_t GroupKind(uint8_t opcode) {
  switch (opcode) {
    case 0x12:
      return 2;
    case 0x13:
      return 3;
    case 0x14:
      return 4;
    case 0x11:
      return 5;
    case 0x15:
      return 6;
    case 0x16:
      return 7;
    case 0x17:
      return 8;
    case 0x40:
      return 9;
    case 0x41:
      return 10;
    case 0x81:
      return 11;
    case 0x82:
      return 12;
    case 0x83:
      return 13;
    case 0x80:
      return 14;
    case 0x84:
      return 15;
    case 0x85:
      return 16;
    case 0x86:
      return 17;
    case 0x90:
      return 18;
    case 0x91:
      return 19;
    case 0x51:
      return 20;
    case 0xA1:
      return 21;
    case 0x4C:
      return 22;
    case 0x9C:
      return 23;
    default:
      return kSbepUnknown;
  }
}

}  // namespace

const char* CorvelSBEPErrorName(uint16_t code) {
  for (const ErrorText& error : kErrors)
    if (error.code == code) return error.text;
  return "Unknown error code";
}

// Returns -1 for a rate without a code, so test the sign before narrowing the result to a byte.
// Codes do not rise with speed: 57600 is 3, above 460800 at 2.
int32_t CorvelSBEPBaudCode(uint32_t baud, Rate921600 fastest) {
  switch (baud) {
    case 115200:
      return 0;
    case 230400:
      return 1;
    case 460800:
      return 2;
    case 57600:
      return 3;
    case 921600:
      return fastest == Rate921600::kOffered ? 4 : -1;
    default:
      return -1;
  }
}

// The tunnel must not be null, as sending and receiving use it directly. With the buffers cleared,
// GetReplyValue24 gives 0 until a reply arrives.
CorvelSBEPInterface::CorvelSBEPInterface(CorvelTMPInterface* tunnel) : tunnel_(tunnel) {
  std::memset(send_, 0, sizeof(send_));
  std::memset(receive_, 0, sizeof(receive_));
}

CorvelSBEPInterface::~CorvelSBEPInterface() {}

// Inverted 8-bit sum, carries dropped. For F1 13 the sum is 0x104, kept as 0x04, and the result is
// 0xFB. Summing a whole frame with its checksum therefore gives 0xFF.
uint8_t CorvelSBEPInterface::Checksum(const uint8_t* bytes, uint32_t length) {
  uint8_t sum = 0;
  for (uint32_t i = 0; i < length; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
  return static_cast<uint8_t>(~sum);
}

// High byte first, from the three bytes after lead and opcode: 01 02 03 gives 0x010203. The
// reply's length is not looked at, so the caller must know the kind carries such a value.
uint32_t CorvelSBEPInterface::GetReplyValue24() const {
  return (static_cast<uint32_t>(receive_[2]) << 16) | (static_cast<uint32_t>(receive_[3]) << 8) | receive_[4];
}

uint32_t CorvelSBEPInterface::ClassifyReply(const uint8_t* frame, uint32_t length) {
  if (frame == nullptr || length == 0) return kSbepUnknown;
  const uint8_t lead = frame[0];
  if (lead < kGroupFrame) {
    // Only the high nibble decides here, so 0x50 and 0x52 are both acknowledgements.
    if ((lead >> 4) == 5) return kSbepAck;
    if ((lead >> 4) == 6) return kSbepRefuse;
    return kSbepUnknown;
  }
  if (length < 2) return kSbepUnknown;
  const uint8_t opcode = frame[1];
  if (opcode == 0x22 || opcode == 0x23) {
    // Bytes 4 and 5 are read next, so a shorter frame cannot be told apart.
    if (length < 6) return kSbepUnknown;
    for (const TripleKind& t : kTriples)
      if (t.b1 == opcode && t.b4 == frame[4] && t.b5 == frame[5]) return t.kind;
    return kSbepUnknown;
  }
  return GroupKind(opcode);
}

// Gives the whole frame length, checksum included. With a low nibble of 0xF the length bytes are
// read too, so up to four bytes must already be in place.
uint32_t CorvelSBEPInterface::ShortGroupMessageLength(const uint8_t* frame) {
  const uint32_t nibble = frame[0] & 0x0F;
  const bool group = frame[0] >= kGroupFrame;
  // A group nibble leaves out lead and checksum: F3 gives 3 + 2 = 5. Other leads leave out only
  // themselves: 0x62 gives 3 and 0x50 a single byte.
  if (nibble != 0x0F) return group ? nibble + 2 : nibble + 1;
  // The 16-bit length follows the opcode, high byte first, and counts everything after itself: FF,
  // opcode, 01 00 gives 256 + 4 = 260.
  if (group) return ((static_cast<uint32_t>(frame[2]) << 8) | frame[3]) + 4;
  return ((static_cast<uint32_t>(frame[1]) << 8) | frame[2]) + 3;
}

ResultCode CorvelSBEPInterface::SendFrame() { return SendFrameOfLength(GetMessageLength(send_)); }

ResultCode CorvelSBEPInterface::SendFrameOfLength(uint32_t n) {
  // Must come before the checksum is stored, which would otherwise land outside send_.
  if (n > kFrameSize) return Result::kInternalError;
  // The last byte is overwritten, so callers need not set it. A one-byte frame has no checksum and
  // goes out as it is.
  if (n > 1) send_[n - 1] = Checksum(send_, n - 1);
  return tunnel_->SendPktData(send_, n, DataSent::kDontWait);
}

// Takes the count of bytes already in receive_, which must be enough to work out the length. *kind
// is written only on success.
ResultCode CorvelSBEPInterface::FinishReceive(uint32_t have, uint32_t* kind) {
  const uint32_t total = GetMessageLength(receive_);
  // Checked before the loop writes anything; an impossible length means the stream is no longer at
  // a frame start.
  if (total > kFrameSize) {
    tunnel_->GetNotifier()->Message(MessageLevel::kError, "Tunnel out of Sync.");
    return Result::kCommunicationsError;
  }
  for (uint32_t i = have; i < total; ++i) {
    ResultCode result = tunnel_->GetByte(&receive_[i]);
    if (result != kSuccess) return result;
  }
  // If the caller read past a short frame, the larger count is kept: 4 bytes held for a one-byte
  // reply stays 4.
  receiveLength_ = total < have ? have : total;
  if (total > 1 && receive_[total - 1] != Checksum(receive_, total - 1)) {
    tunnel_->GetNotifier()->Message(MessageLevel::kError, "Received SBEP message with bad checksum.");
    return Result::kCommunicationsError;
  }
  // Reached only by a reply that passed its checks, so after a failure lastKind_ still describes
  // the last good one.
  lastKind_ = ClassifyReply(receive_, receiveLength_);
  *kind = lastKind_;
  return kSuccess;
}

ResultCode CorvelSBEPInterface::SendSync() {
  // The count of 1 covers the opcode alone, so the frame is three bytes with its checksum.
  send_[0] = kGroupFrame | 1;
  send_[1] = kOpSync;
  return SendFrameOfLength(ShortGroupMessageLength(send_));
}

ResultCode CorvelSBEPInterface::SendInitLibrary() {
  send_[0] = kGroupFrame | 1;
  send_[1] = kOpInitLibrary;
  return SendFrameOfLength(ShortGroupMessageLength(send_));
}

ResultCode CorvelSBEPInterface::SendProgramKey() {
  send_[0] = kGroupFrame | 1;
  send_[1] = kOpProgramKey;
  return SendFrameOfLength(ShortGroupMessageLength(send_));
}

ResultCode CorvelSBEPInterface::SendLockQuery(uint16_t value) {
  // Opcode plus two value bytes, high byte first: 0x1234 goes out as F3 51 12 34 75.
  send_[0] = kGroupFrame | 3;
  send_[1] = kOpLockQuery;
  send_[2] = static_cast<uint8_t>(value >> 8);
  send_[3] = static_cast<uint8_t>(value);
  return SendFrameOfLength(ShortGroupMessageLength(send_));
}

}  // namespace VTX_PXK
