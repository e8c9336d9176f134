// Black-box runs of the maintenance commands through the built pxk against
// simulated devices: the exact lines each road prints around the device's
// answer, the loader steps it shows at levels 3 and 4 in their order, the
// action-log entries it leaves on the device, and what a refused loader
// command ends with (sent once or retried, the failure text, the code).
#include <gtest/gtest.h>

#include <unistd.h>

#include <iterator>
#include <string>
#include <vector>

#include "core/message_table.h"
#include "program_run.h"
#include "sim_action_log.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::ProgramOutput;

using test_support::CountOf;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

/// True when every line of `lines` appears in `text`, each after the one
/// before it.
bool InOrder(const std::string& text, const std::vector<std::string>& lines, std::string* missing) {
  size_t at = 0;
  for (const std::string& line : lines) {
    const size_t found = text.find(line, at);
    if (found == std::string::npos) {
      *missing = line;
      return false;
    }
    at = found + line.size();
  }
  return true;
}

class PxkMaintenanceStepsTest : public test_support::SimRunTest {
 protected:
  PxkMaintenanceStepsTest() {
    ownSerials = true;
    pxkOptions = {"-ig"};
  }
  /// The device's action-log entries, each from its tag on.
  std::vector<std::string> ActionLog() {
    std::string error;
    std::vector<std::string> entries = test_support::ActionLogEntries(device_, &error);
    EXPECT_EQ(error, "");
    for (std::string& entry : entries) entry = test_support::EntryFromTag(entry);
    return entries;
  }
};

// ------------------------------------------------ what each road prints

// At the default verbosity a road prints its own line(s) right before the
// closing "\nDone.\n\n": nothing doubled, nothing left out.
TEST_F(PxkMaintenanceStepsTest, EachRoadEndsWithItsOwnLinesThenDone) {
  const struct {
    std::vector<std::string> args;
    std::string tail;
  } kCases[] = {
      {{"GETHISMODE"}, "\nHISMode: was in default mode.\n\nDone.\n\n"},
      {{"SETHISMODE", "HOS"}, "\nHISMode: was in default mode.\n\nDone.\n\n"},
      // The HOS above left the model in developer mode.
      {{"SETHISMODE", "his"},
       "\nHISMode: was in developer mode.\n\nThe device is in default mode now. The HIS behaviour of the device is "
       "now based on the OS loaded on it.\nDone.\n\n"},
      {{"USBMS", "-s"}, "\nUSBMS: is Enabled.\n\nDone.\n\n"},
      {{"USBMS", "-c"}, "\nUSBMS: is Disabled.\n\nDone.\n\n"},
      {{"RESETDYROSREGION"}, "\nDYR OSREGION NVRAM record cleared.\n\nDone.\n\n"},
      // No line of its own: the loader upload's bar is the last thing before the end.
      {{"SETNFC_LOCK_FLAG"}, "100 ##############]\r\n\nDone.\n\n"},
      {{"FRESH"},
       "\nIf the LED is flashing, your device is charging\nand it must be removed from the cradle before the\n"
       "freshness seal will be triggered.\n\n\nDone.\n\n"},
  };
  MakeDevice("nor-full");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.args[0]);
    const ProgramOutput run = Pxk(c.args);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_TRUE(EndsWith(run.out, c.tail)) << run.out;
  }
}

// ------------------------------------- loader steps, levels and the log

