#include "device/usb_driver.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/result_code.h"
#include "device/usb_device_selection.h"
#include "fake_device_service.h"
#include "platform/clock.h"
#include "platform/event.h"
#include "platform/tool_auth.h"
#include "support/recording_notifier.h"
#include "support/virtual_clock.h"

namespace VTX_PXK {
namespace {

typedef std::vector<uint8_t> Bytes;

class UsbDriverTest : public ::testing::Test {
 protected:
  UsbDriverTest()
      : scoped(&fast), factory([this](std::shared_ptr<DeviceManager>* m) {
          *m = service;
          return kServiceOk;
        }) {}
  std::shared_ptr<FakeDevice> AddDevice(int identity, const std::wstring& guid, const std::wstring& hub = L"1-2",
                                        int32_t networkType = 1) {
    auto d = FakeService::MakeDevice(identity, guid, hub, networkType);
    service->Attach(d);
    return d;
  }
  ResultCode Receive(Bytes* out, uint32_t timeoutMs) {
    uint8_t buffer[4096];
    int32_t length = 0;
    ResultCode r = driver->ReceiveFrame(buffer, &length, sizeof(buffer), timeoutMs);
    out->assign(buffer, buffer + (length > 0 ? length : 0));
    lastLength = length;
    return r;
  }

