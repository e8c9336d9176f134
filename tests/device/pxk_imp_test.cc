// The engine's state machine, security checks of the loader, the device
// password, the action log and the information prints, end to end against
// the simulated devices.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <vector>

#include <cstdio>
#include <string>
#include "app/sim_action_log.h"
#include "core/message_table.h"
#include "engine_fixture.h"
#include "engine_test_access.h"
#include "sim/bootrom_record.h"
#include "sim/device_file.h"
#include "sim/device_mct.h"
#include "sim/le_bytes.h"
#include "sim/mct_reader.h"

namespace VTX_PXK {
namespace {

// Disconnect always ends in Idle here, but its result depends on where it started: 0 when the
// engine is already idle, 2 from a state it was forced into.
TEST_F(EngineSimTest, DisconnectAnswersByState) {
  AddDevice("nor");
  EXPECT_EQ(engine->GetState(), Idle);
  EXPECT_EQ(engine->Disconnect(), 0);
  // State 9 is set directly instead of being reached through a connection, so the answer 2 is
  // checked without any session having been opened on the device.
  PXK_ImpTestAccess::ForceState(*engine, 9);
  EXPECT_EQ(engine->Disconnect(), 2);
  EXPECT_EQ(engine->GetState(), Idle);
}

// No connect is made, so the engine is still idle. The plain loader queries then answer 6, while
// QueryMCTEntry answers 109.
TEST_F(EngineSimTest, LoaderOperationsNeedTheLoader) {
  AddDevice("nor");
  uint16_t vendor = 0;
  bool available = false;
  uint32_t value = 0;
  // Starts as true on purpose: the final check passes only if QueryMCTEntry writes false to its
  // output even when it fails.
  bool answer = true;
  EXPECT_EQ(engine->GetVendorID(&vendor, &available), 6);
  EXPECT_EQ(engine->GetDevicePIN(&value), 6);
  EXPECT_EQ(engine->GetDeviceBSN(&value), 6);
  EXPECT_EQ(engine->ReadDeviceState(DeviceOSMetrics::kRead), 6);
  EXPECT_EQ(engine->QueryMCTEntry(0, &answer), 109);
  EXPECT_FALSE(answer);
}

TEST_F(EngineSimTest, BootromConnectionReadsRecordsAndMap) {
  AddDevice("nor");
  ASSERT_EQ(engine->ConnectToBootrom(20000, -1, BootromPassword::kUnlock), 0) << AllMessages(notifier);
  EXPECT_EQ(engine->GetState(), BootromConnected);
  EXPECT_TRUE(engine->GetBootrom().IsValid());
  EXPECT_EQ(engine->GetBootrom().GetReportedHardwareID(), 0x7E000100u);
  // The hardware data is already selected at the bootrom stage; no loader has been started at this
  // point.
  EXPECT_TRUE(engine->GetHardwareSpecifics().HasSelectedImage());
  // Over USB a nuke must not find a connection.
  EXPECT_EQ(engine->Nuke(), 42);
  // The refused nuke must leave the session untouched, so the disconnect below still starts from a
  // real connection and answers 0.
  EXPECT_EQ(engine->GetState(), BootromConnected);
  EXPECT_EQ(engine->Disconnect(), 0);
  EXPECT_EQ(engine->GetState(), Idle);
}

TEST_F(EngineSimTest, PasswordDeviceConnectsWithTheRightPassword) {
  AddDevice("nor-password", nullptr, "opensesame");
  // The answer has to be queued before the connect, because the connect asks for the password
  // while it runs. It matches the one given to AddDevice.
  notifier.QueuePassword("opensesame");
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0)
      << AllMessages(notifier);
  EXPECT_EQ(engine->GetState(), LoaderConnected);
}

TEST_F(EngineSimTest, PasswordDeviceRefusesACancelledPrompt) {
  AddDevice("nor-password", nullptr, "opensesame");
  notifier.QueueCancel();
  // Only failure is required here, not a particular code. What matters is that neither side moves
  // on: the engine is not connected to the loader and the device never entered its RAM loader
  // mode.
  EXPECT_NE(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0);
  EXPECT_NE(engine->GetState(), LoaderConnected);
  EXPECT_NE(device->Mode(), sim::DeviceMode::kRamLoader);
}

TEST_F(EngineSimTest, DestroyingAConnectedEngineExitsTheLoader) {
  AddDevice("nor");
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0)
      << AllMessages(notifier);
  // Destroys the engine while it is still connected, with no Disconnect first, so the exit in the
  // device's history can only come from the teardown. The simulated device outlives the engine,
  // which is why its history can still be read below.
  engine.reset();
  // The lambda joins the history into one string for the failure text; googletest evaluates
  // streamed values only when the expectation fails.
  EXPECT_TRUE(HistoryHas("exit")) << [&] {
    std::string h;
    for (auto& l : device->Snapshot().history) h += l + "\n";
    return h;
  }();
}

