// The maintenance operations of the engine that no command calls, end to end
// over the USB transport against the simulated devices: debug flags through
// the signed NVRAM record exchange, the HIS and OS-extension gates, boot mode
// and region, the app store, security records, the LED and the whole wipe.
#include <atomic>
#include <cstring>
#include <thread>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>
#include "app/sim_action_log.h"
#include "engine_fixture.h"
#include "fake_corvel.h"
#include "sim/device_mct.h"
#include "sim/le_bytes.h"
#include "sim/nvram_signing.h"

namespace VTX_PXK {
namespace {

// Fixture for tests that check three things: the result code returned to the caller, the text
// given to the notifier, and what the simulated device holds afterwards. The last is read from
// snapshots through ActionLog and Loader, so a test can tell a request that was refused before
// sending from one the device saw.
class EngineMaintenanceTest : public EngineSimTest {
 protected:
  // Many connects per suite: a clock only ten times faster than wall time
  // keeps the protocol waits long enough for a loaded machine. The clock is
  // the base's, so it outlives the engine and the simulator's threads.
  EngineMaintenanceTest() : EngineSimTest(10) {}

  /// A device of `profile`, connected to its RAM loader.
  void Connect(const std::string& profile, const std::function<void(sim::SimDeviceFile&)>& prepare = nullptr) {
    // The prepare hook edits the simulated device's file before the connect, so values such as
    // versions and modes are already in place when the engine first reads them.
    AddDevice(profile, prepare);
    // A failed ASSERT returns from this helper only. The calling test carries on unless it checks
    // HasFatalFailure itself, as the secondary-processor tests do.
    ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0)
        << AllMessages(notifier);
  }
  /// The device's action log as text, entries joined by '|'.
  std::string ActionLog() {
    // Entries in the raw log end with a zero byte, so after the replacement each entry ends with
    // '|'. Searches rely on that: ":SETDEBUGFLAGS|" matches the start entry but neither
    // ":SETDEBUGFLAGSNOEXPIRY|" nor ":DONE:SETDEBUGFLAGS--0|".
    const sim::Bytes log = device->Snapshot().actionLog;
    std::string text(log.begin(), log.end());
    for (char& c : text)
      if (c == '\0') c = '|';
    return text;
  }
  // Looks up one value of the loader's state. A missing key and an empty value both give "", so a
  // test that compares with "" cannot tell the two apart.
  std::string Loader(const std::string& key) {
    // If Snapshot returns a temporary, binding this reference to its member keeps the whole
    // temporary alive until the function returns, so the iterator below stays valid.
    const auto& values = device->Snapshot().loader;
    auto it = values.find(key);
    return it == values.end() ? "" : it->second;
  }
  /// Counts how often the program asks for a tool-authorization client,
  /// handing out the simulated one.
  void CountAuthorizationRequests() {
    // Install this after Connect and before the operation under test. The lambda captures the
    // fixture, so the factory must not be called once the fixture is gone.
    binding->ReplaceAuthClientFactory([this](std::shared_ptr<ToolAuthClient>* c) {
      // Counts requests for a client, not answers from it. A count of zero therefore proves that
      // the operation ended before the signing stage.
      ++authRequests;
      *c = service->CreateToolAuthClient();
      return kServiceOk;
    });
  }
  // Atomic so that the count is well defined whichever thread runs the factory.
  std::atomic<int> authRequests{0};
};

// ------------------------------------------------------------ debug flags

TEST_F(EngineMaintenanceTest, DebugFlagsAreStoredSignedAndVerified) {
  // The plain success path, which the failure tests below vary one condition at a time.
  Connect("nor");
  EXPECT_EQ(engine->SetDebugFlags(0x3, DebugFlagsExpiry::kExpires), 0) << AllMessages(notifier);
  EXPECT_EQ(Loader("debug_flags"), "0x3");
  // Flags that expire go into record 0x2081, and those without expiry into 0x2083. Both signatures
  // are checked by the device itself.
  EXPECT_TRUE(HistoryHas("NVRAM record 0x2081 signature accepted"));
  const std::string log = ActionLog();
  // A start entry is written before the work and an end entry, carrying the result after "--",
  // once verification has been tried. The failure tests use the missing end entry to show how far
  // the operation came.
  EXPECT_NE(log.find(":SETDEBUGFLAGS|"), std::string::npos) << log;
  EXPECT_NE(log.find(":DONE:SETDEBUGFLAGS--0|"), std::string::npos) << log;
  // No warning is expected because all requested bits are permitted here. The test with permitted
  // bits 0x1 shows the other outcome.
  EXPECT_EQ(Printed().find("Warning"), std::string::npos);
  bool askedPermission = false;
  for (const auto& p : notifier.ProgressCalls())
    askedPermission |= p.phase == kPhaseRequestingPermission && p.percent == 100;
  EXPECT_TRUE(askedPermission);
}

// The expiry choice changes both the record number and the action-log tag, so a mix-up of the two
// variants shows up in either check.
TEST_F(EngineMaintenanceTest, DebugFlagsWithoutExpiryUseTheirOwnRecordAndTags) {
  Connect("nor");
  EXPECT_EQ(engine->SetDebugFlags(0x5, DebugFlagsExpiry::kNever), 0) << AllMessages(notifier);
  EXPECT_TRUE(HistoryHas("NVRAM record 0x2083 signature accepted"));
  EXPECT_NE(ActionLog().find(":DONE:SETDEBUGFLAGSNOEXPIRY--0|"), std::string::npos) << ActionLog();
}

TEST_F(EngineMaintenanceTest, DebugFlagsOnAnOldBootromAppendNothing) {
  // A persist version of 0x10005 makes the operation give up with 168 before it touches the
  // device.
  Connect("nor", [](sim::SimDeviceFile& f) { f.loader["persist_version"] = "0x10005"; });
  // Taken after the connect, so that anything the connect itself may have logged is not blamed on
  // SetDebugFlags.
  const std::string before = ActionLog();
  EXPECT_EQ(engine->SetDebugFlags(0x3, DebugFlagsExpiry::kExpires), 168);
  EXPECT_EQ(ActionLog(), before);
  EXPECT_FALSE(HistoryHas("NVRAM record"));
}

TEST_F(EngineMaintenanceTest, ADebugFlagsRecordKeptShortIsAFailure) {
  // The flags are a four-byte record, and this setting makes the device keep two of those bytes.
  // The engine must notice the short store and stop before it asks for a signature.
  Connect("nor", [](sim::SimDeviceFile& f) { f.loader["nvram_keep_bytes"] = "2"; });
  CountAuthorizationRequests();
  EXPECT_EQ(engine->SetDebugFlags(0x3, DebugFlagsExpiry::kExpires), 2);
  EXPECT_EQ(authRequests.load(), 0) << "nothing is signed";
  // The start entry is already on the device when the store comes up short, and it stays there
  // without an end entry.
  EXPECT_NE(ActionLog().find(":SETDEBUGFLAGS|"), std::string::npos) << ActionLog();
  EXPECT_EQ(ActionLog().find("DONE:SETDEBUGFLAGS"), std::string::npos) << ActionLog();
}

TEST_F(EngineMaintenanceTest, DebugFlagsTheDeviceDoesNotPermitAreWarnedAbout) {
  // Requested 0x3 and permitted 0x1 leave 0x3 & 0x1 = 0x1. The operation still succeeds, so the
  // printed warning is how the user learns that bit 1 was dropped.
  Connect("nor", [](sim::SimDeviceFile& f) { f.loader["debug_flags_permitted"] = "0x1"; });
  EXPECT_EQ(engine->SetDebugFlags(0x3, DebugFlagsExpiry::kExpires), 0) << AllMessages(notifier);
  const std::string out = Printed();
  EXPECT_NE(out.find("Warning: permissions denied for setting flag(s)\n"
                     "         Only setting bits which are permitted.\n"
                     "         Requested: 0x00000003, Permitted: 0x00000001\n"),
            std::string::npos)
      << out;
  // The device holds the masked value, not the requested one, although the call returned 0.
  EXPECT_EQ(Loader("debug_flags"), "0x1");
}

TEST_F(EngineMaintenanceTest, AnEmptyChallengeEndsTheSigningBeforeTheClientIsAsked) {
  Connect("nor", [](sim::SimDeviceFile& f) { f.loader["nvram_empty_challenge"] = "1"; });
  CountAuthorizationRequests();
  // Same result code as a record kept short, so the printed text is what tells the two failures
  // apart.
  EXPECT_EQ(engine->SetDebugFlags(0x3, DebugFlagsExpiry::kExpires), 2);
  EXPECT_EQ(authRequests.load(), 0);
  EXPECT_NE(Printed().find("Error requesting NVRAM record signing challenge from device\n"), std::string::npos)
      << Printed();
  // Nothing was verified, so no end entry.
  EXPECT_EQ(ActionLog().find("DONE:SETDEBUGFLAGS"), std::string::npos) << ActionLog();
}

// The client's own code, 0x80070005, appears only in the printed text. The caller gets 93 whatever
// the log says about the reason.
TEST_F(EngineMaintenanceTest, AClientThatRefusesEndsWith93) {
  Connect("nor");
  std::string error;
  // Faults are added once the device is connected, so the connect is not disturbed by them.
  ASSERT_TRUE(device->AddFault("auth_refuse code=0x80070005", &error)) << error;
  EXPECT_EQ(engine->SetDebugFlags(0x3, DebugFlagsExpiry::kExpires), 93);
  EXPECT_NE(Printed().find("Challenge decryption failed. Error = 0x80070005.\n"), std::string::npos) << Printed();
  EXPECT_FALSE(HistoryHas("signature accepted"));
}

TEST_F(EngineMaintenanceTest, AnAnswerWhoseLengthsLieIsRefusedUnsent) {
  Connect("nor");
  std::string error;
  // The wrong answer is 32 bytes of 0xA5: its lengths claim 0xA5A5 bytes each.
  ASSERT_TRUE(device->AddFault("auth_wrong_answer", &error)) << error;
  // Two lengths of 0xA5A5 (42405) cannot fit in 32 bytes, so the engine refuses the answer by its
  // lengths alone, before anything goes to the device.
  EXPECT_EQ(engine->SetDebugFlags(0x3, DebugFlagsExpiry::kExpires), 2);
  EXPECT_EQ(Loader("nvram.0x2081.signature"), "") << "no signature was stored";
}

TEST_F(EngineMaintenanceTest, ASignatureTheDeviceRejectsEndsWithItsCode) {
  // The client signs with another key than the device checks with.
  Connect("nor", [](sim::SimDeviceFile& f) { f.clientKey = sim::Bytes(16, 0x42); });
  EXPECT_EQ(engine->SetDebugFlags(0x3, DebugFlagsExpiry::kExpires), 73);
  EXPECT_NE(Printed().find("Error verifying NVRAM record signature\n"), std::string::npos) << Printed();
  // Verification was reached, so the end entry is written even though it failed, and it carries
  // the failure code 73.
  EXPECT_NE(ActionLog().find(":DONE:SETDEBUGFLAGS--73|"), std::string::npos) << ActionLog();
}

/// A tool-authorization client that answers with the simulated client's
/// answer changed by `edit`, from a thread of its own.
class EditingClient : public ToolAuthClient {
 public:
  // The edit receives the whole answer, length fields included, and may change its size.
  explicit EditingClient(std::function<void(sim::Bytes&)> edit) : edit_(std::move(edit)) {}
  // Destroying a std::thread that is still joinable ends the program, so the last worker is joined
  // first. This also means a test cannot finish with an answer still being delivered.
  ~EditingClient() override {
    if (worker_.joinable()) worker_.join();
  }
  // The edit runs on the caller's thread and the delivery on the worker. The sink may be called
  // before or after this function returns, and it must stay valid until the worker is done.
  ServiceResult Request(const uint8_t* challenge, uint32_t length, ToolAuthClientEvents* sink) override {
    sim::Bytes answer = sim::NvramSigningAnswer({}, challenge, length);
    edit_(answer);
    // Assigning over a joinable thread ends the program, so a second request waits for the first
    // answer's delivery.
    if (worker_.joinable()) worker_.join();
    // The answer is captured by value because the local one is gone once Request returns, possibly
    // before the worker has read it.
    worker_ =
        std::thread([sink, answer] { sink->RequestComplete(answer.data(), static_cast<uint32_t>(answer.size())); });
    return kServiceOk;
  }

