// End to end over the simulator: the loader operations that move flash data,
// through the real USB transport and loader engine, against a simulated eMMC
// device with the USB 2.0 high-speed link model. The simulator answers at
// once (its clock is modelled, not slept), so the real time measures the
// host and the simulator at zero latency while the modelled time gives the
// link efficiency, exact and repeatable on a loaded machine. Counters:
//   model_efficiency     T_min / T_run: T_min = N/B + ceil(N/P)*L + D, T_run
//                        the modelled time of the operation's exchanges
//   host_cpu_ms_per_mib  CPU of every thread but the simulator's, per MiB, less
//                        the simulator's own work on the host's thread
//   wire_bytes_per_byte  wire bytes both ways per flash byte
//   round_trips_per_mib  exchanges per MiB
//   sim_cpu_ms_per_mib   the simulator's own CPU per MiB (its thread and its
//                        answers on the host's thread): under 1 it moves more
//                        than 1 GB/s of flash data
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/file_image.h"
#include "device/boot_image_framing.h"
#include "device/boot_image_interface.h"
#include "device/bootrom_interface.h"
#include "device/usb_driver.h"
#include "platform/clock.h"
#include "platform/device_manager.h"
#include "platform/temp_file.h"
#include "platform/tool_auth.h"
#include "sim/link_model.h"
#include "sim/sim_profiles.h"
#include "sim/sim_service.h"
#include "tests/device/loader_script.h"
#include "tests/device/recording_notifier.h"

namespace {

using namespace VTX_PXK;

constexpr uint64_t kFlashBytes = 64ull << 20;  // 67,108,864
constexpr int kEmmc = 2;                        // flash kind index of the link model

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    for (size_t j = 0; j < 8 && i + j < n; ++j) b[i + j] = static_cast<uint8_t>(x >> (8 * j));
  }
  return b;
}

/// A simulated eMMC device running an uploaded loader, handshaken, with a
/// link model, behind the real transport. One per benchmark run.
class SimLoaderRig {
 public:
  explicit SimLoaderRig(const sim::LinkModel& model) : model_(model), fast_(20), scoped_(&fast_) {
    std::string error;
    if (sim::SimService::Create({}, &service_, &error) != kServiceOk) {
      Fail(error);
      return;
    }
    managers_.reset(new ScopedDeviceManagerFactory([this](std::shared_ptr<DeviceManager>* m) {
      *m = service_;
      return kServiceOk;
    }));
    auths_.reset(new ScopedToolAuthClientFactory([this](std::shared_ptr<ToolAuthClient>* c) {
      *c = service_->CreateToolAuthClient();
      return kServiceOk;
    }));
    const std::vector<uint8_t> image = Pattern(6000, 3);
    std::vector<uint8_t> digest(20);
    SHA1(image.data(), image.size(), digest.data());
    sim::ProfileOptions options;
    options.ramImageDigests = {digest};
    sim::SimDeviceFile file;
    if (!sim::MakeProfileDevice("emmc", options, &file, &error)) {
      Fail(error);
      return;
    }
    file.link = model.Format();
    sectorSize_ = file.flash.eraseUnit;
    device_ = service_->AddDevice(std::move(file), "");
    service_->Flush();
    driver_.reset(CreateUSBDriver(&notifier_));
    map_.nand = true;
    map_.sectorSize = sectorSize_;
    loader_.reset(new BootImageInterface(driver_.get(), &map_, &notifier_, &features_));
    features_.mask = BootImageInterface::kFeatureMultiBlockErase;
    const std::string guid = device_->Guid();
    const std::wstring wide(guid.begin(), guid.end());
    if (driver_->Open(L"GUID", wide.c_str(), wide.c_str()) != 0) {
      Fail("open failed");
      return;
    }
    BootromInterface bootrom(driver_.get(), &notifier_);
    if (bootrom.ConnectToBootrom(20000, -1, false, 3) != 0) {
      Fail("bootrom connect failed");
      return;
    }
    RamImageView view;
    view.valid = true;
    view.base = device_->Snapshot().ramBase;
    view.length = static_cast<uint32_t>(image.size());
    view.data = image.data();
    view.dataSize = image.size();
    if (bootrom.UploadRamImage(view, true) != 0) {
      Fail("upload failed");
      return;
    }
    driver_->ExpectRamImageReset();
    logPath_ = GetTempDirectory() + "/pxk-bench-device-" + std::to_string(getpid()) + ".log";
    if (loader_->Handshake(1, false, false, logPath_.c_str()) != 0) {
      Fail("handshake failed");
      return;
    }
    const uint32_t packet = driver_->GetMaxPacketSize();
    payload_ = packet > 16 ? std::min<uint32_t>(packet - 16, BootImageFraming::kMaxPayload) : 0;
    ok_ = payload_ > 0;
  }
  ~SimLoaderRig() {
    loader_.reset();
    driver_.reset();
    auths_.reset();
    managers_.reset();
    service_.reset();
    if (!logPath_.empty()) unlink(logPath_.c_str());
  }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  BootImageInterface& loader() { return *loader_; }
  sim::SimDevice& device() { return *device_; }
  uint32_t sectorSize() const { return sectorSize_; }

