#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/byte_view.h"
#include "core/result_code.h"
#include "hardware/memory_config_table.h"
#include "hardware/os_metrics.h"

namespace VTX_PXK {

class Notifier;

/// One hardware-version value a bootrom reports: {class id, value}. Class
/// 0xFF ends a list, class 0 is an empty slot.
struct HWVPair {
  uint8_t classId;
  uint8_t value;
};

/// Boot mode a device reports (8 bytes): mode (0 product, 1 factory,
/// 2 expired factory mode) and the remaining factory boot count.
struct BootModeRecord {
  static constexpr size_t kSize = 8;
  uint32_t mode = 0;
  uint32_t remainingBootCount = 0;
};

/// Boot counts a device reports (24 bytes); the maximum doubles as the
/// reason code of a stopped boot.
struct BootCountRecord {
  static constexpr size_t kSize = 24;
  uint32_t version = 0;
  uint8_t requestedRegion = 0;
  uint8_t actualRegion = 0;
  uint16_t region0Count = 0;
  uint16_t region1Count = 0;
  uint16_t maximum = 0;
  uint8_t raw[kSize] = {};
};

/// Secure-boot information a device reports (76 bytes).
struct SecureBootRecord {
  static constexpr size_t kSize = 76;
  uint32_t flags = 0;
  uint32_t bootCount = 0;
  uint32_t retryCount = 0;
  uint8_t raw[kSize] = {};
};

constexpr uint32_t kBootromMetricsMinSize = 128;
/// The pair count that means "no pairs at all" (metrics below 4.0 or none).
constexpr uint32_t kNoHWVPairs = 0xFFFFFFFFu;

/// A bootrom's metrics record with its embedded MCT, the further records
/// the engine reads from the device, and the version-gated questions
/// asked of them.
class Bootrom {
 public:
  Bootrom();
  /// Loads `buffer` when given (the result is not kept: validity tells).
  Bootrom(const uint8_t* buffer, size_t length);
  virtual ~Bootrom() {}
  Bootrom(const Bootrom&) = default;
  Bootrom& operator=(const Bootrom&) = default;

  [[nodiscard]] ResultCode LoadMetrics(const uint8_t* buffer, size_t length);
  /// For records whose HWV pairs and MCT travel outside them: the pairs and
  /// the MCT blob are copied into the record at its own offsets.
  [[nodiscard]] ResultCode LoadMetricsExternal(const uint8_t* buffer, size_t length, const uint8_t* mctBlob,
                                               size_t mctBlobSize, const uint8_t* pairs, size_t pairsSize);
  [[nodiscard]] ResultCode ValidateMetrics() const;
  bool IsValid() const;

  uint32_t GetMetricsVersion() const;
  uint32_t GetVersion() const;
  uint32_t GetHardwareID() const;
  uint32_t GetHardwareOSID() const;
  uint32_t GetBootromID() const;
  uint32_t GetSupportedOptions() const;
  uint32_t GetDrivers() const;
  uint32_t GetProcessor() const;
  [[nodiscard]] ResultCode GetFlashID(uint32_t* flashId) const;
  uint32_t GetLDRBlocks() const;
  uint32_t GetBootromSize() const;
  uint32_t GetPersistDataAddress() const;
  [[nodiscard]] ResultCode GetTrustzoneWords(uint32_t* wordA, uint32_t* wordB) const;
  bool GetOldestAllowedMFIDate(uint8_t* first, uint8_t* second, uint16_t* third) const;
  bool GetOldestAllowedSFIDate(uint8_t* first, uint8_t* second, uint16_t* third) const;
  bool HasExternalMCT() const;
  bool HasSupportedBands() const;
  bool IsBandMapValid() const;
  bool IsSecurityEnabled() const;
  bool IsSecurityEnabledUngated() const;
  /// The embedded MCT and its size in bytes: 0, 43 without a usable one, 4
  /// for null arguments.
  [[nodiscard]] ResultCode GetMCT(const MemoryConfigTable** table, uint32_t* byteCount) const;