TEST_F(EngineSimTest, AbortMakesTheConnectFailWithOne) {
  AddDevice("nor");
  // The abort comes before the connect starts, so the request has to be remembered: the connect
  // that follows picks it up and returns 1.
  engine->Abort();
  EXPECT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 1);
  EXPECT_TRUE(notifier.HasMessage("PXK_Imp::Abort() called", 2));
}

TEST_F(EngineSimTest, InfoPrintsTheDeviceRecords) {
  AddDevice("nor");
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0)
      << AllMessages(notifier);
  ASSERT_EQ(engine->PrintDeviceInfo(2), 0) << AllMessages(notifier);
  const std::string out = Printed();
  // rfind with position 0 can match only at the very start, so this is a prefix test: the output
  // must open with two line breaks.
  EXPECT_EQ(out.rfind("\n\n", 0), 0u) << out;
  EXPECT_NE(out.find("Mem Config Table"), std::string::npos) << out;
  EXPECT_NE(out.find("Branding:\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    VendorID:          "), std::string::npos) << out;
  EXPECT_NE(out.find("OS"), std::string::npos) << out;
  // The device information block depends on feature 0x100, so the test compares the heading's
  // presence with the feature instead of assuming either one.
  const bool pin = engine->GetHardwareSpecifics().SupportsFeature(0x100);
  EXPECT_EQ(out.find("Device Info:\n") != std::string::npos, pin) << out;
}

// Level 0 still succeeds with result 0; only the headings that level 2 prints are missing.
TEST_F(EngineSimTest, InfoAtLevelZeroPrintsNoHeadings) {
  AddDevice("nor");
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0)
      << AllMessages(notifier);
  ASSERT_EQ(engine->PrintDeviceInfo(0), 0);
  const std::string out = Printed();
  EXPECT_EQ(out.find("Device Info:"), std::string::npos);
  EXPECT_EQ(out.find("Branding:"), std::string::npos);
}

// Adds an entry of `type` (two zero bytes, then `words`) to the device's
// table, the bootrom's copy included.
void WithMctEntry(sim::SimDeviceFile& f, uint8_t type, const std::vector<uint32_t>& words) {
  uint32_t version = 0;
  // The version is read from offset 4 of the existing table so that the rebuilt one keeps it. A
  // failing ASSERT returns from this helper only: the device file is then left unchanged and the
  // calling test carries on.
  ASSERT_TRUE(sim::ReadLe32(f.mct.data(), f.mct.size(), 4, &version));
  sim::MctBuilder table(version);
  // The existing entries are copied in their order and the new one goes last. The table is rebuilt
  // as a whole instead of being patched in place.
  for (const sim::MctEntry& e : sim::ReadMctEntries(f.mct)) table.Entry(e.type, e.payload);
  table.Words(type, words);
  sim::ReplaceDeviceMct(f, table.Finish());
}

