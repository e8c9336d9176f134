#pragma once
#include <cstdint>

#include "core/byte_view.h"
#include "core/notifier.h"
#include "core/result_code.h"
#include "hardware/app_metrics.h"
#include "hardware/file_system_version_source.h"
#include "hardware/hwv_class_table.h"
#include "hardware/mapping.h"

namespace VTX_PXK {

constexpr uint32_t kOSMetricsSize = 464;
constexpr uint32_t kKernelMetricsSize = 124;
constexpr uint32_t kOSMetricsMagic = 0xC3D0E193u;
constexpr uint32_t kOSMetricsLegacyVersion = 0x00010000u;
constexpr uint32_t kHWVRuleSize = 4;

/// Rule of data/model_rules naming the device model whose OS ships a
/// companion binary; see data/README.md.
extern const char kCompanionBinaryRule[];

/// Name of a hardware-version class id, for the HWV lines of the report.
typedef const char* (*HWVClassNamer)(uint32_t classId);

/// Label of a version-table kind, 23 characters with its padding.
const char* GetVersionKindLabel(uint32_t kind);

/// The metrics of one OS: its own record, its kernel's record and the
/// record of the application linked into it, with version-gated queries,
/// the file-system compatibility check and the report.
class OS {
 public:
  OS();
  /// Loads `block` as by SetMetrics without a mapping (the result is not kept).
  OS(ByteView block, int64_t length);
  virtual ~OS() {}
  OS(const OS&) = default;
  OS& operator=(const OS&) = default;

  [[nodiscard]] ResultCode Clear();
  /// Loads a metrics record: min(length, 464) bytes, where -1 takes the
  /// record's own length field, never more than `block` holds. With a
  /// mapping, the start and end fields name words inside `image` that
  /// replace them. The record is parsed aside and committed only on success.
  [[nodiscard]] ResultCode SetMetrics(ByteView block, int64_t length, const Mapping* mapping = nullptr,
                                      ByteView image = ByteView());
  /// SetMetrics with the record's own length field and no mapping.
  [[nodiscard]] ResultCode SetMetricsBlock(ByteView block);
  [[nodiscard]] ResultCode SetKernelMetrics(ByteView block, int64_t length);
  [[nodiscard]] ResultCode SetAppMetrics(ByteView block, int64_t length);
  [[nodiscard]] ResultCode SetAppMetricsBlock(ByteView block);
  void SetSVNumber(uint8_t number) { svNumber_ = number; }
  uint8_t GetSVNumber() const { return svNumber_; }

  bool IsValid() const { return valid_; }
  bool IsPresent() const { return present_; }
  [[nodiscard]] ResultCode GetStatus() const;

