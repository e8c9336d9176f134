// End to end: the RAM-loader client through the real USB transport against
// the simulated device, after the loader was uploaded through the bootrom.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "core/file_image.h"
#include "device/boot_image_interface.h"
#include "device/bootrom_interface.h"
#include "device/device_result.h"
#include "device/usb_driver.h"
#include "loader_script.h"
#include "platform/clock.h"
#include "platform/tool_auth.h"
#include "recording_notifier.h"
#include "sim/sim_profiles.h"
#include "sim/sim_service.h"
#include "temp_dir.h"

namespace VTX_PXK {
namespace {

/// Forwards to the real transport and keeps the command byte of every packet sent.
class CommandRecorder : public Transport {
 public:
  explicit CommandRecorder(Transport* inner) : Transport(inner->GetKind()), inner_(inner) {}
  void Abort() override { inner_->Abort(); }
  ResultCode Connect(uint32_t index, uint32_t timeoutMs) override { return inner_->Connect(index, timeoutMs); }
  ResultCode CloseChannel(bool wait) override { return inner_->CloseChannel(wait); }
  void Detach() override { inner_->Detach(); }
  ResultCode SendFrame(const uint8_t* data, uint32_t length) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (length > 2) commands_.push_back(data[2]);
    }
    return inner_->SendFrame(data, length);
  }
  ResultCode ReceiveFrame(uint8_t* buffer, int32_t* length, uint32_t capacity, uint32_t timeoutMs) override {
    return inner_->ReceiveFrame(buffer, length, capacity, timeoutMs);
  }
  uint32_t GetTransferTimeout(uint32_t l, uint32_t m) override { return inner_->GetTransferTimeout(l, m); }
  ResultCode DrainInput(bool useTimeout, int32_t ignored, uint32_t timeoutMs) override {
    return inner_->DrainInput(useTimeout, ignored, timeoutMs);
  }
  uint32_t GetMaxPacketSize() override { return inner_->GetMaxPacketSize(); }
  bool IsDevicePresent() override { return inner_->IsDevicePresent(); }

  std::vector<uint8_t> Commands() {
    std::lock_guard<std::mutex> lock(mutex_);
    return commands_;
  }
  size_t Count(uint8_t command) {
    size_t n = 0;
    for (uint8_t c : Commands()) n += c == command;
    return n;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.clear();
  }

 private:
  Transport* inner_;
  std::mutex mutex_;
  std::vector<uint8_t> commands_;
};

/// The simulated NOR device's sectors: 8 KiB in the first and last 64 KiB
/// of the chip, 64 KiB between; in NAND mode uniform blocks.
class SimNorMap : public FakeLoaderMap {
 public:
  uint32_t GetSectorSize(uint32_t address) const override {
    if (nand) return FakeLoaderMap::GetSectorSize(address);
    if (address < base || address - base >= size) return anyAddress ? 0x10000 : 0;
    const uint32_t within = address - base;
    return within >= 0x10000 && within < size - 0x10000 ? 0x10000 : 0x2000;
  }
  uint32_t AlignToSector(uint32_t address) const override {
    if (nand) return address;
    const uint32_t s = GetSectorSize(address);
    return s ? address - (address - base) % s : address;
  }
  uint32_t base = 0x01000000;
  uint32_t size = 0x01000000;
  bool anyAddress = false;
};

Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 131 + seed) ^ (i >> 7));
  return b;
}

Bytes Sha1Of(const Bytes& b) {
  Bytes d(20);
  SHA1(b.data(), b.size(), d.data());
  return d;
}

std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

class LoaderSimTest : public ::testing::Test {
 protected:
  explicit LoaderSimTest(uint32_t speed = 1000) : fast(speed), scoped(&fast) {
    std::string error;
    EXPECT_EQ(sim::SimService::Create({}, &service, &error), kServiceOk) << error;
    managerFactory.reset(new ScopedDeviceManagerFactory([this](std::shared_ptr<DeviceManager>* m) {
      *m = service;
      return kServiceOk;
    }));
    authFactory.reset(new ScopedToolAuthClientFactory([this](std::shared_ptr<ToolAuthClient>* c) {
      *c = service->CreateToolAuthClient();
      return kServiceOk;
    }));
    driver.reset(CreateUSBDriver(&notifier));
    recorder.reset(new CommandRecorder(driver.get()));
    loader.reset(new BootImageInterface(recorder.get(), &map, &notifier, &features));
    features.mask = BootImageInterface::kFeatureMultiBlockErase;
  }
  ~LoaderSimTest() override {
    loader.reset();
    recorder.reset();
    driver.reset();
    authFactory.reset();
    managerFactory.reset();
    service.reset();
  }

