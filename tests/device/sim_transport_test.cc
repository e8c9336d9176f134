// End to end: the bootrom protocol through the real USB transport against
// the simulated device-manager service and its devices.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "bootrom_frames.h"
#include "core/result_code.h"
#include "device/boot_image_framing.h"
#include "device/bootrom_interface.h"
#include "device/usb_driver.h"
#include "platform/clock.h"
#include "platform/tool_auth.h"
#include "sim/sim_profiles.h"
#include "sim/sim_service.h"
#include "sim_service_binding.h"
#include "support/recording_notifier.h"

namespace VTX_PXK {
namespace {

typedef std::vector<uint8_t> Bytes;
typedef BootromFrames F;

/// Forwards to the real transport and keeps every frame that crosses it.
class RecordingTransport : public Transport {
 public:
  // The kind is read once, from the inner transport, which must therefore exist before the wrapper
  // is built.
  explicit RecordingTransport(Transport* inner) : Transport(inner->GetKind()), inner_(inner) {}
  void Abort() override { inner_->Abort(); }
  ResultCode Connect(uint32_t index, uint32_t timeoutMs) override { return inner_->Connect(index, timeoutMs); }
  ResultCode CloseChannel(bool wait) override { return inner_->CloseChannel(wait); }
  void Detach() override { inner_->Detach(); }
  ResultCode SendFrame(const uint8_t* data, uint32_t length) override {
    std::lock_guard<std::mutex> lock(mutex);
    // The frame is stored before it is sent, so a frame whose send fails is still counted.
    sent.emplace_back(data, data + length);
    return inner_->SendFrame(data, length);
  }
  ResultCode ReceiveFrame(uint8_t* buffer, int32_t* length, uint32_t capacity, uint32_t timeoutMs) override {
    // The receive runs without the lock because it may wait for its whole time-out, and nobody
    // could read the records meanwhile.
    ResultCode r = inner_->ReceiveFrame(buffer, length, capacity, timeoutMs);
    std::lock_guard<std::mutex> lock(mutex);
    // A time-out also returns kSuccess, with a length of -1, so the length check keeps it out of
    // the record and avoids a negative range.
    if (r == kSuccess && *length > 0) received.emplace_back(buffer, buffer + *length);
    return r;
  }
  uint32_t GetTransferTimeout(uint32_t l, uint32_t m) override { return inner_->GetTransferTimeout(l, m); }
  ResultCode DrainInput(DrainWait wait, int32_t ignored, uint32_t timeoutMs) override {
    return inner_->DrainInput(wait, ignored, timeoutMs);
  }
  uint32_t GetMaxPacketSize() override { return inner_->GetMaxPacketSize(); }
  bool IsDevicePresent() override { return inner_->IsDevicePresent(); }

  size_t PingsSent() {
    std::lock_guard<std::mutex> lock(mutex);
    size_t n = 0;
    for (auto& s : sent) n += F::IsPing(s);
    return n;
  }
  // Public because a test that reads `sent` or `received` directly has to hold it. `PingsSent`
  // takes it itself, so calling that with the lock held would deadlock.
  std::mutex mutex;
  std::vector<Bytes> sent, received;