  const uint8_t* GetMetricsBlock() const { return block_; }
  uint32_t GetMetricsVersion() const { return Word(0); }
  uint32_t GetStartAddress() const { return Word(8); }
  uint32_t GetEndAddress() const { return Word(12); }
  uint32_t GetRAMEnd() const { return Word(16); }
  uint32_t GetRAMStart() const { return From(0x00030010) ? Word(236) : 0; }
  /// Fixed-width texts (16, 12, 12 and 64 bytes), not always terminated.
  const char* GetBuildUser() const { return Text(20); }
  const char* GetBuildDate() const { return Text(36); }
  const char* GetBuildTime() const { return Text(48); }
  const char* GetHardwareName() const { return Text(60); }
  uint32_t GetHardwareID() const { return Word(124); }
  int32_t GetHardwareIDByte0() const { return HardwareIDByte(0); }
  int32_t GetHardwareIDByte1() const { return HardwareIDByte(1); }
  int32_t GetHardwareIDByte2() const { return HardwareIDByte(2); }
  int32_t GetHardwareIDByte3() const { return HardwareIDByte(3); }
  bool HasSupportedBands() const { return (GetHardwareID() & 0x80000000u) != 0; }
  uint16_t GetSupportedBands() const { return ByteView(block_, sizeof(block_)).U16(154); }
  uint32_t GetVersion() const { return Word(128); }
  uint32_t GetIRAMEnd() const { return Word(132); }
  uint32_t GetAppStart() const { return Word(136); }
  uint32_t GetAPIChecksum() const { return Word(140); }
  uint32_t GetJumpTableLow() const { return Word(144); }
  uint32_t GetJumpTableHigh() const { return Word(148); }
  /// Entries of the HWV table that lie inside the loaded record (the count
  /// field is believed only that far); -1 when not valid or below 3.2.
  int32_t GetHWVCount() const;
  /// Entry i (4 bytes: class id, flags, minimum, maximum), or null.
  const uint8_t* GetHWVEntry(int32_t index) const;
  uint32_t GetKernelMetricsAddress() const { return Word(168); }
  /// The companion-binary word from 3.4 when valid, else 0xFFFFFFFF (-1).
  uint32_t GetCompanionBinary() const { return valid_ && From(0x00030004) ? Word(172) : 0xFFFFFFFFu; }
  /// The package version text from 3.6 when it lies terminated inside the record, else null.
  const char* GetPackageVersion() const;
  uint32_t GetFSCodeVersion() const { return From(0x00030006) ? Word(184) : 0xFFFFFFFFu; }
  uint32_t HasSVNumber() const { return Word(192); }
  uint32_t GetFATCodeVersion() const { return From(0x00030007) ? Word(196) : 0; }
  uint32_t GetRadioCode() const { return From(0x00030009) ? Word(200) : 0; }
  uint32_t GetOSAPIVersion() const { return From(0x0003000A) ? Word(204) : 0; }
  uint32_t GetLDRBlocks() const { return Word(208); }
  uint32_t GetSTPProtocolVersion() const { return From(0x0003000C) ? Word(212) : 0; }
  uint32_t GetDspRom2Address() const { return Word(216); }
  uint32_t GetDspRom2Size() const { return Word(220); }
  uint32_t GetOSExtendedAddress() const { return From(0x0003000E) ? Word(224) : 0; }
  uint32_t GetCodeSignatureTableAddress() const { return From(0x00030011) ? Word(240) : 0; }
  const App& GetApp() const { return app_; }
  uint32_t GetAppVersion() const;
  uint32_t GetAppFSVersion() const;
  uint32_t GetAppFSSize() const;

  /// The first version-table entry of `kind`; false below 3.15 or when none.
  bool FindVersionEntry(uint32_t kind, uint32_t* value, uint8_t* layout) const;
  /// 0 when the file system suits this OS, 78 (App FS) or 79 (OS FS) when not.
  [[nodiscard]] ResultCode CheckFileSystemCompatibility(const FileSystemVersionSource& fs) const;
  /// The report: level 0 the version line, 1 a short report, 2 everything.
  /// `classNames` names the HWV classes: the class table by default,
  /// blank names when null.
  void Print(Notifier* notifier, int32_t level, bool dyrStyle, const char* title,
             HWVClassNamer classNames = GetHWVClassName) const;

  const uint8_t* GetKernelBlock() const { return kernel_; }

 private:
  uint32_t Word(uint32_t offset) const { return ByteView(block_, sizeof(block_)).U32(offset); }
  uint32_t KernelWord(uint32_t offset) const { return ByteView(kernel_, sizeof(kernel_)).U32(offset); }
  const char* Text(uint32_t offset) const { return reinterpret_cast<const char*>(block_ + offset); }
  bool From(uint32_t version) const { return GetMetricsVersion() >= version; }
  int32_t HardwareIDByte(int n) const {
    return valid_ ? static_cast<int32_t>((GetHardwareID() >> (8 * n)) & 0xFF) : -1;
  }
  bool AppLinked() const { return GetAppStart() != 0 && app_.IsValid(); }
  /// The loaded part of the record: what tables inside it may use.
  ByteView Loaded() const { return ByteView(block_, loaded_); }
  void PrintKernel(Notifier* n, int32_t level) const;

  uint8_t block_[kOSMetricsSize] = {};
  uint32_t loaded_ = 0;  // bytes of block_ taken from the record
  uint8_t kernel_[kKernelMetricsSize] = {};
  App app_;
  uint8_t svNumber_ = 255;
  bool valid_ = false;
  bool present_ = false;
};

/// 1 when the OS is of the model that ships a companion binary and names one.
int32_t HasCompanionBinary(const OS& os);
/// Points `out` at the companion binary inside `buffer`; 4 when its offset
/// lies beyond the buffer.
[[nodiscard]] ResultCode GetCompanionBinaryData(const uint8_t* buffer, uint32_t length, const OS& os,
                                                const uint8_t** out);

}  // namespace VTX_PXK
