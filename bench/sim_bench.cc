// End to end over the simulator: the loader operations that move flash data,
// through the real USB transport and loader engine, against a simulated eMMC
// device with the USB 2.0 high-speed link model. The simulator answers at
// once (its clock is modelled, not slept), so the real time measures the
// host and the simulator at zero latency while the modelled time gives the
// link efficiency, exact and repeatable on a loaded machine. Counters:
//   model_efficiency     T_min / T_run: T_min = N/B + ceil(N/P)*L + D, T_run
//                        the modelled time of the operation's exchanges
//   host_cpu_ms_per_mib  the host's CPU per MiB: the CPU clock of the thread
//                        that runs the operation (the engine and transport
//                        have no threads of their own), less the simulator's
//                        windows on it
//   wire_bytes_per_byte  wire bytes both ways per flash byte
//   round_trips_per_mib  exchanges per MiB
//   sim_cpu_ms_per_mib   the simulator's own CPU per MiB (its thread and its
//                        answers on the host's thread): under 1 it moves more
//                        than 1 GB/s of flash data. The meters' own clock
//                        reads are in neither figure
#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/sample/sample_plant.h"
#include "core/file_image.h"
#include "core/notifier.h"
#include "device/boot_image_framing.h"
#include "device/boot_image_interface.h"
#include "device/bootrom_interface.h"
#include "device/pxk_imp.h"
#include "device/usb_driver.h"
#include "images/plant_file_image.h"
#include "platform/clock.h"
#include "platform/device_manager.h"
#include "platform/temp_file.h"
#include "platform/tool_auth.h"
#include "sim/link_model.h"
#include "sim/sim_profiles.h"
#include "sim/sim_service.h"
#include "tests/device/loader_script.h"

namespace {

using namespace VTX_PXK;

constexpr uint64_t kFlashBytes = 64ull << 20;  // 67,108,864
constexpr int kEmmc = 2;                       // flash kind index of the link model

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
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

/// The bench's notifier: keeps the level-1 messages (why an operation
/// failed) and drops the rest unformatted, as a console at its default
/// verbosity does, so that the per-packet chatter a test notifier records
/// is not charged to the host.
class ErrorNotifier : public Notifier {
 public:
  void Progress(ProgressPhase, uint32_t, int32_t) override {}
  const char* GetPassword(int32_t) override { return nullptr; }
  void Tick() override {}
  void Message(int32_t level, const char* text) override {
    if (level != 1) return;
    std::lock_guard<std::mutex> lock(mutex_);
    errors_ += text;
    errors_ += "; ";
  }
  void MessageF(int32_t level, const char* format, ...) override {
    if (level != 1) return;
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    Message(level, text);
  }
  void Print(const char*, ...) override {}
  void Log(const char*) override {}

  std::string Errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }

 private:
  mutable std::mutex mutex_;
  std::string errors_;
};

/// The counters of one benchmark over a simulated device with a link model:
/// a rig derives from it and sets service_, device_ and payload_.
class SimMeter {
 public:
  /// `kind`: the device's flash kind index in the link model.
  SimMeter(const sim::LinkModel& model, int kind) : model_(model), kind_(kind) {}

