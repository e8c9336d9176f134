#pragma once
#include <cstdint>

#include "core/file_image.h"
#include "core/notifier.h"
#include "core/result_code.h"
#include "hardware/bootrom.h"
#include "hardware/mapping.h"

namespace VTX_PXK {

struct FileHead;

class MemoryMap;

/// Marker block at offset 52 of the bootrom proper (or at 32 of the file):
/// the marker, the load address and the address of the metrics record.
constexpr uint32_t kBootromMarker = 0xD7B02D1F;
constexpr uint32_t kBootromMarkerOffset = 52;
constexpr uint32_t kBootromMarkerFallbackOffset = 32;
/// Word at 4 of an image accepted without metrics.
constexpr uint32_t kBootromRawImageWord = 0xE91972B1;
/// The bytes at the start of a half-word-swapped image that are swapped per 16 bits.
constexpr uint32_t kSwappedHeaderSize = 2048;
constexpr uint32_t kBootromMinCapacity = 1024;

/// A bootrom image file: the boot container, the marker block and the
/// metrics record inside it, loaded into an embedded Bootrom; placed in the
/// device's bootrom region; hashed without its device-specific fields.
class BootromFileImage : public virtual FileImage {
 public:
  BootromFileImage();
  ~BootromFileImage() override;

  /// Loads a file and parses its metrics; any failure leaves it not valid.
  [[nodiscard]] ResultCode LoadAndParse(const char* path);
  /// True when the file's first bytes show it is no bootrom image (the parse
  /// would give 16), so that it need not be loaded whole.
  static bool RulesOut(const FileHead& head);
  /// Loads `length` bytes into an image of `capacity` bytes: in the caller's
  /// memory when `useCallerMemory` (its bytes are never changed; a swapped
  /// image is restored in a copy of its own), else in a copy.
  [[nodiscard]] ResultCode LoadFromMemory(uint8_t* buffer, uint32_t length, uint32_t capacity, bool useCallerMemory);
  [[nodiscard]] ResultCode LoadBuffer(uint8_t* buffer, uint32_t length, bool useCallerMemory) {
    return LoadFromMemory(buffer, length, length, useCallerMemory);
  }
  /// 0, or 16 when the image holds no usable metrics (and the codes of the
  /// bootrom's loaders).
  [[nodiscard]] ResultCode ParseMetrics();
  /// Places the image at the device's bootrom region: 86 too large, 5 not placed.
  [[nodiscard]] ResultCode SetRegionsFromMap(const FlashRegionMap* map) override;
  void PrintInfo(Notifier* notifier, int32_t level) const;
  /// The SHA-1 a device computes over its bootrom: the file without the
  /// band-map words and the HWV/MCT area, padded with 0xFF to the bootrom size.
  [[nodiscard]] ResultCode ComputeHash(uint8_t digest[20]);

  const Bootrom& GetBootrom() const { return bootrom_; }
  bool IsSwapped() const { return swapped_ != 0; }
  uint32_t GetPadSize() const { return padSize_; }
  const SimpleShift& GetMapping() const { return mapping_; }

 private:
  /// The container offset and the metrics offset; false when either is missing.
  bool FindMetrics(bool markerAtContainerOnly, uint32_t* container, uint64_t* metrics, bool* markerMissing);

  SimpleShift mapping_;
  uint32_t padSize_ = 0;
  uint32_t swapped_ = 0;
  Bootrom bootrom_;
};

/// True when `bytes` hold an image in the half-word-swapped form (the word at
/// 260 reads 0xB1000000 once the bytes of each 16-bit half are exchanged).
bool IsSwappedBootromImage(const uint8_t* bytes, uint64_t length);

}  // namespace VTX_PXK
