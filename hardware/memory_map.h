#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/flash_kind.h"
#include "core/flash_region_map.h"
#include "core/memory_region.h"
#include "core/notifier.h"
#include "core/result_code.h"
#include "hardware/dram_info.h"
#include "hardware/memory_config_table.h"

namespace VTX_PXK {

class Bootrom;
class HardwareSpecifics;
class OS;

constexpr uint32_t kFlashConfigSlots = 8;
constexpr uint32_t kFlashConfigSlotSize = 188;
constexpr uint32_t kFlashConfigSize = kFlashConfigSlots * kFlashConfigSlotSize;  ///< 1504
/// eMMC slot: partition records from offset 44, 20 bytes each, before word B at 184.
constexpr uint32_t kEMMCPartitionOffset = 44;
constexpr uint32_t kEMMCPartitionSize = 20;
constexpr uint32_t kEMMCMaxPartitions = (184 - kEMMCPartitionOffset) / kEMMCPartitionSize;  ///< 7
/// Partition size word of a partition the device could not read.
constexpr uint32_t kEMMCSizeUnreadable = 0xFFFFFFFFu;

/// Rule of data/model_rules naming the device models whose bootrom region
/// on flash 0x7E300001 is 0x8000 bytes long; see data/README.md.
extern const char kShortBootromRegionRule[];

/// The device's flash layout in one of three kinds (NOR chips, NAND, eMMC),
/// built from the flash configuration record, the MCT and the OS range. It
/// answers regions by MCT entry type, sector sizes, file-system partitions
/// and whether a command may touch an address range.
class MemoryMap : public FlashRegionMap, public ImageRegionSource, public FileSystemLayout, public DeviceRegionSource {
 public:
  /// `specifics` (not owned, may be null) chooses the RAM loader and knows
  /// its allowed RAM ranges.
  explicit MemoryMap(HardwareSpecifics* specifics);
  ~MemoryMap() override {}
  MemoryMap(const MemoryMap&) = default;
  MemoryMap& operator=(const MemoryMap&) = default;

  // Set-up.
  [[nodiscard]] ResultCode InitFromBootrom(const Bootrom& bootrom, bool useMCT);
  /// A record of `length` bytes (bytes past it count as zero); null: false.
  bool SetFlashConfig(const void* record, uint32_t length = kFlashConfigSize);
  [[nodiscard]] ResultCode LoadMCT(const void* blob, uint32_t size, uint32_t hardwareId, const void* config,
                                   uint32_t configLength = kFlashConfigSize);
  [[nodiscard]] ResultCode SetOSMetrics(const OS& os);
  void SetAltSectorLayout(bool alt) { altLayout_ = alt; }
  bool GetAltSectorLayout() const { return altLayout_; }
  void SetDRAMInfo(const void* record, uint32_t length = DRAMInfo::kSize) { dram_.Set(record, length); }
  const DRAMInfo& GetDRAMInfo() const { return dram_; }
  const MemoryConfigTable& GetMCT() const { return mct_; }
  HardwareSpecifics* GetHardwareSpecifics() const { return specifics_; }
  bool IsSecure() const { return secure_; }

