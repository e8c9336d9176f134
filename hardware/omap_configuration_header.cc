/*
 * Builds the configuration header that precedes an OMAP4 or OMAP5 bootrom. Constant tables
 * describe each platform's sections and items by offset, size and default, and GetLayout() selects
 * the table set, so the methods themselves are platform-neutral. AddSetting collects overrides in
 * settings_, keyed by section and item name; Generate then writes a table of contents (TOC)
 * followed by one block for each known section in settings_, filling items without an override
 * from their defaults. InsertIntoBootrom calls Generate and puts the result in front of the
 * image's bytes, so settings must be added before it runs.
 */
#include "hardware/omap_configuration_header.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "core/file_image.h"
#include "core/notifier.h"

namespace VTX_PXK {
namespace {

// OMAP4 CHSETTINGS: 29 items
const OMAPCHItem kOMAP4SettingsItems[] = {
    {0, 4, "SectionKey", 0xC0C0C0C1},
    {4, 1, "Valid", 0},
    {5, 1, "Version", 0x1},
    {6, 2, "Reserved", 0},
    {8, 4, "Flags", 0},
    {12, 4, "CM_CLKSEL_CORE", 0},
    {16, 4, "CM_DLL_CTRL", 0},
    {20, 4, "CM_AUTOIDLE_DPLL_MPU", 0},
    {24, 4, "CM_CLKSEL_DPLL_MPU", 0},
    {28, 4, "CM_DIV_M2_DPLL_MPU", 0},
    {32, 4, "CM_AUTOIDLE_DPLL_CORE", 0},
    {36, 4, "CM_CLKSEL_DPLL_CORE", 0},
    {40, 4, "CM_DIV_M2_DPLL_CORE", 0},
    {44, 4, "CM_DIV_M3_DPLL_CORE", 0},
    {48, 4, "CM_DIV_M4_DPLL_CORE", 0},
    {52, 4, "CM_DIV_M5_DPLL_CORE", 0},
    {56, 4, "CM_DIV_M6_DPLL_CORE", 0},
    {60, 4, "CM_DIV_M7_DPLL_CORE", 0},
    {64, 4, "CM_AUTOIDLE_DPLL_PER", 0},
    {68, 4, "CM_CLKSEL_DPLL_PER", 0},
    {72, 4, "CM_DIV_M2_DPLL_PER", 0},
    {76, 4, "CM_DIV_M3_DPLL_PER", 0},
    {80, 4, "CM_DIV_M4_DPLL_PER", 0},
    {84, 4, "CM_DIV_M5_DPLL_PER", 0},
    {88, 4, "CM_DIV_M6_DPLL_PER", 0},
    {92, 4, "CM_DIV_M7_DPLL_PER", 0},
    {96, 4, "CM_AUTOIDLE_DPLL_USB", 0},
    {100, 4, "CM_CLKSEL_DPLL_USB", 0},
    {104, 4, "CM_DIV_M2_DPLL_USB", 0},
};
// OMAP4 CHRAM: 30 items
const OMAPCHItem kOMAP4RamItems[] = {
    {0, 4, "SectionKey", 0xC0C0C0C2}, {4, 1, "Valid", 0},
    {5, 1, "Version", 0x1},           {6, 2, "Reserved", 0},
    {8, 4, "SdramConfigEMIF1", 0},    {12, 4, "SdramRefreshEMIF1", 0},
    {16, 4, "SdramTim1EMIF1", 0},     {20, 4, "SdramTim2EMIF1", 0},
    {24, 4, "SdramTim3EMIF1", 0},     {28, 4, "PwrMgtCtrlEMIF1", 0},
    {32, 4, "DdrPhyCtrl1EMIF1", 0},   {36, 4, "DdrPhyCtrl2EMIF1", 0},
    {40, 1, "ModeReg1EMIF1", 0},      {41, 1, "ModeReg2EMIF1", 0},
    {42, 1, "ModeReg3EMIF1", 0},      {43, 1, "Reserved", 0},
    {44, 4, "SdramConfigEMIF2", 0},   {48, 4, "SdramRefreshEMIF2", 0},
    {52, 4, "SdramTim1EMIF2", 0},     {56, 4, "SdramTim2EMIF2", 0},
    {60, 4, "SdramTim3EMIF2", 0},     {64, 4, "PwrMgtCtrlEMIF2", 0},
    {68, 4, "DdrPhyCtrl1EMIF2", 0},   {72, 4, "DdrPhyCtrl2EMIF2", 0},
    {76, 1, "ModeReg1EMIF2", 0},      {77, 1, "ModeReg2EMIF2", 0},
    {78, 1, "ModeReg3EMIF2", 0},      {79, 1, "Reserved", 0},
    {80, 4, "DMMLisaMap0", 0},        {84, 4, "Flags", 0},
};
// OMAP4 CHFLASH: 22 items
const OMAPCHItem kOMAP4FlashItems[] = {
    {0, 4, "SectionKey", 0xC0C0C0C3},
    {4, 1, "Valid", 0},
    {5, 1, "Version", 0x1},
    {6, 2, "Reserved", 0},
    {8, 2, "GPMC_SYSCONFIG_LSB", 0},
    {10, 2, "GPMC_IRQENABLE_LSB", 0},
    {12, 2, "GPMC_TIMEOUT_CONTROL_LSB", 0},
    {14, 2, "GPMC_CONFIG_LSB", 0},
    {16, 4, "GPMC_CONFIG1_0", 0},
    {20, 4, "GPMC_CONFIG2_0", 0},
    {24, 4, "GPMC_CONFIG3_0", 0},
    {28, 4, "GPMC_CONFIG4_0", 0},
    {32, 4, "GPMC_CONFIG5_0", 0},
    {36, 4, "GPMC_CONFIG6_0", 0},
    {40, 4, "GPMC_CONFIG7_0", 0},
    {44, 4, "GPMC_PREFETCH_CONFIG1", 0},
    {48, 2, "GPMC_PREFETCH_CONFIG2_LSB", 0},
    {50, 2, "GPMC_PREFETCH_CONTROL_LSB", 0},
    {52, 2, "GPMC_ECC_CONFIG", 0},
    {54, 2, "GPMC_ECC_CONTROL", 0},
    {56, 4, "GPMC_ECC_SIZE_CONFIG_LSB", 0},
    {60, 4, "Enable_A1_A10", 0},
};
// OMAP4 CHMMCSD: 7 items
const OMAPCHItem kOMAP4MmcsdItems[] = {
    {0, 4, "SectionKey", 0xC0C0C0C4}, {4, 1, "Valid", 0},           {5, 1, "Version", 0x1}, {6, 2, "Reserved", 0},
    {8, 2, "MMC_SYSCTL_MSW", 0},      {10, 2, "MMC_SYSCTL_LSW", 0}, {12, 4, "BusWidth", 0},
};
// OMAP5 CHSETTINGS: 37 items
const OMAPCHItem kOMAP5SettingsItems[] = {
    {0, 4, "SectionKey", 0xC0C0C0C1},
    {4, 1, "Valid", 0},
    {5, 1, "Version", 0x1},
    {6, 2, "Reserved", 0},
    {8, 4, "Flags", 0},
    {12, 4, "CM_CLKSEL_CORE", 0},
    {16, 4, "CM_BYPCLK_MPU", 0},
    {20, 4, "CM_BYPCLK_IVA", 0},
    {24, 4, "CM_MPU_CLK_CTRL", 0},
    {28, 4, "CM_CLKSEL_USB", 0},
    {32, 4, "CM_CLKMODE_DPLL_MPU", 0},
    {36, 4, "CM_AUTOIDLE_DPLL_MPU", 0},
    {40, 4, "CM_CLKSEL_DPLL_MPU", 0},
    {44, 4, "CM_DIV_M2_DPLL_MPU", 0},
    {48, 4, "CM_CLKMODE_DPLL_CORE", 0},
    {52, 4, "CM_AUTOIDLE_DPLL_CORE", 0},
    {56, 4, "CM_CLKSEL_DPLL_CORE", 0},
    {60, 4, "CM_DIV_M2_DPLL_CORE", 0},
    {64, 4, "CM_DIV_M3_DPLL_CORE", 0},
    {68, 4, "CM_DIV_H11_DPLL_CORE", 0},
    {72, 4, "CM_DIV_H12_DPLL_CORE", 0},
    {76, 4, "CM_DIV_H13_DPLL_CORE", 0},
    {80, 4, "CM_DIV_H14_DPLL_CORE", 0},
    {84, 4, "CM_DIV_H22_DPLL_CORE", 0},
    {88, 4, "CM_DIV_H23_DPLL_CORE", 0},
    {92, 4, "CM_CLKMODE_DPLL_PER", 0},
    {96, 4, "CM_AUTOIDLE_DPLL_PER", 0},
    {100, 4, "CM_CLKSEL_DPLL_PER", 0},
    {104, 4, "CM_DIV_M2_DPLL_PER", 0},
    {108, 4, "CM_DIV_M3_DPLL_PER", 0},
    {112, 4, "CM_DIV_H11_DPLL_PER", 0},
    {116, 4, "CM_DIV_H12_DPLL_PER", 0},
    {120, 4, "CM_DIV_H14_DPLL_PER", 0},
    {124, 4, "CM_CLKMODE_DPLL_USB", 0},
    {128, 4, "CM_AUTOIDLE_DPLL_USB", 0},
    {132, 4, "CM_CLKSEL_DPLL_USB", 0},
    {136, 4, "CM_DIV_M2_DPLL_USB", 0},
};
// OMAP5 CHRAM: 53 items
const OMAPCHItem kOMAP5RamItems[] = {
    {0, 4, "SectionKey", 0xC0C0C0C2},
    {4, 1, "Valid", 0},
    {5, 1, "Version", 0x1},
    {6, 2, "Reserved", 0},
    {8, 4, "SdramConfig", 0},
    {12, 4, "SdramConfig2", 0},
    {16, 4, "SdramRefresh", 0},
    {20, 4, "SdramRefreshShdw", 0},
    {24, 4, "SdramTim1", 0},
    {28, 4, "SdramTim2", 0},
    {32, 4, "SdramTim3", 0},
    {36, 4, "SdramTim1Shdw", 0},
    {40, 4, "SdramTim2Shdw", 0},
    {44, 4, "SdramTim3Shdw", 0},
    {48, 4, "PwrMgtCtrl", 0},
    {52, 4, "PwrMgtCtrlShdw", 0},
    {56, 4, "DdrPhyCtrl1", 0},
    {60, 4, "DdrPhyCtrl2", 0},
    {64, 4, "DdrPhyCtrl1Shdw", 0},
    {68, 4, "ExtPhyCtrl1", 0},
    {72, 4, "ExtPhyCtrl2", 0},
    {76, 4, "ExtPhyCtrl3", 0},
    {80, 4, "ExtPhyCtrl4", 0},
    {84, 4, "ExtPhyCtrl5", 0},
    {88, 4, "ExtPhyCtrl6", 0},
    {92, 4, "ExtPhyCtrl7", 0},
    {96, 4, "ExtPhyCtrl8", 0},
    {100, 4, "ExtPhyCtrl9", 0},
    {104, 4, "ExtPhyCtrl10", 0},
    {108, 4, "ExtPhyCtrl11", 0},
    {112, 4, "ExtPhyCtrl12", 0},
    {116, 4, "ExtPhyCtrl13", 0},
    {120, 4, "ExtPhyCtrl14", 0},
    {124, 4, "ExtPhyCtrl15", 0},
    {128, 4, "ExtPhyCtrl16", 0},
    {132, 4, "ExtPhyCtrl17", 0},
    {136, 4, "ExtPhyCtrl18", 0},
    {140, 4, "ExtPhyCtrl19", 0},
    {144, 4, "ExtPhyCtrl20", 0},
    {148, 4, "ExtPhyCtrl21", 0},
    {152, 4, "ExtPhyCtrl22", 0},
    {156, 4, "ExtPhyCtrl23", 0},
    {160, 4, "ExtPhyCtrl24", 0},
    {164, 4, "ExtPhyCtrl25", 0},
    {168, 4, "ExtPhyCtrl26", 0},
    {172, 4, "ExtPhyCtrl27", 0},
    {176, 4, "ExtPhyCtrl28", 0},
    {180, 4, "ExtPhyCtrl29", 0},
    {184, 4, "ExtPhyCtrl30", 0},
    {188, 4, "ModeReg", 0},
    {192, 4, "CoreFreqConfigM2Div", 0},
    {196, 4, "DMMLisaMap0", 0},
    {200, 4, "Flags", 0},
};
// OMAP5 CHFLASH: 22 items
const OMAPCHItem kOMAP5FlashItems[] = {
    {0, 4, "SectionKey", 0xC0C0C0C3},
    {4, 1, "Valid", 0},
    {5, 1, "Version", 0x1},
    {6, 2, "Reserved", 0},
    {8, 2, "GPMC_SYSCONFIG_LSB", 0},
    {10, 2, "GPMC_IRQENABLE_LSB", 0},
    {12, 2, "GPMC_TIMEOUT_CONTROL_LSB", 0},
    {14, 2, "GPMC_CONFIG_LSB", 0},
    {16, 4, "GPMC_CONFIG1", 0},
    {20, 4, "GPMC_CONFIG2", 0},
    {24, 4, "GPMC_CONFIG3", 0},
    {28, 4, "GPMC_CONFIG4", 0},
    {32, 4, "GPMC_CONFIG5", 0},
    {36, 4, "GPMC_CONFIG6", 0},
    {40, 4, "GPMC_CONFIG7", 0},
    {44, 4, "GPMC_PREFETCH_CONFIG1", 0},
    {48, 2, "GPMC_PREFETCH_CONFIG2_LSB", 0},
    {50, 2, "GPMC_PREFETCH_CONTROL_LSB", 0},
    {52, 2, "GPMC_ECC_CONFIG", 0},
    {54, 2, "GPMC_ECC_CONTROL", 0},
    {56, 4, "GPMC_ECC_SIZE_CONFIG_LSB", 0},
    {60, 4, "Enable_A1_A10", 0},
};
// OMAP5 CHMMCSD: 6 items
const OMAPCHItem kOMAP5MmcsdItems[] = {
    {0, 4, "SectionKey", 0xC0C0C0C4},
    {4, 1, "Valid", 0},
    {5, 1, "Version", 0x1},
    {6, 2, "Reserved", 0},
    {8, 4, "CLOCK", 0},
    {12, 4, "BusWidth", 0},
};
// OMAP5 CHSATA: 5 items
const OMAPCHItem kOMAP5SataItems[] = {
    {0, 4, "SectionKey", 0xC0C0C0C5}, {4, 1, "Valid", 0}, {5, 1, "Version", 0x1}, {6, 2, "Reserved", 0},
    {8, 4, "MultiSectorReadEn", 0},
};

// Expands to two initialisers, the table and its item count, so the count follows the table when
// rows are added. It works on arrays only, as sizeof of a pointer would give a wrong count.
#define PXK_ITEMS(table) table, static_cast<uint32_t>(sizeof(table) / sizeof(table[0]))

// Each size is the end of the section's last item: CHSETTINGS ends at 104 + 4 = 108. Adding an
// item means raising the size too, because Generate checks space and places the next section by it
// while ApplySettings writes every item without a bound. The leading 0 never reaches the header;
// WriteTocItem stores the offset Generate passes.
const OMAPCHSection kOMAP4Sections[] = {
    {{0, 108, "CHSETTINGS"}, PXK_ITEMS(kOMAP4SettingsItems)},
    {{0, 88, "CHRAM"}, PXK_ITEMS(kOMAP4RamItems)},
    {{0, 64, "CHFLASH"}, PXK_ITEMS(kOMAP4FlashItems)},
    {{0, 16, "CHMMCSD"}, PXK_ITEMS(kOMAP4MmcsdItems)},
};

// The same size rule holds here: CHRAM ends at 200 + 4 = 204 and CHSATA at 8 + 4 = 12.
const OMAPCHSection kOMAP5Sections[] = {
    {{0, 140, "CHSETTINGS"}, PXK_ITEMS(kOMAP5SettingsItems)}, {{0, 204, "CHRAM"}, PXK_ITEMS(kOMAP5RamItems)},
    {{0, 64, "CHFLASH"}, PXK_ITEMS(kOMAP5FlashItems)},        {{0, 16, "CHMMCSD"}, PXK_ITEMS(kOMAP5MmcsdItems)},
    {{0, 12, "CHSATA"}, PXK_ITEMS(kOMAP5SataItems)},
};

#undef PXK_ITEMS

// The 512 is the header's full length: the smallest buffer Generate accepts, and the length it
// reports however few sections are used.
const OMAPCHLayout kOMAP4Layout = {"OMAP4", 512, kOMAP4Sections, sizeof(kOMAP4Sections) / sizeof(kOMAP4Sections[0])};
const OMAPCHLayout kOMAP5Layout = {"OMAP5", 512, kOMAP5Sections, sizeof(kOMAP5Sections) / sizeof(kOMAP5Sections[0])};

const char kSectionSeparator[] = "::";
const char kSettingsSection[] = "CHSETTINGS";
const char kValidItem[] = "Valid";

// Writes the low byte first whatever the host's byte order, so 0xC0C0C0C1 becomes C1 C0 C0 C0. A
// smaller `size` drops the upper bytes: 0x1234 with size 1 stores 34. `size` must not exceed 4, or
// the shift would reach the width of the value.
void PutLE(uint8_t* p, uint32_t size, uint32_t value) {
  for (uint32_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(value >> (8 * i));
}

// Clears the slot first because Generate has filled it with 0xFF; bytes 8 to 19, which get no
// value here, therefore end up zero.
void WriteTocItem(uint8_t* slot, const OMAPCHTocItem& toc, uint32_t start) {
  std::memset(slot, 0, kOMAPCHTocItemSize);
  PutLE(slot, 4, start);
  PutLE(slot + 4, 4, toc.size);
  // strncpy pads the 12-byte field with zeros but would leave a name of 12 or more characters
  // unterminated. The longest name in the tables, CHSETTINGS, has 10.
  std::strncpy(reinterpret_cast<char*>(slot + 20), toc.name, 12);
}

}  // namespace

const OMAPCHLayout& GetOMAP4CHLayout() { return kOMAP4Layout; }
const OMAPCHLayout& GetOMAP5CHLayout() { return kOMAP5Layout; }

// Seeds CHSETTINGS::Valid with 0, so a header generated without any settings still contains a
// CHSETTINGS section, with its Valid byte 0.
OMAPConfigurationHeader::OMAPConfigurationHeader() { settings_[kSettingsSection][kValidItem] = 0; }

// Drops the constructor's seed as well: Generate then writes no CHSETTINGS section until a setting
// for it is added again.
ResultCode OMAPConfigurationHeader::Clear() {
  settings_.clear();
  return kSuccess;
}

// Takes names of the form "section::item". Nothing is checked against the layout here: an unknown
// section is stored and only warned about in Generate, and an unknown item is never looked up, so
// it has no effect on the output. A null name is treated as empty and fails for lack of a
// separator.
ResultCode OMAPConfigurationHeader::AddSetting(Notifier* notifier, const char* name, uint32_t value) {
  const std::string full = name != nullptr ? name : "";
  const size_t sep = full.find(kSectionSeparator);
  if (sep == std::string::npos) {
    if (notifier) notifier->Print("Error adding OMAP CH setting: Invalid item format.\n");
    return Result::kAborted;
  }
  // The split is at the first "::", so "CHRAM::Flags" gives "CHRAM" and "Flags", and any later
  // "::" stays in the item name.
  const std::string section = full.substr(0, sep);
  const std::string item = full.substr(sep + 2);
  auto found = settings_.find(section);
  // Also guards the lookup below: `found` may be the end iterator, and the short-circuit keeps it
  // from being dereferenced.
  const bool sectionEmpty = found == settings_.end() || found->second.empty();
  // CHSETTINGS::Valid is already present from the constructor, so without this exemption the first
  // attempt to set it would be refused as a duplicate. It can be set repeatedly, and the last
  // value wins.
  const bool resettable = section == kSettingsSection && item == kValidItem;
  if (!sectionEmpty && !resettable && found->second.count(item) != 0) {
    if (notifier) {
      notifier->Print("Error adding OMAP CH setting: the item '%s' was set twice\n", full.c_str());
    }
    return Result::kAborted;
  }
  SectionSettings& items = settings_[section];
  items[item] = value;
  // Naming any item marks its section valid. For a section other than CHSETTINGS, an explicit
  // Valid must therefore come before its other items, or it is refused as set twice. In a fresh
  // object CHSETTINGS already has Valid = 0, so adding CHSETTINGS::Flags leaves it at 0.
  if (items.count(kValidItem) == 0) items[kValidItem] = 1;
  return kSuccess;
}

// Matches the whole name, case included. The result points into the layout's own table, so the
// caller does not free it; null means the layout has no such section.
const OMAPCHSection* OMAPConfigurationHeader::FindSection(const std::string& name) const {
  const OMAPCHLayout& layout = GetLayout();
  for (uint32_t i = 0; i < layout.sectionCount; ++i) {
    if (name == layout.sections[i].toc.name) return &layout.sections[i];
  }
  return nullptr;
}

// Walks the layout's items, not the stored settings, so each item gets a value and the section key
// is written without being set. `section` must have room for the descriptor's full size; the
// caller checks that.
ResultCode OMAPConfigurationHeader::ApplySettings(Notifier* notifier, uint8_t* section, const std::string& name) const {
  const OMAPCHSection* descriptor = FindSection(name);
  if (descriptor == nullptr) {
    if (notifier) {
      notifier->Print("Warning: OMAP CH header specifies a non-existent section '%s', ignoring\n", name.c_str());
    }
    return Result::kInternalError;
  }
  if (section == nullptr) return Result::kOutOfMemory;
  auto stored = settings_.find(name);
  for (uint32_t i = 0; i < descriptor->itemCount; ++i) {
    const OMAPCHItem& item = descriptor->items[i];
    uint32_t value = item.defaultValue;
    if (stored != settings_.end()) {
      // Lookup is by name alone, so items sharing a name share a setting. In the OMAP4 CHRAM
      // table, Reserved = 0x0102 writes 02 01 at offset 6 and a single 02 at offsets 43 and 79.
      auto it = stored->second.find(item.name);
      if (it != stored->second.end()) value = it->second;
    }
    PutLE(section + item.offset, item.size, value);
  }
  return kSuccess;
}

// Fills `buffer` with the TOC, then the section data, then zeros up to the header size. On failure
// the buffer may already be partly written, so its contents count only when kSuccess is returned.
ResultCode OMAPConfigurationHeader::Generate(Notifier* notifier, uint8_t* buffer, uint32_t size, uint32_t* length) {
  const OMAPCHLayout& layout = GetLayout();
  if (size < layout.headerSize) {
    if (notifier) notifier->Print("Error generating OMAP CH: buffer provided is too small\n");
    return Result::kOutOfMemory;
  }
  if (buffer == nullptr) {
    if (notifier) notifier->Print("Error generating OMAP CH, buffer provided is invalid\n");
    return Result::kOutOfMemory;
  }
  std::memset(buffer, 0, layout.headerSize);
  // Set before the sections are built, so a non-zero length is no sign of success.
  if (length != nullptr) *length = layout.headerSize;

  // One slot for each stored section plus one spare that ends the TOC. The sum is 64-bit so that
  // it cannot wrap before the comparison.
  const uint64_t tocSize = (static_cast<uint64_t>(settings_.size()) + 1) * kOMAPCHTocItemSize;
  if (tocSize > layout.headerSize) {
    if (notifier) {
      notifier->Print("Error generating OMAP CH: TOC size is too large. This should never happen.\n");
    }
    return Result::kAborted;
  }
  // Slots that receive no entry stay all 0xFF. The spare slot always does, and so does one for
  // each unknown section skipped below.
  std::memset(buffer, 0xFF, static_cast<size_t>(tocSize));

  // Section data starts right behind the reserved TOC, including the slots of sections that turn
  // out to be unknown.
  uint32_t dataOffset = static_cast<uint32_t>(tocSize);
  uint32_t tocSlot = 0;
  for (const auto& entry : settings_) {
    const OMAPCHSection* section = FindSection(entry.first);
    if (section == nullptr) {
      if (notifier) {
        notifier->Print("Warning: OMAP CH header specifies a non-existent section '%s', ignoring\n",
                        entry.first.c_str());
      }
      continue;
    }
    // Has to come before ApplySettings, which writes without knowing where the buffer ends.
    if (static_cast<uint64_t>(dataOffset) + section->toc.size > layout.headerSize) {
      if (notifier) notifier->Print("Error generating OMAP CH: the header became too large");
      return Result::kAborted;
    }
    if (ApplySettings(notifier, buffer + dataOffset, entry.first) != kSuccess) {
      if (notifier) {
        notifier->Print("Error generating OMAP CH: Failed to generate the '%s' section\n", entry.first.c_str());
      }
      return Result::kAborted;
    }
    // The slot number advances only for sections actually written, so the entries stay contiguous
    // and a skipped section leaves no gap before the 0xFF slots.
    WriteTocItem(buffer + tocSlot * kOMAPCHTocItemSize, section->toc, dataOffset);
    ++tocSlot;
    dataOffset += section->toc.size;
  }
  return kSuccess;
}

// Lists only the stored settings; items that Generate would fill from defaults do not appear.
ResultCode OMAPConfigurationHeader::Print(Notifier* notifier) {
  if (notifier == nullptr) return kSuccess;
  notifier->Print("    %s configuration header:\n", GetLayout().name);
  for (const auto& section : settings_) {
    notifier->Print("\n    CH section '%s':\n", section.first.c_str());
    for (const auto& item : section.second) {
      notifier->Print("        %s = 0x%08x\n", item.first.c_str(), item.second);
    }
  }
  return kSuccess;
}

// Generates the header, joins it with the image's bytes in a separate buffer and writes that back
// from offset 0. Nothing is written to the image before SetSize, so the earlier error returns come
// before any change to it.
ResultCode OMAPConfigurationHeader::InsertIntoBootrom(Notifier* notifier, FileImage* image) {
  static const char kOutOfMemory[] = "Error inserting header into bootrom: out of memory\n";
  if (image == nullptr) return Result::kBadParameters;
  const uint32_t headerSize = GetLayout().headerSize;
  // The nothrow form reports failure as null, which is tested below; the vector further down
  // throws instead and so needs the try block.
  std::unique_ptr<uint8_t[]> header(new (std::nothrow) uint8_t[headerSize]);
  if (!header) {
    if (notifier) notifier->Print(kOutOfMemory);
    return Result::kAborted;
  }
  uint32_t headerLength = 0;
  ResultCode rc = Generate(notifier, header.get(), headerSize, &headerLength);
  if (rc != kSuccess) return rc;

  // The header and the bootrom travel as one 32-bit sized image; an image
  // whose bytes are not in memory (or too large for that) is refused rather
  // than written back as a header over blank bytes.
  const uint8_t* data = image->GetData();
  if (image->GetSize() > UINT32_MAX - headerLength || (data == nullptr && image->GetSize() != 0)) {
    if (notifier) notifier->Print("Error inserting header into the bootrom\n");
    return Result::kAborted;
  }
  uint32_t imageBytes = static_cast<uint32_t>(image->GetSize());
  const uint64_t total = static_cast<uint64_t>(headerLength) + imageBytes;
  std::vector<uint8_t> combined;
  try {
    combined.resize(static_cast<size_t>(total));
  } catch (const std::bad_alloc&) {
    if (notifier) notifier->Print(kOutOfMemory);
    return Result::kAborted;
  }
  std::memcpy(combined.data(), header.get(), headerLength);
  // An empty image may have null data, which must not be passed to memcpy.
  if (imageBytes != 0) {
    std::memcpy(combined.data() + headerLength, data, imageBytes);
  }

  // SetSize takes units for an image that uses them and bytes otherwise, so this starts as the
  // byte count and is converted below.
  uint64_t newSize = total;
  if (image->UsesUnits()) {
    const uint32_t unit = image->GetUnitSize();
    if (unit == 0) {
      if (notifier) notifier->Print("Error setting data length on output bootrom image\n");
      return Result::kAborted;
    }
    // When the header spills into a further unit, the bootrom's padding at
    // its end gives way so that the unit count stays the same.
    if (total % unit == headerLength && imageBytes >= headerLength) imageBytes -= headerLength;
    newSize = total / unit;
  }
  if (image->SetSize(newSize, DataStorage::kAllocate) != kSuccess) {
    if (notifier) notifier->Print("Error setting data length on output bootrom image\n");
    return Result::kAborted;
  }
  // The length is formed again from imageBytes, because `total` still counts any padding dropped
  // above. If this write fails, the image already has its new size.
  if (image->WriteData(0, static_cast<uint64_t>(headerLength) + imageBytes, combined.data()) != kSuccess) {
    if (notifier) notifier->Print("Error inserting header into the bootrom\n");
    return Result::kAborted;
  }
  return kSuccess;
}

}  // namespace VTX_PXK