 private:
  std::function<void(sim::Bytes&)> edit_;
  std::thread worker_;
};

// One altered answer, the result code SetDebugFlags must give for it, and whether a signature may
// be found on the device afterwards.
struct AnswerCase {
  const char* name;
  std::function<void(sim::Bytes&)> edit;
  ResultCode result;
  bool stored;
};

class EngineSignerAnswerTest : public EngineMaintenanceTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(EngineSignerAnswerTest, TheAnswerLengthsDecideWhatIsStored) {
  Connect("nor");
  // The factory lambda shares ownership with the test, so the client and its worker live for as
  // long as either may still use them.
  auto client = std::make_shared<EditingClient>(GetParam().edit);
  binding->ReplaceAuthClientFactory([client](std::shared_ptr<ToolAuthClient>* c) {
    *c = client;
    return kServiceOk;
  });
  EXPECT_EQ(engine->SetDebugFlags(0x3, DebugFlagsExpiry::kExpires), GetParam().result) << AllMessages(notifier);
  // Checks both directions: a signature must be present when the case says so, and absent when the
  // answer was refused.
  EXPECT_EQ(!Loader("nvram.0x2081.signature").empty(), GetParam().stored);
}

// An answer starts with two two-byte lengths, at bytes 0 and 2, and the parts follow from byte 4.
// Setting byte 2 to 33 makes the second part run past the end, and cutting the answer to 3 bytes
// leaves not even the four bytes of lengths. Both give 2, with nothing stored.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineSignerAnswerTest,
    ::testing::Values(AnswerCase{"AsTheDeviceExpects", [](sim::Bytes&) {}, 0, true},
                      AnswerCase{"TrailingBytesAreNotPartOfTheSignature",
                                 [](sim::Bytes& a) {
                                   // The lengths still fit, with three bytes left over. The engine
                                   // goes by the lengths and not by the size of the answer, so
                                   // this is accepted.
                                   a.insert(a.end(), {1, 2, 3});
                                 },
                                 0, true},
                      AnswerCase{"SecondPartLongerThanTheAnswer", [](sim::Bytes& a) { a[2] = 33; }, 2, false},
                      AnswerCase{"ShorterThanItsLengths", [](sim::Bytes& a) { a.resize(3); }, 2, false},
                      // The loader client refuses an empty part before sending it.
                      AnswerCase{"EmptyFirstPart",
                                 [](sim::Bytes& a) {
                                   // Removing the four bytes of the first part and zeroing its
                                   // length keeps the lengths and the data in agreement. The
                                   // refusal is then for the empty part and not for a mismatch,
                                   // which is why the code is 4 and not 2.
                                   a.erase(a.begin() + 4, a.begin() + 8);
                                   a[0] = 0;
                                 },
                                 4, false}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

// ------------------------------------------------------------------ gates

TEST_F(EngineMaintenanceTest, WithoutTheHISFeatureOnlySettingHOSIsRefused) {
  // On this profile the gate hits one combination only: setting kUser gives 32, while a query and
  // setting kHIS both pass.
  Connect("nor-nohis");
  uint32_t previous = 0xFFFFFFFFu;
  EXPECT_EQ(engine->SendHIS(HISRequest::kSet, HISMode::kUser, &previous), 32);
  // The refusal comes before the start entry. The empty log also shows that connecting alone
  // writes no entry on this profile.
  EXPECT_EQ(ActionLog(), "");
  EXPECT_FALSE(HistoryHas("HOS mode set"));
  EXPECT_EQ(engine->SendHIS(HISRequest::kQuery, HISMode::kHIS, &previous), 0);
  EXPECT_EQ(engine->SendHIS(HISRequest::kSet, HISMode::kHIS, &previous), 0);
  EXPECT_TRUE(HistoryHas("HIS mode set"));
  EXPECT_NE(ActionLog().find(":DONE:HIS--0|"), std::string::npos) << ActionLog();
}

TEST_F(EngineMaintenanceTest, HISReportsTheModeBeforeTheChange) {
  // Starting from a known mode lets the first call prove that the value handed back is the old
  // one.
  Connect("nor-full", [](sim::SimDeviceFile& f) { f.loader["his_mode"] = "0xBACD00A1"; });
  uint32_t previous = 0;
  ASSERT_EQ(engine->SendHIS(HISRequest::kSet, HISMode::kUser, &previous), 0);
  EXPECT_EQ(previous, 0xBACD00A1u);
  // A set reports the mode it replaced, so a separate query is needed to see the mode it left
  // behind.
  ASSERT_EQ(engine->SendHIS(HISRequest::kQuery, HISMode::kHIS, &previous), 0);
  EXPECT_EQ(previous, 0xA92C8F91u) << "HOS leaves developer mode";
  ASSERT_EQ(engine->SendHIS(HISRequest::kSet, HISMode::kHIS, &previous), 0);
  ASSERT_EQ(engine->SendHIS(HISRequest::kQuery, HISMode::kHIS, &previous), 0);
  EXPECT_EQ(previous, 0u) << "HIS leaves default mode";
}

// Without the feature the call returns 0 and does nothing. A caller cannot tell from the result
// whether a partition was added, so the test looks at the device.
TEST_F(EngineMaintenanceTest, OSExtensionPartitionNeedsItsFeature) {
  Connect("nor");
  EXPECT_EQ(engine->AddOSExtensionPartition(), 0);
  EXPECT_FALSE(HistoryHas("OS extension partition added"));
  EXPECT_EQ(Loader("os_extended"), "");
}

TEST_F(EngineMaintenanceTest, OSExtensionPartitionOnTheFullFeaturedModel) {
  Connect("nor-full");
  EXPECT_EQ(engine->AddOSExtensionPartition(), 0);
  EXPECT_TRUE(HistoryHas("OS extension partition added"));
}

TEST_F(EngineMaintenanceTest, BootModeSwitchToAnUnknownModeIsRefusedFirst) {
  // The device is added but not connected, which makes the order of the checks visible: 4 means
  // the arguments were refused, 6 that the engine is in the wrong state.
  AddDevice("nor");
  uint32_t mode = 2, count = 0;
  EXPECT_EQ(engine->SetBootMode(BootModeSwitch::kSwitch, &mode, &count, BootModeCount::kKeep), 4)
      << "before the state check";
  // Mode 1 is valid, but switching the mode and setting the count in one call is refused with 4.
  // With the count kept, the arguments pass and the state check answers 6.
  mode = 1;
  EXPECT_EQ(engine->SetBootMode(BootModeSwitch::kSwitch, &mode, &count, BootModeCount::kSet), 4);
  EXPECT_EQ(engine->SetBootMode(BootModeSwitch::kSwitch, &mode, &count, BootModeCount::kKeep), 6);
}

TEST_F(EngineMaintenanceTest, BootModeSwitchAndQuery) {
  Connect("nor");
  uint32_t mode = 1, count = 0;
  EXPECT_EQ(engine->SetBootMode(BootModeSwitch::kSwitch, &mode, &count, BootModeCount::kKeep), 0)
      << AllMessages(notifier);
  EXPECT_TRUE(HistoryHas("boot mode FACTORY"));
  // Cleared so that the 1 read back below must come from the device and not from the earlier
  // request.
  mode = 0;
  EXPECT_EQ(engine->SetBootMode(BootModeSwitch::kKeep, &mode, &count, BootModeCount::kKeep), 0);
  EXPECT_EQ(mode, 1u);
  const std::string log = ActionLog();
  EXPECT_NE(log.find(":SBM|"), std::string::npos) << log;
  // Unlike the debug flags, this operation writes no end entry even when it succeeds.
  EXPECT_EQ(log.find("DONE:SBM"), std::string::npos) << "a start entry only";
}

TEST_F(EngineMaintenanceTest, HardwareIDOverrideGates) {
  Connect("nor");
  // The second argument decides here: 15 is refused with 161 and nothing is sent, while 16 lets
  // the same id through.
  EXPECT_EQ(engine->SetHardwareIDOverride(0x7E000321u, 15), 161);
  EXPECT_FALSE(HistoryHas("hardware id override"));
  EXPECT_EQ(engine->SetHardwareIDOverride(0x7E000321u, 16), 0) << AllMessages(notifier);
  EXPECT_TRUE(HistoryHas("hardware id override 0x7E000321"));
}

TEST_F(EngineMaintenanceTest, HardwareIDOverrideNeedsANewEnoughBootrom) {
  // Puts the version into the metrics at offset 0 before the connect, so the engine reads it as
  // the device's own.
  Connect("nor", [](sim::SimDeviceFile& f) { sim::WriteLe32(f.metrics, 0, 0x00060008u); });
  // Confirms that the edited version arrived. Otherwise the 160 below could have some other cause.
  ASSERT_EQ(engine->GetBootrom().GetMetricsVersion(), 0x00060008u);
  // 16 is the value accepted in the test above, so the refusal can only come from the metrics
  // version.
  EXPECT_EQ(engine->SetHardwareIDOverride(0x7E000321u, 16), 160);
  EXPECT_FALSE(HistoryHas("hardware id override"));
}

// ------------------------------------------------- wipes and device settings

TEST_F(EngineMaintenanceTest, AppStoreEraseErasesItsRegionAfterAStartEntry) {
  Connect("nor-full");
  EXPECT_EQ(engine->EraseAppStore(), 0) << AllMessages(notifier);
  EXPECT_TRUE(HistoryHas("app store nuke, erased 0xF00000+0xE0000"));
  bool done = false;
  // The success text must come at level 3; the same text at another level does not count.
  for (auto& m : notifier.Messages()) done |= m.first == 3 && m.second == "Successfully erased the app store.";
  EXPECT_TRUE(done);
  const std::string log = ActionLog();
  EXPECT_NE(log.find(":EAS|"), std::string::npos) << log;
  EXPECT_EQ(log.find("DONE:EAS"), std::string::npos) << log;
}

TEST_F(EngineMaintenanceTest, WipeSuperNukesTheDevice) {
  Connect("nor");
  EXPECT_EQ(engine->Wipe(), 0) << AllMessages(notifier);
  EXPECT_TRUE(HistoryHas("super nuke"));
}

// Scripted result codes for the secondary processor, used up in order, and the number of calls
// they must lead to. Once a list runs out, further calls succeed: with erases {14} the second
// erase works, giving two connects, two erases and one retry line.
struct CorvelWipeCase {
  const char* name;
  std::deque<ResultCode> connects;
  std::deque<ResultCode> erases;
  int expectConnects;
  int expectErases;
  int expectRetryLines;
};

std::string WipeCaseName(const ::testing::TestParamInfo<CorvelWipeCase>& info) { return info.param.name; }

class EngineCorvelWipeTest : public EngineMaintenanceTest, public ::testing::WithParamInterface<CorvelWipeCase> {
 protected:
  /// A connected device whose secondary processor answers as the case says.
  void ConnectWithScriptedRadio(FakeCorvelFactory& factory) {
    // The script is filled in before the connect, so the results are in place by the time the
    // engine has its client.
    factory.script.connectResults = GetParam().connects;
    factory.script.eraseResults = GetParam().erases;
    Connect("emmc");  // its loader carries the secondary-processor tunnel
    ASSERT_NE(engine->GetCorvel(), nullptr);
  }
};

// Each try connects and, if that worked, erases; the first successful erase ends the tries. After
// a third failure the engine goes on to wipe the device itself and still returns 0.
TEST_P(EngineCorvelWipeTest, TheSecondaryProcessorIsTriedThreeTimesThenTheDeviceIsWiped) {
  const CorvelWipeCase& c = GetParam();
  FakeCorvelFactory factory;
  ConnectWithScriptedRadio(factory);
  // The helper's ASSERT does not stop this test, and the checks below would otherwise go through
  // factory.last without a usable client.
  if (HasFatalFailure()) return;
  EXPECT_EQ(engine->Wipe(), 0) << "the wipe does not depend on the radio";
  EXPECT_EQ(factory.last->connects, c.expectConnects);
  EXPECT_EQ(factory.last->erases, c.expectErases);
  // Looks at the most recent connect. The cases all make at least one, so there is one to look at.
  EXPECT_EQ(factory.last->lastConnect.tunnelTimeoutMs, 10000u);
  EXPECT_EQ(factory.last->lastConnect.bootTimeoutMs, 14000);
  EXPECT_EQ(factory.last->lastConnect.baud, 19200u);
  EXPECT_TRUE(factory.last->lastConnect.startFlag);
  int retries = 0;
  // Counts failed erases, not failed connects: three refused connects give no such line. The text
  // also appears after the last try, so three failed erases give three lines although only two
  // retries follow.
  for (auto& m : notifier.Messages())
    retries += m.first == 2 && m.second == "Corvel wipe failed with error: 14. Retrying.";
  EXPECT_EQ(retries, c.expectRetryLines);
  EXPECT_TRUE(HistoryHas("super nuke"));
}

// The numbers are connects, erases and retry lines. In ConnectsOnTheLastTry two connects fail with
// 14, the third works and its erase succeeds, which gives 3, 1 and 0.
INSTANTIATE_TEST_SUITE_P(Cases, EngineCorvelWipeTest,
                         ::testing::Values(CorvelWipeCase{"ErasedAtOnce", {}, {}, 1, 1, 0},
                                           CorvelWipeCase{"EraseFailsThrice", {}, {14, 14, 14}, 3, 3, 3},
                                           CorvelWipeCase{"EraseFailsOnce", {}, {14}, 2, 2, 1},
                                           CorvelWipeCase{"NeverConnects", {14, 14, 14}, {}, 3, 0, 0},
                                           CorvelWipeCase{"ConnectsOnTheLastTry", {14, 14}, {}, 3, 1, 0}),
                         WipeCaseName);

// An abort (1) of the secondary processor's connect or erase ends the wipe
// with 1 at once: it is one-way, so neither a retry nor the device's wipe
// could succeed after it.
class EngineCorvelWipeAbortTest : public EngineCorvelWipeTest {};

// Shares the scripted connect with the retry test but is a suite of its own, because here the
// result is 1 and the device must not be wiped.
TEST_P(EngineCorvelWipeAbortTest, AnAbortEndsTheWipe) {
  const CorvelWipeCase& c = GetParam();
  FakeCorvelFactory factory;
  ConnectWithScriptedRadio(factory);
  if (HasFatalFailure()) return;
  EXPECT_EQ(engine->Wipe(), 1);
  // Exact counts show that there is no second try: an aborted connect gives one connect and no
  // erase, an aborted erase one of each.
  EXPECT_EQ(factory.last->connects, c.expectConnects);
  EXPECT_EQ(factory.last->erases, c.expectErases);
  EXPECT_FALSE(HistoryHas("super nuke"));
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineCorvelWipeAbortTest,
                         ::testing::Values(CorvelWipeCase{"ConnectAborted", {1}, {}, 1, 0, 0},
                                           CorvelWipeCase{"EraseAborted", {}, {1}, 1, 1, 0}),
                         WipeCaseName);

TEST_F(EngineMaintenanceTest, SecurityRecordsGoOneMaskBitAtATime) {
  Connect("nor");
  // 0x6 has two bits set (0x4 and 0x2) and is refused with 4 before anything is wiped. 0x4 alone
  // is accepted.
  EXPECT_EQ(engine->WipeSecurity(0x6), 4);
  EXPECT_FALSE(HistoryHas("security record wiped"));
  EXPECT_EQ(engine->WipeSecurity(0x4), 0);
  EXPECT_TRUE(HistoryHas("security record wiped, mask 0x4"));
  EXPECT_NE(ActionLog().find(":DONE:WSEC--0|"), std::string::npos) << ActionLog();
}

TEST_F(EngineMaintenanceTest, BootRegionAnswersTheBootCountRecord) {
  Connect("nor");
  uint8_t record[24];
  // Filled with 0xEE so that bytes the call leaves untouched cannot pass for the zeros expected
  // below.
  std::memset(record, 0xEE, sizeof(record));
  // Region 2 is refused, while region 1 is accepted.
  EXPECT_EQ(engine->SetBootRegion(2, record), 4);
  EXPECT_EQ(engine->SetBootRegion(1, record), 0) << AllMessages(notifier);
  // count 1, retries 0, region 1, three zero words.
  const uint8_t expect[24] = {1, 0, 0, 0, 0, 0, 0, 0, 1};
  // The nine listed bytes are followed by fifteen zeros from the initialiser, so all 24 are
  // compared. The words are little-endian: region 1 is the single 1 at byte 8.
  EXPECT_EQ(0, std::memcmp(record, expect, sizeof(expect)));
  EXPECT_NE(ActionLog().find(":DONE:SETBOOTREGION--0|"), std::string::npos) << ActionLog();
}

TEST_F(EngineMaintenanceTest, AuthKeyIsProvisionedOnce) {
  Connect("nor");
  EXPECT_EQ(engine->SetAuthKey(), 0);
  // The second call must follow the first, since the device remembers the key. Its 1 is also
  // logged in the end entry.
  EXPECT_EQ(engine->SetAuthKey(), 1) << "already provisioned";
  EXPECT_NE(ActionLog().find(":DONE:SETAUTHKEY--1|"), std::string::npos) << ActionLog();
}

TEST_F(EngineMaintenanceTest, TriColourLEDTakesOnAsZeroOrOne) {
  Connect("nor");
  // The first argument is a switch, so 7 is stored as "01". The three colour bytes follow
  // unchanged as "102030".
  EXPECT_EQ(engine->SetTriColourLED(7, 0x10, 0x20, 0x30), 0);
  EXPECT_EQ(Loader("led"), "01102030");
}

TEST_F(EngineMaintenanceTest, FixMiscWritesTheCallersStartEntry) {
  Connect("emmc");
  uint8_t report[164] = {};
  // The text given as the first argument becomes the tag of the start entry in the device's log.
  EXPECT_EQ(engine->FixMisc("DDRT", report, sizeof(report)), 0) << AllMessages(notifier);
  EXPECT_NE(ActionLog().find(":DDRT|"), std::string::npos) << ActionLog();
}

TEST_F(EngineMaintenanceTest, DeviceQueriesAnswerWhatTheDeviceHolds) {
  Connect("nor-full", [](sim::SimDeviceFile& f) {
    f.loader["pin"] = "0x7E0A0B0C";
    f.loader["bsn"] = "0x7E112233";
    // Two blocked ranges: {from, to, type mask} each.
    sim::Bytes list;
    sim::LeWriter w{list};
    // Seven words, 28 bytes: the number of ranges and then two triples. The engine's answer gives
    // the count separately and the triples without it.
    for (uint32_t v : {2u, 0x01000000u, 0x01FFFFFFu, 0x1u, 0x03000000u, 0x03000005u, 0x4u}) w.U32(v);
    f.loader["blocked_os"] = sim::ToHex(list);
  });
  uint32_t value = 0;
  EXPECT_EQ(engine->GetDevicePIN(&value), 0);
  EXPECT_EQ(value, 0x7E0A0B0Cu);
  EXPECT_EQ(engine->GetDeviceBSN(&value), 0);
  EXPECT_EQ(value, 0x7E112233u);
  uint16_t vendor = 0;
  bool available = false;
  EXPECT_EQ(engine->GetVendorID(&vendor, &available), 0);
  EXPECT_EQ(vendor, 0x007Eu);
  EXPECT_TRUE(available);
  // Each range takes three four-byte words, so 120 bytes hold ten ranges and two of them fill the
  // first 24.
  uint8_t ranges[120];
  uint32_t count = 0;
  EXPECT_EQ(engine->GetBlockedOSList(ranges, &count), 0);
  EXPECT_EQ(count, 2u);
  // The words are little-endian, so 0x01000000 arrives as 0, 0, 0, 1. In the second range,
  // starting at byte 12, the high byte of 0x03000000 is therefore at 12 + 3.
  EXPECT_EQ(sim::Bytes(ranges, ranges + 4), (sim::Bytes{0, 0, 0, 1}));
  EXPECT_EQ(ranges[12 + 3], 3);
  EXPECT_EQ(ranges[24], 0) << "the rest is zero";
  bool answer = false;
  EXPECT_EQ(engine->QueryMCTEntry(0, &answer), 0);
  EXPECT_TRUE(answer) << "no DYR entries";
  EXPECT_EQ(engine->QueryMCTEntry(1, &answer), 0);
  EXPECT_FALSE(answer);
  EXPECT_EQ(engine->SetRamImageTestMode(0x5), 0);
  EXPECT_TRUE(HistoryHas("test mode 0x5"));
}

TEST_F(EngineMaintenanceTest, EveryOperationNeedsTheLoader) {
  // Added but not connected, so the loader is not running and the calls must stop at the state
  // check with 6.
  AddDevice("nor");
  uint32_t word = 0, count = 0;
  uint8_t bytes[164] = {};
  EXPECT_EQ(engine->SendHIS(HISRequest::kQuery, HISMode::kHIS, &word), 6);
  EXPECT_EQ(engine->HashBootrom(bytes), 6);
  EXPECT_EQ(engine->SetUSBMS(&word, 0), 6);
  EXPECT_EQ(engine->FixMisc("T", bytes, sizeof(bytes)), 6);
  EXPECT_EQ(engine->RemoveInstaller(), 6);
  EXPECT_EQ(engine->AddOSExtensionPartition(), 6);
  EXPECT_EQ(engine->EraseAppStore(), 6);
  EXPECT_EQ(engine->SetBootMode(BootModeSwitch::kKeep, &word, &count, BootModeCount::kKeep), 6);
  // The arguments are ones the other tests show to be accepted, such as a single mask bit here and
  // 16 for the hardware id. An argument error would otherwise hide the state check.
  EXPECT_EQ(engine->WipeSecurity(4), 6);
  EXPECT_EQ(engine->SetBootRegion(0, bytes), 6);
  EXPECT_EQ(engine->SetAuthKey(), 6);
  EXPECT_EQ(engine->SetRamImageTestMode(1), 6);
  EXPECT_EQ(engine->SetHardwareIDOverride(1, 16), 6);
  EXPECT_EQ(engine->SetTriColourLED(1, 0, 0, 0), 6);
  EXPECT_EQ(engine->Wipe(), 6);
  EXPECT_TRUE(device->Snapshot().actionLog.empty());
}

}  // namespace
}  // namespace VTX_PXK