// An eMMC device whose table names a secondary bootrom partition (blocks
// 4-7), booted from the bootrom that `selection` names.
void WithSecondBootrom(sim::SimDeviceFile& f, uint32_t selection) {
  WithMctEntry(f, 41, {4, 7});
  f.bootromSelection = selection;
}

TEST_F(EngineSimTest, InfoOfADYRLayoutNamesItAndLeavesOutTheBranding) {
  // A DYR OS region (type 53) marks the layout.
  AddDevice("nor", [](sim::SimDeviceFile& f) { WithMctEntry(f, 53, {0x01010000, 0x0101FFFF}); });
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0)
      << AllMessages(notifier);
  // The PIN line expected below belongs to the block that feature 0x100 controls, so the test
  // stops here if the loader lacks it.
  ASSERT_TRUE(engine->GetHardwareSpecifics().SupportsFeature(0x100));
  // Printed() accumulates over the whole test. Remembering its length and cutting there leaves
  // just the output of the next command, so the prefix test below is not disturbed by what the
  // connect printed.
  const size_t before = Printed().size();
  ASSERT_EQ(engine->PrintDeviceInfo(2), 0) << AllMessages(notifier);
  const std::string out = Printed().substr(before);
  EXPECT_EQ(out.rfind("\n\nDYR Device Info:\n    PIN:               ", 0), 0u) << out;
  EXPECT_EQ(out.find("Branding:"), std::string::npos) << out;
}

// The simulated second bootrom has id 0x7E000002, the first 0x7E000001; a
// selection word of 0 means the device booted from the second.
class SecondBootromTest : public EngineSimTest, public ::testing::WithParamInterface<uint32_t> {};

TEST_P(SecondBootromTest, BootromInfoShowsTheBootedBootromFirst) {
  const uint32_t selection = GetParam();
  AddDevice("emmc", [&](sim::SimDeviceFile& f) { WithSecondBootrom(f, selection); });
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0)
      << AllMessages(notifier);
  const size_t before = Printed().size();
  engine->PrintBootromInfo(2, 0);
  const std::string out = Printed().substr(before);
  // Each record is located by its full ID line, so comparing the two offsets gives the order in
  // which the records were printed.
  const size_t first = out.find("    BR ID:             0x7E000001");
  const size_t second = out.find("    BR ID:             0x7E000002");
  ASSERT_NE(first, std::string::npos) << out;
  ASSERT_NE(second, std::string::npos) << out;
  // With selection 0 the second bootrom's record must come first (second < first is true); with
  // selection 1 the comparison must be false, so the first bootrom leads.
  EXPECT_EQ(second < first, selection == 0) << out;
  // The larger offset is the record printed last, so one comparison covers both records in either
  // order.
  EXPECT_LT(std::max(first, second), out.find("Flash:\n")) << "the map follows both records";
}

INSTANTIATE_TEST_SUITE_P(BySelection, SecondBootromTest, ::testing::Values(0u, 1u));

