/*
 * Turns the client's callback into a blocking call: the request starts, the calling thread sleeps
 * on events, and the callback leaves its answer or error in a shared sink before signalling. The
 * sink's mutex guards that hand-over, and the caller copies the result out only after the signal.
 */
#include "device/com_dalk_support.h"

#include <cstring>
#include <mutex>

#include "platform/event.h"

namespace VTX_PXK {

// Receives the client's one callback. It lives on the heap and keeps itself
// alive until that callback has come, so a requester that stopped waiting
// (abort, time-out) never leaves the client a dangling sink.
class COMDALKSupport::Sink : public ToolAuthClientEvents {
 public:
  Sink() : done(true) {}

  ServiceResult RequestComplete(const uint8_t* answer, uint32_t length) override {
    // Declared outside the locked block so that the last reference can go only after the mutex is
    // released and the event is set; both are members of the object it may destroy.
    std::shared_ptr<Sink> keep;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // An answer must be shorter than the buffer: 1023 bytes pass, 1024 are refused and leave
      // length 0 with an error.
      if (length >= kAnswerBufferSize) {
        error = kServiceOutOfMemory;
        answerLength = 0;
      } else {
        if (length) std::memcpy(buffer, answer, length);
        answerLength = length;
      }
      keep = std::move(self);
    }
    done.Set();
    return kServiceOk;
  }
  ServiceResult RequestFailed(ServiceResult hr) override {
    std::shared_ptr<Sink> keep;
    {
      std::lock_guard<std::mutex> lock(mutex);
      error = hr;
      keep = std::move(self);
    }
    done.Set();
    return kServiceOk;
  }

  std::mutex mutex;
  Event done;
  std::shared_ptr<Sink> self;
  ServiceResult error = 0;
  uint8_t buffer[kAnswerBufferSize];
  uint32_t answerLength = 0;
};

COMDALKSupport::COMDALKSupport(Event* abort, uint32_t timeoutMs) : abort_(abort), timeoutMs_(timeoutMs) {}

ServiceResult COMDALKSupport::Request(const uint8_t* challenge, uint32_t challengeLength, uint8_t* answer,
                                      uint32_t answerCapacity, uint32_t* answerLength) {
  std::shared_ptr<ToolAuthClient> client;
  ServiceResult hr = CreateToolAuthClient(&client);
  if (ServiceFailed(hr) || !client) return ServiceFailed(hr) ? hr : kServiceFail;
  error_ = 0;
  if (answerLength) *answerLength = 0;

  auto sink = std::make_shared<Sink>();
  // This cycle must exist before the client gets the raw pointer, since the callback may come at
  // once.
  sink->self = sink;
  hr = client->Request(challenge, challengeLength, sink.get());
  if (ServiceFailed(hr)) {
    std::lock_guard<std::mutex> lock(sink->mutex);
    sink->self.reset();  // no callback follows a refusal
    error_ = hr;
    return hr;
  }

  std::vector<Event*> events = {&sink->done};
  if (abort_) events.push_back(abort_);
  const int woken = Event::WaitAny(events, timeoutMs_);
  // Index 0 is the sink's event; any other result except a time-out counts as an abort.
  if (woken != 0) {
    error_ = woken == kWaitTimeout ? kErrorTimeout : kErrorAborted;
    return kServiceFail;
  }

  std::lock_guard<std::mutex> lock(sink->mutex);
  if (sink->answerLength > answerCapacity) {
    error_ = kServiceOutOfMemory;
    return kServiceOutOfMemory;
  }
  if (sink->answerLength) std::memcpy(answer, sink->buffer, sink->answerLength);
  if (answerLength) *answerLength = sink->answerLength;
  error_ = sink->error;
  // An empty answer is a failure even when the client reported no error.
  if (sink->answerLength) return kServiceOk;
  if (!error_) error_ = kServiceFail;
  return kServiceFail;
}

}  // namespace VTX_PXK
