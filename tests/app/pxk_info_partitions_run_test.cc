// INFO from outside: the built pxk against simulated devices whose bootrom
// names a model the loader library serves only in part, or whose loader
// reports UMP partition headers that do not hold together. Checks the lines
// pxk prints (and at which verbosity), the closing line and the exit code.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/message_table.h"
#include "program_run.h"
#include "sim/device_file.h"
#include "sim/le_bytes.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using ProgramRun = test_support::ProgramOutput;

constexpr size_t kMetricsHardwareIdOffset = 12;
constexpr size_t kMetricsSecurityDisabledOffset = 124;
/// A model the library has an insecure loader and an image-less row for,
/// but no secure loader.
constexpr uint32_t kInsecureOnlyModel = 0x7E000500u;
/// A model the library has no row for at all.
constexpr uint32_t kUnknownModel = 0x7E00F000u;

constexpr uint32_t kUmpMagic = 0x5770A1A9u;

bool Has(const ProgramRun& run, const std::string& text) { return run.out.find(text) != std::string::npos; }

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

/// The run's closing lines after a failure with `code`.
std::string ErrorTail(int code) { return std::string("\n\nError: ") + GetResultMessage(code) + "\n\n"; }

/// A UMP partition header as a loader reports it (52 bytes).
struct UmpHeaderFields {
  uint32_t magic = kUmpMagic;
  uint32_t version = 0x00010002u;
  uint32_t headerLength = 52;
  uint32_t dataSize = 4096;
  std::string name;
  uint32_t additionalLength = 0;
};

sim::Bytes UmpHeader(const UmpHeaderFields& f) {
  sim::Bytes header(52, 0);
  sim::WriteLe32(header, 0, f.magic);
  sim::WriteLe32(header, 4, f.version);
  sim::WriteLe32(header, 8, f.headerLength);
  sim::WriteLe32(header, 12, f.dataSize);
  std::memcpy(header.data() + 16, f.name.data(), f.name.size() < 32 ? f.name.size() : 32);
  sim::WriteLe32(header, 48, f.additionalLength);
  return header;
}

/// One partition the loader reports: its blocks, data offset and header.
struct ReportedUmp {
  uint32_t firstBlock;
  uint32_t lastBlock;
  uint32_t offset;
  UmpHeaderFields header;
};

/// The two lines INFO prints for a partition that was taken in.
std::string UmpLines(const ReportedUmp& u) {
  return "    Name:              " + u.header.name + "\n    Size:              " + std::to_string(u.header.dataSize) +
         " bytes, blocks " + std::to_string(u.firstBlock) + "-" + std::to_string(u.lastBlock) + ", offset " +
         std::to_string(u.offset) + "\n\n";
}

class PxkInfoPartitionsTest : public test_support::SimRunTest {
 protected:
  PxkInfoPartitionsTest() { serial = 7; }
  /// The bootrom reports `hardwareId` with its security on or off.
  void SetBootrom(const std::string& device, uint32_t hardwareId, bool secure) {
    EditSimDevice(device, [&](sim::SimDeviceFile& f) {
      ASSERT_GE(f.metrics.size(), kMetricsSecurityDisabledOffset + 4);
      sim::WriteLe32(f.metrics, kMetricsHardwareIdOffset, hardwareId);
      sim::WriteLe32(f.metrics, kMetricsSecurityDisabledOffset, secure ? 0u : 1u);
      f.hardwareId = hardwareId;
    });
  }
  /// The loader reports exactly `umps`, in this order.
  void SetUmps(const std::string& device, const std::vector<ReportedUmp>& umps) {
    EditSimDevice(device, [&](sim::SimDeviceFile& f) {
      for (size_t i = 0; i < umps.size(); ++i) {
        const ReportedUmp& u = umps[i];
        f.loader["ump." + std::to_string(i)] = std::to_string(u.firstBlock) + " " + std::to_string(u.lastBlock) + " " +
                                               std::to_string(u.offset) + " " + sim::ToHex(UmpHeader(u.header));
      }
    });
  }
};

