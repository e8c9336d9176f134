// The RAM-loader protocol itself: requests and their replies with resends
// and log lines, the mapping of replies to result codes, exit, the debug log
// and the handshake. The operations live in the files named after them.
#include "device/boot_image_interface.h"

#include <cstdlib>
#include <cstring>

#include "core/byte_view.h"
#include "core/file_image.h"
#include "core/notifier.h"
#include "core/output_file.h"
#include "core/result_code.h"
#include "device/transport.h"
#include "hardware/hardware_details.h"
#include "hardware/memory_map.h"
#include "platform/clock.h"
#include "platform/device_manager.h"

namespace VTX_PXK {

const char BootImageInterface::kDefaultDebugLogFile[] = "log.bug";

namespace {

// Two 32-bit words. Handshake writes the second one, at offset 4, before it sends.
constexpr uint16_t kHandshakePayload = 8;
// Counts all tries, not just repeats: six sends with five pauses between them. SetRetryCount does
// not change it.
constexpr int kHandshakeAttempts = 6;
// Exit reads no reply and so cannot tell whether a packet arrived. On any transport but USB it
// sends the same packet this many times.
constexpr int kSerialExitSends = 4;
constexpr int kFreshnessSealSends = 4;
// The argument byte of Exit and FreshnessSeal, the two requests here that are sent without waiting
// for an answer.
constexpr uint8_t kNoReplyArgument = 0x80;
/// NAK reasons: the request is not supported, or one of those that report a
/// failed flash operation.
constexpr uint8_t kNakNotSupported = 4;
// MapResponseError turns these reasons into kFlashFailure, which Run returns at once. A reason
// outside this list and other than kNakNotSupported becomes kUnexpectedFrame, which Run sends
// again.
constexpr uint8_t kNakFlashFailures[] = {3, 18, 19, 20};
bool IsFlashFailureNak(uint8_t reason) {
  for (uint8_t failure : kNakFlashFailures)
    if (reason == failure) return true;
  return false;
}
/// The loader's own log lines show only above the most detailed verbosity.
constexpr int32_t kLoaderLogLevel = MessageLevel::kDetail + 1;
/// Handshake image types that always send word 0.
bool IsPlainHandshakeType(uint32_t type) { return type == 1 || type == 2 || type == 10 || type == 11; }

/// The device memory map as the loader client sees it. The map keeps no
/// eMMC erase-group size, so erases are not aligned to erase groups.
class MemoryMapView : public LoaderMemoryMap {
 public:
  // The map is borrowed and must outlive this view, and with it the BootImageInterface that owns
  // the view.
  explicit MemoryMapView(MemoryMap* map) : map_(map) {}
  uint32_t GetSectorSize(uint32_t address) const override { return map_->GetSectorSize(address); }
  uint32_t AlignToSector(uint32_t address) const override { return map_->AlignToSector(address); }
  bool IsNAND() const override { return map_->IsNAND(); }
  uint32_t GetFlashConfigType() const override { return map_->GetFlashConfigType(); }
  uint32_t GetEraseGroupSize() const override { return 0; }
  ResultCode GetMMCPartitionForAddress(uint32_t address, uint32_t* offset, uint32_t* partition) const override {
    return map_->GetMMCPartitionForAddress(address, offset, partition);
  }
  bool SetFlashConfig(const void* record, uint32_t length) override { return map_->SetFlashConfig(record, length); }
  bool IsFlashConfigured() const override { return map_->IsFlashConfigured(); }
  const uint8_t* GetFlashConfig() const override { return map_->GetFlashConfig(); }
  uint32_t GetBlockSize() const override { return map_->GetBlockSize(); }
  ResultCode GetDYRRegion(int32_t index, MemoryRegion* region) const override {
    return map_->GetDYRRegion(index, region);
  }