namespace VTX_PXK {
namespace {

using Message = std::pair<int, std::string>;

constexpr size_t kMetricsVersionOffset = 0;
// The hardware id the "nor" profile reports by itself, used as the unchanged value in the override
// test.
constexpr uint32_t kNorHardwareId = 0x7E000100u;

// Fixture for tests about the messages and their order. A message is a pair of level and text, and
// the checks look only at those given since the last Mark, so the connect's own messages do not
// interfere.
class EngineMaintenanceStepsTest : public EngineSimTest {
 protected:
  EngineMaintenanceStepsTest() : EngineSimTest(10) {}

  void Connect(const std::string& profile) {
    AddDevice(profile);
    ASSERT_EQ(engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck), 0);
    Mark();
  }
  /// Later checks look only at what comes after this.
  void Mark() { mark_ = notifier.Messages().size(); }
  std::vector<Message> Since() const {
    // One copy is taken and both iterators come from it. Two separate calls could give iterators
    // into two different vectors.
    const std::vector<Message> all = notifier.Messages();
    return std::vector<Message>(all.begin() + static_cast<long>(mark_), all.end());
  }
  // Joins the text given at level 0 without separators, so a comparison with it also fails on an
  // unexpected extra line.
  std::string PrintedSince() const {
    std::string out;
    for (const Message& m : Since())
      if (m.first == 0) out += m.second;
    return out;
  }
  size_t Refusals() const {
    size_t n = 0;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. The level is not looked at.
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
    // One pass through the messages for the whole expected list: expected A, B matches A, X, B,
    // but fails on B, A, because the search for B starts after A. On failure the first message not
    // found is described in *missing.
    for (const Message& m : expected) {
      while (at < all.size() && all[at] != m) ++at;
      if (at == all.size()) {
        *missing = std::to_string(m.first) + ": " + m.second;
        return false;
      }
      // Steps past the match, so a message expected twice must have been given twice.
      ++at;
    }
    return true;
  }
  // InOrder ignores additional messages, so a test that needs an exact number, or none at all,
  // counts here.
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
    // A zero byte closes an entry. Bytes after the last zero are not returned.
    for (uint8_t b : log) {
      if (b != 0) {
        entry += static_cast<char>(b);
        continue;
      }
      const size_t first = entry.find(':');
      // The first two colons end the fields in front of the tag. Later colons belong to the entry:
      // "a:b:DONE:SETAUTHKEY--1" gives "DONE:SETAUTHKEY--1". With fewer than two colons the entry
      // is kept whole.
      const size_t second = first == std::string::npos ? first : entry.find(':', first + 1);
      entries.push_back(second == std::string::npos ? entry : entry.substr(second + 1));
      entry.clear();
    }
    return entries;
  }