  /// A device of `profile` running an uploaded loader, not yet handshaken.
  void StartLoader(const std::string& profile = "nor",
                   const std::function<void(sim::SimDeviceFile&)>& prepare = nullptr) {
    const Bytes image = Pattern(6000, 3);
    sim::ProfileOptions options;
    options.ramImageDigests = {Sha1Of(image)};
    sim::SimDeviceFile file;
    std::string error;
    ASSERT_TRUE(sim::MakeProfileDevice(profile, options, &file, &error)) << error;
    if (prepare) prepare(file);
    device = service->AddDevice(std::move(file), "");
    service->Flush();
    const std::wstring guid = Wide(device->Guid());
    ASSERT_EQ(driver->Open(L"GUID", guid.c_str(), guid.c_str()), 0);
    BootromInterface bootrom(driver.get(), &notifier);
    ASSERT_EQ(bootrom.ConnectToBootrom(20000, -1, false, 3), 0);
    RamImageView view;
    view.valid = true;
    view.base = device->Snapshot().ramBase;
    view.length = static_cast<uint32_t>(image.size());
    view.data = image.data();
    view.dataSize = image.size();
    ASSERT_EQ(bootrom.UploadRamImage(view, true), 0);
    driver->ExpectRamImageReset();
  }
  void Connect(const std::string& profile = "nor") {
    StartLoader(profile);
    ASSERT_EQ(loader->Handshake(1, false, false, log.File("device.log").c_str()), 0);
    recorder->Clear();
  }
  void Fault(const std::string& line) {
    std::string error;
    ASSERT_TRUE(device->AddFault(line, &error)) << error;
  }
  bool HistoryHas(const std::string& part) {
    for (auto& line : device->Snapshot().history)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  Bytes Flash(uint64_t offset, size_t n) {
    Bytes b(n);
    device->Snapshot().contents.Read(offset, b.data(), n);
    return b;
  }
  void SetFlash(uint64_t offset, const Bytes& bytes) {
    device->Modify([&](sim::SimDeviceFile& s) { s.contents.Write(offset, bytes.data(), bytes.size()); });
  }
  void MakeImage(FileImage* image, uint32_t address, const Bytes& bytes) {
    ASSERT_EQ(image->SetSize(bytes.size(), true), 0);
    ASSERT_EQ(image->WriteData(0, bytes.size(), bytes.data()), 0);
    ASSERT_EQ(image->SetNumRegions(1), 0);
    ASSERT_EQ(image->SetRegion(0, MemoryRegion(address, static_cast<uint32_t>(bytes.size()), false)), 0);
  }

  FastClock fast;
  ScopedClock scoped;
  test_support::TempDir log;
  std::shared_ptr<sim::SimService> service;
  std::unique_ptr<ScopedDeviceManagerFactory> managerFactory;
  std::unique_ptr<ScopedToolAuthClientFactory> authFactory;
  RecordingNotifier notifier;
  SimNorMap map;
  FakeFeatures features;
  std::unique_ptr<USBDriver> driver;
  std::unique_ptr<CommandRecorder> recorder;
  std::unique_ptr<BootImageInterface> loader;
  std::shared_ptr<sim::SimDevice> device;
};

TEST_F(LoaderSimTest, HandshakeReadsTheFlashDescription) {
  StartLoader();
  ASSERT_EQ(loader->Handshake(1, false, false, nullptr), 0);
  EXPECT_EQ(device->Mode(), sim::DeviceMode::kRamLoader);
  EXPECT_TRUE(HistoryHas("ram loader: handshake, word 0x0"));
  EXPECT_EQ(recorder->Commands(), (std::vector<uint8_t>{0xB0, 0xB1}));
  ASSERT_EQ(map.config.size(), 1504u);
  const Bytes& c = map.config;
  auto word = [&](size_t at) { return c[at] | (c[at + 1] << 8) | (c[at + 2] << 16) | (uint32_t(c[at + 3]) << 24); };
  EXPECT_EQ(word(0), 0u);                 // a chip
  EXPECT_NE(word(4), 0u);                 // its id
  EXPECT_EQ(word(8), 0x01000000u);        // base
  EXPECT_EQ(word(12), 0x01FFFFFFu);       // last address
  EXPECT_EQ(word(188), 0u);               // no second chip
}

TEST_F(LoaderSimTest, HandshakeWithFlashRegionsSpreadsTheCompactEntries) {
  features.mask |= BootImageInterface::kFeatureFlashRegionsInfo;
  StartLoader();
  ASSERT_EQ(loader->Handshake(1, false, false, nullptr), 0);
  EXPECT_EQ(recorder->Commands(), (std::vector<uint8_t>{0xB0, 0xB4}));
  const Bytes& c = map.config;
  EXPECT_EQ(c[8] | (c[9] << 8) | (c[10] << 16) | (c[11] << 24), 0x01000000);
}

TEST_F(LoaderSimTest, HeldDebugLogIsSavedBeforeTheHandshake) {
  const Bytes held = Pattern(5000, 9);
  StartLoader("nor", [&](sim::SimDeviceFile& s) { s.debugLog = held; });
  const std::string path = log.File("bessart.log");
  ASSERT_EQ(loader->Handshake(1, false, false, path.c_str()), 0);
  EXPECT_EQ(test_support::ReadFileBytes(path), held);
  EXPECT_TRUE(notifier.HasMessage("Bessart log received", 2));
  EXPECT_TRUE(device->Snapshot().debugLog.empty());
}

TEST_F(LoaderSimTest, EraseIsSkippedWhereTheSectorAlreadyHoldsTheBytes) {
  Connect();
  const Bytes bytes = Pattern(0x20000, 1);  // two 64 KiB sectors
  SetFlash(0x10000, bytes);
  FileImage image;
  MakeImage(&image, 0x01010000, bytes);
  ASSERT_EQ(loader->FlashProgram(&image, true, false), 0);
  EXPECT_EQ(recorder->Count(0xEE), 2u);
  EXPECT_EQ(recorder->Count(0xFD), 0u);
  EXPECT_EQ(recorder->Count(0xC0), 1u);
  EXPECT_TRUE(HistoryHas("0 erases, 2 unchanged, 0 data packets"));
  EXPECT_TRUE(notifier.HasMessage("CRC Passed. Not erasing/writing", 3));
}

TEST_F(LoaderSimTest, BlockWrittenAndCrcVerified) {
  Connect();
  Bytes bytes = Pattern(0x10000, 2);
  std::fill(bytes.end() - 0x100, bytes.end(), 0xFF);  // a blank tail is not sent
  SetFlash(0x30000, Bytes(0x10000, 0x00));             // old contents: must be erased first
  FileImage image;
  MakeImage(&image, 0x01030000, bytes);
  ASSERT_EQ(loader->FlashProgram(&image, true, false), 0);
  EXPECT_EQ(Flash(0x30000, bytes.size()), bytes);
  EXPECT_GE(recorder->Count(0xFD), 4u);  // 16 KiB packets at most
  uint32_t reg = 0;
  ASSERT_EQ(loader->CRCVerify(MemoryRegion(0x01030000, 0x10000, false), 0xFFFFFFFFu, &reg), 0);
  EXPECT_EQ(~reg, static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size()))));
  ASSERT_EQ(loader->ReadVerify(MemoryRegion(0x0103FF00, 0x100, false), 0xFF), 0);
  EXPECT_EQ(loader->ReadVerify(MemoryRegion(0x01030000, 0x100, false), 0xFF), 169);
}

