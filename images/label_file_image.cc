/*
 * Keeps text labels packed from the front of a fixed body, with count_ as both the number in use
 * and the index of the next free slot. LoadImageBuffer clears the image, then AddLabelsFrom passes
 * the slots to AddLabel, so loaded and single labels meet the same length and count checks. Adding
 * a label makes the image valid; Clear and removing the last label make it invalid.
 */
#include "images/label_file_image.h"

#include <cstring>

namespace VTX_PXK {

void LabelFileImage::Clear() {
  std::memset(body_, 0, sizeof(body_));
  count_ = 0;
  SetValid(false);
}

const char* LabelFileImage::GetLabel(int32_t index) const {
  if (index < 0 || static_cast<uint32_t>(index) >= count_) return nullptr;
  return reinterpret_cast<const char*>(body_[index]);
}

ResultCode LabelFileImage::AddLabel(const char* text) {
  if (text == nullptr || count_ >= kLabelSlots) return Result::kBadParameters;
  // The scan is bounded: 1023 characters is the longest text that fits, leaving one byte for the
  // terminator copied below.
  const size_t length = strnlen(text, kLabelSlotSize);
  if (length >= kLabelSlotSize) return Result::kBadParameters;
  if (length == 0) return kSuccess;
  std::memcpy(body_[count_], text, length + 1);
  ++count_;
  SetValid(true);
  return kSuccess;
}

ResultCode LabelFileImage::RemoveLabel(int32_t index) {
  if (index < 0 || static_cast<uint32_t>(index) >= count_) return Result::kBadParameters;
  // With three labels, removing index 0 copies slot 1 to 0 and slot 2 to 1; slot 2 is then zeroed.
  for (uint32_t i = static_cast<uint32_t>(index); i + 1 < count_; ++i)
    std::memcpy(body_[i], body_[i + 1], kLabelSlotSize);
  std::memset(body_[count_ - 1], 0, kLabelSlotSize);
  --count_;
  if (count_ == 0) SetValid(false);
  return kSuccess;
}

ResultCode LabelFileImage::AddLabelsFrom(const uint8_t* body) {
  if (body == nullptr) return Result::kBadParameters;
  for (uint32_t slot = 0; slot < kLabelSlots; ++slot) {
    const uint8_t* text = body + slot * kLabelSlotSize;
    // A slot without a zero byte is refused before AddLabel can treat it as a string.
    ResultCode rc = std::memchr(text, 0, kLabelSlotSize) == nullptr ? 4 : AddLabel(reinterpret_cast<const char*>(text));
    if (rc != kSuccess) {
      SetValid(false);
      return rc;
    }
  }
  // A body of empty slots succeeds but leaves a cleared image invalid.
  return kSuccess;
}

ResultCode LabelFileImage::LoadImageBuffer(const uint8_t* data, uint64_t length) {
  // The source may be this image's own body: copy it before clearing.
  uint8_t copy[kLabelBodySize];
  const bool usable = data != nullptr && length == kLabelBodySize;
  if (usable) std::memcpy(copy, data, kLabelBodySize);
  Clear();
  if (!usable) return Result::kBadParameters;
  return AddLabelsFrom(copy);
}

void LabelFileImage::Print(Notifier* notifier, int32_t level) const {
  if (notifier == nullptr || !IsValid() || level < 2) return;
  notifier->Print("SFI Labels:\n");
  for (uint32_t i = 0; i < count_; ++i)
    notifier->Print("    (%02d):              %s\n", static_cast<int>(i + 1), reinterpret_cast<const char*>(body_[i]));
  notifier->Print("\n");
}

}  // namespace VTX_PXK
