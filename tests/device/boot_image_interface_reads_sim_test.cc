// End to end: reads, dumps, the container load and the block programmer
// through the real USB transport against the simulated device.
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
class ReadsCommandRecorder : public Transport {
 public:
  explicit ReadsCommandRecorder(Transport* inner) : Transport(inner->GetKind()), inner_(inner) {}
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
class ReadsSimNorMap : public FakeLoaderMap {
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

/// Protocol time runs 50 times faster than real time: fast, yet the loader's
/// 1-second handshake wait stays long enough on a loaded machine.
class ReadsSimTest : public ::testing::Test {
 protected:
  explicit ReadsSimTest(uint32_t speed = 50) : fast(speed), scoped(&fast) {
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
    recorder.reset(new ReadsCommandRecorder(driver.get()));
    loader.reset(new BootImageInterface(recorder.get(), &map, &notifier, &features));
    features.mask = BootImageInterface::kFeatureMultiBlockErase;
  }
  ~ReadsSimTest() override {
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
  ReadsSimNorMap map;
  FakeFeatures features;
  std::unique_ptr<USBDriver> driver;
  std::unique_ptr<ReadsCommandRecorder> recorder;
  std::unique_ptr<BootImageInterface> loader;
  std::shared_ptr<sim::SimDevice> device;
};
TEST_F(ReadsSimTest, FlashReadReturnsTheKnownPattern) {
  Connect();
  const Bytes bytes = Pattern(0x9000, 7);
  SetFlash(0x20000, bytes);
  FileImage image;
  MakeImage(&image, 0x01020000, Bytes(bytes.size(), 0));
  ASSERT_EQ(loader->DumpFlash(&image, false, 0), 0);
  EXPECT_EQ(Bytes(image.GetData(), image.GetData() + image.GetSize()), bytes);
  EXPECT_GE(recorder->Count(0xDD), 2u);
}

TEST_F(ReadsSimTest, SectorReadKeepsTheMarkedSectors) {
  Connect();
  // Three 64 KiB sectors, the middle one without the file-system marker.
  Bytes expected;
  for (int s = 0; s < 3; ++s) {
    Bytes sector = Pattern(0x10000, 20 + s);
    const uint32_t marker = s == 1 ? 0x01020304u : 0xDA7ABA5Eu;
    for (int i = 0; i < 4; ++i) sector[i] = static_cast<uint8_t>(marker >> (8 * i));
    SetFlash(0x40000 + s * 0x10000, sector);
    if (s != 1) expected.insert(expected.end(), sector.begin(), sector.end());
  }
  FileImage image;
  MakeImage(&image, 0x01040000, Bytes(0x30000, 0));
  ASSERT_EQ(loader->DumpSectors(&image), 0);
  EXPECT_EQ(image.GetSize(), 0x20000u);
  EXPECT_EQ(Bytes(image.GetData(), image.GetData() + image.GetSize()), expected);
}

TEST_F(ReadsSimTest, EncryptedDumpContainerHoldsTheSessionAndTheKey) {
  Connect();
  SetFlash(0x50000, Pattern(0x8000, 4));
  FileImage image;
  image.SetEncrypted(true);
  MakeImage(&image, 0x01050000, Bytes(0x8000, 0));
  ASSERT_EQ(loader->DumpFlash(&image, false, 0), 0);
  EXPECT_TRUE(HistoryHas("dump session key handed over"));
  const std::string path = log.File("fs.cdump");
  ASSERT_EQ(image.SaveFile(path.c_str(), false), 0);
  const Bytes c = test_support::ReadFileBytes(path);
  auto be = [&](size_t at) {
    return (uint32_t(c[at]) << 24) | (uint32_t(c[at + 1]) << 16) | (uint32_t(c[at + 2]) << 8) | c[at + 3];
  };
  ASSERT_GE(c.size(), 20u);
  EXPECT_EQ(std::string(c.begin(), c.begin() + 4), "FORM");
  EXPECT_EQ(be(4), c.size() - 8);
  EXPECT_EQ(std::string(c.begin() + 8, c.begin() + 16), "VXDMEDMP");
  // The session's start record, the flash bytes and the closing record.
  const uint32_t dump = be(16);
  EXPECT_EQ(dump, 16u + 0x8000u + 10u);
  const size_t key = 20 + dump + dump % 2;
  ASSERT_GE(c.size(), key + 8);
  EXPECT_EQ(std::string(c.begin() + key, c.begin() + key + 4), "EKEY");
  EXPECT_EQ(be(key + 4), 16u);
  // The bytes are not sent in the clear.
  const Bytes plain = Pattern(0x8000, 4);
  EXPECT_EQ(std::search(c.begin(), c.end(), plain.begin(), plain.begin() + 64), c.end());
}

/// A version-1 container of one chunk of `blocks` blocks of `blockSize` at
/// `startBlock`, written from the layout rules.
Bytes V1Container(uint32_t startBlock, uint32_t blocks, uint32_t blockSize, const Bytes& data) {
  Bytes c;
  auto word = [&](uint32_t w) { LoaderPackets::Append(&c, w); };
  const uint32_t headers = 32 + 40 + 8;
  word(0x7465736Bu);
  word(0x00010000u);
  word(0);
  word(1);
  word(headers);
  word(0);
  word(0);
  word(0);
  word(0x74657371u);
  word(1);
  word(0);
  word(1);
  word(blockSize);
  for (int i = 0; i < 5; ++i) word(0);
  word(startBlock);
  word(blocks);
  c.insert(c.end(), data.begin(), data.end());
  return c;
}

class ViewOfContainer : public LoaderContainer {
 public:
  const char* GetFileName() const override { return path.c_str(); }
  uint64_t GetPayloadOffset() const override { return 0; }
  uint64_t GetPayloadSize() const override { return size; }
  uint32_t GetTargetPartition() const override { return 0; }
  const uint8_t* GetSignatureTrailer(uint32_t* length) const override {
    *length = static_cast<uint32_t>(trailer.size());
    return trailer.empty() ? nullptr : trailer.data();
  }
  std::string path;
  uint64_t size = 0;
  Bytes trailer;
};

TEST_F(ReadsSimTest, ContainerLoadWritesItsRuns) {
  map.nand = true;
  map.sectorSize = 0x20000;
  Connect("nand");
  const Bytes data = Pattern(0x40000, 8);
  const Bytes container = V1Container(50, 2, 0x20000, data);
  ViewOfContainer view;
  view.path = log.File("c.tesk");
  test_support::WriteFileBytes(view.path, container);
  view.size = container.size();
  ASSERT_EQ(loader->LoadTESK(&view, false), 0);
  EXPECT_TRUE(HistoryHas("container loaded into partition 0"));
  EXPECT_EQ(Flash(50ull * 0x20000, data.size()), data);
  EXPECT_EQ(recorder->Count(0xF9), 0u);
  EXPECT_EQ(recorder->Count(0xC0), 1u);
}

TEST_F(ReadsSimTest, FileProgrammedWithCrcChecksAndAWrongStoreDetected) {
  map.nand = true;
  map.sectorSize = 0x20000;
  Connect("nand");
  const Bytes file = Pattern(0x50000, 9);  // two and a half blocks
  const std::string path = log.File("fs.bin");
  test_support::WriteFileBytes(path, file);
  ASSERT_EQ(loader->ProgramFlashFromFile(path.c_str(), 60, 0, 0, true), 0);
  Bytes expected = file;
  expected.resize(0x60000, 0xFF);
  EXPECT_EQ(Flash(60ull * 0x20000, expected.size()), expected);
  EXPECT_EQ(recorder->Count(0xDC), 3u);

  Fault("store_wrong cmd=0xFD n=3");
  EXPECT_EQ(loader->ProgramFlashFromFile(path.c_str(), 80, 0, 0, true), 50);
  EXPECT_TRUE(notifier.AnyMessageContains("Flash CRC verification failed at block 8"));
}

}  // namespace
}  // namespace VTX_PXK