  VirtualClock fast{VirtualClock::Geared{50}};
  ScopedClock scoped;
  std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
  ScopedDeviceManagerFactory factory;
  RecordingNotifier notifier;
  std::unique_ptr<USBDriver> driver{CreateUSBDriver(&notifier)};
  int32_t lastLength = 0;
};

TEST_F(UsbDriverTest, OpenChecksItsArgumentsAndNeedsTheService) {
  EXPECT_EQ(driver->Open(nullptr, L"a", L"b"), Result::kBadParameters);
  EXPECT_EQ(driver->Open(L"GUID", nullptr, L"b"), Result::kBadParameters);
  EXPECT_EQ(driver->Open(L"GUID", L"a", nullptr), Result::kBadParameters);
  EXPECT_EQ(driver->Open(L"GUID", L"a", L"a"), kSuccess);
  EXPECT_EQ(service->SinkCount(), 1u);
  EXPECT_TRUE(notifier.HasMessage("USBDriver::Open called with 'GUID' 'a' 'a'.", 3));
  EXPECT_EQ(driver->Open(L"GUID", L"b", L"b"), kSuccess);
  EXPECT_EQ(service->SinkCount(), 1u);  // the earlier registration is withdrawn
  driver->Detach();
  EXPECT_EQ(service->SinkCount(), 0u);

  ScopedDeviceManagerFactory none([](std::shared_ptr<DeviceManager>*) { return kServiceClassNotRegistered; });
  EXPECT_EQ(driver->Open(L"GUID", L"a", L"a"), Result::kNoDeviceManager);
  EXPECT_EQ(driver->Connect(0, 1000), Result::kNoDeviceManager);
}

TEST_F(UsbDriverTest, AdviseFailureGives36) {
  service->adviseResult = kServiceFail;
  EXPECT_EQ(driver->ReattachAnyDevice(), Result::kNoDeviceManager);
  EXPECT_TRUE(notifier.HasMessage("COM error: Advise() == 0x80004005", 1));
}

TEST_F(UsbDriverTest, PacketSizesGiveTheMaximumPacket) {
  auto d = AddDevice(1, L"G1");
  ASSERT_EQ(driver->Open(L"GUID", L"G1", L"G1"), kSuccess);
  EXPECT_EQ(driver->GetMaxPacketSize(), 0u);  // no channel
  const struct {
    uint16_t a, b;
    uint32_t max;
  } cases[] = {{512, 64, 60}, {510, 512, 510}, {2048, 2048, 2044}, {100, 200, 100}};
  for (auto& c : cases) {
    d->packetSizes[0] = c.a;
    d->packetSizes[1] = c.b;
    ASSERT_EQ(driver->Connect(0, 1000), kSuccess);
    EXPECT_EQ(driver->GetMaxPacketSize(), c.max) << c.a << "," << c.b;
    d->LastChannel()->CloseFromDevice();
  }
  EXPECT_EQ(driver->GetTransferTimeout(1, 2), 10000u);
}

TEST_F(UsbDriverTest, SelectsByGuidOrByEitherHubAddress) {
  auto a = AddDevice(1, L"G1", L"1-1");
  auto b = AddDevice(2, L"G2", L"1-2");
  ASSERT_EQ(driver->Open(L"GUID", L"G2", L"G2"), kSuccess);
  ASSERT_EQ(driver->Connect(0, 1000), kSuccess);
  EXPECT_EQ(b->opened, (std::vector<std::wstring>{L"VTX-BootLoader"}));
  EXPECT_TRUE(a->opened.empty());
  EXPECT_TRUE(driver->IsDevicePresent());
  b->LastChannel()->CloseFromDevice();

  ASSERT_EQ(driver->Open(L"HubAddress", L"9-9", L"1-1"), kSuccess);  // the high-speed address matches
  ASSERT_EQ(driver->Connect(1, 1000), kSuccess);
  EXPECT_EQ(a->opened, (std::vector<std::wstring>{L"VTX-RAMLoader"}));
  EXPECT_TRUE(notifier.HasMessage("Selected this device with property : HubAddress and value : 1-1. Returning.", 3));
  EXPECT_TRUE(notifier.HasMessage("SKPIN = 2ABCDEF", 3));
  EXPECT_TRUE(notifier.HasMessage("Hub Address = 1-1", 3));
  EXPECT_TRUE(notifier.HasMessage("Device Name = Handheld", 3));
}

TEST_F(UsbDriverTest, PortSelectionGoesThroughTheHubAddressLookup) {
  auto a = AddDevice(1, L"G1", L"5-1.2");
  HubAddressLookup lookup = [](int32_t port, std::wstring* first, std::wstring* second) {
    if (port != 3) return false;
    *first = L"5-1.1";
    *second = L"5-1.2";
    return true;
  };
  USBDeviceChoice choice;
  choice.port = 3;
  ASSERT_EQ(SelectUSBDevice(driver.get(), &notifier, choice, lookup), kSuccess);
  ASSERT_EQ(driver->Connect(0, 1000), kSuccess);
  EXPECT_EQ(a->opened.size(), 1u);

  choice.port = 4;
  EXPECT_EQ(SelectUSBDevice(driver.get(), &notifier, choice, lookup), Result::kBadParameters);
  EXPECT_TRUE(notifier.HasMessage("ERROR: no USB mapping found for '4'\n"));

  choice.port = -1;
  choice.guid = "G1";
  a->LastChannel()->CloseFromDevice();
  ASSERT_EQ(SelectUSBDevice(driver.get(), &notifier, choice, lookup), kSuccess);
  ASSERT_EQ(driver->Connect(0, 1000), kSuccess);
}

TEST_F(UsbDriverTest, AnyDeviceSkipsSecurityAppliancesAndRefusesTwo) {
  AddDevice(7, L"SA", L"1-7", 9);
  auto a = AddDevice(1, L"G1");
  ASSERT_EQ(driver->ReattachAnyDevice(), kSuccess);
  ASSERT_EQ(driver->Connect(0, 1000), kSuccess);
  EXPECT_EQ(a->opened.size(), 1u);
  EXPECT_TRUE(notifier.HasMessage("FindADevice: security appliance detected...ignoring", 2));
  a->LastChannel()->CloseFromDevice();

  std::unique_ptr<USBDriver> other(CreateUSBDriver(&notifier));
  AddDevice(2, L"G2");
  ASSERT_EQ(other->ReattachAnyDevice(), kSuccess);
  EXPECT_EQ(other->Connect(0, 1000), Result::kMoreThanOneDevice);
}

TEST_F(UsbDriverTest, AnyDeviceWaitsForAnAttachAndTimesOut) {
  ASSERT_EQ(driver->ReattachAnyDevice(), kSuccess);
  EXPECT_EQ(driver->Connect(0, 100), Result::kCouldNotConnect);
  EXPECT_TRUE(notifier.HasMessage("FindADevice timed out", 1));
  std::thread later([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    AddDevice(3, L"G3");
  });
  EXPECT_EQ(driver->Connect(0, kInfinite), kSuccess);
  later.join();
}

// Under IGNORE_GUID a second device ends the search with the abort code,
// not with 33: the caller's connect attempts stop there.
TEST_F(UsbDriverTest, IgnoreGuidWithTwoDevicesIsAborted) {
  AddDevice(1, L"G1");
  ASSERT_EQ(driver->Open(L"IGNORE_GUID", nullptr, nullptr), kSuccess);
  ASSERT_EQ(driver->Connect(0, 1000), kSuccess);
  AddDevice(2, L"G2");
  EXPECT_EQ(driver->CloseChannel(false), kSuccess);
  EXPECT_EQ(driver->Connect(1, 1000), Result::kAborted);
  EXPECT_TRUE(notifier.HasMessage("Expected only one connected device, have 2 devices", 1));
}

TEST_F(UsbDriverTest, WantedDeviceAbsentTimesOut) {
  AddDevice(1, L"G1");
  ASSERT_EQ(driver->Open(L"GUID", L"G9", L"G9"), kSuccess);
  EXPECT_EQ(driver->Connect(0, 200), Result::kCouldNotConnect);
  EXPECT_TRUE(notifier.HasMessage("WaitForDevice timed out", 1));
}

struct OpenFailure {
  const char* name;
  uint32_t index;
  ServiceResult hr;
  ResultCode result;
};

class UsbOpenFailureTest : public UsbDriverTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(UsbOpenFailureTest, ChannelRefusalsMapToTheirCodes) {
  auto d = AddDevice(1, L"G1");
  for (int i = 0; i < 12; ++i) d->openResults[kChannelNames[GetParam().index]].push_back(GetParam().hr);
  ASSERT_EQ(driver->Open(L"GUID", L"G1", L"G1"), kSuccess);
  EXPECT_EQ(driver->Connect(GetParam().index, 1000), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Codes, UsbOpenFailureTest,
                         ::testing::Values(OpenFailure{"Reserved", 1, kChannelReserved, 34},
                                           OpenFailure{"Exceeded", 0, kChannelExceeded, 34},
                                           OpenFailure{"Rejected", 3, kChannelRejected, 34},
                                           OpenFailure{"NotSupportedLoader", 1, kChannelNotSupported, 34},
                                           OpenFailure{"AlreadyOpen", 1, kChannelAlreadyOpen, 35},
                                           OpenFailure{"AlreadyOpenBoot", 0, kChannelAlreadyOpen, 35},
                                           OpenFailure{"UnexpectedBoot", 0, kChannelUnexpected, 2},
                                           OpenFailure{"NukeUnderway", 2, kChannelUnexpected, 41},
                                           OpenFailure{"OtherErrorNineTimes", 0, kServiceFail, 34}),
                         [](const ::testing::TestParamInfo<OpenFailure>& info) {
                           return std::string(info.param.name);
                         });

TEST_F(UsbDriverTest, UnknownChannelIndexIsAnInternalError) {
  AddDevice(1, L"G1");
  ASSERT_EQ(driver->Open(L"GUID", L"G1", L"G1"), kSuccess);
  EXPECT_EQ(driver->Connect(5, 1000), Result::kInternalError);
  EXPECT_TRUE(notifier.HasMessage("OpenChannel: unknown channel specified", 1));
}

TEST_F(UsbDriverTest, BootChannelAlreadyOpenResetsAStuckLoader) {
  auto d = AddDevice(1, L"G1");
  d->openResults[L"VTX-BootLoader"] = {kChannelAlreadyOpen};
  ASSERT_EQ(driver->Open(L"GUID", L"G1", L"G1"), kSuccess);
  EXPECT_EQ(driver->Connect(0, 1000), Result::kLoaderChannelBusy);
  EXPECT_EQ(d->opened, (std::vector<std::wstring>{L"VTX-BootLoader", L"VTX-RAMLoader"}));
  EXPECT_TRUE(notifier.HasMessage("Device in ramimage, attempting to reset by closing channel...", 5));
  EXPECT_TRUE(notifier.HasMessage("Channel closed", 5));
}

// A boot channel "not supported in the present mode" resets the device; the
// next attempt waits for that same device to come back.
TEST_F(UsbDriverTest, NotSupportedBootChannelResetsAndTakesTheSameDeviceBack) {
  auto d = AddDevice(1, L"G1", L"1-1");
  d->openResults[L"VTX-BootLoader"] = {kChannelNotSupported};
  std::thread resetter;
  d->onReset = [&] {
    resetter = std::thread([&] {
      service->Detach(d);
      // An impostor with the same GUID is not taken; the same device is.
      service->Attach(FakeService::MakeDevice(99, L"G1", L"1-1"));
      service->Attach(d);
    });
  };
  ASSERT_EQ(driver->Open(L"HubAddress", L"1-1", L"1-1"), kSuccess);
  EXPECT_EQ(driver->Connect(0, 5000), kSuccess);
  resetter.join();
  EXPECT_EQ(d->resets, 1);
  EXPECT_EQ(d->opened.size(), 2u);
  EXPECT_TRUE(notifier.HasMessage("... not correct device", 5));
  EXPECT_TRUE(notifier.HasMessage("Device we are waiting for connected.", 5));
  EXPECT_TRUE(notifier.HasMessage("::SpecificDeviceAttached!", 5));
  auto progress = notifier.ProgressCalls();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress[0].phase, kPhaseResettingDevice);
}

// The device is back before the connect waits for it: that wait takes it,
// and no signal of it is left over for the next expected reset.
TEST_F(UsbDriverTest, DeviceBackBeforeTheWaitIsTakenOnceAndNotByTheNextReset) {
  auto d = AddDevice(1, L"G1", L"1-1");
  d->openResults[L"VTX-BootLoader"] = {kChannelNotSupported};
  d->onReset = [&] {
    // Departure and return delivered before Reset returns to the transport.
    std::thread([&] {
      service->Detach(d);
      service->Attach(d);
    }).join();
  };
  ASSERT_EQ(driver->Open(L"HubAddress", L"1-1", L"1-1"), kSuccess);
  ASSERT_EQ(driver->Connect(0, 5000), kSuccess);
  EXPECT_TRUE(notifier.HasMessage("::SpecificDeviceAttached!", 5));
  EXPECT_EQ(d->opened.size(), 2u);
  // A reset announced now has not happened: only a later return ends the wait.
  driver->ExpectRamImageReset();
  d->LastChannel()->CloseFromDevice();
  EXPECT_EQ(driver->Connect(1, 200), Result::kCouldNotConnect);
}

// An attach of the selected device from before the reset (the device never
// left) is not taken as its return.
TEST_F(UsbDriverTest, AttachWithoutADepartureIsNoReturnFromTheReset) {
  auto d = AddDevice(1, L"G1");
  ASSERT_EQ(driver->Open(L"GUID", L"G1", L"G1"), kSuccess);
  ASSERT_EQ(driver->Connect(0, 1000), kSuccess);
  driver->ExpectRamImageReset();
  service->Attach(d);  // a late report of the attach the device made before
  EXPECT_TRUE(notifier.HasMessage("... not correct device", 5));
  d->LastChannel()->CloseFromDevice();
  EXPECT_EQ(driver->Connect(1, 200), Result::kCouldNotConnect);
}

TEST_F(UsbDriverTest, ExpectedResetWaitsForTheDeviceAndTimesOut) {
  auto d = AddDevice(1, L"G1");
  ASSERT_EQ(driver->Open(L"GUID", L"G1", L"G1"), kSuccess);
  ASSERT_EQ(driver->Connect(0, 1000), kSuccess);
  driver->ExpectRamImageReset();
  d->LastChannel()->CloseFromDevice();
  service->Detach(d);  // the expected reset: no abort
  EXPECT_FALSE(driver->IsDevicePresent());
  EXPECT_EQ(driver->Connect(1, 200), Result::kCouldNotConnect);
  service->Attach(d);
  EXPECT_EQ(driver->Connect(1, 200), kSuccess);
  EXPECT_TRUE(driver->IsDevicePresent());
}

// The device resets and returns before the engine announces the reset: the
// announcement takes the returned device instead of waiting for it in vain.
TEST_F(UsbDriverTest, ResetAnnouncedAfterTheDeviceCameBack) {
  auto d = AddDevice(1, L"G1");
  ASSERT_EQ(driver->Open(L"GUID", L"G1", L"G1"), kSuccess);
  ASSERT_EQ(driver->Connect(0, 1000), kSuccess);
  d->LastChannel()->CloseFromDevice();
  service->Detach(d);
  service->Attach(d);
  driver->ExpectRamImageReset();
  EXPECT_EQ(driver->Connect(1, 200), kSuccess);
  EXPECT_TRUE(notifier.HasMessage("Device we are waiting for connected.", 5));
  EXPECT_TRUE(driver->IsDevicePresent());
}

TEST_F(UsbDriverTest, PasswordRequestAnswersOnlyWithTheDigest) {
  auto d = AddDevice(1, L"G1");
  std::vector<ServiceResult> answers;
  std::vector<Bytes> digests;
  d->onOpen = [&](ChannelEvents* sink) {
    uint8_t digest[kPasswordDigestSize] = {};
    answers.push_back(sink->PasswordRequest(3, digest));
    digests.emplace_back(digest, digest + kPasswordDigestSize);
  };
  notifier.QueuePassword("");
  notifier.QueuePassword("s3cret");
  ASSERT_EQ(driver->Open(L"GUID", L"G1", L"G1"), kSuccess);
  ASSERT_EQ(driver->Connect(0, 1000), kSuccess);
  ASSERT_EQ(answers, (std::vector<ServiceResult>{kServiceOk}));
  Bytes expected(20);
  SHA1(reinterpret_cast<const unsigned char*>("s3cret"), 6, expected.data());
  EXPECT_EQ(digests[0], expected);
  EXPECT_EQ(notifier.PromptedWith(), (std::vector<int32_t>{3, 3}));
  EXPECT_FALSE(notifier.AnyMessageContains("s3cret"));
}

TEST_F(UsbDriverTest, RefusedPasswordEndsConnectWithAbort) {
  auto d = AddDevice(1, L"G1");
  std::vector<ServiceResult> answers;
  d->onOpen = [&](ChannelEvents* sink) {
    uint8_t digest[kPasswordDigestSize];
    answers.push_back(sink->PasswordRequest(2, digest));
  };
  d->openResults[L"VTX-BootLoader"] = {kChannelRejected - 0x100};  // a failure that makes Connect retry
  notifier.QueueCancel();
  ASSERT_EQ(driver->Open(L"GUID", L"G1", L"G1"), kSuccess);
  EXPECT_EQ(driver->Connect(0, 1000), Result::kAborted);
  EXPECT_EQ(answers, (std::vector<ServiceResult>{kPasswordRefused}));
  EXPECT_EQ(d->opened.size(), 1u);
  EXPECT_TRUE(notifier.HasMessage("Password Nuke or Abort. Exiting", 5));

  // No attempts left: refused even with a password given.
  answers.clear();
  d->onOpen = [&](ChannelEvents* sink) {
    uint8_t digest[kPasswordDigestSize];
    answers.push_back(sink->PasswordRequest(0, digest));
  };
  notifier.QueuePassword("late");
  d->openResults[L"VTX-BootLoader"] = {kChannelRejected - 0x100};
  EXPECT_EQ(driver->Connect(0, 1000), Result::kAborted);
  EXPECT_EQ(answers, (std::vector<ServiceResult>{kPasswordRefused}));
}

class UsbChannelTest : public UsbDriverTest {
 protected:
  void SetUp() override {
    device = AddDevice(1, L"G1");
    ASSERT_EQ(driver->Open(L"GUID", L"G1", L"G1"), kSuccess);
    ASSERT_EQ(driver->Connect(0, 1000), kSuccess);
    channel = device->LastChannel();
  }
  std::shared_ptr<FakeDevice> device;
  std::shared_ptr<FakeChannel> channel;
};

TEST_F(UsbChannelTest, ReceiveTimesOutWithMinusOneAndDeliversPackets) {
  Bytes got;
  EXPECT_EQ(Receive(&got, 500), kSuccess);
  EXPECT_EQ(lastLength, -1);
  channel->Deliver({1, 2, 3});
  EXPECT_EQ(Receive(&got, 500), kSuccess);
  EXPECT_EQ(got, (Bytes{1, 2, 3}));
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    channel->Deliver({4, 5});
  });
  EXPECT_EQ(Receive(&got, kInfinite), kSuccess);
  later.join();
  EXPECT_EQ(got, (Bytes{4, 5}));
}

