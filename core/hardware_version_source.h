#pragma once
#include <cstdint>

namespace VTX_PXK {

/// HWV class holding the CPU version.
constexpr uint8_t kHWVClassCpuVersion = 2;

/// What the NAND dump writer needs of a parsed hardware-version file: the
/// boot flash id and the value of a hardware-version class.
class HardwareVersionSource {
 public:
  virtual ~HardwareVersionSource() {}
  /// Flash id of the first flash slot (device id in the high byte); 0 when none.
  virtual uint16_t GetBootFlashID() const = 0;
  /// The value of class `classId`; false when the file has no such class.
  virtual bool GetHWVClassValue(uint8_t classId, uint8_t* value) const = 0;
};

}  // namespace VTX_PXK
