#pragma once
#include <cstdint>

#include "hardware/hwv_rules.h"
#include "images/tesk_file_image.h"

namespace VTX_PXK {

/// The rules of one HWV mapping of a parsed container, as a rule list for
/// the bootrom's compatibility check. Lives for the duration of one check.
class TESKHWVAdapter : public HWVInterface {
 public:
  explicit TESKHWVAdapter(const TESKHWVMapping* mapping) : mapping_(mapping) {}
  virtual ~TESKHWVAdapter() {}
  int32_t GetCount() const override;
  const uint8_t* GetEntry(int32_t index) const override;

 private:
  const TESKHWVMapping* mapping_;
};

}  // namespace VTX_PXK
