#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/notifier.h"
#include "core/result_code.h"
#include "device/transport.h"

namespace VTX_PXK {

/// Whether SendPktData waits for "DATA_SENT" after each message (kAwait).
enum class DataSent : bool { kDontWait = false, kAwait = true };

/// Types of the tunnel messages between the host and the serial bridge.
enum CorvelTMPMessageType : uint8_t {
  kTmpInfoRequest = 1,
  kTmpInfoResponse = 2,
  kTmpData = 3,
  kTmpControlTimings = 4,
  kTmpControlSignalsIn = 5,
  kTmpControlSignalsOut = 6,
  kTmpCodeReject = 7,
  kTmpDataSent = 8,
  kTmpSetLoadStatus = 9,
  kTmpLoadStatusReturn = 10,
  kTmpBootCorvel = 11,
  kTmpBootCorvelComplete = 12,
  kTmpBatteryVoltageRequest = 13,
  kTmpBatteryVoltageResponse = 14,
  kTmpHardwareIdRequest = 16,
  kTmpHardwareIdResponse = 17,
  kTmpDigestRequest = 18,
  kTmpDigestResponse = 19
};

/// Serial-line signal bits of "CONTROL_SIGNALS_OUT"/"CONTROL_SIGNALS_IN".
constexpr uint32_t kCorvelSignalTristate = 0x8000;
constexpr uint32_t kCorvelSignalDobbetMonitor = 0x10000;

/// Boot modes of "BOOT_CORVEL": run the radio's code, wait for a download,
/// or open the tunnel.
constexpr uint8_t kCorvelBootExecute = 1;
constexpr uint8_t kCorvelBootDownload = 2;
constexpr uint8_t kCorvelBootTunnel = 3;

/// The name of a message type ("INFO_REQUEST" ...), "Unknown" for others.
const char* CorvelTMPMessageName(uint32_t type);

/// The tunnel message protocol: small typed messages to and from the serial
/// bridge, and DATA messages that carry the Corvel's serial stream, read
/// byte by byte and searched for text prompts.
class CorvelTMPInterface {
 public:
  static constexpr uint32_t kHeaderSize = 4;
  static constexpr uint32_t kMaxMessage = 2048;
  static constexpr uint32_t kMaxDataPayload = kMaxMessage - kHeaderSize;
  static constexpr uint32_t kTranscriptSize = 1024;
  static constexpr uint32_t kDigestSize = 20;

  CorvelTMPInterface(Transport* transport, Notifier* notifier);
  virtual ~CorvelTMPInterface();
  CorvelTMPInterface(const CorvelTMPInterface&) = delete;
  CorvelTMPInterface& operator=(const CorvelTMPInterface&) = delete;

  void SetTimeout(uint32_t ms) { timeoutMs_ = ms; }
  uint32_t GetTimeout() const { return timeoutMs_; }
  /// The notifier given, or the silent one when none was: never null.
  Notifier* GetNotifier() const { return notifier_; }

  [[nodiscard]] ResultCode SendInfoRequest();
  [[nodiscard]] ResultCode SendBatteryVoltageRequest();
  [[nodiscard]] ResultCode SendHardwareIdRequest();
  [[nodiscard]] ResultCode SendControlSignals(uint32_t values, uint32_t mask, uint32_t baud);
  [[nodiscard]] ResultCode SendControlTimings(uint16_t first, uint16_t second);
  [[nodiscard]] ResultCode SendBoot(uint8_t mode);
  [[nodiscard]] ResultCode SendSetLoadStatus(uint8_t value);
  /// Operation 0 erase, 1 store `digest`, 2 read; the digest may be null.
  [[nodiscard]] ResultCode SendDigestRequest(uint8_t operation, const uint8_t* digest);

  /// Receives one message; drops any DATA bytes not yet read.
  [[nodiscard]] ResultCode ReceivePacket(uint8_t* type);
  [[nodiscard]] ResultCode WaitForReplies(uint32_t count, const uint8_t* types, uint8_t* type);
  [[nodiscard]] ResultCode WaitForReply(uint8_t type);

  [[nodiscard]] ResultCode ReadInfo(uint32_t* version);
  [[nodiscard]] ResultCode ReadBatteryVoltage(uint32_t* millivolts);
  /// A "CODE_REJECT" answer gives hardware id 0 and success.
  [[nodiscard]] ResultCode ReadHardwareId(uint32_t* hardwareId);
  [[nodiscard]] ResultCode ReadLoadStatus(uint8_t* status);
  /// Copies the whole "CONTROL_SIGNALS_IN" message (header included, at most
  /// `capacity` bytes) when a buffer is given; `*length` gets its length.
  [[nodiscard]] ResultCode ReadControlSignals(uint8_t* buffer = nullptr, uint32_t capacity = 0,
                                              uint32_t* length = nullptr);
  [[nodiscard]] ResultCode ReadDigest(uint8_t digest[kDigestSize]);
  [[nodiscard]] ResultCode WaitForDataSent();
  [[nodiscard]] ResultCode WaitForBootComplete(uint32_t ms);

  /// The next byte of the serial stream.
  [[nodiscard]] ResultCode GetByte(uint8_t* out);
  /// Discards every message pending.
  [[nodiscard]] ResultCode FlushInput();
  /// Sends bytes as DATA messages of at most 2044 bytes, each followed by a
  /// wait for "DATA_SENT" when `sent` is kAwait.
  [[nodiscard]] ResultCode SendPktData(const uint8_t* bytes, uint32_t length, DataSent sent);
  [[nodiscard]] ResultCode SendPktData(const char* text, DataSent sent);
  /// Reads the stream until it ends with one of the texts; `*index` gets the
  /// text's position in the list (-1 when none matched).
  [[nodiscard]] ResultCode WaitForAnyString(const char* const* texts, uint32_t count, int32_t* index,
                                            uint32_t timeoutMs);
  [[nodiscard]] ResultCode WaitForString(const char* text, uint32_t timeoutMs);
  /// The first 1023 bytes received by the last prompt wait, NUL-terminated.
  void GetTranscript(char* out, uint32_t size) const;

  /// The last message received and its length (for replies the callers read).
  const uint8_t* GetReceivedMessage() const { return receive_; }
  uint32_t GetReceivedLength() const { return receivedLength_; }

 private:
  [[nodiscard]] ResultCode Send(uint8_t type, const uint8_t* payload, uint32_t payloadLength);
  /// The u32 at payload offset `offset` of the last message, 14 when the
  /// message is too short to hold it.
  [[nodiscard]] ResultCode PayloadU32(uint32_t offset, uint32_t* out);
  /// Moves the DATA bytes not yet read to the kept bytes.
  void KeepUnreadData();

  // Borrowed: both outlive the tunnel.
  Transport* transport_;
  Notifier* notifier_;
  uint32_t timeoutMs_ = 1000;
  uint32_t cursor_ = kHeaderSize;
  uint32_t unread_ = 0;
  uint32_t receivedLength_ = 0;
  uint8_t send_[kMaxMessage];
  uint8_t receive_[kMaxMessage];
  char transcript_[kTranscriptSize];
  uint32_t transcriptLength_ = 0;
  /// DATA bytes that arrived during typed waits, read before new DATA.
  std::vector<uint8_t> keptData_;
  size_t kept_ = 0;
};

}  // namespace VTX_PXK