// Each road's loader command shows its steps at level 3 in order, and its
// protocol lines only from level 4; the operations the engine brackets
// leave a start entry and a "DONE:" entry with the result on the device,
// installer removal none.
TEST_F(PxkMaintenanceStepsTest, LoaderStepsShowAtTheirLevelsAndTheBracketsReachTheDevice) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> stepLines;      // shown from -v3, in this order
    std::vector<std::string> protocolLines;  // shown from -v4 only
    std::vector<std::string> entries;        // the run's action-log entries
  } kCases[] = {
      {{"SETNFC_LOCK_FLAG"},
       {"--> WipeSecurity: 0x00000008\n", "--> Received successful ACK\n"},
       {"--> Sending WIPE_SECURITY\n"},
       {"WSEC:PXK -ig -vN SETNFC_LOCK_FLAG", "DONE:WSEC:PXK -ig -vN SETNFC_LOCK_FLAG--0"}},
      {{"RESETDYROSREGION"},
       {"--> WipeSecurity: 0x00000004\n", "--> Received successful ACK\n"},
       {"--> Sending WIPE_SECURITY\n"},
       {"WSEC:PXK -ig -vN RESETDYROSREGION", "DONE:WSEC:PXK -ig -vN RESETDYROSREGION--0"}},
      {{"GETHISMODE"},
       {"--> Dealing with HIS\n", "--> Got HIS\n", "\nHISMode: was in "},
       {},
       {"HIS:PXK -ig -vN GETHISMODE", "DONE:HIS:PXK -ig -vN GETHISMODE--0"}},
      {{"USBMS", "-i"},
       {"--> Dealing with USBMS\n", "--> Got USBMS\n", "\nUSBMS: is Disabled.\n"},
       {},
       {"MS:PXK -ig -vN USBMS -i", "DONE:MS:PXK -ig -vN USBMS -i--0"}},
      {{"HASHBOOTROM"},
       {"\nSHA-1 hash of Bootrom (device):  "},
       {"--> Received HASH_BOOTROM_RESPONSE\n"},
       {"HBR:PXK -ig -vN HASHBOOTROM", "DONE:HBR:PXK -ig -vN HASHBOOTROM--0"}},
      {{"WIPE", "-I"}, {"--> Requesting REMOVE_INSTALLER\n", "--> Received INSTALLER_REMOVED\n"}, {}, {}},
  };
  for (const auto& c : kCases) {
    for (const int level : {3, 4}) {
      SCOPED_TRACE(c.args[0] + " at -v" + std::to_string(level));
      MakeDevice("nor-full");
      const size_t before = ActionLog().size();
      std::vector<std::string> args = c.args;
      args.insert(args.begin(), "-v" + std::to_string(level));
      const ProgramOutput run = Pxk(args);
      ASSERT_EQ(run.exitCode, 0) << run.out;
      std::string missing;
      EXPECT_TRUE(InOrder(run.out, c.stepLines, &missing)) << missing << "\n" << run.out;
      for (const std::string& line : c.protocolLines) EXPECT_EQ(Has(run.out, line), level >= 4) << line;
      std::vector<std::string> expect;
      for (std::string e : c.entries) expect.push_back(e.replace(e.find("-vN"), 3, "-v" + std::to_string(level)));
      const std::vector<std::string> log = ActionLog();
      EXPECT_EQ(std::vector<std::string>(log.begin() + static_cast<long>(before), log.end()), expect);
    }
  }
}

// ------------------------------------------------------ refused commands

// A loader command the device keeps refusing: the retried ones are sent six
// times and end with their failure text at level 1 (shown by default) and
// 14; the security wipe is sent once and its refusal is the result. The
// road's own line never comes, and a bracket closes with the result.
struct RefusedCommandCase {
  std::vector<std::string> args;
  const char* command;      // the refused request
  const char* attemptLine;  // printed at -v3 ...
  size_t attemptLines;      // ... this many times
  const char* failureLine;  // at the default level; null: none
  int exitCode;
  const char* roadLine;   // must not be printed
  const char* doneEntry;  // the bracket's end entry; null: no bracket
};
const RefusedCommandCase kRefusedCommands[] = {
    {{"WIPE", "-I"},
     "0xE0",
     "--> Requesting REMOVE_INSTALLER\n",
     6,
     "--> REMOVE_INSTALLER failed\n",
     14,
     nullptr,
     nullptr},
    {{"GETHISMODE"}, "0xDA", "--> Dealing with HIS\n", 1, "--> HIS failed\n", 14, "HISMode:", "DONE:HIS:"},
    {{"USBMS", "-s"}, "0xB6", "--> Dealing with USBMS\n", 1, "--> USBMS failed\n", 14, "USBMS: is", "DONE:MS:"},
    {{"HASHBOOTROM"},
     "0xB7",
     nullptr,
     0,
     "--> HASH_BOOTROM_RESPONSE failed\n",
     14,
     "SHA-1 hash of Bootrom",
     "DONE:HBR:"},
    {{"RESETDYROSREGION"}, "0xE8", "--> WipeSecurity: 0x00000004\n", 1, nullptr, 108, "DYR OSREGION", "DONE:WSEC:"},
};