// An abort wins over a packet already waiting: a device that never stops
// sending cannot keep an aborted operation going.
TEST_F(UsbChannelTest, AbortWinsOverAWaitingPacket) {
  channel->Deliver({1, 2, 3});
  driver->Abort();
  Bytes got;
  EXPECT_EQ(Receive(&got, 500), Result::kAborted);
  EXPECT_TRUE(got.empty());
}

// A packet that is already queued while the service answers busy (its
// data-ready has fired before) is still received, without a time-out.
TEST_F(UsbChannelTest, BusyReadDoesNotLoseAQueuedPacket) {
  channel->Deliver({7, 7});
  channel->readResults = {kServiceBusy, kServiceBusy};
  Bytes got;
  EXPECT_EQ(Receive(&got, kInfinite), kSuccess);
  EXPECT_EQ(got, (Bytes{7, 7}));
}

// A packet that arrives while the transport reads (after it cleared the
// data-ready event) wakes the wait that follows.
TEST_F(UsbChannelTest, PacketArrivingDuringTheReadIsNotLost) {
  // The first read finds nothing: the packet lands (from another thread)
  // just after the read looked at the queue.
  channel->readResults = {kServiceFalse};
  channel->onRead = [&] { std::thread([&] { channel->Deliver({9}); }).join(); };
  Bytes got;
  EXPECT_EQ(Receive(&got, kInfinite), kSuccess);
  EXPECT_EQ(got, (Bytes{9}));
}