TEST_F(LoaderSimTest, ResendRequestAndLogLinesBeforeTheReply) {
  Connect();
  Fault("resend cmd=0xBF");
  Fault("log burst=3 cmd=0xBF n=2");
  uint8_t dram[36] = {};
  ASSERT_EQ(loader->GetDRAMInfo(dram), 0);
  EXPECT_TRUE(notifier.HasMessage("Retry Requested, Re-Sending (1)...", 2));
  EXPECT_EQ(loader->GetResendCount(), 1u);
  EXPECT_EQ(recorder->Count(0xBF), 2u);
  for (int i = 1; i <= 3; ++i)
    EXPECT_TRUE(notifier.HasMessage("RAMIMAGE: sim loader log line " + std::to_string(i) + "\n", 6)) << i;
}

TEST_F(LoaderSimTest, UnexpectedFrameSixTimesGives14) {
  Connect();
  Fault("wrong_code count=0 cmd=0xBF");
  uint8_t dram[36];
  EXPECT_EQ(loader->GetDRAMInfo(dram), 14);
  EXPECT_EQ(recorder->Count(0xBF), 6u);
  EXPECT_TRUE(notifier.HasMessage("GET_DRAM_INFO failed - timeout", 1));
}

struct SimReplyCase {
  const char* name;
  const char* fault;
  ResultCode result;
  size_t sends;
  const char* message;
};

