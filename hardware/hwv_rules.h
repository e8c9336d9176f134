#pragma once
#include <cstdint>
#include <vector>

#include "core/result_code.h"
#include "hardware/dsp_os.h"
#include "hardware/os_metrics.h"
#include "hardware/ram_image_metrics.h"

namespace VTX_PXK {

/// One hardware-version rule of an image: the class, its flags and the
/// accepted value range. Read from the 4 bytes {class, flags, min, max}.
struct HWVRule {
  static constexpr uint8_t kRequired = 0x01;    ///< the bootrom must report the class
  static constexpr uint8_t kNotAllowed = 0x02;  ///< the bootrom must not report it
  uint8_t classId;
  uint8_t flags;
  uint8_t minimum;
  uint8_t maximum;
  static HWVRule From(const uint8_t* bytes) { return {bytes[0], bytes[1], bytes[2], bytes[3]}; }
};

/// A list of hardware-version rules, read by count and index; the
/// compatibility checks take any such list.
class HWVInterface {
 public:
  /// Number of rules; 0 or negative means none.
  virtual int32_t GetCount() const = 0;
  /// The 4 bytes of rule `index`, or null.
  virtual const uint8_t* GetEntry(int32_t index) const = 0;

 protected:
  ~HWVInterface() {}
};

/// The rules of a metrics record that carries them.
template <class T>
class HWVAdapter;

/// The rules of an OS (none below OS metrics 3.2).
template <>
class HWVAdapter<OS> : public HWVInterface {
 public:
  explicit HWVAdapter(const OS* os) : os_(os) {}
  int32_t GetCount() const override { return os_ ? os_->GetHWVCount() : -1; }
  const uint8_t* GetEntry(int32_t index) const override { return os_ ? os_->GetHWVEntry(index) : nullptr; }

 private:
  const OS* os_;
};

/// The rules of a RAM loader (none up to format 1.8).
template <>
class HWVAdapter<RamImageMetrics> : public HWVInterface {
 public:
  explicit HWVAdapter(const RamImageMetrics* metrics) : metrics_(metrics) {}
  int32_t GetCount() const override;
  const uint8_t* GetEntry(int32_t index) const override;

 private:
  const RamImageMetrics* metrics_;
};

/// The rules of another list whose classes apply to RAM loaders (14
/// "RAMImage Compat" and 1 "Board Revision"); they stay owned by the source.
class FilteredHWV : public HWVInterface {
 public:
  FilteredHWV() {}
  virtual ~FilteredHWV() {}
  /// 0, or 2 for a null source or a rule of class 0 before the list ends
  /// (the rules kept so far stay).
  ResultCode Build(int32_t hardwareId, const HWVInterface* source);
  int32_t GetCount() const override { return static_cast<int32_t>(kept_.size()); }
  const uint8_t* GetEntry(int32_t index) const override;
  int32_t GetHardwareID() const { return hardwareId_; }

  static bool IsAcceptedClass(uint8_t classId);

 private:
  int32_t hardwareId_ = -1;
  std::vector<const uint8_t*> kept_;
};

}  // namespace VTX_PXK