  /// Measures `operation` (moving `flashBytes`, with `deviceSeconds` of flash
  /// work in T_min) into the counters and the iteration's time; false when
  /// it failed.
  template <typename Operation>
  bool Measure(benchmark::State& state, uint64_t flashBytes, double deviceSeconds, Operation operation) {
    const sim::LinkTotals before = device_->LinkCounters();
    const double serviceBefore = service_->ServiceThreadCpuSeconds();
    const double cpuBefore = ProcessCpuSeconds() - serviceBefore;
    const auto start = std::chrono::steady_clock::now();
    if (!operation()) return false;
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    const sim::LinkTotals run = device_->LinkCounters().Since(before);
    // The simulator's answers run inside WritePacket on the host's thread:
    // that CPU is the simulator's, not the host's.
    const double service = service_->ServiceThreadCpuSeconds() - serviceBefore;
    const double onHost = static_cast<double>(run.simCpuOnHostNs) * 1e-9;
    const double cpu = ProcessCpuSeconds() - service_->ServiceThreadCpuSeconds() - cpuBefore - onHost;
    simCpuSum_ += service + onHost;
    const double n = static_cast<double>(flashBytes), mib = n / (1 << 20);
    const double tMin = n / model_.bandwidth + std::ceil(n / payload_) * model_.latencyUs * 1e-6 + deviceSeconds;
    const double tRun = sim::ModelledSeconds(model_, kEmmc, run);
    cpuSum_ += cpu;
    efficiency_ = tRun > 0 ? tMin / tRun : 0;
    wirePerByte_ = static_cast<double>(run.WireBytes()) / n;
    tripsPerMib_ = static_cast<double>(run.exchanges) / mib;
    modelledSeconds_ = tRun;
    mib_ = mib;
    return true;
  }
  void Report(benchmark::State& state, uint64_t flashBytes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * flashBytes));
    state.counters["model_efficiency"] = efficiency_;
    state.counters["host_cpu_ms_per_mib"] = cpuSum_ * 1000 / (mib_ * static_cast<double>(state.iterations()));
    state.counters["wire_bytes_per_byte"] = wirePerByte_;
    state.counters["round_trips_per_mib"] = tripsPerMib_;
    state.counters["modelled_s"] = modelledSeconds_;
    state.counters["sim_cpu_ms_per_mib"] = simCpuSum_ * 1000 / (mib_ * static_cast<double>(state.iterations()));
  }

 private:
  void Fail(const std::string& why) { error_ = why; }

  sim::LinkModel model_;
  FastClock fast_;
  ScopedClock scoped_;
  std::shared_ptr<sim::SimService> service_;
  std::unique_ptr<ScopedDeviceManagerFactory> managers_;
  std::unique_ptr<ScopedToolAuthClientFactory> auths_;
  RecordingNotifier notifier_;
  FakeLoaderMap map_;
  FakeFeatures features_;
  std::unique_ptr<USBDriver> driver_;
  std::unique_ptr<BootImageInterface> loader_;
  std::shared_ptr<sim::SimDevice> device_;
  std::string logPath_;
  uint32_t sectorSize_ = 0;
  uint32_t payload_ = 0;
  bool ok_ = false;
  std::string error_;
  double cpuSum_ = 0, simCpuSum_ = 0, efficiency_ = 0, wirePerByte_ = 0, tripsPerMib_ = 0, modelledSeconds_ = 0, mib_ = 1;
};

