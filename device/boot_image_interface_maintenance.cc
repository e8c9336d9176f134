// The loader's maintenance requests: test mode, LED, HIS and USB mass
// storage, the nukes, the MCT and UMP requests, security records, boot mode
// and boot count, the device action log and the NVRAM record exchange.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/byte_view.h"
#include "core/notifier.h"
#include "core/result_code.h"
#include "device/boot_image_interface.h"
#include "device/boot_image_interface_internal.h"
#include "platform/version.h"

namespace VTX_PXK {
namespace {

// Size of the boot count record that SetBootRegion and GetBootCount hand back. Both clear this
// many bytes in the caller's record before copying, so the caller must provide at least 24 bytes.
constexpr uint32_t kBootCountSize = 24;
// GetUMPInfo clears this many bytes at the caller's header pointer, however short the reply is, so
// that buffer must hold at least 52 bytes.
constexpr uint32_t kUmpHeaderSize = 52;
// Upper bound for the table SetActiveMCT accepts. It also fixes the request size at 4 + 4096 =
// 4100 bytes, so changing it changes what goes over the wire.
constexpr uint32_t kMaxMctSize = 4096;
constexpr uint32_t kMaxNvramRecord = 4096;
// Covers the two half-word lengths as well as the header and signature, so the two parts together
// may take 1020 bytes at most.
constexpr uint32_t kMaxNvsigPayload = 1024;
// Upper bound for the report FixMisc copies out: the count word plus ten failure entries of 16
// bytes, 4 + 10 * 16 = 164.
constexpr uint32_t kFixMiscReportSize = 164;
constexpr uint32_t kElpida = 3;
/// The NVRAM replies: the outcome (0: done), the record number echoed, then
/// the length stored or sent.
struct NvramReplyField {
  // Data, where a reply carries it, starts after these three words at offset 12. Store and
  // challenge replies are therefore checked for 12 bytes, while the signature replies need only
  // the first two words and are checked for 8.
  static constexpr uint32_t kOutcome = 0;
  static constexpr uint32_t kRecord = 4;
  static constexpr uint32_t kLength = 8;
};
/// The BOOT_MODE reply: the outcome, the boot mode and the boot count.
struct BootModeReplyField {
  static constexpr uint32_t kOutcome = 0;
  static constexpr uint32_t kMode = 4;
  static constexpr uint32_t kCount = 8;
};
/// The DRAM info word that names the memory maker.
constexpr uint32_t kDramMakerOffset = 16;
/// The STORE_NVSIG_DALK request: record and total length words, the two
/// part lengths as half-words, then the header and the signature.
constexpr uint32_t kNvsigHeaderLengthOffset = 8;
constexpr uint32_t kNvsigSignatureLengthOffset = 10;
constexpr uint32_t kNvsigPartsOffset = 12;
// Replaces the argument that Make sets, in the two requests here that assign it: SetTriColourLED
// and SetActiveMCT. WipeSecurity also expects kReplyAck but keeps the argument from Make.
constexpr uint8_t kAckArgument = 0x40;
// The result code that stands for an operation still starting. WriteLoaderActionLog adds no result
// suffix to an entry logged with it.
constexpr ResultCode kActionLogStart = kOperationStarted;

}  // namespace

// Success depends on the loader echoing the requested mode in the first reply word. A completed
// exchange with a different or missing echo still ends as kInternalError.
ResultCode BootImageInterface::SetTestMode(uint32_t mode) {
  notifier_->MessageF(MessageLevel::kStep, "Setting RAMImage test mode (0x%08X)", mode);
  PutWord(0, mode);
  ResultCode result = Run(Make(kCmdSetTestMode, kDoneSetTestMode, 8, longTimeoutMs_, "SET_TEST_MODE failed"), nullptr);
  if (result != kSuccess) return result;
  // The length test comes first so that a reply too short to hold a word is not taken for an echo.
  if (replyLength_ >= 4 && ReplyWord(0) == mode) {
    notifier_->Message(MessageLevel::kStep, "Test mode is set");
    return kSuccess;
  }
  notifier_->MessageF(MessageLevel::kWarning, "Failed to switch test mode from 0x%08X to 0x%08X", ReplyWord(0), mode);
  return Result::kInternalError;
}

// Sends four single bytes, the power flag and then the three colours. The colours go out unchanged
// even when the power is off.
ResultCode BootImageInterface::SetTriColourLED(LEDPower power, uint8_t red, uint8_t green, uint8_t blue) {
  uint8_t* p = Payload();
  p[0] = power == LEDPower::kOn ? 1 : 0;
  p[1] = red;
  p[2] = green;
  p[3] = blue;
  Request request = Make(kCmdSetTriColourLed, kReplyAck, 4, longTimeoutMs_, "SET_TRICOLOUR_LED failed");
  request.argument = kAckArgument;
  ResultCode result = Run(request, nullptr);
  if (result != kSuccess) {
    // A communications error returns without this extra line; other failures are logged here with
    // their number.
    if (result != Result::kCommunicationsError)
      notifier_->MessageF(MessageLevel::kStep, "TriColourLED transceive error %d", static_cast<int>(result));
    return result;
  }
  notifier_->Message(MessageLevel::kStep, "TriColourLED is set");
  return kSuccess;
}

// Shared exchange behind HIS and USBMS: send one mode word, expect it echoed in reply word 0 and
// take the answer from the word at offset 4. The value pointer is not checked here, so callers
// must do that first. It is written only on success.
ResultCode BootImageInterface::EchoModeCommand(uint8_t command, uint8_t reply, uint32_t mode, const char* start,
                                               const char* failText, const char* done, uint32_t* value) {
  notifier_->Message(MessageLevel::kStep, start);
  PutWord(0, mode);
  ResultCode result = Run(Make(command, reply, 4, longTimeoutMs_, failText), nullptr);
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kStep, done);
  // The done text has already been logged at this point, so it tells only that a reply came, not
  // that the echo matched. For mode 2, a reply of 8 bytes starting with the word 2 passes; one
  // starting with 1 does not.
  if (replyLength_ < 8 || ReplyWord(0) != mode) return Result::kInternalError;
  *value = ReplyWord(4);
  return kSuccess;
}