TEST_F(UsbChannelTest, ReadFailuresGive39AfterTheBusyBudget) {
  channel->readResults = {kServiceFail};
  Bytes got;
  EXPECT_EQ(Receive(&got, 100), Result::kReceiveFailed);
  EXPECT_TRUE(notifier.HasMessage("COM error: ReadPacket() == 0x80004005", 1));
  channel->readResults.assign(1000, kServiceBusy);
  EXPECT_EQ(Receive(&got, 100), Result::kReceiveFailed);
  channel->readResults.assign(999, kServiceBusy);
  channel->Deliver({1});
  EXPECT_EQ(Receive(&got, 100), kSuccess);
}

// A channel whose object vanished before a packet came: a receive waits
// for an abort up to its time-out, then gives the time-out after the
// announced close, or the read's failure without one; a send lets the
// service's pending events decide.
TEST_F(UsbChannelTest, VanishedChannelReportsTheCloseOrTheDeparture) {
  channel->readResults = {kServiceDisconnected};
  channel->onRead = [&] { channel->CloseFromDevice(); };
  Bytes got;
  EXPECT_EQ(Receive(&got, 100), kSuccess);
  EXPECT_EQ(lastLength, -1);
  ASSERT_EQ(driver->Connect(0, 1000), kSuccess);
  channel = device->LastChannel();
  channel->readResults = {kServiceDisconnected};
  EXPECT_EQ(Receive(&got, 100), Result::kReceiveFailed);  // no event within the time-out
  // The departure arrives from another thread while the driver waits out the
  // close wait; a slower clock gives that thread room even on a loaded machine.
  // The fixture's clock slows down rather than a local one standing in: the
  // driver's threads may still read the clock after this test body ends.
  fast.SetGear(5);
  channel->writeResults = {kServiceDisconnected};
  std::thread unplug([&] { service->Detach(device); });
  const uint8_t b = 1;
  EXPECT_EQ(driver->SendFrame(&b, 1), Result::kAborted);
  unplug.join();
}

