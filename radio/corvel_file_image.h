#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/file_image.h"
#include "core/memory_region.h"
#include "core/notifier.h"
#include "core/result_code.h"
#include "device/corvel.h"
#include "radio/corvel_file_input.h"

namespace VTX_PXK {

/// Flash chip types of the configuration record.
constexpr uint32_t kCorvelFlashChip4MB = 1;
constexpr uint32_t kCorvelFlashChip8MB = 2;

/// Flash region types of the configuration record.
enum CorvelRegionType : uint32_t {
  kCorvelRegionCode = 1,
  kCorvelRegionCodeplugs = 2,
  kCorvelRegionCsd = 3,
  kCorvelRegionGrelling = 4
};

/// One flash region of a flash file's configuration.
struct CorvelFlashRegion {
  uint32_t start;
  uint32_t length;
  uint32_t type;
};

/// A block that Save writes after the file header: {type, length} and
/// length - 8 payload bytes. A list of them ends with an entry of type 255.
struct CorvelFileBlock {
  uint32_t type;
  uint32_t length;
  const uint8_t* payload;
};

/// The radio's flash sectors: 8 KiB sectors 0 to 7 below 0x10000, 64 KiB
/// sectors from 8 on (bits 16 to 23 of the address + 7).
uint32_t CorvelFlashSectorOfAddress(uint32_t address);
uint32_t CorvelFlashSectorSize(uint32_t sector);
/// "CODE", "CODEPLUGS", "CSD", "GRELLING"; "UNKNOWN" for other types.
const char* CorvelRegionTypeName(uint32_t type);
/// "FLASH_4MB_8x8KB_63x64KB" for chip type 1, "FLASH_8MB_8x8KB_127x64KB" otherwise.
const char* CorvelFlashChipName(uint32_t chipType);

/// A secondary-processor flash file: the data blocks programmed into the
/// radio's flash with their addresses, the code version, an optional Dobbet
/// script (stored scrambled) and the configuration that names the platforms,
/// the flash chip and the flash regions. Reads the format, writes it back and
/// builds it from Motorola S-records and a text configuration.
class CorvelFileImage : public CorvelFlashFile {
 public:
  static constexpr uint32_t kMagic = 0x3BC3D828u;
  static constexpr uint32_t kMagicAlternative = 0x2AB2C717u;
  static constexpr uint32_t kMetricsVersion = 0x01010101u;
  static constexpr uint32_t kMaxPlatforms = 16;
  static constexpr uint32_t kMaxRegions = 16;
  static constexpr uint32_t kDigestSize = 20;

  CorvelFileImage();
  ~CorvelFileImage() override;
  CorvelFileImage(const CorvelFileImage&) = delete;
  CorvelFileImage& operator=(const CorvelFileImage&) = delete;

  [[nodiscard]] ResultCode LoadFromFile(const char* path);
  [[nodiscard]] ResultCode LoadFromMemory(const uint8_t* buffer, uint64_t size) override;
  [[nodiscard]] ResultCode Parse(CorvelFileInput* input);

  uint32_t GetBlockCount() const override { return static_cast<uint32_t>(blocks_.size()); }
  /// Block i (one region {flash address, byte count} and its bytes) or null.
  FileImage* GetBlock(uint32_t i) const override;
  /// The region of block i; an empty region and 4 when out of range.
  [[nodiscard]] ResultCode GetBlockRegion(MemoryRegion* out, uint32_t i) const override;
  uint32_t GetCodeVersion() const { return codeVersion_; }
  /// The descrambled script and its length in bytes; 2 for a null pointer.
  /// The text is null when the file has no script.
  [[nodiscard]] ResultCode GetScript(const char** text, uint32_t* length) const override;
  /// Copies the platform ids when `*count` is large enough (returns 0);
  /// otherwise sets `*count` to 0 and returns the platform count.
  uint32_t GetSupportedPlatforms(uint32_t* count, uint32_t* platforms) const override;
  /// Start of the first GRELLING region; 0 when none.
  uint32_t GetGrellingRegionStart() const override;
  /// SHA-1 of the data block at the first CODE region's start (address 0
  /// without a CODE region); all zero when no block starts there.
  [[nodiscard]] ResultCode GetCodeDigest(uint8_t digest[kDigestSize]) const override;
  [[nodiscard]] ResultCode WriteDigestFile(const char* path) const;
  char* GetCodeVersionString(char* buffer, uint32_t size) const;
  char* GetGrellingVersion(char* buffer, uint32_t size) const;
  void Print(Notifier* notifier, int32_t detail) const;

  [[nodiscard]] ResultCode Save(FILE* stream, const CorvelFileBlock* extraBlocks) const;
  [[nodiscard]] ResultCode ImportS19(FILE* records, uint32_t defaultPlatform, FILE* config, Notifier* notifier);
  [[nodiscard]] ResultCode ParseConfigText(FILE* config, uint32_t defaultPlatform, Notifier* notifier);
  [[nodiscard]] ResultCode WriteFlashBinary(const char* path, bool swapBytes) const;
  [[nodiscard]] static ResultCode ComputeDumpDigest(uint8_t digest[kDigestSize], const uint8_t* dump, uint64_t size);

  uint32_t GetMetricsVersion() const { return metricsVersion_; }
  uint32_t GetPlatformCount() const { return static_cast<uint32_t>(platforms_.size()); }
  uint32_t GetPlatform(uint32_t i) const { return i < platforms_.size() ? platforms_[i] : 0; }
  uint32_t GetRegionCount() const { return static_cast<uint32_t>(regions_.size()); }
  const CorvelFlashRegion* GetRegion(uint32_t i) const { return i < regions_.size() ? &regions_[i] : nullptr; }
  uint32_t GetFlashChipType() const { return flashChipType_; }

 private:
  void ClearBlocks() { blocks_.clear(); }
  void ClearConfiguration();
  void SetDefaultLayout();
  [[nodiscard]] ResultCode ParseConfigRecord(const uint8_t* record, uint32_t length);
  [[nodiscard]] ResultCode AddBlock(uint32_t address, const uint8_t* bytes, uint32_t count,
                                    std::unique_ptr<FileImage>* out);
  [[nodiscard]] ResultCode PlaceRecord(uint32_t address, const uint8_t* bytes, uint32_t count);
  /// The byte at a flash address from the block that holds it.
  bool ByteAt(uint32_t address, uint8_t* out) const;
  uint32_t BigEndianAt(uint32_t address) const;
  const FileImage* BlockStartingAt(uint32_t address) const;

  std::vector<std::unique_ptr<FileImage>> blocks_;
  uint32_t codeVersion_ = 0;
  std::vector<char> script_;  // descrambled, NUL appended; empty when none
  uint32_t scriptLength_ = 0;
  uint32_t metricsVersion_ = 0;
  std::vector<uint32_t> platforms_;
  std::vector<CorvelFlashRegion> regions_;
  uint32_t flashChipType_ = 0;
};

}  // namespace VTX_PXK