ResultCode BootImageInterface::HIS(HISRequest request, HISMode mode, uint32_t* value) {
  if (!value) return Result::kBadParameters;
  // A query sends 0 and ignores the mode argument. Otherwise kHIS is sent as 1 and any other mode
  // as 2, so 0 on the wire is reserved for asking.
  const uint32_t word = request == HISRequest::kQuery ? 0 : (mode == HISMode::kHIS ? 1 : 2);
  return EchoModeCommand(kCmdHis, kDoneHis, word, "Dealing with HIS", "HIS failed", "Got HIS", value);
}

ResultCode BootImageInterface::USBMS(uint32_t* value, uint32_t mode) {
  // Only the modes 0, 1 and 2 are sent. The null test has to be here because EchoModeCommand
  // writes through the pointer unchecked.
  if (mode > 2 || !value) return Result::kBadParameters;
  return EchoModeCommand(kCmdUsbms, kDoneUsbms, mode, "Dealing with USBMS", "USBMS failed", "Got USBMS", value);
}

ResultCode BootImageInterface::SuperNuke() {
  notifier_->Message(MessageLevel::kStep, "Super NUKE...");
  ResultCode result = Run(Make(kCmdSuperNuke, kDoneSuperNuke, 0, longTimeoutMs_, "SUPER_NUKE failed"), nullptr);
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kStep, "Got SUPER_NUKE");
  // A reply too short for a word is turned into 0xFFFFFFFF, which matches no case, and so ends in
  // the default branch instead of being judged on stale bytes.
  switch (replyLength_ >= 4 ? ReplyWord(0) : 0xFFFFFFFFu) {
    case 6:
      return kSuccess;
    case 7:
      return Result::kPasswordNotNuked;
    // Code 8 means a corrupt MCT here, while AppstoreNuke receives 9 for the same result. The two
    // switches therefore can't be merged without keeping that difference.
    case 8:
      return Result::kMctCorrupt;
    default:
      notifier_->Message(MessageLevel::kError, "unknown SUPER_NUKE_RESPONSE");
      return Result::kInternalError;
  }
}

ResultCode BootImageInterface::AppstoreNuke() {
  notifier_->Message(MessageLevel::kStep, "Appstore NUKE...");
  ResultCode result =
      Run(Make(kCmdAppstoreNuke, kDoneAppstoreNuke, 0, longTimeoutMs_, "APPSTORE_NUKE failed"), nullptr);
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kStep, "Got APPSTORE_NUKE");
  // Success is 6, as in SuperNuke, but this reply has an additional verify failure, 3. A short
  // reply again becomes 0xFFFFFFFF and is reported as unknown.
  switch (replyLength_ >= 4 ? ReplyWord(0) : 0xFFFFFFFFu) {
    case 3:
      return Result::kVerifyFailed;
    case 6:
      return kSuccess;
    case 7:
      return Result::kPasswordNotNuked;
    case 9:
      return Result::kMctCorrupt;
    default:
      notifier_->Message(MessageLevel::kError, "unknown APPSTORE_NUKE_RESPONSE");
      return Result::kInternalError;
  }
}

// Waits for EraseTimeout() instead of the usual longTimeoutMs_, and gives Run an attempt text and
// level through the request rather than logging a start message itself.
ResultCode BootImageInterface::RemoveInstaller() {
  Request request = Make(kCmdRemoveInstaller, kDoneRemoveInstaller, 0, EraseTimeout(), "REMOVE_INSTALLER failed");
  request.attemptText = "Requesting REMOVE_INSTALLER";
  request.attemptLevel = MessageLevel::kStep;
  ResultCode result = Run(request, nullptr);
  if (result != kSuccess) return result;
  // The outcome is a single byte here, not a word. An empty reply is read as 0xFF, which is
  // outside the accepted values and so fails.
  const uint32_t outcome = replyLength_ >= 1 ? ReplyByte(0) : 0xFFu;
  // Three different outcomes count as removed. For example, 14 returns kSuccess, while 2 is
  // printed in hexadecimal and returns kInternalError.
  if (outcome == 0 || outcome == 1 || outcome == 14) {
    notifier_->Message(MessageLevel::kStep, "Received INSTALLER_REMOVED");
    return kSuccess;
  }
  notifier_->MessageF(MessageLevel::kError, "Error removing installer partition: %X", outcome);
  return Result::kInternalError;
}

ResultCode BootImageInterface::AddOSExtended() {
  Request request = Make(kCmdAddOsExtended, kDoneAddOsExtended, 0, EraseTimeout(), "ADD_OS_EXTENDED failed");
  request.attemptText = "Requesting ADD_OS_EXTENDED";
  request.attemptLevel = MessageLevel::kDetail;
  // The callback returns nothing and only logs a warning when the first reply word is zero. What
  // the method returns is decided by the result of Run alone.
  ResultCode result = Run(request, nullptr, [this](uint8_t) {
    if (ReplyWord(0) == 0) notifier_->Message(MessageLevel::kWarning, "ADD_OS_EXTENDED failed");
  });
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kStep, "Received ADD_OS_EXTENDED");
  return kSuccess;
}

