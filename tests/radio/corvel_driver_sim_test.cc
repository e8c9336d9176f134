// The Corvel driver against the simulated radio and bridge over a direct
// transport, on virtual time: bring-up, the operations of each kind, the
// faults the radio can be scripted to show, aborts and the memory-test
// terminal's keys.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/file_image.h"
#include "core/memory_region.h"
#include "core/progress_phase.h"
#include "fixtures/corvel_file_fixtures.h"
#include "radio/corvel_driver.h"
#include "radio/corvel_file_image.h"
#include "radio/corvel_tmp_interface.h"
#include "radio_test_util.h"
#include "sim/corvel_radio.h"
#include "sim/device_file.h"
#include "sim_radio_transport.h"
#include "support/recording_notifier.h"
#include "support/scripted_keys.h"
#include "support/virtual_clock.h"

namespace VTX_PXK {
namespace {

class DriverSimTest : public ::testing::Test {
 protected:
  DriverSimTest() : scoped_(&clock_) {}

  CorvelDriver& Make(const std::string& platform) {
    driver_.reset();
    device_ = sim::SimDeviceFile();
    sim::AddCorvelRadio(device_, platform);
    transport_.reset(new SimRadioTransport(&clock_, &device_));
    notifier_.Clear();
    driver_.reset(new CorvelDriver(nullptr, transport_.get(), &notifier_));
    return *driver_;
  }
  CorvelDriver& Connected(const std::string& platform) {
    CorvelDriver& d = Make(platform);
    EXPECT_EQ(0, d.Connect(10000, 14000, 19200, true));
    return d;
  }
  void Fault(const std::string& name, int count) { device_.loader["corvel.fault." + name] = std::to_string(count); }

  static std::unique_ptr<FileImage> RangeImage(uint32_t start, const std::vector<uint8_t>& bytes) {
    std::unique_ptr<FileImage> image(new FileImage());
    (void)image->SetNumRegions(1);                               // setup; the checks below read the outcome
    (void)image->SetSize(bytes.size(), DataStorage::kAllocate);  // setup; the checks below read the outcome
    (void)image->SetRegion(0, MemoryRegion(start, static_cast<uint32_t>(bytes.size()),
                                           false));  // setup; the checks below read the outcome
    if (!bytes.empty())
      (void)image->WriteData(0, bytes.size(), bytes.data());  // setup; the checks below read the outcome
    return image;
  }

  VirtualClock clock_;
  ScopedClock scoped_;
  sim::SimDeviceFile device_;
  std::unique_ptr<SimRadioTransport> transport_;
  RecordingNotifier notifier_;
  std::unique_ptr<CorvelDriver> driver_;  // declared last: goes before its transport
};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 3 * i);
  return b;
}

TEST_F(DriverSimTest, ConnectWithoutStartOnlyReadsTheHardwareId) {
  CorvelDriver& d = Make("fennet");
  EXPECT_EQ(6, d.PrintInfo());
  ASSERT_EQ(0, d.Connect(10000, 14000, 19200, false));
  EXPECT_EQ(CorvelDriver::kLinkBooted, d.GetLinkState());
  EXPECT_EQ(0x7C0E0005u, d.GetHardwareId());
  EXPECT_EQ(nullptr, d.GetLinkProtocol());
  EXPECT_TRUE(transport_->BaudRates().empty());
  EXPECT_EQ((std::vector<uint32_t>{3}), transport_->connects);
  // The digest can be read without a link protocol.
  uint8_t digest[20];
  EXPECT_EQ(0, d.GetDigest(digest));
}

