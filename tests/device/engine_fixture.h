#pragma once
// The engine over the real USB transport against simulated devices.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "device/pxk_imp.h"
#include "device/usb_driver.h"
#include "platform/clock.h"
#include "platform/tool_auth.h"
#include "sim/sim_profiles.h"
#include "sim/sim_service.h"
#include "sim_service_binding.h"
#include "support/recording_notifier.h"
#include "support/temp_dir.h"
#include "support/virtual_clock.h"

namespace VTX_PXK {

/// Every message of the run, one "level: text" line each.
inline std::string AllMessages(const RecordingNotifier& n) {
  std::string all;
  for (auto& m : n.Messages()) all += std::to_string(m.first) + ": " + m.second + "\n";
  return all;
}

// A GUID of its own for the `n`th device of a test, so that the driver
// opens the new device and not an earlier one of the same profile.
inline void WithGuid(sim::SimDeviceFile& f, int n) {
  char guid[64];
  std::snprintf(guid, sizeof(guid), "{7E5AEEEE-0000-4000-8000-%012X}", n);
  f.guid = guid;
}

/// A simulated service with one device of a profile, the USB driver opened
/// on it and an engine over the driver with the built-in loader library.
class EngineSimTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kSpeed = 10;
  /// The clock runs `speed` times wall time. A connection's waits (the
  /// device's reply drain, re-enumeration, hand-shake time-outs) are a second
  /// or so of protocol time, so at this speed each still leaves the helper
  /// threads ~100 ms of real time: a loaded machine cannot eat that.
  explicit EngineSimTest(uint32_t speed = kSpeed) : fast(VirtualClock::Geared{speed}), scoped(&fast) {
    binding.reset(new SimServiceBinding(&service));
    driver.reset(CreateUSBDriver(&notifier));
  }
  ~EngineSimTest() override {
    engine.reset();
    driver.reset();
    binding.reset();
    service.reset();
  }

  /// Adds a device of `profile` and opens the driver on it; `prepare` may
  /// change the device file first.
  void AddDevice(const std::string& profile, const std::function<void(sim::SimDeviceFile&)>& prepare = nullptr,
                 const std::string& password = "") {
    sim::ProfileOptions options;
    options.password = password;
    sim::SimDeviceFile file;
    std::string error;
    ASSERT_TRUE(sim::MakeProfileDevice(profile, options, &file, &error)) << error;
    file.resetDelayMs = 0;
    if (prepare) prepare(file);
    device = service->AddDevice(std::move(file), "");
    service->Flush();
    const std::string guid = device->Guid();
    const std::wstring wide(guid.begin(), guid.end());
    ASSERT_EQ(driver->Open(L"GUID", wide.c_str(), wide.c_str()), 0);
    engine.reset(new PXK_Imp(driver.get(), &notifier, 0, nullptr, 0));
  }
  bool HistoryHas(const std::string& part) {
    for (auto& line : device->Snapshot().history)
      if (line.find(part) != std::string::npos) return true;
    return false;
  }
  /// Every Print of the run joined.
  std::string Printed() const {
    std::string out;
    for (auto& m : notifier.Messages())
      if (m.first == 0) out += m.second;
    return out;
  }

  VirtualClock fast;
  ScopedClock scoped;
  test_support::TempDir dir;
  std::shared_ptr<sim::SimService> service;
  std::unique_ptr<SimServiceBinding> binding;
  RecordingNotifier notifier{&sim::SimService::DeliveringDeviceEvent};
  std::unique_ptr<USBDriver> driver;
  std::unique_ptr<PXK_Imp> engine;
  std::shared_ptr<sim::SimDevice> device;
};

}  // namespace VTX_PXK
