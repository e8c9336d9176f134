// The maintenance operations no command reaches, over the USB transport
// against the simulated devices: the exact texts and levels of the signed
// debug-flags exchange, of the nukes and of the authentication key and boot
// count answers, and what each ends with when the device refuses a step.
#include <string>
#include <utility>
#include <vector>

#include "engine_fixture.h"

namespace VTX_PXK {
namespace {

using Message = std::pair<int, std::string>;

class EngineAuditMaintTest : public EngineSimTest {
 protected:
  EngineAuditMaintTest() : EngineSimTest(10) {}

  void Connect(const std::string& profile) {
    AddDevice(profile);
    ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, false, false), 0);
    Mark();
  }
  /// Later checks look only at what comes after this.
  void Mark() { mark_ = notifier.Messages().size(); }
  std::vector<Message> Since() const {
    const std::vector<Message> all = notifier.Messages();
    return std::vector<Message>(all.begin() + static_cast<long>(mark_), all.end());
  }
  std::string PrintedSince() const {
    std::string out;
    for (const Message& m : Since())
      if (m.first == 0) out += m.second;
    return out;
  }
  size_t Refusals() const {
    size_t n = 0;
    for (const Message& m : Since()) n += m.second.rfind("Command failed: ", 0) == 0;
    return n;
  }
  void Fault(const std::string& line) {
    std::string error;
    ASSERT_TRUE(device->AddFault(line, &error)) << error;
  }
  /// True when every message of `expected` was given, each after the one
  /// before it (other messages may come between).
  bool InOrder(const std::vector<Message>& expected, std::string* missing) const {
    const std::vector<Message> all = Since();
    size_t at = 0;
    for (const Message& m : expected) {
      while (at < all.size() && all[at] != m) ++at;
      if (at == all.size()) {
        *missing = std::to_string(m.first) + ": " + m.second;
        return false;
      }
      ++at;
    }
    return true;
  }
  size_t CountOf(const Message& m) const {
    size_t n = 0;
    for (const Message& given : Since()) n += given == m;
    return n;
  }
  /// The device's action-log entries from their tag on.
  std::vector<std::string> ActionLog() {
    const sim::Bytes log = device->Snapshot().actionLog;
    std::vector<std::string> entries;
    std::string entry;
    for (uint8_t b : log) {
      if (b != 0) {
        entry += static_cast<char>(b);
        continue;
      }
      const size_t first = entry.find(':');
      const size_t second = first == std::string::npos ? first : entry.find(':', first + 1);
      entries.push_back(second == std::string::npos ? entry : entry.substr(second + 1));
      entry.clear();
    }
    return entries;
  }

 private:
  size_t mark_ = 0;
};

// ------------------------------------------------------------ debug flags

// The whole signed exchange in its order: the record stored, the challenge
// fetched, the permission asked (phase 10 from 0 to 100), the signature
// stored and verified, each step's texts at the levels given.
TEST_F(EngineAuditMaintTest, DebugFlagsExchangeShowsEachStepInOrder) {
  Connect("nor");
  ASSERT_EQ(engine->SetDebugFlags(0x3, false), 0);
  std::string missing;
  EXPECT_TRUE(InOrder({{3, "Retrieving persistent data struct"},
                       {3, "Got persistent data struct"},
                       {3, "NVRAMStoreRecord: recordNum 8321, dataLen 4"},
                       {4, "Sending STORE_NVRAM_RECORD"},
                       {3, "Received successful STORE_NVRAM_RECORD_RESPONSE"},
                       {3, "NVRAMGetChallenge: recordNum 8321, challengeLen 512"},
                       {4, "Sending GET_NVSIG_DALK_CHALLENGE"},
                       {3, "Storing signature... "},
                       {4, "Sending STORE_NVSIG_DALK"},
                       {3, "Received successful STORE_NVSIG_DALK_RESPONSE"},
                       {3, "NVRAMVerifySig: recordNum 8321"},
                       {4, "Sending VERIFY_NVSIG_DALK"},
                       {3, "Received successful VERIFY_NVSIG_DALK_RESPONSE"}},
                      &missing))
      << missing;
  std::vector<uint32_t> percents;
  for (const auto& p : notifier.ProgressCalls())
    if (p.phase == kPhaseRequestingPermission) percents.push_back(p.percent);
  EXPECT_EQ(percents, (std::vector<uint32_t>{0, 100}));
}

// A step the device refuses ends the operation with the refusal: each NVRAM
// request is sent once, prints its communication error and the signer's
// line, and only a refused verification still closes the bracket.
struct RefusedStepCase {
  const char* name;
  const char* command;
  const char* printed;  // the request's line, then the signer's
  const char* lastEntry;
};

