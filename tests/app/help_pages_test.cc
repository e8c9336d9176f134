// Every help page through the built pxk, compared whole with its expected
// text, and the expected pages against the set of pages the program has.
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "app/expected_help.h"
#include "app/help.h"
#include "program_run.h"
#include "support/temp_dir.h"

namespace VTX_PXK {

void PrintTo(const ExpectedHelpPage& page, std::ostream* os) { *os << page.key; }

namespace {

using test_support::ProgramOutput;
using test_support::TempDir;

/// The command lines that ask for the page of `key`: HELP alone for the
/// general page; HELP CORVEL [<word>] and CORVEL HELP [<word>] for the
/// CORVEL pages; HELP <key> for the others.
std::vector<std::vector<std::string>> RequestsFor(const std::string& key) {
  if (key == "PXK") return {{"HELP"}};
  if (key == "CORVEL") return {{"HELP", "CORVEL"}, {"CORVEL", "HELP"}};
  const std::string corvel = "CORVEL_";
  if (key.rfind(corvel, 0) == 0) {
    const std::string word = key.substr(corvel.size());
    return {{"HELP", "CORVEL", word}, {"CORVEL", "HELP", word}};
  }
  return {{"HELP", key}};
}

std::string Line(const std::vector<std::string>& args) {
  std::string line = "pxk -nologo";
  for (const std::string& a : args) line += " " + a;
  return line;
}

class HelpPagesTest : public ::testing::TestWithParam<ExpectedHelpPage> {};

TEST_P(HelpPagesTest, ThePageIsPrintedWhole) {
  const ExpectedHelpPage& page = GetParam();
  for (std::vector<std::string> args : RequestsFor(page.key)) {
    SCOPED_TRACE(Line(args));
    args.insert(args.begin(), "-nologo");
    TempDir dir;
    const ProgramOutput run = test_support::RunProgramIn(dir, PXK_EXE, args, {});
    EXPECT_EQ(run.out, page.text);
    EXPECT_EQ(run.exitCode, 0);
  }
}

INSTANTIATE_TEST_SUITE_P(EachKey, HelpPagesTest, ::testing::ValuesIn(kExpectedHelpPages),
                         [](const ::testing::TestParamInfo<ExpectedHelpPage>& info) {
                           return test_support::TestCaseName(info.param.key);
                         });

// A page added to the program or taken out of it needs its row here.
TEST(HelpPageKeysTest, TheExpectedPagesAreThePagesTheProgramHas) {
  std::set<std::string> program;
  for (const HelpPage& page : HelpTable) program.insert(page.key);
  std::set<std::string> expected;
  for (const ExpectedHelpPage& page : kExpectedHelpPages)
    EXPECT_TRUE(expected.insert(page.key).second) << page.key << " has two rows";
  EXPECT_EQ(expected, program);
}

}  // namespace
}  // namespace VTX_PXK
