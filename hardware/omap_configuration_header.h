#pragma once
#include <cstdint>
#include <map>
#include <string>

#include "hardware/configuration_header.h"

namespace VTX_PXK {

/// One register setting of a configuration-header section: where it lies in
/// the section, its width in bytes (1, 2 or 4) and its value when not set.
struct OMAPCHItem {
  uint32_t offset;
  uint32_t size;
  const char* name;
  uint32_t defaultValue;
};

/// The 32-byte table-of-contents item that names a section in the header;
/// start is filled in when a header is generated.
struct OMAPCHTocItem {
  uint32_t start;
  uint32_t size;
  const char* name;  // at most 12 characters, NUL-padded when written
};

/// A section descriptor: its TOC item and its item table.
struct OMAPCHSection {
  OMAPCHTocItem toc;
  const OMAPCHItem* items;
  uint32_t itemCount;
};

/// The configuration-header layout of one chip: its name, header size and
/// the sections it knows, in order.
struct OMAPCHLayout {
  const char* name;
  uint32_t headerSize;
  const OMAPCHSection* sections;
  uint32_t sectionCount;
};

constexpr uint32_t kOMAPCHTocItemSize = 32;

const OMAPCHLayout& GetOMAP4CHLayout();
const OMAPCHLayout& GetOMAP5CHLayout();

/// Configuration header in the OMAP format: a TOC followed by the sections
/// named in the settings, each item at its offset, low byte first.
class OMAPConfigurationHeader : public ConfigurationHeader {
 public:
  using SectionSettings = std::map<std::string, uint32_t>;
  using Settings = std::map<std::string, SectionSettings>;

  OMAPConfigurationHeader();

  [[nodiscard]] ResultCode Clear() override;
  [[nodiscard]] ResultCode AddSetting(Notifier* notifier, const char* name, uint32_t value) override;
  [[nodiscard]] ResultCode Generate(Notifier* notifier, uint8_t* buffer, uint32_t size, uint32_t* length) override;
  /// Puts the generated header in front of a bootrom image's bytes.
  [[nodiscard]] ResultCode InsertIntoBootrom(Notifier* notifier, FileImage* image) override;
  [[nodiscard]] ResultCode Print(Notifier* notifier) override;

  virtual const OMAPCHLayout& GetLayout() const = 0;

  /// The layout's section of exactly this name, or null.
  const OMAPCHSection* FindSection(const std::string& name) const;
  /// Writes every item of a section into its buffer (the section's size).
  [[nodiscard]] ResultCode ApplySettings(Notifier* notifier, uint8_t* section, const std::string& name) const;

  const Settings& GetSettings() const { return settings_; }

 private:
  Settings settings_;
};

/// OMAP4 configuration header (sections CHSETTINGS, CHRAM, CHFLASH, CHMMCSD).
class OMAP4ConfigurationHeader : public OMAPConfigurationHeader {
 public:
  OMAP4ConfigurationHeader() {}
  const OMAPCHLayout& GetLayout() const override { return GetOMAP4CHLayout(); }
};

/// OMAP5 configuration header (the OMAP4 sections and CHSATA).
class OMAP5ConfigurationHeader : public OMAPConfigurationHeader {
 public:
  OMAP5ConfigurationHeader() {}
  const OMAPCHLayout& GetLayout() const override { return GetOMAP5CHLayout(); }
};

}  // namespace VTX_PXK