TEST_F(DriverSimTest, SecondFamilyConnectsAt115200WhateverIsAsked) {
  const struct {
    const char* platform;
    uint32_t baud;
    uint32_t maxBlock;
  } cases[] = {{"ostrel", 19200, 128}, {"pellam", 115200, 1024}, {"fennet", 115200, 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    CorvelDriver& d = Connected(c.platform);
    ASSERT_NE(nullptr, d.GetLinkProtocol());
    EXPECT_EQ(c.maxBlock, d.GetLinkProtocol()->GetMaxBlockSize());
    EXPECT_EQ((std::vector<uint32_t>{c.baud}), transport_->BaudRates());
  }
}

// A connect without start after a full one reaches state 2 again and keeps
// the link-protocol object it finds; only a started connect replaces it.
TEST_F(DriverSimTest, AConnectWithoutStartKeepsTheLinkProtocol) {
  for (const char* platform : {"ostrel", "pellam", "fennet"}) {
    SCOPED_TRACE(platform);
    CorvelDriver& d = Make(platform);
    ASSERT_EQ(0, d.Connect(10000, 14000, 19200, true));
    const CorvelSBEPInterface* protocol = d.GetLinkProtocol();
    ASSERT_NE(nullptr, protocol);
    const size_t rates = transport_->BaudRates().size();
    ASSERT_EQ(0, d.Connect(10000, 14000, 19200, false));
    EXPECT_EQ(CorvelDriver::kLinkBooted, d.GetLinkState());
    EXPECT_EQ(protocol, d.GetLinkProtocol());
    EXPECT_EQ(rates, transport_->BaudRates().size()) << "no link rate is set without start";
  }
}

// The upload's last step waits for the byte the kernel sends when it boots
// with a time-out of its own (5000 ms on the second family, 500 ms on the
// first); the tunnel's response time-out is the connect's again afterwards.
TEST_F(DriverSimTest, TheBootByteWaitLeavesThePreviousTimeOutInForce) {
  for (const char* platform : {"ostrel", "pellam", "fennet"}) {
    SCOPED_TRACE(platform);
    CorvelDriver& d = Make(platform);
    ASSERT_EQ(0, d.Connect(7000, 14000, 19200, true));
    ASSERT_EQ(7000u, d.GetTunnel()->GetTimeout());
    auto image = RangeImage(0x10000, Pattern(64, 1));
    ASSERT_EQ(0, d.ReadFlash(image.get()));
    ASSERT_EQ(CorvelDriver::kLinkKernel, d.GetLinkState());
    bool booted = false;
    for (const auto& m : notifier_.leveled)
      booted |= m.level == 3 && m.text.rfind("RAM image booted. Received 0x", 0) == 0;
    EXPECT_TRUE(booted);
    EXPECT_EQ(7000u, d.GetTunnel()->GetTimeout());
  }
}

TEST_F(DriverSimTest, AHardwareIdRejectedByTheBridgeIsZero) {
  CorvelDriver& d = Make("pellam");
  Fault("reject_hwid", 1);
  ASSERT_EQ(0, d.Connect(10000, 14000, 19200, true));
  EXPECT_EQ(0u, d.GetHardwareId());
  // Hardware id 0 is handled like the first kind.
  EXPECT_EQ(128u, d.GetLinkProtocol()->GetMaxBlockSize());
}

TEST_F(DriverSimTest, KernelUploadPassesTheLinkStatesAndSetsTheLinkRate) {
  const struct {
    const char* platform;
    uint32_t rate;
  } cases[] = {{"ostrel", 460800}, {"pellam", 460800}, {"fennet", 921600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    CorvelDriver& d = Connected(c.platform);
    auto image = RangeImage(0x10000, Pattern(64, 1));
    ASSERT_EQ(0, d.ReadFlash(image.get()));
    EXPECT_EQ(CorvelDriver::kLinkKernel, d.GetLinkState());
    EXPECT_EQ(c.rate, transport_->BaudRates().back());
    EXPECT_EQ(1u, transport_->Count("flash kernel started"));
    // A second operation does not upload again.
    ASSERT_EQ(0, d.ReadFlash(image.get()));
    EXPECT_EQ(1u, transport_->Count("flash kernel started"));
  }
}

TEST_F(DriverSimTest, TheKernelComesUpWhenTimePassesBetweenEveryTwoLooks) {
  // On a loaded machine the bootrom handshake's 100 ms byte wait may start a
  // millisecond late. Giving up before reading the bootrom's answer sent the
  // handshake again, which the radio then took as the upload header.
  for (const char* platform : {"ostrel", "pellam", "fennet"}) {
    SCOPED_TRACE(platform);
    CorvelDriver& d = Connected(platform);
    clock_.msPerLook = 1;
    auto image = RangeImage(0x10000, Pattern(64, 1));
    EXPECT_EQ(0, d.ReadFlash(image.get())) << notifier_.logged;
    EXPECT_EQ(1u, transport_->Count("flash kernel started"));
    EXPECT_EQ(0u, transport_->Count("radio bootrom: bad upload header"));
    clock_.msPerLook = 0;
  }
}

TEST_F(DriverSimTest, WriteRangeRulesAndTheBlankChunkSkip) {
  CorvelDriver& d = Connected("ostrel");
  auto odd = RangeImage(0x10002, Pattern(8, 1));
  EXPECT_EQ(4, d.WriteFlash(odd.get(), 8, 0));
  auto beyond = RangeImage(0x3FFFFC, Pattern(8, 1));
  EXPECT_EQ(4, d.WriteFlash(beyond.get(), 8, 0));
  EXPECT_EQ(CorvelDriver::kLinkBooted, d.GetLinkState()) << "nothing may be sent before the range check";
  EXPECT_EQ(2, d.WriteFlash(odd.get(), 0, 0));
  // 2048 bytes, the first 1024 blank: one chunk goes out.
  std::vector<uint8_t> data(2048, 0xFF);
  for (size_t i = 1024; i < 2048; ++i) data[i] = static_cast<uint8_t>(i);
  auto half = RangeImage(0x20000, data);
  ASSERT_EQ(0, d.WriteFlash(half.get(), 2048, 0));
  EXPECT_EQ(0u, transport_->Count("at 0x020000"));
  EXPECT_EQ(1u, transport_->Count("programmed 0x400 bytes at 0x020400"));
  EXPECT_EQ(std::vector<uint8_t>(data.begin() + 1024, data.end()), sim::ReadCorvelFlash(device_, 0x20400, 1024));
}

TEST_F(DriverSimTest, SectorGeometryOfErases) {
  CorvelDriver& d = Connected("pellam");
  ASSERT_EQ(0, d.EraseRegion(MemoryRegion(0x6000, 0x2000, false), 0x2000, 0));
  EXPECT_EQ(1u, transport_->Count("erased sector 3 at 0x006000"));
  ASSERT_EQ(0, d.EraseRegion(MemoryRegion(0x10000, 0x10000, false), 0x10000, 0));
  EXPECT_EQ(1u, transport_->Count("erased sector 8 at 0x010000"));
  EXPECT_EQ(2u, transport_->Count("erased sector"));
  EXPECT_EQ(2, d.EraseRegion(MemoryRegion(0x10000, 0x10000, false), 0, 0));
  // The second kind refuses the Grelling sectors.
  EXPECT_EQ(101, d.EraseRegion(MemoryRegion(0x2000, 0x2000, false), 0x2000, 0));
}

// An erase may run past the chip's end: the kernel answers for the sectors
// it lacks. Only an address at or above 16 MiB is refused before anything is
// sent, as its sector number would wrap onto the lowest sectors.
TEST_F(DriverSimTest, EraseRunsPastTheChipButNotPastTheSectorNumbers) {
  const struct {
    uint32_t start, length;
    ResultCode result;
    size_t erased, pastTheChip;  // sectors erased on the 4 MiB chip, and asked for beyond it
  } cases[] = {
      {0x3F0000, 0x30000, 0, 1, 2},                                // the last sector and two the chip lacks
      {0x3FFFFF, 2, 0, 1, 1},                                      // one byte either side of the chip's end
      {0xFF0000, 0x10000, 0, 0, 1},                                // the last sector below 16 MiB
      {0xFFFFFF, 1, 0, 0, 1},       {0xFF0000, 0x10001, 4, 0, 0},  // one byte at 16 MiB
      {0x1000000, 0x100, 4, 0, 0},  {0xFFFFFF00, 0x100, 4, 0, 0},  // its end past 4 GiB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.start << "," << c.length);
    CorvelDriver& d = Connected("ostrel");
    EXPECT_EQ(c.result, d.EraseRegion(MemoryRegion(c.start, c.length, false), c.length, 0));
    EXPECT_EQ(c.erased, transport_->Count("erased sector"));
    EXPECT_EQ(c.pastTheChip, transport_->Count("past the chip's end"));
    if (c.result != 0) {
      EXPECT_EQ(0u, transport_->Count("flash kernel started")) << "nothing is sent";
    }
  }
}

// The whole-flash erase asks for the same sectors on every platform: those
// from 0x6000 to 8 MiB but for 0xE000 to 0xFFFF. A 4 MiB chip's kernel
// answers for the 64 sectors it lacks; the progress runs over all 8 MiB.
TEST_F(DriverSimTest, WholeFlashEraseSendsTheSameSectorsOnEveryPlatform) {
  const struct {
    const char* platform;
    size_t erased, pastTheChip;
  } cases[] = {{"ostrel", 4 + 63, 64}, {"pellam", 4 + 127, 0}, {"fennet", 4 + 127, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.platform);
    CorvelDriver& d = Connected(c.platform);
    ASSERT_EQ(0, d.EraseFlash());
    EXPECT_EQ(0u, transport_->Count("erased sector 0 ")) << "below 0x6000 stays";
    EXPECT_EQ(0u, transport_->Count("at 0x00E000"));
    EXPECT_EQ(1u, transport_->Count("erased sector 3 at 0x006000"));
    EXPECT_EQ(1u, transport_->Count("erased sector 8 at 0x010000"));
    EXPECT_EQ(1u, transport_->Count("at 0x3F0000"));
    EXPECT_EQ(c.pastTheChip == 0 ? 1u : 0u, transport_->Count("at 0x7F0000"));
    EXPECT_EQ(c.erased, transport_->Count("erased sector"));
    EXPECT_EQ(c.pastTheChip, transport_->Count("past the chip's end"));
    EXPECT_EQ(1u, transport_->Count("erase of sector 134 past the chip's end") + transport_->Count("at 0x7F0000"));
    // Erase progress: 0x3F8000 of the 0x7F8000 bytes lie before 4 MiB.
    const auto calls = notifier_.ProgressCalls();
    bool atFourMiB = false;
    for (const auto& p : calls)
      if (p.phase == kPhaseErasing && p.value == 0x400000) atFourMiB = p.percent == 49;
    EXPECT_TRUE(atFourMiB);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(kPhaseErasing, calls.back().phase);
    EXPECT_EQ(100u, calls.back().percent);
    EXPECT_EQ(0x7FFFFF, calls.back().value);
  }
}

// One fault: the operation, how often the fault fires, and what must follow.
struct FaultCase {
  const char* platform;
  const char* fault;
  int count;
  int operation;  // 0 erase, 1 write, 2 read, 3 info, 4 version
  ResultCode expected;
  const char* line;  // a message that must appear, or null
};

const FaultCase kFaults[] = {
    {"ostrel", "erase_nak", 1, 0, 0, "Unable to erase corvel flash sector. Retrying."},
    {"ostrel", "erase_nak", -1, 0, 14, "Expected Erase ACK, got a NAK"},
    {"pellam", "erase_error", 1, 0, 0, "Got IFC erase error code: Block Erase Error"},
    {"pellam", "erase_error", -1, 0, 14, "Unable to erase corvel flash sector. Retrying."},
    {"fennet", "write_error", 1, 1, 0, "Unable to write Corvel flash block. Retrying. msgType=27"},
    {"fennet", "write_error", -1, 1, 14, "Got IFC write error code: Program Error"},
    {"fennet", "verify_error", 1, 1, 50, "Got IFC write error code: Verification Error"},
    {"ostrel", "write_error", -1, 1, 74, nullptr},
    {"pellam", "bad_checksum", -1, 2, 14, "Received SBEP message with bad checksum."},
    {"pellam", "wrong_baud", -1, 3, 14, "Can't find Corvel's baud rate."},
    {"fennet", "silent_monitor", -1, 4, 104, "Retrying..."},
    {"fennet", "silent_monitor", 1, 4, 0, "Retrying..."},
    {"ostrel", "boot_silent", -1, 3, 15, "Radio failed to boot."},
};

TEST_F(DriverSimTest, FaultMatrix) {
  for (const FaultCase& c : kFaults) {
    SCOPED_TRACE(std::string(c.platform) + " " + c.fault + " x" + std::to_string(c.count));
    CorvelDriver& d = Connected(c.platform);
    Fault(c.fault, c.count);
    ResultCode result = -1;
    std::vector<uint8_t> data = Pattern(2048, 7);
    auto image = RangeImage(0x10000, data);
    switch (c.operation) {
      case 0:
        result = d.EraseRegion(MemoryRegion(0x10000, 0x10000, false), 0x10000, 0);
        break;
      case 1:
        result = d.WriteFlash(image.get(), 2048, 0);
        break;
      case 2:
        result = d.ReadFlash(image.get());
        break;
      case 3:
        result = d.PrintInfo();
        break;
      default: {
        uint32_t version = 0;
        result = d.GetVersion(&version);
        break;
      }
    }
    EXPECT_EQ(c.expected, result);
    if (c.line != nullptr) {
      EXPECT_GE(CountLogged(notifier_, c.line), 1) << c.line;
    }
    if (c.expected == 0 && c.operation == 1) {
      EXPECT_EQ(data, sim::ReadCorvelFlash(device_, 0x10000, 2048));
    }
  }
}

TEST_F(DriverSimTest, ADroppedBootReplyTimesOutOnTheBootTimeOut) {
  CorvelDriver& d = Make("pellam");
  Fault("drop_reply", 1);
  const uint64_t start = clock_.now;
  EXPECT_EQ(15, d.Connect(10000, 14000, 19200, true));
  EXPECT_TRUE(Logged(notifier_, 1, "Corvel failed to boot."));
  EXPECT_GE(clock_.now - start, 14000u);
  // The next connect works.
  EXPECT_EQ(0, d.Connect(10000, 14000, 19200, true));
}

// The radio's channel on a direct transport is opened within the tunnel
// time-out the connect is given, not without end.
TEST_F(DriverSimTest, TheDirectChannelOpenIsBoundedByTheTunnelTimeOut) {
  CorvelDriver& d = Make("fennet");
  ASSERT_EQ(0, d.Connect(7000, 14000, 19200, true));
  EXPECT_EQ(std::vector<uint32_t>{3}, transport_->connects);
  EXPECT_EQ(std::vector<uint32_t>{7000}, transport_->connectTimeouts);
}

TEST_F(DriverSimTest, AnAbortEndsTheRunningOperationWithOne) {
  CorvelDriver& d = Connected("fennet");
  transport_->abortAfterSends = 40;
  EXPECT_EQ(1, d.EraseFlash());
  EXPECT_EQ(1, d.PrintInfo());
  // During the last memory test's output, too.
  CorvelDriver& m = Connected("fennet");
  transport_->abortAfter = "Memory test 1";
  EXPECT_EQ(1, m.MemTest("1"));
  EXPECT_NE(std::string::npos, notifier_.printed.find("Memory test 1"));
}

TEST_F(DriverSimTest, InfoPrintsTheReportOnEachKind) {
  CorvelDriver& d = Connected("fennet");
  ASSERT_EQ(0, d.PrintInfo());
  EXPECT_NE(std::string::npos, notifier_.printed.find("Corvel Grelling version      : G03.02.01\n"));
  device_.loader.erase("corvel.app");
  notifier_.printed.clear();
  ASSERT_EQ(0, d.PrintInfo());
  EXPECT_NE(std::string::npos, notifier_.printed.find("Corvel code version            : Not Loaded\n"));
  // A load that did not finish: version 0 and no monitor contact.
  CorvelDriver& b = Connected("ostrel");
  device_.loader["corvel.loadflag"] = "1";
  ASSERT_EQ(0, b.PrintInfo());
  EXPECT_NE(std::string::npos, notifier_.printed.find("Corvel code version            : old D00.00.00 (0x00000000)\n"));
  EXPECT_NE(std::string::npos, notifier_.printed.find("Device Corvel last load        : unsuccessful\n"));
}

TEST_F(DriverSimTest, RepairOverEraseDrivesTheMemoryTestMenu) {
  CorvelDriver& d = Connected("fennet");
  ASSERT_EQ(0, d.RepairOverErase());
  EXPECT_EQ(1u, transport_->Count("memory-test kernel started"));
  EXPECT_EQ(1u, transport_->Count("over-erase repair: 200"));
  EXPECT_NE(std::string::npos,
            notifier_.printed.find("\n\nAttempting to recover from over-erase condition. Please wait.\n"));
  EXPECT_EQ(55, Connected("pellam").RepairOverErase());
}

TEST_F(DriverSimTest, TheLongPassWaitOutlastsSixteenBitReceiveWaits) {
  CorvelDriver& d = Connected("fennet");
  transport_->maxReceiveMs = 0xFFFF;
  transport_->silenceBefore = "PASS";
  transport_->silentWaits = 2;  // about 131 s of silence, inside the 200 s wait
  const uint64_t start = clock_.now;
  EXPECT_EQ(0, d.RepairOverErase());
  EXPECT_GE(clock_.now - start, 2u * 0xFFFF);
  // Silence beyond the 200 s gives the wait's time-out.
  CorvelDriver& e = Connected("fennet");
  transport_->maxReceiveMs = 0xFFFF;
  transport_->silenceBefore = "PASS";
  transport_->silentWaits = 4;
  EXPECT_EQ(15, e.RepairOverErase());
  EXPECT_TRUE(Logged(notifier_, 1, "Error(15) waiting for: PASS\r\n"));
}

TEST_F(DriverSimTest, AFileWithoutACodeBlockNeverMatchesTheStoredDigest) {
  CorvelDriver& d = Connected("fennet");
  // The radio keeps an all-zero digest, as the digest of a file without a
  // block at its code region's start reads.
  device_.loader["corvel.digest"] = std::string(40, '0');
  CorvelFileImage file;
  const CorvelFileFixture fixture =
      CorvelFileFixture().Configuration({0x7C0E0005u}, {{0x10000, 0x100000, 1}}, 2).Data(0x20000, Pattern(64, 2)).End();
  ASSERT_EQ(0, file.LoadFromMemory(fixture.bytes().data(), fixture.size()));
  ASSERT_EQ(0, d.LoadFile(file, CorvelLoad::kIfChanged));
  EXPECT_TRUE(Logged(notifier_, 3, "The Corvel digest is different, load continues."));
  EXPECT_EQ(1u, transport_->Count("programmed 0x40 bytes at 0x020000"));
}

TEST_F(DriverSimTest, FirstKindLoadRunsTheLibrarySetUpAndTheAttachedScript) {
  CorvelDriver& d = Connected("ostrel");
  CorvelFileImage file;
  const CorvelFileFixture fixture = CorvelFileFixture()
                                        .Configuration({0x7C0E0001u}, {{0x0, 0x6000, 4}, {0x10000, 0x100000, 1}}, 1)
                                        .Data(0x10000, Pattern(256, 2))
                                        .Script("PRO RES\nPRO RES : PASSED\nPHO SUB\n\n")
                                        .End();
  ASSERT_EQ(0, file.LoadFromMemory(fixture.bytes().data(), fixture.size()));
  ASSERT_EQ(0, d.LoadFile(file, CorvelLoad::kIfChanged));
  EXPECT_EQ(1u, transport_->Count("Grelling library initialised"));
  EXPECT_EQ(1u, transport_->Count("magic key programmed"));
  EXPECT_EQ(1u, transport_->Count("Dobbet command: PRO RES"));
  EXPECT_EQ(1u, transport_->Count("Dobbet command: PHO SUB"));
  EXPECT_EQ(1u, transport_->Count("loader flag cleared"));
  EXPECT_EQ("0", device_.loader["corvel.loadflag"]);
  EXPECT_EQ(Pattern(256, 2), sim::ReadCorvelFlash(device_, 0x10000, 256));
  // A script step that never gets its answer leaves the loader flag set.
  CorvelDriver& e = Connected("ostrel");
  CorvelFileImage bad;
  const CorvelFileFixture wrong = CorvelFileFixture()
                                      .Configuration({0x7C0E0001u}, {{0x0, 0x6000, 4}, {0x10000, 0x100000, 1}}, 1)
                                      .Data(0x10000, Pattern(256, 2))
                                      .Script("PRO RES\nnever\n")
                                      .End();
  ASSERT_EQ(0, bad.LoadFromMemory(wrong.bytes().data(), wrong.size()));
  EXPECT_EQ(15, e.LoadFile(bad, CorvelLoad::kForce));
  EXPECT_EQ("1", device_.loader["corvel.loadflag"]);
}

TEST_F(DriverSimTest, MemTestTerminalSendsTypedKeysAndEndsOnEsc) {
  CorvelDriver& d = Connected("fennet");
  test_support::ScriptedKeys keys;
  keys.Type({'1', 'x', kKeyEscape, '2'});
  d.SetKeySource(&keys);
  std::string screen;
  d.SetTerminalOutput([](void* context, char c) { static_cast<std::string*>(context)->push_back(c); }, &screen);
  EXPECT_EQ(0, d.MemTest(nullptr));
  EXPECT_NE(std::string::npos, notifier_.printed.find("\nStarting Corvel memory tests\nHit Esc to finish.\n"));
  // Esc ends the terminal; the key after it stays unread.
  EXPECT_EQ(1u, keys.left());
  // The keys went out in one message, then the radio's answer was shown.
  d.SetKeySource(nullptr);
  EXPECT_EQ(std::string::npos, screen.find("Memory test 2"));
}

TEST_F(DriverSimTest, BatteryClassesAndTheFennetCheck) {
  const struct {
    uint32_t mv;
    ResultCode code;
  } cases[] = {{0xFFFFFFFFu, 99}, {3000, 58}, {3001, 56}, {3699, 56}, {3700, 0}, {4999, 0}, {5000, 58}};
  for (const auto& c : cases) EXPECT_EQ(c.code, CorvelDriver::ClassifyBatteryVoltage(c.mv)) << c.mv;
  CorvelDriver& d = Connected("fennet");
  device_.loader["corvel.battery"] = "3500";
  EXPECT_EQ(56, d.CheckBatteryVoltage());
  EXPECT_EQ(56, d.EraseFlash());
  EXPECT_EQ(0, Connected("pellam").CheckBatteryVoltage());
}

TEST_F(DriverSimTest, SplitDobbetScriptPairs) {
  char script[] = "  PRO RES\r\n\nfurther\n";
  DobbetPair pairs[8];
  uint32_t count = 0;
  ASSERT_EQ(0, SplitDobbetScript(script, pairs, 8, &count));
  ASSERT_EQ(2u, count);
  EXPECT_STREQ("PRO RES", pairs[0].command);
  EXPECT_EQ(nullptr, pairs[0].response);
  EXPECT_STREQ("further", pairs[1].command);
  EXPECT_EQ(nullptr, pairs[1].response);
  EXPECT_EQ(nullptr, pairs[2].command);
  char pair[] = "A\nB\n";
  ASSERT_EQ(0, SplitDobbetScript(pair, pairs, 8, &count));
  EXPECT_STREQ("B", pairs[0].response);
  char empty[] = "\n\n  \n";
  EXPECT_EQ(76, SplitDobbetScript(empty, pairs, 8, &count));
}

TEST_F(DriverSimTest, TheOperationsNoCommandInvokes) {
  CorvelDriver& d = Connected("pellam");
  EXPECT_EQ(0, d.SetTristate(Tristate::kOn));
  EXPECT_EQ(0, d.SetTristate(Tristate::kOff));
  bool dobbet = true;
  ASSERT_EQ(0, d.IsInDobbetMode(&dobbet));
  EXPECT_FALSE(dobbet);
  ASSERT_EQ(0, d.DobbetBegin());
  char answer[64];
  ASSERT_EQ(0, d.RunDobbetCommand("PRO RES", answer, sizeof(answer), 0));
  EXPECT_STREQ("PRO RES : PASSED\r\n", answer);
  char tiny[8];
  EXPECT_EQ(4, d.RunDobbetCommand("PRO RES", tiny, sizeof(tiny), 0));
  EXPECT_TRUE(Logged(notifier_, 1, "maxResponseSize is too small for the response"));
  CorvelDriver& f = Connected("fennet");
  char code[32], grelling[32];
  ASSERT_EQ(0, f.ReadDownloadVersions(code, grelling, sizeof(code)));
  EXPECT_STREQ("A01.02.03", code);
  EXPECT_STREQ("G03.02.01", grelling);
  EXPECT_EQ("PRO RES\nPRO RES : PASSED\nPHO SUB\n\n",
            NormalizeDobbetScript("PRO RES  \n PRO RES : PASSED\t\nPHO SUB\n"));
  EXPECT_EQ("", NormalizeDobbetScript("\n\n"));
  std::unique_ptr<CorvelDriver> made(NewCorvel(nullptr, transport_.get(), &notifier_));
  EXPECT_NE(nullptr, made);
}

TEST_F(DriverSimTest, DobbetCommandRetriesAnUnexpectedResponse) {
  CorvelDriver& d = Connected("pellam");
  const DobbetPair pairs[] = {{"PRO RES", "PRO RES : PASSED"}, {"X", "never"}, {nullptr, nullptr}};
  EXPECT_EQ(15, d.DobbetCommands(pairs));
  EXPECT_EQ(2, d.GetMonitorMode());
  EXPECT_EQ(5, CountLogged(notifier_, "Unexpected response: X : PASSED\r\nDOBBET> "));
  EXPECT_TRUE(Logged(notifier_, 1, "Timed out waiting for response..."));
  EXPECT_EQ(1u, transport_->Count("Dobbet command: PRO RES"));
}

}  // namespace
}  // namespace VTX_PXK
