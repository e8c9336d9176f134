#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/hardware_version_source.h"
#include "core/notifier.h"
#include "hardware/configuration_header.h"
#include "hardware/memory_map.h"

namespace VTX_PXK {

/// Codes of the hardware-version file parser (0-64); their texts are the
/// parser messages of the message table (GetParserMessage).
enum HWVCode : int32_t {
  HWV_SUCCESS = 0,
  HWV_END_OF_FILE = 1,
  HWV_FILE_NOT_FOUND = 2,
  HWV_CANT_READ = 3,
  HWV_UNKNOWN_FORMAT_VERSION = 4,
  HWV_NO_POP_NUMBER = 6,
  HWV_NO_FILE_VERSION = 7,
  HWV_NO_FORMAT_VERSION = 8,
  HWV_NO_HARDWAREID = 9,
  HWV_NO_NUM_ENTRIES = 10,
  HWV_INCORRECT_NUM_ENTRIES = 13,
  HWV_INVALID_ENTRY = 16,
  HWV_DUPLICATE_ENTRY = 17,
  HWV_INVALID_VERSION = 18,
  HWV_INVALID_NUMBER = 19,
  HWV_DUPLICATE_HEADER = 20,
  HWV_DUPLICATE_FILE_VERSION = 21,
  HWV_DUPLICATE_QCNV_VERSION = 22,
  HWV_DUPLICATE_FORMAT_VERSION = 23,
  HWV_DUPLICATE_HARDWAREID = 25,
  HWV_DUPLICATE_BOOTROMID = 26,
  HWV_DUPLICATE_NUM_ENTRIES = 27,
  HWV_DUPLICATE_BOOT_FLASHID = 28,
  HWV_PARSING_ERROR = 29,
  HWV_LINE_TOO_LONG = 30,
  HWV_INCORRECT_NUM_MCT_ENTRIES = 31,
  HWV_DATA_LOSS = 32,
  HWV_DUPLICATE_FREQ_MAP = 34,
  HWV_QCNV_WITHOUT_CAL_BACKUP = 35,
  HWV_CAL_BACKUP_WITHOUT_QCNV = 36,
  HWV_MCT_ERROR = 37,
  HWV_MCT_OUT_OF_FLASH = 38,
  HWV_MCT_OVERLAP = 39,
  HWV_MEMORY_ERROR = 40,
  HWV_UNKNOWN_FLASHID = 41,
  HWV_MCT_WRITE_PROTECTED = 42,
  HWV_NO_BOOT_FLASHID = 43,
  HWV_FORMAT_VERSION_INCORRECT = 44,
  HWV_FORMAT_VERSION_OLD = 45,
  HWV_NO_PCB_NUMBER = 46,
  HWV_BAD_POP_NUMBER = 47,
  HWV_BAD_PCB_NUMBER = 48,
  HWV_MISSING_FLASHID = 49,
  HWV_BOOT_FLASHID_DEPRECATED = 50,
  HWV_MISSING_OCAM = 51,
  HWV_OCAM_NOT_VALID = 52,
  HWV_DUPLICATE_OCAM = 53,
  HWV_SECTOR_SIZE_MISMATCH = 54,
  HWV_OCAM_DEPRECATED = 55,
  HWV_DUPLICATE_PRG_NAME = 56,
  HWV_INCORRECT_PRG_NAMES = 57,
  HWV_BAD_PRG_NAME = 58,
  HWV_NO_PRG_NAME = 59,
  HWV_FLASH_TOO_LARGE = 61,
  HWV_INVALID_BOOTROMID = 62,
  HWV_BAD_ODM_NUMBER = 63,
  HWV_POP_AND_ODM = 64,
};

/// Packs a four-part version as the files write it (first part in the top byte).
constexpr uint32_t HWVFormat(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}
constexpr uint32_t kHWVHighestFormatVersion = HWVFormat(0, 12, 0, 0);

constexpr uint32_t kHWVLineBufferSize = 256;
constexpr uint32_t kPRGNameLength = 13;
constexpr uint32_t kMaxMCTEntryLength = 24;
/// Limits on the counts a file declares; larger counts are refused with
/// code 40 instead of sizing storage by them.
constexpr uint32_t kHWVMaxMCTEntries = 1024;
constexpr uint32_t kHWVMaxPRGNames = 256;
constexpr uint32_t kHWVMaxClassPairs = 256;

/// Rule of data/model_rules naming the device models whose flash of
/// write-protect kind 1 is not write protected (unless the CPU is special).
extern const char kWriteProtectExemptRule[];

/// CPU-version values (class 2) of the special CPUs: 0xC7 and 0xC9-0xCF.
bool IsSpecialCPUVersion(uint32_t value);

/// What an MCT entry sets beyond its own bytes.
enum class MCTEntryUse : uint8_t {
  kBytesOnly,
  /// A NOR flash slot from the entry's start and end words.
  kNORSlot,
  /// A NOR flash slot at the entry's mapped address.
  kMappedNORSlot,
  /// A NAND flash slot from the flash id's geometry, or an eMMC slot for id 0.
  kNANDOrMMCSlot,
  /// Page and block size of the last flash slot, an eMMC one.
  kMMCGeometry,
  /// The OS-extended flag.
  kOSExtended,
  /// The calibration-backup flag.
  kCalBackup,
};

/// One row of the MCT keyword table of hardware-version files.
struct MCTKeyword {
  const char* keyword;
  uint8_t type;
  uint8_t length;
  /// Field kinds after the 2-byte header: 'Z' zero u16 (reads nothing),
  /// 'H' u16, 'B' byte, 'W' u32, 'T' 12-character text.
  const char* fields;
  MCTEntryUse use;
};
constexpr int kMCTKeywordCount = 57;
extern const MCTKeyword MCTKeywordTable[kMCTKeywordCount];
/// The keyword's row, or null.
const MCTKeyword* FindMCTKeyword(const std::string& keyword);

/// A parsed hardware-version (HWV) file: ids, part numbers, class values,
/// flash slots, OCAM bits, the boot configuration header and the MCT entries.
class HWVersioning {
 public:
  HWVersioning();
  virtual ~HWVersioning();
  HWVersioning(const HWVersioning&) = delete;
  HWVersioning& operator=(const HWVersioning&) = delete;

  /// Empties everything; ids and versions become absent (0xFFFFFFFF).
  void Reset(bool fromConstructor = false);

  /// Reads, checks and validates a file; an HWV code (45 leaves the file loaded).
  int32_t LoadFile(const char* path);
  /// LoadFile over an open text stream (the caller closes it).
  int32_t LoadStream(FILE* stream);
  /// Reads and handles one line: 0 next line, 1 end of file, other codes failures.
  int32_t ParseLine(FILE* stream);
  /// Handles one `MCT_` line whose keyword has been read (the rest of the
  /// line follows in the line buffer).
  int32_t ParseMCTEntry(const std::string& keyword);
  /// The flash-geometry check of the MCT entries (codes 0, 37-42, 54).
  int32_t ValidateMCT();

  // Two operations no command uses.
  /// Whether the eMMC boot partitions of the MCT fit the device: each
  /// MCT_BOOT0_MMC and MCT_BOOT1_MMC entry spans no more blocks than the
  /// boot partition that the eMMC slot of the device's flash configuration
  /// record (`length` bytes) reports, in KB, over its block size. 0, else 37
  /// (also when the MCT does not load, or the device cannot tell).
  int32_t CheckMMCBootPartitions(const void* flashConfig, uint32_t length = kFlashConfigSize) const;
  /// Puts an MCT_OS_EXTENDED entry 0x4020000-0x41FFFFF in place of the first
  /// MCT_FS_FIXED entry of a known layout (0x20000-byte sectors over
  /// 0x4020000-0x5FFFFFF, 0x4020000-0x5FDFFFF or 0x4200000-0x5FDFFFF),
  /// followed by that file system from 0x4200000 on, sets the OS-extended
  /// flag and validates again. 37 without such an entry, 40 out of memory,
  /// else the validation's code; on a failure the file stays as it was.
  int32_t InsertDefaultMCTEntry();

  /// The MCT blob of the entries (magic, version, entries, CRC entry, end
  /// word) and its size in 32-bit words; empty when nothing is loaded or no
  /// NUM_MCT_ENTRIES was declared.
  std::vector<uint8_t> BuildMCTBlob(uint32_t* wordCount) const;

  void Print(Notifier* notifier, int32_t level) const;

  bool IsLoaded() const { return loaded_; }
  uint32_t GetHardwareID() const { return loaded_ ? hardwareId_ : 0xFFFFFFFFu; }
  uint32_t GetBootromID() const { return loaded_ ? bootromId_ : 0xFFFFFFFFu; }
  /// The first flash slot (188 bytes of the flash configuration), or null.
  const uint8_t* GetBootFlashInfo() const;
  /// The flash id of the first slot, else 0.
  uint32_t GetBootFlashID() const;
  /// The i-th PRG name (13 characters, not terminated), or null.
  const char* GetPRGName(uint32_t index) const;
  /// The secondary processor's PRG name (13 characters), or null.
  const char* GetCorvelPRGName() const;
  ConfigurationHeader* GetConfigurationHeader() const;
  /// The value of a class, looking through the pairs until class 0xFF.
  bool GetHWVClassValue(uint32_t classId, uint32_t* value) const;

  // Further getters; no command uses them.
  uint32_t GetFileVersion() const { return loaded_ ? fileVersion_ : 0xFFFFFFFFu; }
  uint32_t GetFormatVersion() const { return loaded_ ? formatVersion_ : 0xFFFFFFFFu; }
  uint32_t GetQCNVVersion() const { return loaded_ ? qcnvVersion_ : 0xFFFFFFFFu; }
  uint16_t GetFrequencyMap() const { return loaded_ ? frequencyMap_ : 0xFFFF; }
  const char* GetPOPNumber() const { return loaded_ && !popNumber_.empty() ? popNumber_.c_str() : nullptr; }
  const char* GetPCBNumber() const { return loaded_ && !pcbNumber_.empty() ? pcbNumber_.c_str() : nullptr; }
  const char* GetODMNumber() const { return loaded_ && !odmNumber_.empty() ? odmNumber_.c_str() : nullptr; }
  /// The "SW Compatibility" class value; 1 when absent or 0xFF.
  uint32_t GetSWCompatibility() const;
  static uint32_t GetHighestFormatVersion() { return kHWVHighestFormatVersion; }
  /// The class pairs as bytes {class, value}, ending with class 0xFF.
  std::vector<uint8_t> CopyClassPairs() const;
  void SetExtraWords(uint32_t a, uint32_t b, uint32_t c);

  // State the plant image and the validation read.
  bool IsWriteProtectDisabled() const { return wpDisabled_; }
  bool IsSpecialCPU() const { return specialCpu_; }
  bool HasCalBackup() const { return calBackup_; }
  bool IsOSExtended() const { return osExtended_; }
  bool IsOSSplit() const { return osSplit_; }
  uint32_t GetFlashSlotCount() const { return flashSlots_; }
  const uint8_t* GetFlashConfig() const { return flashConfig_; }
  const uint8_t* GetMCTEntries() const { return mct_.empty() ? nullptr : mct_.data(); }
  uint32_t GetMCTEntriesLength() const { return static_cast<uint32_t>(mct_.size()); }
  const char* GetOCAMBits() const { return ocam_; }
  bool HasOCAMBits() const { return ocamGiven_; }

 private:
  struct ClassPair {
    uint8_t classId;
    uint8_t value;
  };

  int32_t ReadLine(FILE* stream, bool* atEnd);
  /// The u32 and the byte/u16 fields of an MCT entry, in order.
  struct MCTFields {
    uint32_t words[5] = {};
    uint32_t small[2] = {};
  };