// Sends the table behind a word with its real length, in a request of fixed size. A table of 100
// bytes gives a first word of 100, yet the request length stays 4100.
ResultCode BootImageInterface::SetActiveMCT(const uint8_t* mct, uint32_t length) {
  // A null table is accepted only together with length 0. The upper limit keeps the copy within
  // the 4096 bytes the request reserves after the length word.
  if (length > kMaxMctSize || (!mct && length)) return Result::kBadParameters;
  PutWord(0, length);
  // With length 0 the pointer may be null, and memcpy must not be given a null pointer even for
  // zero bytes.
  if (length) std::memcpy(Payload() + 4, mct, length);
  Request request = Make(kCmdSetActiveMct, kReplyAck, 4 + kMaxMctSize, longTimeoutMs_, "SET_ACTIVE_MCT failed");
  request.argument = kAckArgument;
  ResultCode result = Run(request, nullptr);
  if (result != kSuccess) {
    if (result != Result::kCommunicationsError)
      notifier_->MessageF(MessageLevel::kStep, "SetActiveMCT transceive error ?%d", static_cast<int>(result));
    return result;
  }
  notifier_->Message(MessageLevel::kStep, "SetActiveMCT is complete");
  return kSuccess;
}

// Shared exchange for requests answered by a single outcome byte. The caller must have filled the
// payload beforehand, since this sends the given number of bytes from it as they stand. Judging
// the outcome is left to the caller; on a failed exchange it is not written.
ResultCode BootImageInterface::ByteOutcomeCommand(uint8_t command, uint8_t reply, uint16_t length, const char* start,
                                                  const char* failText, const char* done, uint8_t* outcome) {
  notifier_->Message(MessageLevel::kStep, start);
  ResultCode result = Run(Make(command, reply, length, longTimeoutMs_, failText), nullptr);
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kStep, done);
  *outcome = replyLength_ >= 1 ? ReplyByte(0) : 0;
  return kSuccess;
}

// Both words have to be in the payload before ByteOutcomeCommand runs, because the helper receives
// only the length, 8. Of the outcome bytes only 1 is success, so an empty reply, which the helper
// reports as 0, fails.
ResultCode BootImageInterface::ResizeMCTPartition(uint32_t first, uint32_t second) {
  PutWord(0, first);
  PutWord(4, second);
  uint8_t outcome = 0;
  ResultCode result = ByteOutcomeCommand(kCmdResizeMctPartition, kDoneResizeMctPartition, 8, "Resizing MCT partition.",
                                         "RESIZE_MCT_PARTITION failed", "Finished resizing MCT partition", &outcome);
  if (result != kSuccess) return result;
  return outcome == 1 ? kSuccess : Result::kInternalError;
}

ResultCode BootImageInterface::UpgradeMCTToResizable() {
  // The request has one payload byte, set here because the helper only sends what the payload
  // already holds. DowngradeMCTFromResizable sends the same byte under its own command.
  Payload()[0] = 0xFF;
  uint8_t outcome = 0;
  ResultCode result = ByteOutcomeCommand(kCmdUpgradeMctToResizable, kDoneUpgradeMctToResizable, 1,
                                         "Upgrading MCT to resizable partitions.", "UPGRADE_MCT_TO_RESIZABLE failed",
                                         "Received DONE_UPGRADE_MCT_TO_RESIZABLE", &outcome);
  if (result != kSuccess) return result;
  // The received text from the helper is logged before this test, so the separate success message
  // below is the one that confirms the upgrade.
  if (outcome != 1) return Result::kInternalError;
  notifier_->Message(MessageLevel::kStep, "Upgrading MCT to resizable successful");
  return kSuccess;
}

ResultCode BootImageInterface::DowngradeMCTFromResizable() {
  Payload()[0] = 0xFF;
  uint8_t outcome = 0;
  ResultCode result = ByteOutcomeCommand(
      kCmdDowngradeMctFromResizable, kDoneDowngradeMctFromResizable, 1, "Downgrading a resizable MCT to dynamic.",
      "DOWNGRADE_MCT_FROM_RESIZABLE failed", "Received DOWNGRADE_MCT_FROM_RESIZABLE_RESPONSE", &outcome);
  if (result != kSuccess) return result;
  // Anything but 1 is a failure, including the 0 that stands for an empty reply. The success
  // message appears only after this test.
  if (outcome != 1) return Result::kInternalError;
  notifier_->Message(MessageLevel::kStep, "Downgrading MCT from resizable successful");
  return kSuccess;
}

ResultCode BootImageInterface::GetNumUMPs(uint32_t* count) {
  if (!count) return Result::kBadParameters;
  notifier_->Message(MessageLevel::kStep, "Retrieving the Number of UMPs");
  ResultCode result = Run(Make(kCmdGetNumUmps, kDoneGetNumUmps, 0, longTimeoutMs_, "GET_NUM_UMPS failed"), nullptr);
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kStep, "Got number of UMPs");
  // The outcome is trusted only when the count word could also be present, hence 8 bytes and not
  // 4. Shorter replies become 0xFFFFFFFF and are reported as unknown, with the caller's count left
  // alone.
  const uint32_t outcome = replyLength_ >= 8 ? ReplyWord(0) : 0xFFFFFFFFu;
  if (outcome == 0) {
    *count = ReplyWord(4);
    return kSuccess;
  }
  if (outcome == 1) {
    notifier_->Message(MessageLevel::kWarning, "The ramimage UMPStore failed to initialize.");
    return Result::kUmpStoreInitFailed;
  }
  notifier_->Message(MessageLevel::kError, "unknown GET_NUM_UMPS_RESPONSE");
  return Result::kInternalError;
}

