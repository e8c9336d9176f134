// The built-in help pages.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "app/help.h"

namespace VTX_PXK {
namespace {

// Compares the text that FormatHelp builds from the help table with expected pages, then checks
// the table itself. The first tests take pages with different parts present: a part without text
// leaves out its heading as well. Later ones cover the general page, unknown keys and a walk over
// the rows, which ties row numbers to keys, so adding, removing or moving a row means updating the
// numbers here.
TEST(HelpTest, PageWithoutWherePart) {
  EXPECT_EQ(FormatHelp("INFO"),
            "INFO Usage\n"
            "==========\n"
            "    INFO\n"
            "\n"
            "\n\n"
            "Description:\n"
            "------------\n"
            "The INFO command extracts and then displays a wealth of information\n"
            "about the device.\n"
            "\n"
            "\n\n"
            "Examples:\n"
            "---------\n"
            "The following command will display all known information about a device:\n"
            "    PXK INFO\n"
            "\n");
}

TEST(HelpTest, PageWithWhereAndWithoutExamples) {
  // The lower-case key finds the WIPE page, and the page prints its own title, not the key as
  // typed.
  EXPECT_EQ(FormatHelp("wipe"),
            "WIPE Usage\n"
            "==========\n"
            "    WIPE [-F|-I]\n"
            "\n"
            "\n\n"
            "Where:\n"
            "------\n"
            "-F specifies that only the filesystem should be wiped.\n"
            "-I specifies that only the installer partition should be removed.\n"
            "If no option is specified, both the filesystem and OS are wiped.\n"
            "\n"
            "\n\n"
            "Description:\n"
            "------------\n"
            "The WIPE command allows the filesystem\n"
            "or all the filesystem and OS regions of flash to be irreversibly erased.\n"
            "\n"
            "This command should be used when initially upgrading to the new loader\n"
            "to ensure that old (unrecognized) versions of applications are destroyed.\n"
            "\n");
}

TEST(HelpTest, SynopsisOnlyPagesAndCorvelPages) {
  // This page has a synopsis and no other part, so it ends right after it. One expected text
  // serves both spellings of the key.
  const std::string cread =
      "CREAD Usage\n"
      "===========\n"
      "   Save an encrypted image of memory.  See READ for usage details\n"
      "\n";
  EXPECT_EQ(FormatHelp("cread"), cread);
  EXPECT_EQ(FormatHelp("CREAD"), cread);
  // The key joins its words with an underscore while the title has a space; the underline is as
  // long as the title, 23 characters.
  EXPECT_EQ(FormatHelp("corvel_lockstatus"),
            "CORVEL LOCKSTATUS Usage\n"
            "=======================\n"
            "    CORVEL LOCKSTATUS\n"
            "\n"
            "\n\n"
            "Description:\n"
            "------------\n"
            "This command is for Ostrel devices only.\n"
            "This command checks the flash lock status of Corvel.  This is used to detect\n"
            "hardware problems with D501 during manufacture.\n"
            "\n"
            "\n\n"
            "Examples:\n"
            "---------\n"
            "The following command will check the lock status:\n"
            "    PXK CORVEL LOCKSTATUS\n"
            "\n");
  // The description speaks of the radio's maker without naming it.
  EXPECT_NE(FormatHelp("corvel_load")
                .find("performs any final completion commands (embedded as a Dobbet script within\n"
                      "the binary) required by the radio's maker to make Corvel function.\n"),
            std::string::npos);
}

TEST(HelpTest, GeneralPageAndSharedTexts) {
  // A null key asks for the general page.
  const std::string general = FormatHelp(nullptr);
  // The 41 characters are two lines of 10, newlines included, and the first 21 of the synopsis.
  EXPECT_EQ(general.substr(0, 41), "PXK Usage\n=========\n    PXK [-u<port>] [-");
  const std::string tail =
      "GETLOG, READVERIFY.\n"
      "\n"
      "\n\n"
      "Where:\n"
      "------\n"
      "The PXK command is used to load firmware and\n"
      "assist VTX internal developers.\n"
      "\n"
      "Use PXK HELP <command> for more information.\n"
      "\n";
  // Without this guard a page shorter than the tail would make the unsigned subtraction below wrap
  // round, and substr would throw.
  ASSERT_GE(general.size(), tail.size());
  EXPECT_EQ(general.substr(general.size() - tail.size()), tail);
  // SETHISMODE shares GETHISMODE's description.
  EXPECT_STREQ(HelpTable[19].description, HelpTable[18].description);
  EXPECT_STREQ(HelpTable[19].examples, "    PXK SETHISMODE HIS\n    PXK SETHISMODE HOS\n");
  EXPECT_NE(FormatHelp("GETLOG").find("c:\\log.bug is assumed.\n\n\n"), std::string::npos);
}

TEST(HelpTest, UnknownKeysPrintTheNotFoundLine) {
  EXPECT_EQ(FormatHelp("FOO"), "Help for FOO not found.  Try PXK HELP HELP for more details\n");
  // Row 0 answers only the key-less request.
  EXPECT_EQ(FormatHelp("PXK"), "Help for PXK not found.  Try PXK HELP HELP for more details\n");
  // The key is repeated as given, underscore included.
  EXPECT_EQ(FormatHelp("CORVEL_FOO"), "Help for CORVEL_FOO not found.  Try PXK HELP HELP for more details\n");
  // The whole key has to match; starting with INFO is not enough.
  EXPECT_EQ(FormatHelp("INFOX"), "Help for INFOX not found.  Try PXK HELP HELP for more details\n");
  // A key of 600 characters must come back uncut in the message.
  const std::string longKey(600, 'K');
  EXPECT_EQ(FormatHelp(longKey.c_str()), "Help for " + longKey + " not found.  Try PXK HELP HELP for more details\n");
}

TEST(HelpTest, EveryRowIsReachableByItsKeyExceptTheSecondCread) {
  std::set<std::string> keys;
  // Starts at 1 because row 0 cannot be reached by its key.
  for (int row = 1; row < kHelpPageCount; ++row) {
    const HelpPage& page = HelpTable[row];
    ASSERT_NE(page.key, nullptr);
    ASSERT_NE(page.title, nullptr);
    ASSERT_NE(page.synopsis, nullptr) << page.key;
    const std::string text = FormatHelp(page.key);
    const std::string title = page.title;
    // Title and underline are equally long and each ends in a newline: "INFO Usage" has 10
    // characters, so the first 22 are compared.
    EXPECT_EQ(text.substr(0, title.size() * 2 + 2), title + "\n" + std::string(title.size(), '=') + "\n");
    // The insert fails for a key seen before, and row 23 is the one place where that is accepted.
    // Lookup by key gives the same page for both rows, so their titles must agree as well.
    if (!keys.insert(page.key).second) {
      EXPECT_EQ(row, 23);
    }
  }
  // With the repeat at row 23, 33 different keys fill rows 1 to 34, which fits the last index
  // checked below.
  EXPECT_EQ(keys.size(), 33u);
  EXPECT_STREQ(HelpTable[0].key, "PXK");
  EXPECT_STREQ(HelpTable[24].key, "CORVEL");
  EXPECT_STREQ(HelpTable[34].key, "CORVEL_WIPE");
}

}  // namespace
}  // namespace VTX_PXK