class EngineRefusedNVRAMStepTest : public EngineAuditMaintTest,
                                   public ::testing::WithParamInterface<RefusedStepCase> {};

TEST_P(EngineRefusedNVRAMStepTest, EndsTheDebugFlagsWithItsCode) {
  const RefusedStepCase& c = GetParam();
  Connect("nor");
  Fault(std::string("nak status=0x10 channel=1 count=0 cmd=") + c.command);
  EXPECT_EQ(engine->SetDebugFlags(0x3, false), 108);
  EXPECT_EQ(PrintedSince(), c.printed);
  EXPECT_EQ(Refusals(), 1u) << "sent once";
  const std::vector<std::string> log = ActionLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), c.lastEntry);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, EngineRefusedNVRAMStepTest,
    ::testing::Values(
        RefusedStepCase{"StoreRecord", "0xF0",
                        "STORE_NVRAM_RECORD communication error 108\nError storing record in NVRAM\n",
                        "SETDEBUGFLAGS"},
        RefusedStepCase{"GetChallenge", "0xFA", "Error requesting NVRAM record signing challenge from device\n",
                        "SETDEBUGFLAGS"},
        RefusedStepCase{"StoreSignature", "0xFB",
                        "STORE_NVSIG_DALK communication error 108\n"
                        "Error requesting storage of NVRAM record signature\n",
                        "SETDEBUGFLAGS"},
        RefusedStepCase{"VerifySignature", "0xFC",
                        "VERIFY_NVSIG_DALK communication error 108\nError verifying NVRAM record signature\n",
                        "DONE:SETDEBUGFLAGS--108"}),
    [](const ::testing::TestParamInfo<RefusedStepCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ nukes

TEST_F(EngineAuditMaintTest, WipeShowsTheSuperNukeSteps) {
  Connect("nor");
  ASSERT_EQ(engine->Wipe(), 0);
  std::string missing;
  EXPECT_TRUE(InOrder({{3, "Super NUKE..."}, {3, "Got SUPER_NUKE"}}, &missing)) << missing;
}

// An app-store erase the loader keeps refusing: six sends, the command's
// failure text and the engine's, both at level 1, and 14; only the start
// entry is on the device.
TEST_F(EngineAuditMaintTest, ARefusedAppStoreEraseEndsWith14) {
  Connect("nor-full");
  Fault("nak status=0x10 channel=1 count=0 cmd=0xD4");
  EXPECT_EQ(engine->EraseAppStore(), 14);
  std::string missing;
  EXPECT_TRUE(InOrder({{3, "Appstore NUKE..."}, {1, "APPSTORE_NUKE failed"}, {1, "Failed to erase the app store."}},
                      &missing))
      << missing;
  EXPECT_EQ(CountOf({3, "Got APPSTORE_NUKE"}), 0u);
  EXPECT_EQ(CountOf({3, "Successfully erased the app store."}), 0u);
  EXPECT_EQ(Refusals(), 6u);
  EXPECT_EQ(ActionLog().back(), "EAS");
}

// ------------------------------------------------- device settings answers

TEST_F(EngineAuditMaintTest, AuthKeyAnswersAreNamed) {
  Connect("nor");
  ASSERT_EQ(engine->SetAuthKey(), 0);
  std::string missing;
  EXPECT_TRUE(InOrder({{4, "sending SETAUTHKEY"},
                       {3, "Received PROVISION_AUTHKEY_RESPONSE"},
                       {3, "Authkey successfully provisioned"}},
                      &missing))
      << missing;
  Mark();
  EXPECT_EQ(engine->SetAuthKey(), 1);
  EXPECT_EQ(CountOf({2, "Authkey already provisioned"}), 1u);
  EXPECT_EQ(CountOf({3, "Authkey successfully provisioned"}), 0u);
}

// Setting the boot count on a device in product mode: the device answers
// with its mode, which the caller gets back with 4.
TEST_F(EngineAuditMaintTest, ABootCountOutsideFactoryModeIsRefusedWithTheMode) {
  Connect("nor");
  uint32_t mode = 7, count = 3;
  EXPECT_EQ(engine->SetBootMode(false, &mode, &count, true), 4);
  EXPECT_EQ(mode, 0u);
  EXPECT_EQ(count, 3u);
  std::string missing;
  EXPECT_TRUE(InOrder({{3, "Set Boot Mode Count to 3"},
                       {3, "Got BOOT_MODE_RESPONSE"},
                       {1, "Boot count cannot be set on device mode: 0"}},
                      &missing))
      << missing;
  EXPECT_EQ(ActionLog().back(), "SBM");
}

}  // namespace
}  // namespace VTX_PXK
