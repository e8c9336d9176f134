/*
 * Reads a hardware description text file line by line into one object and turns it into device
 * tables. LoadStream resets the object, then ParseLine takes the first word of each line and
 * HandleKey passes the rest to a handler or, for an MCT keyword, to ParseMCTEntry. Handlers check
 * their own line, while CheckConsistency judges the whole file against its format version once the
 * end is reached. Handlers that test the format need FORMAT_VERSION earlier in the file, and
 * counts must come before the entries they count. Results are given out only once loaded_ is set.
 */
#include "hardware/hw_versioning.h"

#include <cerrno>
#include <cstring>

#include "core/byte_view.h"
#include "core/nand_geometry.h"
#include "crypto/crc32.h"
#include "hardware/configuration_header_factory.h"
#include "hardware/hwv_class_table.h"
#include "hardware/memory_config_table.h"
#include "platform/hex_digit.h"
#include "platform/input_file.h"

namespace VTX_PXK {

// Each row gives the keyword, the type byte, the entry length, the field codes and the extra use
// of the entry. The length must equal 2 header bytes plus the fields: Z and H take 2, B takes 1, W
// takes 4 and T takes 12. BBTWW is 2 + 1 + 1 + 12 + 4 + 4 = 24. Lengths are multiples of 4, which
// the word count in BuildMCTBlob needs.
const MCTKeyword MCTKeywordTable[kMCTKeywordCount] = {
    {"MCT_OS_FIXED", 1, 12, "ZWW", MCTEntryUse::kBytesOnly},
    {"MCT_OS_DYNAMIC", 2, 8, "ZW", MCTEntryUse::kBytesOnly},
    {"MCT_FLASH_CHIP", 3, 12, "BBWW", MCTEntryUse::kNORSlot},
    {"MCT_MAPPING", 4, 16, "ZWWW", MCTEntryUse::kMappedNORSlot},
    {"MCT_OS_NV", 5, 20, "ZWWWW", MCTEntryUse::kBytesOnly},
    {"MCT_QC_NV", 6, 20, "ZWWWW", MCTEntryUse::kBytesOnly},
    {"MCT_FS_FIXED", 7, 20, "ZWWWW", MCTEntryUse::kBytesOnly},
    {"MCT_FS_FIXED_MINSTART", 22, 24, "ZWWWWW", MCTEntryUse::kBytesOnly},
    {"MCT_FS_DYNAMIC", 8, 16, "ZWWW", MCTEntryUse::kBytesOnly},
    {"MCT_FS_DYNAMIC_MINSTART", 21, 20, "ZWWWW", MCTEntryUse::kBytesOnly},
    {"MCT_CRC", 9, 8, "ZW", MCTEntryUse::kBytesOnly},
    {"MCT_PASSWORD", 10, 8, "ZW", MCTEntryUse::kBytesOnly},
    {"MCT_BRANDING", 12, 12, "ZWW", MCTEntryUse::kBytesOnly},
    {"MCT_INSTALLER", 16, 12, "ZWW", MCTEntryUse::kBytesOnly},
    {"MCT_APPSTORE", 14, 16, "ZWWW", MCTEntryUse::kBytesOnly},
    {"MCT_BESSART", 15, 16, "ZWWW", MCTEntryUse::kBytesOnly},
    {"MCT_HWV_ENTRY", 11, 4, "H", MCTEntryUse::kBytesOnly},
    {"MCT_DSP_OS", 18, 12, "ZWW", MCTEntryUse::kBytesOnly},
    {"MCT_OS_EXTENDED", 19, 12, "ZWW", MCTEntryUse::kOSExtended},
    {"MCT_BSN_REGION", 20, 12, "ZWW", MCTEntryUse::kBytesOnly},
    {"MCT_BOOTROM_START", 23, 12, "ZWW", MCTEntryUse::kBytesOnly},
    {"MCT_BOOTROM_NAND", 24, 12, "ZWW", MCTEntryUse::kBytesOnly},
    {"MCT_OS_DYNAMIC_NAND", 25, 8, "ZW", MCTEntryUse::kBytesOnly},
    {"MCT_FS_DYNAMIC_NAND", 26, 8, "ZW", MCTEntryUse::kBytesOnly},
    {"MCT_OS_FIXED_NAND", 27, 12, "ZWW", MCTEntryUse::kBytesOnly},
    {"MCT_RADIO_FIXED_NAND", 58, 12, "ZWW", MCTEntryUse::kBytesOnly},
    {"MCT_FS_FIXED_NAND", 28, 12, "ZWW", MCTEntryUse::kBytesOnly},
    {"MCT_OS_EXTENDED_NAND", 59, 12, "ZWW", MCTEntryUse::kBytesOnly},
    {"MCT_INSTALLER_NAND", 31, 12, "ZWW", MCTEntryUse::kBytesOnly},
    {"MCT_FLASH_CHIP_NAND", 29, 12, "BBWW", MCTEntryUse::kNANDOrMMCSlot},
    {"MCT_OS_NV_NAND", 30, 12, "ZWW", MCTEntryUse::kBytesOnly},
    {"MCT_EFS_MODEM_PARTITION", 32, 12, "ZWW", MCTEntryUse::kBytesOnly},
    {"MCT_EFS_APPS_PARTITION", 33, 12, "ZWW", MCTEntryUse::kBytesOnly},
    {"MCT_FAT_FS_NAND", 34, 12, "ZWW", MCTEntryUse::kBytesOnly},
    {"MCT_RAM_CHIP", 35, 12, "HWW", MCTEntryUse::kBytesOnly},
    {"MCT_UMP_FIXED_NAND", 36, 12, "ZWW", MCTEntryUse::kBytesOnly},
    {"MCT_ENHANCED_NAND", 37, 12, "ZWW", MCTEntryUse::kBytesOnly},
    {"MCT_NAND_CFG", 38, 12, "HWW", MCTEntryUse::kMMCGeometry},
    {"MCT_FS_NATIVE_NAND", 39, 12, "HWW", MCTEntryUse::kBytesOnly},
    {"MCT_TEST_NAND", 40, 12, "ZWW", MCTEntryUse::kBytesOnly},
    {"MCT_BOOTROM_SEC_NAND", 41, 12, "ZWW", MCTEntryUse::kBytesOnly},
    {"MCT_BOOTROM_RESERVED", 42, 12, "ZWW", MCTEntryUse::kBytesOnly},
    {"MCT_BOOT0_MMC", 43, 12, "HWW", MCTEntryUse::kBytesOnly},
    {"MCT_BOOT1_MMC", 44, 12, "HWW", MCTEntryUse::kBytesOnly},
    {"MCT_GP0_MMC", 45, 12, "HWW", MCTEntryUse::kBytesOnly},
    {"MCT_GP1_MMC", 46, 12, "HWW", MCTEntryUse::kBytesOnly},
    {"MCT_GP2_MMC", 47, 12, "HWW", MCTEntryUse::kBytesOnly},
    {"MCT_GP3_MMC", 48, 12, "HWW", MCTEntryUse::kBytesOnly},
    {"MCT_USR_MMC", 49, 12, "HWW", MCTEntryUse::kBytesOnly},
    {"MCT_HWV_NAND", 50, 8, "HW", MCTEntryUse::kBytesOnly},
    {"MCT_MFG_NAND", 51, 12, "ZWW", MCTEntryUse::kBytesOnly},
    {"MCT_MBR_NAND", 52, 12, "ZWW", MCTEntryUse::kBytesOnly},
    {"MCT_OS_DYR", 53, 12, "BBWW", MCTEntryUse::kBytesOnly},
    {"MCT_BRANDING_NAND", 54, 12, "ZWW", MCTEntryUse::kBytesOnly},
    {"MCT_CAL_WORKING", 55, 12, "ZWW", MCTEntryUse::kBytesOnly},
    {"MCT_CAL_BACKUP", 56, 12, "ZWW", MCTEntryUse::kCalBackup},
    {"MCT_DYR", 57, 24, "BBTWW", MCTEntryUse::kBytesOnly},
};

// Matches exactly, case included. The result points into the static table, so the caller does not
// free it.
const MCTKeyword* FindMCTKeyword(const std::string& keyword) {
  for (const MCTKeyword& row : MCTKeywordTable) {
    if (keyword == row.keyword) return &row;
  }
  return nullptr;
}

// 0xC8 is left out on purpose of the range test: within 0xC0 to 0xCF, CheckConsistency demands
// OCAM bits for 0xC0 to 0xC6 and 0xC8 and forbids them for the others.
bool IsSpecialCPUVersion(uint32_t value) { return value == 0xC7 || (value >= 0xC9 && value <= 0xCF); }

namespace {

// Marks a field as not given yet. It works because ReadNumber refuses this value, so a number in
// the file cannot be mistaken for it.
constexpr uint32_t kAbsent = 0xFFFFFFFFu;
// Class ids looked up in the ENTRY pairs.
constexpr uint8_t kClassCpuVersion = 2;
constexpr uint8_t kClassSWCompatibility = 3;
constexpr uint8_t kClassCpuFamily = 5;
constexpr uint32_t kSlotKindNOR = kFlashKindNOR;
constexpr uint32_t kSlotKindNAND = kFlashKindNAND;
constexpr uint32_t kSlotKindEMMC = kFlashKindEMMC;

// Carriage return counts as blank, so the CR that ReadLine keeps from a CRLF line end never
// becomes part of a word.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

/// A part number: 15 or 16 characters, the prefix, "-" at 3, 9 and 13.
bool IsPartNumber(const std::string& s, const char* prefix) {
  // The length test comes first so that the indexing below stays in range. One or two characters
  // may follow the last dash; characters between the dashes are not checked.
  if (s.size() != 15 && s.size() != 16) return false;
  if (s.compare(0, 3, prefix) != 0) return false;
  return s[3] == '-' && s[9] == '-' && s[13] == '-';
}

/// A PRG name: 13 characters beginning "STK" or "DIG", "-" at 3 and 9.
bool IsPRGName(const std::string& s) {
  if (s.size() != kPRGNameLength) return false;
  if (s.compare(0, 3, "STK") != 0 && s.compare(0, 3, "DIG") != 0) return false;
  return s[3] == '-' && s[9] == '-';
}

// Stores the low byte first whatever the host's byte order, as GetWord reads it back: 0x00000809
// becomes 09 08 00 00.
void PutWord(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t GetWord(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

HWVersioning::HWVersioning() { Reset(true); }

HWVersioning::~HWVersioning() {}

// Returns the object to its unloaded state; both load functions begin here, so nothing of an
// earlier file leaks into the next. The extra words set by SetExtraWords are not touched and
// survive a load. A new member that a file can set must be cleared here as well.
void HWVersioning::Reset(bool /*fromConstructor*/) {
  pairs_.clear();
  pairsDeclared_ = kAbsent;
  popNumber_.clear();
  pcbNumber_.clear();
  odmNumber_.clear();
  fileVersion_ = formatVersion_ = qcnvVersion_ = hardwareId_ = bootromId_ = kAbsent;
  frequencyMap_ = 0xFFFF;
  frequencyMapGiven_ = false;
  headerSeen_ = false;
  memset(ocam_, ' ', sizeof(ocam_));
  ocamGiven_ = false;
  wpDisabled_ = specialCpu_ = calBackup_ = false;
  memset(flashConfig_, 0, sizeof(flashConfig_));
  flashSlots_ = 0;
  loaded_ = osExtended_ = osSplit_ = false;
  mctDeclared_ = kAbsent;
  mctRead_ = 0;
  mct_.clear();
  prgDeclared_ = kAbsent;
  prgRead_ = 0;
  prgNames_.clear();
  memset(corvelPrgName_, 0, sizeof(corvelPrgName_));
  corvelPrgGiven_ = false;
  configHeader_.reset();
  settingsDeclared_ = settingsRead_ = 0;
  lineNumber_ = 0;
  line_.clear();
  pos_ = 0;
}

// ---------------------------------------------------------------------------
// Lines and tokens

int32_t HWVersioning::ReadLine(FILE* stream, bool* atEnd) {
  // Collects one line, its end included, in line_ and puts the cursor pos_ at its start.
  line_.clear();
  pos_ = 0;
  *atEnd = false;
  // The length rule counts the line end as one character, so that a CRLF
  // line end written on Windows counts as a LF would in text mode.
  uint32_t counted = 0;
  bool lastWasCR = false;
  for (;;) {
    int c = fgetc(stream);
    if (c == EOF) {
      if (ferror(stream)) return HWV_CANT_READ;
      // A last line without a line end is still delivered as a line; the end is reported when
      // there are no characters left at all.
      if (line_.empty()) *atEnd = true;
      return HWV_SUCCESS;
    }
    // The LF right after a CR is not counted, so a CRLF adds one to the length, not two.
    if (!(c == '\n' && lastWasCR)) ++counted;
    lastWasCR = c == '\r';
    // Tested before the character is stored, which bounds line_ for input that has no line ends.
    if (counted >= kHWVLineBufferSize - 1) return HWV_LINE_TOO_LONG;
    line_.push_back(static_cast<char>(c));
    if (c == '\n') return HWV_SUCCESS;
  }
}

void HWVersioning::SkipSpace() {
  while (pos_ < line_.size() && IsSpace(line_[pos_])) ++pos_;
}

// Cuts out the run of non-blank characters at the cursor; an empty result means the line is used
// up. A '#' has no special meaning here, so "12#note" is one word and fails as a number.
std::string HWVersioning::NextWord() {
  SkipSpace();
  size_t start = pos_;
  while (pos_ < line_.size() && !IsSpace(line_[pos_])) ++pos_;
  return line_.substr(start, pos_ - start);
}

// Unlike NextWord it also stops at '#', so a comment may follow a name without a blank between
// them.
std::string HWVersioning::NextName() {
  SkipSpace();
  size_t start = pos_;
  while (pos_ < line_.size() && !IsSpace(line_[pos_]) && line_[pos_] != '#') ++pos_;
  return line_.substr(start, pos_ - start);
}

// True when nothing but blanks, or a comment, is left on the line.
bool HWVersioning::RestIsComment() {
  SkipSpace();
  return pos_ >= line_.size() || line_[pos_] == '#';
}

int32_t HWVersioning::ReadNumber(uint32_t* out) {
  // An unsigned C-style number read alike on every platform: decimal, 0x
  // hexadecimal or leading-zero octal; no sign, no trailing characters, and
  // 0xFFFFFFFF (the "absent" value) refused.
  std::string t = NextWord();
  if (t.empty()) return HWV_INVALID_NUMBER;
  size_t i = 0;
  uint32_t base = 10;
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    i = 2;
    // A bare "0x" has no digits.
    if (i == t.size()) return HWV_INVALID_NUMBER;
  } else if (t[0] == '0') {
    // A lone "0" also comes this way and gives 0. "010" gives 8, and "08" is refused because 8 is
    // not an octal digit.
    base = 8;
  }
  uint64_t v = 0;
  for (; i < t.size(); ++i) {
    const int digit = HexDigitValue(t[i]);
    if (digit < 0 || static_cast<uint32_t>(digit) >= base) return HWV_INVALID_NUMBER;
    const uint32_t d = static_cast<uint32_t>(digit);
    v = v * base + d;
    // Checked after every digit, so v is below 2^32 before the next multiplication and the 64-bit
    // sum cannot wrap, however long the word is.
    if (v > 0xFFFFFFFEull) return HWV_INVALID_NUMBER;
  }
  *out = static_cast<uint32_t>(v);
  return HWV_SUCCESS;
}

// Reads exactly four decimal parts from 0 to 255 with dots between them, such as 0.11.0.0. Leading
// zeros do not mean octal here.
int32_t HWVersioning::ReadVersion(uint32_t* out) {
  std::string t = NextWord();
  uint32_t parts[4];
  size_t i = 0;
  for (int n = 0; n < 4; ++n) {
    if (n > 0) {
      if (i >= t.size() || t[i] != '.') return HWV_INVALID_VERSION;
      ++i;
    }
    size_t start = i;
    uint32_t v = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
      v = v * 10 + static_cast<uint32_t>(t[i] - '0');
      // Testing inside the loop keeps v small, so a long run of digits cannot overflow it.
      if (v > 255) return HWV_INVALID_VERSION;
      ++i;
    }
    // Catches an empty part, as in "1..2.3".
    if (i == start) return HWV_INVALID_VERSION;
    parts[n] = v;
  }
  // Anything after the fourth part, such as a fifth part, makes the version invalid.
  if (i != t.size()) return HWV_INVALID_VERSION;
  *out = HWVFormat(parts[0], parts[1], parts[2], parts[3]);
  return HWV_SUCCESS;
}

// The output is written only when the name has the right shape. There is no duplicate test, so a
// repeated key replaces the earlier number.
int32_t HWVersioning::ReadPartNumber(const char* prefix, int32_t badCode, std::string* out) {
  std::string name = NextName();
  if (!IsPartNumber(name, prefix)) return badCode;
  *out = name;
  return HWV_SUCCESS;
}

int32_t HWVersioning::ReadCount(uint32_t* out) { return ReadNumber(out); }

// Appends a slot of little-endian words: kind at 0, id at 4, then two words at 8 and 12 that Print
// shows as a range. Word 16 stays zero until an eMMC geometry entry fills it.
int32_t HWVersioning::AddFlashSlot(uint32_t kind, uint32_t id, uint32_t word2, uint32_t word3) {
  // The slot array is fixed, so one entry too many is a parsing error.
  if (flashSlots_ >= kFlashConfigSlots) return HWV_PARSING_ERROR;
  uint8_t* s = Slot(flashSlots_++);
  memset(s, 0, kFlashConfigSlotSize);
  PutWord(s, kind);
  PutWord(s + 4, id);
  PutWord(s + 8, word2);
  PutWord(s + 12, word3);
  return HWV_SUCCESS;
}

// ---------------------------------------------------------------------------
// Keys

// Every key of a line but the MCT keywords, and what it does. Keys match
// exactly, case included; a key no row names is taken as an MCT keyword.
// A handler reads the rest of its line; a line it accepts may end only in
// a comment.
int32_t HWVersioning::HandleKey(const std::string& key) {
  struct KeyRow {
    const char* key;
    int32_t (HWVersioning::*handle)();
  };
  static const KeyRow kKeys[] = {
      {"HARDWARE_VERSION_INFORMATION", &HWVersioning::KeyHeader},
      {"FILE_VERSION", &HWVersioning::KeyFileVersion},
      {"FORMAT_VERSION", &HWVersioning::KeyFormatVersion},
      {"QCNV_VERSION", &HWVersioning::KeyQCNVVersion},
      {"POP_NUMBER", &HWVersioning::KeyPOPNumber},
      {"PCB_NUMBER", &HWVersioning::KeyPCBNumber},
      {"ODM_NUMBER", &HWVersioning::KeyODMNumber},
      {"HARDWAREID", &HWVersioning::KeyHardwareID},
      {"BOOTROMID", &HWVersioning::KeyBootromID},
      {"FREQUENCY_MAP", &HWVersioning::KeyFrequencyMap},
      {"NUM_PRG_NAMES", &HWVersioning::KeyNumPRGNames},
      {"PRG_NAME", &HWVersioning::KeyPRGName},
      {"CVL_PRG_NAME", &HWVersioning::KeyCorvelPRGName},
      {"BOOT_FLASHID", &HWVersioning::KeyBootFlashID},
      {"OCAM_BITS", &HWVersioning::KeyOCAMBits},
      {"HW_WP_DISABLED", &HWVersioning::KeyWPDisabled},
      {"NUM_ENTRIES", &HWVersioning::KeyNumEntries},
      {"ENTRY", &HWVersioning::KeyEntry},
      {"CHECKSUM", &HWVersioning::KeyChecksum},
      {"CONFIG_HEADER_INFO", &HWVersioning::KeyConfigHeaderInfo},
      {"CONFIG_HEADER_ENTRY", &HWVersioning::KeyConfigHeaderEntry},
      {"NUM_MCT_ENTRIES", &HWVersioning::KeyNumMCTEntries},
  };
  // The handler runs before the end of the line is checked, since it alone knows how many words it
  // takes. Leftover text fails the load even though the handler has already stored its value.
  for (const KeyRow& row : kKeys) {
    if (key != row.key) continue;
    const int32_t rc = (this->*row.handle)();
    if (rc != HWV_SUCCESS) return rc;
    return RestIsComment() ? HWV_SUCCESS : HWV_PARSING_ERROR;
  }
  // ParseMCTEntry tests the rest of its line itself, because it appends its bytes only after that
  // test.
  return ParseMCTEntry(key);
}

// The field doubles as the "seen" flag: a value other than kAbsent means the key came before.
int32_t HWVersioning::ReadVersionOnce(uint32_t* field, int32_t duplicateCode) {
  if (*field != kAbsent) return duplicateCode;
  return ReadVersion(field);
}

int32_t HWVersioning::ReadNumberOnce(uint32_t* field, int32_t duplicateCode) {
  if (*field != kAbsent) return duplicateCode;
  return ReadNumber(field);
}

int32_t HWVersioning::KeyHeader() {
  if (headerSeen_) return HWV_DUPLICATE_HEADER;
  headerSeen_ = true;
  return HWV_SUCCESS;
}

int32_t HWVersioning::KeyFileVersion() { return ReadVersionOnce(&fileVersion_, HWV_DUPLICATE_FILE_VERSION); }

int32_t HWVersioning::KeyFormatVersion() {
  if (formatVersion_ != kAbsent) return HWV_DUPLICATE_FORMAT_VERSION;
  uint32_t v = 0;
  const int32_t rc = ReadVersion(&v);
  if (rc != HWV_SUCCESS) return rc;
  // The version goes through a local variable, so one newer than this code knows is never stored
  // in the object.
  if (v > kHWVHighestFormatVersion) return HWV_UNKNOWN_FORMAT_VERSION;
  formatVersion_ = v;
  return HWV_SUCCESS;
}

int32_t HWVersioning::KeyQCNVVersion() { return ReadVersionOnce(&qcnvVersion_, HWV_DUPLICATE_QCNV_VERSION); }

int32_t HWVersioning::KeyPOPNumber() { return ReadPartNumber("POP", HWV_BAD_POP_NUMBER, &popNumber_); }

int32_t HWVersioning::KeyPCBNumber() { return ReadPartNumber("PCB", HWV_BAD_PCB_NUMBER, &pcbNumber_); }

int32_t HWVersioning::KeyODMNumber() { return ReadPartNumber("ODM", HWV_BAD_ODM_NUMBER, &odmNumber_); }

int32_t HWVersioning::KeyHardwareID() { return ReadNumberOnce(&hardwareId_, HWV_DUPLICATE_HARDWAREID); }

int32_t HWVersioning::KeyBootromID() { return ReadNumberOnce(&bootromId_, HWV_DUPLICATE_BOOTROMID); }

int32_t HWVersioning::KeyFrequencyMap() {
  // A separate flag is needed because the default 0xFFFF is also a value the file may give.
  if (frequencyMapGiven_) return HWV_DUPLICATE_FREQ_MAP;
  uint32_t v = 0;
  const int32_t rc = ReadNumber(&v);
  if (rc != HWV_SUCCESS) return rc;
  frequencyMap_ = static_cast<uint16_t>(v);
  frequencyMapGiven_ = true;
  return HWV_SUCCESS;
}

int32_t HWVersioning::KeyNumPRGNames() {
  if (prgDeclared_ != kAbsent) return HWV_DUPLICATE_PRG_NAME;
  uint32_t v = 0;
  const int32_t rc = ReadCount(&v);
  if (rc != HWV_SUCCESS) return rc;
  // The limit is tested before the list is sized, so a huge count in the file cannot cause a huge
  // allocation.
  if (v > kHWVMaxPRGNames) return HWV_MEMORY_ERROR;
  prgDeclared_ = v;
  // An empty string marks an index that has no name yet; KeyPRGName and the getters test for it.
  prgNames_.assign(v, std::string());
  return HWV_SUCCESS;
}

// Takes an index, counted from 0, and a name; NUM_PRG_NAMES must come first.
int32_t HWVersioning::KeyPRGName() {
  if (prgDeclared_ == kAbsent || prgRead_ >= prgDeclared_) return HWV_INCORRECT_PRG_NAMES;
  uint32_t v = 0;
  const int32_t rc = ReadNumber(&v);
  if (rc != HWV_SUCCESS) return rc;
  std::string name = NextName();
  if (v >= prgDeclared_ || !IsPRGName(name)) return HWV_BAD_PRG_NAME;
  // As an index is accepted once, prgRead_ equal to prgDeclared_ means that the whole list is
  // filled, which CheckConsistency relies on.
  if (!prgNames_[v].empty()) return HWV_DUPLICATE_PRG_NAME;
  prgNames_[v] = name;
  ++prgRead_;
  return HWV_SUCCESS;
}

int32_t HWVersioning::KeyCorvelPRGName() {
  std::string name = NextName();
  if (!IsPRGName(name)) return HWV_BAD_PRG_NAME;
  // Copies the 13 characters without a terminator; Print limits its output to 13 for the same
  // reason. A later line replaces an earlier one.
  memcpy(corvelPrgName_, name.data(), kPRGNameLength);
  corvelPrgGiven_ = true;
  return HWV_SUCCESS;
}

int32_t HWVersioning::KeyBootFlashID() {
  // The key belongs to formats 0.4 and 0.5. If it comes before FORMAT_VERSION, the version is
  // still kAbsent, which lies above the range, and the line is refused.
  if (formatVersion_ < HWVFormat(0, 4, 0, 0) || formatVersion_ > HWVFormat(0, 5, 255, 255)) {
    return HWV_BOOT_FLASHID_DEPRECATED;
  }
  if (flashSlots_ != 0) return HWV_DUPLICATE_BOOT_FLASHID;
  uint32_t v = 0;
  const int32_t rc = ReadNumber(&v);
  if (rc != HWV_SUCCESS) return rc;
  // There is no address range on this line, so the slot gets the widest one, 0 to 0xFFFFFFFF.
  return AddFlashSlot(kSlotKindNOR, v, 0, 0xFFFFFFFFu);
}

int32_t HWVersioning::KeyOCAMBits() {
  if (FormatBelow(HWVFormat(0, 7, 0, 0))) return HWV_OCAM_NOT_VALID;
  if (FormatBelow(HWVFormat(0, 8, 0, 0))) return HWV_OCAM_DEPRECATED;
  if (ocamGiven_) return HWV_DUPLICATE_OCAM;
  // Wants 32 separate words, bit 31 first, so ocam_[0] holds bit 31 and ocam_[31] holds bit 0.
  // Fewer words are an error.
  for (int bit = 31; bit >= 0; --bit) {
    std::string t = NextWord();
    if (t.empty()) return HWV_PARSING_ERROR;
    char c = t[0];
    // Looks at the first character of the word; anything but 0 or 1 is stored as 'x'.
    ocam_[31 - bit] = (c == '0' || c == '1' || c == 'x') ? c : 'x';
  }
  ocamGiven_ = true;
  return HWV_SUCCESS;
}

int32_t HWVersioning::KeyWPDisabled() {
  wpDisabled_ = true;
  return HWV_SUCCESS;
}

int32_t HWVersioning::KeyNumEntries() {
  if (pairsDeclared_ != kAbsent) return HWV_DUPLICATE_NUM_ENTRIES;
  uint32_t v = 0;
  const int32_t rc = ReadCount(&v);
  if (rc != HWV_SUCCESS) return rc;
  if (v > kHWVMaxClassPairs) return HWV_MEMORY_ERROR;
  pairsDeclared_ = v;
  pairs_.reserve(v);
  return HWV_SUCCESS;
}

int32_t HWVersioning::KeyEntry() {
  // NUM_ENTRIES must come first, and more lines than it declared are refused here; too few are
  // found by CheckConsistency.
  if (pairsDeclared_ == kAbsent || pairs_.size() >= pairsDeclared_) return HWV_INCORRECT_NUM_ENTRIES;
  uint32_t cls = 0;
  uint32_t v = 0;
  int32_t rc = ReadNumber(&cls);
  if (rc != HWV_SUCCESS) return rc;
  rc = ReadNumber(&v);
  if (rc != HWV_SUCCESS) return rc;
  // Both numbers are stored as bytes, so larger ones are refused instead of cut down.
  if (cls > 255 || v > 255) return HWV_INVALID_ENTRY;
  // A class may appear once, so GetPairValue can stop at its first match.
  for (const ClassPair& p : pairs_) {
    if (p.classId == cls) return HWV_DUPLICATE_ENTRY;
  }
  pairs_.push_back({static_cast<uint8_t>(cls), static_cast<uint8_t>(v)});
  return HWV_SUCCESS;
}

// The checksum is read and checked as a number; its value is not used.
int32_t HWVersioning::KeyChecksum() {
  uint32_t v = 0;
  return ReadNumber(&v);
}

int32_t HWVersioning::KeyConfigHeaderInfo() {
  if (configHeader_) return HWV_DUPLICATE_NUM_ENTRIES;
  std::string kind = NextName();
  uint32_t v = 0;
  const int32_t rc = ReadNumber(&v);
  if (rc != HWV_SUCCESS) return rc;
  // The count is read before the header is created, so a bad number leaves configHeader_ null. A
  // kind the factory does not know also gives null and fails the line.
  configHeader_ = ConfigurationHeaderFactory::GetInstance().Create(kind);
  if (!configHeader_) return HWV_PARSING_ERROR;
  settingsDeclared_ = v;
  settingsRead_ = 0;
  return HWV_SUCCESS;
}

int32_t HWVersioning::KeyConfigHeaderEntry() {
  if (!configHeader_) return HWV_INVALID_ENTRY;
  if (settingsRead_ >= settingsDeclared_) return HWV_INCORRECT_NUM_ENTRIES;
  std::string setting = NextName();
  uint32_t v = 0;
  const int32_t rc = ReadNumber(&v);
  if (rc != HWV_SUCCESS) return rc;
  // The header decides which settings it accepts. The load uses a silent notifier, so a refusal
  // shows up as the return code alone.
  if (configHeader_->AddSetting(SilentNotifier(), setting.c_str(), v) != kSuccess) return HWV_PARSING_ERROR;
  ++settingsRead_;
  return HWV_SUCCESS;
}

int32_t HWVersioning::KeyNumMCTEntries() {
  if (mctDeclared_ != kAbsent) return HWV_DUPLICATE_NUM_ENTRIES;
  uint32_t v = 0;
  const int32_t rc = ReadCount(&v);
  if (rc != HWV_SUCCESS) return rc;
  if (v > kHWVMaxMCTEntries) return HWV_MEMORY_ERROR;
  mctDeclared_ = v;
  // Reserves for the longest entry. The cast widens the count before the multiplication, so the
  // product cannot wrap in 32 bits.
  mct_.reserve(static_cast<uint64_t>(v) * kMaxMCTEntryLength);
  return HWV_SUCCESS;
}

// Turns one line into a binary entry. The fields are read first, then the entry's extra use, which
// may take a flash id from the same line; that id goes to a flash slot and not into the entry
// bytes.
int32_t HWVersioning::ParseMCTEntry(const std::string& keyword) {
  const MCTKeyword* row = FindMCTKeyword(keyword);
  if (row == nullptr) return HWV_PARSING_ERROR;
  if (mctDeclared_ == kAbsent || mctRead_ >= mctDeclared_) return HWV_INCORRECT_NUM_ENTRIES;

  // Starts as zeros, which is what Z fields and the unused tail of a T text keep.
  uint8_t entry[kMaxMCTEntryLength] = {};
  MCTFields fields;
  int32_t rc = ReadMCTFields(*row, entry, &fields);
  if (rc != HWV_SUCCESS) return rc;
  rc = UseMCTEntry(row->use, fields);
  if (rc != HWV_SUCCESS) return rc;
  // Checked after UseMCTEntry because of the flash id, and before the insert so that a line with
  // trailing text adds no bytes.
  if (!RestIsComment()) return HWV_PARSING_ERROR;
  mct_.insert(mct_.end(), entry, entry + row->length);
  ++mctRead_;
  return HWV_SUCCESS;
}

// Walks the row's field codes, writing bytes to the entry and keeping the numbers for UseMCTEntry.
// "MCT_RAM_CHIP 1 0x100 0x200" becomes 23 0C 01 00 00 01 00 00 00 02 00 00.
int32_t HWVersioning::ReadMCTFields(const MCTKeyword& row, uint8_t* entry, MCTFields* fields) {
  entry[0] = row.type;
  entry[1] = row.length;
  int nWords = 0, nSmall = 0;
  // The first two bytes hold type and length.
  size_t at = 2;
  int32_t rc = HWV_SUCCESS;
  for (const char* f = row.fields; *f; ++f) {
    uint32_t v = 0;
    switch (*f) {
      // A reserved field: it takes two bytes of the entry but no word of the line.
      case 'Z':
        at += 2;
        break;
      case 'H':
        if ((rc = ReadNumber(&v)) != HWV_SUCCESS) return rc;
        // A number too large for its field is refused, not truncated.
        if (v > 0xFFFF) return HWV_DATA_LOSS;
        entry[at] = static_cast<uint8_t>(v);
        entry[at + 1] = static_cast<uint8_t>(v >> 8);
        at += 2;
        fields->small[nSmall++] = v;
        break;
      case 'B':
        if ((rc = ReadNumber(&v)) != HWV_SUCCESS) return rc;
        if (v > 0xFF) return HWV_DATA_LOSS;
        entry[at++] = static_cast<uint8_t>(v);
        fields->small[nSmall++] = v;
        break;
      case 'W':
        if ((rc = ReadNumber(&v)) != HWV_SUCCESS) return rc;
        PutWord(entry + at, v);
        at += 4;
        fields->words[nWords++] = v;
        break;
      case 'T': {
        // The text ends at a blank or a double quote; a quote may open it.
        while (pos_ < line_.size() && (line_[pos_] == ' ' || line_[pos_] == '\t')) ++pos_;
        if (pos_ < line_.size() && line_[pos_] == '"') ++pos_;
        size_t start = pos_;
        while (pos_ < line_.size() && !IsSpace(line_[pos_]) && line_[pos_] != '"') ++pos_;
        size_t n = pos_ - start;
        if (pos_ < line_.size() && line_[pos_] == '"') ++pos_;
        // At most 11 characters are copied while the field takes 12 bytes, so the last byte stays
        // zero and ends the text.
        memcpy(entry + at, line_.data() + start, n > 11 ? 11 : n);
        at += 12;
        break;
      }
    }
  }
  return HWV_SUCCESS;
}

// Flash slots come from entries of format 0.6.0.0 on, whose flash entries
// end with a flash id.
int32_t HWVersioning::UseMCTEntry(MCTEntryUse use, const MCTFields& fields) {
  // In older formats the flash entries end without an id, so they leave their bytes in the map and
  // make no slot.
  const bool flashIdField = !FormatBelow(HWVFormat(0, 6, 0, 0));
  switch (use) {
    case MCTEntryUse::kBytesOnly:
      break;
    case MCTEntryUse::kNORSlot:
    case MCTEntryUse::kMappedNORSlot:
    case MCTEntryUse::kNANDOrMMCSlot:
      if (flashIdField) return AddMCTFlashSlot(use, fields);
      break;
    case MCTEntryUse::kMMCGeometry:
      if (flashIdField && fields.small[0] == 0) {
        // The geometry line describes the slot made last, which must be an eMMC. The count is
        // tested first, as there is no slot before number 0.
        if (flashSlots_ == 0 || GetWord(Slot(flashSlots_ - 1)) != kSlotKindEMMC) return HWV_PARSING_ERROR;
        uint8_t* s = Slot(flashSlots_ - 1);
        PutWord(s + 16, fields.words[0]);  // page size
        // Replaces the 0 that AddMCTFlashSlot stored in this word for an eMMC.
        PutWord(s + 8, fields.words[1]);   // block size
      }
      break;
    case MCTEntryUse::kOSExtended:
      osExtended_ = true;
      break;
    case MCTEntryUse::kCalBackup:
      calBackup_ = true;
      break;
  }
  return HWV_SUCCESS;
}

// Reads the flash id that ends the line and adds the slot; how the words of the entry fill it
// depends on the use.
int32_t HWVersioning::AddMCTFlashSlot(MCTEntryUse use, const MCTFields& fields) {
  const uint32_t* words = fields.words;
  uint32_t id = 0;
  const int32_t rc = ReadNumber(&id);
  if (rc != HWV_SUCCESS) return rc;
  if (use == MCTEntryUse::kNORSlot) return AddFlashSlot(kSlotKindNOR, id, words[0], words[1]);
  // The slot range begins at the third word and keeps the length of the first two: 0x1000, 0x4FFF
  // and 0x20000 give 0x20000 to 0x23FFF.
  if (use == MCTEntryUse::kMappedNORSlot)
    return AddFlashSlot(kSlotKindNOR, id, words[2], words[2] + (words[1] - words[0]));
  // A NAND chip's slot comes from its id's geometry; id 0 names an eMMC.
  if (id == 0) return AddFlashSlot(kSlotKindEMMC, 0, 0, words[1]);
  // The geometry is looked up by bits 8 to 15 of the id, so id 0x55BCEC uses 0xBC.
  const NandGeometry* geo = FindNandGeometry(static_cast<uint8_t>(id >> 8));
  // The test for block size 0 also protects the division below.
  if (geo == nullptr || geo->blockSize == 0) return HWV_UNKNOWN_FLASHID;
  // A chip size of 0x10000000 with blocks of 0x20000 gives 2048 blocks, so the slot's last word
  // becomes 2047.
  uint64_t blocks = static_cast<uint64_t>(geo->chipSize) / geo->blockSize;
  if (blocks >= (1ull << 32)) return HWV_FLASH_TOO_LARGE;
  // The slot keeps the last block index, as the flash configuration
  // record of a NAND device does.
  return AddFlashSlot(kSlotKindNAND, id, geo->blockSize, static_cast<uint32_t>(blocks == 0 ? 0 : blocks - 1));
}

// Handles one line; blank lines and comment lines succeed without effect. HWV_END_OF_FILE is the
// normal way out of the loop in LoadStream.
int32_t HWVersioning::ParseLine(FILE* stream) {
  bool atEnd = false;
  int32_t rc = ReadLine(stream, &atEnd);
  if (rc != HWV_SUCCESS) return rc;
  if (atEnd) return HWV_END_OF_FILE;
  // Counts blank and comment lines too, so after an error in a key the number is that of the line
  // in the file.
  ++lineNumber_;
  std::string key = NextWord();
  if (key.empty() || key[0] == '#') return HWV_SUCCESS;
  return HandleKey(key);
}

// ---------------------------------------------------------------------------
// Loading

int32_t HWVersioning::LoadFile(const char* path) {
  // Resets before opening, so a file that cannot be opened still leaves an empty object and not
  // the previous contents.
  Reset(false);
  FILE* f = path ? OpenInputFile(path) : nullptr;
  if (f == nullptr) return HWV_FILE_NOT_FOUND;
  int32_t rc = LoadStream(f);
  fclose(f);
  return rc;
}

// Reads to the end of the stream, then checks the file as a whole. The caller keeps ownership of
// the stream; it is not closed here.
int32_t HWVersioning::LoadStream(FILE* stream) {
  Reset(false);
  if (stream == nullptr) return HWV_FILE_NOT_FOUND;
  int32_t rc;
  while ((rc = ParseLine(stream)) == HWV_SUCCESS) {
  }
  // Any code other than end of file is a real error and stops the load with loaded_ still false.
  if (rc != HWV_END_OF_FILE) return rc;
  if ((rc = CheckConsistency()) != HWV_SUCCESS) return rc;

  // The getters and BuildMCTBlob give nothing while this flag is false. It is raised before the
  // two steps that work on the slots and the map, so each of them must lower it again when it
  // fails.
  loaded_ = true;
  if ((rc = FitSlotsToMap()) != HWV_SUCCESS) {
    loaded_ = false;
    return rc;
  }
  if ((rc = ValidateMCT()) != HWV_SUCCESS) {
    loaded_ = false;
    return rc;
  }
  // HWV_FORMAT_VERSION_OLD is not a failure: loaded_ stays set and the results can be read, so
  // callers must not treat every non-zero code as an error.
  return FormatBelow(kHWVHighestFormatVersion) ? HWV_FORMAT_VERSION_OLD : HWV_SUCCESS;
}

// Applies the rules that need the whole file. Counts and required keys come first, so the
// comparisons further down work on a version that was really given. The order also decides which
// code is returned when several rules are broken.
int32_t HWVersioning::CheckConsistency() {
  const uint32_t v = formatVersion_;
  if (pairsDeclared_ == kAbsent || pairsDeclared_ == 0) return HWV_NO_NUM_ENTRIES;
  if (pairs_.size() != pairsDeclared_) return HWV_INCORRECT_NUM_ENTRIES;
  // A file without NUM_MCT_ENTRIES counts as declaring none.
  if (mctRead_ != (mctDeclared_ == kAbsent ? 0 : mctDeclared_)) return HWV_INCORRECT_NUM_MCT_ENTRIES;
  // Exactly one of the POP and ODM numbers must be present.
  if (popNumber_.empty() && odmNumber_.empty()) return HWV_NO_POP_NUMBER;
  if (!popNumber_.empty() && !odmNumber_.empty()) return HWV_POP_AND_ODM;
  if (fileVersion_ == kAbsent) return HWV_NO_FILE_VERSION;
  if (v == kAbsent) return HWV_NO_FORMAT_VERSION;
  if (hardwareId_ == kAbsent) return HWV_NO_HARDWAREID;

  bool prgGiven = prgDeclared_ != kAbsent;
  if (v > HWVFormat(0, 8, 255, 255)) {
    if (!prgGiven || prgDeclared_ == 0) return HWV_NO_PRG_NAME;
    if (prgRead_ != prgDeclared_) return HWV_INCORRECT_PRG_NAMES;
  }
  if (v > HWVFormat(0, 11, 255, 255)) {
    if (qcnvVersion_ != kAbsent && !calBackup_) return HWV_QCNV_WITHOUT_CAL_BACKUP;
    if (calBackup_ && qcnvVersion_ == kAbsent) return HWV_CAL_BACKUP_WITHOUT_QCNV;
  }
  if (v > HWVFormat(0, 9, 255, 255)) {
    // 0xFF000000 is the kAnyBootrom value of the loader selection and names no particular boot
    // ROM, so it is refused along with 0 and a missing id.
    if (bootromId_ == kAbsent || bootromId_ == 0xFF000000u) return HWV_INVALID_BOOTROMID;
  }

  // The tests from here on look the other way: a key that is present although the format is too
  // old for it. BOOTROMID in a 0.9 file is an example.
  if (qcnvVersion_ != kAbsent && v <= HWVFormat(0, 11, 255, 255)) return HWV_FORMAT_VERSION_INCORRECT;
  if (configHeader_ && v <= HWVFormat(0, 10, 255, 255)) return HWV_FORMAT_VERSION_INCORRECT;
  if (bootromId_ != kAbsent && v <= HWVFormat(0, 9, 255, 255)) return HWV_FORMAT_VERSION_INCORRECT;
  if ((prgGiven || prgRead_ > 0) && v <= HWVFormat(0, 8, 255, 255)) return HWV_FORMAT_VERSION_INCORRECT;
  if (ocamGiven_ && v <= HWVFormat(0, 7, 255, 255)) return HWV_FORMAT_VERSION_INCORRECT;
  if (flashSlots_ > 1 && v <= HWVFormat(0, 5, 255, 255)) return HWV_FORMAT_VERSION_INCORRECT;
  if (!pcbNumber_.empty() && v <= HWVFormat(0, 4, 255, 255)) return HWV_FORMAT_VERSION_INCORRECT;
  if (flashSlots_ > 0 && v <= HWVFormat(0, 3, 255, 255)) return HWV_FORMAT_VERSION_INCORRECT;
  if (frequencyMapGiven_ && v <= HWVFormat(0, 2, 255, 255)) return HWV_FORMAT_VERSION_INCORRECT;

  if (v < HWVFormat(0, 2, 0, 0)) {
    if (mctRead_ != 0) return HWV_FORMAT_VERSION_INCORRECT;
  } else if (mctRead_ == 0) {
    return HWV_MCT_ERROR;
  }
  if (v >= HWVFormat(0, 4, 0, 0) && flashSlots_ == 0) return HWV_NO_BOOT_FLASHID;
  // An ODM number stands in for the PCB number.
  if (v >= HWVFormat(0, 5, 0, 0) && pcbNumber_.empty() && odmNumber_.empty()) return HWV_NO_PCB_NUMBER;
  if (v >= HWVFormat(0, 6, 0, 0) && flashSlots_ == 0) return HWV_MISSING_FLASHID;

  if (v >= HWVFormat(0, 7, 0, 0)) {
    // OCAM bits are tied to the CPU class pairs. GetPairValue is used directly because
    // GetHWVClassValue answers nothing before loaded_ is set.
    uint32_t family = 0, cpu = 0;
    bool hasFamily = GetPairValue(kClassCpuFamily, &family);
    // Applies when the family is missing or 0 and a CPU version is given. Outside 0xC0 to 0xCF,
    // and for the special versions, the bits are forbidden; for the remaining versions they are
    // required. With any other family, or no CPU version, they are forbidden as well.
    if ((!hasFamily || family == 0) && GetPairValue(kClassCpuVersion, &cpu)) {
      if (cpu < 0xC0 || cpu >= 0xD0) {
        if (ocamGiven_) return HWV_OCAM_NOT_VALID;
      } else if (IsSpecialCPUVersion(cpu)) {
        specialCpu_ = true;
        if (ocamGiven_) return HWV_OCAM_NOT_VALID;
      } else if (!ocamGiven_) {
        return HWV_MISSING_OCAM;
      }
    } else if (ocamGiven_) {
      return HWV_OCAM_NOT_VALID;
    }
  }
  return HWV_SUCCESS;
}

// ---------------------------------------------------------------------------
// Results

bool HWVersioning::GetPairValue(uint32_t classId, uint32_t* value) const {
  for (const ClassPair& p : pairs_) {
    // Class 0xFF is the end marker in the pair list, as in CopyClassPairs, so it is never returned
    // as a value.
    if (p.classId == 0xFF) break;
    if (p.classId == classId) {
      *value = p.value;
      return true;
    }
  }
  return false;
}

bool HWVersioning::GetHWVClassValue(uint32_t classId, uint32_t* value) const {
  if (!loaded_ || value == nullptr) return false;
  return GetPairValue(classId, value);
}

// Falls back to 1 when nothing is loaded, the class is missing, or its value is 0xFF.
uint32_t HWVersioning::GetSWCompatibility() const {
  uint32_t v = 0;
  if (!GetHWVClassValue(kClassSWCompatibility, &v) || v == 0xFF) return 1;
  return v;
}

// Lays the pairs out as class and value bytes, ended by FF FF: the pairs (2, 0xC8) and (5, 0) give
// 02 C8 05 00 FF FF. An object that is not loaded gives an empty vector without the end marker.
std::vector<uint8_t> HWVersioning::CopyClassPairs() const {
  std::vector<uint8_t> out;
  if (!loaded_) return out;
  for (const ClassPair& p : pairs_) {
    out.push_back(p.classId);
    out.push_back(p.value);
  }
  out.push_back(0xFF);
  out.push_back(0xFF);
  return out;
}

void HWVersioning::SetExtraWords(uint32_t a, uint32_t b, uint32_t c) {
  extraWords_[0] = a;
  extraWords_[1] = b;
  extraWords_[2] = c;
}

// Points at the first slot inside this object, whose bytes the next load clears.
const uint8_t* HWVersioning::GetBootFlashInfo() const { return loaded_ && flashSlots_ > 0 ? flashConfig_ : nullptr; }

// 0 can mean that there is no slot, but also an eMMC, whose slot is stored with id 0.
uint32_t HWVersioning::GetBootFlashID() const {
  const uint8_t* s = GetBootFlashInfo();
  return s ? GetWord(s + 4) : 0;
}

// Null for an index without a name. The string belongs to this object and lasts until the next
// load.
const char* HWVersioning::GetPRGName(uint32_t index) const {
  if (!loaded_ || index >= prgNames_.size() || prgNames_[index].empty()) return nullptr;
  return prgNames_[index].data();
}

const char* HWVersioning::GetCorvelPRGName() const { return loaded_ && corvelPrgGiven_ ? corvelPrgName_ : nullptr; }

// The object keeps ownership, and the next load destroys the header.
ConfigurationHeader* HWVersioning::GetConfigurationHeader() const { return loaded_ ? configHeader_.get() : nullptr; }

// Builds the map as magic, version, the entries in file order, a CRC entry and a closing word of
// ones. Without NUM_MCT_ENTRIES there is no blob; a declared count of 0 still gives one with no
// entries in it.
std::vector<uint8_t> HWVersioning::BuildMCTBlob(uint32_t* wordCount) const {
  std::vector<uint8_t> blob;
  if (wordCount) *wordCount = 0;
  if (!loaded_ || mctDeclared_ == kAbsent) return blob;
  const size_t b = mct_.size();
  // The 20 bytes are the two words in front and the three behind the entries.
  blob.resize(b + 20);
  PutWord(&blob[0], kMctMagic);
  PutWord(&blob[4], kMctBuiltVersion);
  if (b) memcpy(&blob[8], mct_.data(), b);
  // The bytes 09 08 00 00 are the header of an MCT_CRC entry, type 9 and length 8; the checksum
  // that follows is its word.
  PutWord(&blob[8 + b], 0x00000809u);
  Crc32 crc;
  // Covers the two leading words and the entries, but not the CRC entry itself. The value is
  // stored inverted.
  crc.Update(blob.data(), static_cast<uint32_t>(b + 8));
  PutWord(&blob[12 + b], ~crc.GetValue());
  PutWord(&blob[16 + b], 0xFFFFFFFFu);
  // Counts the closing words too: 24 bytes of entries give 32 / 4 + 3 = 11 words, the full 44
  // bytes.
  if (wordCount) *wordCount = static_cast<uint32_t>((b + 8) / 4 + 3);
  return blob;
}

void HWVersioning::Print(Notifier* n, int32_t level) const {
  if (!loaded_ || n == nullptr) return;
  n->Print("Hardware Version Information\n");
  n->Print("    Hardware ID:       0x%08X\n", hardwareId_);
  if (bootromId_ != kAbsent) n->Print("    Boot ROM ID:       0x%08X\n", bootromId_);
  n->Print("    File Version:      %d.%d\n", static_cast<int>(fileVersion_ >> 16),
           static_cast<int>(fileVersion_ & 0xFFFF));
  n->Print("    Format Version:    %d.%d.%d.%d\n", static_cast<int>(formatVersion_ >> 24),
           static_cast<int>((formatVersion_ >> 16) & 0xFF), static_cast<int>((formatVersion_ >> 8) & 0xFF),
           static_cast<int>(formatVersion_ & 0xFF));
  if (qcnvVersion_ != kAbsent) {
    n->Print("    QCNV Version:      %d.%d.%d.%d\n", static_cast<int>(qcnvVersion_ >> 24),
             static_cast<int>((qcnvVersion_ >> 16) & 0xFF), static_cast<int>((qcnvVersion_ >> 8) & 0xFF),
             static_cast<int>(qcnvVersion_ & 0xFF));
  }
  if (!popNumber_.empty()) n->Print("    POP Number:        %s\n", popNumber_.c_str());
  if (!odmNumber_.empty()) n->Print("    ODM Number:        %s\n", odmNumber_.c_str());
  if (!pcbNumber_.empty()) n->Print("    PCB Number:        %s\n", pcbNumber_.c_str());
  for (size_t i = 0; i < prgNames_.size(); ++i) {
    // The index printed as the chip is the one from the file, so skipping an empty name does not
    // renumber the others.
    if (prgNames_[i].empty()) continue;
    n->Print("    PRG Name:          %.13s Chip %d\n", prgNames_[i].data(), static_cast<int>(i));
  }
  if (corvelPrgGiven_ && corvelPrgName_[0] != 0) {
    n->Print("    Corvel PRG Name:  %.13s\n", corvelPrgName_);
  }
  for (uint32_t i = 0; i < flashSlots_; ++i) {
    const uint8_t* s = flashConfig_ + i * kFlashConfigSlotSize;
    n->Print("    FlashID:           0x%08X (0x%08X-0x%08X)\n", GetWord(s + 4), GetWord(s + 8), GetWord(s + 12));
  }
  if (ocamGiven_) {
    std::string bits;
    for (int i = 0; i < 32; ++i) {
      bits.push_back(ocam_[i]);
      int bit = 31 - i;
      // Puts a blank after bits 28, 24 and so on, which groups the bits by four.
      if (bit % 4 == 0) bits.push_back(' ');
    }
    n->Print("    OCAM bits:         %s\n", bits.c_str());
  }
  if (!pairs_.empty()) {
    n->Print("\n    HWV:\n");
    for (const ClassPair& p : pairs_) {
      if (p.classId == 0xFF) break;
      n->Print("        %s 0x%02X - 0x%02X\n", GetHWVClassName(p.classId), p.classId, p.value);
    }
  }
  if (mctRead_ > 0) {
    uint32_t words = 0;
    // The map is built and loaded back, so what is printed is what the blob holds, checked by the
    // table's own loader.
    std::vector<uint8_t> blob = BuildMCTBlob(&words);
    MemoryConfigTable table;
    if (table.Load(blob.data(), static_cast<uint32_t>(blob.size()), hardwareId_) != kSuccess) {
      n->Print("    MCT: Error in MCT:\n");
    } else {
      table.Print(n, level, nullptr);
    }
  }
  if (configHeader_) (void)configHeader_->Print(n);  // a print that cannot complete has nothing to report
}

// Narrowing to a byte loses nothing, since KeyEntry refuses values above 255. A null value pointer
// just asks whether the class is present.
bool HWVersioningSource::GetHWVClassValue(uint8_t classId, uint8_t* value) const {
  uint32_t v = 0;
  if (!hwv_.GetHWVClassValue(classId, &v)) return false;
  if (value) *value = static_cast<uint8_t>(v);
  return true;
}

}  // namespace VTX_PXK