class LoaderSimReplyTest : public LoaderSimTest, public ::testing::WithParamInterface<SimReplyCase> {};

TEST_P(LoaderSimReplyTest, FailureReplyMapsToItsCode) {
  Connect();
  Fault(GetParam().fault);
  uint8_t dram[36];
  EXPECT_EQ(loader->GetDRAMInfo(dram), GetParam().result);
  EXPECT_EQ(recorder->Count(0xBF), GetParam().sends);
  EXPECT_TRUE(notifier.AnyMessageContains(GetParam().message)) << GetParam().message;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LoaderSimReplyTest,
    ::testing::Values(SimReplyCase{"NotSupported", "nak status=4 cmd=0xBF", 32, 1, "Command is not supported on this device"},
                      SimReplyCase{"FlashFailure", "nak status=19 cmd=0xBF", 142, 1,
                                   "Command failed due to flash operation failure"},
                      SimReplyCase{"OtherNak", "nak status=7 count=0 cmd=0xBF", 14, 6, "Command failed: 7"},
                      SimReplyCase{"OneBadCrc", "corrupt_crc cmd=0xBF", 0, 2, "CRC error on host"},
                      SimReplyCase{"EveryCrcBad", "corrupt_crc count=0 cmd=0xBF", 14, 6, "CRC error on host"},
                      SimReplyCase{"BadLength", "corrupt_length cmd=0xBF", 0, 2, "Actual 0x2F"},
                      SimReplyCase{"LostReply", "drop cmd=0xBF", 15, 1, "Command failed due to timeout"}),
    [](const ::testing::TestParamInfo<SimReplyCase>& info) { return std::string(info.param.name); });

TEST_F(LoaderSimTest, FlashRefusalsMapToTheirCodes) {
  Connect();
  device->Modify([](sim::SimDeviceFile& s) { s.loader["write_protect"] = "0x40000-0x4FFFF"; });
  FileImage image;
  MakeImage(&image, 0x01040000, Pattern(0x1000, 4));
  EXPECT_EQ(loader->FlashProgram(&image, false, false), 141);
  EXPECT_TRUE(notifier.HasMessage("Failure: The flash region specified is write protected.", 1));
  map.anyAddress = true;  // the host does not know where the flash ends
  EXPECT_EQ(loader->EraseRegion(MemoryRegion(0x03000000, 0x10000, false), 0x10000, 0), 4);
  EXPECT_TRUE(notifier.HasMessage("The flash region specified is out of range.  Check Address and length", 1));
  uint32_t reg = 0;
  EXPECT_EQ(loader->CRCVerify(MemoryRegion(0x03000000, 0x100, false), 0xFFFFFFFFu, &reg), 4);
}

TEST_F(LoaderSimTest, NandBlocksWrittenByIndexAndCrcVerified) {
  map.nand = true;
  map.sectorSize = 0x20000;
  Connect("nand");
  Bytes bytes = Pattern(0x40000, 5);  // two blocks
  FileImage image;
  ASSERT_EQ(image.SetSize(bytes.size(), true), 0);
  ASSERT_EQ(image.WriteData(0, bytes.size(), bytes.data()), 0);
  image.SetUnitSize(0x20000);
  ASSERT_EQ(image.SetNumRegions(1), 0);
  ASSERT_EQ(image.SetRegion(0, MemoryRegion(100, 2, true)), 0);
  ASSERT_EQ(loader->FlashProgram(&image, false, false), 0);
  EXPECT_EQ(Flash(100ull * 0x20000, bytes.size()), bytes);
  EXPECT_EQ(recorder->Count(0xEE), 2u);
  uint32_t reg = 0;
  ASSERT_EQ(loader->CRCVerify(MemoryRegion(100, 2, true), 0xFFFFFFFFu, &reg), 0);
  EXPECT_EQ(~reg, static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size()))));
}

TEST_F(LoaderSimTest, ExitRestartsTheDevice) {
  Connect();
  EXPECT_EQ(loader->Exit(), 0);
  EXPECT_EQ(recorder->Commands(), std::vector<uint8_t>{0xEF});
  service->Flush();
  EXPECT_TRUE(HistoryHas("ram loader: exit requested"));
}

}  // namespace
}  // namespace VTX_PXK