// The device closing the channel during a receive's wait ends nothing: the
// wait runs to its time-out (0, length -1). Then every receive and send is
// refused with 37.
TEST_F(UsbChannelTest, ClosedChannelEndsNoPendingWaitAndRefusesWhatFollows) {
  channel->onRead = [&] { channel->CloseFromDevice(); };  // the close lands before the wait
  Bytes got;
  EXPECT_EQ(Receive(&got, 200), kSuccess);
  EXPECT_EQ(lastLength, -1);
  EXPECT_EQ(Receive(&got, kInfinite), Result::kChannelClosed);
  uint8_t b = 0;
  EXPECT_EQ(driver->SendFrame(&b, 1), Result::kChannelClosed);
  EXPECT_FALSE(driver->WaitForAbortOrClose(10));
}

// A closed channel refuses a receive even with a packet the device sent
// before the close.
TEST_F(UsbChannelTest, PacketSentBeforeTheCloseIsRefusedWithTheClose) {
  channel->Deliver({5, 5, 5});
  channel->CloseFromDevice();
  Bytes got;
  EXPECT_EQ(Receive(&got, 100), Result::kChannelClosed);
  EXPECT_TRUE(got.empty());
}

// The device answers a request by departing, and the outcome follows the
// order of its two events, not the moment they land against the receive:
// during the request's write, between the write and the receive, during
// the receive, or after a first packet of the reply. The close first ends
// no wait: the receive runs to its time-out (0, length -1) with the device
// gone, and what follows is refused (37). The departure first finds the
// channel open and aborts (1).
TEST_F(UsbDriverTest, ADepartureAnsweringARequestEndsByTheOrderOfItsEventsAtEveryMoment) {
  enum class Moment { kDuringTheWrite, kBeforeTheReceive, kDuringTheReceive, kAfterAFirstPacket };
  const struct {
    const char* name;
    Moment moment;
  } moments[] = {
      {"during the write", Moment::kDuringTheWrite},
      {"before the receive", Moment::kBeforeTheReceive},
      {"during the receive", Moment::kDuringTheReceive},
      {"after a first packet", Moment::kAfterAFirstPacket},
  };
  int identity = 2;
  for (const auto& m : moments) {
    for (const bool closedFirst : {true, false}) {
      SCOPED_TRACE(std::string(m.name) + (closedFirst ? ", closed first" : ", departed first"));
      // A device and a driver of its own: the abort is one-way.
      const std::wstring guid = L"G" + std::to_wstring(identity);
      auto d = AddDevice(identity++, guid);
      RecordingNotifier told;
      auto driver2 = std::unique_ptr<USBDriver>(CreateUSBDriver(&told));
      ASSERT_EQ(driver2->Open(L"GUID", guid.c_str(), guid.c_str()), kSuccess);
      ASSERT_EQ(driver2->Connect(0, 1000), kSuccess);
      std::shared_ptr<FakeChannel> ch = d->LastChannel();
      const auto depart = [&, ch] {
        if (closedFirst) ch->CloseFromDevice();
        service->Detach(d);
        if (!closedFirst) ch->CloseFromDevice();
      };
      if (m.moment == Moment::kDuringTheWrite) ch->onWrite = [&](const Bytes&) { depart(); };
      if (m.moment == Moment::kDuringTheReceive) ch->onRead = depart;
      if (m.moment == Moment::kAfterAFirstPacket) ch->Deliver({7});
      const uint8_t request = 0xB0;
      ASSERT_EQ(driver2->SendFrame(&request, 1), kSuccess);
      ch->onWrite = nullptr;
      uint8_t buffer[64];
      int32_t length = 0;
      if (m.moment == Moment::kAfterAFirstPacket) {
        ASSERT_EQ(driver2->ReceiveFrame(buffer, &length, sizeof(buffer), 200), kSuccess);
        ASSERT_EQ(length, 1);
      }
      if (m.moment == Moment::kBeforeTheReceive || m.moment == Moment::kAfterAFirstPacket) depart();
      const ResultCode result = driver2->ReceiveFrame(buffer, &length, sizeof(buffer), 200);
      EXPECT_FALSE(driver2->IsDevicePresent());
      EXPECT_EQ(told.HasMessage("Transfer killed, aborting", 5), !closedFirst);
      if (!closedFirst) {
        EXPECT_EQ(result, Result::kAborted);
        continue;
      }
      EXPECT_EQ(result, kSuccess);
      EXPECT_EQ(length, -1);
      EXPECT_EQ(driver2->ReceiveFrame(buffer, &length, sizeof(buffer), 200), Result::kChannelClosed);
      EXPECT_EQ(driver2->SendFrame(&request, 1), Result::kChannelClosed);
    }
  }
}