// DumpFlash of 64 MiB (128 sectors of 512 KiB): the engine operation the
// READ road will use. T_min has no device time.
void BM_SimDumpFlash(benchmark::State& state) {
  const sim::LinkModel model = sim::LinkModel::Usb2HighSpeed();
  SimLoaderRig rig(model);
  if (!rig.ok()) return state.SkipWithError(rig.error().c_str());
  const std::vector<uint8_t> data = Pattern(kFlashBytes, 11);
  rig.device().Modify([&](sim::SimDeviceFile& s) { s.contents.Write(0, data.data(), data.size()); });
  const uint32_t sectors = static_cast<uint32_t>(kFlashBytes / rig.sectorSize());
  // The destination is made once: the operation fills it, every time anew.
  FileImage image;
  if (image.SetSize(kFlashBytes, true) != 0 || image.SetNumRegions(1) != 0 ||
      image.SetRegion(0, MemoryRegion(0, sectors, true)) != 0)
    return state.SkipWithError("image setup failed");
  for (auto _ : state) {
    if (!rig.Measure(state, kFlashBytes, 0, [&] { return rig.loader().DumpFlash(&image, false, 0) == 0; }))
      return state.SkipWithError("DumpFlash failed");
  }
  rig.Report(state, kFlashBytes);
}
BENCHMARK(BM_SimDumpFlash)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// ProgramFlashFromFile of a 64 MiB file onto erased flash, without the CRC
// checks: T_min's device time is erasing the sectors plus programming them.
void BM_SimProgramFlashFromFile(benchmark::State& state) {
  const sim::LinkModel model = sim::LinkModel::Usb2HighSpeed();
  SimLoaderRig rig(model);
  if (!rig.ok()) return state.SkipWithError(rig.error().c_str());
  const std::string path = GetTempDirectory() + "/pxk-bench-program-" + std::to_string(getpid()) + ".bin";
  {
    const std::vector<uint8_t> data = Pattern(kFlashBytes, 12);
    FILE* f = fopen(path.c_str(), "wb");
    const bool written = f != nullptr && fwrite(data.data(), 1, data.size(), f) == data.size();
    if (f != nullptr) fclose(f);
    if (!written) return state.SkipWithError("cannot write the input file");
  }
  const sim::FlashRates& rates = model.rates[kEmmc];
  const double device = static_cast<double>(kFlashBytes) / rates.erase + static_cast<double>(kFlashBytes) / rates.program;
  for (auto _ : state) {
    rig.device().Modify([](sim::SimDeviceFile& s) { s.contents.Erase(0, kFlashBytes); });
    if (!rig.Measure(state, kFlashBytes, device,
                     [&] { return rig.loader().ProgramFlashFromFile(path.c_str(), 0, 0, 0, false) == 0; }))
      return state.SkipWithError("ProgramFlashFromFile failed");
  }
  rig.Report(state, kFlashBytes);
  unlink(path.c_str());
}
BENCHMARK(BM_SimProgramFlashFromFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace
