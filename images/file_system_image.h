#pragma once
#include <memory>

#include <cstdint>
#include "core/byte_view.h"

#include "core/file_image.h"
#include "core/notifier.h"
#include "core/result_code.h"
#include "images/file_system_header.h"
#include "images/memory_map_fs_layout.h"

namespace VTX_PXK {

struct FileHead;

/// A copy of the device's file-system partitions: equal-sized sectors,
/// preceded in a file by a 40-byte header. Loads, saves, lays itself onto
/// the file-system partitions, re-lays itself for larger sectors, prints.
class FileSystemImage : public FileImage, public FileSystemHeader {
 public:
  FileSystemImage() {}
  ~FileSystemImage() override {}

  /// True when the file's head shows it is not a file-system file: its load would refuse it.
  static bool RulesOut(const FileHead& head);
  [[nodiscard]] ResultCode LoadImageFile(const char* path, Notifier* notifier);
  /// As LoadImageBuffer with a header, over the `size` bytes at `offset` of
  /// an open file: the sectors stay in the file, read where they lie.
  [[nodiscard]] ResultCode LoadImageRegion(std::shared_ptr<SharedInputFile> file, uint64_t offset, uint64_t size);
  [[nodiscard]] ResultCode LoadImageFileQuiet(const char* path);
  /// Loads from memory: with `headerless` the data is bare 0x10000-byte
  /// sectors. With `useCallerMemory` the image lends the caller's bytes
  /// (which must stay alive and writable) instead of copying them.
  [[nodiscard]] ResultCode LoadImageBuffer(const uint8_t* data, uint64_t size, bool headerless, bool useCallerMemory);
  [[nodiscard]] ResultCode SaveImageFile(const char* path);

  /// One region per file-system partition, the image's bytes laid end to end.
  using FileImage::SetRegionsFromMap;
  /// A map that hands out its file-system layout; 4 for any other map.
  [[nodiscard]] ResultCode SetRegionsFromMap(const FlashRegionMap* map) override;
  [[nodiscard]] ResultCode SetRegionsFromMap(const MemoryMap& map) {
    return SetRegionsFromLayout(MemoryMapFSLayout(map));
  }
  [[nodiscard]] ResultCode SetRegionsFromLayout(const FileSystemLayout& layout);
  /// Re-lays this image's sectors into `destination` for the device's
  /// larger file-system sectors (NOR only).
  [[nodiscard]] ResultCode UpgradeSectorSize(const FileSystemLayout& layout, FileSystemImage* destination) const;
  [[nodiscard]] ResultCode UpgradeSectorSize(const MemoryMap& map, FileSystemImage* destination) const {
    return UpgradeSectorSize(MemoryMapFSLayout(map), destination);
  }

  void Print(Notifier* notifier, int32_t level) const;

 private:
  [[nodiscard]] ResultCode FailLoad(ResultCode rc) {
    SetValid(false);
    return rc;
  }
  /// Sets the encrypted flag when the data is an encrypted-dump container.
  void DetectEncryption();
  /// The header of a buffer of `size` bytes starting with `v` into the
  /// fields, and where its sectors start: 0, 10 or 16.
  [[nodiscard]] ResultCode TakeBufferHeader(const ByteView& v, uint64_t size, uint64_t* dataOffset);
  uint64_t PlacedSize() const;
};

}  // namespace VTX_PXK
