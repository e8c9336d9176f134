/*
 * Tests scripted faults twice over: FaultScript alone, fed with events by hand, and then a running
 * SimService whose device file carries the fault lines. In the second part the FaultTest fixture
 * writes the device, starts the service and opens a channel, and Metrics sends one request and
 * waits for its reply. A fault counts just the events that match its filters, so the order and
 * number of requests in a test decide when it fires. Closes and departures go into one shared log,
 * so that their order can be compared.
 */
#include "sim/fault_script.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sim_test_support.h"

namespace VTX_PXK {
namespace {

using namespace simtest;
using sim::FaultEvent;
using sim::FaultKind;
using sim::FaultScript;

TEST(FaultScript, ParsesEachKindAndRefusesBadLines) {
  struct Good {
    const char* line;
    FaultKind kind;
  };
  const Good good[] = {
      {"drop", FaultKind::kDropReply},
      {"delay n=3 ms=250", FaultKind::kDelayReply},
      {"hold until=/run/gate cmd=0xFD", FaultKind::kHoldReply},
      {"corrupt_crc cmd=0xF001", FaultKind::kCorruptCrc},
      {"corrupt_length", FaultKind::kCorruptLength},
      {"wrong_sequence n=2", FaultKind::kWrongSequence},
      {"wrong_code", FaultKind::kWrongCode},
      {"nak status=0x80000001", FaultKind::kNak},
      {"detach order=disconnect_first reattach=100", FaultKind::kDetach},
      {"detach order=closed_first ms=400", FaultKind::kDetach},
      {"busy_read burst=5", FaultKind::kBusyRead},
      {"busy_write count=3", FaultKind::kBusyWrite},
      {"open_fail channel=0 code=0x80040002", FaultKind::kOpenFail},
      {"password_reject", FaultKind::kPasswordReject},
      {"auth_fail code=0x80004005", FaultKind::kAuthFail},
      {"auth_wrong_answer", FaultKind::kAuthWrongAnswer},
      {"auth_refuse", FaultKind::kAuthRefuse},
      {"properties_fail code=0x80070057", FaultKind::kPropertiesFail},
      {"resend cmd=0xFD count=2", FaultKind::kResendRequest},
      {"log burst=3", FaultKind::kLogFirst},
      {"idle cmd=0xF7", FaultKind::kIdleFirst},
      {"log_endless cmd=0xD9", FaultKind::kLogEndless},
      {"store_wrong cmd=0xFD n=4", FaultKind::kStoreWrong},
  };
  // Each line gets a script of its own, so an earlier line cannot influence whether this one is
  // taken.
  for (const Good& g : good) {
    FaultScript s;
    std::string error;
    EXPECT_TRUE(s.Add(g.line, &error)) << g.line << ": " << error;
  }
  // Each line has one thing wrong with it. Zero is refused for n, which counts from one, and for
  // burst, while count=0 is legal and means without end, as the next test shows.
  const char* bad[] = {"",
                       "explode",
                       "drop n=0",
                       "drop n=x",
                       "drop channel=5",
                       "detach order=sideways",
                       "drop colour=red",
                       "drop n",
                       "nak status=-1",
                       "log burst=0",
                       "hold until="};
  for (const char* line : bad) {
    FaultScript s;
    std::string error;
    EXPECT_FALSE(s.Add(line, &error)) << line;
    EXPECT_FALSE(error.empty());
  }
}

TEST(FaultScript, FiresFromTheNthMatchingEventForCountEvents) {
  FaultScript s;
  std::string error;
  // The fault starts at its second matching event and lasts for two, so it covers events 2 and 3
  // of five: "-XX--".
  ASSERT_TRUE(s.Add("drop n=2 count=2 cmd=0xF001", &error));
  // The first loop runs on channel 0 and does not advance this fault. In the second loop it fires
  // from the third event on; the other fault stays out of that loop because the command differs.
  ASSERT_TRUE(s.Add("wrong_code n=3 count=0 channel=1", &error));
  std::string fired;
  for (int i = 1; i <= 5; ++i) {
    // Other commands do not count towards the first fault.
    EXPECT_TRUE(s.OnEvent(FaultEvent::kReply, 0xF00B, 0).empty());
    fired += s.OnEvent(FaultEvent::kReply, 0xF001, 0).empty() ? '-' : 'X';
  }
  EXPECT_EQ("-XX--", fired);
  fired.clear();
  for (int i = 1; i <= 5; ++i) fired += s.OnEvent(FaultEvent::kReply, 0x10, 1).empty() ? '-' : 'X';
  EXPECT_EQ("--XXX", fired) << "count=0 keeps firing";
  // This fault has no end and the channel matches, so the event class is the one thing that keeps
  // it from firing.
  EXPECT_TRUE(s.OnEvent(FaultEvent::kWrite, -1, 1).empty()) << "another event class";
}

/// Records channel closes and departures into one ordered log.
struct OrderLog {
  // Entries are added from service callbacks, hence the lock. The tests read and clear the string
  // without it, and do so after a Flush.
  std::mutex mu;
  std::string log;
  void Add(char c) {
    std::lock_guard<std::mutex> lock(mu);
    log.push_back(c);
  }
};
struct OrderedChannelSink : RecordingChannelSink {
  // Must be set before the sink is handed to the service, since the callback uses it without a
  // null check.
  OrderLog* log = nullptr;
  ServiceResult ChannelClosed() override {
    log->Add('X');
    return RecordingChannelSink::ChannelClosed();
  }
};
struct OrderedManagerSink : RecordingManagerSink {
  OrderLog* log = nullptr;
  ServiceResult DeviceDisconnect(const std::shared_ptr<Device>& d) override {
    log->Add('D');
    return RecordingManagerSink::DeviceDisconnect(d);
  }
  ServiceResult DeviceConnect(const std::shared_ptr<Device>& d) override {
    // The letter is logged before the base class runs, so a test that wakes on the base's
    // connected event finds it already there.
    log->Add('C');
    return RecordingManagerSink::DeviceConnect(d);
  }
};

/// A device with faults, its boot-loader channel open.
class FaultTest : public ::testing::Test {
 protected:
  // Brings up a service on a newly written device file. The edit callback runs after the faults
  // are set, so it can change them too. The channel is left closed, because some tests work on the
  // open itself.
  void Start(const std::vector<std::string>& faults, const std::function<void(sim::SimDeviceFile&)>& edit = nullptr,
             const std::string& profile = "nor", const std::string& password = std::string()) {
    path_ = dir_.File("device.pxksim");
    WriteProfileDevice(
        path_, profile,
        [&](sim::SimDeviceFile& f) {
          f.faults = faults;  // scripted in the device file
          if (edit) edit(f);
        },
        password);
    std::string error;
    ASSERT_EQ(kServiceOk, sim::SimService::Create({path_}, &service_, &error)) << error;
    events_.log = &log_;
    sink_.log = &log_;
    ASSERT_EQ(kServiceOk, service_->Advise(&events_, &cookie_));
    // Connect events from start-up are drained and then wiped from both the event and the log.
    // Without this, a later wait for a reconnect could be satisfied by the first connect.
    service_->Flush();
    events_.connected.Reset();
    log_.log.clear();
    device_ = FirstDevice(*service_);
    ASSERT_TRUE(device_);
  }
  void Open() { ASSERT_EQ(kServiceOk, device_->OpenChannel(kChannelNames[0], &sink_, &channel_)); }
  // Also called by hand in tests that loop over cases, and then once more by the framework, so it
  // has to cope with a service that is not there. The channel is closed and the sink unregistered
  // before the service is let go.
  void TearDown() override {
    channel_.reset();
    if (service_) service_->Unadvise(cookie_);
    service_.reset();
  }
  bool Metrics(Bytes* reply, uint32_t timeoutMs = kWaitMs) {
    // The sequence number advances even when the reply does not come, so the next request does not
    // reuse it.
    return Exchange(*channel_, sink_, BootromRequest(seq_++, 0xF001), reply, timeoutMs);
  }

