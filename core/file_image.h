#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/checked_windows.h"
#include "core/file_image_encryption.h"
#include "core/flash_region_map.h"
#include "core/hardware_version_source.h"
#include "core/memory_region.h"
#include "core/notifier.h"
#include "core/output_file_mode.h"
#include "core/result_code.h"
#include "core/sector_size_source.h"
#include "core/shared_input_file.h"

namespace VTX_PXK {

struct NandGeometry;

/// Bytes moved per step when an image is loaded from a stream (30 MiB).
constexpr uint32_t kFileImageTransferChunk = 31457280;

/// The base of every image: bytes held in own memory, in caller memory or in
/// a backing data file, a 64-bit size, the regions that place the bytes in
/// flash, an optional unit size, a fill byte and a valid flag.
/// Whether SetSize allocates the image's memory for the new size
/// (kAllocate) or frees what it held (kRelease).
enum class DataStorage : bool { kRelease = false, kAllocate = true };

/// Whether a load sizes the image to the bytes it reads (kFitFile) or keeps
/// the image's size (kKeep).
enum class ImageSize : bool { kKeep = false, kFitFile = true };

/// Whether an image loaded from a caller's buffer copies its bytes (kCopy)
/// or holds the buffer itself, which must then outlive the image (kAdopt).
enum class BufferUse : bool { kCopy = false, kAdopt = true };

class FileImage : public FileImageEncryption {
 public:
  FileImage();
  ~FileImage() override;

  // Saving as NAND pages with spare areas.
  [[nodiscard]] virtual ResultCode SaveFileWithSpareBytes(const char* path, OutputFileMode mode,
                                                          const HardwareVersionSource* hwv, Notifier* notifier);
  [[nodiscard]] virtual ResultCode SaveBufferWithSpareBytes(const char* path, const uint8_t* data, uint64_t size,
                                                            OutputFileMode mode, const HardwareVersionSource* hwv,
                                                            Notifier* notifier);
  // Loading.
  [[nodiscard]] virtual ResultCode LoadFile(const char* path, Notifier* notifier, ImageSize sizing, uint64_t fileOffset,
                                            uint64_t imageOffset);
  [[nodiscard]] virtual ResultCode LoadStream(FILE* file, Notifier* notifier, ImageSize sizing, uint64_t fileOffset,
                                              uint64_t imageOffset);
  [[nodiscard]] virtual ResultCode LoadFileQuiet(const char* path, ImageSize sizing, uint64_t fileOffset,
                                                 uint64_t imageOffset);
  [[nodiscard]] virtual ResultCode LoadStreamQuiet(FILE* file, ImageSize sizing, uint64_t fileOffset,
                                                   uint64_t imageOffset);
  // Saving plainly, or as the encrypted-dump container when encrypted.
  [[nodiscard]] virtual ResultCode SaveFile(const char* path, OutputFileMode mode);
  [[nodiscard]] virtual ResultCode WriteStream(FILE* file);
  [[nodiscard]] virtual ResultCode WriteHashFile(const char* path);
  [[nodiscard]] virtual ResultCode SetRegionsFromMap(const FlashRegionMap* map);
  virtual FILE* GetDataFileHandle() { return dataFile_; }
  virtual const std::string& GetDataFileName() const { return dataFileName_; }
  virtual bool IsDataFileEnabled() const { return dataFileEnabled_; }
  virtual uint64_t GetSize() const { return size_; }
  virtual uint8_t* GetData() { return data_; }
  virtual bool IsHardwareMismatch(uint32_t /*hardwareId*/) { return false; }

  // Storage.
  [[nodiscard]] ResultCode SetSize(uint64_t size, DataStorage storage);
  [[nodiscard]] ResultCode Allocate();
  void FreeData();
  /// Keeps the bytes in a backing data file, created with mkstemp in the
  /// temporary directory when storage is made. 2 when already enabled.
  [[nodiscard]] ResultCode EnableDataFile();
  void DisableDataFile();
  [[nodiscard]] ResultCode SetExternalBuffer(uint8_t* buffer);
  /// Makes the image's bytes the `size` bytes at `offset` of an open input
  /// file, read where they lie when they are needed (GetData is then null);
  /// 4 when they do not lie inside the file. The image becomes valid.
  [[nodiscard]] ResultCode SetFileRegion(std::shared_ptr<SharedInputFile> file, uint64_t offset, uint64_t size);
  /// Presents the same file region as `from` (4 when `from` has none).
  [[nodiscard]] ResultCode ShareFileRegion(const FileImage& from);
  bool IsFileRegion() const { return region_ != nullptr; }
  /// Where the file region starts in its file.
  uint64_t GetFileRegionOffset() const { return regionOffset_; }
  /// The CRCs the file region's bytes had when they were checked (complete,
  /// of the region's size; 2 otherwise): every later read of the region is
  /// held to them. Cleared when the image takes other bytes.
  [[nodiscard]] ResultCode SetCheckedWindows(std::shared_ptr<const CheckedWindows> windows);
  /// Those CRCs; null when the region has none.
  const CheckedWindows* GetCheckedWindows() const { return checked_.get(); }
  /// Copies `length` bytes from `offset` of the image, wherever they are
  /// held, into `out`: 2 outside the image or without bytes, 19 when the
  /// file they lie in cannot be read, 16 when a checked file region's bytes
  /// are no longer those checked (another program changed the file).
  [[nodiscard]] ResultCode ReadBytes(uint64_t offset, uint64_t length, uint8_t* out);
  [[nodiscard]] ResultCode Fill(uint8_t value);
  [[nodiscard]] ResultCode ZeroFill() { return Fill(0); }
  [[nodiscard]] ResultCode FillBlank() { return Fill(fillByte_); }
  [[nodiscard]] ResultCode WriteData(uint64_t offset, uint64_t length, const uint8_t* bytes);
  void Truncate(uint64_t newSize);
  bool IsBlank();