// Fills three words and a 52-byte header from one reply: the outcome at offset 0, the words at 4,
// 8 and 12, and the header from 16 on. The outputs are written only for outcome 0.
ResultCode BootImageInterface::GetUMPInfo(uint32_t index, uint32_t* words, uint8_t* header) {
  if (!words || !header) return Result::kBadParameters;
  notifier_->Message(MessageLevel::kStep, "Retrieving UMP Information");
  PutWord(0, index);
  ResultCode result = Run(Make(kCmdGetUmpInfo, kDoneGetUmpInfo, 4, longTimeoutMs_, "GET_UMP_INFO failed"), nullptr);
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kStep, "Got UMP info");
  const uint32_t outcome = replyLength_ >= 4 ? ReplyWord(0) : 0xFFFFFFFFu;
  switch (outcome) {
    case 0: {
      // The fixed part of the reply is 16 bytes. This must come before the copy below, where
      // replyLength_ - 16 is unsigned and would wrap to a huge number for a shorter reply.
      if (!ReplyHolds(16, kCmdGetUmpInfo)) return Result::kInternalError;
      words[0] = ReplyWord(4);
      words[1] = ReplyWord(8);
      words[2] = ReplyWord(12);
      // Clearing first gives the caller zeros after a header that is shorter than 52 bytes, not
      // whatever the buffer held before.
      std::memset(header, 0, kUmpHeaderSize);
      // Offset 24 of the reply lies 8 bytes into the header, and the word there limits the copy
      // along with the buffer size and the bytes received. With 40 in that word and a reply of 68
      // bytes, the minimum of 52, 40 and 52 copies 40 bytes and leaves 12 zero.
      const uint32_t n = std::min({kUmpHeaderSize, ReplyWord(24), replyLength_ - 16});
      std::memcpy(header, ReplyPayload() + 16, n);
      return kSuccess;
    }
    case 1:
      notifier_->Message(MessageLevel::kWarning, "The ramimage UMPStore failed to initialize.");
      return Result::kUmpStoreInitFailed;
    case 2:
      notifier_->Message(MessageLevel::kWarning, "The UMP index is out of range.");
      // A bad index returns the same code as null arguments, so only the warning text tells a
      // caller's log which of the two happened.
      return Result::kBadParameters;
    case 3:
      notifier_->Message(MessageLevel::kWarning, "Error retrieving UMP info from device.");
      return Result::kUmpInfoReadFailed;
    default:
      notifier_->Message(MessageLevel::kError, "unknown GET_NUM_UMPS_RESPONSE");
      return Result::kInternalError;
  }
}

ResultCode BootImageInterface::WipeSecurity(uint32_t mask) {
  notifier_->MessageF(MessageLevel::kStep, "WipeSecurity: 0x%08x", mask);
  // Exactly one bit must be set. Subtracting 1 flips the lowest set bit and those below it: 0x10 &
  // 0x0F is 0 and passes, 0x18 & 0x17 is 0x10 and is refused. Zero needs its own test because it
  // would pass the second one.
  if (mask == 0 || (mask & (mask - 1)) != 0) return Result::kBadParameters;
  notifier_->Message(MessageLevel::kProtocol, "Sending WIPE_SECURITY");
  PutWord(0, mask);
  ResultCode result = Run(Make(kCmdWipeSecurity, kReplyAck, 4, longTimeoutMs_, nullptr), nullptr);
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kStep, "Received successful ACK");
  return kSuccess;
}

// Sends the region as one byte, 0 or 1, and returns the boot count record that comes back. The
// record pointer is checked before sending, so a bad call changes nothing on the device.
ResultCode BootImageInterface::SetBootRegion(uint32_t region, uint8_t* record) {
  notifier_->MessageF(MessageLevel::kStep, "SetBootRegion: region%d", static_cast<int>(region));
  if (region > 1 || !record) return Result::kBadParameters;
  notifier_->Message(MessageLevel::kProtocol, "Sending SET_BOOT_REGION");
  Payload()[0] = static_cast<uint8_t>(region);
  ResultCode result = Run(Make(kCmdSetBootRegion, kDoneSetBootRegion, 1, longTimeoutMs_, nullptr), nullptr);
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kStep, "Received successful BOOT_COUNT_RESPONSE");
  std::memset(record, 0, kBootCountSize);
  // The record follows a leading word, which is skipped. The test keeps replyLength_ - 4 from
  // wrapping. A reply of 20 bytes copies 16 and leaves the last 8 zero; one of 4 bytes or fewer
  // leaves the whole record zero and still returns success.
  if (replyLength_ > 4) std::memcpy(record, ReplyPayload() + 4, std::min(kBootCountSize, replyLength_ - 4));
  return kSuccess;
}

ResultCode BootImageInterface::SetAuthKey() {
  notifier_->Message(MessageLevel::kProtocol, "sending SETAUTHKEY");
  ResultCode result = Run(Make(kCmdSetAuthKey, kDoneSetAuthKey, 0, longTimeoutMs_, nullptr), nullptr);
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kStep, "Received PROVISION_AUTHKEY_RESPONSE");
  // Success is 64 here, not 0. A reply shorter than a word becomes 0xFFFFFFFF and falls to the
  // unknown code.
  switch (replyLength_ >= 4 ? ReplyWord(0) : 0xFFFFFFFFu) {
    case 64:
      notifier_->Message(MessageLevel::kStep, "Authkey successfully provisioned");
      return kSuccess;
    case 1:
      notifier_->Message(MessageLevel::kWarning, "Failed to provision authkey on device");
      return Result::kAborted;
    // An already provisioned key returns kAborted, just like codes 1 and 3. A caller that has to
    // tell them apart can't do so from the result; only the warnings differ.
    case 2:
      notifier_->Message(MessageLevel::kWarning, "Authkey already provisioned");
      return Result::kAborted;
    case 3:
      notifier_->Message(MessageLevel::kWarning, "Authkey can't be provisioned, device PKAed");
      return Result::kAborted;
    default:
      notifier_->Message(MessageLevel::kWarning, "unknown error code");
      return Result::kInternalError;
  }
}

