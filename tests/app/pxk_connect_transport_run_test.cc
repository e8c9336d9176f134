// The way to the device from outside: the built pxk against no, one and
// several simulated devices, picked as any device, by GUID, or by a port of
// the registry's port map (also its default port); boot and loader channels
// the device refuses, a tool-authorization client that fails, and devices
// that leave in the middle of a run. Each case checks the lines pxk prints,
// at which verbosity they show, and the exit code.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <iterator>
#include <string>
#include <vector>

#include "core/message_table.h"
#include "program_run.h"
#include "support/captured_file.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::CountOf;
using test_support::DeviceFileValue;
using test_support::ProgramOutput;
using test_support::ReadWholeFile;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/// The closing lines of a run that failed with `code`.
std::string Failed(ResultCode code) { return std::string("\n\nError: ") + GetResultMessage(code) + "\n\n"; }

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class PxkConnectTransportTest : public test_support::SimRunTest {
 protected:
  /// How often the device's history records an opened channel.
  static size_t Opened(const std::string& path) { return CountOf(ReadWholeFile(path), " opened in "); }
  /// pxk reading 16 bytes of flash with `options`: a command that ends
  /// with the result of its connection when that fails.
  ProgramOutput Read(std::vector<std::string> options, const std::string& devices) {
    options.insert(options.end(), {"READ", "0x1100000,0x10", "r.bin"});
    return Pxk(options, devices);
  }
  /// Writes the registry file the runs read.
  void Registry(const std::string& body) {
    ASSERT_TRUE(test_support::WriteWholeFile(dir.File("registry"), "PXKREGISTRY 1\n" + body));
  }
};

// Any device: a security appliance among the devices is never the one taken
// (the search says so among the warnings); asked for by GUID, every device
// is listed at level 3 with the properties it has, the appliance marked.
TEST_F(PxkConnectTransportTest, ASecurityApplianceIsPassedOverAndMarkedInTheListing) {
  const std::string appliance = MakeDevice("nor", Serial(0x51));
  ASSERT_TRUE(test_support::SetDeviceFileValue(appliance, "network_type", "9"));
  const std::string nor = MakeDevice("nor", Serial(0x52));
  const std::string both = appliance + ":" + nor;

  const ProgramOutput any = Pxk({"-v2", "INFO"}, both);
  EXPECT_EQ(any.exitCode, 0) << any.out;
  EXPECT_TRUE(Has(any.out, "FindADevice: security appliance detected...ignoring\n")) << any.out;
  EXPECT_EQ(Opened(appliance), 0u);
  EXPECT_GT(Opened(nor), 0u);

  const ProgramOutput byGuid = Pxk({"-v3", "-g" + DeviceFileValue(nor, "guid"), "INFO"}, both);
  EXPECT_EQ(byGuid.exitCode, 0) << byGuid.out;
  EXPECT_EQ(Opened(appliance), 0u);
  const std::string listing[] = {
      "Checking connected device (1 of 2)\n",
      "GUID = " + DeviceFileValue(appliance, "guid") + "\n",
      "Device Name = " + DeviceFileValue(appliance, "device_name") + "\n",
      "** THIS DEVICE IS A SECURITY APPLIANCE **\n",
      "SKPIN = " + DeviceFileValue(appliance, "skpin").substr(2) + "\n",  // the number in hexadecimal, no 0x
      "Hub Address = " + DeviceFileValue(appliance, "hub_address") + "\n",
      "Checking connected device (2 of 2)\n",
      "GUID = " + DeviceFileValue(nor, "guid") + "\n",
      "Selected this device with property : GUID and value : " + DeviceFileValue(nor, "guid") + ". Returning.\n",
  };
  size_t at = 0;
  for (const std::string& line : listing) {
    const size_t found = byGuid.out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << byGuid.out;
    at = found + line.size();
  }
  // Listed again at each connection, the appliance marked each time.
  EXPECT_EQ(CountOf(byGuid.out, "** THIS DEVICE IS A SECURITY APPLIANCE **"),
            CountOf(byGuid.out, "Checking connected device (1 of 2)"))
      << byGuid.out;
}

