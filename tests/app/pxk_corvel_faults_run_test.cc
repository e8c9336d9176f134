// Black-box runs of CORVEL READ, WRITE and LOAD through the built pxk while
// the simulated loader loses, damages or replays a tunnel reply, or the
// device leaves: each run ends with its code, never with 0 and wrong bytes,
// and leaves no output file beside the ones it was given.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fixtures/corvel_file_fixtures.h"
#include "program_run.h"
#include "run_test_models.h"

namespace VTX_PXK {
namespace {

using test_support::ProgramOutput;
using test_support::ReadWholeFile;
using test_support::WriteWholeFile;
typedef std::vector<uint8_t> Bytes;

// Tunnel requests of a CORVEL READ or WRITE before its first flash request:
// the tunnel's open, the radio's boot, the kernel upload.
constexpr int kFirstFlashRequest = 52;
// LOAD's tunnel request that carries its third code chunk (after the battery,
// the digest, the loader flag, the kernel upload and the erase).
constexpr int kLoadWriteRequest = 65;

std::string Pattern(size_t n, uint8_t seed) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(seed + i * 7 + (i >> 8));
  return b;
}

// A flash file for the third kind: a code block of three kilobytes at 0x10000.
std::string LoadFile(const std::string& code) {
  CorvelFileFixture f;
  f.CodeVersion(0x0C010203)
      .Configuration({kFennetId}, {{0x0, 0x6000, 4}, {0x10000, 0x100000, 1}}, 2)
      .Data(0x10000, Bytes(code.begin(), code.end()))
      .End();
  return std::string(f.bytes().begin(), f.bytes().end());
}

enum class Road { kRead, kWrite, kLoad };

struct FaultCase {
  const char* name;
  Road road;
  const char* fault;  // a loader fault on the tunnel command
  int code;           // the run's exit code
  const char* error;  // the run's closing error line ("" for none)
};

// READ has no retry: a lost reply times out (15), also when the device
// departs (its channel's close ends no wait), a damaged one is a
// communications error (14), and an earlier request's reply names another
// address (14). WRITE retries a
// chunk whose reply never came, so a single lost reply costs one time-out and
// the bytes land. LOAD writes through the same chunks after the digest, the
// battery and the loader flag.
const FaultCase kCases[] = {
    {"ReadLostReply", Road::kRead, "drop", 15, "Communications timed out"},
    {"ReadDamagedReply", Road::kRead, "corrupt_crc", 14, "Communications error."},
    {"ReadDamagedLength", Road::kRead, "corrupt_length", 14, "Communications error."},
    {"ReadStaleReply", Road::kRead, "wrong_sequence", 14, "Communications error."},
    {"ReadDeviceLeaves", Road::kRead, "detach ms=300", 15, "Communications timed out"},
    {"ReadDeviceLeavesAfterItsEvent", Road::kRead, "detach order=disconnect_first", 1, "ABORTED"},
    {"WriteLostReply", Road::kWrite, "drop", 0, ""},
    {"WriteDamagedReply", Road::kWrite, "corrupt_crc", 14, "Communications error."},
    {"WriteDeviceLeaves", Road::kWrite, "detach ms=300", 37, "USB Channel closed unexpectedly"},
    {"LoadLostReply", Road::kLoad, "drop", 0, ""},
    {"LoadDamagedReply", Road::kLoad, "corrupt_crc", 14, "Communications error."},
    {"LoadDeviceLeaves", Road::kLoad, "detach ms=300", 37, "USB Channel closed unexpectedly"},
};

class PxkCorvelFaultsRunTest : public test_support::SimRunTest {
 protected:
  // The folder's entries, without the runs' own output.
  std::set<std::string> Entries(const std::string& folder) const {
    std::set<std::string> names;
    const ProgramOutput ls = test_support::RunProgramIn(dir, "/bin/ls", {"-A", folder}, {});
    size_t at = 0;
    while (at < ls.out.size()) {
      const size_t end = ls.out.find('\n', at);
      names.insert(ls.out.substr(at, end - at));
      at = end == std::string::npos ? ls.out.size() : end + 1;
    }
    names.erase(".stdout");
    names.erase(".stderr");
    names.erase("dev.pxksim.lock");  // the device's own, as its .flash file
    return names;
  }
};

// Every case runs in a folder of its own, all at once (a lost reply costs a
// time-out of the tunnel's ten seconds).
TEST_F(PxkCorvelFaultsRunTest, EachFaultEndsTheRunWithItsCodeAndNoOutputFile) {
  const std::string data = Pattern(3000, 5);
  const std::string code = Pattern(3072, 9);
  struct Run {
    const FaultCase* c;
    std::unique_ptr<test_support::TempDir> folder;
    std::string device;
    std::set<std::string> before;
    pid_t pid = -1;
  };
  std::vector<Run> runs;
  for (const FaultCase& c : kCases) {
    Run run;
    run.c = &c;
    run.folder = std::make_unique<test_support::TempDir>();
    const test_support::TempDir& f = *run.folder;
    run.device = f.File("dev.pxksim");
    ASSERT_TRUE(
        test_support::CreateSimDevice(f, run.device, c.road == Road::kLoad ? "corvel-fennet" : "corvel-pellam"));
    ASSERT_TRUE(WriteWholeFile(f.File("data.bin"), data));
    ASSERT_TRUE(WriteWholeFile(f.File("radio.bin"), LoadFile(code)));
    // The second flash request of READ and WRITE; LOAD's third code chunk.
    const int n = c.road == Road::kLoad ? kLoadWriteRequest : kFirstFlashRequest + 1;
    const std::string fault = std::string(c.fault) + " cmd=0xB8 n=" + std::to_string(n);
    ASSERT_EQ(0, test_support::RunProgramIn(f, test_support::SimToolPath(), {"fault", run.device, fault}, {}).exitCode);
    std::vector<std::string> args{"-IG", "CORVEL"};
    if (c.road == Road::kRead) args.insert(args.end(), {"READ", "0x10000,0x1000", "back.bin"});
    if (c.road == Road::kWrite) args.insert(args.end(), {"WRITE", "0x10000", "data.bin"});
    if (c.road == Road::kLoad) args.insert(args.end(), {"LOAD", "radio.bin"});
    run.before = Entries(f.path());
    run.pid = test_support::StartProgramIn(f, PXK_EXE, args, {"PXK_SIM_DEVICES=" + run.device});
    runs.push_back(std::move(run));
  }
  for (Run& run : runs) {
    const FaultCase& c = *run.c;
    SCOPED_TRACE(c.name);
    const test_support::TempDir& f = *run.folder;
    const ProgramOutput r = test_support::FinishProgram(f, run.pid);
    EXPECT_EQ(c.code, r.exitCode) << r.out;
    if (*c.error) {
      EXPECT_NE(std::string::npos, r.out.find(std::string("\n\nError: ") + c.error + "\n")) << r.out;
    }
    EXPECT_EQ(run.before, Entries(f.path()));
    // What the radio's flash holds now, read by a run without faults.
    ASSERT_EQ(0, test_support::RunProgramIn(f, test_support::SimToolPath(), {"clear-faults", run.device}, {}).exitCode);
    const std::string range = c.road == Road::kLoad ? "0x10000,0xC00" : "0x10000,0xBB8";
    const ProgramOutput back = test_support::RunProgramIn(f, PXK_EXE, {"-IG", "CORVEL", "READ", range, "check.bin"},
                                                          {"PXK_SIM_DEVICES=" + run.device});
    ASSERT_EQ(0, back.exitCode) << back.out;
    const std::string flash = ReadWholeFile(f.File("check.bin"));
    if (c.code == 0) {
      EXPECT_EQ(c.road == Road::kLoad ? code : data, flash);
    } else if (c.road == Road::kRead) {
      EXPECT_EQ(std::string(0xBB8, '\xFF'), flash);  // a read changes nothing
    }
  }
}

}  // namespace
}  // namespace VTX_PXK