  // The order of these members matters, as they are destroyed in reverse: the clock outlives its
  // installer, the log outlives both sinks that point to it, and the channel goes before its sink.
  FastClock clock_{20};
  ScopedClock scoped_{&clock_};
  TempDir dir_;
  std::string path_;
  std::shared_ptr<sim::SimService> service_;
  OrderLog log_;
  OrderedManagerSink events_;
  uint32_t cookie_ = 0;
  std::shared_ptr<Device> device_;
  OrderedChannelSink sink_;
  std::shared_ptr<Channel> channel_;
  uint16_t seq_ = 1;
};

TEST_F(FaultTest, DropAndDelayTheNthReply) {
  // A dropped reply still counts as an event: request 1 is answered, request 2 dropped, and
  // request 3 is the third match for the delay.
  Start({"drop n=2 cmd=0xF001", "delay n=3 cmd=0xF001 ms=3000"});
  Open();
  Bytes reply;
  ASSERT_TRUE(Metrics(&reply));
  EXPECT_FALSE(Metrics(&reply, 2000)) << "the second reply is dropped";
  // Time is taken from the installed clock, the one the delay is scripted against, not from the
  // wall clock.
  uint64_t start = GetClock().NowMs();
  ASSERT_TRUE(Metrics(&reply));
  EXPECT_GE(GetClock().NowMs() - start, 3000u) << "the third reply is late";
  EXPECT_TRUE(ParseBootromReply(reply).sound);
}

TEST_F(FaultTest, AHeldReplyWaitsForItsFile) {
  const std::string gate = dir_.File("gate");
  Start({"hold n=1 cmd=0xF001 until=" + gate});
  Open();
  Bytes reply;
  EXPECT_FALSE(Metrics(&reply, 2000)) << "the reply is held while the file is missing";
  // The file is empty; its mere presence releases the reply.
  dir_.Write("gate", {});
  ASSERT_TRUE(test_support::FileExists(gate));
  // The reply is checked for soundness and not for its sequence number, so the test does not
  // depend on whether the held reply or the new one is read.
  ASSERT_TRUE(Metrics(&reply)) << "once the file is there the replies go out";
  EXPECT_TRUE(ParseBootromReply(reply).sound);
}

TEST_F(FaultTest, FramesComeBackAlteredAsScripted) {
  struct Case {
    const char* fault;
    bool sound;
    bool lengthMatches;
    bool sequenceMatches;
    bool codeMatches;
  };
  // The last two frames still parse as sound, so a host notices them only by comparing the
  // sequence or the code with its request. A wrong length, by contrast, also makes the frame
  // unsound.
  const Case cases[] = {
      {"corrupt_crc", false, true, true, true},
      {"corrupt_length", false, false, true, true},
      {"wrong_sequence", true, true, false, true},
      {"wrong_code", true, true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TearDown();
    Start({std::string(c.fault) + " cmd=0xF001"});
    Open();
    // Taken before Metrics, which uses this number and then advances it.
    uint16_t seq = seq_;
    Bytes reply;
    ASSERT_TRUE(Metrics(&reply));
    BootromReply r = ParseBootromReply(reply);
    EXPECT_EQ(c.sound, r.sound);
    EXPECT_EQ(c.lengthMatches, r.length == reply.size());
    EXPECT_EQ(c.sequenceMatches, r.sequence == seq);
    EXPECT_EQ(c.codeMatches, r.code == 0xFF01);
    ASSERT_TRUE(Metrics(&reply));
    EXPECT_TRUE(ParseBootromReply(reply).sound) << "fires once";
  }
}

TEST_F(FaultTest, NakWithAGivenStatus) {
  Start({"nak cmd=0xF001 status=0x8000000B"});
  Open();
  Bytes reply;
  ASSERT_TRUE(Metrics(&reply));
  BootromReply r = ParseBootromReply(reply);
  EXPECT_TRUE(r.sound);
  EXPECT_EQ(21u, r.response);
  EXPECT_EQ(0x8000000Bu, r.status);
  // The refusal is a well-formed frame of its own, with the scripted status and no data.
  EXPECT_TRUE(r.payload.empty());
}

TEST_F(FaultTest, BusyBurstsOnReadAndWrite) {
  // Burst is the number of busy reads for one event, whereas count is the number of events. The
  // write fault covers writes 2 and 3, so the write below passes, the next two are busy and the
  // fourth passes.
  Start({"busy_read cmd=0xF001 burst=3", "busy_write n=2 count=2"});
  Open();
  Bytes req = BootromRequest(seq_++, 0xF001);
  ASSERT_EQ(kServiceOk, channel_->WritePacket(req.data(), static_cast<uint32_t>(req.size())));
  Bytes buf(4096);
  uint32_t n = 0;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kServiceBusy, channel_->ReadPacket(buf.data(), 4096, &n));
  EXPECT_EQ(kServiceOk, channel_->ReadPacket(buf.data(), 4096, &n));
  EXPECT_GT(n, 0u);
  EXPECT_EQ(1723u, ServiceCodeLow16(kServiceBusy));
  EXPECT_EQ(kServiceBusy, channel_->WritePacket(req.data(), static_cast<uint32_t>(req.size())));
  EXPECT_EQ(kServiceBusy, channel_->WritePacket(req.data(), static_cast<uint32_t>(req.size())));
  EXPECT_EQ(kServiceOk, channel_->WritePacket(req.data(), static_cast<uint32_t>(req.size())));
}

TEST_F(FaultTest, BusyReadIsFollowedByAnotherDataReady) {
  Start({"busy_read burst=1"});
  Open();
  Bytes req = BootromRequest(seq_++, 0xF001);
  ASSERT_EQ(kServiceOk, channel_->WritePacket(req.data(), static_cast<uint32_t>(req.size())));
  service_->Flush();  // the arrival's data-ready is delivered and consumed here
  // Uses up the first notification, so that the wait after the busy read can be met only by a new
  // one.
  ASSERT_TRUE(sink_.dataReady.Wait(0));
  Bytes buf(4096);
  uint32_t n = 0;
  ASSERT_EQ(kServiceBusy, channel_->ReadPacket(buf.data(), 4096, &n));
  EXPECT_TRUE(sink_.dataReady.Wait(kWaitMs)) << "the host hears again once the burst is over";
  EXPECT_EQ(kServiceOk, channel_->ReadPacket(buf.data(), 4096, &n));
  EXPECT_GT(n, 0u);
}

TEST_F(FaultTest, DetachInBothEventOrders) {
  for (bool closedFirst : {true, false}) {
    SCOPED_TRACE(closedFirst);
    // Ends the previous case's service before the same path is written again; in the first round
    // there is nothing to end.
    TearDown();
    Start({std::string("detach cmd=0xF001 reattach=200 order=") + (closedFirst ? "closed_first" : "disconnect_first")});
    Open();
    Bytes reply;
    EXPECT_FALSE(Metrics(&reply, 1000)) << "no reply: the device went away";
    ASSERT_TRUE(events_.connected.Wait(kWaitMs)) << "and comes back";
    service_->Flush();
    // X is the channel closing, D the device leaving and C its return. The fault decides the order
    // of the first two; the return comes last in both.
    EXPECT_EQ(closedFirst ? "XDC" : "DXC", log_.log);
    uint32_t n = 0;
    // The device is back by now, yet the old channel stays disconnected: a host has to open a new
    // one.
    EXPECT_EQ(kServiceDisconnected, channel_->ReadPacket(reply.data(), 0, &n));
  }
}

TEST_F(FaultTest, OpenChannelFailsWithEachServiceCode) {
  const ServiceResult codes[] = {kChannelReserved, kChannelNotSupported, kChannelAlreadyOpen,
                                 kChannelExceeded, kChannelRejected,     kChannelUnexpected};
  std::vector<std::string> faults;
  for (ServiceResult c : codes) {
    char line[64];
    // Fault i carries n=i, and a failed open still counts for those after it, so six opens meet
    // the six codes in turn and the seventh, after the loop, succeeds.
    snprintf(line, sizeof(line), "open_fail channel=0 n=%zu code=0x%08X", faults.size() + 1, static_cast<uint32_t>(c));
    faults.push_back(line);
  }
  Start(faults);
  for (ServiceResult c : codes) {
    std::shared_ptr<Channel> ch;
    EXPECT_EQ(c, device_->OpenChannel(kChannelNames[0], &sink_, &ch));
    EXPECT_FALSE(ch);
  }
  Open();
}

TEST_F(FaultTest, PropertiesCanFail) {
  Start({"properties_fail code=0x8005000A"});
  std::vector<DeviceProperty> p;
  EXPECT_EQ(kPropertyExpected, device_->Properties(&p));
  // With neither n nor count given, the fault hits the first call and is then spent.
  EXPECT_EQ(kServiceOk, device_->Properties(&p));
}

TEST_F(FaultTest, TheRightPasswordCanBeRefused) {
  Start({"password_reject"}, nullptr, "nor-password", "pw");
  // Set before Open, because the password is asked for while the channel opens. The same correct
  // digest, 20 bytes of SHA-1, is given each time, so the refusal can come only from the fault.
  sink_.onPassword = [](uint32_t, uint8_t* digest) {
    Bytes d = Sha1Of("pw");
    memcpy(digest, d.data(), d.size());
    return kServiceOk;
  };
  Open();
  EXPECT_EQ((std::vector<uint32_t>{10, 9}), sink_.passwordAttempts) << "refused once, then accepted";
}

TEST_F(FaultTest, FaultsAddedThroughTheTestInterface) {
  Start({});
  std::string error;
  ASSERT_TRUE(service_->DeviceAt(0)->AddFault("corrupt_crc cmd=0xF001", &error)) << error;
  // A refused line does not disturb the fault added before it, which still fires below.
  EXPECT_FALSE(service_->DeviceAt(0)->AddFault("frobnicate", &error));
  Open();
  Bytes reply;
  ASSERT_TRUE(Metrics(&reply));
  EXPECT_FALSE(ParseBootromReply(reply).sound);
}

}  // namespace
}  // namespace VTX_PXK
