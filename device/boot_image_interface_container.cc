// The container load: a signed flash-image container streamed from its file
// in numbered packets and closed by its signature trailer.
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/byte_view.h"
#include "core/notifier.h"
#include "core/progress_phase.h"
#include "core/result_code.h"
#include "device/boot_image_interface.h"
#include "device/boot_image_interface_internal.h"
#include "platform/clock.h"

namespace VTX_PXK {
namespace {

using namespace boot_image_internal;

// Streams a container's payload to the device's flash loader and turns the loader's replies into
// result codes. LoadTESK opens and positions the file, picks the data command from the target
// partition, can first erase the start of the opposite DYR partition, and then hands the open file
// to SendContainer. SendContainer sends the payload, then the trailer if there is one, then the
// completion request, in that order. The framing's payload buffer holds each request in turn, so a
// request is built only after the previous reply has been handled. The first failure ends the
// load.
constexpr uint32_t kDataHeader = 8;
constexpr uint8_t kCompleteArgument = 0x40;
constexpr uint8_t kTrailerArgument = 0x40;
// The trailer request starts with a two-byte length, so 16368 - 2 = 16366 bytes are left for the
// signature.
constexpr uint32_t kMaxTrailer = 16366;
constexpr uint16_t kTrailerRequestSize = 16368;
constexpr ResultCode kCannotOpen = Result::kOpenFailed;
constexpr ResultCode kCannotSeek = Result::kSeekFailed;
constexpr ResultCode kCannotRead = Result::kReadFailed;

// Matched by reply status before a NAK word is looked at. Each row gives the message level, the
// text and the result code for one refusal.
const BootImageInterface::Refusal kContainerRefusals[] = {
    {BootImageInterface::kRefusedOverflow, MessageLevel::kWarning, kOverflow, Result::kBadParameters},
    {BootImageInterface::kRefusedOutOfRange, MessageLevel::kError, kOutOfRange, Result::kBadParameters},
    {BootImageInterface::kRefusedAlignment, MessageLevel::kWarning, kNotDword, Result::kBadParameters},
    {BootImageInterface::kRefusedWriteProtected, MessageLevel::kError, kWriteProtected,
     BootImageInterface::kWriteProtected},
};

/// What the loader's NAK word of a refused container packet means.
struct NakMeaning {
  uint32_t word;
  const char* text;
  ResultCode result;
};
// Words without a row, such as 3, end up as the internal error in ReportContainerNak.
const NakMeaning kContainerNaks[] = {
    {2, "TESK Load reports MCT mismatch or bad MCT.", Result::kMctCorrupt},
    {5, "TESK Load reports a problem with TESK header", Result::kHeadersInvalid},
    {6, "TESK Load reports TESK source is not compatible with the device", Result::kVersionUnsupported},
    {7, "TESK Load reports payload mismatch with header data.", Result::kHeadersInvalid},
    {8, "TESK Load reports failure to flash data.", Result::kFlashFailure},
    {9, "TESK Load reports failure to pre/post configure tesk load session.", Result::kFlashFailure},
    {10, "TESK Load reports problem with the TESK signature.", Result::kSecurityError},
    {11, "TESK Load reports unexpected request type.", Result::kCommunicationsError},
    {12, "TESK Load reports problem with writing to a protected region of flash.", Result::kSecurityError},
};

/// Prints what the loader's NAK word of a refused container load means and
/// answers its result code.
[[nodiscard]] ResultCode ReportContainerNak(Notifier& notifier, uint32_t word) {
  for (const NakMeaning& m : kContainerNaks) {
    if (m.word != word) continue;
    notifier.Message(MessageLevel::kError, m.text);
    return m.result;
  }
  notifier.Message(MessageLevel::kError, "TESK Load encountered an internal error.");
  return Result::kInternalError;
}

}  // namespace

// ---------------------------------------------------------------- container load

ResultCode BootImageInterface::LoadTESK(const LoaderContainer* container, TESKRegion region) {
  // The clock starts before the identity queries and the file open, so their time counts towards
  // the reported rate.
  if (!container) return Result::kBadParameters;
  const uint64_t startMs = GetClock().NowMs();
  // PIN and BSN are only reported. A failed query leaves its value out and does not stop the load.
  if (features_ && features_->SupportsFeature(kFeatureDevicePin)) {
    uint32_t pin = 0;
    if (GetDevicePIN(&pin) == kSuccess) notifier_->StatUInt("PIN", pin, true);
  }
  if (features_ && features_->SupportsFeature(kFeatureDeviceBsn)) {
    uint32_t bsn = 0;
    if (GetDeviceBSN(&bsn) == kSuccess) notifier_->StatUInt("BSN", bsn, true);
  }

  InputFile file(container->GetFileName());
  if (!file.get()) {
    notifier_->Message(MessageLevel::kError, "Failed to open TESK to send to device");
    return kCannotOpen;
  }
  // An offset above the largest signed 64-bit value would turn negative when cast to off_t, so it
  // is refused before the seek. SendContainer reads on from this position and never seeks itself.
  if (container->GetPayloadOffset() > 0x7FFFFFFFFFFFFFFFull ||
      fseeko(file.get(), static_cast<off_t>(container->GetPayloadOffset()), SEEK_SET) != 0) {
    notifier_->Message(MessageLevel::kError, "Failed to seek to target TESK payload");
    return kCannotSeek;
  }
  const uint8_t command = container->GetTargetPartition() != 0 ? kCmdContainerDataOther : kCmdContainerData;

  // This runs before any packet goes out, so a failed erase stops the load with no container data
  // sent. If the transfer fails later, the opposite partition has already been erased and is not
  // restored here.
  if (region == TESKRegion::kAlternative) {
    ResultCode result = SpoilOppositeDYRPartition(command);
    if (result != kSuccess) return result;
  }
  ResultCode result = SendContainer(container, file.get(), command);
  if (result != kSuccess) return result;

  const uint64_t total = container->GetPayloadSize();
  const uint64_t endMs = GetClock().NowMs();
  // A clock that stepped back would wrap the unsigned subtraction, so it counts as zero elapsed
  // time, and the rate is then 0 rather than a division by zero. For example, 3145728 bytes in
  // 2000 ms gives a size of 3072 and a rate of 1572 bytes per millisecond.
  const uint64_t elapsed = endMs > startMs ? endMs - startMs : 0;
  notifier_->StatUInt("TESK_LOAD_SIZE", static_cast<uint32_t>(total / 1024), false);
  notifier_->StatUInt("TESK_LOAD_RATE", static_cast<uint32_t>(elapsed ? total / elapsed : 0), false);
  LogThroughput(startMs, endMs, total);
  if (resendCount_ != 0)
    notifier_->MessageF(MessageLevel::kWarning, "%ld retries requested by device\n", static_cast<long>(resendCount_));
  return kSuccess;
}

// Derives the opposite partition from the data command: kCmdContainerData selects index 1, any
// other command index 0. A map without a valid DYR region at that index counts as success, since
// there is nothing to erase.
ResultCode BootImageInterface::SpoilOppositeDYRPartition(uint8_t command) {
  const int32_t index = command == kCmdContainerData ? 1 : 0;
  MemoryRegion region;
  if (memoryMap_->GetDYRRegion(index, &region) != kSuccess || !region.IsValid()) return kSuccess;
  notifier_->MessageF(MessageLevel::kStep, "Corrupting opposite DYR partition %d, on archive load", index);
  // Its first bytes are enough to make the other partition unbootable.
  region.SetLength(region.IsInUnits() ? 1 : 2);
  return EraseSector(region, EraseProgress::kQuiet, 1, nullptr, nullptr, 0, 0);
}

// Expects the file to stand at the start of the payload. An empty payload skips the packet loop
// but still sends the trailer and the completion request.
ResultCode BootImageInterface::SendContainer(const LoaderContainer* container, FILE* file, uint8_t command) {
  const uint64_t total = container->GetPayloadSize();
  if (memoryMap_->GetSectorSize(0) == 0) return Result::kInternalError;
  // Also the divisor for the progress counts below, so the zero check must stay ahead of them.
  const uint32_t maxPayload = framing_.GetMaxPayload();
  // Each packet carries its two header words before the data.
  const uint32_t pieceLimit = std::min(maxPayload, BootImageFraming::kMaxPayload - kDataHeader);
  if (maxPayload == 0) return Result::kInternalError;
  notifier_->MessageF(MessageLevel::kStep, "Programming Flash. Filesize: %llu total bytes",
                      static_cast<unsigned long long>(total));
  notifier_->Progress(kPhaseWriting, 0, 0);

  uint32_t lastPercent = 0;
  uint32_t packet = 0;
  for (uint64_t sent = 0; sent < total; ++packet) {
    const uint32_t percent = ProgressPercent(sent, total);
    // Reports only when the whole percentage changes, which keeps small packets from flooding the
    // notifier.
    if (percent != lastPercent) {
      notifier_->Progress(kPhaseWriting, percent, static_cast<int32_t>(sent / maxPayload));
      lastPercent = percent;
    }
    // The last packet is shorter when the total is not a multiple of the limit. With a limit of
    // 4096 and a total of 10000, the pieces are 4096, 4096 and 1808 bytes, and the last request is
    // 1816 bytes long with its header.
    const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(pieceLimit, total - sent));
    // Packet numbers start at 0 and rise by one per accepted packet.
    PutWord(0, packet);
    PutWord(4, 0);
    // Reads straight into the payload buffer behind the two header words. A file that ends before
    // the declared payload size fails here, after earlier packets may already have been written.
    if (fread(Payload() + kDataHeader, 1, piece, file) != piece) {
      notifier_->Message(MessageLevel::kError, "Failed to read from TESK to send to device");
      return kCannotRead;
    }
    uint8_t status = 0;
    ResultCode result = Transceive(command, kDoneFlashData, 0, &status, static_cast<uint16_t>(piece + kDataHeader),
                                   ProgramTransferTimeout(piece));
    // The order matters: a status from the table gives its own result, then a NAK with at least
    // four reply bytes is explained by its word, and anything else becomes a generic parameter
    // error.
    if (result == kUnexpectedFrame) {
      ResultCode refused =
          MapRefusal(kContainerRefusals, sizeof(kContainerRefusals) / sizeof(kContainerRefusals[0]), status);
      if (refused != kSuccess) return refused;
      if (status == kReplyNak && replyLength_ >= 4) return ReportContainerNak(*notifier_, ReplyWord(0));
      notifier_->Message(MessageLevel::kWarning, "Unexpected frame");
      return Result::kBadParameters;
    }
    if (result != kSuccess) return result;
    notifier_->Message(MessageLevel::kProtocol, "Received DONE_FLASH_DATA");
    sent += piece;
  }