 private:
  // Zero until the first Mark, so that without one all messages are looked at.
  size_t mark_ = 0;
};

// ------------------------------------------------------------ debug flags

// The whole signed exchange in its order: the record stored, the challenge
// fetched, the permission asked (phase 10 from 0 to 100), the signature
// stored and verified, each step's texts at the levels given.
TEST_F(EngineMaintenanceStepsTest, DebugFlagsExchangeShowsEachStepInOrder) {
  Connect("nor");
  ASSERT_EQ(engine->SetDebugFlags(0x3, DebugFlagsExpiry::kExpires), 0);
  std::string missing;
  // 8321 is 0x2081 in decimal, the record of flags that expire, and its four data bytes are the
  // flags word.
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
  // The comparison is exact: the phase is reported twice, at the start and at the end, with no
  // steps between.
  EXPECT_EQ(percents, (std::vector<uint32_t>{0, 100}));
}

// A step the device refuses ends the operation with the refusal: each NVRAM
// request is sent once, prints its communication error and the signer's
// line, and only a refused verification still closes the bracket.
struct RefusedStepCase {
  const char* name;
  // Kept as text because it is pasted unchanged into the fault line.
  const char* command;
  const char* printed;  // the request's line, then the signer's
  const char* lastEntry;
};

class EngineRefusedNVRAMStepTest : public EngineMaintenanceStepsTest,
                                   public ::testing::WithParamInterface<RefusedStepCase> {};