// The buffer pointer selects the job. With a buffer, the method fetches the raw report and copies
// it out. With null, it starts a new test and prints the results of the previous one. Either way
// the memory maker is read first, and other makers return success without a FIXMISC request.
ResultCode BootImageInterface::FixMisc(uint8_t* buffer, uint32_t length) {
  notifier_->Message(MessageLevel::kStep, "FixMisc");
  uint8_t dram[boot_image_internal::kDramInfoSize] = {};
  ResultCode result = GetDRAMInfo(dram);
  if (result != kSuccess) return result;
  if (ByteView(dram, sizeof(dram)).U32(kDramMakerOffset) != kElpida) {
    notifier_->Print("\nNot Elpida memory, no need to test\n");
    // The caller gets a cleared buffer, whose first word then reads as a failure count of 0.
    if (buffer) std::memset(buffer, 0, length);
    return kSuccess;
  }
  // Four zero words make up the request for the report. Only the branch without a buffer
  // overwrites them to start a test.
  std::memset(Payload(), 0, 16);
  if (!buffer) {
    PutWord(0, 0xFDFDFDFDu);
    // This word and the next two carry the values the line below prints: delay in milliseconds,
    // oscillator percentage and disturb count. The printed numbers are separate literals, so both
    // places have to change together.
    PutWord(4, 10000);
    PutWord(8, 150);
    PutWord(12, 16);
    notifier_->Print("\nStarting Secondary DDR test: Delay: %dms, SROsc: %d%%, Disturb: %d\n", 10000, 150, 16);
  }
  result = Run(Make(kCmdFixMisc, kDoneFixMisc, 16, longTimeoutMs_, "FIXMISC_COMMAND failed"), nullptr);
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kStep, "Received FIXMISC_RESPONSE");
  if (buffer) {
    // Three limits apply: the caller's space, the report size and the bytes received. For length
    // 200 and a reply of 84 bytes, 84 are copied and the rest of the buffer keeps its old content.
    std::memcpy(buffer, ReplyPayload(), std::min({length, kFixMiscReportSize, replyLength_}));
    return kSuccess;
  }
  // Read as signed so that 0xFFFFFFFF becomes -1, the mark for a test not yet run. Zero means
  // passed, and a positive value is the number of failure entries that follow.
  const int32_t failures = static_cast<int32_t>(ReplyWord(0));
  if (failures == 0) {
    notifier_->Print("Previous DDR test passsed\n");
  } else if (failures == -1) {
    notifier_->Print("DDR test not previously run\n");
  } else {
    notifier_->Print("Previous DDR test failed %d times\n", failures);
    // The sign test keeps other negative values out of the loop. Without it, -2 would turn into a
    // count of 4294967294 in the cast.
    for (uint32_t i = 0; failures > 0 && i < static_cast<uint32_t>(failures); ++i) {
      const uint32_t at = 4 + i * 16;
      // The count comes from the device, so the loop also stops at the end of the reply. With 36
      // bytes received, entries at 4 and 20 fit; the third would start at 36 and end at 52.
      if (at + 16 > replyLength_) break;
      const uint32_t kind = ReplyWord(at), address = ReplyWord(at + 4), expected = ReplyWord(at + 8),
                     actual = ReplyWord(at + 12);
      // The three small negative kinds are special tests. Otherwise a top nibble of 0xE marks an
      // oscillator entry with the percentage in the low 28 bits, so 0xE0000096 prints 150%. Any
      // other kind is taken as a leakage delay in milliseconds.
      const int32_t signedKind = static_cast<int32_t>(kind);
      if (signedKind == -1)
        notifier_->Print("Edge mat dummy cell test address:0x%08X expected: 0x%08X actual: 0x%08X\n", address, expected,
                         actual);
      else if (signedKind == -2)
        notifier_->Print("X-address dummy cell test address:0x%08X expected: 0x%08X actual: 0x%08X\n", address,
                         expected, actual);
      else if (signedKind == -3)
        notifier_->Print("Y-address dummy cell test address:0x%08X expected: 0x%08X actual: 0x%08X\n", address,
                         expected, actual);
      else if ((kind >> 28) == 0xE)
        notifier_->Print("SR Oscillator: %d%% address: 0x%08X expected 0x%08X, actual: 0x%08X\n",
                         static_cast<int>(kind & 0x0FFFFFFFu), address, expected, actual);
      else
        notifier_->Print("Leakage test delay: %dms address: 0x%08X expected: 0x%08X, actual: 0x%08X\n",
                         static_cast<int>(kind), address, expected, actual);
    }
  }
  notifier_->Print("The RAM screen test is running, please look at the status LED for progress\n");
  return kSuccess;
}

// ---------------------------------------------------------------- boot mode and boot count

