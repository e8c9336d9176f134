#pragma once
// Portable interface of the tool-authorization client: the component that
// turns a device's challenge into the answer that grants a privileged
// operation. Challenges and answers are opaque bytes.
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/device_manager.h"

namespace VTX_PXK {

/// Sink through which the client answers one request: exactly one of the
/// two operations is called, later, on another thread than the requester's.
class ToolAuthClientEvents {
 public:
  virtual ~ToolAuthClientEvents() {}
  virtual ServiceResult RequestComplete(const uint8_t* answer, uint32_t length) = 0;
  virtual ServiceResult RequestFailed(ServiceResult error) = 0;
};

/// The tool-authorization client.
class ToolAuthClient {
 public:
  virtual ~ToolAuthClient() {}
  /// Starts a request for the answer to `challenge`. A failure result means
  /// the request was refused outright and no callback follows; on success
  /// the client calls `sink` exactly once. The sink must stay alive until it
  /// has been called.
  virtual ServiceResult Request(const uint8_t* challenge, uint32_t challengeLength, ToolAuthClientEvents* sink) = 0;
};

/// Creates the tool-authorization client of this machine, or answers
/// kServiceClassNotRegistered when none is installed (the simulated client
/// is offered alongside the simulated device-manager service).
ServiceResult CreateToolAuthClient(std::shared_ptr<ToolAuthClient>* client);

/// Replaces how CreateToolAuthClient finds the client (tests); an empty
/// function restores the default.
using ToolAuthClientFactory = std::function<ServiceResult(std::shared_ptr<ToolAuthClient>*)>;
ToolAuthClientFactory SetToolAuthClientFactory(ToolAuthClientFactory factory);

/// Scoped replacement of the client factory for a test.
class ScopedToolAuthClientFactory {
 public:
  explicit ScopedToolAuthClientFactory(ToolAuthClientFactory factory)
      : previous_(SetToolAuthClientFactory(std::move(factory))) {}
  ~ScopedToolAuthClientFactory() { SetToolAuthClientFactory(std::move(previous_)); }
  ScopedToolAuthClientFactory(const ScopedToolAuthClientFactory&) = delete;
  ScopedToolAuthClientFactory& operator=(const ScopedToolAuthClientFactory&) = delete;

 private:
  ToolAuthClientFactory previous_;
};

}  // namespace VTX_PXK