// The port map: the first two hub addresses mapped to a port, in the order
// the store keeps them, name the device (either one will do); a value that
// is no number ends the search; the default port applies when the command
// line names no device, "-u" alone keeps it out, and -g wins over it.
TEST_F(PxkConnectTransportTest, APortOfThePortMapPicksTheDeviceAtEitherOfItsHubAddresses) {
  const std::string a = MakeDevice("nor", Serial(0x61)), b = MakeDevice("nor", Serial(0x62));
  const std::string hubA = DeviceFileValue(a, "hub_address"), hubB = DeviceFileValue(b, "hub_address");
  const std::string maps = "[SOFTWARE\\Vantrex\\USB Port Mappings]\n";
  const std::string defaults = "[SOFTWARE\\Vantrex\\USB Port Mappings\\Default Port]\n";
  const struct {
    const char* name;
    std::string registry;
    std::vector<std::string> args;
    int exitCode;
    char picked;        // 'a', 'b', or 0 for neither
    std::string shown;  // a line the run prints
  } cases[] = {
      {"first of two", maps + "dword " + hubA + "=3\ndword USB#SIM#1=3\n", {"-u3"}, 0, 'a', ""},
      {"second of two", maps + "dword USB#SIM#1=3\ndword " + hubB + "=3\n", {"-u3"}, 0, 'b', ""},
      {"a third is not looked at",
       maps + "dword X=4\ndword Y=4\ndword " + hubA + "=4\n",
       {"-u4", "-t200"},
       34,
       0,
       "WaitForDevice timed out\n"},
      {"a string ends the search",
       maps + "dword " + hubA + "=1\nstring note=x\ndword " + hubB + "=2\n",
       {"-u2"},
       4,
       0,
       "ERROR: no USB mapping found for '2'\nERROR:Bad Parameters!\n\n"},
      {"default port",
       maps + "dword " + hubA + "=1\ndword " + hubB + "=2\n" + defaults + "string Default Port=/U2\n",
       {},
       0,
       'b',
       ""},
      {"-u alone keeps the default out",
       maps + "dword " + hubB + "=2\n" + defaults + "string Default Port=-u2\n",
       {"-u"},
       33,
       0,
       ""},
      {"-g wins",
       maps + "dword " + hubB + "=2\n" + defaults + "string Default Port=-u2\n",
       {"-g" + DeviceFileValue(a, "guid")},
       0,
       'a',
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry(c.registry);
    const size_t beforeA = Opened(a), beforeB = Opened(b);
    const ProgramOutput run = Read(c.args, a + ":" + b);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
    EXPECT_EQ(Opened(a) > beforeA, c.picked == 'a') << run.out;
    EXPECT_EQ(Opened(b) > beforeB, c.picked == 'b') << run.out;
    if (!c.shown.empty()) {
      EXPECT_TRUE(Has(run.out, c.shown)) << run.out;
    }
    EXPECT_TRUE(EndsWith(run.out, c.exitCode == 0   ? "\nDone.\n\n"
                                  : c.exitCode == 4 ? c.shown
                                                    : Failed(c.exitCode)))
        << run.out;
  }
}

// A channel the device refuses, by the service's code: the code pxk ends
// with, the line shown at the default verbosity (level 1) or none, and the
// transport's own steps at level 5. An unknown refusal is tried again, nine
// times in each of the bootrom's four connect attempts.
struct RefusalCase {
  const char* fault;
  int exitCode;
  std::string error;   // shown at level 1 (last before a failure's closing lines); empty: no line
  std::string detail;  // shown at level 5
  size_t detailCount;
};
const RefusalCase kRefusals[] = {
    {"open_fail code=0x80040002 channel=0 count=0", 35, "",
     "Already open\n--> Checking if stuck in ramimage...\n--> ramimage channel not supported!\n", 4},
    {"open_fail code=0x80040005 channel=0 count=0", 2, "Unexpected transport channel.\n",
     "Unexpected transport channel.\n", 4},
    {"open_fail code=0x80040001 channel=0 n=1", 0, "\nResetting Device: Connected\n",
     "Not supported -- reset\n\nResetting Device: \n", 1},
    {"open_fail code=0x80040000 channel=0 count=0", 34, "", "reserved, exceeded, rejected, etc.\n", 4},
    {"open_fail code=0x80040003 channel=0 count=0", 34, "", "reserved, exceeded, rejected, etc.\n", 4},
    {"open_fail code=0x80040004 channel=0 count=0", 34, "", "reserved, exceeded, rejected, etc.\n", 4},
    {"open_fail code=0x80004005 channel=0 count=0", 34, "", "OpenChannel COM Error: try again == 0x80004005\n", 36},
    {"open_fail code=0x80040001 channel=1 count=0", 34, "", "Not supported\n", 1},
};

/// One test per refusal (several wait for the connect attempts to run out).
class PxkConnectRefusalTest : public PxkConnectTransportTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(PxkConnectRefusalTest, ARefusedChannelEndsWithTheCodeOfItsRefusal) {
  const RefusalCase& c = kRefusals[GetParam()];
  const std::string device =
      MakeDevice("nor", test_support::Joined(Serial(static_cast<uint32_t>(0x70 + GetParam())), Faults({c.fault})));
  const ProgramOutput quiet = Read({"-ig"}, device);
  EXPECT_EQ(quiet.exitCode, c.exitCode) << quiet.out;
  EXPECT_TRUE(EndsWith(quiet.out, c.exitCode == 0 ? "\nDone.\n\n" : c.error + Failed(c.exitCode))) << quiet.out;
  EXPECT_TRUE(Has(quiet.out, c.error)) << quiet.out;
  const ProgramOutput loud = Read({"-ig", "-v5"}, device);
  EXPECT_EQ(loud.exitCode, c.exitCode) << loud.out;
  if (c.detailCount) {
    EXPECT_EQ(CountOf(loud.out, c.detail), c.detailCount) << loud.out;
  }
}

INSTANTIATE_TEST_SUITE_P(EachRefusal, PxkConnectRefusalTest, ::testing::Range<size_t>(0, std::size(kRefusals)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return test_support::TestCaseName(kRefusals[info.param].fault);
                         });

// A secure device lets the loader's channel open only with the
// tool-authorization client's answer: the bar shows the request; a client
// that fails or refuses ends the run with 93, one that says it is not
// installed with 94, after "DALK error" with the code the request ended
// with; a wrong answer is the device's refusal (34). Neither the challenge
// nor the keys ever show, at any verbosity.
TEST_F(PxkConnectTransportTest, APermissionThatFailsEndsWith93Or94AfterItsCode) {
  const struct {
    const char* fault;  // empty: none
    int exitCode;
    std::string error;  // shown at level 1; empty: no line
  } cases[] = {
      {"", 0, ""},
      {"auth_fail code=0x80070005", 93, "DALK error: 0x80004005\n"},
      {"auth_refuse code=0x80070005", 93, "DALK error: 0x80070005\n"},
      {"auth_refuse code=0x80040154", 94, "DALK error: 0x80040154\n"},
      {"auth_wrong_answer", 34, ""},
  };
  int nextSerial = 0x80;
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.fault ? c.fault : "no fault");
    std::vector<std::string> faults;
    if (*c.fault) faults.push_back(c.fault);
    const std::string device = MakeDevice("nor-secure", test_support::Joined(Serial(nextSerial), Faults(faults)));
    ++nextSerial;
    const ProgramOutput run = Pxk({"-ig", "INFO"}, device);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
    const std::string asked =
        "[ Requesting DALK permission 0x00000000 ] [               0                 ]\r"
        "[ Requesting DALK permission 0x00000000 ] [############## 100 ##############]\r";
    const size_t bar = run.out.find(asked);
    ASSERT_NE(bar, std::string::npos) << run.out;
    EXPECT_TRUE(EndsWith(run.out, c.exitCode == 0 ? "\nDone.\n\n" : Failed(c.exitCode))) << run.out;
    // Once granted, the bar moves on to the connection.
    const std::string connected = "[                 Connected 0x00000000 ]";
    EXPECT_EQ(run.out.compare(bar + asked.size(), connected.size(), connected) == 0, c.exitCode == 0) << run.out;
    if (!c.error.empty()) {
      EXPECT_EQ(run.out.find("--> " + c.error), bar + asked.size() + 1) << run.out;
    }
    EXPECT_EQ(CountOf(run.out, "DALK error: "), c.error.empty() ? 0u : 1u) << run.out;
    const std::string loud = Lower(Pxk({"-ig", "-v5", "INFO"}, device).out);
    for (const char* key : {"auth.key", "auth.client_key"}) {
      const std::string secret = Lower(DeviceFileValue(device, key));
      ASSERT_GE(secret.size(), 16u);
      EXPECT_FALSE(Has(loud, secret.substr(0, 16))) << key;
    }
  }
}

