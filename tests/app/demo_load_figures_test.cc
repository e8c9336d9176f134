// scripts/load_figures.sh, which the demo prints after each LOAD: the
// figures of one run taken from a simulated device's history, for a first
// LOAD, an identical second one and a run that loads nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "program_run.h"

namespace VTX_PXK {
namespace {

class DemoLoadFiguresTest : public test_support::SimRunTest {
 protected:
  // With the device as its one argument the script prints the history's line count; given a
  // starting count and a label as well, it reports the figures of the run made since then.
  test_support::ProgramOutput Figures(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {std::string(PXK_SOURCE_DIR) + "/scripts/load_figures.sh",
                                    test_support::SimToolPath()};
    all.insert(all.end(), args.begin(), args.end());
    return test_support::RunProgramIn(dir, "/bin/bash", all, {});
  }
  /// The history's line count before a run.
  std::string Mark(const std::string& device) const {
    const test_support::ProgramOutput count = Figures({device});
    EXPECT_EQ(count.exitCode, 0) << count.out;
    // Drops the newline so that the count can be handed back as an argument. Without a newline
    // find gives npos and the whole output is kept.
    return count.out.substr(0, count.out.find('\n'));
  }
};

TEST_F(DemoLoadFiguresTest, EachRunIsCountedFromItsOwnShareOfTheHistory) {
  if (access(test_support::SampleToolPath().c_str(), X_OK) != 0) GTEST_SKIP() << "pxk-sample not built";
  const std::string device = MakeDevice("nor", Serial(1));
  const std::string image = dir.File("sample.sfi");
  ASSERT_EQ(test_support::RunProgramIn(dir, test_support::SampleToolPath(), {"--plant", image, "nor"}, {}).exitCode, 0);

  // Taken anew before each run, so that the figures leave out what came earlier; otherwise the
  // second LOAD would be counted together with the bytes the first one programmed.
  std::string from = Mark(device);
  ASSERT_EQ(Pxk({"LOAD", image, "-v"}, device).exitCode, 0);
  const test_support::ProgramOutput first = Figures({device, from, "First LOAD"});
  EXPECT_EQ(first.exitCode, 0) << first.out;
  // rfind with position 0 matches at the start of the text or not at all, which makes this a
  // prefix check.
  EXPECT_EQ(first.out.rfind("First LOAD: 0 sectors found unchanged, ", 0), 0u) << first.out;
  // The leading space keeps a count such as 1000 bytes from matching.
  EXPECT_EQ(first.out.find(" 0 bytes of flash programmed"), std::string::npos) << first.out;

  from = Mark(device);
  ASSERT_EQ(Pxk({"LOAD", image}, device).exitCode, 0);
  const test_support::ProgramOutput second = Figures({device, from, "Second LOAD"});
  EXPECT_EQ(second.exitCode, 0) << second.out;
  // The device already holds this image, so its 9 sectors are found unchanged and the programmed
  // count must be exactly 0.
  EXPECT_EQ(second.out.rfind("Second LOAD: 9 sectors found unchanged, 0 bytes of flash programmed, ", 0), 0u)
      << second.out;
  EXPECT_NE(second.out.find(" bytes sent by the host\n"), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find(" 0 bytes sent by the host"), std::string::npos) << "the host sent the loader";

  from = Mark(device);
  ASSERT_EQ(Pxk({"INFO"}, device).exitCode, 0);
  const test_support::ProgramOutput none = Figures({device, from, "INFO"});
  EXPECT_EQ(none.exitCode, 1) << "a run that loaded nothing has no figures: " << none.out;
  EXPECT_NE(none.out.find("no flash region was loaded by INFO"), std::string::npos) << none.out;
}

}  // namespace
}  // namespace VTX_PXK
