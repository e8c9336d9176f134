/*
 * Checks how COMDALKSupport::Request turns a client's asynchronous callback into a returned
 * result, an output length and a recorded error. Fake clients reach it through a
 * ScopedToolAuthClientFactory: one calls the sink from its own thread, the other just keeps the
 * sink, so a test decides when a callback comes. The cases run through answer sizes, client
 * errors, a missing client, time-out, abort and late callbacks.
 */
#include "device/com_dalk_support.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/event.h"

namespace VTX_PXK {
namespace {

/// A client that answers with `answer` (or fails with `failure`) from a
/// thread of its own, as the real one does.
class AnsweringClient : public ToolAuthClient {
 public:
  // Destroying a joinable std::thread terminates the program, and the worker reads this object's
  // members, so it is joined first. After a refusal no thread was started and there is nothing to
  // join.
  ~AnsweringClient() override {
    if (worker.joinable()) worker.join();
  }
  ServiceResult Request(const uint8_t*, uint32_t, ToolAuthClientEvents* sink) override {
    if (ServiceFailed(refusal)) return refusal;
    worker = std::thread([this, sink] {
      if (ServiceFailed(failure))
        sink->RequestFailed(failure);
      else
        sink->RequestComplete(answer.data(), static_cast<uint32_t>(answer.size()));
    });
    return kServiceOk;
  }
  std::vector<uint8_t> answer;
  // `failure` arrives through the sink while Request itself returns kServiceOk; `refusal` is
  // returned by Request directly and no callback follows.
  ServiceResult failure = kServiceOk, refusal = kServiceOk;
  std::thread worker;
};

class DalkTest : public ::testing::Test {
 protected:
  // The lambda reads `client` when it is called, so a test that assigns a new client changes what
  // later requests get.
  DalkTest()
      : factory([this](std::shared_ptr<ToolAuthClient>* c) {
          *c = client;
          return kServiceOk;
        }) {}
  ServiceResult Ask(uint32_t capacity, std::vector<uint8_t>* out, COMDALKSupport* dalk) {
    // 0xEE and 77 are markers: they show whether a failed request left the buffer alone and still
    // set the length to 0.
    out->assign(capacity, 0xEE);
    uint32_t length = 77;
    const uint8_t challenge[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ServiceResult hr = dalk->Request(challenge, 8, out->data(), capacity, &length);
    lastLength = length;
    return hr;
  }
  std::shared_ptr<AnsweringClient> client = std::make_shared<AnsweringClient>();
  ScopedToolAuthClientFactory factory;
  uint32_t lastLength = 0;
};

// An answer of 1023 bytes passes, but 1024 fails even with room for 2048, so that limit is not the
// caller's. 600 bytes into 512 exceeds only the caller's capacity, and there the result itself is
// kServiceOutOfMemory.
TEST_F(DalkTest, AnswerSizesAgainstCapacityAndTheInnerBuffer) {
  struct Case {
    size_t answer;
    uint32_t capacity;
    ServiceResult result, error;
    bool copied;
  } cases[] = {
      {1023, 1023, kServiceOk, kServiceOk, true},
      {1, 16, kServiceOk, kServiceOk, true},
      {1024, 2048, kServiceFail, kServiceOutOfMemory, false},
      {600, 512, kServiceOutOfMemory, kServiceOutOfMemory, false},
      {0, 512, kServiceFail, kServiceFail, false},
  };
  for (auto& c : cases) {
    // Request assigns to `worker`, and assigning over a joinable std::thread terminates, so each
    // case needs a fresh client.
    client = std::make_shared<AnsweringClient>();
    client->answer.assign(c.answer, 0x42);
    COMDALKSupport dalk;
    std::vector<uint8_t> out;
    EXPECT_EQ(Ask(c.capacity, &out, &dalk), c.result) << c.answer;
    EXPECT_EQ(dalk.GetError(), c.error) << c.answer;
    if (c.copied) {
      EXPECT_EQ(lastLength, c.answer);
      EXPECT_EQ(out[c.answer - 1], 0x42);
    } else {
      EXPECT_EQ(lastLength, 0u);
      EXPECT_EQ(out[0], 0xEE);  // untouched
    }
  }
}

TEST_F(DalkTest, ClientFailureIsEFailWithItsCodeRecorded) {
  client->failure = kServiceAccessDenied;
  COMDALKSupport dalk;
  std::vector<uint8_t> out;
  EXPECT_EQ(Ask(64, &out, &dalk), kServiceFail);
  EXPECT_EQ(dalk.GetError(), kServiceAccessDenied);
  // The same dalk is asked again: a refusal comes back unchanged, and its code replaces the one
  // recorded before.
  client = std::make_shared<AnsweringClient>();
  client->refusal = kServiceInvalidArg;
  EXPECT_EQ(Ask(64, &out, &dalk), kServiceInvalidArg);
  EXPECT_EQ(dalk.GetError(), kServiceInvalidArg);
}

TEST(DalkNotInstalled, MissingClientGivesClassNotRegistered) {
  ScopedToolAuthClientFactory none([](std::shared_ptr<ToolAuthClient>*) { return kServiceClassNotRegistered; });
  COMDALKSupport dalk;
  uint8_t answer[16];
  uint32_t length = 0;
  EXPECT_EQ(dalk.Request(answer, 1, answer, sizeof(answer), &length), kServiceClassNotRegistered);
}

/// A client that never answers until told to.
class SilentClient : public ToolAuthClient {
 public:
  ServiceResult Request(const uint8_t*, uint32_t, ToolAuthClientEvents* s) override {
    sink = s;
    return kServiceOk;
  }
  ToolAuthClientEvents* sink = nullptr;
};

TEST(DalkWait, EndsOnTimeOutAndOnAbortAndSurvivesALateAnswer) {
  FastClock fast(1000);
  ScopedClock scoped(&fast);
  auto silent = std::make_shared<SilentClient>();
  ScopedToolAuthClientFactory factory([silent](std::shared_ptr<ToolAuthClient>* c) {
    *c = silent;
    return kServiceOk;
  });
  uint8_t answer[16];
  uint32_t length = 0;
  {
    COMDALKSupport dalk(nullptr, 5000);
    EXPECT_EQ(dalk.Request(answer, 1, answer, sizeof(answer), &length), kServiceFail);
    EXPECT_EQ(dalk.GetError(), COMDALKSupport::kErrorTimeout);
  }
  // The sink must therefore stay valid after its COMDALKSupport is destroyed.
  silent->sink->RequestComplete(answer, 4);  // late, after the requester is gone

  Event abort(true);
  std::thread aborter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    abort.Set();
  });
  // With kInfinite the wait has no time-out to end it, only the event.
  COMDALKSupport dalk(&abort, kInfinite);
  EXPECT_EQ(dalk.Request(answer, 1, answer, sizeof(answer), &length), kServiceFail);
  EXPECT_EQ(dalk.GetError(), COMDALKSupport::kErrorAborted);
  aborter.join();
  silent->sink->RequestFailed(kServiceFail);
}

}  // namespace
}  // namespace VTX_PXK