ResultCode BootImageInterface::BootModeHandler(BootModeSwitch modeSwitch, uint32_t* mode, uint32_t* count,
                                               BootModeCount countSet) {
  // One command serves three requests, told apart by payload word 0: 0 queries, 1 switches the
  // mode, 2 sets the count. The mode and count pointers are input for a switch or a set, and
  // output for the replies that are parsed below.
  const bool doSwitch = modeSwitch == BootModeSwitch::kSwitch;
  const bool setCount = countSet == BootModeCount::kSet;
  // Both requests would use the word at offset 4 for their value, so a single call can't carry
  // both.
  if (doSwitch && setCount) {
    notifier_->Message(MessageLevel::kWarning, "Bootmode handler: internal parameter error.");
    return Result::kBadParameters;
  }
  if (!mode || !count) return Result::kBadParameters;
  // A query and a count change expect the same reply code; only a mode switch waits for a
  // different one.
  uint8_t reply = kDoneBootMode;
  if (doSwitch) {
    notifier_->MessageF(MessageLevel::kStep, "Boot Mode Switch to %s", *mode == 1 ? "FACTORY" : "PRODUCT");
    PutWord(0, 1);
    PutWord(4, *mode);
    reply = kDoneBootModeSwitch;
  } else if (setCount) {
    notifier_->MessageF(MessageLevel::kStep, "Set Boot Mode Count to %d", static_cast<int>(*count));
    PutWord(0, 2);
    PutWord(4, *count);
  } else {
    notifier_->Message(MessageLevel::kStep, "Retrieving Boot Mode.");
    PutWord(0, 0);
  }
  ResultCode result = kSuccess;
  // The exchange is retried here and not through Run, because a switch and the other two requests
  // end the loop on different results. With retryCount_ at 3, Transceive is called up to four
  // times.
  for (uint32_t attempt = 0;; ++attempt) {
    uint8_t status = 0;
    result = Transceive(kCmdBootMode, reply, 0, &status, 8, longTimeoutMs_);
    if (doSwitch) {
      // A switch is repeated only after an unexpected frame. Every other result, success included,
      // returns at once, so the reply parsing after the loop serves only queries and count
      // changes.
      if (result != kUnexpectedFrame) return result;
    } else {
      if (result == kSuccess) break;
      // An abort is one-way: a retry would only fail again.
      if (result == Result::kNotSupported || result == kPermissionFailure || result == Result::kAborted) return result;
    }
    if (attempt >= retryCount_) {
      notifier_->Message(MessageLevel::kError, "BOOT_MODE failed");
      return Result::kCommunicationsError;
    }
    RetryPause();
  }
  notifier_->Message(MessageLevel::kStep, "Got BOOT_MODE_RESPONSE");
  // All three reply words must be present before the outcome is believed. A shorter reply becomes
  // 0xFFFFFFFF, printed as -1 by the default branch.
  const uint32_t outcome = replyLength_ >= 12 ? ReplyWord(BootModeReplyField::kOutcome) : 0xFFFFFFFFu;
  switch (outcome) {
    case 0:
      *mode = ReplyWord(BootModeReplyField::kMode);
      *count = ReplyWord(BootModeReplyField::kCount);
      return kSuccess;
    // For this outcome the count word holds the highest allowed count, which replaces the caller's
    // requested value. The mode is left as it was.
    case 2:
      *count = ReplyWord(BootModeReplyField::kCount);
      notifier_->MessageF(MessageLevel::kError, "Requested boot count out of range. (Max: %d)",
                          static_cast<int>(*count));
      return Result::kBadParameters;
    // Here the reply gives the device's current mode, stored for the caller to see why the count
    // was refused; the count keeps the requested value.
    case 3:
      *mode = ReplyWord(BootModeReplyField::kMode);
      notifier_->MessageF(MessageLevel::kError, "Boot count cannot be set on device mode: %d", static_cast<int>(*mode));
      return Result::kBadParameters;
    default:
      notifier_->MessageF(MessageLevel::kWarning,
                          setCount ? "Failed to set boot count. Error: %i" : "Failed to retrieve boot mode. Error: %i",
                          static_cast<int>(outcome));
      return Result::kNotSupported;
  }
}

// Reads the record with its own retry loop, up to retryCount_ further attempts after the first.
// The record is written only once the reply's outcome word is 0.
ResultCode BootImageInterface::GetBootCount(uint8_t* record) {
  if (!record) return Result::kBadParameters;
  notifier_->Message(MessageLevel::kStep, "Retrieving boot count info");
  PutWord(0, 0);
  for (uint32_t attempt = 0;; ++attempt) {
    uint8_t status = 0;
    ResultCode result = Transceive(kCmdBootCount, kDoneBootCount, 0, &status, 4, longTimeoutMs_);
    if (result == kSuccess) break;
    // These two results end the loop at once. Other failures, kPermissionFailure among them, are
    // retried here, whereas BootModeHandler returns that one immediately.
    if (result == Result::kNotSupported || result == Result::kAborted) return result;
    if (attempt >= retryCount_) {
      notifier_->Message(MessageLevel::kError, "BOOT_COUNT_COMMAND failed");
      return Result::kCommunicationsError;
    }
    RetryPause();
  }
  notifier_->Message(MessageLevel::kStep, "Got BOOT_COUNT_RESPONSE");
  const uint32_t outcome = replyLength_ >= 4 ? ReplyWord(0) : 0xFFFFFFFFu;
  if (outcome != 0) {
    notifier_->MessageF(MessageLevel::kWarning, "Failed to retrieve boot count. Code: %i", static_cast<int>(outcome));
    return Result::kNotSupported;
  }
  std::memset(record, 0, kBootCountSize);
  // Outcome 0 is possible only with at least 4 bytes received, so the subtraction can't wrap. A
  // reply of 28 bytes fills the record; a shorter one leaves zeros at its end.
  std::memcpy(record, ReplyPayload() + 4, std::min(kBootCountSize, replyLength_ - 4));
  return kSuccess;
}

// ---------------------------------------------------------------- action log

ResultCode BootImageInterface::WriteLoaderActionLog(const char* tag, ResultCode code) {
  if (!tag) return Result::kBadParameters;
  char entry[kLalTextSize + 64];
  int n = std::snprintf(entry, sizeof(entry), "%lX:%d.%d.%d.%d:%s",
                        static_cast<unsigned long>(static_cast<uint32_t>(std::time(nullptr))), kVersionMajor,
                        kVersionMinor, kVersionPatch, kVersionBuild, tag);
  // snprintf returns the length the full text would have had, which can exceed the array. The cap
  // keeps the string within the bytes really written, and a negative return gives an empty start.
  std::string text(entry, n > 0 ? std::min<size_t>(static_cast<size_t>(n), sizeof(entry) - 1) : 0);
  if (actionLogText_) {
    text += ':';
    text += actionLogText_;
  }
  if (code != kActionLogStart) text += "--" + std::to_string(code);
  // One byte is kept for the terminating zero. The cut is made at the end, so in an overlong entry
  // the result suffix is the first thing lost.
  if (text.size() > kLalTextSize - 1) text.resize(kLalTextSize - 1);
  // Clears the whole fixed-size request, which ends the text with a zero and removes leftovers of
  // earlier requests. It also clears word 0, so the PutWord below has to come after it.
  std::memset(Payload(), 0, 4 + kLalTextSize);
  std::memcpy(Payload() + 4, text.data(), text.size());
  notifier_->MessageF(MessageLevel::kStep, "Writing to Loader Action Log \"%s\"", text.c_str());
  // A 1 in the first word asks for a write. GetLoaderActionLog sends the same command and size
  // with 0 there to read.
  PutWord(0, 1);
  ResultCode result = Run(Make(kCmdLal, kDoneLal, 4 + kLalTextSize, longTimeoutMs_, "LAL failed"), nullptr);
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kStep, "Got LAL_RESPONSE");
  return kSuccess;
}