  // Flash queries.
  bool IsFlashConfigured() const override;
  /// The flash configuration record (slot 0 first), or null when not configured.
  const uint8_t* GetFlashConfig() const;
  /// Copies the whole record out.
  void CopyFlashConfig(uint8_t out[kFlashConfigSize]) const;
  bool IsNAND() const override { return nand_; }
  bool IsEMMC() const { return SlotWord(0, 0) == kFlashKindEMMC; }
  /// The flash kind of the configured record (kFlashKindNOR when none is configured).
  uint32_t GetFlashConfigType() const { return IsFlashConfigured() ? SlotWord(0, 0) : kFlashKindNOR; }
  uint32_t GetFlashChipSlotCount() const override { return slotCount_; }
  uint32_t GetFlashChipCount() const;
  uint64_t GetTotalFlashSize() const;
  [[nodiscard]] ResultCode GetFlashChipAddress(uint32_t n, uint64_t* address) const;
  [[nodiscard]] ResultCode GetFlashChipEnd(uint32_t n, uint64_t* end) const;
  [[nodiscard]] ResultCode GetFlashChipKey(uint32_t n, uint8_t* chip, uint8_t* sub) const;
  [[nodiscard]] ResultCode FindFlashChipByAddress(uint64_t address, uint32_t* flashId) const;
  /// NAND mode: 0 with attribute 0. `address` all ones: the chip's start.
  [[nodiscard]] ResultCode GetFlashChipAttribute(uint32_t n, uint64_t address, uint32_t* attribute) const;
  uint64_t GetFlashChipSize(uint8_t chip, uint8_t sub) const;
  [[nodiscard]] ResultCode GetFlashRegion(uint32_t n, MemoryRegion* region) const override;
  uint32_t GetFlashRegionCount() const;
  bool TranslateAddress(uint8_t chip, uint8_t sub, uint32_t* start, uint32_t* end) const;
  uint32_t ToChipOffset(uint32_t address) const;
  uint32_t GetSectorSize(uint32_t address) const override;
  // The map is each of the narrower sources the images ask for.
  const ImageRegionSource* GetImageRegionSource() const override { return this; }
  const FileSystemLayout* GetFileSystemLayout() const override { return this; }
  const DeviceRegionSource* GetDeviceRegionSource() const override { return this; }
  uint32_t AlignToSector(uint32_t address) const;
  uint32_t GetBlockSize() const { return blockSize_; }
  uint32_t GetBlockCount() const { return blockCount_; }
  uint32_t GetPageSize() const { return pageSize_; }
  uint32_t GetFlashID() const { return flashId_; }

  // Region getters.
  [[nodiscard]] ResultCode GetOSRegion(MemoryRegion* region) const override;
  [[nodiscard]] ResultCode GetDSPOSRegion(MemoryRegion* region) const override;
  [[nodiscard]] ResultCode GetOSExtendedRegion(MemoryRegion* region) const override;
  [[nodiscard]] ResultCode GetOSExtendedNANDRegion(MemoryRegion* region) const;
  [[nodiscard]] ResultCode GetInstallerRegion(MemoryRegion* region) const;
  [[nodiscard]] ResultCode GetOSNVRegion(int32_t n, MemoryRegion* region) const override;
  [[nodiscard]] ResultCode GetQCNVRegion(MemoryRegion* region) const override;
  [[nodiscard]] ResultCode GetFATFSRegion(MemoryRegion* region) const;
  [[nodiscard]] ResultCode GetRadioFixedRegion(MemoryRegion* region) const;
  [[nodiscard]] ResultCode GetUMPRegion(MemoryRegion* region) const;
  [[nodiscard]] ResultCode GetDYRRegion(int32_t index, MemoryRegion* region) const;
  [[nodiscard]] ResultCode GetPasswordRegion(MemoryRegion* region) const override;
  [[nodiscard]] ResultCode GetBootromRegion(MemoryRegion* region, uint32_t hardwareId) const override;
  [[nodiscard]] ResultCode GetHWVRegion(MemoryRegion* region) const;
  [[nodiscard]] ResultCode GetMBRRegion(MemoryRegion* region) const;
  [[nodiscard]] ResultCode GetSecondaryBootromRegion(MemoryRegion* region) const;

  // File-system partitions.
  uint32_t GetFSPartitionCount() const override;
  [[nodiscard]] ResultCode GetFSPartitionStart(uint32_t n, uint32_t* start) const;
  [[nodiscard]] ResultCode GetFSPartitionEnd(uint32_t n, uint32_t* end) const;
  [[nodiscard]] ResultCode GetFSPartitionRegion(int32_t n, MemoryRegion* region) const override;
  uint32_t GetFSAlignment() const override;
  /// The file-system partitions' length in flash sectors.
  uint64_t GetTotalFSSize() const;
  /// The file-system partitions' length in bytes.
  uint64_t GetTotalFSBytes() const;
  bool HasOnlyFixedFS() const override;
  /// True when the device OS was present when the map last took OS metrics.
  bool HasOSRange() const { return osRangeSet_; }
  [[nodiscard]] ResultCode IsOSDynamic(bool* dynamic) const;