// The selected device departs while a channel is open: when the departure
// is told before the channel's close, the transfer is killed and the run
// ends as aborted (1). When the close comes first, it ends no wait: the
// bootrom's ping times out and its next ping meets the closed channel (37);
// the loader's handshake times out with the device gone (40). Departures at
// the request and, with ms=, while the reply is awaited.
TEST_F(PxkConnectTransportTest, ADeviceThatLeavesMidRunEndsItAsAbortedOrClosed) {
  const struct {
    const char* fault;
    int exitCode;
    bool killed;  // "Transfer killed, aborting" at level 5
  } cases[] = {
      {"detach order=disconnect_first channel=0 n=1", 1, true},
      {"detach order=closed_first channel=0 n=1", 37, false},
      {"detach order=closed_first channel=0 n=1 ms=400", 37, false},
      {"detach order=disconnect_first channel=1 n=3", 1, true},
      {"detach order=closed_first channel=1 cmd=0xB0 ms=400", 40, false},
      {"detach order=disconnect_first channel=1 cmd=0xB0 ms=400", 1, true},
      {"detach order=disconnect_first channel=1 n=3 reattach=10", 1, true},
  };
  int nextSerial = 0x90;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string device = MakeDevice("nor", test_support::Joined(Serial(nextSerial), Faults({c.fault})));
    ++nextSerial;
    const ProgramOutput run = Read({"-ig", "-v5"}, device);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
    EXPECT_TRUE(Has(run.out, Failed(c.exitCode))) << run.out;
    // The departure's callback kills the transfer, on the service's thread.
    const size_t killed = run.events.find("Transfer killed, aborting\n");
    EXPECT_EQ(killed != std::string::npos, c.killed) << run.events;
    if (c.killed) {
      EXPECT_NE(run.events.find("USBDriver::Abort() called\n", killed), std::string::npos) << run.events;
    }
  }
}