 private:
  // Not owned: the fixture destroys the wrapper before the driver it points to.
  Transport* inner_;
};

// Widens byte by byte, which is right only for ASCII text such as the GUIDs and hub addresses used
// here.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Stacks the real driver on the simulated service and puts the recorder between the driver and the
// bootrom protocol. Tests go through `bootrom` for protocol exchanges, through `driver` for
// channel matters, and through the device to inject faults and read its history.
class SimTransportTest : public ::testing::Test {
 protected:
  // `speed` is the number of protocol milliseconds per real one: at 100, a wait of 1000 ms takes
  // 10 ms. The binding comes first because it creates `service` and installs the factory from
  // which the driver gets its device manager.
  explicit SimTransportTest(uint32_t speed = 100) : fast(speed), scoped(&fast) {
    binding.reset(new SimServiceBinding(&service));
    driver.reset(CreateUSBDriver(&notifier));
    recorder.reset(new RecordingTransport(driver.get()));
    bootrom.reset(new BootromInterface(recorder.get(), &notifier));
  }
  ~SimTransportTest() override {
    // Torn down from the top of the stack: the protocol uses the recorder, the recorder points to
    // the driver, and the binding's factories read `service`, so each goes before what it depends
    // on.
    bootrom.reset();
    recorder.reset();
    driver.reset();
    binding.reset();
    service.reset();
  }
  std::shared_ptr<sim::SimDevice> AddDevice(const std::string& profile, uint32_t serial = 1,
                                            const std::string& password = "", std::vector<Bytes> digests = {}) {
    sim::ProfileOptions options;
    options.serial = serial;
    options.password = password;
    options.ramImageDigests = std::move(digests);
    sim::SimDeviceFile file;
    std::string error;
    EXPECT_TRUE(sim::MakeProfileDevice(profile, options, &file, &error)) << error;
    auto device = service->AddDevice(std::move(file), "");
    service->Flush();
    return device;
  }
  // A failed ASSERT in a helper returns from the helper only, so the test body would go on with no
  // device selected.
  void OpenByGuid(const std::shared_ptr<sim::SimDevice>& device) {
    std::wstring guid = Wide(device->Guid());
    ASSERT_EQ(driver->Open(L"GUID", guid.c_str(), guid.c_str()), kSuccess);
  }
  void Fault(const std::shared_ptr<sim::SimDevice>& device, const std::string& line) {
    std::string error;
    ASSERT_TRUE(device->AddFault(line, &error)) << error;
  }
  bool HistoryHas(const std::shared_ptr<sim::SimDevice>& device, const std::string& part) {
    for (auto& line : device->Snapshot().history)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }

  // `scoped` takes the address of `fast` when constructed, so `fast` must be declared before it
  // and is destroyed after it.
  FastClock fast;
  ScopedClock scoped;
  std::shared_ptr<sim::SimService> service;
  std::unique_ptr<SimServiceBinding> binding;
  RecordingNotifier notifier{&sim::SimService::DeliveringDeviceEvent};
  std::unique_ptr<USBDriver> driver;
  std::unique_ptr<RecordingTransport> recorder;
  std::unique_ptr<BootromInterface> bootrom;
};

TEST_F(SimTransportTest, ConnectsAndExchangesExactFrames) {
  auto device = AddDevice("emmc");
  OpenByGuid(device);
  ASSERT_EQ(bootrom->ConnectToBootrom(20000, -1, false, 3), kSuccess);
  EXPECT_TRUE(bootrom->IsConnected());
  EXPECT_EQ(recorder->PingsSent(), 2u);
  // The limit is the smaller packet size, less 4 when that is a multiple of 64: 16384 - 4 = 16380.
  EXPECT_EQ(driver->GetMaxPacketSize(), 16380u);  // 16384 twice, a multiple of 64

  uint32_t hwid = 1;
  ASSERT_EQ(bootrom->RetrieveHardwareIDOverride(&hwid), kSuccess);
  BootromStatuses statuses;
  ASSERT_EQ(bootrom->RetrieveBootromStatuses(&statuses), kSuccess);
  EXPECT_EQ(statuses.secureBoot[0], 0);
  std::vector<uint8_t> metrics(5120);
  ASSERT_EQ(bootrom->RetrieveBootromMetrics(metrics.data(), 5120, true), kSuccess);
  const Bytes record = device->Snapshot().metrics;
  ASSERT_GT(record.size(), 128u);
  // The buffer of 5120 bytes is larger than the record, so only the record's own length is
  // compared.
  EXPECT_TRUE(std::equal(record.begin(), record.end(), metrics.begin()));
  ASSERT_EQ(bootrom->RetrieveBootromMetrics(metrics.data(), 5120, false), kSuccess);  // two bootroms

  // The frames on the wire, rebuilt from the frame rules with zlib's CRC.
  std::lock_guard<std::mutex> lock(recorder->mutex);
  // Two pings and four requests. The pings carry no sequence number, so the requests at indices 2
  // to 5 count from 0 to 3. The two metrics reads differ in their command: 0x01 for `true`, 0x0E
  // for `false`.
  ASSERT_GE(recorder->sent.size(), 6u);
  EXPECT_EQ(recorder->sent[0], (Bytes{0x06, 0x06}));
  EXPECT_EQ(recorder->sent[2], F::Request(0, 0x0B));
  EXPECT_EQ(recorder->sent[3], F::Request(1, 0x0F));
  EXPECT_EQ(recorder->sent[4], F::Request(2, 0x01));
  EXPECT_EQ(recorder->sent[5], F::Request(3, 0x0E));
  ASSERT_GE(recorder->received.size(), 3u);
  EXPECT_EQ(recorder->received[0], F::Reply(0, 0x00));
  Bytes hwidPayload;
  F::PutU32(hwidPayload, 0);
  // Replies 0 and 1 answer the pings, so index 2 holds the reply to the first request, again with
  // sequence 0.
  EXPECT_EQ(recorder->received[2], F::Reply(0, 0x0B, 6, 0x80000000u, hwidPayload));
}

// The faults hit the replies to pings 2, 3 and 4. The good reply to ping 1 still counts after
// them, so the one to ping 5 completes the pair: the two good replies need not be consecutive.
TEST_F(SimTransportTest, PingLoopNeedsTwoGoodReplies) {
  auto device = AddDevice("nor");
  Fault(device, "corrupt_crc n=2 cmd=0xF000");
  Fault(device, "drop n=3 cmd=0xF000");
  Fault(device, "wrong_code n=4 cmd=0xF000");
  OpenByGuid(device);
  ASSERT_EQ(bootrom->ConnectToBootrom(20000, -1, false, 3), kSuccess);
  EXPECT_EQ(recorder->PingsSent(), 5u);  // good, bad CRC, lost, wrong code, good
}

TEST_F(SimTransportTest, PacketSizeMapsToTheUploadChunk) {
  auto device = AddDevice("nor");
  OpenByGuid(device);
  ASSERT_EQ(bootrom->ConnectToBootrom(20000, -1, false, 3), kSuccess);
  // A size in range loses 20 bytes: 1024 gives 1004 and 2048 gives 2028. Sizes outside it are
  // replaced: 100 gives 236, more than the device reported, and 3000 gives 2040, not the 2028 that
  // a clamp to 2048 would yield.
  const std::pair<uint32_t, uint32_t> cases[] = {{100, 236}, {3000, 2040}, {1024, 1004}, {2048, 2028}};
  for (auto& c : cases) {
    // Changed while connected: the size is asked from the device again on each call, so no
    // reconnect is needed.
    device->Modify([&](sim::SimDeviceFile& s) { s.bootromPacketSize = c.first; });
    EXPECT_EQ(bootrom->GetMaxPacketSize(), c.second) << c.first;
  }
}

// Byte values from i * 31 alone would repeat every 256 bytes. Mixing in i >> 8 makes neighbouring
// blocks differ: image[1] is 31 but image[257] is 30. A chunk written to the wrong place therefore
// changes the digest.
Bytes LoaderImage(size_t n) {
  Bytes image(n);
  for (size_t i = 0; i < n; ++i) image[i] = static_cast<uint8_t>((i * 31) ^ (i >> 8));
  return image;
}

Bytes Sha1Of(const Bytes& b) {
  Bytes d(20);
  SHA1(b.data(), b.size(), d.data());
  return d;
}

// The view points into `image` without copying it, so the image must outlive the upload.
RamImageView ViewOf(const Bytes& image, uint32_t base) {
  RamImageView view;
  view.valid = true;
  view.base = base;
  view.length = static_cast<uint32_t>(image.size());
  view.data = image.data();
  view.dataSize = image.size();
  return view;
}

// The secure device accepts only the loader it knows; after EXECUTE it
// resets, and the same device comes back running the loader, whose channel
// needs the tool-authorization client.
// Protocol time as wall time, for the tests that start a loader: the 1000 ms
// in which the device waits for the host to read EXECUTE's reply, and the
// connect waits for the device to close its bootrom channel, stay a second,
// which a loaded machine's scheduling delays cannot eat as they can the
// 10 ms of the faster clock.
class SimTransportRealTimeTest : public SimTransportTest {
 protected:
  SimTransportRealTimeTest() : SimTransportTest(1) {}
};

TEST_F(SimTransportRealTimeTest, UploadRunsTheLoaderAndTheSameDeviceComesBack) {
  Bytes image = LoaderImage(10000);
  auto device = AddDevice("nor-secure", 1, "", {Sha1Of(image)});
  OpenByGuid(device);
  ASSERT_EQ(bootrom->ConnectToBootrom(20000, -1, false, 3), kSuccess);
  const uint32_t base = device->Snapshot().ramBase;
  ASSERT_EQ(bootrom->UploadRamImage(ViewOf(image, base), true), kSuccess);
  EXPECT_TRUE(HistoryHas(device, "RAM image verified, 10000 bytes"));
  // Tells the driver that the coming departure is expected and that it should wait for the same
  // device. Unannounced, a departure with the channel still open aborts the driver, and an abort
  // cannot be undone.
  driver->ExpectRamImageReset();
  ASSERT_EQ(driver->Connect(kChannelRamLoader, 20000), kSuccess);
  EXPECT_EQ(device->Mode(), sim::DeviceMode::kRamLoader);
  EXPECT_TRUE(driver->IsDevicePresent());
  EXPECT_TRUE(HistoryHas(device, "authentication for channel 1 granted"));
  EXPECT_TRUE(notifier.HasMessage("Device we are waiting for connected.", 5));
  EXPECT_EQ(driver->GetMaxPacketSize(), 16380u);
  BootImageFraming framing;
  framing.SetTransport(driver.get());
  // Framing takes 16 bytes of each packet: 16380 - 16 = 16364.
  EXPECT_EQ(framing.GetMaxPayload(), 16364u);
}

TEST_F(SimTransportTest, UnknownImageIsRefusedAtVerify) {
  // No digests are passed, so the device knows no image and refuses even a well-formed one.
  auto device = AddDevice("nor-secure");
  OpenByGuid(device);
  ASSERT_EQ(bootrom->ConnectToBootrom(20000, -1, false, 3), kSuccess);
  Bytes image = LoaderImage(4096);
  EXPECT_EQ(bootrom->UploadRamImage(ViewOf(image, device->Snapshot().ramBase), true), Result::kRamImageInvalid);
  EXPECT_TRUE(HistoryHas(device, "refused at verify"));
  EXPECT_TRUE(
      notifier.HasMessage("Bootrom failed to validate uploaded image. CRC or RSA signature may be invalid.", 1));
}

TEST_F(SimTransportRealTimeTest, BootromWithoutSetupTakesTheImageWithoutIt) {
  auto device = AddDevice("nor");
  // Set before the connect, so the device answers the setup command 0xF009 as unknown. The upload
  // treats that as a warning, level 2, and carries on.
  device->Modify([](sim::SimDeviceFile& s) { s.ramSetup = false; });
  OpenByGuid(device);
  ASSERT_EQ(bootrom->ConnectToBootrom(20000, -1, false, 3), kSuccess);
  Bytes image = LoaderImage(3000);
  ASSERT_EQ(bootrom->UploadRamImage(ViewOf(image, device->Snapshot().ramBase), true), kSuccess);
  EXPECT_TRUE(notifier.HasMessage("UNKNOWN Command (0xF009). This feature isn't yet supported", 2));
}

// One row of the fault table: `line` is the fault in the simulator's own syntax and `result` the
// numeric code expected from the exchange. `name` becomes part of the test's name, so it must be
// unique and made of letters, digits or underscores.
struct SimFault {
  const char* name;
  const char* line;
  ResultCode result;
};

class SimFaultTest : public SimTransportTest, public ::testing::WithParamInterface<SimFault> {
 protected:
  SimFaultTest() : SimTransportTest(50) {}
};

// Each fault on the freshness-seal reply, mapped to the code of the exchange.
TEST_P(SimFaultTest, FaultOnAReplyMapsToItsCode) {
  auto device = AddDevice("nor");
  OpenByGuid(device);
  ASSERT_EQ(bootrom->ConnectToBootrom(20000, -1, false, 3), kSuccess);
  // Armed only after the connect, so that the pings and the channel opening run undisturbed and
  // the fault meets the exchange under test.
  Fault(device, GetParam().line);
  EXPECT_EQ(bootrom->FreshnessSeal(), GetParam().result);
}

// Without a count a fault strikes once, and count=0 makes it strike every time. A single lost,
// damaged or misnumbered reply is retried and ends in 0, while a lasting one ends in 14. A wrong
// code is not retried and gives 2 at once. Fifty busy writes stay within the driver's budget of
// 1000 tries, but endless ones give 38. For a departure the order of events decides: channel
// closed first gives 37, device gone first gives 1.
INSTANTIATE_TEST_SUITE_P(Faults, SimFaultTest,
                         ::testing::Values(SimFault{"OneLostReply", "drop cmd=0xF003", 0},
                                           SimFault{"EveryReplyLost", "drop count=0 cmd=0xF003", 14},
                                           SimFault{"OneBadCrc", "corrupt_crc cmd=0xF003", 0},
                                           SimFault{"EveryCrcBad", "corrupt_crc count=0 cmd=0xF003", 14},
                                           SimFault{"BadLength", "corrupt_length count=0 cmd=0xF003", 14},
                                           SimFault{"OneWrongSequence", "wrong_sequence cmd=0xF003", 0},
                                           SimFault{"EveryWrongSequence", "wrong_sequence count=0 cmd=0xF003", 14},
                                           SimFault{"WrongCode", "wrong_code cmd=0xF003", 2},
                                           SimFault{"NakUnknown", "nak status=0x80000001 cmd=0xF003", 14},
                                           SimFault{"NakNotSupported", "nak status=0x8000000B cmd=0xF003", 32},
                                           SimFault{"BusyReads", "busy_read burst=20 cmd=0xF003", 0},
                                           SimFault{"BusyWrites", "busy_write count=50 channel=0", 0},
                                           SimFault{"TooBusyToWrite", "busy_write count=0 channel=0", 38},
                                           SimFault{"DelayedReply", "delay ms=3000 cmd=0xF003", 0},
                                           SimFault{"DepartsClosingFirst", "detach order=closed_first cmd=0xF003", 37},
                                           SimFault{"DepartsDuringTransfer", "detach order=disconnect_first cmd=0xF003",
                                                    1}),
                         [](const ::testing::TestParamInfo<SimFault>& info) { return std::string(info.param.name); });

class SimFastTest : public SimTransportTest {
 protected:
  // At speed 50, a protocol second takes 20 ms of real time.
  SimFastTest() : SimTransportTest(50) {}
};

TEST_F(SimFastTest, PingTimeOutWhilePresentIs15) {
  auto device = AddDevice("nor");
  Fault(device, "drop count=0 cmd=0xF000");
  OpenByGuid(device);
  // The device stays attached and just never answers, so the outcome is a time-out and not the
  // abort that a departure gives. The ticks show that the notifier is still called during the
  // wait.
  EXPECT_EQ(bootrom->ConnectToBootrom(5000, 500, false, 3), Result::kTimedOut);
  EXPECT_TRUE(driver->IsDevicePresent());
  EXPECT_GT(notifier.Ticks(), 0);
}

TEST_F(SimFastTest, DepartureDuringAnUploadEndsIt) {
  auto device = AddDevice("nor");
  OpenByGuid(device);
  ASSERT_EQ(bootrom->ConnectToBootrom(20000, -1, false, 3), kSuccess);
  // With chunks of at most 2040 bytes, the 20000-byte image needs at least ten, so leaving at the
  // third reply falls in mid-upload.
  Fault(device, "detach order=disconnect_first n=3 cmd=0xF004");
  Bytes image = LoaderImage(20000);
  EXPECT_EQ(bootrom->UploadRamImage(ViewOf(image, device->Snapshot().ramBase), true), Result::kAborted);
  EXPECT_FALSE(driver->IsDevicePresent());
  EXPECT_TRUE(notifier.HasMessage("Transfer killed, aborting", 5));
  // Gone for good: a new connect finds no such device.
  EXPECT_EQ(driver->Connect(0, 500), Result::kAborted);  // the abort is one-way
}

TEST_F(SimFastTest, AbortFromAnotherThreadEndsAPendingWaitAtOnce) {
  auto device = AddDevice("nor");
  OpenByGuid(device);
  ASSERT_EQ(bootrom->ConnectToBootrom(20000, -1, false, 3), kSuccess);
  Fault(device, "delay ms=3600000 count=0 cmd=0xF003");  // an hour of protocol time
  std::thread aborter([&] {
    // Real time, to let the exchange reach its wait first. An earlier abort would give the same
    // result, since it stays in force for later waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    driver->Abort();
  });
  auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(bootrom->FreshnessSeal(), Result::kAborted);
  // The delay of an hour still lasts 72 real seconds at speed 50, so returning within two shows
  // that the abort ended the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(2));
  aborter.join();
}

TEST_F(SimFastTest, OpenFailuresMapToTheirCodes) {
  auto device = AddDevice("nor");
  OpenByGuid(device);
  const struct {
    const char* line;
    uint32_t index;
    ResultCode result;
  } cases[] = {{"open_fail code=0x80040000 channel=0", 0, 34}, {"open_fail code=0x80040003 channel=0", 0, 34},
               {"open_fail code=0x80040004 channel=0", 0, 34}, {"open_fail code=0x80040005 channel=0", 0, 2},
               {"open_fail code=0x80040002 channel=0", 0, 35}, {"open_fail code=0x80040001 channel=1", 1, 34}};
  // One driver serves all the rows: a refused open is not an abort, so the next Connect starts
  // afresh. Each row's index must match the channel in its fault, or that fault would not be met.
  for (auto& c : cases) {
    Fault(device, c.line);
    EXPECT_EQ(driver->Connect(c.index, 2000), c.result) << c.line;
  }
  // The bootrom offers no RAM-loader channel, and the nuke channel starts a nuke.
  EXPECT_EQ(driver->Connect(kChannelRamLoader, 2000), Result::kCouldNotConnect);
  // Works without a preceding ConnectToBootrom, as the nuke opens a channel of its own.
  EXPECT_EQ(bootrom->NukeDevice(), kSuccess);
  EXPECT_TRUE(HistoryHas(device, "nuke"));
}

TEST_F(SimFastTest, DeviceRunningItsOsIsResetIntoTheBootrom) {
  // Built by hand because `AddDevice` has no parameter for the start mode.
  sim::ProfileOptions options;
  options.startMode = "os";
  sim::SimDeviceFile file;
  std::string error;
  ASSERT_TRUE(sim::MakeProfileDevice("nand", options, &file, &error)) << error;
  auto device = service->AddDevice(std::move(file), "");
  service->Flush();
  std::wstring hub = Wide(device->Snapshot().hubAddress);
  ASSERT_EQ(driver->Open(L"HubAddress", hub.c_str(), hub.c_str()), kSuccess);
  // The boot channel is not supported while the OS runs, so the driver resets the device, waits
  // for the same one to return and then opens the channel.
  ASSERT_EQ(bootrom->ConnectToBootrom(20000, -1, false, 3), kSuccess);
  EXPECT_TRUE(notifier.HasMessage("Not supported -- reset", 5));
  EXPECT_TRUE(HistoryHas(device, "reset"));
  EXPECT_EQ(device->Mode(), sim::DeviceMode::kBootrom);
}

TEST_F(SimFastTest, IgnoreGuidWithTwoDevicesIsMoreThanOneDevice) {
  AddDevice("nor", 1);
  AddDevice("nand", 2);
  // IGNORE_GUID needs no values, so null is accepted here, while a GUID selection refuses it.
  ASSERT_EQ(driver->Open(L"IGNORE_GUID", nullptr, nullptr), kSuccess);
  // Both devices are there before the first selection, which gives this code. A second one that
  // appears after a device was selected gives kAborted instead.
  EXPECT_EQ(bootrom->ConnectToBootrom(20000, -1, false, 3), Result::kMoreThanOneDevice);
}

TEST_F(SimFastTest, IgnoreGuidWithOneDeviceConnects) {
  AddDevice("nor", 1);
  ASSERT_EQ(driver->Open(L"IGNORE_GUID", nullptr, nullptr), kSuccess);
  EXPECT_EQ(bootrom->ConnectToBootrom(20000, -1, false, 3), kSuccess);
}

TEST_F(SimFastTest, PasswordPromptIsAnsweredThroughTheNotifier) {
  auto device = AddDevice("nor-password", 1, "correct horse");
  notifier.QueuePassword("");
  notifier.QueuePassword("battery staple");
  notifier.QueuePassword("correct horse");
  OpenByGuid(device);
  ASSERT_EQ(bootrom->ConnectToBootrom(20000, -1, true, 3), kSuccess);
  // The empty answer is asked again without using up an attempt, hence 10 twice. The wrong
  // password costs one, hence 9.
  EXPECT_EQ(notifier.PromptedWith(), (std::vector<int32_t>{10, 10, 9}));
  EXPECT_TRUE(HistoryHas(device, "password accepted"));
  // The password must not reach any recorded message, at any level.
  EXPECT_FALSE(notifier.AnyMessageContains("correct horse"));
  uint32_t hwid = 0;
  EXPECT_EQ(bootrom->RetrieveHardwareIDOverride(&hwid), kSuccess);  // unlocked
}

TEST_F(SimFastTest, CancelledPasswordPromptEndsConnectWithAbort) {
  auto device = AddDevice("nor-password", 1, "correct horse");
  // A cancel makes the prompt return null, which the driver passes on as a refusal. Connect then
  // ends with the abort code instead of trying again.
  notifier.QueueCancel();
  OpenByGuid(device);
  EXPECT_EQ(bootrom->ConnectToBootrom(20000, -1, true, 0), Result::kAborted);
  EXPECT_TRUE(HistoryHas(device, "password request refused by the host"));
}

TEST_F(SimFastTest, FailedAuthorizationMapsTo93) {
  Bytes image = LoaderImage(4000);
  auto device = AddDevice("nor-secure", 1, "", {Sha1Of(image)});
  OpenByGuid(device);
  ASSERT_EQ(bootrom->ConnectToBootrom(20000, -1, false, 3), kSuccess);
  ASSERT_EQ(bootrom->UploadRamImage(ViewOf(image, device->Snapshot().ramBase), true), kSuccess);
  // Armed after the upload, because the authorization is asked for when the loader's channel
  // opens.
  Fault(device, "auth_fail code=0x80070005");
  driver->ExpectRamImageReset();
  EXPECT_EQ(driver->Connect(kChannelRamLoader, 20000), Result::kDalkError);
  // The message carries the general failure code, not the 0x80070005 given by the fault.
  EXPECT_TRUE(notifier.HasMessage("DALK error: 0x80004005", 1));
}

TEST_F(SimFastTest, ExitLeavesTheBootromForTheOs) {
  auto device = AddDevice("nor");
  OpenByGuid(device);
  ASSERT_EQ(bootrom->ConnectToBootrom(20000, -1, false, 3), kSuccess);
  EXPECT_EQ(bootrom->ExitBootrom(), kSuccess);
  // The connected state is dropped by the exit itself, before the service is flushed.
  EXPECT_FALSE(bootrom->IsConnected());
  service->Flush();
  EXPECT_TRUE(HistoryHas(device, "exit to the OS"));
}

}  // namespace
}  // namespace VTX_PXK
