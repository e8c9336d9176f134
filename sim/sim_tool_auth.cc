/*
 * Answers a tool-authorization challenge by finding the device whose GUID it carries and asking
 * that device for the answer. Request settles the outcome at once, and a worker thread reports it
 * to the sink after a short delay, so the sink is called on a thread other than the caller's. The
 * sink must stay valid until its answer has come or the client's destructor has joined the
 * workers.
 */
#include "sim/sim_tool_auth.h"

#include <new>
#include <system_error>

#include "platform/clock.h"
#include "sim/sim_service.h"

namespace VTX_PXK {
namespace sim {

SimToolAuthClient::SimToolAuthClient(std::weak_ptr<SimService> service) : service_(std::move(service)) {}

SimToolAuthClient::~SimToolAuthClient() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) {
    // A worker gets here itself when its callback drops the last reference to the client. A thread
    // cannot join itself, so it is detached.
    if (t.get_id() == std::this_thread::get_id())
      t.detach();
    else if (t.joinable())
      t.join();
  }
}

std::shared_ptr<SimService> SimToolAuthClient::Service() {
  if (std::shared_ptr<SimService> s = service_.lock()) return s;
  return CurrentSharedService();
}

ServiceResult SimToolAuthClient::Request(const uint8_t* challenge, uint32_t challengeLength,
                                         ToolAuthClientEvents* sink) {
  if (!challenge || !sink) return kServicePointer;
  std::string guid;
  if (!ParseChallengeGuid(challenge, challengeLength, &guid)) return kUnknownChallenge;
  std::shared_ptr<SimService> service = Service();
  std::shared_ptr<SimDevice> device = service ? service->FindByGuid(guid) : nullptr;
  if (!device) return kUnknownChallenge;
  Bytes copy(challenge, challenge + challengeLength);
  Bytes answer;
  Fault fault;
  bool answered = device->AnswerChallenge(copy.data(), copy.size(), &answer, &fault);
  // A refusal comes back as the return value and the sink is not called; a wrong answer or another
  // failure reaches the sink through the worker.
  if (!answered && fault.kind == FaultKind::kAuthRefuse) return fault.code ? fault.code : kServiceFail;
  std::lock_guard<std::mutex> lock(mu_);
  // No thread for the answer (a process or memory limit): the request is refused.
  try {
    workers_.emplace_back([sink, answered, answer, fault]() mutable {
      GetClock().SleepMs(2);
      if (answered) {
        sink->RequestComplete(answer.data(), static_cast<uint32_t>(answer.size()));
      } else if (fault.kind == FaultKind::kAuthWrongAnswer) {
        Bytes wrong(32, 0xA5);
        sink->RequestComplete(wrong.data(), static_cast<uint32_t>(wrong.size()));
      } else {
        sink->RequestFailed(fault.code ? fault.code : kServiceFail);
      }
    });
  } catch (const std::system_error&) {
    return kServiceOutOfMemory;
  } catch (const std::bad_alloc&) {
    return kServiceOutOfMemory;
  }
  return kServiceOk;
}

}  // namespace sim
}  // namespace VTX_PXK
