/*
 * Signs an NVRAM record by carrying a challenge from the device to the authorization client and
 * the two-part answer back to the device. Storing, signing and verifying are separate calls that
 * share only the record id and the loader. Each failing step prints a message and ends its call,
 * so a signature is stored only after the earlier steps succeed.
 */
#include "device/nvram_record_signer.h"

#include "core/byte_view.h"
#include "core/notifier.h"
#include "core/progress_phase.h"
#include "device/boot_image_interface.h"
#include "device/com_dalk_support.h"

namespace VTX_PXK {

namespace {
/// The answer opens with two 16-bit lengths, one per signature part.
constexpr uint32_t kAnswerHeaderSize = 4;
}  // namespace

NVRAMRecordSigner::NVRAMRecordSigner(BootImageInterface* loader, Notifier* notifier)
    : loader_(loader), notifier_(OrNullNotifier(notifier)) {}

ResultCode NVRAMRecordSigner::StoreRecord(uint32_t id, uint8_t* data, uint32_t length, uint32_t* storedLength) {
  const ResultCode result = loader_->NVRAMStoreRecord(id, length, data, storedLength);
  if (result != kSuccess) notifier_->Print("Error storing record in NVRAM\n");
  return result;
}

ResultCode NVRAMRecordSigner::SignRecord(uint32_t id) {
  if (!enabled_) return Result::kInternalError;
  // Both lengths are cleared first, so a failed attempt leaves no length from an earlier record.
  challengeLength_ = 0;
  answerLength_ = 0;
  ResultCode result = loader_->NVRAMGetChallenge(id, kBufferSize, challenge_, &challengeLength_);
  if (result != kSuccess) {
    notifier_->Print("Error requesting NVRAM record signing challenge from device\n");
    return result;
  }
  if (challengeLength_ == 0) {
    notifier_->Print("Returned an empty challenge.\n");
    return Result::kInternalError;
  }

  notifier_->Progress(kPhaseRequestingPermission, 0, 0);
  // Built without an abort event, so the wait ends only with the client's reply or the default
  // time-out.
  COMDALKSupport client;
  const ServiceResult hr = client.Request(challenge_, challengeLength_, answer_, kBufferSize, &answerLength_);
  if (hr != 0) {
    notifier_->Print("Challenge decryption failed. Error = 0x%08x.\n", static_cast<unsigned>(hr));
    return kAuthorizationFailed;
  }
  notifier_->Progress(kPhaseRequestingPermission, 100, 0);
  notifier_->Message(MessageLevel::kStep, "Storing signature... ");

  // Both parts must lie within the answer; one that claims more is refused.
  const ByteView answer(answer_, answerLength_ <= kBufferSize ? answerLength_ : kBufferSize);
  const uint32_t first = answer.U16(0);
  const uint32_t second = answer.U16(2);
  // With lengths 20 and 128 the answer needs at least 4 + 20 + 128 = 152 bytes; extra bytes are
  // accepted and ignored. Two 16-bit lengths plus the header cannot overflow the 32-bit sum.
  if (answer.Size() < kAnswerHeaderSize || kAnswerHeaderSize + first + second > answer.Size()) {
    notifier_->Print("Invalid signature lengths in the DALK answer: %u + %u in %u bytes\n", first, second,
                     static_cast<unsigned>(answer.Size()));
    return Result::kInternalError;
  }
  // The parts lie back to back after the header: with a first length of 20, they start at offsets
  // 4 and 24.
  result = loader_->NVRAMStoreSig(id, answer_ + kAnswerHeaderSize, first, answer_ + kAnswerHeaderSize + first, second);
  if (result != kSuccess) {
    notifier_->Print("Error requesting storage of NVRAM record signature\n");
    return result;
  }
  return kSuccess;
}

ResultCode NVRAMRecordSigner::VerifySignature(uint32_t id) {
  const ResultCode result = loader_->NVRAMVerifySig(id);
  if (result != kSuccess) notifier_->Print("Error verifying NVRAM record signature\n");
  return result;
}

}  // namespace VTX_PXK