TEST_P(EngineRefusedNVRAMStepTest, EndsTheDebugFlagsWithItsCode) {
  const RefusedStepCase& c = GetParam();
  Connect("nor");
  // With count=0 the fault does not wear off after one refusal; the app-store erase under the same
  // setting is refused six times. A repeated request would therefore show up in Refusals.
  Fault(std::string("nak status=0x10 channel=1 count=0 cmd=") + c.command);
  // The refusal status 0x10 comes back to the caller as 108, whichever of the four requests was
  // refused.
  EXPECT_EQ(engine->SetDebugFlags(0x3, DebugFlagsExpiry::kExpires), 108);
  EXPECT_EQ(PrintedSince(), c.printed);
  EXPECT_EQ(Refusals(), 1u) << "sent once";
  const std::vector<std::string> log = ActionLog();
  ASSERT_FALSE(log.empty());
  // Shows how far the operation got: the start entry is still the last one unless the refused
  // request was the verification itself.
  EXPECT_EQ(log.back(), c.lastEntry);
}

// One row for each request of the exchange, in the order they are sent. For the challenge only the
// signer's line is expected, while the other three print a communication error first.
INSTANTIATE_TEST_SUITE_P(
    Steps, EngineRefusedNVRAMStepTest,
    ::testing::Values(
        RefusedStepCase{"StoreRecord", "0xF0",
                        "STORE_NVRAM_RECORD communication error 108\nError storing record in NVRAM\n", "SETDEBUGFLAGS"},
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

TEST_F(EngineMaintenanceStepsTest, WipeShowsTheSuperNukeSteps) {
  Connect("nor");
  ASSERT_EQ(engine->Wipe(), 0);
  std::string missing;
  EXPECT_TRUE(InOrder({{3, "Super NUKE..."}, {3, "Got SUPER_NUKE"}}, &missing)) << missing;
}

// An app-store erase the loader keeps refusing: six sends, the command's
// failure text and the engine's, both at level 1, and 14; only the start
// entry is on the device.
TEST_F(EngineMaintenanceStepsTest, ARefusedAppStoreEraseEndsWith14) {
  Connect("nor-full");
  Fault("nak status=0x10 channel=1 count=0 cmd=0xD4");
  EXPECT_EQ(engine->EraseAppStore(), 14);
  std::string missing;
  EXPECT_TRUE(
      InOrder({{3, "Appstore NUKE..."}, {1, "APPSTORE_NUKE failed"}, {1, "Failed to erase the app store."}}, &missing))
      << missing;
  // The failure texts alone would not rule out that a success was reported as well, so both
  // success texts must be absent.
  EXPECT_EQ(CountOf({3, "Got APPSTORE_NUKE"}), 0u);
  EXPECT_EQ(CountOf({3, "Successfully erased the app store."}), 0u);
  // The erase is repeated until six sends have been refused, whereas a refused NVRAM request is
  // not repeated.
  EXPECT_EQ(Refusals(), 6u);
  EXPECT_EQ(ActionLog().back(), "EAS");
}

// ------------------------------------------------- device settings answers

TEST_F(EngineMaintenanceStepsTest, AuthKeyAnswersAreNamed) {
  Connect("nor");
  ASSERT_EQ(engine->SetAuthKey(), 0);
  std::string missing;
  EXPECT_TRUE(InOrder(
      {{4, "sending SETAUTHKEY"}, {3, "Received PROVISION_AUTHKEY_RESPONSE"}, {3, "Authkey successfully provisioned"}},
      &missing))
      << missing;
  // Without a new mark the first call's success text would still be counted below.
  Mark();
  EXPECT_EQ(engine->SetAuthKey(), 1);
  EXPECT_EQ(CountOf({2, "Authkey already provisioned"}), 1u);
  EXPECT_EQ(CountOf({3, "Authkey successfully provisioned"}), 0u);
}

// Setting the boot count on a device in product mode: the device answers
// with its mode, which the caller gets back with 4.
TEST_F(EngineMaintenanceStepsTest, ABootCountOutsideFactoryModeIsRefusedWithTheMode) {
  Connect("nor");
  // 7 is a value the device does not answer with here, so the 0 found afterwards must have been
  // written by the call.
  uint32_t mode = 7, count = 3;
  // Keeping the mode while setting the count passes the argument check, so here the 4 comes from
  // the device's answer. Switching and setting together gives the same code without any device.
  EXPECT_EQ(engine->SetBootMode(BootModeSwitch::kKeep, &mode, &count, BootModeCount::kSet), 4);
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

namespace VTX_PXK {
namespace {

// The override is asked for from metrics version 0x6001E on; an override
// equal to the metrics' hardware id changes nothing.
TEST_F(EngineSimTest, TheHardwareIdOverrideIsAskedFromMetricsVersion0x6001EOn) {
  const uint32_t kOther = 0x7E00F100u;
  // Each row holds the version, the override the device offers and the id the engine must end up
  // with. At 0x6001D the override is ignored, at 0x6001E it replaces the id, and an override of 0
  // leaves the id as it was.
  const struct {
    uint32_t version;
    uint32_t override;
    uint32_t hardwareId;
  } cases[] = {
      {0x0006001Du, kOther, kNorHardwareId},
      {0x0006001Eu, kOther, kOther},
      {0x0006001Eu, kNorHardwareId, kNorHardwareId},
      {0x0006001Eu, 0, kNorHardwareId},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    // Names the failing row in decimal: version 0x6001D shows as 393245.
    SCOPED_TRACE(std::to_string(c.version) + " " + std::to_string(c.override));
    AddDevice("nor", [&](sim::SimDeviceFile& f) {
      // The passes of the loop each add another device to the same fixture, so each device is made
      // distinct by its number.
      WithGuid(f, n);
      sim::WriteLe32(f.metrics, kMetricsVersionOffset, c.version);
      f.hwidOverride = c.override;
    });
    // An id the loader library does not know ends the connect; the records
    // are read all the same.
    const ResultCode result = engine->ConnectToBootrom(20000, -1, BootromPassword::kUnlock);
    // Expects success exactly when the id is the profile's own. In the row with kOther in effect
    // the connect fails, yet the ids below must still have been read.
    EXPECT_EQ(result == 0, c.hardwareId == kNorHardwareId) << AllMessages(notifier);
    EXPECT_EQ(engine->GetBootrom().GetHardwareID(), c.hardwareId);
    EXPECT_EQ(engine->GetBootrom().GetReportedHardwareID(), kNorHardwareId) << "the unpatched id stays";
  }
}

}  // namespace
}  // namespace VTX_PXK
