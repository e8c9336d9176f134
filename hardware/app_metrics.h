#pragma once
#include <cstdint>

#include "core/byte_view.h"
#include "core/notifier.h"
#include "core/result_code.h"
#include "hardware/mapping.h"

namespace VTX_PXK {

constexpr uint32_t kAppMetricsSize = 112;

/// The metrics record of an application linked into an OS: its memory map,
/// build, version and the AppFS it expects; fields appear with the version.
class App {
 public:
  App() {}
  virtual ~App() {}
  App(const App&) = default;
  App& operator=(const App&) = default;

  /// Loads min(length, 112) bytes of `block` (length -1: the record's own
  /// length field; never more than the view holds). A version word of 0
  /// clears. With a mapping, the address fields name words inside `image`,
  /// which replace them; an address outside the image refuses the record.
  /// False for an empty block, a length of 0 or a refused record, which
  /// leaves the previous record in place.
  bool Load(ByteView block, int64_t length, const Mapping* mapping = nullptr, ByteView image = ByteView());
  /// Loads with the record's own length field and no mapping.
  bool LoadBlock(ByteView block);
  void Clear();
  bool IsValid() const { return valid_; }
  /// 11 when the major metrics version is above 1.
  [[nodiscard]] ResultCode CheckMetricsVersion() const;

  uint32_t GetMetricsVersion() const { return Word(0); }
  uint32_t GetMemoryMapStart() const { return Word(8); }
  uint32_t GetMemoryMapEnd() const { return Word(12); }
  uint32_t GetRAMMapEnd() const { return Word(16); }
  uint32_t GetIRAMMapEnd() const { return Word(20); }
  uint32_t GetCMain() const { return Word(24); }
  uint32_t GetVersion() const { return Word(28); }
  uint32_t GetAPIChecksum() const { return Word(72); }
  uint32_t GetRAMMapStart() const { return Word(76); }
  uint32_t GetIRAMMapStart() const { return Word(80); }
  uint32_t GetJumpTableLow() const { return Word(84); }
  uint32_t GetJumpTableHigh() const { return Word(88); }
  uint32_t GetAppFSVersion() const { return Word(92); }
  uint32_t GetOSAPIVersion() const { return Word(96); }
  uint32_t GetAppType() const { return Word(100); }
  uint32_t GetAppFSSize() const { return Word(104); }
  /// Fixed-width texts (16, 12 and 12 bytes), not always terminated.
  const char* GetBuildUser() const { return Text(32); }
  const char* GetBuildDate() const { return Text(48); }
  const char* GetBuildTime() const { return Text(60); }
  /// The version's display layout: 0 from metrics 1.7, else 109.
  [[nodiscard]] ResultCode GetVersionLayout(uint8_t* layout) const;

  void Print(Notifier* notifier, int32_t level) const;

 private:
  uint32_t Word(uint32_t offset) const { return ByteView(record_, sizeof(record_)).U32(offset); }
  const char* Text(uint32_t offset) const { return reinterpret_cast<const char*>(record_ + offset); }
  bool From(uint32_t version) const { return GetMetricsVersion() >= version; }

  uint8_t record_[kAppMetricsSize] = {};
  bool valid_ = false;
};

}  // namespace VTX_PXK