// The length is the buffer's capacity on entry and the log's reported length on return, which may
// be more than was copied. With room for 100 bytes and a log of 500, 100 are copied and 500 is
// returned. The method adds no terminator of its own to the buffer.
ResultCode BootImageInterface::GetLoaderActionLog(char* buffer, uint32_t* length) {
  if (!buffer || !length) return Result::kBadParameters;
  notifier_->Message(MessageLevel::kStep, "Retrieving Loader Action Log");
  PutWord(0, 0);
  ResultCode result = Run(Make(kCmdLal, kDoneLal, 4 + kLalTextSize, longTimeoutMs_, "LAL failed"), nullptr);
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kStep, "Got LAL_RESPONSE");
  const uint32_t logLength = ReplyWord(0);
  // The log text ends at position 3999 at the latest.
  const uint32_t available = replyLength_ > 4 ? replyLength_ - 4 : 0;
  // The zero goes into the receive buffer itself, past the frame header and the length word, and
  // only when the reply reaches that position.
  if (available > kMaxLalLength - 1) receiveBuffer_[BootImageFraming::kHeaderSize + 4 + kMaxLalLength - 1] = 0;
  const uint32_t n = std::min({*length, logLength, available});
  std::memcpy(buffer, ReplyPayload() + 4, n);
  *length = logLength;
  return kSuccess;
}

// ---------------------------------------------------------------- NVRAM records

ResultCode BootImageInterface::NVRAMStoreRecord(uint32_t record, uint32_t dataLength, uint8_t* data,
                                                uint32_t* outLength) {
  notifier_->MessageF(MessageLevel::kStep, "NVRAMStoreRecord: recordNum %d, dataLen %d", static_cast<int>(record),
                      static_cast<int>(dataLength));
  // The record must have 1 to 4096 bytes. The upper limit also keeps the copy inside the request,
  // whose length is always 8 + 4096 = 4104.
  if (!outLength || dataLength == 0 || dataLength > kMaxNvramRecord || !data) return Result::kBadParameters;
  notifier_->Message(MessageLevel::kProtocol, "Sending STORE_NVRAM_RECORD");
  PutWord(0, record);
  PutWord(4, dataLength);
  std::memcpy(Payload() + 8, data, dataLength);
  ResultCode result =
      Run(Make(kCmdStoreNvramRecord, kDoneStoreNvramRecord, 8 + kMaxNvramRecord, longTimeoutMs_, nullptr), nullptr);
  if (result != kSuccess) {
    notifier_->Print("STORE_NVRAM_RECORD communication error %d\n", static_cast<int>(result));
    return result;
  }
  notifier_->Message(MessageLevel::kStep, "Received successful STORE_NVRAM_RECORD_RESPONSE");
  // The size is tested before the words are read, and the record number before the outcome, so
  // that an outcome belonging to another record is not reported as this one's.
  if (replyLength_ < 12 || ReplyWord(NvramReplyField::kRecord) != record) {
    notifier_->Print("Mismatch in NVRAM record number within response\n");
    return Result::kInternalError;
  }
  // A refusal by the loader is returned as kSecurityError, which sets it apart from transport
  // errors and malformed replies. The caller's length is not written.
  if (ReplyWord(NvramReplyField::kOutcome) != 0) {
    notifier_->Print("STORE_NVRAM_RECORD_RESPONSE error %d\n", static_cast<int>(ReplyWord(NvramReplyField::kOutcome)));
    return kSecurityError;
  }
  const uint32_t stored = ReplyWord(NvramReplyField::kLength);
  *outLength = stored;
  // The data buffer also receives the stored bytes, so the device's length must fit both the
  // buffer and the reply. With 64 bytes sent and a reply of 60, a length of 48 passes and 50
  // fails. The output length is already set by then, even on this error.
  if (stored > dataLength || stored > replyLength_ - 12) {
    notifier_->Print("Actual data written is greater than requested, %d vs. %d\n", static_cast<int>(stored),
                     static_cast<int>(dataLength));
    return Result::kInternalError;
  }
  // Overwrites the caller's input with what the loader returned, so a caller that still needs the
  // original bytes must keep a copy.
  std::memcpy(data, ReplyPayload() + 12, stored);
  return kSuccess;
}