  bool IsValid() const { return valid_; }
  bool IsEncrypted() const { return encrypted_; }
  void SetEncrypted(bool encrypted) { encrypted_ = encrypted; }
  uint32_t GetUnitSize() const { return unitSize_; }
  uint8_t GetFillByte() const { return fillByte_; }
  void SetFillByte(uint8_t value) { fillByte_ = value; }
  void SetInterleavedSpare(bool interleaved) { interleavedSpare_ = interleaved; }
  bool UsesUnits() const;

  // Regions.
  [[nodiscard]] ResultCode SetNumRegions(uint32_t n);
  uint32_t GetNumRegions() const { return static_cast<uint32_t>(regions_.size()); }
  [[nodiscard]] ResultCode GetRegion(uint32_t n, MemoryRegion* out) const;
  [[nodiscard]] ResultCode SetRegion(uint32_t n, const MemoryRegion& in);
  bool IsRegionValid(uint32_t n) const;
  uint32_t GetRegionLength(uint32_t n) const;
  [[nodiscard]] ResultCode SetRegionLength(uint32_t n, uint32_t length);
  /// The bytes of region n: they follow those of the regions before it.
  uint8_t* GetRegionData(uint32_t n);
  /// Where the bytes of region n start in the image; false when out of range.
  bool GetRegionOffset(uint32_t n, uint64_t* offset) const;
  void SetUnitSize(uint32_t bytes);
  bool IsRegionStartAligned(uint32_t n, uint32_t bytes) const;
  bool IsRegionEndAligned(uint32_t n, uint32_t bytes) const;
  bool IsRegionStartSectorAligned(uint32_t n, const SectorSizeSource* map) const;
  bool IsRegionEndSectorAligned(uint32_t n, const SectorSizeSource* map) const;
  [[nodiscard]] ResultCode CheckCommandRanges(const FlashRegionMap* map, char* text, size_t textSize,
                                              bool ignoreSecure) const;
  [[nodiscard]] ResultCode CheckSecureCommandRanges(const FlashRegionMap* map, char* text, size_t textSize) const;

 protected:
  void SetValid(bool valid) { valid_ = valid; }
  /// The start of a parse of the caller's bytes or, when `*data` is null, of
  /// the image's own: marks the image invalid, points `*data` and `*size` at
  /// the own bytes in that case and sets `*own`. kFileNotValid when the image
  /// holds no bytes or fewer than `minOwnSize`.
  [[nodiscard]] ResultCode StartParse(const uint8_t** data, uint64_t* size, uint64_t minOwnSize, bool* own);
  /// Sizes the image to the `size` bytes at `data` and holds them as `use`
  /// says. kInternalError when no memory could be had for a copy
  /// (kFileNotValid when there are no bytes).
  [[nodiscard]] ResultCode TakeBuffer(const uint8_t* data, uint64_t size, BufferUse use);
  /// Makes storage for the size without filling it, for a caller that
  /// writes every byte at once.
  [[nodiscard]] ResultCode MakeStorageUnfilled() { return MakeStorage(false); }

 private:
  [[nodiscard]] ResultCode MakeStorage(bool fill);
  /// Sets the `size_` bytes in memory to `value` a piece at a time; 1 when
  /// the abort comes first.
  [[nodiscard]] ResultCode FillMemory(uint8_t value);
  [[nodiscard]] ResultCode ReadCheckedRegion(uint64_t offset, uint64_t length, uint8_t* out);
  [[nodiscard]] ResultCode FillDataFile(uint8_t value, uint64_t from);
  [[nodiscard]] ResultCode CheckPlainSave() const;
  [[nodiscard]] ResultCode CopyDataFile(FILE* out);
  [[nodiscard]] ResultCode WritePageWithSpare(const uint8_t* page, const uint8_t* spare, const NandGeometry& row,
                                              FILE* file);
  [[nodiscard]] ResultCode WriteSpareDump(FILE* file, const uint8_t* data, uint64_t size, const NandGeometry& row,
                                          bool split, uint64_t* pagesWritten);

  uint8_t* data_ = nullptr;
  bool external_ = false;
  uint64_t size_ = 0;
  std::vector<MemoryRegion> regions_;
  uint32_t unitSize_ = 0;
  bool interleavedSpare_ = false;
  uint8_t fillByte_ = 0xFF;
  std::shared_ptr<SharedInputFile> region_;
  uint64_t regionOffset_ = 0;
  std::shared_ptr<const CheckedWindows> checked_;
  FILE* dataFile_ = nullptr;
  bool dataFileEnabled_ = false;
  std::string dataFileName_;
  bool encrypted_ = false;
  bool valid_ = false;
};

}  // namespace VTX_PXK