  // UMP and eMMC partitions.
  bool HasUMPPartition() const;
  [[nodiscard]] ResultCode GetUMPSize(uint64_t* size) const;
  [[nodiscard]] ResultCode GetMMCPartitionForAddress(uint32_t address, uint32_t* offset, uint32_t* partition) const;
  /// Partition records of the eMMC slot that fit in it (count clamped).
  uint32_t GetEMMCPartitionCount() const;
  /// The size in KB (0 absent, kEMMCSizeUnreadable) of the eMMC partition
  /// whose record carries this index (0 Boot0, 1 Boot1, 2-5 GP0-GP3, 6 User);
  /// false when the slot is not eMMC or has no such record.
  bool GetEMMCPartitionSizeKB(uint32_t index, uint32_t* sizeKB) const;

  // Checks.
  [[nodiscard]] ResultCode CheckRegion(const MemoryRegion& region) const;
  [[nodiscard]] ResultCode CheckCommandRange(const MemoryRegion& region, char* text, size_t textSize,
                                             bool ignoreSecure) const override;
  [[nodiscard]] ResultCode CheckSecureCommandRange(const MemoryRegion& region, char* text,
                                                   size_t textSize) const override;
  /// 0 when one flash region holds `region`; otherwise the command-range
  /// line with the allowed flash regions and 4 (the range test of
  /// CheckCommandRange on an open device, without the alignment test).
  [[nodiscard]] ResultCode CheckFlashRange(const MemoryRegion& region, char* text, size_t textSize) const;
  /// The range a write of `bytes` from `start` covers: blocks from block
  /// `start` on a NAND map, bytes otherwise; its end stops at 0xFFFFFFFF.
  MemoryRegion GetWriteRegion(uint32_t start, uint64_t bytes) const;
  [[nodiscard]] ResultCode CheckRamCommandRange(const MemoryRegion& region, char* text, size_t textSize) const;

  // Reports.
  void Print(Notifier* notifier, int32_t level, const char* mctLabel) const;
  /// The eMMC register report of a device-information record of `length`
  /// bytes (at least 400); nothing unless slot 0 is eMMC.
  void PrintEMMCRegisters(const void* record, uint32_t length, Notifier* notifier) const;

 private:
  uint32_t SlotWord(uint32_t slot, uint32_t offset) const;
  void PutSlotWord(uint32_t slot, uint32_t offset, uint32_t value);
  void EmptySlot(uint32_t slot);
  /// The n-th entry of `type`, or null.
  const uint8_t* NthEntry(int32_t type, uint32_t n) const;
  /// The n-th chip entry of the current kind (NAND entries in NAND mode).
  const uint8_t* NthChipEntry(uint32_t n) const;
  [[nodiscard]] ResultCode RangeOf(int32_t type, MemoryRegion* region) const;
  void CutMappings(uint64_t* start, uint64_t* end, bool endFirst) const;
  /// One file-system partition's entry and whether it is the dynamic one.
  const uint8_t* FSPartitionEntry(uint32_t n, bool* dynamic) const;
  /// The sum of `length` over the file-system partitions.
  template <typename Length>
  uint64_t SumFSPartitions(Length length) const;
  void PrintPartitions(Notifier* notifier) const;

  bool configured_ = false;
  bool secure_ = false;
  bool altLayout_ = false;
  uint32_t osEnd_ = 0;
  uint32_t osStart_ = 0;
  bool osRangeSet_ = false;
  uint8_t slots_[kFlashConfigSize];
  uint32_t slotCount_ = 0;
  HardwareSpecifics* specifics_;
  bool nand_ = false;
  uint32_t flashId_ = 0;
  uint32_t blockSize_ = 0;
  uint32_t blockCount_ = 0;
  uint32_t pageSize_ = 0;
  uint32_t nandExtra_ = 0;
  uint8_t cid_[16] = {};
  uint32_t dateWord_ = 0;
  uint32_t wordB_ = 0;
  DRAMInfo dram_;
  MemoryConfigTable mct_;
};

}  // namespace VTX_PXK
