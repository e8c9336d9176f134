#pragma once
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/tool_auth.h"

namespace VTX_PXK {
namespace sim {

class SimService;

/// The simulated tool-authorization client: answers the challenges of the
/// simulated devices with the client key of the device that issued them
/// (from its device file), on a thread of its own. The device's client-side
/// faults decide failures (auth_fail, auth_wrong_answer, auth_refuse).
class SimToolAuthClient : public ToolAuthClient {
 public:
  /// With an empty `service` the client answers through the process-wide
  /// simulated service, when there is one.
  explicit SimToolAuthClient(std::weak_ptr<SimService> service);
  ~SimToolAuthClient() override;

  ServiceResult Request(const uint8_t* challenge, uint32_t challengeLength, ToolAuthClientEvents* sink) override;

  /// The simulated client's failure code when it refuses an unknown challenge.
  static constexpr ServiceResult kUnknownChallenge = ServiceCode(0x80090308u);

 private:
  std::shared_ptr<SimService> Service();

  std::weak_ptr<SimService> service_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
};

/// The process-wide service the module's objects use (null when none runs).
std::shared_ptr<SimService> CurrentSharedService();

}  // namespace sim
}  // namespace VTX_PXK
