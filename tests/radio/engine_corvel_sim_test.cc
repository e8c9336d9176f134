// The engine creating, driving and aborting the Corvel driver over the real
// USB transport against a simulated device with a secondary processor: the
// loader's tunnel, and the secondary processor's own loader (image type 8).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "core/file_image.h"
#include "core/memory_region.h"
#include "device/corvel.h"
#include "device/engine_fixture.h"
#include "fixtures/corvel_file_fixtures.h"
#include "radio/corvel_factory.h"
#include "radio/corvel_file_image.h"
#include "sim/corvel_radio.h"

namespace VTX_PXK {
namespace {

class EngineCorvelTest : public EngineSimTest {
 protected:
  EngineCorvelTest() { InstallRadioCorvelFactory(); }
  ~EngineCorvelTest() override {
    engine.reset();
    SetCorvelFactory(nullptr);
  }
  size_t HistoryCount(const std::string& part) {
    size_t n = 0;
    for (auto& line : device->Snapshot().history) n += line.find(part) != std::string::npos;
    return n;
  }
  // The driver of a new device of `profile`, connected to its radio through
  // the loader's tunnel; null when any step fails.
  Corvel* ConnectedThroughTheTunnel(const char* profile) {
    AddDevice(profile);
    const ResultCode loader =
        engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck);
    EXPECT_EQ(0, loader);
    Corvel* corvel = engine->GetCorvel();
    if (loader != 0 || corvel == nullptr) return nullptr;
    const ResultCode radio = corvel->Connect(10000, 14000, 19200, true);
    EXPECT_EQ(0, radio);
    return radio == 0 ? corvel : nullptr;
  }
  // An engine that asks the library for the secondary processor's own
  // loader, as LOAD does on a device whose flash loader has no tunnel.
  void UseRadioLoaderEngine() { engine.reset(new PXK_Imp(driver.get(), &notifier, 8, nullptr, 0)); }
  bool Noted(int level, const std::string& text) const {
    for (auto& m : notifier.Messages())
      if (m.first == level && m.second.find(text) != std::string::npos) return true;
    return false;
  }
  static std::unique_ptr<FileImage> RangeImage(uint32_t start, const std::vector<uint8_t>& bytes) {
    std::unique_ptr<FileImage> image(new FileImage());
    EXPECT_EQ(image->SetNumRegions(1), 0);
    EXPECT_EQ(image->SetSize(bytes.size(), DataStorage::kAllocate), 0);
    EXPECT_EQ(image->SetRegion(0, MemoryRegion(start, static_cast<uint32_t>(bytes.size()), false)), 0);
    EXPECT_EQ(image->WriteData(0, bytes.size(), bytes.data()), 0);
    return image;
  }
};

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 13 + (i >> 8));
  return b;
}

TEST_F(EngineCorvelTest, TheLoaderWithTheTunnelGetsADriverThatReachesTheRadio) {
  Corvel* corvel = ConnectedThroughTheTunnel("corvel-fennet");
  ASSERT_NE(nullptr, corvel);
  EXPECT_EQ(0, corvel->PrintInfo());
  EXPECT_NE(std::string::npos, Printed().find("Corvel Grelling version      : G03.02.01\n"));
  EXPECT_GE(HistoryCount("corvel: tunnel opened"), 1u);
  // The digest probe of a load: a connect without start, then the digest.
  uint8_t digest[kCorvelDigestSize];
  ASSERT_EQ(0, corvel->Connect(10000, 14000, 19200, false));
  EXPECT_EQ(0, corvel->GetDigest(digest));
}

// The whole-flash erase through the loader's tunnel sends the same 131
// sector erases on a 4 MiB radio as on an 8 MiB one; the radio answers for
// the 64 sectors its chip lacks and the erase succeeds.
TEST_F(EngineCorvelTest, TheWholeFlashEraseOfAFourMiBRadioAsksForEightMiB) {
  Corvel* corvel = ConnectedThroughTheTunnel("corvel-ostrel");
  ASSERT_NE(nullptr, corvel);
  ASSERT_EQ(0, corvel->EraseFlash());
  EXPECT_EQ(67u, HistoryCount("erased sector"));
  EXPECT_EQ(64u, HistoryCount("past the chip's end"));
  EXPECT_EQ(1u, HistoryCount("erase of sector 134 past the chip's end"));
}

