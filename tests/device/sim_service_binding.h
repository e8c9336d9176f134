#pragma once
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <utility>
#include "platform/device_manager.h"
#include "platform/tool_auth.h"
#include "sim/sim_service.h"

namespace VTX_PXK {

/// Creates a simulator service into `*service` and installs it as the
/// process's device manager and tool-authorisation client until destroyed.
/// The factories read `*service` at each call, so a fixture may replace it.
class SimServiceBinding {
 public:
  explicit SimServiceBinding(std::shared_ptr<sim::SimService>* service) {
    std::string error;
    EXPECT_EQ(sim::SimService::Create({}, service, &error), kServiceOk) << error;
    managerFactory_.reset(new ScopedDeviceManagerFactory([service](std::shared_ptr<DeviceManager>* m) {
      *m = *service;
      return kServiceOk;
    }));
    authFactory_.reset(new ScopedToolAuthClientFactory([service](std::shared_ptr<ToolAuthClient>* c) {
      *c = (*service)->CreateToolAuthClient();
      return kServiceOk;
    }));
  }
  /// Hands out tool-authorisation clients from `factory` in place of the service's.
  template <typename Factory>
  void ReplaceAuthClientFactory(Factory factory) {
    authFactory_.reset();
    authFactory_.reset(new ScopedToolAuthClientFactory(std::move(factory)));
  }
  ~SimServiceBinding() {
    authFactory_.reset();
    managerFactory_.reset();
  }

 private:
  std::unique_ptr<ScopedDeviceManagerFactory> managerFactory_;
  std::unique_ptr<ScopedToolAuthClientFactory> authFactory_;
};

}  // namespace VTX_PXK