// ------------------------------------------------------- loader choice

// The loader is chosen from the bootrom's hardware id and security: a secure
// device never gets an insecure loader, even when it is the only one of its
// model, and falls to the model's image-less row, whose image cannot be had;
// a model without any row is unknown. Neither reaches an upload.
TEST_F(PxkInfoPartitionsTest, TheLibraryRowFollowsTheModelAndItsSecurity) {
  const std::string kEmptyOnly =
      "Unable to get default ram image. Only found the EMPTY image. You need to add this platform to the library "
      "you are using.";
  const struct {
    const char* what;
    uint32_t hardwareId;
    bool secure;
    int exitCode;
    std::string line;  // a level-1 line the run shows; empty for none
  } cases[] = {
      {"open device, insecure loader", kInsecureOnlyModel, false, 0, ""},
      {"secure device, only the image-less row", kInsecureOnlyModel, true, 24, kEmptyOnly},
      {"unknown model", kUnknownModel, false, 8, ""},
      {"unknown secure model", kUnknownModel, true, 8, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string device = MakeDevice("nor");
    SetBootrom(device, c.hardwareId, c.secure);
    const ProgramRun run = Pxk({"-IG", "GETLOG"}, device);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
    const std::string history = SimHistory(device);
    if (c.exitCode == 0) {
      EXPECT_TRUE(EndsWith(run.out, "\nDone.\n\n")) << run.out;
      EXPECT_NE(history.find("bootrom: executing RAM image"), std::string::npos) << history;
      continue;
    }
    EXPECT_TRUE(EndsWith(run.out, ErrorTail(c.exitCode))) << run.out;
    EXPECT_EQ(history.find("bootrom: executing RAM image"), std::string::npos) << history;
    EXPECT_EQ(Has(run, "Unable to get default ram image."), !c.line.empty()) << run.out;
    if (!c.line.empty()) {
      EXPECT_EQ(test_support::CountOf(run.out, c.line + "\n"), 1u) << run.out;
      // Level 1: gone at verbosity 0.
      const ProgramRun quiet = Pxk({"-v0", "-IG", "GETLOG"}, device);
      EXPECT_EQ(quiet.exitCode, c.exitCode) << quiet.out;
      EXPECT_FALSE(Has(quiet, c.line)) << quiet.out;
    }
  }
}

// ----------------------------------------------- UMP partition records

// The loader reports three partitions; the middle one is the case. A header
// that does not hold together (magic, version family, a length its version
// does not allow, a version too old) ends the reading of partitions with a
// level-2 warning and the run goes on with those read before; a header whose
// length its version allows is taken whole. A second partition of a name
// already read ends the connection with 110.
TEST_F(PxkInfoPartitionsTest, AnUnsoundPartitionHeaderEndsTheReadingOfPartitions) {
  const std::string kWarning = "Warning: Could not set UMP info. Skipping remaining UMP partition initialization.\n";
  auto header = [](const char* name, uint32_t version, uint32_t length) {
    UmpHeaderFields f;
    f.name = name;
    f.version = version;
    f.headerLength = length;
    return f;
  };
  const ReportedUmp first{200, 209, 0, header("alpha", 0x00010002u, 52)};
  const ReportedUmp last{220, 229, 512, header("zulu", 0x00010002u, 52)};
  UmpHeaderFields badMagic = header("mid", 0x00010002u, 52);
  badMagic.magic = 0x5770A1A8u;
  const struct {
    const char* what;
    UmpHeaderFields middle;
    int exitCode;
    bool taken;  // every partition is listed; otherwise only the first
  } cases[] = {
      {"sound", header("mid", 0x00010002u, 52), 0, true},
      {"longer header of a later version", header("mid", 0x00010003u, 60), 0, true},
      {"wrong magic", badMagic, 0, false},
      {"wrong version family", header("mid", 0x00020002u, 52), 0, false},
      {"shorter header of a later version", header("mid", 0x00010003u, 48), 0, false},
      {"longer header of version 2", header("mid", 0x00010002u, 60), 0, false},
      {"version too old", header("mid", 0x00010001u, 48), 0, false},
      {"a name read before", header("alpha", 0x00010002u, 52), 110, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ReportedUmp middle{210, 219, 4096, c.middle};
    const std::string device = MakeDevice("nand");
    SetUmps(device, {first, middle, last});
    const ProgramRun run = Pxk({"-v2", "-IG", "INFO"}, device);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
    // At verbosity 2 the watcher's closing abort follows the closing line.
    if (c.exitCode != 0) {
      EXPECT_TRUE(Has(run, ErrorTail(c.exitCode))) << run.out;
      EXPECT_FALSE(Has(run, kWarning)) << run.out;
      continue;
    }
    EXPECT_EQ(test_support::CountOf(run.out, kWarning), c.taken ? 0u : 1u) << run.out;
    const std::string listed = c.taken ? UmpLines(first) + UmpLines(middle) + UmpLines(last) : UmpLines(first);
    EXPECT_NE(run.out.find("\nUMP:\n" + listed + "\n"), std::string::npos) << run.out;
    EXPECT_TRUE(Has(run, "\nDone.\n\n")) << run.out;
    if (!c.taken) {
      // Level 2: not shown at the default verbosity.
      const ProgramRun quiet = Pxk({"-IG", "INFO"}, device);
      EXPECT_EQ(quiet.exitCode, 0) << quiet.out;
      EXPECT_FALSE(Has(quiet, "Could not set UMP info")) << quiet.out;
      EXPECT_NE(quiet.out.find("\nUMP:\n" + listed + "\n"), std::string::npos) << quiet.out;
      EXPECT_TRUE(EndsWith(quiet.out, "\nDone.\n\n")) << quiet.out;
    }
  }
}

// ------------------------------------------------- blocked-OS list

// The list holds ten ranges; a count above ten names no more of them, and a
// count of zero prints no list.
TEST_F(PxkInfoPartitionsTest, ABlockedListCountAboveTenPrintsTheTenRanges) {
  auto list = [](uint32_t count) {
    sim::Bytes bytes(124, 0);
    sim::WriteLe32(bytes, 0, count);
    for (uint32_t i = 0; i < 10; ++i) {
      sim::WriteLe32(bytes, 4 + 12 * i, i + 1);
      sim::WriteLe32(bytes, 8 + 12 * i, i + 2);
      sim::WriteLe32(bytes, 12 + 12 * i, 0x10000);
    }
    return sim::ToHex(bytes);
  };
  std::string ten = "OS Blocklist:\n";
  for (uint32_t i = 0; i < 10; ++i)
    ten += "   range:              From 0.0.0." + std::to_string(i + 1) + " To 0.0.0." + std::to_string(i + 2) +
           "\n    type:              PXK\n";
  ten += "\n";
  const struct {
    uint32_t count;
    bool printed;
  } cases[] = {{10, true}, {11, true}, {0xFFFFFFFFu, true}, {0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    const std::string device = MakeDevice("nor");
    EditSimDevice(device, [&](sim::SimDeviceFile& f) { f.loader["blocked_os"] = list(c.count); });
    const ProgramRun run = Pxk({"-IG", "INFO"}, device);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(Has(run, ten), c.printed) << run.out;
    EXPECT_EQ(test_support::CountOf(run.out, "   range:  "), c.printed ? 10u : 0u) << run.out;
    EXPECT_TRUE(EndsWith(run.out, "\nDone.\n\n")) << run.out;
  }
}

// --------------------------------------------------------- debug log

}  // namespace
}  // namespace VTX_PXK
