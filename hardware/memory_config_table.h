#pragma once
#include <cstdint>
#include <vector>

#include "core/byte_view.h"
#include "core/notifier.h"
#include "core/result_code.h"

namespace VTX_PXK {

/// Entry types of the memory configuration table; each name is also the
/// entry's keyword in hardware-version files.
enum MCTEntryType : int32_t {
  MCT_ERASED = 0,
  MCT_OS_FIXED = 1,
  MCT_OS_DYNAMIC = 2,
  MCT_FLASH_CHIP = 3,
  MCT_MAPPING = 4,
  MCT_OS_NV = 5,
  MCT_QC_NV = 6,
  MCT_FS_FIXED = 7,
  MCT_FS_DYNAMIC = 8,
  MCT_CRC = 9,
  MCT_PASSWORD = 10,
  MCT_HWV_ENTRY = 11,
  MCT_BRANDING = 12,
  MCT_APPSTORE = 14,
  MCT_BESSART = 15,
  MCT_INSTALLER = 16,
  MCT_DSP_OS = 18,
  MCT_OS_EXTENDED = 19,
  MCT_BSN_REGION = 20,
  MCT_FS_DYNAMIC_MINSTART = 21,
  MCT_FS_FIXED_MINSTART = 22,
  MCT_BOOTROM_START = 23,
  MCT_BOOTROM_NAND = 24,
  MCT_OS_DYNAMIC_NAND = 25,
  MCT_FS_DYNAMIC_NAND = 26,
  MCT_OS_FIXED_NAND = 27,
  MCT_FS_FIXED_NAND = 28,
  MCT_FLASH_CHIP_NAND = 29,
  MCT_OS_NV_NAND = 30,
  MCT_INSTALLER_NAND = 31,
  MCT_EFS_MODEM_PARTITION = 32,
  MCT_EFS_APPS_PARTITION = 33,
  MCT_FAT_FS_NAND = 34,
  MCT_RAM_CHIP = 35,
  MCT_UMP_FIXED_NAND = 36,
  MCT_ENHANCED_NAND = 37,
  MCT_NAND_CFG = 38,
  MCT_FS_NATIVE_NAND = 39,
  MCT_TEST_NAND = 40,
  MCT_BOOTROM_SEC_NAND = 41,
  MCT_BOOTROM_RESERVED = 42,
  MCT_BOOT0_MMC = 43,
  MCT_BOOT1_MMC = 44,
  MCT_GP0_MMC = 45,
  MCT_GP1_MMC = 46,
  MCT_GP2_MMC = 47,
  MCT_GP3_MMC = 48,
  MCT_USR_MMC = 49,
  MCT_HWV_NAND = 50,
  MCT_MFG_NAND = 51,
  MCT_MBR_NAND = 52,
  MCT_OS_DYR = 53,
  MCT_BRANDING_NAND = 54,
  MCT_CAL_WORKING = 55,
  MCT_CAL_BACKUP = 56,
  MCT_DYR = 57,
  MCT_RADIO_FIXED_NAND = 58,
  MCT_OS_EXTENDED_NAND = 59,
  MCT_END = 0xFF,
  MCT_ANY = 256,  ///< lookup pseudo-type matching every entry
};

constexpr uint32_t kMctMagic = 0x92BE564Au;
constexpr uint32_t kMctBuiltVersion = 0x0001001Cu;  ///< version of tables this program builds
constexpr uint32_t kMctHeaderSize = 8;
constexpr uint32_t kMctBuiltinSize = 84;

/// Rules of data/model_rules that choose the built-in table by the hardware
/// id's family (bits 8..15); see data/README.md.
extern const char kMctRuleTableAFamilies[];
extern const char kMctRuleTableAExcluded[];
extern const char kMctRuleTableBFamilies[];

/// The memory configuration table: typed entries that lay out a device's
/// flash, closed by a CRC entry. Holds one verified copy of the blob.
class MemoryConfigTable {
 public:
  MemoryConfigTable() {}
  /// Loads `blob` when given (the result is not kept: validity tells).
  MemoryConfigTable(const void* blob, uint32_t size, uint32_t hardwareId);
  virtual ~MemoryConfigTable() {}
  MemoryConfigTable(const MemoryConfigTable&) = default;
  MemoryConfigTable& operator=(const MemoryConfigTable&) = default;

  /// Replaces the held table by `blob`, or by a built-in table chosen by the
  /// hardware id when the blob is absent, empty or has no magic.
  [[nodiscard]] ResultCode Load(const void* blob, uint32_t size, uint32_t hardwareId);
  void Clear();
  bool IsValid() const { return valid_; }

  /// The next entry of `type` (MCT_ANY: any type) after `previous`, from the
  /// first entry when null; null at the end. Every entry answered lies fully
  /// inside the table, so its bytes can be read through GetEntryView.
  const uint8_t* FindEntry(int32_t type, const uint8_t* previous = nullptr) const;
  uint32_t CountEntries(int32_t type) const;
  uint32_t GetVersion() const;
  /// The word of the first CRC entry; 0 without one or when not valid.
  uint32_t GetCRC() const;
  bool VerifyCRC() const;
  /// Prints the table when valid and `level` is exactly 2.
  void Print(Notifier* notifier, int32_t level, const char* label) const;

  const uint8_t* GetData() const { return blob_.empty() ? nullptr : blob_.data(); }
  uint32_t GetSize() const { return static_cast<uint32_t>(blob_.size()); }

  /// The bytes of an entry that FindEntry answered (its length byte long).
  static ByteView GetEntryView(const uint8_t* entry) { return entry ? ByteView(entry, entry[1]) : ByteView(); }

  /// The built-in stand-in tables (84 bytes each).
  static const uint8_t kBuiltinTableA[kMctBuiltinSize];
  static const uint8_t kBuiltinTableB[kMctBuiltinSize];

 private:
  /// Offset of the entry after the one at `pos`, or 0 when the walk ends
  /// there (end marker, zero length, or an entry running past the table).
  uint32_t NextOffset(uint32_t pos) const;
  void PrintEntry(Notifier* notifier, ByteView entry) const;

  std::vector<uint8_t> blob_;
  bool valid_ = false;
};

}  // namespace VTX_PXK