  uint32_t trailerLength = 0;
  const uint8_t* trailer = container->GetSignatureTrailer(&trailerLength);
  // Without a pointer the reported length is ignored, and the load goes straight to completion.
  if (!trailer) trailerLength = 0;
  if (trailerLength > kMaxTrailer) {
    notifier_->Message(MessageLevel::kError,
                       "TESK signature trailer is larger than BootImage SignatureTrailerReq buffer");
    return Result::kInternalError;
  }
  // A NAK that carries a word says why the loader refuses the container.
  const auto refusedWithWord = [this](ResultCode result, uint8_t status) {
    // The length check ensures the reply really holds the word that ReplyWord(0) reads.
    return result == kUnexpectedFrame && status == kReplyNak && replyLength_ >= 4;
  };
  uint8_t status = 0;
  if (trailerLength) {
    notifier_->Message(MessageLevel::kProtocol, "Sending SIGNATURE_TRAILER");
    // The request always has its full size, so clearing it first keeps bytes of the last data
    // packet out of the unused tail. A 256-byte trailer fills bytes 2 to 257, and the rest stays
    // zero.
    std::memset(Payload(), 0, kTrailerRequestSize);
    MutableByteView(Payload(), kTrailerRequestSize).PutU16(0, static_cast<uint16_t>(trailerLength));
    std::memcpy(Payload() + 2, trailer, trailerLength);
    ResultCode result =
        Transceive(kCmdSignatureTrailer, kReplyAck, kTrailerArgument, &status, kTrailerRequestSize, longTimeoutMs_);
    if (refusedWithWord(result, status)) return ReportContainerNak(*notifier_, ReplyWord(0));
    if (result != kSuccess) return result;
    notifier_->Message(MessageLevel::kProtocol, "Received ACK on SIGNATURE_TRAILER");
  }
  notifier_->Message(MessageLevel::kProtocol, "Requesting COMPLETE");
  // The loader checks the signature and the whole container once it has
  // them all, so its verdict may come with the trailer or the completion.
  ResultCode result = Transceive(kCmdComplete, kReplyAck, kCompleteArgument, &status, 0, longTimeoutMs_);
  // A refusal without a word is returned unchanged by the next check, unlike in the packet loop,
  // where it becomes a parameter error.
  if (refusedWithWord(result, status)) return ReportContainerNak(*notifier_, ReplyWord(0));
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kProtocol, "Received COMPLETE_DONE");

  // The loop reports progress before each packet, so 100 percent is first shown here, once the
  // loader has acknowledged completion.
  notifier_->Progress(kPhaseWriting, 100, static_cast<int32_t>(total / maxPayload));
  return kSuccess;
}

}  // namespace VTX_PXK