 private:
  MemoryMap* map_;
};

/// The selected loader's features; without a library none is offered.
class SpecificsFeatures : public LoaderFeatures {
 public:
  explicit SpecificsFeatures(HardwareSpecifics* specifics) : specifics_(specifics) {}
  // A null library answers false here, which makes Handshake read the flash configuration with
  // GetFlashID instead of GetFlashRegionsInfo.
  bool SupportsFeature(uint32_t bit) const override { return specifics_ && specifics_->SupportsFeature(bit); }

 private:
  HardwareSpecifics* specifics_;
};

}  // namespace

// Delegates with a null map and null features, because the two views do not exist until this body
// runs; the other constructor must therefore not use either pointer. The casts pick the overload,
// since bare nulls would fit both constructors.
BootImageInterface::BootImageInterface(Transport* transport, MemoryMap* memoryMap, Notifier* notifier,
                                       HardwareSpecifics* specifics)
    : BootImageInterface(transport, static_cast<LoaderMemoryMap*>(nullptr), notifier,
                         static_cast<LoaderFeatures*>(nullptr)) {
  // The owned pointers keep the views alive, while memoryMap_ and features_ are what the methods
  // use. With the other constructor the owned pointers stay empty and the caller keeps ownership.
  ownedMap_.reset(new MemoryMapView(memoryMap));
  ownedFeatures_.reset(new SpecificsFeatures(specifics));
  memoryMap_ = ownedMap_.get();
  features_ = ownedFeatures_.get();
}

// The transport must not be null, as its kind is asked for here. The time-outs are chosen once
// from that kind, so a later change of transport would not be noticed. The timings_ reference is
// bound by its default initializer before this body reads it.
BootImageInterface::BootImageInterface(Transport* transport, LoaderMemoryMap* memoryMap, Notifier* notifier,
                                       LoaderFeatures* features)
    : transport_(transport), memoryMap_(memoryMap), notifier_(notifier), features_(features) {
  framing_.SetTransport(transport_);
  const bool usb = transport_->GetKind() == kTransportKindUsb;
  shortTimeoutMs_ = usb ? timings_.loaderUsbShortTimeoutMs : timings_.loaderOtherShortTimeoutMs;
  longTimeoutMs_ = usb ? timings_.loaderUsbLongTimeoutMs : timings_.loaderOtherLongTimeoutMs;
  // Payload words a command does not set go out as zeros.
  std::memset(sendBuffer_, 0, sizeof(sendBuffer_));
  std::memset(receiveBuffer_, 0, sizeof(receiveBuffer_));
}

// The text was allocated with malloc by SetActionLogText, so it needs free and not delete; null is
// allowed.
BootImageInterface::~BootImageInterface() { std::free(actionLogText_); }

// ---------------------------------------------------------------- helpers

void BootImageInterface::PutWord(uint32_t offset, uint32_t value) {
  // A word past the payload is dropped.
  (void)MutableByteView(Payload(), BootImageFraming::kMaxPayload).PutU32(offset, value);
}

// The view ends at the last reply's length, so bytes that an earlier, longer reply left in the
// buffer are never taken for part of this one.
uint32_t BootImageInterface::ReplyWord(uint32_t offset) const {
  return ByteView(ReplyPayload(), replyLength_).U32(offset);
}

// An empty NAK thus reads as reason 0, which MapResponseError treats as an ordinary failure that
// may be retried.
uint8_t BootImageInterface::ReplyByte(uint32_t offset) const {
  return offset < replyLength_ ? ReplyPayload()[offset] : 0;
}

// Meant to be asked before reply fields are read, because ReplyWord and ReplyByte give 0 past the
// end and a short reply would look like real zeros. A longer reply than asked for passes.
bool BootImageInterface::ReplyHolds(uint32_t bytes, uint8_t command) {
  if (replyLength_ >= bytes) return true;
  notifier_->MessageF(MessageLevel::kWarning, "Reply to command 0x%02X is too short: %u bytes, expected %u", command,
                      replyLength_, bytes);
  return false;
}

// For example, 70000 ms becomes 65535; a plain cast would wrap it to 4464 ms and cut the wait
// short.
uint16_t BootImageInterface::Timeout16(uint64_t ms) const {
  // Time-outs travel as 16-bit values; a longer wait saturates.
  return static_cast<uint16_t>(ms > 0xFFFF ? 0xFFFF : ms);
}

uint32_t BootImageInterface::ReadTransferTimeout(uint32_t bytes) {
  return transport_->GetTransferTimeout(bytes, timings_.readTransferFloorMs);
}

uint32_t BootImageInterface::ProgramTransferTimeout(uint32_t bytes) {
  return transport_->GetTransferTimeout(bytes, timings_.programTransferFloorMs);
}

void BootImageInterface::RetryPause() const { GetClock().SleepMs(timings_.loaderRetryDelayMs); }

// Request has no default values, so each field is set here and callers then change only what
// differs, such as the argument or the refusals. The texts are kept as pointers and must live
// until Run returns.
BootImageInterface::Request BootImageInterface::Make(uint8_t command, uint8_t reply, uint16_t length,
                                                     uint32_t timeoutMs, const char* failText) {
  Request r;
  r.command = command;
  r.reply = reply;
  r.argument = 0;
  r.length = length;
  r.timeoutMs = timeoutMs;
  r.failText = failText;
  r.refusals = nullptr;
  r.refusalCount = 0;
  r.attemptText = nullptr;
  r.attemptLevel = MessageLevel::kProtocol;
  return r;
}

// The first entry with a matching code wins, and one without text is mapped silently. Since
// kSuccess means "not listed", an entry must not carry kSuccess as its result: Run would take it
// for an unlisted status and try again.
ResultCode BootImageInterface::MapRefusal(const Refusal* refusals, size_t count, uint8_t status) {
  for (size_t i = 0; i < count; ++i) {
    if (refusals[i].code != status) continue;
    if (refusals[i].text) notifier_->Message(refusals[i].level, refusals[i].text);
    return refusals[i].result;
  }
  return kSuccess;
}

// The payload must already be in the send buffer, and each attempt sends it from there. Only
// kUnexpectedFrame leads to another attempt; a time-out, a flash failure or a missing permission
// returns at once. With a retry count of 5 the request goes out at most six times, with five
// pauses.
ResultCode BootImageInterface::Run(const Request& request, uint8_t* status,
                                   const std::function<void(uint8_t)>& after108) {
  uint8_t local = 0;
  if (!status) status = &local;
  for (uint32_t attempt = 0;; ++attempt) {
    if (request.attemptText) notifier_->Message(request.attemptLevel, request.attemptText);
    ResultCode result =
        Transceive(request.command, request.reply, request.argument, status, request.length, request.timeoutMs);
    // Without a fail text the refusals are not looked at either; the caller gets kUnexpectedFrame
    // and has to judge the status itself.
    if (result != kUnexpectedFrame || !request.failText) return result;
    ResultCode refused = MapRefusal(request.refusals, request.refusalCount, *status);
    if (refused != kSuccess) return refused;
    // Runs before the retry count is checked, so it also sees the status of the last failed
    // attempt.
    if (after108) after108(*status);
    if (attempt >= retryCount_) {
      notifier_->Message(MessageLevel::kError, request.failText);
      return Result::kCommunicationsError;
    }
    RetryPause();
  }
}

// ---------------------------------------------------------------- send and receive

ResultCode BootImageInterface::Transceive(uint8_t command, uint8_t expectedReply, uint8_t argument, uint8_t* status,
                                          uint16_t payloadLength, uint32_t timeoutMs) {
  // A stale packet that cannot be drained shows up as a wrong reply below.
  (void)framing_.Reset();
  // Cleared before sending, so that a failed send or receive does not leave the previous command's
  // reply looking like this one's.
  replyLength_ = 0;
  ResultCode result = framing_.SendPacket(command, argument, sendBuffer_, payloadLength);
  // Counted before the result is checked, so failed sends are included. Resends asked for by the
  // loader go to resendCount_ instead.
  ++sendCount_;
  if (result != kSuccess) return result;
  ReplyWait wait = {command, expectedReply, argument, payloadLength, Timeout16(timeoutMs), true};
  return AwaitReply(wait, status);
}

// Success only means that the transport worked. A time-out, a bad length or a bad CRC also returns
// kSuccess, and only the status tells.
ResultCode BootImageInterface::ReceiveOnePacket(uint8_t* status, uint16_t timeout) {
  ResultCode result = framing_.ReceivePacket(receiveBuffer_, status, timeout);
  if (result != kSuccess) return result;
  const bool good = !BootImageFraming::IsFramingFault(*status);
  // Only a good packet has its payload length written to offset 0; after a fault that word means
  // nothing, so the reply counts as empty.
  replyLength_ = good ? ByteView(receiveBuffer_, sizeof(receiveBuffer_)).U16(0) : 0;
  // Keeps every later read inside the buffer: the payload starts at offset 4, and 4 + 16372 =
  // 16376 stays below the 16380 bytes available.
  if (replyLength_ > BootImageFraming::kMaxPayload) replyLength_ = 0;
  return kSuccess;
}

// Resend requests, log lines and idle notices keep the loop going; any other status, framing
// faults included, ends it. The time-out applies to each packet, so the whole wait can last longer
// than one time-out.
ResultCode BootImageInterface::AwaitReply(const ReplyWait& wait, uint8_t* status) {
  uint32_t resends = 0;
  // Status 0 stands for "nothing received yet" and keeps the notice below quiet on the first pass.
  for (*status = 0;;) {
    if (wait.afterSend && *status != 0)
      notifier_->MessageF(MessageLevel::kWarning, "Re-Sending (0x%02X,%d)...", wait.command, wait.payloadLength);
    ResultCode result = ReceiveOnePacket(status, wait.timeout);
    if (result != kSuccess) return result;
    if (*status == kReplyResend) {
      // A loader that keeps asking for the same packet is not answering it:
      // past the retry count its request counts as an unexpected reply.
      if (wait.afterSend && resends >= retryCount_) return MapResponseError(*status, wait.expectedReply);
      ++resends;
      notifier_->MessageF(MessageLevel::kWarning, "Retry Requested, Re-Sending (%d)...", resends);
      // Container data carries its resend number in the second payload word: 1 for the first
      // resend, 2 for the next. The number stays in the send buffer after the wait.
      if (wait.command == kCmdContainerData) PutWord(4, resends);
      result = framing_.SendPacket(wait.command, wait.argument, sendBuffer_, wait.payloadLength);
      ++resendCount_;
      if (result != kSuccess) return result;
      continue;
    }
    if (*status == kReplyLogLine) {
      const char* text = reinterpret_cast<const char*>(ReplyPayload());
      // The text need not end in a zero byte, so both the search and the printed width are bounded
      // by the reply length. Five bytes holding "boot" and a zero print four characters; five
      // bytes without a zero print all five.
      const void* end = std::memchr(text, 0, replyLength_);
      const int shown = end ? static_cast<int>(static_cast<const char*>(end) - text) : static_cast<int>(replyLength_);
      notifier_->MessageF(kLoaderLogLevel, "RAMIMAGE: %.*s\n", shown, text);
      continue;
    }
    // Nothing is sent here; the loop just waits for the next packet.
    if (*status == kReplyIdle) {
      notifier_->Message(MessageLevel::kWarning, "TESK idle timeout, attempting recovery ...");
      continue;
    }
    // Must come before the mapping, which would report this second accepted reply as an unexpected
    // response.
    if (wait.endsWithoutMapping && *status == wait.otherReply) return kSuccess;
    return MapResponseError(*status, wait.expectedReply);
  }
}

// The result decides whether Run tries again. A CRC error, a NAK with an unlisted reason and an
// unknown status give kUnexpectedFrame and can be repeated; the other failures are final. A bad
// length has no case of its own and falls to the default.
ResultCode BootImageInterface::MapResponseError(uint8_t status, uint8_t expected) {
  if (status == expected) return kSuccess;
  switch (status) {
    case BootImageFraming::kStatusBadCrc:
      notifier_->Message(MessageLevel::kWarning, "CRC error on host");
      return kUnexpectedFrame;
    case kReplyNak: {
      const uint8_t reason = ReplyByte(0);
      if (IsFlashFailureNak(reason)) {
        notifier_->Message(MessageLevel::kWarning, "Command failed due to flash operation failure");
        return kFlashFailure;
      }
      if (reason == kNakNotSupported) {
        notifier_->Message(MessageLevel::kWarning, "Command is not supported on this device");
        return Result::kNotSupported;
      }
      notifier_->MessageF(MessageLevel::kWarning, "Command failed: %d", reason);
      return kUnexpectedFrame;
    }
    case kReplyNoPermission:
      notifier_->Message(MessageLevel::kWarning, "Failure: missing required access permissions");
      return kPermissionFailure;
    case BootImageFraming::kStatusTimeout:
      // Silence has two causes, told apart by asking the transport whether the device is still
      // there.
      if (transport_->IsDevicePresent()) {
        notifier_->Message(MessageLevel::kStep, "Command failed due to timeout");
        return Result::kTimedOut;
      }
      notifier_->Message(MessageLevel::kStep, "Command failed due to device removal");
      return Result::kDeviceDisappeared;
    case kReplyNoDalk:
      notifier_->Message(MessageLevel::kWarning, "USB driver does not support DALK");
      return kNoDalkSupport;
    case kReplySecurityFailure:
      notifier_->Message(MessageLevel::kWarning, "Security Failure on device");
      return kSecurityError;
    default:
      notifier_->MessageF(MessageLevel::kWarning, "Unexpected response. Expecting 0x%02X, Actual 0x%02X", expected,
                          status);
      return kUnexpectedFrame;
  }
}

// ---------------------------------------------------------------- notices and small helpers

ResultCode BootImageInterface::Exit() {
  notifier_->Message(MessageLevel::kStep, "Requesting BootImage Exit");
  const int sends = transport_->GetKind() == kTransportKindUsb ? 1 : kSerialExitSends;
  ResultCode result = kSuccess;
  // Goes straight to the framing layer, so sendCount_ does not change. The returned code is that
  // of the last send.
  for (int i = 0; i < sends; ++i) result = framing_.SendPacket(kCmdExit, kNoReplyArgument, sendBuffer_, 0);
  return result;
}

ResultCode BootImageInterface::FreshnessSeal() {
  notifier_->Message(MessageLevel::kStep, "Requesting Freshness Seal");
  ResultCode result = kSuccess;
  // The number of sends is the same on every transport, unlike in Exit.
  for (int i = 0; i < kFreshnessSealSends; ++i)
    result = framing_.SendPacket(kCmdFreshnessSeal, kNoReplyArgument, sendBuffer_, 0);
  return result;
}

void BootImageInterface::LogThroughput(uint64_t startMs, uint64_t endMs, uint64_t bytes) {
  // An end before the start counts as 0 instead of wrapping to a huge unsigned value; the next
  // line then gives 0 kbps rather than dividing by zero.
  const uint64_t elapsed = endMs > startMs ? endMs - startMs : 0;
  // Bits per millisecond equal kilobits per second: 1000000 bytes in 2000 ms give 8000000 / 2000 =
  // 4000 kbps.
  const double kbps = elapsed ? static_cast<double>(bytes) * 8.0 / static_cast<double>(elapsed) : 0.0;
  notifier_->MessageF(MessageLevel::kStep, "Elapsed time: %d ms. Throughput: %0.3f kbps", static_cast<int>(elapsed),
                      kbps);
}

// Returns bytes, not words: 12 bytes whose last two words are 0xFFFFFFFF give 8. Words are counted
// back from the end, so with a length of 10 they start at offsets 6 and 2, and the first two bytes
// are never looked at.
uint32_t BootImageInterface::CountTrailingBlankWords(const uint8_t* bytes, uint32_t length) {
  if (!bytes) return 0;
  const ByteView words(bytes, length);
  uint32_t blank = 0;
  for (uint32_t end = length; end >= 4; end -= 4) {
    if (words.U32(end - 4) != 0xFFFFFFFFu) break;
    blank += 4;
  }
  return blank;
}

// The copy is made before the old text is freed, so the old text survives a failed allocation and
// may even be the argument itself. Null clears the text. Pointers obtained earlier from
// GetActionLogText become invalid on success.
ResultCode BootImageInterface::SetActionLogText(const char* text) {
  char* copy = nullptr;
  if (text) {
    const size_t n = std::strlen(text);
    copy = static_cast<char*>(std::malloc(n + 1));
    if (!copy) return Result::kOutOfMemory;
    std::memcpy(copy, text, n + 1);
  }
  std::free(actionLogText_);
  actionLogText_ = copy;
  return kSuccess;
}

const uint8_t* BootImageInterface::GetFlashConfig() const { return memoryMap_->GetFlashConfig(); }

// ---------------------------------------------------------------- handshake

ResultCode BootImageInterface::SaveDebugLog(const char* fileName, OutputFileMode output) {
  // What gets saved is the payload of the last reply, so this has to run before another packet is
  // received into the same buffer.
  const bool append = output == OutputFileMode::kAppend;
  const char* path = fileName ? fileName : kDefaultDebugLogFile;
  if (replyLength_ == 0) {
    // An empty packet adds nothing; as the first it still replaces an old log.
    if (append) return kSuccess;
    OutputFile out;
    const ResultCode opened = out.Open(path, false, abort_);
    if (opened != kSuccess) return opened;
    // Nothing was written, so the commit leaves an empty file in place of the old log.
    return out.Commit() ? kSuccess : Result::kWriteFailed;
  }
  FileImage log;
  log.WatchAbort(abort_);
  // Each step runs only if the one before it succeeded, so a failure while the piece is being
  // built never reaches the file.
  ResultCode result = log.SetSize(replyLength_, DataStorage::kAllocate);
  if (result == kSuccess) result = log.WriteData(0, replyLength_, ReplyPayload());
  if (result == kSuccess) result = log.SaveFile(path, output);
  return result;
}

// Connects, exchanges the handshake, saves a debug log if the loader offers one, and then loads
// the flash configuration into the memory map. Methods that depend on flash geometry need that
// last step, so this comes before them. Success means that both the loader and its flash are
// known.
ResultCode BootImageInterface::Handshake(uint32_t imageType, LoaderImageFormat format, ExtraHandshake extra,
                                         const char* debugLogFile) {
  GetClock().SleepMs(timings_.handshakeDelayMs);
  notifier_->Message(MessageLevel::kStep, "Requesting BootImage Handshake");
  ResultCode result = transport_->Connect(kChannelRamLoader, 0xFFFFFFFFu);
  if (result != kSuccess) return result;

  // The word stays 0 for a plain format, for the plain types and for type 4. Type 5 sends the word
  // given to SetEDWHandshakeWord, which must be called first. Any other type in the OS-image
  // format is rejected before a handshake packet is sent.
  uint32_t word = 0;
  if (format == LoaderImageFormat::kOSImage && !IsPlainHandshakeType(imageType)) {
    if (imageType == 5) {
      word = edwHandshakeWord_;
    } else if (imageType != 4) {
      return Result::kInternalError;
    }
  }
  // Written even when it is 0, because the send buffer may still hold an earlier command's word.
  PutWord(4, word);

  bool debugLog = false;
  // This loop does not use Run, because a debug log is neither a failure nor a refusal. A time-out
  // is not retried here; only an unexpected frame is.
  for (int attempt = 0;; ++attempt) {
    uint8_t status = 0;
    result = Transceive(kCmdHandshake, kDoneHandshake, 0, &status, kHandshakePayload, shortTimeoutMs_);
    if (result == kSuccess) {
      notifier_->Message(MessageLevel::kStep, "Connected to BootImage");
      break;
    }
    // MapResponseError does not know the debug-log status and reports it as an unexpected frame,
    // so the status has to be checked before the frame is treated as a failed attempt.
    if (result == kUnexpectedFrame && status == kReplyDebugLog) {
      debugLog = true;
      break;
    }
    if (result != kUnexpectedFrame) return result;
    if (attempt + 1 >= kHandshakeAttempts) {
      notifier_->Message(MessageLevel::kError, "HANDSHAKE failed");
      return Result::kCommunicationsError;
    }
    RetryPause();
  }

  if (debugLog) {
    notifier_->Message(MessageLevel::kWarning, "Bessart log received");
    // The first piece is already in the receive buffer, so the loop starts as if it had just
    // arrived and saves it before asking for more.
    uint8_t status = kReplyDebugLog;
    for (bool first = true; status == kReplyDebugLog; first = false) {
      // Three pieces are saved as replace, append, append, so a log from an earlier session does
      // not mix with this one.
      result = SaveDebugLog(debugLogFile, first ? OutputFileMode::kReplace : OutputFileMode::kAppend);
      if (result != kSuccess) return result;
      // Repeating the handshake packet asks for the next piece. The save has to come first, since
      // the answer overwrites the piece in the receive buffer.
      result = framing_.SendPacket(kCmdHandshake, 0, sendBuffer_, kHandshakePayload);
      if (result != kSuccess) return result;
      if (wholeDebugLogRequired_) {
        // The log is the whole job: only its next piece or the handshake's
        // reply lets it go on; any other reply ends it with its code.
        ReplyWait wait = {kCmdHandshake, kDoneHandshake, 0, kHandshakePayload, Timeout16(shortTimeoutMs_), true};
        wait.endsWithoutMapping = true;
        // The next piece then ends the wait with success, and the loop condition tells it from the
        // handshake's reply by the status.
        wait.otherReply = kReplyDebugLog;
        replyLength_ = 0;
        result = AwaitReply(wait, &status);
      } else {
        // A time-out or a damaged packet also returns kSuccess here; its status just ends the
        // loop.
        result = ReceiveOnePacket(&status, Timeout16(shortTimeoutMs_));
      }
      if (result != kSuccess) return result;
    }
  }
  notifier_->Message(MessageLevel::kStep, "Connected to RAM Image");

  if (imageType == 4 && extra == ExtraHandshake::kSend) {
    // Reuses the handshake payload still in the send buffer; for type 4 its second word is 0.
    result = framing_.SendPacket(kCmdExtraHandshake, 0, sendBuffer_, kHandshakePayload);
    if (result != kSuccess) return result;
    uint8_t ignored = 0;
    // The extra handshake's answer carries nothing the client uses.
    (void)framing_.ReceivePacket(receiveBuffer_, &ignored, Timeout16(shortTimeoutMs_));
    // The packet was received without ReceiveOnePacket, so the length is cleared to keep its bytes
    // from being read as a reply.
    replyLength_ = 0;
  }

  // Starts as zeros and is handed over at full size whatever count the query returns, so records
  // that the loader does not fill reach the map as zeros.
  uint8_t config[LoaderMemoryMap::kFlashConfigSize] = {};
  uint32_t count = 0;
  if (features_ && features_->SupportsFeature(kFeatureFlashRegionsInfo))
    result = GetFlashRegionsInfo(config, sizeof(config), &count);
  else
    result = GetFlashID(config, sizeof(config), &count);
  if (result != kSuccess) return result;
  // Accepting the record is not enough: the map must also report itself configured, or the
  // handshake fails although the loader is connected.
  if (!memoryMap_->SetFlashConfig(config, sizeof(config)) || !memoryMap_->IsFlashConfigured())
    return Result::kUnknownFlashChip;
  return kSuccess;
}

}  // namespace VTX_PXK
