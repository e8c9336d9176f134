#pragma once
#include <cstdint>

#include "core/notifier.h"
#include "core/result_code.h"

namespace VTX_PXK {

/// Whether the device holds an OS extension; it carries no record of its own.
class OSExt {
 public:
  OSExt() {}
  virtual ~OSExt() {}

  /// Set by whoever reads the device state or the image.
  void SetState(bool valid, bool present) {
    valid_ = valid;
    present_ = present;
  }
  bool IsValid() const { return valid_; }
  bool IsPresent() const { return present_; }
  [[nodiscard]] ResultCode GetStatus() const { return kSuccess; }
  void Print(Notifier* notifier, int32_t level) const;

 private:
  bool valid_ = false;
  bool present_ = false;
};

}  // namespace VTX_PXK