TEST_F(EngineSimTest, PersistentDataPrintFollowsTheStructureVersion) {
  // The simulated bootrom's structure: 100 bytes, flash-info version 1.
  const std::string kFlags =
      "   errorMessage: 0x0\n   errorFileId:  0x0\n   errorSrcLine: 0x0\n"
      "   flashInfo-version:  0x1\n   flashInfo-value[0]: 0x0\n   flashInfo-value[1]: 0x0\n"
      "   nvramBitFlags[0]: 0x0\n   nvramBitFlags[1]: 0x0\n   nvramBitFlags[2]: 0x0\n   nvramBitFlags[3]: 0x0\n"
      "   nvramPersistentBitFlags[0]: 0x0\n   nvramPersistentBitFlags[1]: 0x0\n"
      "   nvramPersistentBitFlags[2]: 0x0\n   nvramPersistentBitFlags[3]: 0x0\n"
      "   activeMct:            0x0,0x0\n   activeHwvTable:       0x0,0x0\n   activeBootromMetrics: 0x0,0x0\n";
  // The upper half of the version is the major number, the lower half the minor. 0x10008 prints
  // everything, debug flags included. 0x10005 differs only in the minor number: the fields are
  // printed, the debug flags are reported as unsupported and a notice follows. 0x20001 differs in
  // the major number, so the notice is all that appears.
  const struct {
    const char* version;
    std::string expected;
  } kCases[] = {
      {"0x10008",
       "\nPersistent Data:\n   cookie:   0x50455253\n   version:  0x10008\n   length:   0x64\n   flags:    0x0\n"
       "   debugFlags:   0x5\n" +
           kFlags + "\n"},
      {"0x10005",
       "\nPersistent Data:\n   cookie:   0x50455253\n   version:  0x10005\n   length:   0x64\n   flags:    0x0\n"
       "   debugFlags:   unsupported by bootrom\n" +
           kFlags +
           "BRPersistent data struct minor version does not match.\nRaw data (if there is more) is printed below.\n\n"},
      {"0x20001", "BRPersistent data struct major version does not match. No data is printed.\n\n"},
  };
  AddDevice("nor");
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0)
      << AllMessages(notifier);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.version);
    // The simulated loader's settings are changed while the connection stays open, so each print
    // has to fetch the structure again; a copy kept from the previous case would show the wrong
    // version.
    device->Modify([&](sim::SimDeviceFile& f) {
      f.loader["persist_version"] = c.version;
      f.loader["debug_flags"] = "0x5";
    });
    const size_t before = Printed().size();
    // The result is 0 in all three cases: a version mismatch is reported in the text, not as an
    // error.
    EXPECT_EQ(engine->PrintPersistentData(2, false), 0);
    EXPECT_EQ(Printed().substr(before), c.expected);
  }
}

TEST_F(EngineSimTest, FlashInfoOnEMMC) {
  AddDevice("emmc");
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0)
      << AllMessages(notifier);
  // Feature 0x400 decides which outcome is right: without it the command must answer 32, with it
  // the print must succeed.
  if (!engine->GetHardwareSpecifics().SupportsFeature(0x400)) {
    EXPECT_EQ(engine->PrintFlashInfo(), 32);
    return;
  }
  ASSERT_EQ(engine->PrintFlashInfo(), 0) << AllMessages(notifier);
  EXPECT_EQ(Printed().rfind("\n\n", 0), 0u);
}

TEST_F(EngineSimTest, DDRInfoRefusesAnUnknownProcessor) {
  AddDevice("emmc");
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0)
      << AllMessages(notifier);
  // The refusal shows up twice, as result 109 and as a line of printed text.
  EXPECT_EQ(engine->PrintDDRInfo(), 109);
  EXPECT_NE(Printed().find("\nError: Command not supported for this device!\n"), std::string::npos);
}