  int32_t HandleKey(const std::string& key);
  int32_t ReadMCTFields(const MCTKeyword& row, uint8_t* entry, MCTFields* fields);
  int32_t UseMCTEntry(MCTEntryUse use, const MCTFields& fields);
  /// Reads the entry's trailing flash id and adds the slot it describes.
  int32_t AddMCTFlashSlot(MCTEntryUse use, const MCTFields& fields);
  // What each key of HandleKey's table does with the rest of its line.
  int32_t KeyHeader();
  int32_t KeyFileVersion();
  int32_t KeyFormatVersion();
  int32_t KeyQCNVVersion();
  int32_t KeyPOPNumber();
  int32_t KeyPCBNumber();
  int32_t KeyODMNumber();
  int32_t KeyHardwareID();
  int32_t KeyBootromID();
  int32_t KeyFrequencyMap();
  int32_t KeyNumPRGNames();
  int32_t KeyPRGName();
  int32_t KeyCorvelPRGName();
  int32_t KeyBootFlashID();
  int32_t KeyOCAMBits();
  int32_t KeyWPDisabled();
  int32_t KeyNumEntries();
  int32_t KeyEntry();
  int32_t KeyChecksum();
  int32_t KeyConfigHeaderInfo();
  int32_t KeyConfigHeaderEntry();
  int32_t KeyNumMCTEntries();
  /// `duplicateCode` when the field is already given, else the field read.
  int32_t ReadVersionOnce(uint32_t* field, int32_t duplicateCode);
  int32_t ReadNumberOnce(uint32_t* field, int32_t duplicateCode);
  int32_t CheckConsistency();
  bool GetPairValue(uint32_t classId, uint32_t* value) const;
  int32_t FitSlotsToMap();

  // Tokens of the line buffer.
  void SkipSpace();
  std::string NextWord();
  std::string NextName();
  bool RestIsComment();
  int32_t ReadNumber(uint32_t* out);
  int32_t ReadVersion(uint32_t* out);
  int32_t ReadPartNumber(const char* prefix, int32_t badCode, std::string* out);
  int32_t ReadCount(uint32_t* out);
  int32_t AddFlashSlot(uint32_t kind, uint32_t id, uint32_t word2, uint32_t word3);
  uint8_t* Slot(uint32_t n) { return flashConfig_ + n * kFlashConfigSlotSize; }
  bool FormatBelow(uint32_t v) const { return formatVersion_ < v; }

  std::vector<ClassPair> pairs_;
  uint32_t pairsDeclared_ = 0xFFFFFFFFu;
  std::string popNumber_;
  std::string pcbNumber_;
  std::string odmNumber_;
  uint32_t fileVersion_ = 0xFFFFFFFFu;
  uint32_t formatVersion_ = 0xFFFFFFFFu;
  uint32_t qcnvVersion_ = 0xFFFFFFFFu;
  uint32_t hardwareId_ = 0xFFFFFFFFu;
  uint32_t bootromId_ = 0xFFFFFFFFu;
  uint16_t frequencyMap_ = 0xFFFF;
  bool frequencyMapGiven_ = false;
  bool headerSeen_ = false;
  char ocam_[32];
  bool ocamGiven_ = false;
  bool wpDisabled_ = false;
  bool specialCpu_ = false;
  bool calBackup_ = false;
  uint8_t flashConfig_[kFlashConfigSize];
  uint32_t flashSlots_ = 0;
  bool loaded_ = false;
  bool osExtended_ = false;
  bool osSplit_ = false;
  uint32_t mctDeclared_ = 0xFFFFFFFFu;
  uint32_t mctRead_ = 0;
  std::vector<uint8_t> mct_;
  uint32_t prgDeclared_ = 0xFFFFFFFFu;
  uint32_t prgRead_ = 0;
  std::vector<std::string> prgNames_;  // by index; empty until named
  char corvelPrgName_[kPRGNameLength];
  bool corvelPrgGiven_ = false;
  std::unique_ptr<ConfigurationHeader> configHeader_;
  uint32_t settingsDeclared_ = 0;
  uint32_t settingsRead_ = 0;
  uint32_t extraWords_[3] = {0, 0, 0};
  uint32_t lineNumber_ = 0;
  std::string line_;
  size_t pos_ = 0;
};

/// What the NAND dump writer needs of a parsed file, over an HWVersioning.
class HWVersioningSource : public HardwareVersionSource {
 public:
  explicit HWVersioningSource(const HWVersioning& hwv) : hwv_(hwv) {}
  uint16_t GetBootFlashID() const override { return static_cast<uint16_t>(hwv_.GetBootFlashID()); }
  bool GetHWVClassValue(uint8_t classId, uint8_t* value) const override;

 private:
  const HWVersioning& hwv_;
};

}  // namespace VTX_PXK
