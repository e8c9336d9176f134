// A loader that never gives its reply: resend requests without end are cut
// off by the retry rule; log lines without end, and a reply that is late,
// are cut off by an abort from another thread.
#include <chrono>
#include <thread>

#include "loader_sim_fixture.h"
#include "scripted_loader_fixture.h"

namespace VTX_PXK {
namespace {

typedef LoaderPackets P;

/// An abort from another thread once `ready` holds (polled in real time).
class LateAbort {
 public:
  LateAbort(Transport* transport, const std::function<bool()>& ready)
      : thread_([transport, ready] {
          while (!ready()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
          transport->Abort();
        }) {}
  ~LateAbort() { thread_.join(); }

 private:
  std::thread thread_;
};

/// The simulated-loader fixture under a name of this file's own.
class LoaderAbortTest : public LoaderSimTest {
 protected:
  explicit LoaderAbortTest(uint32_t speed = 100) : LoaderSimTest(speed) {}
};

class ScriptedResendTest : public ScriptedLoaderTest {};

TEST_F(ScriptedResendTest, ResendRequestsPastTheRetryCountAreAnUnexpectedReply) {
  for (int i = 0; i < 6; ++i) transport.Then(P::Reply(0x19));
  uint8_t status = 0;
  EXPECT_EQ(loader.Transceive(0xB0, 0xD0, 0, &status, 8, 1000), 108);
  EXPECT_EQ(status, 0x19);
  // The first send and five resends; the sixth request is not honoured.
  EXPECT_EQ(transport.sent.size(), 6u);
  EXPECT_EQ(loader.GetResendCount(), 5u);
  EXPECT_TRUE(notifier.HasMessage("Retry Requested, Re-Sending (5)...", 2));
  EXPECT_FALSE(notifier.HasMessage("Retry Requested, Re-Sending (6)...", 2));
  EXPECT_TRUE(notifier.HasMessage("Unexpected response. Expecting 0xD0, Actual 0x19", 2));
}

TEST_F(ScriptedResendTest, ResendsWithinTheRetryCountStillSucceed) {
  for (int i = 0; i < 5; ++i) transport.Then(P::Reply(0x19));
  transport.Then(P::Reply(0xD0));
  uint8_t status = 0;
  EXPECT_EQ(loader.Transceive(0xB0, 0xD0, 0, &status, 8, 1000), kSuccess);
  EXPECT_EQ(transport.sent.size(), 6u);
}

TEST_F(LoaderAbortTest, ResendWithoutEndEndsWith14ByTheRetryRule) {
  Connect();
  Fault("resend count=0 cmd=0xBF");
  uint8_t dram[36];
  EXPECT_EQ(loader->GetDRAMInfo(dram), 14);
  // Six attempts of one send and five resends each.
  EXPECT_EQ(recorder->Count(0xBF), 36u);
  EXPECT_TRUE(notifier.HasMessage("GET_DRAM_INFO failed - timeout", 1));
}

TEST_F(LoaderAbortTest, LogLinesWithoutEndAreEndedByAnAbort) {
  Connect();
  Fault("log_endless cmd=0xBF");
  uint8_t dram[36];
  ResultCode result;
  {
    LateAbort abort(driver.get(),
                    [&] { return notifier.HasMessage("RAMIMAGE: sim loader log line without end\n", 6); });
    result = loader->GetDRAMInfo(dram);
  }
  EXPECT_EQ(result, Result::kAborted);
  EXPECT_EQ(recorder->Count(0xBF), 1u);  // an abort is not retried
}

// Protocol time runs as wall time here, so the loader's 60 s wait cannot
// run out before the abort on a loaded machine.
class RealTimeLoaderAbortTest : public LoaderAbortTest {
 protected:
  RealTimeLoaderAbortTest() : LoaderAbortTest(1) {}
};

TEST_F(RealTimeLoaderAbortTest, AReplyLateByAMinuteIsEndedByAnAbort) {
  Connect();
  Fault("delay ms=60000 cmd=0xBF");
  uint8_t dram[36];
  ResultCode result;
  {
    LateAbort abort(driver.get(), [&] { return recorder->Count(0xBF) >= 1; });
    result = loader->GetDRAMInfo(dram);
  }
  EXPECT_EQ(result, Result::kAborted);
}

TEST_F(LoaderAbortTest, AfterAnAbortEveryCommandEndsWith1) {
  Connect();
  driver->Abort();
  uint8_t dram[36];
  EXPECT_EQ(loader->GetDRAMInfo(dram), Result::kAborted);
}

}  // namespace
}  // namespace VTX_PXK
