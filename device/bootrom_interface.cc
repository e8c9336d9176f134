/*
 * Speaks the bootrom's framed request and reply protocol over a Transport. Requests carrying a CRC
 * and a sequence number are built by BuildRequest and handed to SendCommand, which resends until a
 * sound, matching reply arrives; the public operations then judge that reply, mostly through
 * IsGoodReply. ConnectToBootrom has to come first: it opens the channel, waits for two good ping
 * replies and may unlock the password. UploadRamImage writes an image in chunks and then executes
 * it, restarting from the first chunk when the device asks for a step that was left out. The
 * shared state is small: the timeouts picked at construction, the running sequence number and the
 * connected_ flag.
 */
#include "device/bootrom_interface.h"

#include <algorithm>
#include <cstring>

#include "core/byte_view.h"
#include "core/notifier.h"
#include "core/progress_phase.h"
#include "core/result_code.h"
#include "crypto/crc32.h"
#include "crypto/sha1.h"
#include "device/transport.h"
#include "platform/clock.h"
#include "platform/device_manager.h"

namespace VTX_PXK {
namespace {

constexpr uint32_t kRequestCodeBase = 0xF000;
constexpr uint32_t kReplyCodeBase = 0xFF00;
// Retries come on top of the first send, so 10 allows up to 11 transmissions of the same frame.
constexpr int32_t kCommandRetries = 10;
constexpr int32_t kExitRetries = 5;
constexpr int kUploadAttempts = 5;
// Covers the reply header plus one payload word, the number of tries left. UnlockPassword insists
// on exactly this length before it reads that word.
constexpr uint32_t kPasswordReplyLength = 24;
constexpr uint32_t kMaxTriesLeft = 10;
// Request buffers are as large as reply buffers. The largest chunk is this size less the 20 bytes
// of overhead, so a full WRITE_RAM frame fills the buffer exactly and cannot run past it.
constexpr uint32_t kMaxRequest = BootromInterface::kReplyBufferSize;
/// Image bytes per WRITE_RAM request: the device's packet size less the
/// request header and the address and count words, within fixed bounds.
constexpr uint32_t kWriteRamOverhead = 20;
constexpr uint32_t kSmallestPacket = 256;
constexpr uint32_t kSmallestPacketChunk = kSmallestPacket - kWriteRamOverhead;
constexpr uint32_t kLargestPacketChunk = BootromInterface::kReplyBufferSize - kWriteRamOverhead;
/// The chunk when the device does not tell its packet size.
constexpr uint32_t kUnknownPacketChunk = 256;

// The CRC starts after the first four bytes because those hold the CRC itself, and the result is
// the complement of what Crc32 returns. The length must be at least 4, or the subtraction wraps;
// IsSoundFrame makes sure of that before calling.
uint32_t FrameCrc(const uint8_t* frame, uint32_t length) {
  Crc32 crc;
  crc.Update(frame + 4, length - 4);
  return ~crc.GetValue();
}

/// Header fields of a frame: both kinds start with the CRC, the length and
/// the sequence number; a request then carries its code, a reply its code,
/// response and status.
struct FrameField {
  static constexpr uint32_t kCrc = 0;
  static constexpr uint32_t kLength = 4;
  static constexpr uint32_t kSequence = 8;
  static constexpr uint32_t kCode = 10;
  // A request's payload starts at this offset, because its header ends after the code; in a reply
  // the same position holds the response word.
  static constexpr uint32_t kResponse = 12;
  static constexpr uint32_t kStatus = 16;
};

// The view spans the whole reply buffer, not just the bytes received, so the pointer must refer to
// a buffer of kReplyBufferSize bytes. Bounds against the received length are up to the caller.
ByteView ReplyBytes(const uint8_t* reply) { return ByteView(reply, BootromInterface::kReplyBufferSize); }
uint32_t ReplyCode(const uint8_t* reply) { return ReplyBytes(reply).U16(FrameField::kCode); }
uint32_t ReplyResponse(const uint8_t* reply) { return ReplyBytes(reply).U32(FrameField::kResponse); }
uint32_t ReplyStatus(const uint8_t* reply) { return ReplyBytes(reply).U32(FrameField::kStatus); }
/// The first payload word of a reply.
uint32_t ReplyPayloadWord(const uint8_t* reply) { return ReplyBytes(reply).U32(BootromInterface::kReplyHeaderSize); }

// A reply is sound when it holds at least the reply header, its length word
// matches what arrived, and its CRC is right.
bool IsSoundFrame(const uint8_t* reply, int32_t received) {
  // The signed comparison also turns away the -1 that stands for no frame. It has to come first,
  // since the length word and the CRC can only be trusted to exist once a full header has arrived.
  if (received < static_cast<int32_t>(BootromInterface::kReplyHeaderSize)) return false;
  if (ReplyBytes(reply).U32(FrameField::kLength) != static_cast<uint32_t>(received)) return false;
  return FrameCrc(reply, static_cast<uint32_t>(received)) == ReplyBytes(reply).U32(FrameField::kCrc);
}

}  // namespace

// The transport's kind is read here, so the pointer must be valid already. Both timeouts are
// settled once from that kind and are not looked up again for each command.
BootromInterface::BootromInterface(Transport* transport, Notifier* notifier, const ProtocolTimings& timings)
    : transport_(transport), notifier_(notifier), timings_(timings) {
  if (transport_->GetKind() == kTransportKindUsb) {
    pingTimeoutMs_ = timings_.usbPingTimeoutMs;
    replyTimeoutMs_ = timings_.usbReplyTimeoutMs;
    notifier_->Message(MessageLevel::kWarning, "Using USB timeout values.\n");
  } else {
    pingTimeoutMs_ = timings_.otherPingTimeoutMs;
    replyTimeoutMs_ = timings_.otherReplyTimeoutMs;
  }
}

// The table is indexed by the low byte of a code, so its order must follow the command numbers. A
// reply code of 0xFF04 is passed in as 4 and gives CMD_WRITE_RAM; 11 and above give the fallback
// text.
const char* BootromInterface::CommandName(uint32_t lowByte) {
  static const char* const kNames[] = {"CMD_PING",
                                       "CMD_READ_METRICS",
                                       "CMD_EXIT",
                                       "CMD_FRESHNESS_SEAL",
                                       "CMD_WRITE_RAM",
                                       "CMD_EXECUTE_RAM",
                                       "CMD_PASSWORD",
                                       "CMD_CHANGE_BPS",
                                       "CMD_DEVICE_NUKE",
                                       "CMD_WRITE_RAM_SETUP",
                                       "CMD_WRITE_RAM_VERIFY"};
  return lowByte < sizeof(kNames) / sizeof(kNames[0]) ? kNames[lowByte] : "CMD_ Unknown!!!";
}

const char* BootromInterface::ResponseName(uint32_t response) {
  switch (response) {
    case kResponseAck:
      return "ACK";
    case kResponseNak:
      return "NAK";
    case kResponsePasswordRequired:
      return "PASSWORD_REQUIRED";
    default:
      return "Unknown!!";
  }
}

const char* BootromInterface::StatusName(uint32_t status) {
  static const char* const kNames[] = {"OK",
                                       "UNKNOWN COMMAND",
                                       "BAD CRC",
                                       "BAD PACKET",
                                       "BAD LENGTH",
                                       "BAD ADDRESS",
                                       "BAD BPS",
                                       "MISSING WRITE RAM SETUP",
                                       "MISSING WRITE RAM VERIFY",
                                       "WRITE OUTSIDE RANGE",
                                       "INVALID RAM IMAGE"};
  // Status values are numbered upwards from kStatusOk, so the difference is the table index. The
  // lower bound is tested first because the unsigned subtraction would wrap for smaller values.
  if (status >= kStatusOk && status - kStatusOk < sizeof(kNames) / sizeof(kNames[0])) return kNames[status - kStatusOk];
  return "Unknown!!";
}

// Draws a fresh sequence number for each request, which lets SendCommand tell its own reply from
// one left over from an earlier command.
uint32_t BootromInterface::BuildRequest(uint8_t* frame, uint8_t command, const uint8_t* payload,
                                        uint32_t payloadLength) {
  return BuildRequest(frame, NextSequence(), command, payload, payloadLength);
}

// Takes the sequence number from the caller, for UnlockPassword, which manages its own. The frame
// buffer must have room for the header and the payload; the return value is the total to send, so
// an 8-byte payload after the 12-byte header gives 20.
uint32_t BootromInterface::BuildRequest(uint8_t* frame, uint16_t sequence, uint8_t command, const uint8_t* payload,
                                        uint32_t payloadLength) {
  const uint32_t length = kRequestHeaderSize + payloadLength;
  const MutableByteView header(frame, kRequestHeaderSize);
  header.PutU32(FrameField::kLength, length);
  header.PutU16(FrameField::kSequence, sequence);
  // The base fills the high byte and the command the low one: command 0x04 goes out as 0xF004, and
  // its answer is expected as 0xFF04.
  header.PutU16(FrameField::kCode, static_cast<uint16_t>(kRequestCodeBase | command));
  // WriteRamImage assembles its payload directly in the frame, in which case there is nothing to
  // move. The move copes with overlapping ranges for a payload elsewhere in the same buffer.
  if (payloadLength && payload != frame + kRequestHeaderSize)
    std::memmove(frame + kRequestHeaderSize, payload, payloadLength);
  // The CRC goes in last because it covers the length, sequence, code and payload; a field changed
  // after this point would make the frame invalid.
  header.PutU32(FrameField::kCrc, FrameCrc(frame, length));
  return length;
}

// Success means that a sound reply with the right sequence number came back, not that the device
// agreed: most NAK replies are returned as kSuccess too, so callers must check the response and
// status themselves. An error from the transport ends the call at once, while silence or a damaged
// reply leads to a resend.
ResultCode BootromInterface::SendCommand(const uint8_t* request, uint32_t requestLength, uint8_t* reply,
                                         uint32_t replySize, int32_t retries, uint32_t* replyLength) {
  *replyLength = 0;
  if (retries < 0) return Result::kCommunicationsError;
  const ByteView requestHeader(request, kRequestHeaderSize);
  // The number is read back from the finished frame, so each resend carries the same one and a
  // late answer to an earlier attempt is still accepted.
  const uint16_t sequence = requestHeader.U16(FrameField::kSequence);
  for (int32_t attempt = 0; attempt <= retries; ++attempt) {
    ResultCode result = transport_->SendFrame(request, requestLength);
    if (result != kSuccess) return result;
    int32_t received = -1;
    result = transport_->ReceiveFrame(reply, &received, replySize, replyTimeoutMs_);
    if (result != kSuccess) return result;
    // Nothing arrived before the timeout, so the frame is sent again straight away; there is no
    // bad input to drain.
    if (received == -1) continue;
    if (received > static_cast<int32_t>(replySize)) return Result::kHugeFrame;

    const char* reason = nullptr;
    if (received < 4) notifier_->Message(MessageLevel::kError, "ReceivedFrameLength is *way* too short!");
    // Soundness is tested before the status and sequence fields are read, as a short or damaged
    // frame may not hold meaningful values there.
    if (!IsSoundFrame(reply, received)) {
      reason = "Invalid frame returned";
    } else if (ReplyStatus(reply) == kStatusBadCrc) {
      reason = "Invalid frame (CRC) sent";
    } else if (ReplyBytes(reply).U16(FrameField::kSequence) != sequence) {
      reason = "Bad sequence number";
    }
    if (!reason) {
      *replyLength = static_cast<uint32_t>(received);
      const uint32_t response = ReplyResponse(reply);
      const uint32_t status = ReplyStatus(reply);
      const unsigned command = requestHeader.U16(FrameField::kCode);
      // The reply is left intact here, so WriteRamImage can read its status and tell an unknown
      // command from a link failure, though both return kCommunicationsError.
      if (response == kResponseNak && status == kStatusUnknownCommand) {
        notifier_->MessageF(MessageLevel::kWarning, "UNKNOWN Command (0x%04X). This feature isn't yet supported",
                            command);
        return Result::kCommunicationsError;
      }
      if (response == kResponseNak && status == kStatusNotSupported) {
        notifier_->MessageF(MessageLevel::kWarning, "Command (0x%04X) not supported", command);
        return Result::kNotSupported;
      }
      if (response == kResponsePasswordRequired) {
        notifier_->Message(MessageLevel::kError, "Password not handled!");
        return Result::kInternalError;
      }
      return kSuccess;
    }
    notifier_->Message(MessageLevel::kProtocol, reason);
    notifier_->Message(MessageLevel::kProtocol, "Received invalid SLIP frame");
    // Best effort: a stale packet left behind fails the resend's checks.
    (void)transport_->DrainInput(DrainWait::kTimeout, 100, timings_.invalidReplyDrainTimeoutMs);
  }
  notifier_->Message(MessageLevel::kProtocol, "Could not get a valid response to command");
  // Leave no stale status behind for callers that inspect the reply after 14.
  std::memset(reply, 0, std::min(replySize, kReplyHeaderSize));
  return Result::kCommunicationsError;
}

// Demands four things together: a full header, the code that answers this command, an ACK and an
// OK status. Payload length is not part of the test, so callers that read a payload check it
// separately.
bool BootromInterface::IsGoodReply(const uint8_t* reply, uint32_t replyLength, uint8_t command) const {
  return replyLength >= kReplyHeaderSize && ReplyCode(reply) == (kReplyCodeBase | command) &&
         ReplyResponse(reply) == kResponseAck && ReplyStatus(reply) == kStatusOk;
}

void BootromInterface::PrintPacketInfo(int32_t level, const uint8_t* reply) {
  notifier_->Message(level, "Packet info -->");
  notifier_->MessageF(level, "       Command: %s", CommandName(ReplyCode(reply) & 0xFF));
  notifier_->MessageF(level, "      Response: %s", ResponseName(ReplyResponse(reply)));
  notifier_->MessageF(level, "   Status Code: %s", StatusName(ReplyStatus(reply)));
}

// The headline goes out as a warning, while the decoded header fields use the protocol level, so
// the two can be filtered apart.
void BootromInterface::BadPacket(const char* text, const uint8_t* reply) {
  notifier_->Message(MessageLevel::kWarning, text);
  PrintPacketInfo(MessageLevel::kProtocol, reply);
}

// Serves commands without a payload that need a plain ACK. The reply and its length are handed
// back because callers expecting data must still check that enough of it came.
ResultCode BootromInterface::SimpleCommand(uint8_t command, uint8_t* reply, uint32_t* replyLength, const char* what) {
  uint8_t request[kRequestHeaderSize];
  const uint32_t length = BuildRequest(request, command, nullptr, 0);
  ResultCode result = SendCommand(request, length, reply, kReplyBufferSize, kCommandRetries, replyLength);
  if (result != kSuccess) return result;
  if (!IsGoodReply(reply, *replyLength, command)) {
    BadPacket(what, reply);
    return Result::kInternalError;
  }
  return kSuccess;
}

// A value of -1 has a special meaning in three arguments: no overall time limit, no heartbeat
// ticks, and no channel opening, for a channel that is already open. Otherwise channelAttempts
// counts the extra tries, so 3 allows four calls to Connect with a pause between them.
ResultCode BootromInterface::ConnectToBootrom(int32_t totalTimeoutMs, int32_t heartbeatMs, bool password,
                                              int32_t channelAttempts) {
  connected_ = false;
  notifier_->Message(MessageLevel::kStep, "Connecting to bootrom.\n");
  notifier_->Progress(kPhaseConnectingBootrom, 0, -1);

  if (channelAttempts != -1) {
    ResultCode result = kSuccess;
    for (int32_t attempt = 0; attempt <= channelAttempts; ++attempt) {
      result = transport_->Connect(kChannelBootLoader, static_cast<uint32_t>(totalTimeoutMs));
      // An abort ends the tries just as success does, so that the caller's wish to stop is not
      // answered with another attempt.
      if (result == kSuccess || result == Result::kAborted) break;
      if (attempt < channelAttempts) GetClock().SleepMs(timings_.channelOpenRetryDelayMs);
    }
    if (result != kSuccess) return result;
  }

  Clock& clock = GetClock();
  // The clock starts once the channel is open, so time spent opening it does not count against the
  // ping phase. With a timeout of -1 the cast gives a meaningless deadline, but the loop then
  // never looks at it.
  const uint64_t deadline = clock.NowMs() + static_cast<uint32_t>(totalTimeoutMs);
  uint8_t reply[kReplyBufferSize];
  // Pings are two bare bytes without header, CRC or sequence number, so they bypass BuildRequest
  // and SendCommand. The answer is still a full reply frame and is checked as one.
  static const uint8_t kPing[2] = {0x06, 0x06};
  while (!connected_) {
    // Best effort: a stale packet left behind fails the ping checks.
    (void)transport_->DrainInput(DrainWait::kNoWait, -1, 0xFFFFFFFFu);
    uint64_t nextHeartbeat = clock.NowMs() + static_cast<uint32_t>(heartbeatMs);
    // Good replies are added up, not required in a row: a silent or damaged one in between does
    // not reset the count.
    int good = 0;
    while (good < 2) {
      // When time runs out, asking whether the device is still there separates one that stays
      // silent from one that was unplugged or went away.
      if (totalTimeoutMs != -1 && clock.NowMs() >= deadline)
        return transport_->IsDevicePresent() ? Result::kTimedOut : Result::kDeviceDisappeared;
      if (heartbeatMs != -1 && clock.NowMs() >= nextHeartbeat) {
        notifier_->Tick();
        nextHeartbeat = clock.NowMs() + static_cast<uint32_t>(heartbeatMs);
      }
      ResultCode result = transport_->SendFrame(kPing, sizeof(kPing));
      if (result != kSuccess) return result;
      int32_t received = -1;
      result = transport_->ReceiveFrame(reply, &received, sizeof(reply), pingTimeoutMs_);
      if (result != kSuccess) return result;
      // A length beyond the buffer is ignored before the frame check, which would otherwise run
      // its CRC past the end of the array.
      if (received == -1 || received > static_cast<int32_t>(sizeof(reply))) continue;
      if (IsSoundFrame(reply, received) && IsGoodReply(reply, static_cast<uint32_t>(received), kCmdPing)) ++good;
    }
    // Two good pings connect on every transport kind; only USB says so.
    if (transport_->GetKind() == kTransportKindUsb)
      notifier_->Message(MessageLevel::kStep, "Connected to bootrom over USB");
    connected_ = true;
  }

  notifier_->Progress(kPhaseConnectedBlank, 0, -1);
  // Password unlocking is skipped on USB even when the caller asks for it.
  if (password && transport_->GetKind() != kTransportKindUsb) return UnlockPassword();
  return kSuccess;
}

ResultCode BootromInterface::RetrieveBootromMetrics(uint8_t* buffer, uint32_t length, bool active) {
  if (!buffer || length < kMinMetricsBuffer) return Result::kBadParameters;
  const uint8_t command = active ? kCmdReadMetrics : kCmdReadInactiveMetrics;
  uint8_t request[kRequestHeaderSize];
  uint8_t reply[kReplyBufferSize];
  uint32_t replyLength = 0;
  const uint32_t requestLength = BuildRequest(request, command, nullptr, 0);
  ResultCode result = SendCommand(request, requestLength, reply, sizeof(reply), kCommandRetries, &replyLength);
  if (result != kSuccess) return result;
  const uint32_t status = ReplyStatus(reply);
  // These two statuses get their own messages and results, so they must be examined before
  // IsGoodReply, which would lump them in with bad packets.
  if (status == kStatusNoSecondary) {
    notifier_->Message(MessageLevel::kWarning, "No secondary BR exists");
    return Result::kSecondaryBootromError;
  }
  if (status == kStatusNoInactiveMetrics) {
    notifier_->Message(MessageLevel::kWarning, "Could not retrieve the inactive bootrom metrics");
    return Result::kInternalError;
  }
  // The subtraction cannot wrap, because SendCommand succeeds only for replies that hold a whole
  // header. At least 8 payload bytes are needed, since the record's length is its second word.
  const uint32_t available = replyLength - kReplyHeaderSize;
  if (!IsGoodReply(reply, replyLength, command) || available < 8) {
    BadPacket("RetrieveBootromMetrics created a bad packet...", reply);
    return Result::kInternalError;
  }
  const uint8_t* payload = reply + kReplyHeaderSize;
  // The record's own length decides, bounded by the caller's buffer and by
  // what the reply actually holds.
  const uint32_t copy = std::min({length, ByteView(payload, available).U32(4), available});
  std::memcpy(buffer, payload, copy);
  return kSuccess;
}

ResultCode BootromInterface::RetrieveBootromStatuses(BootromStatuses* statuses) {
  if (!statuses) return Result::kBadParameters;
  uint8_t reply[kReplyBufferSize];
  uint32_t replyLength = 0;
  const char* what = "RetrieveBootromStatuses created a bad packet...";
  ResultCode result = SimpleCommand(kCmdGetStatuses, reply, &replyLength, what);
  if (result != kSuccess) return result;
  // The payload is one selection word followed by the secure boot bytes. The length is checked
  // before anything is stored, so a short reply leaves the caller's structure untouched.
  if (replyLength < kReplyHeaderSize + 4 + BootromStatuses::kSecureBootSize) {
    BadPacket(what, reply);
    return Result::kInternalError;
  }
  statuses->bootromSelection = ReplyPayloadWord(reply);
  std::memcpy(statuses->secureBoot, reply + kReplyHeaderSize + 4, BootromStatuses::kSecureBootSize);
  return kSuccess;
}

ResultCode BootromInterface::RetrieveHardwareIDOverride(uint32_t* hwidOverride) {
  if (!hwidOverride) return Result::kBadParameters;
  uint8_t reply[kReplyBufferSize];
  uint32_t replyLength = 0;
  const char* what = "RetrieveHardwareIDOverride created a bad packet...";
  ResultCode result = SimpleCommand(kCmdGetHwidOverride, reply, &replyLength, what);
  if (result != kSuccess) return result;
  if (replyLength < kReplyHeaderSize + 4) {
    BadPacket(what, reply);
    return Result::kInternalError;
  }
  *hwidOverride = ReplyPayloadWord(reply);
  return kSuccess;
}

ResultCode BootromInterface::NukeDevice() {
  if (transport_->GetKind() == kTransportKindUsb) {
    ResultCode result = transport_->Connect(kChannelBootNuke, 0xFFFFFFFFu);
    // On USB, opening this channel is itself the request, and kNukeUnderway is the answer that
    // shows it took effect; it is turned into success, while other results pass through unchanged.
    return result == Result::kNukeUnderway ? kSuccess : result;
  }
  uint8_t reply[kReplyBufferSize];
  uint32_t replyLength = 0;
  return SimpleCommand(kCmdDeviceNuke, reply, &replyLength, "NukeDevice created a bad packet...");
}

ResultCode BootromInterface::FreshnessSeal() {
  uint8_t reply[kReplyBufferSize];
  uint32_t replyLength = 0;
  return SimpleCommand(kCmdFreshnessSeal, reply, &replyLength, "FreshnessSeal created a bad packet...");
}

ResultCode BootromInterface::UnlockPassword() {
  notifier_->Message(MessageLevel::kStep, "Unlocking PASSWORD");
  uint8_t digest[kPasswordDigestSize];
  // A digest of all 0xFF bytes serves as a probe. An ACK to it is taken to mean that no password
  // is set; otherwise the reply's payload gives the tries left for the first prompt.
  std::memset(digest, 0xFF, sizeof(digest));
  uint8_t request[kRequestHeaderSize + kPasswordDigestSize];
  uint8_t reply[kReplyBufferSize];
  uint32_t replyLength = 0;
  const char* what = "PASSWORD created a bad packet...";
  // The response is left out of this test on purpose, as both an ACK and a refusal are valid
  // answers here. The tries-left word is limited to 10 before it is shown to the user.
  auto replyIsSound = [&]() {
    return replyLength == kPasswordReplyLength && ReplyCode(reply) == (kReplyCodeBase | kCmdPassword) &&
           ReplyStatus(reply) == kStatusOk && ReplyPayloadWord(reply) <= kMaxTriesLeft;
  };

  uint32_t length = BuildRequest(request, kCmdPassword, digest, sizeof(digest));
  ResultCode result = SendCommand(request, length, reply, sizeof(reply), kCommandRetries, &replyLength);
  if (result != kSuccess) return result;
  if (!replyIsSound()) {
    BadPacket(what, reply);
    return Result::kInternalError;
  }
  if (ReplyResponse(reply) == kResponseAck) {
    notifier_->Message(MessageLevel::kStep, "PASSWORD not set");
    return kSuccess;
  }
  uint16_t sequence = NextSequence();
  for (;;) {
    const int32_t triesLeft = static_cast<int32_t>(ReplyPayloadWord(reply));
    const char* text = notifier_->GetPassword(triesLeft);
    // A null pointer means the user gave up, whereas an empty string only prompts again: nothing
    // is sent, so the number of tries shown stays the same.
    if (!text) return Result::kAborted;
    if (!*text) {
      sequence = NextSequence();
      continue;
    }
    // Only the digest of the password leaves this function; no copy is kept.
    Sha1Digest(text, static_cast<int32_t>(std::strlen(text)), digest);
    length = BuildRequest(request, sequence, kCmdPassword, digest, sizeof(digest));
    // The digest has been copied into the request by now, so this array can be cleared at once.
    // The copy in the request must wait until SendCommand returns, because resends still need it.
    std::memset(digest, 0, sizeof(digest));
    result = SendCommand(request, length, reply, sizeof(reply), kCommandRetries, &replyLength);
    std::memset(request + kRequestHeaderSize, 0, kPasswordDigestSize);
    if (result != kSuccess) return result;
    if (!replyIsSound()) break;
    if (ReplyResponse(reply) == kResponseAck) {
      notifier_->Message(MessageLevel::kStep, "PASSWORD accepted");
      return kSuccess;
    }
    notifier_->Message(MessageLevel::kStep, "PASSWORD not accepted");
    sequence = NextSequence();
  }
  BadPacket(what, reply);
  return Result::kInternalError;
}

// Returns the image bytes per chunk, not the packet size. The device puts its size in the response
// field where an ACK would be, so IsGoodReply cannot be used. A reported 100 is raised to the
// smallest chunk of 236, and 276 gives 256. If the query fails, the default is used and the upload
// goes on.
uint32_t BootromInterface::GetMaxPacketSize() {
  uint8_t request[kRequestHeaderSize];
  uint8_t reply[kReplyBufferSize];
  uint32_t replyLength = 0;
  const uint32_t length = BuildRequest(request, kCmdGetMaxPacketSize, nullptr, 0);
  if (SendCommand(request, length, reply, sizeof(reply), kCommandRetries, &replyLength) != kSuccess ||
      ReplyCode(reply) != (kReplyCodeBase | kCmdGetMaxPacketSize))
    return kUnknownPacketChunk;
  const uint32_t size = ReplyResponse(reply);
  if (size > kReplyBufferSize) return kLargestPacketChunk;
  if (size < kSmallestPacket) return kSmallestPacketChunk;
  return size - kWriteRamOverhead;
}

// Runs up to five rounds of writing and executing, each from the start of the image. The setup
// flag is a local copy that the rounds adjust: it is dropped if the device does not know the setup
// command, and raised if the device misses setup or verify.
ResultCode BootromInterface::UploadRamImage(const RamImageView& image, bool setup) {
  Clock& clock = GetClock();
  const uint64_t start = clock.NowMs();
  if (!image.valid) return Result::kBadParameters;
  const uint32_t base = image.base;
  const uint32_t length = image.length;
  if (length % 4) {
    notifier_->Message(MessageLevel::kWarning, "UploadRamImage got non-DWORD lengthed Image\n");
    return Result::kBadParameters;
  }
  if (base % 4) {
    notifier_->Message(MessageLevel::kWarning, "UploadRamImage got non-DWORD aligned base address\n");
    return Result::kBadParameters;
  }
  // An empty image may come without data; any other must supply at least as many bytes as it
  // declares, since WriteRamImage copies by the declared length.
  if (length && (!image.data || image.dataSize < length)) return Result::kBadParameters;

  for (int attempt = 0; attempt < kUploadAttempts; ++attempt) {
    bool again = false;
    ResultCode result = WriteRamImage(image, &setup, &again);
    if (result != kSuccess) return result;
    if (again) continue;
    result = ExecuteRamImage(base, &again);
    if (result != kSuccess) return result;
    if (again) {
      // The device wants a verify before it will execute, and WriteRamImage sends one only when
      // setup is on, so the whole image is written again with it.
      setup = true;
      continue;
    }
    const uint64_t elapsed = clock.NowMs() - start;
    // Bits per millisecond equal kilobits per second: 128000 bytes in 2000 ms give 512 kbps. The
    // time includes repeated rounds, and zero elapsed time is kept out of the division.
    const double throughput = elapsed ? length * 8.0 / static_cast<double>(elapsed) : 0.0;
    notifier_->MessageF(MessageLevel::kStep, "Elapsed time: %d ms. Throughput: %0.3f kbps", static_cast<int>(elapsed),
                        throughput);
    return kSuccess;
  }
  return transport_->IsDevicePresent() ? Result::kTimedOut : Result::kDeviceDisappeared;
}

// Setting again while returning kSuccess asks UploadRamImage for a new round; an error result ends
// the upload instead. The setup flag is passed by pointer so that a change made here lasts into
// that round.
ResultCode BootromInterface::WriteRamImage(const RamImageView& image, bool* setup, bool* again) {
  const uint32_t base = image.base;
  const uint32_t length = image.length;
  uint8_t request[kMaxRequest];
  uint8_t reply[kReplyBufferSize];
  uint32_t replyLength = 0;
  if (*setup) {
    uint8_t payload[8];
    const MutableByteView setupWords(payload, sizeof(payload));
    setupWords.PutU32(0, base);
    setupWords.PutU32(4, length);
    const uint32_t n = BuildRequest(request, kCmdWriteRamSetup, payload, sizeof(payload));
    ResultCode result = SendCommand(request, n, reply, sizeof(reply), kCommandRetries, &replyLength);
    // Both conditions are needed, because running out of retries gives the same result code but
    // leaves a cleared reply header.
    if (result == Result::kCommunicationsError && ReplyStatus(reply) == kStatusUnknownCommand) {
      *setup = false;
      *again = true;
      return kSuccess;
    }
    if (result != kSuccess) return result;
    if (!IsGoodReply(reply, replyLength, kCmdWriteRamSetup)) {
      BadPacket("Upload Image Setup created a bad packet.\n", reply);
      return Result::kInternalError;
    }
  }

  const uint32_t chunk = GetMaxPacketSize();
  for (uint32_t offset = 0; offset < length; offset += chunk) {
    // Multiplying in double keeps large offsets from overflowing 32 bits. The length cannot be
    // zero here, as the loop would not have been entered.
    notifier_->Progress(kPhaseUploadingRamImage, static_cast<uint32_t>(offset * 100.0 / length),
                        static_cast<int32_t>(base + offset));
    // The last chunk takes what is left: 1000 bytes in chunks of 256 go out as 256, 256, 256 and
    // 232.
    const uint32_t count = std::min(chunk, length - offset);
    const MutableByteView writeWords(request + kRequestHeaderSize, 8);
    writeWords.PutU32(0, base + offset);
    writeWords.PutU32(4, count);
    std::memcpy(request + kRequestHeaderSize + 8, image.data + offset, count);
    // The address, the count and the data already sit right behind the header, so BuildRequest
    // only fills in the header and the CRC around them.
    const uint32_t n = BuildRequest(request, kCmdWriteRam, request + kRequestHeaderSize, count + 8);
    ResultCode result = SendCommand(request, n, reply, sizeof(reply), kCommandRetries, &replyLength);
    if (result != kSuccess) return result;
    if (ReplyStatus(reply) == kStatusMissingSetup) {
      *setup = true;
      *again = true;
      return kSuccess;
    }
    if (!IsGoodReply(reply, replyLength, kCmdWriteRam)) {
      BadPacket("Upload Image created a bad packet.\n", reply);
      return Result::kInternalError;
    }
  }
  // The loop reports the start of each chunk and so stays below 100; this call completes the
  // progress display.
  notifier_->Progress(kPhaseUploadingRamImage, 100, static_cast<int32_t>(base + length));

  if (*setup) {
    const uint32_t n = BuildRequest(request, kCmdWriteRamVerify, nullptr, 0);
    ResultCode result = SendCommand(request, n, reply, sizeof(reply), kCommandRetries, &replyLength);
    if (result != kSuccess && result != Result::kCommunicationsError) return result;
    if (result == Result::kCommunicationsError && ReplyStatus(reply) != kStatusUnknownCommand) return result;
    // An image the device rejects gets its own result, and since that is not success,
    // UploadRamImage stops rather than sending the same bytes again.
    if (ReplyStatus(reply) == kStatusInvalidRamImage) {
      notifier_->Message(MessageLevel::kError,
                         "Bootrom failed to validate uploaded image. CRC or RSA signature may be invalid.");
      return Result::kRamImageInvalid;
    }
    if (!IsGoodReply(reply, replyLength, kCmdWriteRamVerify)) {
      BadPacket("Upload Verify created a bad packet.\n", reply);
      return Result::kInternalError;
    }
  }
  return kSuccess;
}

ResultCode BootromInterface::ExecuteRamImage(uint32_t base, bool* again) {
  uint8_t request[kMaxRequest];
  uint8_t reply[kReplyBufferSize];
  uint32_t replyLength = 0;
  uint8_t payload[4];
  MutableByteView(payload, sizeof(payload)).PutU32(0, base);
  const uint32_t n = BuildRequest(request, kCmdExecuteRam, payload, sizeof(payload));
  ResultCode result = SendCommand(request, n, reply, sizeof(reply), kCommandRetries, &replyLength);
  if (result != kSuccess) return result;
  // Checked ahead of IsGoodReply because this refusal can be cured by another round, while other
  // bad replies end the upload.
  if (ReplyStatus(reply) == kStatusMissingVerify) {
    *again = true;
    return kSuccess;
  }
  if (IsGoodReply(reply, replyLength, kCmdExecuteRam)) return kSuccess;
  BadPacket("Upload Image created a bad packet during 'execute'.", reply);
  return Result::kInternalError;
}

ResultCode BootromInterface::ExitBootrom() {
  uint8_t request[kRequestHeaderSize];
  uint8_t reply[kReplyBufferSize];
  uint32_t replyLength = 0;
  const uint32_t length = BuildRequest(request, kCmdExit, nullptr, 0);
  // Whatever the cause, a failed exit is reported as kCommunicationsError; the channel then stays
  // open and connected_ keeps its value.
  if (SendCommand(request, length, reply, sizeof(reply), kExitRetries, &replyLength) != kSuccess)
    return Result::kCommunicationsError;
  connected_ = false;
  return transport_->CloseChannel(true);
}

}  // namespace VTX_PXK