TEST_F(UsbChannelTest, AbortFromAnotherThreadEndsAPendingWaitAtOnceWithOne) {
  std::thread aborter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    driver->Abort();
  });
  Bytes got;
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(Receive(&got, kInfinite), Result::kAborted);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  aborter.join();
  EXPECT_TRUE(notifier.HasMessage("USBDriver::Abort() called", 2));
  // One-way: later waits end at once too; sending still writes.
  EXPECT_EQ(Receive(&got, kInfinite), Result::kAborted);
  EXPECT_EQ(driver->Connect(1, kInfinite), Result::kAborted);
  uint8_t b = 1;
  EXPECT_EQ(driver->SendFrame(&b, 1), kSuccess);
}

TEST_F(UsbChannelTest, SendRetriesWhileBusy) {
  channel->writeResults.assign(999, kServiceBusy);
  const uint8_t data[3] = {1, 2, 3};
  EXPECT_EQ(driver->SendFrame(data, 3), kSuccess);
  EXPECT_EQ(channel->written.back(), (Bytes{1, 2, 3}));
  channel->writeResults.assign(1000, kServiceBusy);
  EXPECT_EQ(driver->SendFrame(data, 3), Result::kTransmitFailed);
  channel->writeResults = {kServiceInvalidArg};
  EXPECT_EQ(driver->SendFrame(data, 3), Result::kTransmitFailed);
  EXPECT_EQ(channel->writes, 999 + 1 + 1000 + 1);
}

