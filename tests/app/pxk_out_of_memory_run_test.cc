// Black-box runs of the built pxk in a process whose address space is
// capped: an allocation that fails anywhere in a run ends it with 3 and the
// message of 3, never with an uncaught exception.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <string>
#include <vector>

#include "app/sample/sample_plant.h"
#include "program_run.h"
#include "support/captured_file.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::kCanLimitAddressSpace;

class PxkOutOfMemoryRunTest : public test_support::SimRunTest {};

TEST_F(PxkOutOfMemoryRunTest, ALoadTooLargeForMemoryEndsWithACodeNotASignal) {
  if (!kCanLimitAddressSpace) GTEST_SKIP() << "address-space limit not usable in a sanitizer build";
  // A 200 MiB file system (400 blocks of 512 KiB) in a process that may map
  // 512 MiB: the plant image's copies of it do not fit.
  const std::vector<uint8_t> plant = BuildSamplePlant("emmc", false, 400);
  ASSERT_FALSE(plant.empty());
  const std::string path = dir.File("big.sfi");
  ASSERT_TRUE(test_support::WriteWholeFile(path, std::string(plant.begin(), plant.end())));
  const std::string device = NewSimDevice("emmc");
  const test_support::ProgramOutput run =
      RunPxk({"-nologo", "-IG", "LOAD", path}, device, {}, test_support::AddressSpaceLimit(512u << 20));
  ASSERT_NE(run.exitCode, -1) << run.out.substr(run.out.size() > 2000 ? run.out.size() - 2000 : 0);
  EXPECT_EQ(run.out.find("terminate called"), std::string::npos);
  // Where memory runs out it is said so; a load that fits ends with its own code.
  if (run.exitCode == 3) {
    EXPECT_NE(run.out.find("Out of Windows memory"), std::string::npos);
  }
}

}  // namespace
}  // namespace VTX_PXK