TEST_F(EngineCorvelTest, NoDriverWithoutTheFactoryOrWithoutTheTunnel) {
  AddDevice("nor");
  ASSERT_EQ(0, engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck));
  EXPECT_EQ(nullptr, engine->GetCorvel());
  SetCorvelFactory(nullptr);
  AddDevice("corvel-pellam");
  ASSERT_EQ(0, engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck));
  EXPECT_EQ(nullptr, engine->GetCorvel());
}

TEST_F(EngineCorvelTest, TheRadiosOwnLoaderGetsADriverOnTheMainTransportForEveryOperation) {
  AddDevice("corvel-type8");
  UseRadioLoaderEngine();
  ASSERT_EQ(0, engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck));
  Corvel* corvel = engine->GetCorvel();
  ASSERT_NE(nullptr, corvel);
  ASSERT_EQ(0, corvel->Connect(10000, 14000, 19200, true));
  EXPECT_EQ(0, corvel->PrintInfo());
  EXPECT_NE(std::string::npos, Printed().find("Corvel Grelling version      : G03.02.01\n"));

  // Erase, write and read back a range.
  const std::vector<uint8_t> bytes = Pattern(2048, 3);
  ASSERT_EQ(0, corvel->EraseRegion(MemoryRegion(0x20000, 0x10000, false), 0x10000, 0));
  std::unique_ptr<FileImage> written = RangeImage(0x20000, bytes);
  ASSERT_EQ(0, corvel->WriteFlash(written.get(), 2048, 0));
  std::unique_ptr<FileImage> read = RangeImage(0x20000, std::vector<uint8_t>(2048, 0));
  ASSERT_EQ(0, corvel->ReadFlash(read.get()));
  EXPECT_EQ(bytes, std::vector<uint8_t>(read->GetData(), read->GetData() + 2048));

  // A flash file loads.
  CorvelFileImage file;
  const CorvelFileFixture fixture = CorvelFileFixture()
                                        .Configuration({0x7C0E0005u}, {{0x10000, 0x100000, 1}}, 2)
                                        .Data(0x10000, Pattern(1024, 9))
                                        .End();
  ASSERT_EQ(0, file.LoadFromMemory(fixture.bytes().data(), fixture.size()));
  ASSERT_EQ(0, corvel->Load(&file, CorvelLoad::kIfChanged));
  EXPECT_EQ(1u, HistoryCount("programmed 0x400 bytes at 0x010000"));
  EXPECT_EQ(1u, HistoryCount("loader flag cleared"));

  // The radio's loader keeps no action log: its entries are left out with
  // a note, and no flash-loader channel is ever opened while it runs.
  EXPECT_TRUE(Noted(2, "The action-log entry \"CVL\" is left out: the running loader keeps no action log."));
  EXPECT_EQ(0u, HistoryCount("channel 1 opened"));
  EXPECT_GE(HistoryCount("channel 3 opened in ramloader mode"), 1u);
}

// Image type 8 without a tunnel: the bootrom connect and the upload, a
// driver on the main transport, and 0 in state LoaderStarted: no handshake.
TEST_F(EngineCorvelTest, TheRadiosOwnLoaderEndsTheConnectStarted) {
  AddDevice("corvel-type8");
  UseRadioLoaderEngine();
  ASSERT_EQ(0, engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck));
  EXPECT_EQ(8u, engine->GetHardwareSpecifics().GetSelectedImageType());
  EXPECT_FALSE(engine->GetHardwareSpecifics().HasCorvelTunnel());
  EXPECT_EQ(LoaderStarted, engine->GetState());
  EXPECT_NE(nullptr, engine->GetCorvel());
  EXPECT_EQ(0u, HistoryCount("channel 1 opened")) << "no loader handshake";
  // Operations that need the flash loader are refused.
  EXPECT_EQ(6, engine->ReadDeviceState(DeviceOSMetrics::kRead));
}

TEST_F(EngineCorvelTest, ADeviceWithoutARadioLoaderRowFallsBackToItsFlashLoader) {
  // The request for the radio's own loader finds no row of that type for a
  // plain NOR model and takes the default order: no driver without a tunnel.
  AddDevice("nor");
  UseRadioLoaderEngine();
  ASSERT_EQ(0, engine->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck));
  EXPECT_EQ(nullptr, engine->GetCorvel());
}

}  // namespace
}  // namespace VTX_PXK