// INFO whose device departs instead of answering the loader's handshake,
// at once (the events land while pxk writes the request or just after,
// before or during its receive) or while the reply is awaited. The
// channel's close first: the close ends no wait, the handshake times out
// and, the device gone, ends with 40. The departure first: it kills the
// transfer at once (1). One test per case, so that a repeated run of each
// shows that the threads' timing never decides.
struct HandshakeDepartureCase {
  const char* name;
  const char* fault;
  int exitCode;
  const char* line;  // shown at -v5
  const char* absent;
};
const HandshakeDepartureCase kHandshakeDepartures[] = {
    {"ClosedFirstAtOnce", "detach order=closed_first channel=1 cmd=0xB0", 40,
     "--> Command failed due to device removal\n", "Transfer killed, aborting"},
    {"ClosedFirstDuringTheWait", "detach order=closed_first channel=1 cmd=0xB0 ms=400", 40,
     "--> Command failed due to device removal\n", "Transfer killed, aborting"},
    {"DepartedFirstAtOnce", "detach order=disconnect_first channel=1 cmd=0xB0", 1, "--> Transfer killed, aborting\n",
     "Command failed due to"},
    {"DepartedFirstDuringTheWait", "detach order=disconnect_first channel=1 cmd=0xB0 ms=400", 1,
     "--> Transfer killed, aborting\n", "Command failed due to"},
};