  /// Measures `operation` (moving `flashBytes`, with `deviceSeconds` of flash
  /// work in T_min) into the counters and the iteration's time; false when
  /// it failed.
  template <typename Operation>
  bool Measure(benchmark::State& state, uint64_t flashBytes, double deviceSeconds, Operation operation) {
    const sim::LinkTotals before = device_->LinkCounters();
    const double serviceBefore = service_->ServiceThreadCpuSeconds();
    const double threadBefore = ThreadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    if (!operation()) return false;
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    const double thread = ThreadCpuSeconds() - threadBefore;
    const double service = service_->ServiceThreadCpuSeconds() - serviceBefore;
    const sim::LinkTotals run = device_->LinkCounters().Since(before);
    last_ = run;
    // The simulator's answers run inside WritePacket and ReadPacket on this
    // thread: its meters' windows there, read on this thread's own clock,
    // are disjoint parts of `thread`. Each window and the thread outside it
    // hold about one of the meter's clock reads; those are neither side's,
    // and a floor of their cost is taken from both, so that neither figure
    // is flattered by them nor can go below zero.
    const double onHost = static_cast<double>(run.simCpuOnHostNs) * 1e-9;
    const double meterReads = static_cast<double>(run.simCpuWindows * sim::ThreadClockReadFloorNs()) * 1e-9;
    const double cpu = thread - onHost - meterReads;
    simCpuSum_ += service + onHost - meterReads;
    const double n = static_cast<double>(flashBytes), mib = n / (1 << 20);
    const double tMin = n / model_.bandwidth + std::ceil(n / payload_) * model_.latencyUs * 1e-6 + deviceSeconds;
    const double tRun = sim::ModelledSeconds(model_, kind_, run);
    cpuSum_ += cpu;
    // An identical write skips transfers that T_min counts: at most 1.
    efficiency_ = tRun > 0 ? std::min(1.0, tMin / tRun) : 0;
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

  const sim::LinkTotals& LastRun() const { return last_; }

 protected:
  sim::LinkModel model_;
  int kind_;
  std::shared_ptr<sim::SimService> service_;
  std::shared_ptr<sim::SimDevice> device_;
  uint32_t payload_ = 0;

 private:
  sim::LinkTotals last_;
  double cpuSum_ = 0, simCpuSum_ = 0, efficiency_ = 0, wirePerByte_ = 0, tripsPerMib_ = 0, modelledSeconds_ = 0,
         mib_ = 1;
};

/// A simulated eMMC device running an uploaded loader, handshaken, with a
/// link model, behind the real transport. One per benchmark run.
class SimLoaderRig : public SimMeter {
 public:
  explicit SimLoaderRig(const sim::LinkModel& model) : SimMeter(model, kEmmc), fast_(20), scoped_(&fast_) {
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
    if (loader_->Handshake(1, LoaderImageFormat::kPlain, ExtraHandshake::kSend, logPath_.c_str()) != 0) {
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

 private:
  void Fail(const std::string& why) { error_ = why; }

  FastClock fast_;
  ScopedClock scoped_;
  std::unique_ptr<ScopedDeviceManagerFactory> managers_;
  std::unique_ptr<ScopedToolAuthClientFactory> auths_;
  ErrorNotifier notifier_;
  FakeLoaderMap map_;
  FakeFeatures features_;
  std::unique_ptr<USBDriver> driver_;
  std::unique_ptr<BootImageInterface> loader_;
  std::string logPath_;
  uint32_t sectorSize_ = 0;
  bool ok_ = false;
  std::string error_;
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
  if (image.SetSize(kFlashBytes, DataStorage::kAllocate) != 0 || image.SetNumRegions(1) != 0 ||
      image.SetRegion(0, MemoryRegion(0, sectors, true)) != 0)
    return state.SkipWithError("image setup failed");
  for (auto _ : state) {
    if (!rig.Measure(state, kFlashBytes, 0,
                     [&] { return rig.loader().DumpFlash(&image, FlashDumpSession::kCrypted, 0) == 0; }))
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
  const double device =
      static_cast<double>(kFlashBytes) / rates.erase + static_cast<double>(kFlashBytes) / rates.program;
  for (auto _ : state) {
    rig.device().Modify([](sim::SimDeviceFile& s) { s.contents.Erase(0, kFlashBytes); });
    if (!rig.Measure(state, kFlashBytes, device,
                     [&] { return rig.loader().ProgramFlashFromFile(path.c_str(), 0, 0, 0, WriteCheck::kSkip) == 0; }))
      return state.SkipWithError("ProgramFlashFromFile failed");
  }
  rig.Report(state, kFlashBytes);
  unlink(path.c_str());
}
BENCHMARK(BM_SimProgramFlashFromFile)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

/// A simulated device of `profile` (flash kind `kind`) with a link model,
/// the real transport opened on it and the engine connected to its default
/// loader: the engine operations the READ, WRITE and LOAD roads call.
class SimEngineRig : public SimMeter {
 public:
  SimEngineRig(const sim::LinkModel& model, const char* profile, int kind)
      : SimMeter(model, kind), fast_(20), scoped_(&fast_) {
    std::string error;
    if (sim::SimService::Create({}, &service_, &error) != kServiceOk) {
      error_ = error;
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
    sim::SimDeviceFile file;
    if (!sim::MakeProfileDevice(profile, sim::ProfileOptions(), &file, &error)) {
      error_ = error;
      return;
    }
    file.resetDelayMs = 0;
    file.link = model.Format();
    sectorSize_ = file.flash.eraseUnit;
    device_ = service_->AddDevice(std::move(file), "");
    service_->Flush();
    driver_.reset(CreateUSBDriver(&notifier_));
    const std::string guid = device_->Guid();
    const std::wstring wide(guid.begin(), guid.end());
    if (driver_->Open(L"GUID", wide.c_str(), wide.c_str()) != 0) {
      error_ = "open failed";
      return;
    }
    engine_.reset(new PXK_Imp(driver_.get(), &notifier_, 0, nullptr, 0));
    if (engine_->ConnectToDefaultRamImage(20000, -1, DeviceOSMetrics::kRead, RamImageHWVCheck::kCheck) != 0) {
      error_ = "connect failed";
      return;
    }
    const uint32_t packet = driver_->GetMaxPacketSize();
    payload_ = packet > 16 ? std::min<uint32_t>(packet - 16, BootImageFraming::kMaxPayload) : 0;
    ok_ = payload_ > 0;
    if (!ok_) error_ = "no packet size";
  }
  ~SimEngineRig() {
    engine_.reset();
    driver_.reset();
    auths_.reset();
    managers_.reset();
    service_.reset();
  }

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  PXK_Imp& engine() { return *engine_; }
  /// The level-1 messages of the run so far (why an operation failed).
  std::string Errors() const { return notifier_.Errors(); }
  sim::SimDevice& device() { return *device_; }
  uint32_t sectorSize() const { return sectorSize_; }

 private:
  FastClock fast_;
  ScopedClock scoped_;
  std::unique_ptr<ScopedDeviceManagerFactory> managers_;
  std::unique_ptr<ScopedToolAuthClientFactory> auths_;
  ErrorNotifier notifier_;
  std::unique_ptr<USBDriver> driver_;
  std::unique_ptr<PXK_Imp> engine_;
  uint32_t sectorSize_ = 0;
  bool ok_ = false;
  std::string error_;
};

/// The READ and WRITE benchmarks' place: 64 MiB from sector 1024 (512 MiB
/// into the user area, clear of the OS partition).
constexpr uint32_t kFirstSector = 1024;

/// A one-region image of `kFlashBytes` at kFirstSector, in sectors,
/// holding `data` (or zeros).
bool MakeSectorImage(FileImage* image, uint32_t sectorSize, const std::vector<uint8_t>* data) {
  const uint32_t sectors = static_cast<uint32_t>(kFlashBytes / sectorSize);
  if (image->SetNumRegions(1) != 0 || image->SetSize(kFlashBytes, DataStorage::kAllocate) != 0 ||
      image->SetRegion(0, MemoryRegion(kFirstSector, sectors, true)) != 0)
    return false;
  return data == nullptr || image->WriteData(0, data->size(), data->data()) == 0;
}

// ReadFlash of 64 MiB: the READ road's engine operation. T_min has no device time.
void BM_SimRead(benchmark::State& state) {
  const sim::LinkModel model = sim::LinkModel::Usb2HighSpeed();
  SimEngineRig rig(model, "emmc", kEmmc);
  if (!rig.ok()) return state.SkipWithError(rig.error().c_str());
  const std::vector<uint8_t> data = Pattern(kFlashBytes, 21);
  const uint64_t offset = static_cast<uint64_t>(kFirstSector) * rig.sectorSize();
  rig.device().Modify([&](sim::SimDeviceFile& s) { s.contents.Write(offset, data.data(), data.size()); });
  FileImage image;
  if (!MakeSectorImage(&image, rig.sectorSize(), nullptr)) return state.SkipWithError("image setup failed");
  for (auto _ : state) {
    if (!rig.Measure(state, kFlashBytes, 0,
                     [&] { return rig.engine().ReadFlash(&image, ReadRanges::kCommand, SecureRanges::kEnforce) == 0; }))
      return state.SkipWithError("ReadFlash failed");
  }
  if (std::memcmp(image.GetData(), data.data(), data.size()) != 0) return state.SkipWithError("read back differs");
  rig.Report(state, kFlashBytes);
}
BENCHMARK(BM_SimRead)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

/// Where a write benchmark runs: the profile, its flash kind, and the
/// image's region (in sectors on a sector-addressed map, else in bytes).
struct WritePlace {
  const char* profile;
  int kind;
  uint64_t bytes;
  bool inSectors;
  uint32_t start;  ///< first sector, or first byte address
};

/// 64 MiB of `emmc` from sector 1024, as the READ benchmark.
constexpr WritePlace kEmmcPlace{"emmc", kEmmc, kFlashBytes, true, kFirstSector};
/// 8 MiB of `nor` from 0x01800000, inside its file-system area: NOR takes
/// a digest with every sector's erase, where a sector-addressed map takes
/// one with the first sector only, so here an identical write sends no data.
constexpr WritePlace kNorPlace{"nor", 0, 8ull << 20, false, 0x01800000};

/// WriteFlashImage of `place`, onto erased flash (`same` false: T_min's
/// device time is erasing the sectors plus programming them) or onto the
/// same bytes (`same` true: skipping the unchanged sectors, nothing to
/// program; its figure is wire_bytes_per_byte).
void SimWrite(benchmark::State& state, const WritePlace& place, bool same) {
  const sim::LinkModel model = sim::LinkModel::Usb2HighSpeed();
  SimEngineRig rig(model, place.profile, place.kind);
  if (!rig.ok()) return state.SkipWithError(rig.error().c_str());
  const std::vector<uint8_t> data = Pattern(place.bytes, 22);
  const uint64_t offset = place.inSectors ? static_cast<uint64_t>(place.start) * rig.sectorSize()
                                          : place.start - static_cast<uint64_t>(rig.device().Snapshot().flash.base);
  const uint32_t length = static_cast<uint32_t>(place.inSectors ? place.bytes / rig.sectorSize() : place.bytes);
  FileImage image;
  if (image.SetNumRegions(1) != 0 || image.SetSize(place.bytes, DataStorage::kAllocate) != 0 ||
      image.SetRegion(0, MemoryRegion(place.start, length, place.inSectors)) != 0 ||
      image.WriteData(0, data.size(), data.data()) != 0)
    return state.SkipWithError("image setup failed");
  const sim::FlashRates& rates = model.rates[place.kind];
  const double n = static_cast<double>(place.bytes);
  const double device = same ? 0 : n / rates.erase + n / rates.program;
  for (auto _ : state) {
    rig.device().Modify([&](sim::SimDeviceFile& s) {
      if (same)
        s.contents.Write(offset, data.data(), data.size());
      else
        s.contents.Erase(offset, place.bytes);
    });
    const UnchangedBlocks unchanged = same ? UnchangedBlocks::kSkip : UnchangedBlocks::kWrite;
    if (!rig.Measure(state, place.bytes, device,
                     [&] { return rig.engine().WriteFlashImage(&image, SecureRanges::kEnforce, unchanged) == 0; }))
      return state.SkipWithError(("WriteFlashImage failed: " + rig.Errors()).c_str());
  }
  std::vector<uint8_t> back(place.bytes);
  const sim::SimDeviceFile after = rig.device().Snapshot();
  if (!after.contents.Read(offset, back.data(), back.size()) || back != data)
    return state.SkipWithError("flash differs from the image");
  rig.Report(state, place.bytes);
  state.counters["flash_programmed"] = static_cast<double>(rig.LastRun().programmed);
}
void BM_SimWriteBlank(benchmark::State& state) { SimWrite(state, kEmmcPlace, false); }
void BM_SimWriteSame(benchmark::State& state) { SimWrite(state, kEmmcPlace, true); }
void BM_SimWriteSameNor(benchmark::State& state) { SimWrite(state, kNorPlace, true); }
BENCHMARK(BM_SimWriteBlank)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_SimWriteSame)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_SimWriteSameNor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// LoadFlashImage of the sample generator's plant image with a 64 MiB file
// system full of data (128 sectors of 512 KiB) and its small OS, skipping
// what is unchanged, on the `emmc` profile. Argument 0: the first load, onto
// a device whose OS and file-system partitions are erased before each
// iteration; 1: an identical re-load after one load outside the measurement.
// Programming by blocks asks the device to compare only the first sector of
// each part, so the re-load still sends the rest. Counters besides
// the common ones (over the image's bytes): bytes_sent (host to device, the
// connection excluded), flash_programmed and modelled_mb_per_s (image bytes
// over the modelled time).
void BM_SimLoad(benchmark::State& state) {
  constexpr uint32_t kBlock = 0x80000u;
  const bool reload = state.range(0) != 0;
  const uint32_t fsSectors = static_cast<uint32_t>(kFlashBytes / kBlock);
  const std::vector<uint8_t> bytes = BuildSamplePlant("emmc", false, fsSectors, true);
  if (bytes.empty()) return state.SkipWithError("no sample plant image");
  const sim::LinkModel model = sim::LinkModel::Usb2HighSpeed();
  SimEngineRig rig(model, "emmc", kEmmc);
  if (!rig.ok()) return state.SkipWithError(rig.error().c_str());
  // The OS partition's first block up to the end of the file system.
  const uint64_t from = 16ull * kBlock;
  const uint64_t to = (208ull + fsSectors) * kBlock;
  const sim::FlashRates& rates = model.rates[kEmmc];
  const double n = static_cast<double>(bytes.size());
  const double device = reload ? 0 : n / rates.erase + n / rates.program;
  // As the LOAD road: the plant file read from disk where its parts lie.
  const std::string path = GetTempDirectory() + "/pxk-bench-load-" + std::to_string(getpid()) + ".plant";
  {
    FILE* f = fopen(path.c_str(), "wb");
    const bool written = f != nullptr && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f != nullptr) fclose(f);
    if (!written) return state.SkipWithError("cannot write the plant file");
  }
  struct Removed {
    std::string path;
    ~Removed() { unlink(path.c_str()); }
  } removed{path};
  auto load = [&] {
    PlantFileImage plant;
    if (plant.LoadImageFile(path.c_str(), nullptr, 0, 0) != 0) return false;
    return rig.engine().LoadFlashImage(&plant, UnchangedBlocks::kSkip, CorvelLoad::kIfChanged, Signatures::kVerify) ==
           0;
  };
  if (reload && !load()) return state.SkipWithError(("first LoadFlashImage failed: " + rig.Errors()).c_str());
  for (auto _ : state) {
    if (!reload) rig.device().Modify([&](sim::SimDeviceFile& s) { s.contents.Erase(from, to - from); });
    if (!rig.Measure(state, bytes.size(), device, load))
      return state.SkipWithError(("LoadFlashImage failed: " + rig.Errors()).c_str());
  }
  rig.Report(state, bytes.size());
  const sim::LinkTotals& run = rig.LastRun();
  state.counters["bytes_sent"] = static_cast<double>(run.bytesToDevice);
  state.counters["bytes_sent_per_byte"] = static_cast<double>(run.bytesToDevice) / n;
  state.counters["flash_programmed"] = static_cast<double>(run.programmed);
  const double modelled = sim::ModelledSeconds(model, kEmmc, run);
  state.counters["modelled_mb_per_s"] = modelled > 0 ? n / modelled / 1e6 : 0;
}
BENCHMARK(BM_SimLoad)->Arg(0)->Arg(1)->ArgName("reload")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

// The simulator meters' own clock reads: back-to-back windows on one thread,
// with nothing in them. Counters:
//   floor_ns               ThreadClockReadFloorNs
//   outside_ns_per_window  the thread's CPU time outside the windows, per
//                          window: about one clock read each
//   floor_share            windows x floor / time outside them: at or under
//                          1 when the floor takes no more than is there
void BM_SimCpuMeterWindows(benchmark::State& state) {
  constexpr int kWindows = 2000;
  const double floorNs = static_cast<double>(sim::ThreadClockReadFloorNs());
  double outsideNs = 0, windows = 0;
  for (auto _ : state) {
    sim::LinkMeter meter;
    const double start = ThreadCpuSeconds();
    for (int w = 0; w < kWindows; ++w) {
      const sim::SimCpuMeter window(&meter);
    }
    const double thread = ThreadCpuSeconds() - start;
    const sim::LinkTotals t = meter.Totals();
    outsideNs += thread * 1e9 - static_cast<double>(t.simCpuOnHostNs);
    windows += static_cast<double>(t.simCpuWindows);
  }
  state.counters["floor_ns"] = floorNs;
  state.counters["outside_ns_per_window"] = outsideNs / windows;
  state.counters["floor_share"] = floorNs * windows / outsideNs;
}
BENCHMARK(BM_SimCpuMeterWindows)->Iterations(20);

}  // namespace