/// One test per command, as the retried ones wait between their sends.
class PxkMaintenanceRefusalTest : public PxkMaintenanceStepsTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(PxkMaintenanceRefusalTest, RefusedLoaderCommandsEndWithTheirCode) {
  const RefusedCommandCase& c = kRefusedCommands[GetParam()];
  for (const bool verbose : {false, true}) {
    MakeDevice("nor-full");
    Fault(std::string("nak status=0x10 channel=1 count=0 cmd=") + c.command);
    std::vector<std::string> args = c.args;
    if (verbose) args.insert(args.begin(), "-v3");
    const ProgramOutput run = Pxk(args);
    EXPECT_EQ(run.exitCode, c.exitCode) << run.out;
    EXPECT_TRUE(Has(run.out, std::string("\n\nError: ") + GetResultMessage(c.exitCode) + "\n\n")) << run.out;
    if (!verbose) {
      EXPECT_TRUE(EndsWith(run.out, "\n\nError: " + std::string(GetResultMessage(c.exitCode)) + "\n\n"));
    }
    if (c.failureLine) {
      EXPECT_EQ(CountOf(run.out, c.failureLine), 1u) << run.out;
    }
    if (c.roadLine) {
      EXPECT_FALSE(Has(run.out, c.roadLine)) << run.out;
    }
    if (verbose) {
      // Each refused send shows the device's refusal.
      EXPECT_EQ(CountOf(run.out, "--> Command failed: 16\n"), c.exitCode == 14 ? 6u : 1u) << run.out;
      if (c.attemptLine) {
        EXPECT_EQ(CountOf(run.out, c.attemptLine), c.attemptLines) << run.out;
      }
    }
    if (c.doneEntry) {
      const std::vector<std::string> log = ActionLog();
      ASSERT_FALSE(log.empty());
      EXPECT_EQ(log.back().rfind(c.doneEntry, 0), 0u) << log.back();
      EXPECT_TRUE(EndsWith(log.back(), "--" + std::to_string(c.exitCode))) << log.back();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EachCommand, PxkMaintenanceRefusalTest,
                         ::testing::Range<size_t>(0, std::size(kRefusedCommands)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return test_support::TestCaseName(kRefusedCommands[info.param].args[0]);
                         });

// USBMS without a mode option asks for mode 3, which the loader client
// refuses before sending anything: the bracket still closes with 4.
TEST_F(PxkMaintenanceStepsTest, USBMSWithoutAModeEndsWith4BeforeAnyRequest) {
  MakeDevice("nor");
  const ProgramOutput run = Pxk({"-v3", "USBMS"});
  EXPECT_EQ(run.exitCode, 4) << run.out;
  EXPECT_TRUE(EndsWith(run.out.substr(0, run.out.find("--> PXK_Imp::Abort")), "\n\nError: Bad Parameters!\n\n"))
      << run.out;
  EXPECT_FALSE(Has(run.out, "Dealing with USBMS")) << run.out;
  EXPECT_FALSE(Has(History(), "USB mass storage")) << History();
  const std::vector<std::string> log = ActionLog();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2], "MS:PXK -ig -v3 USBMS");
  EXPECT_EQ(log.back(), "DONE:MS:PXK -ig -v3 USBMS--4");
}

// ------------------------------------------------- the secondary processor

// WIPE on a device with a secondary processor whose erase keeps failing:
// three tries, each failure on a line of its own with the code's message,
// and the last failure is the result.
TEST_F(PxkMaintenanceStepsTest, WipeNamesTheSecondaryProcessorsFailureByItsMessage) {
  MakeDevice("corvel-ostrel");
  ASSERT_TRUE(SimSet(device_, "loader.corvel.fault.erase_nak", "-1"));
  const ProgramOutput run = Pxk({"WIPE"});
  EXPECT_EQ(run.exitCode, 14) << run.out;
  const std::string line = std::string("\nCorvel wipe failed with error: ") + GetResultMessage(14) + ". Retrying.\n";
  EXPECT_EQ(CountOf(run.out, line), 3u) << run.out;
  EXPECT_TRUE(EndsWith(run.out, line + "\n\nError: " + GetResultMessage(14) + "\n\n")) << run.out;
}

}  // namespace
}  // namespace VTX_PXK