// Asks for the challenge of one record and copies it into the caller's buffer. Only the record
// number is sent; the buffer size is used just to check the answer.
ResultCode BootImageInterface::NVRAMGetChallenge(uint32_t record, uint32_t bufferSize, uint8_t* buffer,
                                                 uint32_t* outLength) {
  notifier_->MessageF(MessageLevel::kStep, "NVRAMGetChallenge: recordNum %d, challengeLen %d", static_cast<int>(record),
                      static_cast<int>(bufferSize));
  if (bufferSize == 0 || !buffer || !outLength) return Result::kBadParameters;
  notifier_->Message(MessageLevel::kProtocol, "Sending GET_NVSIG_DALK_CHALLENGE");
  PutWord(0, record);
  ResultCode result =
      Run(Make(kCmdGetNvsigDalkChallenge, kDoneGetNvsigDalkChallenge, 4, longTimeoutMs_, nullptr), nullptr);
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kStep, "Received successful GET_NVSIG_DALK_CHALLENGE_RESPONSE");
  if (replyLength_ < 12 || ReplyWord(NvramReplyField::kRecord) != record) {
    notifier_->Print("Mismatch in NVRAM record number within response\n");
    return Result::kInternalError;
  }
  if (ReplyWord(NvramReplyField::kOutcome) != 0) {
    notifier_->Print("GET_NVSIG_DALK_CHALLENGE_RESPONSE error %d\n",
                     static_cast<int>(ReplyWord(NvramReplyField::kOutcome)));
    return kSecurityError;
  }
  const uint32_t challenge = ReplyWord(NvramReplyField::kLength);
  // An empty challenge is an error here, and one that is too long is refused, not cut. The earlier
  // 12-byte check keeps the subtraction from wrapping. Unlike in NVRAMStoreRecord, the output
  // length is set only after this test.
  if (challenge == 0 || challenge > bufferSize || challenge > replyLength_ - 12) {
    notifier_->Print("Invalid challenge length received - %d\n", static_cast<int>(challenge));
    return Result::kInternalError;
  }
  std::memcpy(buffer, ReplyPayload() + 12, challenge);
  *outLength = challenge;
  return kSuccess;
}

ResultCode BootImageInterface::NVRAMStoreSig(uint32_t record, const uint8_t* header, uint32_t headerLength,
                                             const uint8_t* signature, uint32_t signatureLength) {
  notifier_->MessageF(MessageLevel::kStep, "NVRAMStoreSig: recordNum %d, signatureLen %d", static_cast<int>(record),
                      static_cast<int>(signatureLength));
  // Limiting each length to below 0x10000 makes the half-word casts lossless and keeps the 32-bit
  // sum from wrapping, which could otherwise slip past the total limit. The 4 accounts for the two
  // half-words.
  if (!header || !signature || headerLength == 0 || signatureLength == 0 || headerLength >= 0x10000 ||
      signatureLength >= 0x10000 || headerLength + signatureLength + 4 > kMaxNvsigPayload)
    return Result::kBadParameters;
  notifier_->Message(MessageLevel::kProtocol, "Sending STORE_NVSIG_DALK");
  PutWord(0, record);
  // Counts everything after this word. A header of 100 bytes and a signature of 256 give 360, with
  // the parts at offsets 12 and 112.
  PutWord(4, headerLength + signatureLength + 4);
  // The two part lengths share one word as half-words, so they are written through a view over the
  // payload and not with PutWord.
  const MutableByteView request(Payload(), BootImageFraming::kMaxPayload);
  request.PutU16(kNvsigHeaderLengthOffset, static_cast<uint16_t>(headerLength));
  request.PutU16(kNvsigSignatureLengthOffset, static_cast<uint16_t>(signatureLength));
  std::memcpy(Payload() + kNvsigPartsOffset, header, headerLength);
  std::memcpy(Payload() + kNvsigPartsOffset + headerLength, signature, signatureLength);
  ResultCode result =
      Run(Make(kCmdStoreNvsigDalk, kDoneStoreNvsigDalk, 8 + kMaxNvsigPayload, longTimeoutMs_, nullptr), nullptr);
  if (result != kSuccess) {
    notifier_->Print("STORE_NVSIG_DALK communication error %d\n", static_cast<int>(result));
    return result;
  }
  notifier_->Message(MessageLevel::kStep, "Received successful STORE_NVSIG_DALK_RESPONSE");
  // This reply needs only the outcome and the record number, so 8 bytes are enough and no length
  // word is read.
  if (replyLength_ < 8 || ReplyWord(NvramReplyField::kRecord) != record) {
    notifier_->Print("Mismatch in NVRAM record number within response\n");
    return Result::kInternalError;
  }
  if (ReplyWord(NvramReplyField::kOutcome) != 0) {
    notifier_->Print("STORE_NVSIG_DALK_RESPONSE error %d\n", static_cast<int>(ReplyWord(NvramReplyField::kOutcome)));
    return kSecurityError;
  }
  return kSuccess;
}

// Sends just the record number, so nothing in the call carries a header or signature. The verdict
// is the outcome word: 0 returns kSuccess and anything else kSecurityError.
ResultCode BootImageInterface::NVRAMVerifySig(uint32_t record) {
  notifier_->MessageF(MessageLevel::kStep, "NVRAMVerifySig: recordNum %d", static_cast<int>(record));
  notifier_->Message(MessageLevel::kProtocol, "Sending VERIFY_NVSIG_DALK");
  PutWord(0, record);
  ResultCode result = Run(Make(kCmdVerifyNvsigDalk, kDoneVerifyNvsigDalk, 4, longTimeoutMs_, nullptr), nullptr);
  if (result != kSuccess) {
    notifier_->Print("VERIFY_NVSIG_DALK communication error %d\n", static_cast<int>(result));
    return result;
  }
  notifier_->Message(MessageLevel::kStep, "Received successful VERIFY_NVSIG_DALK_RESPONSE");
  // A short reply and a wrong record number end the same way, before the outcome is looked at, so
  // a zero outcome for another record can't pass as a verified signature.
  if (replyLength_ < 8 || ReplyWord(NvramReplyField::kRecord) != record) {
    notifier_->Print("Mismatch in NVRAM record number within response\n");
    return Result::kInternalError;
  }
  if (ReplyWord(NvramReplyField::kOutcome) != 0) {
    notifier_->Print("VERIFY_NVSIG_DALK_RESPONSE error %d\n", static_cast<int>(ReplyWord(NvramReplyField::kOutcome)));
    return kSecurityError;
  }
  return kSuccess;
}

}  // namespace VTX_PXK