class PxkHandshakeDepartureTest : public PxkConnectTransportTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(PxkHandshakeDepartureTest, InfoWhoseDeviceLeavesDuringTheHandshakeEndsByTheOrderOfItsEvents) {
  const HandshakeDepartureCase& c = kHandshakeDepartures[GetParam()];
  const std::string device =
      MakeDevice("nor", test_support::Joined(Serial(static_cast<uint32_t>(0x98 + GetParam())), Faults({c.fault})));
  const ProgramOutput run = Pxk({"-ig", "-v5", "INFO"}, device);
  const std::string all = run.out + run.events;
  EXPECT_EQ(run.exitCode, c.exitCode) << all;
  EXPECT_TRUE(Has(run.out, Failed(c.exitCode))) << all;
  EXPECT_EQ(CountOf(all, c.line), 1u) << all;
  EXPECT_FALSE(Has(all, c.absent)) << all;
  EXPECT_FALSE(Has(all, GetResultMessage(37))) << all;
}

INSTANTIATE_TEST_SUITE_P(EachCase, PxkHandshakeDepartureTest,
                         ::testing::Range<size_t>(0, std::size(kHandshakeDepartures)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return kHandshakeDepartures[info.param].name;
                         });

// No device to take: none is attached, the wanted one is absent, or its
// properties cannot be read. The connect time-out ends each of the bootrom's four attempts with
// its line (34); without one the command time-out ends the wait (1). A
// property read that fails is shown at level 1, or at level 5 when the
// service calls it expected. The command time-out counts from the run's
// start, so it leaves a loaded machine seconds to reach the wait.
const char kAbsentGuid[] = "-g{7E5A0001-0000-4000-8000-0000000000FF}";
struct NoDeviceCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> faults;
  int exitCode;
  std::string line;     // shown at -v1
  size_t count;         // how often
  std::string hidden;   // not shown at -v1
  bool offered = true;  // false: the service offers no device at all
};
const NoDeviceCase kNoDevice[] = {
    {"NoDeviceConnectTimeOut", {"-t100"}, {}, 34, "FindADevice timed out\n", 4, "", false},
    {"NoDeviceCommandTimeOut", {"-c3000", "-v2"}, {}, 1, "FindADevice aborted\n", 1, "", false},
    {"AbsentGuidConnectTimeOut", {kAbsentGuid, "-t100"}, {}, 34, "WaitForDevice timed out\n", 4, ""},
    {"AbsentGuidCommandTimeOut", {kAbsentGuid, "-c3000"}, {}, 1, "", 0, "WaitForDevice timed out"},
    {"UnreadableProperties",
     {"", "-t100"},
     {"properties_fail code=0x80004005 count=0"},
     34,
     "COM Warning: get properties 0x80004005\n",
     4,
     ""},
    {"ExpectedPropertyFailure",
     {"", "-t100"},
     {"properties_fail code=0x80070057 count=0"},
     34,
     "WaitForDevice timed out\n",
     4,
     "COM Warning: get properties"},
};

/// One test per case, as each waits for its time-outs.
class PxkConnectNoDeviceTest : public PxkConnectTransportTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(PxkConnectNoDeviceTest, WithoutAUsableDeviceTheWaitEndsByItsTimeOuts) {
  const NoDeviceCase& c = kNoDevice[GetParam()];
  const std::string device =
      MakeDevice("nor", test_support::Joined(Serial(static_cast<uint32_t>(0xA0 + GetParam())), Faults(c.faults)));
  std::vector<std::string> args = c.args;
  if (args[0].empty()) args[0] = "-g" + DeviceFileValue(device, "guid");
  const ProgramOutput run = Read(args, c.offered ? device : ":");
  EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
  EXPECT_TRUE(Has(run.out, Failed(c.exitCode))) << run.out;
  if (c.count) {
    EXPECT_EQ(CountOf(run.out, c.line), c.count) << run.out;
  }
  if (!c.hidden.empty()) {
    EXPECT_FALSE(Has(run.out, c.hidden)) << run.out;
  }
  EXPECT_EQ(Opened(device), 0u);
}

INSTANTIATE_TEST_SUITE_P(EachCase, PxkConnectNoDeviceTest, ::testing::Range<size_t>(0, std::size(kNoDevice)),
                         [](const ::testing::TestParamInfo<size_t>& info) { return kNoDevice[info.param].name; });

}  // namespace
}  // namespace VTX_PXK