TEST_F(UsbChannelTest, DepartureOfTheSelectedDeviceAbortsTheTransfer) {
  service->Attach(FakeService::MakeDevice(2, L"G2", L"1-5"));
  service->Detach(FakeService::MakeDevice(3, L"G3", L"1-6"));  // another device leaving changes nothing
  EXPECT_TRUE(driver->IsDevicePresent());
  std::thread unplug([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    service->Detach(device);
  });
  Bytes got;
  EXPECT_EQ(Receive(&got, kInfinite), Result::kAborted);
  unplug.join();
  EXPECT_FALSE(driver->IsDevicePresent());
  EXPECT_TRUE(notifier.HasMessage("Transfer killed, aborting", 5));
}

TEST_F(UsbChannelTest, CloseChannelWaitsForTheDevice) {
  EXPECT_EQ(driver->CloseChannel(true), Result::kTimedOut);  // device present, channel not closed
  ASSERT_EQ(driver->Connect(0, 1000), Result::kTimedOut);    // Connect's first wait too
  EXPECT_EQ(driver->CloseChannel(false), kSuccess);
  EXPECT_EQ(driver->GetMaxPacketSize(), 0u);
  uint8_t b = 0;
  EXPECT_EQ(driver->SendFrame(&b, 1), Result::kChannelClosed);  // nothing held any more
  ASSERT_EQ(driver->Connect(0, 1000), kSuccess);
  driver->ExpectRamImageReset();
  service->Detach(device);
  EXPECT_EQ(driver->CloseChannel(true), Result::kDeviceDisappeared);
}

TEST_F(UsbChannelTest, DrainDropsOnePacket) {
  channel->Deliver({1});
  channel->Deliver({2});
  EXPECT_EQ(driver->DrainInput(DrainWait::kNoWait, -1, kInfinite), kSuccess);
  Bytes got;
  EXPECT_EQ(Receive(&got, 100), kSuccess);
  EXPECT_EQ(got, (Bytes{2}));
  EXPECT_EQ(driver->DrainInput(DrainWait::kNoWait, -1, kInfinite), kSuccess);  // nothing waiting: no wait either
}

TEST_F(UsbDriverTest, AbortBeforeConnectEndsItAtTheFirstWait) {
  AddDevice(1, L"G1");
  ASSERT_EQ(driver->Open(L"GUID", L"G1", L"G1"), kSuccess);
  driver->Abort();
  EXPECT_EQ(driver->Connect(0, kInfinite), Result::kAborted);
}

// --- Permission requests -------------------------------------------------

