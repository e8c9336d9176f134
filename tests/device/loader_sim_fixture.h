#pragma once
// Test fixture: a RAM-loader client over the real USB transport, talking to
// a simulated device whose loader was uploaded through the bootrom.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <zlib.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "core/file_image.h"
#include "core/result_code.h"
#include "device/boot_image_interface.h"
#include "device/bootrom_interface.h"
#include "device/usb_driver.h"
#include "loader_script.h"
#include "platform/clock.h"
#include "platform/tool_auth.h"
#include "sim/sim_profiles.h"
#include "sim/sim_service.h"
#include "sim_service_binding.h"
#include "support/recording_notifier.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"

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
  ResultCode DrainInput(DrainWait wait, int32_t ignored, uint32_t timeoutMs) override {
    return inner_->DrainInput(wait, ignored, timeoutMs);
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
  explicit LoaderSimTest(uint32_t speed = 10) : fast(VirtualClock::Geared{speed}), scoped(&fast), speed_(speed) {
    binding.reset(new SimServiceBinding(&service));
    driver.reset(CreateUSBDriver(&notifier));
    recorder.reset(new CommandRecorder(driver.get()));
    loader.reset(new BootImageInterface(recorder.get(), &map, &notifier, &features));
    features.mask = BootImageInterface::kFeatureMultiBlockErase;
  }
  ~LoaderSimTest() override {
    loader.reset();
    recorder.reset();
    driver.reset();
    binding.reset();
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
    ASSERT_EQ(driver->Open(L"GUID", guid.c_str(), guid.c_str()), kSuccess);
    BootromInterface bootrom(driver.get(), &notifier);
    ASSERT_EQ(bootrom.ConnectToBootrom(20000, -1, false, 3), kSuccess);
    RamImageView view;
    view.valid = true;
    view.base = device->Snapshot().ramBase;
    view.length = static_cast<uint32_t>(image.size());
    view.data = image.data();
    view.dataSize = image.size();
    ASSERT_EQ(bootrom.UploadRamImage(view, true), kSuccess);
    driver->ExpectRamImageReset();
  }
  /// A device of `profile` with its loader handshaken. The connection's
  /// replies race their time-outs on the service thread, so they are waited
  /// for in wall time whatever the test's gear: a geared second-long wait is
  /// a tenth of a second or less, which a loaded machine can eat.
  void Connect(const std::string& profile = "nor") {
    fast.SetGear(1);
    StartLoader(profile);
    ASSERT_EQ(loader->Handshake(1, LoaderImageFormat::kPlain, ExtraHandshake::kSend, log.File("device.log").c_str()),
              kSuccess);
    fast.SetGear(speed_);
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
    ASSERT_EQ(image->SetSize(bytes.size(), DataStorage::kAllocate), kSuccess);
    ASSERT_EQ(image->WriteData(0, bytes.size(), bytes.data()), kSuccess);
    ASSERT_EQ(image->SetNumRegions(1), kSuccess);
    ASSERT_EQ(image->SetRegion(0, MemoryRegion(address, static_cast<uint32_t>(bytes.size()), false)), kSuccess);
  }

  VirtualClock fast;
  ScopedClock scoped;
  const uint32_t speed_;  ///< the test's gear, outside the connection
  test_support::TempDir log;
  std::shared_ptr<sim::SimService> service;
  std::unique_ptr<SimServiceBinding> binding;
  RecordingNotifier notifier{&sim::SimService::DeliveringDeviceEvent};
  SimNorMap map;
  FakeFeatures features;
  std::unique_ptr<USBDriver> driver;
  std::unique_ptr<CommandRecorder> recorder;
  std::unique_ptr<BootImageInterface> loader;
  std::shared_ptr<sim::SimDevice> device;
};

/// Protocol time runs at 10 times real time: at 50 times, a loaded machine
/// (sanitizers, every core busy) ate the ~20 ms of real time the RAM image
/// upload's waits left, and the upload failed.
class TenfoldLoaderSimTest : public LoaderSimTest {
 protected:
  TenfoldLoaderSimTest() : LoaderSimTest(10) {}
};

}  // namespace
}  // namespace VTX_PXK