TEST_F(EngineSimTest, ActionLogBracketsAndDumpsWithTheResultMessage) {
  AddDevice("nor");
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0)
      << AllMessages(notifier);
  if (!engine->GetHardwareSpecifics().SupportsFeature(0x10)) {
    // Without feature 0x10, appending is not an error: it answers 0, and the dump then produces no
    // heading.
    EXPECT_EQ(engine->AppendActionLog("LI", 170), 0);
    engine->DumpActionLog();
    EXPECT_FALSE(notifier.HasMessage("Dumping the Loader Action Log:"));
    return;
  }
  // The text has to be set before the brackets, since it becomes part of each line they write.
  ASSERT_EQ(engine->SetActionLogText("PXK INFO"), 0);
  ASSERT_EQ(engine->BracketActionLog("LI", [] { return 0; }), 0) << AllMessages(notifier);
  // The bracket hands back the result of the wrapped call unchanged, here 37, and still writes its
  // closing line after the failure.
  EXPECT_EQ(engine->BracketActionLog("EF", [] { return 37; }), 37);
  // A command after the failed bracket must still work, and it adds no line of its own to the four
  // counted below.
  ASSERT_EQ(engine->ReadDeviceState(DeviceOSMetrics::kRead), 0);
  engine->DumpActionLog();
  ASSERT_TRUE(notifier.HasMessage("Dumping the Loader Action Log:", 4));
  std::vector<std::string> lines;
  for (auto& m : notifier.Messages())
    if (m.first == 4 && m.second.find(":3.10.0.15:") != std::string::npos) lines.push_back(m.second);
  // Two brackets with an opening and a closing line each make four: 0 and 1 belong to LI, 2 and 3
  // to EF.
  ASSERT_EQ(lines.size(), 4u) << AllMessages(notifier);
  const std::string expectedEnd = std::string("ErrorCode:37-") + GetResultMessage(37);
  EXPECT_NE(lines[0].find(":3.10.0.15:LI:PXK INFO"), std::string::npos) << lines[0];
  // The opening line is written before the result exists, so the "--" that introduces the error
  // code must not be in it.
  EXPECT_EQ(lines[0].find("--"), std::string::npos);
  EXPECT_NE(lines[1].find(":DONE:LI:PXK INFO--ErrorCode:0-Success!"), std::string::npos) << lines[1];
  EXPECT_NE(lines[3].find(":DONE:EF:PXK INFO--" + expectedEnd), std::string::npos) << lines[3];
  // The time field became a date: the line starts with a weekday name.
  EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(lines[0][0])) && lines[0][3] == ' ') << lines[0];
}

TEST_F(EngineSimTest, RunsSilentlyWithoutANotifier) {
  AddDevice("nor");
  // The new engine is constructed before reset destroys the fixture's one, so for a moment both
  // exist on the same driver. The null notifier means every message path of the connect below has
  // to cope with having no receiver.
  engine.reset(new PXK_Imp(driver.get(), nullptr, 0, nullptr, 0));
  // A null file name is refused with 4, and the refusal must not spoil the engine for the real
  // connect that follows.
  EXPECT_EQ(engine->ConnectToRamImageFile(nullptr, 100, -1), 4);
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0);
  EXPECT_EQ(engine->GetState(), LoaderConnected);
  EXPECT_EQ(engine->Disconnect(), 0);
}

}  // namespace
}  // namespace VTX_PXK