class ScriptedToolAuth : public ToolAuthClient {
 public:
  enum class Mode { kAnswer, kFail, kRefuse, kSilent };
  explicit ScriptedToolAuth(Mode mode, size_t answerSize = 16) : mode_(mode), answerSize_(answerSize) {}
  ~ScriptedToolAuth() override {
    if (worker_.joinable()) worker_.join();
  }
  ServiceResult Request(const uint8_t* challenge, uint32_t length, ToolAuthClientEvents* sink) override {
    if (mode_ == Mode::kRefuse) return kServiceAccessDenied;
    if (mode_ == Mode::kSilent) {
      silentSinks.push_back(sink);
      return kServiceOk;
    }
    Bytes answer(answerSize_);
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<uint8_t>(challenge[i % length] ^ 0x5A);
    if (worker_.joinable()) worker_.join();
    worker_ = std::thread([this, sink, answer] {
      if (mode_ == Mode::kFail) {
        sink->RequestFailed(kServiceAccessDenied);
      } else {
        sink->RequestComplete(answer.data(), static_cast<uint32_t>(answer.size()));
      }
    });
    return kServiceOk;
  }
  std::vector<ToolAuthClientEvents*> silentSinks;

 private:
  Mode mode_;
  size_t answerSize_;
  std::thread worker_;
};

class UsbAuthTest : public UsbDriverTest {
 protected:
  void SetUp() override {
    device = AddDevice(1, L"G1");
    device->onOpen = [this](ChannelEvents* sink) {
      const uint8_t challenge[4] = {1, 2, 3, 4};
      uint8_t answer[64];
      uint32_t length = 0;
      ServiceResult hr = sink->AuthenticationRequest(challenge, 4, answer, sizeof(answer), &length);
      answers.push_back(hr);
      if (ServiceFailed(hr))
        device->openResults[L"VTX-RAMLoader"].push_back(kChannelRejected);
      else
        answered.assign(answer, answer + length);
    };
    ASSERT_EQ(driver->Open(L"GUID", L"G1", L"G1"), kSuccess);
  }
  void UseClient(const std::shared_ptr<ToolAuthClient>& client) {
    auth.reset();  // restore before replacing, so the scopes nest
    auth.reset(new ScopedToolAuthClientFactory([client](std::shared_ptr<ToolAuthClient>* c) {
      *c = client;
      return client ? kServiceOk : kServiceClassNotRegistered;
    }));
  }
  std::shared_ptr<FakeDevice> device;
  std::vector<ServiceResult> answers;
  Bytes answered;
  std::unique_ptr<ScopedToolAuthClientFactory> auth;
};

TEST_F(UsbAuthTest, AnsweredChallengeOpensTheChannel) {
  UseClient(std::make_shared<ScriptedToolAuth>(ScriptedToolAuth::Mode::kAnswer));
  ASSERT_EQ(driver->Connect(1, 1000), kSuccess);
  EXPECT_EQ(answers, (std::vector<ServiceResult>{kServiceOk}));
  EXPECT_EQ(answered.size(), 16u);
  EXPECT_EQ(answered[0], 1 ^ 0x5A);
  auto progress = notifier.ProgressCalls();
  ASSERT_EQ(progress.size(), 3u);
  EXPECT_EQ(progress[0].phase, kPhaseRequestingPermission);
  EXPECT_EQ(progress[1].percent, 100u);
  EXPECT_EQ(progress[2].phase, kPhaseConnected);
}

TEST_F(UsbAuthTest, FailedOrMissingClientMapsTo93And94) {
  UseClient(std::make_shared<ScriptedToolAuth>(ScriptedToolAuth::Mode::kFail));
  EXPECT_EQ(driver->Connect(1, 1000), Result::kDalkError);
  EXPECT_TRUE(notifier.HasMessage("DALK error: 0x80004005", 1));
  UseClient(std::make_shared<ScriptedToolAuth>(ScriptedToolAuth::Mode::kRefuse));
  EXPECT_EQ(driver->Connect(1, 1000), Result::kDalkError);
  UseClient(nullptr);
  EXPECT_EQ(driver->Connect(1, 1000), Result::kToolAuthNotInstalled);
  EXPECT_TRUE(notifier.HasMessage("DALK error: 0x80040154", 1));
}

TEST_F(UsbAuthTest, SilentClientEndsByTimeOutAndByAbort) {
  auto silent = std::make_shared<ScriptedToolAuth>(ScriptedToolAuth::Mode::kSilent);
  UseClient(silent);
  EXPECT_EQ(driver->Connect(1, 1000), Result::kDalkError);  // 120 s at the fast clock
  std::thread aborter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    driver->Abort();
  });
  EXPECT_EQ(driver->Connect(1, 1000), Result::kAborted);
  aborter.join();
  // Late answers after the requester gave up touch nothing freed.
  const uint8_t late[2] = {1, 2};
  ASSERT_EQ(silent->silentSinks.size(), 2u);
  silent->silentSinks[0]->RequestComplete(late, 2);
  silent->silentSinks[1]->RequestFailed(kServiceFail);
}

}  // namespace
}  // namespace VTX_PXK
