/*
 * Pins down how ApiTable turns text lines of a name and a hexadecimal value into entries, and how
 * it reports them. The tests feed text from memory or from a temporary file, then check the result
 * code together with the entries, because a refused text may still leave some behind.
 */
#include "images/api_table.h"

#include <gtest/gtest.h>

#include <string>

#include "support/recording_notifier.h"
#include "tests/support/temp_dir.h"

namespace VTX_PXK {
namespace {

// The length is passed along, so a NUL inside the text reaches the parser instead of ending it.
ResultCode ParseText(ApiTable* table, const std::string& text) { return table->Parse(text.data(), text.size()); }

TEST(ApiTableTest, ReadsLinesEndedByCrLfOrLf) {
  ApiTable table(kApiExportTable);
  ASSERT_EQ(ParseText(&table, "ALPHA 0000001F\r\nBETA 20\n"), 0);
  ASSERT_EQ(table.GetCount(), 2u);
  EXPECT_STREQ(table.GetEntry(0).name, "ALPHA");
  EXPECT_EQ(table.GetEntry(0).value, 0x1Fu);
  EXPECT_STREQ(table.GetEntry(1).name, "BETA");
  EXPECT_EQ(table.GetEntry(1).value, 0x20u);
  ASSERT_NE(table.FindByName("BETA"), nullptr);
  EXPECT_EQ(table.FindByName("BETA")->value, 0x20u);
  EXPECT_EQ(table.FindByName("GAMMA"), nullptr);
}

TEST(ApiTableTest, RefusedTexts) {
  struct Case {
    const char* label;
    std::string text;
    size_t entriesKept;
  };
  // Entries read before the offending line stay in the table, hence a count of 1 next to result
  // 16. The NUL case needs the explicit length 7, since a plain literal would end at its first
  // character.
  const Case cases[] = {
      {"tab inside a later name", "ONE 1\nT\tWO 2\n", 1},
      {"control character in a value", "ONE 1\nTWO 2\x01\n", 1},
      {"first character NUL", std::string("\0ONE 1\n", 7), 0},
      {"empty text", "", 0},
  };
  for (const Case& c : cases) {
    ApiTable table(kApiImportTable);
    EXPECT_EQ(ParseText(&table, c.text), 16) << c.label;
    EXPECT_EQ(table.GetCount(), c.entriesKept) << c.label;
  }
}

TEST(ApiTableTest, LongNamesAreCutAndTokensEndAtTheText) {
  ApiTable table(kApiFailureTable);
  std::string name(100, 'N');
  ASSERT_EQ(ParseText(&table, name + " FFFFFFFF"), 0);  // no closing line feed
  ASSERT_EQ(table.GetCount(), 1u);
  // A 100-character name keeps 79 characters. The value after it is still read correctly, so the
  // cut-off rest is skipped and not taken for the value.
  EXPECT_EQ(std::string(table.GetEntry(0).name), std::string(79, 'N'));
  EXPECT_EQ(table.GetEntry(0).value, 0xFFFFFFFFu);
  ApiTable notHex(kApiFailureTable);
  // A value that is not hexadecimal does not fail the parse; it reads as 0.
  ASSERT_EQ(ParseText(&notHex, "X zz\n"), 0);
  EXPECT_EQ(notHex.GetEntry(0).value, 0u);
}

TEST(ApiTableTest, LoadFileAndPrint) {
  test_support::TempDir dir;
  std::string path = dir.File("exports.txt");
  test_support::WriteFileBytes(path, {'A', ' ', '1', '\n', 'B', ' ', '2', '\n'});
  ApiTable table(kApiExportTable);
  ASSERT_EQ(table.LoadFile(path.c_str()), 0);
  EXPECT_EQ(table.GetCount(), 2u);
  // The failed load leaves the two entries in place: the level 2 print below still counts 2.
  EXPECT_EQ(table.LoadFile(dir.File("missing").c_str()), 17);
  RecordingNotifier quiet, full;
  table.Print(&quiet, 1);
  table.Print(&full, 2);
  EXPECT_EQ(quiet.printed, "API Table: Export Table\n");
  EXPECT_EQ(full.printed, "API Table: Export Table\n    Number of APIs:    2\n\n");
  RecordingNotifier names;
  ApiTable(kApiImportTable).Print(&names, 1);
  ApiTable(kApiFailureTable).Print(&names, 1);
  EXPECT_EQ(names.printed, "API Table: Import Table\nAPI Table: Failure Table\n");
}

}  // namespace
}  // namespace VTX_PXK