  /// Number of HWV pairs (MCT pairs first unless metricsOnly); kNoHWVPairs
  /// below metrics 4.0 or without valid metrics.
  uint32_t GetHWVEntryCount(const MemoryConfigTable* mct, bool metricsOnly) const;
  /// The same count with "none" as 0: the bound to walk the pairs by.
  uint32_t CountHWVPairs(const MemoryConfigTable* mct, bool metricsOnly) const;
  /// The n-th pair; false when there is none (n negative or too large,
  /// below metrics 4.0, an MCT entry too short to hold one).
  bool GetHWVEntry(int32_t n, const MemoryConfigTable* mct, bool metricsOnly, HWVPair* pair) const;

  const BootModeRecord* GetBootMode() const { return hasBootMode_ ? &bootMode_ : nullptr; }
  const BootCountRecord* GetBootCountInfo() const { return hasBootCount_ ? &bootCount_ : nullptr; }
  const SecureBootRecord* GetSecureBootInfo() const { return hasSecureBoot_ ? &secureBoot_ : nullptr; }

  // Texts and single fields of the record, for completeness.
  std::string GetHardwareDescription() const;
  std::string GetBuildUser() const;
  std::string GetBuildDate() const;
  std::string GetBuildTime() const;
  uint8_t GetHardwareIDByte(int index) const;
  uint16_t GetBandMapHeader() const;
  uint16_t GetSupportedBands() const;

  /// 0, or 2 when exactly one of the two is zero; both zero clear it.
  [[nodiscard]] ResultCode SetHardwareIDOverride(uint32_t id, uint32_t osTypeMask);
  uint32_t GetHardwareIDOverride() const { return overrideId_; }
  uint32_t GetHardwareIDOverrideOSTypes() const { return overrideOSTypes_; }
  [[nodiscard]] ResultCode SetReportedHardwareID(uint32_t id);
  uint32_t GetReportedHardwareID() const { return reportedId_; }
  void SetShowSecureInfo(bool show) { showSecureInfo_ = show; }
  bool GetShowSecureInfo() const { return showSecureInfo_; }
  /// Device records: null clears (SetSecureBootInfo then answers 4); a
  /// record shorter than its layout is refused with 2.
  [[nodiscard]] ResultCode SetBootMode(const uint8_t* record, size_t length);
  [[nodiscard]] ResultCode SetBootCountInfo(const uint8_t* record, size_t length);
  [[nodiscard]] ResultCode SetSecureBootInfo(const uint8_t* record, size_t length);

  /// The information block; level 1 basic, 2 full. `fromFile` shows
  /// device-only records as empty lines instead of "N/A". `classNames`
  /// names the HWV classes: the class table by default, blank when null.
  void Print(Notifier* notifier, int32_t level, int32_t unused1, int32_t unused2, bool fromFile,
             HWVClassNamer classNames = GetHWVClassName) const;

 private:
  ByteView Record() const { return ByteView(metrics_.data(), metrics_.size()); }
  bool AtLeast(uint32_t major, uint32_t minor) const;
  /// A word the version carries from major.minor on; `absent` below it or
  /// past the end of the record.
  uint32_t GatedWord(uint32_t offset, uint32_t major, uint32_t minor, uint32_t absent) const;
  std::string Text(uint32_t offset, uint32_t width) const;
  [[nodiscard]] ResultCode CopyRecord(const uint8_t* buffer, size_t length);
  [[nodiscard]] ResultCode CheckPairTable(bool requireOffset) const;
  [[nodiscard]] ResultCode LoadEmbeddedMCT(const uint8_t* blob, uint32_t size);
  uint32_t MetricsPairCount() const;
  bool GetDate(uint32_t offset, uint8_t* first, uint8_t* second, uint16_t* third) const;
  void PrintBootCount(Notifier* notifier, int32_t level, bool fromFile) const;
  void PrintLevel2Flags(Notifier* notifier) const;
  void PrintHWV(Notifier* notifier, HWVClassNamer classNames) const;

  std::vector<uint8_t> metrics_;
  bool metricsLoaded_ = false;
  MemoryConfigTable mct_;
  bool mctLoaded_ = false;
  bool showSecureInfo_ = true;
  uint32_t overrideId_ = 0;
  uint32_t overrideOSTypes_ = 0;
  uint32_t reportedId_ = 0;
  bool hasBootMode_ = false;
  BootModeRecord bootMode_;
  bool hasBootCount_ = false;
  BootCountRecord bootCount_;
  bool hasSecureBoot_ = false;
  SecureBootRecord secureBoot_;
};

}  // namespace VTX_PXK
