// Boundaries of the information roads, through the built pxk against
// simulated devices made by pxk-sim: the metrics version that opens the
// second bootrom, the DDR record fetched before its refusal, and the default
// layout FILEINFO shows for a flash file without a configuration.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "core/message_table.h"
#include "fixtures/corvel_file_fixtures.h"
#include "program_run.h"
#include "sim/device_file.h"
#include "sim/device_mct.h"
#include "sim/le_bytes.h"
#include "sim_action_log.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using ProgramRun = test_support::ProgramOutput;
typedef std::vector<uint8_t> Bytes;

constexpr size_t kMetricsVersionOffset = 0;

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 11 + (i >> 8));
  return b;
}

class PxkInfoRecordsTest : public test_support::SimRunTest {};

// ---------------------------------------------------------- connection

// Metrics version 0x60022 reads no second bootrom although the option bit
// and the secondary partition are there; 0x60023 reads it, and INFO shows
// both records.
TEST_F(PxkInfoRecordsTest, InfoShowsTheSecondBootromFromMetricsVersion0x60023On) {
  const struct {
    uint32_t version;
    size_t records;
  } cases[] = {{0x00060022u, 1}, {0x00060023u, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    const std::string device = MakeDevice("emmc", {}, [&](sim::SimDeviceFile& f) {
      sim::ReplaceDeviceMct(f, sim::MctWith(f.mct, 41, 0, 0, {4, 7}));
      sim::WriteLe32(f.metrics, kMetricsVersionOffset, c.version);
    });
    const ProgramRun run = Pxk({"INFO"}, device);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(test_support::CountOf(run.out, "    BR ID:             0x7E00000"), c.records) << run.out;
  }
}

// ------------------------------------------------------------ maintenance

// ----------------------------------------------------------- information

// DDRINFO asks for the record before it looks at the processor: a refused
// request ends the run with the request's code, not with the refusal's 109.
TEST_F(PxkInfoRecordsTest, DDRInfoFetchesTheRecordBeforeRefusingTheProcessor) {
  const std::string plain = MakeDevice("nor");
  const ProgramRun refused = Pxk({"DDRINFO"}, plain);
  EXPECT_EQ(refused.exitCode, 109) << refused.out;
  const std::string faulty =
      MakeDevice("nor", {}, [](sim::SimDeviceFile& f) { f.faults.push_back("nak status=18 count=0 cmd=0xFF"); });
  const ProgramRun run = Pxk({"DDRINFO"}, faulty);
  EXPECT_NE(run.exitCode, 0) << run.out;
  EXPECT_NE(run.exitCode, 109) << run.out;
  EXPECT_EQ(run.out.find("Command not supported for this device!"), std::string::npos) << run.out;
}

// ------------------------------------------------------------------ Corvel

// FILEINFO of a flash file without a configuration block: the default
// layout, platforms ostrel and ostrel2plus, metrics version 00.00.00.00 and
// the 4 MiB chip. Both magics load; another magic is no flash file.
TEST_F(PxkInfoRecordsTest, FileInfoOfAFlashFileWithoutConfigurationShowsTheDefaultLayout) {
  const std::string layout =
      "    Binary File Metrics Version:\n"
      "        00.00.00.00\n"
      "    Supported hardware platforms: 2\n"
      "        0) ostrel\n"
      "        1) ostrel2plus\n"
      "    Corvel Flash:\n"
      "        FLASH_4MB_8x8KB_63x64KB\n"
      "    Number of Defined Flash Regions: 5\n"
      "        0) Address: 0x000000 to 0x005FFF, Size: 0x006000 (GRELLING)\n"
      "        1) Address: 0x006000 to 0x007FFF, Size: 0x002000 (CODE)\n"
      "        2) Address: 0x008000 to 0x00DFFF, Size: 0x006000 (CSD)\n"
      "        3) Address: 0x010000 to 0x37FFFF, Size: 0x370000 (CODE)\n"
      "        4) Address: 0x380000 to 0x3FFFFF, Size: 0x080000 (CODEPLUGS)\n"
      "    Number of Populated Data Blocks: 1\n"
      "        0) Address: 0x010000 to 0x01001F, Size: 0x000020\n";
  for (uint32_t magic : {0x3BC3D828u, 0x2AB2C717u}) {
    SCOPED_TRACE(magic);
    const std::string name =
        Put("plain" + std::to_string(magic) + ".bin",
            CorvelFileFixture(magic).CodeVersion(0x0C010203).Data(0x10000, Pattern(32, 9)).End().bytes());
    const ProgramRun run = Pxk({"-v4", "FILEINFO", name});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_NE(
        run.out.find("Corvel File Image:\n    Corvel Code Version Number:\n        A01.02.03 (0x0C010203)\n" + layout),
        std::string::npos)
        << run.out;
  }
  const std::string other =
      Put("other.bin", CorvelFileFixture(0x12345678u).Data(0x10000, Pattern(32, 9)).End().bytes());
  const ProgramRun run = Pxk({"-v4", "FILEINFO", other});
  EXPECT_EQ(run.out.find("Corvel File Image:"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace VTX_PXK
