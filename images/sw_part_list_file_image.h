#pragma once
#include <cstdint>

#include "core/file_image.h"
#include "core/notifier.h"
#include "core/result_code.h"

namespace VTX_PXK {

class MemoryMap;

constexpr uint32_t kSwPartListMagic = 0xF81A91C2;
constexpr uint32_t kSwPartListNewSize = 856;
constexpr uint32_t kSwPartListMaxSize = 8192;
constexpr uint32_t kSwPartListMaxParts = 16;
constexpr uint32_t kSwPartNameSize = 16;
/// The count and the 16 names, as they travel to an OS NV region.
constexpr uint32_t kSwPartListNamesSize = 260;

/// The software part list: a record of up to 16 part names, written to the
/// password region (whole) or to the first OS NV region (count and names).
class SwPartListFileImage : public FileImage {
 public:
  SwPartListFileImage() {}
  ~SwPartListFileImage() override {}

  [[nodiscard]] ResultCode Validate();
  [[nodiscard]] ResultCode LoadImageFileQuiet(const char* path);
  /// Takes at most the first 8192 bytes.
  [[nodiscard]] ResultCode LoadImageBuffer(const uint8_t* data, uint64_t length);
  /// An empty 856-byte record.
  [[nodiscard]] ResultCode CreateNew();
  void ClearParts();

  uint32_t GetCount() const;
  /// Entry `index` (16 bytes, terminated only when shorter), or null.
  const char* GetPart(int32_t index) const;
  bool AddPart(const char* name);
  [[nodiscard]] ResultCode RemovePart(int32_t index);
  void Print(Notifier* notifier, int32_t level) const;

  using FileImage::SetRegionsFromMap;
  /// Needs a MemoryMap; 4 for any other map.
  [[nodiscard]] ResultCode SetRegionsFromMap(const FlashRegionMap* map) override;
  [[nodiscard]] ResultCode SetRegionsFromMap(const MemoryMap& map);
  /// The bytes region `index` carries: kind 0 writes the record into
  /// `target` at `offset`; kind 1 copies the count and names into `buffer`
  /// (at least 260 bytes by `*length`) and sets `*length`.
  [[nodiscard]] ResultCode GetRegionData(int32_t index, FileImage* target, uint64_t offset, uint8_t* buffer,
                                         uint32_t* length);

 private:
  uint8_t* Record() const;
  uint8_t* Entry(uint32_t index) const;

  uint32_t regionKind_[2] = {0xFFFFFFFF, 0xFFFFFFFF};
  bool hasRecord_ = false;
};

}  // namespace VTX_PXK
