#pragma once
#include <cstdint>

#include "core/file_image.h"
#include "core/notifier.h"
#include "core/result_code.h"

namespace VTX_PXK {

constexpr uint32_t kLabelSlots = 8;
constexpr uint32_t kLabelSlotSize = 1024;
constexpr uint32_t kLabelBodySize = kLabelSlots * kLabelSlotSize;  ///< 8192

/// Up to eight text labels printed under "SFI Labels:". Its data is always
/// the 8192-byte body: eight zero-filled slots of 1024 bytes, packed from
/// the front. Valid exactly while it holds a label.
class LabelFileImage : public FileImage {
 public:
  LabelFileImage() { Clear(); }
  ~LabelFileImage() override {}

  uint64_t GetSize() const override { return kLabelBodySize; }
  uint8_t* GetData() override { return body_[0]; }

  void Clear();
  uint32_t GetCount() const { return count_; }
  const char* GetLabel(int32_t index) const;
  /// 4 for a null text, a full list or a text of 1024 characters or more;
  /// an empty text changes nothing.
  [[nodiscard]] ResultCode AddLabel(const char* text);
  [[nodiscard]] ResultCode RemoveLabel(int32_t index);
  /// Adds the labels of an 8192-byte body, skipping empty slots.
  [[nodiscard]] ResultCode AddLabelsFrom(const uint8_t* body);
  [[nodiscard]] ResultCode LoadImageBuffer(const uint8_t* data, uint64_t length);
  void Print(Notifier* notifier, int32_t level) const;

 private:
  uint8_t body_[kLabelSlots][kLabelSlotSize];
  uint32_t count_ = 0;
};

}  // namespace VTX_PXK
