// The connection from outside: the built pxk against simulated devices whose
// bootrom or loader answers badly on purpose, checking the lines pxk prints,
// their order, the closing line and the exit code.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fixtures/tesk_fixtures.h"
#include "program_run.h"
#include "run_test_models.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using ToolRun = test_support::ProgramOutput;

bool Has(const ToolRun& run, const std::string& text) { return run.out.find(text) != std::string::npos; }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

/// Where `part` first shows in the output; npos when it does not.
size_t At(const ToolRun& run, const std::string& part) { return run.out.find(part); }

class PxkConnectTest : public test_support::SimRunTest {
 protected:
  PxkConnectTest() {
    serial = 7;
    pxkOptions = {"-IG"};
  }
  /// pxk on the device without -IG: the run picks its device itself.
  ToolRun PxkPicking(const std::vector<std::string>& args) const {
    return RunPxk(test_support::Joined({"-nologo"}, args), device_);
  }
};

// The bootrom's answer to the hardware-id override query: "unknown" and "not
// supported" mean no override and the connection goes on; any other refusal
// is a bad packet that ends the connection with 2, after which INFO prints
// no limited information.
TEST_F(PxkConnectTest, TheOverrideQueryGoesOnUnlessTheBootromAnswersWithABadPacket) {
  const struct {
    const char* status;
    int exitCode;
    std::string lines;
  } cases[] = {
      {"0x80000001", 0, "--> UNKNOWN Command (0xF00B). This feature isn't yet supported\n"},
      {"0x8000000B", 0, "--> Command (0xF00B) not supported\n"},
      {"0x80000003", 2,
       "--> RetrieveHardwareIDOverride created a bad packet...\n"
       "--> Packet info -->\n"
       "-->        Command: CMD_ Unknown!!!\n"
       "-->       Response: NAK\n"
       "-->    Status Code: BAD PACKET\n"
       "--> Failed to retrieve hardware ID override.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    MakeDevice("nor", Faults({std::string("nak status=") + c.status + " cmd=0xF00B channel=0"}));
    const ToolRun run = Pxk({"-v4", "INFO"});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
    EXPECT_TRUE(Has(run, c.lines)) << run.out;
    if (c.exitCode == 0) {
      EXPECT_TRUE(Has(run, "    HW ID Override:    None\n")) << run.out;
      EXPECT_TRUE(Has(run, "\nDone.\n\n")) << run.out;
    } else {
      EXPECT_TRUE(Has(run, "\n\nError: Internal Error.\n\n")) << run.out;
      EXPECT_FALSE(Has(run, "only limited device information")) << run.out;
    }
  }
}

// A bootrom reply that is no sound answer to the request is dropped with its
// reason and the request goes again; the connection then goes on.
struct UnsoundReplyCase {
  const char* fault;
  const char* reason;
};
const UnsoundReplyCase kUnsoundReplies[] = {
    {"wrong_sequence", "Bad sequence number"},
    {"corrupt_crc", "Invalid frame returned"},
    {"nak status=0x80000002", "Invalid frame (CRC) sent"},
};

/// One test per case, as each waits for the bootrom's reply to time out.
class PxkConnectUnsoundReplyTest : public PxkConnectTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(PxkConnectUnsoundReplyTest, AnUnsoundBootromReplyIsDroppedAndTheRequestSentAgain) {
  const UnsoundReplyCase& c = kUnsoundReplies[GetParam()];
  MakeDevice("nor", Faults({std::string(c.fault) + " cmd=0xF001 channel=0"}));
  const ToolRun run = Pxk({"-v4", "INFO"});
  EXPECT_EQ(run.exitCode, 0) << run.out;
  EXPECT_EQ(Count(run.out, std::string("--> ") + c.reason + "\n--> Received invalid SLIP frame\n"), 1u) << run.out;
  EXPECT_FALSE(Has(run, "Could not get a valid response to command")) << run.out;
  EXPECT_TRUE(Has(run, "\nBootrom Version:       1.2.3.4\n")) << run.out;
  EXPECT_TRUE(Has(run, "\nDone.\n\n")) << run.out;
}

INSTANTIATE_TEST_SUITE_P(EachFault, PxkConnectUnsoundReplyTest, ::testing::Range<size_t>(0, std::size(kUnsoundReplies)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return test_support::TestCaseName(kUnsoundReplies[info.param].fault);
                         });

// The RAM-loader upload: a bootrom without WRITE_RAM_SETUP, or one that wants
// the set-up after all, still gets its loader; every other refusal ends the
// upload with its own text (the bad packets followed by the packet's
// description), and an execute that keeps asking for the verification uses up
// the five attempts.
TEST_F(PxkConnectTest, UploadRefusalsEndWithTheirTextAndCode) {
  const struct {
    const char* fault;
    int exitCode;
    std::string lines;
    std::string error;  // the closing line's message; empty for success
  } cases[] = {
      {"nak status=0x80000001 cmd=0xF009", 0, "--> UNKNOWN Command (0xF009). This feature isn't yet supported\n", ""},
      {"nak status=0x80000007 cmd=0xF004", 0, "--> Elapsed time: ", ""},
      {"nak status=0x8000000A cmd=0xF00A", 24,
       "--> Bootrom failed to validate uploaded image. CRC or RSA signature may be invalid.\n",
       "Internal Error: RAM Image invalid."},
      {"nak status=0x80000003 cmd=0xF009", 2,
       "--> Upload Image Setup created a bad packet.\n\n--> Packet info -->\n"
       "-->        Command: CMD_WRITE_RAM_SETUP\n-->       Response: NAK\n-->    Status Code: BAD PACKET\n",
       "Internal Error."},
      {"nak status=0x80000003 cmd=0xF004 n=2", 2,
       "--> Upload Image created a bad packet.\n\n--> Packet info -->\n-->        Command: CMD_WRITE_RAM\n",
       "Internal Error."},
      {"nak status=0x80000003 cmd=0xF00A", 2,
       "--> Upload Verify created a bad packet.\n\n--> Packet info -->\n-->        Command: CMD_WRITE_RAM_VERIFY\n",
       "Internal Error."},
      {"nak status=0x80000003 cmd=0xF005", 2,
       "--> Upload Image created a bad packet during 'execute'.\n--> Packet info -->\n"
       "-->        Command: CMD_EXECUTE_RAM\n-->       Response: NAK\n-->    Status Code: BAD PACKET\n",
       "Internal Error."},
      {"nak status=0x80000008 cmd=0xF005 count=0", 15, "", "Communications timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    MakeDevice("nor", Faults({c.fault}));
    const ToolRun run = Pxk({"-v4", "INFO"});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
    EXPECT_TRUE(Has(run, c.lines)) << run.out;
    const std::string history = History();
    if (c.error.empty()) {
      EXPECT_TRUE(Has(run, "\nDone.\n\n")) << run.out;
      EXPECT_EQ(Count(history, "bootrom: executing RAM image"), 1u) << history;
    } else {
      EXPECT_TRUE(Has(run, "\n\nError: " + c.error + "\n\n")) << run.out;
      EXPECT_EQ(Count(history, "bootrom: executing RAM image"), 0u) << history;
    }
  }
  // Five attempts: the first without set-up (an open device), four with it.
  EXPECT_EQ(Count(History(), "bootrom: RAM image verified"), 4u);
}

// The loader's refusals of a command, through the handshake (0xB0) and the
// first query of the connection (the memory configuration table, 0xD9): a
// NAK that names a flash failure or an unsupported command ends it at once;
// any other NAK or reply makes pxk send it again, six times in all, 300 ms
// apart, before the command's failure text and 14.
struct LoaderRefusalCase {
  const char* fault;
  int exitCode;
  std::string line;
  size_t times;
  const char* error;  // the closing line's message; null for success
};
const LoaderRefusalCase kLoaderRefusals[] = {
    {"nak status=7 cmd=0xD9 count=0", 14, "--> Command failed: 7\n", 6, "Communications error."},
    {"wrong_code cmd=0xD9 count=0", 14, "--> Unexpected response. Expecting 0xC9, Actual 0x", 6,
     "Communications error."},
    {"nak status=4 cmd=0xD9 count=0", 32, "--> Command is not supported on this device\n", 1,
     "Command not supported on this device"},
    {"nak status=3 cmd=0xD9 count=0", 142, "--> Command failed due to flash operation failure\n", 1,
     "Flash Operation Failure."},
    {"nak status=20 cmd=0xD9 count=0", 142, "--> Command failed due to flash operation failure\n", 1,
     "Flash Operation Failure."},
    {"wrong_code cmd=0xB0 count=0", 14, "--> Unexpected response. Expecting 0xD0, Actual 0x", 6,
     "Communications error."},
    {"nak status=9 cmd=0xB0 count=5", 0, "--> Command failed: 9\n", 5, nullptr},
    {"nak status=4 cmd=0xB0 count=0", 32, "--> Command is not supported on this device\n", 1,
     "Command not supported on this device"},
};

/// One test per refusal, as the retried ones wait between their sends.
class PxkConnectLoaderRefusalTest : public PxkConnectTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(PxkConnectLoaderRefusalTest, LoaderRefusalsMapToTheirCodesAndOnlyUnexpectedRepliesAreRetried) {
  const LoaderRefusalCase& c = kLoaderRefusals[GetParam()];
  MakeDevice("nor", Faults({std::string(c.fault) + " channel=1"}));
  const ToolRun run = Pxk({"-v3", "INFO"});
  EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
  EXPECT_EQ(Count(run.out, c.line), c.times) << run.out;
  EXPECT_EQ(Count(run.out, "--> Requesting BootImage Handshake\n"), 1u) << run.out;
  const bool handshake = std::string(c.fault).find("0xB0") != std::string::npos;
  const bool exhausted = c.exitCode == 14;
  EXPECT_EQ(Has(run, "--> HANDSHAKE failed\n"), exhausted && handshake) << run.out;
  EXPECT_EQ(Has(run, "--> GET_MEMCFGTABLE failed\n"), exhausted && !handshake) << run.out;
  EXPECT_EQ(Has(run, "--> Connected to BootImage\n--> Connected to RAM Image\n"), !handshake || !c.error) << run.out;
  if (!c.error) {
    EXPECT_TRUE(Has(run, "\nDone.\n\n")) << run.out;
    return;
  }
  // Not one of the connection failures after which INFO stays silent.
  EXPECT_TRUE(Has(run, "\nAn error occured, only limited device information available\n\n")) << run.out;
  EXPECT_TRUE(Has(run, std::string("\n\nError: ") + c.error + "\n\n")) << run.out;
}

INSTANTIATE_TEST_SUITE_P(EachRefusal, PxkConnectLoaderRefusalTest,
                         ::testing::Range<size_t>(0, std::size(kLoaderRefusals)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return test_support::TestCaseName(kLoaderRefusals[info.param].fault);
                         });

// A container's protocol lines: the size, one DONE_FLASH_DATA per packet, the
// signature trailer only when the container has one, then COMPLETE and the
// throughput; a resend the loader asks for is counted in the last line.
TEST_F(PxkConnectTest, AContainerLoadShowsItsStepsInOrder) {
  fixtures::TeskDesc unsignedDesc = fixtures::FileSystemTeskDesc(kEmmcId);
  unsignedDesc.signEc512 = false;
  const std::string signedFile = Put("signed.tesk", fixtures::BuildTesk(fixtures::FileSystemTeskDesc(kEmmcId)));
  const std::string unsignedFile = Put("unsigned.tesk", fixtures::BuildTesk(unsignedDesc));
  const struct {
    std::string file;
    bool trailer;
    const char* fault;
  } cases[] = {{signedFile, true, nullptr}, {unsignedFile, false, nullptr}, {signedFile, true, "resend cmd=0xF7"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + (c.fault ? " with a resend" : ""));
    MakeDevice("emmc", c.fault ? Faults({std::string(c.fault) + " channel=1"}) : std::vector<std::string>{});
    const ToolRun run = Pxk({"-v4", "LOAD", c.file});
    ASSERT_EQ(run.exitCode, 0) << run.out;
    const size_t size = At(run, "--> Programming Flash. Filesize: 2236 total bytes\n");
    const size_t data = At(run, "--> Received DONE_FLASH_DATA\n");
    const size_t sending = At(run, "--> Sending SIGNATURE_TRAILER\n");
    const size_t acked = At(run, "--> Received ACK on SIGNATURE_TRAILER\n");
    const size_t complete = At(run, "--> Requesting COMPLETE\n");
    const size_t done = At(run, "--> Received COMPLETE_DONE\n");
    const size_t rate = run.out.rfind("--> Elapsed time: ");  // the upload's comes first
    ASSERT_NE(size, std::string::npos) << run.out;
    EXPECT_LT(size, data) << run.out;
    if (c.trailer) {
      EXPECT_LT(data, sending) << run.out;
      EXPECT_LT(sending, acked) << run.out;
      EXPECT_LT(acked, complete) << run.out;
    } else {
      EXPECT_EQ(sending, std::string::npos) << run.out;
      EXPECT_EQ(acked, std::string::npos) << run.out;
      EXPECT_LT(data, complete) << run.out;
    }
    EXPECT_LT(complete, done) << run.out;
    EXPECT_LT(done, rate) << run.out;
    EXPECT_TRUE(Has(run, "\nDone.\n\n")) << run.out;
    if (c.fault) {
      EXPECT_TRUE(Has(run, "--> Retry Requested, Re-Sending (1)...\n")) << run.out;
      EXPECT_TRUE(Has(run, "--> 1 retries requested by device\n\n")) << run.out;
    } else {
      EXPECT_FALSE(Has(run, "retries requested by device")) << run.out;
    }
  }
}

// The built-in library's loaders are rows of transport kind 2: their upload
// tells the transport to expect no USB reset, and the loader is reached on
// whichever way the device was picked, also when it re-enumerates slowly.
TEST_F(PxkConnectTest, TheLibrarysLoadersAreReachedWithoutWaitingForAReset) {
  keepResetDelays = true;
  MakeDevice("nor");
  const std::string guid = "{7E5A0001-0000-4000-8000-000000000007}";
  for (const std::vector<std::string>& pick : {std::vector<std::string>{"-g" + guid}, std::vector<std::string>{}}) {
    SCOPED_TRACE(pick.empty() ? "any device" : pick[0]);
    std::vector<std::string> args = pick;
    args.insert(args.end(), {"-v5", "INFO"});
    const ToolRun run = PxkPicking(args);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_TRUE(Has(run, "--> Connected to RAM Image\n")) << run.out;
    EXPECT_FALSE(Has(run, "Expecting RAMimage to reset USB")) << run.out;
    EXPECT_TRUE(Has(run, "\nDone.\n\n")) << run.out;
  }
}

// How a run ends: the closing line after the device's work, or the step's own
// message when the run ended before it; "Exiting application." comes last in
// every run that reached its end, and never after a word the command line
// cannot take.
TEST_F(PxkConnectTest, EveryRunThatReachesItsEndSaysSoLast) {
  MakeDevice("nor");
  const struct {
    std::vector<std::string> args;
    int exitCode;
    std::string ending;  // what the output shows just before the last line
    bool exiting;
    bool anyDevice = true;
  } cases[] = {
      {{"-v5", "INFO"}, 0, "\nDone.\n\n", true},
      {{"-v5", "ERASE", "0x01F00000,0x10"}, 69, "\n\nError: Flash region is not sector aligned.\n\n", true},
      {{"-v5", "-u5", "INFO"}, 4, "ERROR: no USB mapping found for '5'\nERROR:Bad Parameters!\n\n", true, false},
      {{"-v5", "LOAD", "missing.tesk"}, 17, "ERROR: Can't open file/File not found\n", true},
      {{"-v5", "INFO", "more"}, 4, "ERROR: Extra Parameters found: more\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const ToolRun run = c.anyDevice ? Pxk(c.args) : PxkPicking(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
    const std::string last = "--> Exiting application.\n";
    const bool endsWithExiting =
        run.out.size() >= last.size() && run.out.compare(run.out.size() - last.size(), last.size(), last) == 0;
    EXPECT_EQ(endsWithExiting, c.exiting) << run.out;
    EXPECT_TRUE(Has(run, c.ending)) << run.out;
    EXPECT_EQ(Count(run.out, "Exiting application."), c.exiting ? 1u : 0u) << run.out;
  }
}

}  // namespace
}  // namespace VTX_PXK
