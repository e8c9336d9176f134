/*
 * Checks the 512-byte OMAP configuration header: the layout tables behind it, the settings put
 * into it, and the bytes generated from them. A setting is named "section::item" and is stored in
 * a sorted map; Generate then writes a table of contents with one 32-byte slot for each section
 * plus an end slot, followed by the sections. The expected bytes are assembled by separate
 * helpers, so the product's writer is not compared with itself. The last tests cover the base
 * class, whose operations are all refused, and the shared factory that creates headers by name.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hardware/configuration_header_factory.h"
#include "hardware/omap_configuration_header.h"
#include "support/recording_notifier.h"

namespace VTX_PXK {
namespace {

using Bytes = std::vector<uint8_t>;

// Expected-header builder, written from the header format independently of
// the product's writer.
void Put(Bytes& b, size_t at, uint32_t size, uint32_t value) {
  // Writes the lowest byte first: 0x11223344 in four bytes becomes 44 33 22 11.
  for (uint32_t i = 0; i < size; ++i) b[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

// A slot holds the section's start at 0, its size at 4 and its name at 20, which leaves 12 bytes
// for the name. The name is copied without its terminator and relies on the zeros written first.
void PutToc(Bytes& b, size_t slot, uint32_t start, uint32_t size, const char* name) {
  const size_t at = slot * 32;
  std::memset(&b[at], 0, 32);
  Put(b, at, 4, start);
  Put(b, at + 4, 4, size);
  std::memcpy(&b[at + 20], name, std::strlen(name));
}

// A slot of 0xFF bytes marks the end of the table of contents.
void PutEmptyToc(Bytes& b, size_t slot) { std::memset(&b[slot * 32], 0xFF, 32); }

// Writes the fields each section begins with: the key, the valid flag and version 1. The rest,
// including the reserved item, stays zero as the caller's buffer was.
void PutCommon(Bytes& b, size_t at, uint32_t key, uint8_t valid) {
  Put(b, at, 4, key);
  b[at + 4] = valid;
  b[at + 5] = 1;
}

// The buffer is filled with 0xAA so that a byte Generate fails to write shows up as a difference.
// The length must be 512 even when the header is refused, since the tests for refusals also come
// through here.
Bytes Generate(OMAPConfigurationHeader& header, Notifier* n, ResultCode* rc = nullptr) {
  Bytes out(512, 0xAA);
  uint32_t length = 0;
  ResultCode r = header.Generate(n, out.data(), static_cast<uint32_t>(out.size()), &length);
  if (rc != nullptr) *rc = r;
  EXPECT_EQ(512u, length);
  return out;
}

TEST(OMAPCHLayoutTest, SectionsAreFilledExactlyByTheirItems) {
  struct Expect {
    const OMAPCHLayout* layout;
    std::vector<std::pair<std::string, uint32_t>> sections;  // name, item count
  };
  // The counts add up to 88 for OMAP4 and 123 for OMAP5, the 211 checked at the end. An item added
  // to either table must be reflected here.
  const Expect cases[] = {
      {&GetOMAP4CHLayout(), {{"CHSETTINGS", 29}, {"CHRAM", 30}, {"CHFLASH", 22}, {"CHMMCSD", 7}}},
      {&GetOMAP5CHLayout(), {{"CHSETTINGS", 37}, {"CHRAM", 53}, {"CHFLASH", 22}, {"CHMMCSD", 6}, {"CHSATA", 5}}},
  };
  uint32_t total = 0;
  for (const Expect& c : cases) {
    ASSERT_EQ(c.sections.size(), c.layout->sectionCount);
    EXPECT_EQ(512u, c.layout->headerSize);
    for (uint32_t s = 0; s < c.layout->sectionCount; ++s) {
      const OMAPCHSection& section = c.layout->sections[s];
      SCOPED_TRACE(std::string(c.layout->name) + " " + section.toc.name);
      EXPECT_EQ(c.sections[s].first, section.toc.name);
      EXPECT_EQ(c.sections[s].second, section.itemCount);
      // The start stays zero in the tables because it depends on how many sections a header has;
      // it is worked out during generation.
      EXPECT_EQ(0u, section.toc.start);
      uint32_t offset = 0;
      for (uint32_t i = 0; i < section.itemCount; ++i) {
        const OMAPCHItem& item = section.items[i];
        // Each item must start where the one before it ended. A gap or an overlap would move the
        // items that follow away from their expected places.
        EXPECT_EQ(offset, item.offset) << item.name;
        EXPECT_TRUE(item.size == 1 || item.size == 2 || item.size == 4) << item.name;
        EXPECT_LT(std::strlen(item.name), 68u);
        offset += item.size;
      }
      EXPECT_EQ(section.toc.size, offset);
      // The checks below read the first four items, so a shorter section has to stop the test
      // here.
      ASSERT_GE(section.itemCount, 4u);
      EXPECT_STREQ("SectionKey", section.items[0].name);
      // The key follows the position of the section in the layout, so the fourth one has
      // 0xC0C0C0C4.
      EXPECT_EQ(0xC0C0C0C1u + s, section.items[0].defaultValue);
      EXPECT_STREQ("Valid", section.items[1].name);
      EXPECT_EQ(0u, section.items[1].defaultValue);
      EXPECT_STREQ("Version", section.items[2].name);
      EXPECT_EQ(1u, section.items[2].defaultValue);
      EXPECT_STREQ("Reserved", section.items[3].name);
      total += section.itemCount;
    }
  }
  EXPECT_EQ(211u, total);
}

TEST(OMAPConfigurationHeaderTest, DefaultOMAP4HeaderBytes) {
  OMAP4ConfigurationHeader header;
  RecordingNotifier n;
  ResultCode rc = -1;
  Bytes got = Generate(header, &n, &rc);
  ASSERT_EQ(0, rc);

  // A new header already contains CHSETTINGS. Two slots of 32 bytes, one for it and one for the
  // end, put the section at 64, and everything after it must be zero.
  Bytes want(512, 0);
  PutToc(want, 0, 64, 108, "CHSETTINGS");
  PutEmptyToc(want, 1);
  PutCommon(want, 64, 0xC0C0C0C1, 0);
  EXPECT_EQ(want, got);
  EXPECT_EQ("", n.printed);
}

TEST(OMAPConfigurationHeaderTest, OMAP5HeaderWithTwoSettings) {
  OMAP5ConfigurationHeader header;
  RecordingNotifier n;
  ASSERT_EQ(0, header.AddSetting(&n, "CHRAM::SdramTim1", 0x11223344));
  ASSERT_EQ(0, header.AddSetting(&n, "CHSETTINGS::Flags", 0xAABBCCDD));
  ResultCode rc = -1;
  Bytes got = Generate(header, &n, &rc);
  ASSERT_EQ(0, rc);

  // Map order puts CHRAM before CHSETTINGS; the TOC has room for both and
  // an end item.
  Bytes want(512, 0);
  // Three slots take 96 bytes, so CHRAM starts there, and 96 + 204 = 300 is where CHSETTINGS
  // follows.
  PutToc(want, 0, 96, 204, "CHRAM");
  PutToc(want, 1, 300, 140, "CHSETTINGS");
  PutEmptyToc(want, 2);
  // The valid flag is 1 for CHRAM because a setting was added to it, but remains 0 for CHSETTINGS.
  PutCommon(want, 96, 0xC0C0C0C2, 1);
  Put(want, 96 + 24, 4, 0x11223344);
  PutCommon(want, 300, 0xC0C0C0C1, 0);
  Put(want, 300 + 8, 4, 0xAABBCCDD);
  EXPECT_EQ(want, got);

  // The notifier collects text, so earlier output has to be dropped before the exact comparison.
  n.printed.clear();
  EXPECT_EQ(0, header.Print(&n));
  EXPECT_EQ(
      "    OMAP5 configuration header:\n"
      "\n    CH section 'CHRAM':\n"
      "        SdramTim1 = 0x11223344\n"
      "        Valid = 0x00000001\n"
      "\n    CH section 'CHSETTINGS':\n"
      "        Flags = 0xaabbccdd\n"
      "        Valid = 0x00000000\n",
      n.printed);
}

TEST(OMAPConfigurationHeaderTest, ValuesAreCutToTheItemWidth) {
  OMAP4ConfigurationHeader header;
  // The item is two bytes wide, so 0x12345678 is stored as 0x5678: byte 0x78 at offset 8 and 0x56
  // at 9. Version is a single byte at offset 5 and keeps 0xFF of 0x1FF.
  ASSERT_EQ(0, header.AddSetting(nullptr, "CHFLASH::GPMC_SYSCONFIG_LSB", 0x12345678));
  ASSERT_EQ(0, header.AddSetting(nullptr, "CHFLASH::Version", 0x1FF));
  Bytes got = Generate(header, nullptr);
  // CHFLASH (64 bytes) comes first at 96, then CHSETTINGS.
  EXPECT_EQ(0xFF, got[96 + 5]);
  EXPECT_EQ(0x78, got[96 + 8]);
  EXPECT_EQ(0x56, got[96 + 9]);
  EXPECT_EQ(0x00, got[96 + 10]);  // the next item keeps its default
  EXPECT_EQ(0x00, got[96 + 6]);
}

TEST(OMAPConfigurationHeaderTest, HeaderGrowingPast512BytesIsRefused) {
  OMAP5ConfigurationHeader header;
  RecordingNotifier n;
  for (const char* s :
       {"CHRAM::Flags", "CHFLASH::Enable_A1_A10", "CHMMCSD::CLOCK", "CHSATA::MultiSectorReadEn", "CHSETTINGS::Flags"}) {
    ASSERT_EQ(0, header.AddSetting(&n, s, 1)) << s;
  }
  // 6 TOC slots (192 bytes) and 436 bytes of sections do not fit in 512.
  ResultCode rc = 0;
  // Together that is 628 bytes, so Generate has to stop with an error instead of writing past the
  // buffer.
  Generate(header, &n, &rc);
  EXPECT_EQ(1, rc);
  EXPECT_EQ("Error generating OMAP CH: the header became too large", n.printed);
}

TEST(OMAPConfigurationHeaderTest, TocLargerThanHeaderIsRefused) {
  OMAP4ConfigurationHeader header;
  RecordingNotifier n;
  for (int i = 0; i < 14; ++i) {
    // Invented section names take up slots in the table of contents like real ones. These 14,
    // CHSETTINGS and the end slot make 16.
    ASSERT_EQ(0, header.AddSetting(&n, ("X" + std::to_string(i) + "::A").c_str(), 1));
  }
  // 15 sections: a TOC of 16 slots fills the 512 bytes, so the first real
  // section no longer fits.
  const std::string tooLarge = "Error generating OMAP CH: TOC size is too large. This should never happen.\n";
  ResultCode rc = 0;
  Generate(header, &n, &rc);
  EXPECT_EQ(1, rc);
  EXPECT_EQ(std::string::npos, n.printed.find(tooLarge));
  EXPECT_NE(std::string::npos, n.printed.find("the header became too large"));
  // One more section makes 17 slots, or 544 bytes, so now the table alone is larger than the
  // header.
  ASSERT_EQ(0, header.AddSetting(&n, "X14::A", 1));
  n.printed.clear();
  Generate(header, &n, &rc);
  EXPECT_EQ(1, rc);
  // The text must match completely, which shows that the table's size is checked before any
  // warning about the unknown X sections.
  EXPECT_EQ("Error generating OMAP CH: TOC size is too large. This should never happen.\n", n.printed);
}

TEST(OMAPConfigurationHeaderTest, AddSettingRules) {
  struct Case {
    std::vector<const char*> names;  // all but the last must succeed
    ResultCode last;
    const char* printed;
  };
  // A name needs "::" between section and item. Setting an item twice is an error, CHRAM::Valid
  // included, whereas CHSETTINGS::Valid may be set again.
  const Case cases[] = {
      {{"CHRAM.Flags"}, 1, "Error adding OMAP CH setting: Invalid item format.\n"},
      {{"CHSETTINGS::Valid", "CHSETTINGS::Valid"}, 0, ""},
      {{"CHRAM::Flags", "CHRAM::Flags"}, 1, "Error adding OMAP CH setting: the item 'CHRAM::Flags' was set twice\n"},
      {{"CHRAM::Valid", "CHRAM::Valid"}, 1, "Error adding OMAP CH setting: the item 'CHRAM::Valid' was set twice\n"},
      // Only the first "::" splits; the rest belongs to the item name.
      {{"CHRAM::A::B", "CHRAM::A"}, 0, ""},
  };
  for (const Case& c : cases) {
    OMAP4ConfigurationHeader header;
    RecordingNotifier n;
    // Writing the bound as i + 1 skips the loop for a single name and leaves the last name for the
    // check below.
    for (size_t i = 0; i + 1 < c.names.size(); ++i) {
      ASSERT_EQ(0, header.AddSetting(&n, c.names[i], 5)) << c.names[i];
    }
    EXPECT_EQ(c.last, header.AddSetting(&n, c.names.back(), 6)) << c.names.back();
    EXPECT_EQ(c.printed, n.printed) << c.names.back();
  }
}

TEST(OMAPConfigurationHeaderTest, ValidFollowsTheFirstSettingOfASection) {
  OMAP4ConfigurationHeader header;
  ASSERT_EQ(0, header.AddSetting(nullptr, "CHRAM::Flags", 7));
  ASSERT_EQ(0, header.AddSetting(nullptr, "CHSETTINGS::Flags", 7));
  ASSERT_EQ(0, header.AddSetting(nullptr, "CHMMCSD::Valid", 0));
  // The first setting of a section also creates its Valid item: 1 for CHRAM, but 0 for CHSETTINGS.
  // If that first setting is Valid itself, the given value stands and no second item appears.
  const auto& s = header.GetSettings();
  EXPECT_EQ(1u, s.at("CHRAM").at("Valid"));
  EXPECT_EQ(0u, s.at("CHSETTINGS").at("Valid"));
  EXPECT_EQ(0u, s.at("CHMMCSD").at("Valid"));
  EXPECT_EQ(1u, s.at("CHMMCSD").size());
}

TEST(OMAPConfigurationHeaderTest, SectionTheChipLacksOnlyWarns) {
  OMAP4ConfigurationHeader header;
  RecordingNotifier n;
  ASSERT_EQ(0, header.AddSetting(&n, "CHSATA::MultiSectorReadEn", 1));
  ResultCode rc = -1;
  Bytes got = Generate(header, &n, &rc);
  ASSERT_EQ(0, rc);
  EXPECT_EQ("Warning: OMAP CH header specifies a non-existent section 'CHSATA', ignoring\n", n.printed);
  Bytes want(512, 0);
  // CHSATA is not written, but its slot was already counted, so CHSETTINGS starts at 96 instead of
  // 64. The unused slot is filled like an end slot.
  PutToc(want, 0, 96, 108, "CHSETTINGS");
  PutEmptyToc(want, 1);
  PutEmptyToc(want, 2);
  PutCommon(want, 96, 0xC0C0C0C1, 0);
  EXPECT_EQ(want, got);

  Bytes section(16, 0);
  n.printed.clear();
  // Called directly, ApplySettings reports the missing section as 2; Generate turns the same case
  // into a warning and carries on.
  EXPECT_EQ(2, header.ApplySettings(&n, section.data(), "CHSATA"));
  EXPECT_EQ("Warning: OMAP CH header specifies a non-existent section 'CHSATA', ignoring\n", n.printed);
}

TEST(OMAPConfigurationHeaderTest, UnknownItemIsPrintedButNotWritten) {
  OMAP4ConfigurationHeader header;
  RecordingNotifier n;
  ASSERT_EQ(0, header.AddSetting(&n, "CHMMCSD::Bogus", 0x55));
  // The 0xEE filling shows that the whole section is rewritten with defaults and not only the
  // items that were set.
  Bytes section(16, 0xEE);
  ASSERT_EQ(0, header.ApplySettings(&n, section.data(), "CHMMCSD"));
  Bytes want(16, 0);
  PutCommon(want, 0, 0xC0C0C0C4, 1);
  EXPECT_EQ(want, section);
  (void)header.Print(&n);  // only the printed text is checked
  EXPECT_NE(std::string::npos, n.printed.find("        Bogus = 0x00000055\n"));
}

TEST(OMAPConfigurationHeaderTest, UnusableBuffers) {
  OMAP4ConfigurationHeader header;
  RecordingNotifier n;
  Bytes small(511, 0);
  uint32_t length = 99;
  EXPECT_EQ(3, header.Generate(&n, small.data(), 511, &length));
  EXPECT_EQ("Error generating OMAP CH: buffer provided is too small\n", n.printed);
  n.printed.clear();
  // The size is large enough here, so the error can only come from the null pointer. It shares the
  // code 3 with the small buffer, and just the message differs.
  EXPECT_EQ(3, header.Generate(&n, nullptr, 512, &length));
  EXPECT_EQ("Error generating OMAP CH, buffer provided is invalid\n", n.printed);
}

TEST(OMAPConfigurationHeaderTest, ClearDropsEverySetting) {
  OMAP5ConfigurationHeader header;
  ASSERT_EQ(0, header.AddSetting(nullptr, "CHRAM::Flags", 1));
  EXPECT_EQ(0, header.Clear());
  EXPECT_TRUE(header.GetSettings().empty());
  Bytes got = Generate(header, nullptr);
  Bytes want(512, 0);
  // Clear removes CHSETTINGS as well, and Generate does not put it back. With no sections left,
  // the end slot is the first one.
  PutEmptyToc(want, 0);
  EXPECT_EQ(want, got);
}

TEST(ConfigurationHeaderTest, BaseOperationsAnswerTwo) {
  ConfigurationHeader base;
  uint8_t buffer[512];
  uint32_t length = 7;
  EXPECT_EQ(2, base.Clear());
  EXPECT_EQ(2, base.AddSetting(nullptr, "A::B", 1));
  EXPECT_EQ(2, base.Generate(nullptr, buffer, sizeof buffer, &length));
  // The length started at 7, so the base Generate resets it even though it refuses the work.
  EXPECT_EQ(0u, length);
  EXPECT_EQ(2, base.InsertIntoBootrom(nullptr, nullptr));
  EXPECT_EQ(2, base.Print(nullptr));
}

// Overrides one operation with a result the other headers here do not give, so a test can tell
// which class the factory created.
class FakeHeader : public ConfigurationHeader {
 public:
  ResultCode Print(Notifier*) override { return 77; }
};

TEST(ConfigurationHeaderFactoryTest, BuiltInKindsAreThereWithoutRegistration) {
  ConfigurationHeaderFactory& factory = ConfigurationHeaderFactory::GetInstance();
  EXPECT_EQ(&factory, &ConfigurationHeaderFactory::GetInstance());
  for (const char* name : {"OMAP4", "OMAP5"}) {
    auto header = factory.Create(name);
    ASSERT_NE(nullptr, header) << name;
    // Create returns the base type, so the cast is what shows that the object is an OMAP header
    // before its layout is read.
    auto* omap = dynamic_cast<OMAPConfigurationHeader*>(header.get());
    ASSERT_NE(nullptr, omap);
    EXPECT_STREQ(name, omap->GetLayout().name);
  }
  // Names are matched exactly, including upper and lower case, and an unknown one gives null
  // instead of a default.
  EXPECT_EQ(nullptr, factory.Create("omap4"));
  EXPECT_EQ(nullptr, factory.Create("OMAP6"));
  auto def = CreateDefaultConfigurationHeader();
  ASSERT_NE(nullptr, dynamic_cast<OMAP4ConfigurationHeader*>(def.get()));
}

TEST(ConfigurationHeaderFactoryTest, RegistrationReplacesAndRegistrarRegisters) {
  ConfigurationHeaderFactory& factory = ConfigurationHeaderFactory::GetInstance();
  // Constructing the registrar is what registers the class. The factory is shared by all tests in
  // the process, so a name of its own keeps the built-in kinds from being replaced.
  ConfigurationHeaderRegistrar<FakeHeader> registrar("FAKE");
  auto fake = factory.Create("FAKE");
  ASSERT_NE(nullptr, fake);
  EXPECT_EQ(77, fake->Print(nullptr));
  // Registering a name again is not an error; the later class is the one created from then on.
  factory.Register<OMAP5ConfigurationHeader>("FAKE");
  auto replaced = factory.Create("FAKE");
  EXPECT_NE(nullptr, dynamic_cast<OMAP5ConfigurationHeader*>(replaced.get()));
}

}  // namespace
}  // namespace VTX_PXK