namespace VTX_PXK {
namespace {

std::string HistoryOf(sim::SimDevice& device) {
  std::string all;
  for (const std::string& line : device.Snapshot().history) all += line + "\n";
  return all;
}

// The freshness seal asks the loader's capability before the state: without
// it the answer is 32 whatever the state, and the state stays; with it only
// a connection may seal, and sealing leaves the engine idle.
struct SealCase {
  const char* profile;  // "nor": restriction mask 5 (no seal); "nor-full": mask 0
  bool connect;
  // Only useful together with connect: the engine has learned the device's capability but is idle
  // again. That is how the "nor-full" case gets kNotConnected instead of kNotSupported.
  bool disconnectAgain;
  ResultCode expected;
  EngineState after;
};

class FreshnessSealTest : public EngineSimTest, public ::testing::WithParamInterface<SealCase> {};

TEST_P(FreshnessSealTest, AsksTheCapabilityBeforeTheState) {
  const SealCase& c = GetParam();
  AddDevice(c.profile);
  if (c.connect) {
    ASSERT_EQ(engine->ConnectToBootrom(20000, -1, BootromPassword::kUnlock), 0) << Printed();
  }
  if (c.disconnectAgain) {
    ASSERT_EQ(engine->Disconnect(), 0);
  }
  EXPECT_EQ(engine->FreshnessSeal(), c.expected);
  EXPECT_EQ(engine->GetState(), c.after);
  // The device's own seal flag is checked against the result, so a refusal that sealed anyway
  // would fail, as would a success that sealed nothing.
  EXPECT_EQ(device->Snapshot().sealed, c.expected == kSuccess) << HistoryOf(*device);
}

INSTANTIATE_TEST_SUITE_P(ByCapabilityAndState, FreshnessSealTest,
                         ::testing::Values(SealCase{"nor", false, false, Result::kNotSupported, Idle},
                                           SealCase{"nor", true, false, Result::kNotSupported, BootromConnected},
                                           SealCase{"nor-full", true, true, Result::kNotConnected, Idle},
                                           SealCase{"nor-full", true, false, kSuccess, Idle}));

// Over USB a nuke needs an idle engine: connected to the loader it answers
// 42 and the loader stays connected and usable.
TEST_F(EngineSimTest, NukeOverUSBWhileTheLoaderRunsKeepsTheConnection) {
  AddDevice("nor");
  ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0)
      << Printed();
  EXPECT_EQ(engine->Nuke(), Result::kNukeWhileConnected);
  EXPECT_EQ(engine->GetState(), LoaderConnected);
  // A real command is sent because the state value alone would not show that the loader still
  // answers.
  EXPECT_EQ(engine->ReadDeviceState(DeviceOSMetrics::kRead), 0);
  EXPECT_EQ(device->Mode(), sim::DeviceMode::kRamLoader);
}

// A handshake that fails leaves the engine where the failure found it (the
// loader started, not connected): no loader command is allowed, and the
// disconnect that follows answers 0 without sending the loader's exit.
TEST_F(EngineSimTest, AFailedHandshakeLeavesTheLoaderStarted) {
  // The fault is placed in the device file before the connect, so it is already in force when the
  // handshake runs.
  AddDevice("nor", [](sim::SimDeviceFile& f) { f.faults.push_back("wrong_code cmd=0xB0 count=0 channel=1"); });
  EXPECT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck),
            Result::kCommunicationsError)
      << Printed();
  EXPECT_EQ(engine->GetState(), LoaderStarted);
  EXPECT_EQ(engine->ReadDeviceState(DeviceOSMetrics::kRead), Result::kNotConnected);
  // Comparing the history length before and after shows that the disconnect sent nothing that the
  // device records, the exit included.
  const size_t before = device->Snapshot().history.size();
  EXPECT_EQ(engine->Disconnect(), 0);
  EXPECT_EQ(engine->GetState(), Idle);
  EXPECT_EQ(device->Snapshot().history.size(), before) << HistoryOf(*device);
}

}  // namespace
}  // namespace VTX_PXK

namespace VTX_PXK {
namespace {

TEST_F(EngineSimTest, AnActionLogOneByteOverTheLimitIsCutTo4000) {
  const struct {
    size_t size;
    bool overflow;
  } cases[] = {{4000, false}, {4001, true}};
  int n = 0;
  for (const auto& c : cases) {
    // Both devices are added within one test, so the counter gives each its own GUID: 1 for the
    // first, 2 for the second.
    ++n;
    SCOPED_TRACE(c.size);
    // The notifier keeps its messages across both cases; the scan below starts at this mark so
    // that each case judges only its own.
    const size_t mark = notifier.Messages().size();
    AddDevice("nor", [&](sim::SimDeviceFile& f) {
      WithGuid(f, n);
      f.actionLog = test_support::ActionLogOfSize(c.size);
    });
    ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0)
        << AllMessages(notifier);
    ASSERT_TRUE(engine->GetHardwareSpecifics().SupportsFeature(0x10));
    uint32_t length = 0;
    ASSERT_NE(engine->GetActionLog(&length), nullptr);
    // Both cases report 4000: a log of 4000 bytes fits exactly, while one of 4001 loses its last
    // byte. Only the overflow message tells them apart.
    EXPECT_EQ(length, 4000u);
    bool overflow = false;
    const auto messages = notifier.Messages();
    for (size_t i = mark; i < messages.size(); ++i)
      overflow |= messages[i].first == 2 && messages[i].second == "Action log overflow";
    EXPECT_EQ(overflow, c.overflow) << AllMessages(notifier);
  }
}

}  // namespace
}  // namespace VTX_PXK
