/*
 * Runs the simulated device service on device files made from named profiles and checks what a
 * client sees of it: the device list, properties, channels, resets, passwords and permission
 * requests. Callbacks come on the service's thread and are recorded by sinks, so a test acts,
 * waits on a sink's event and then compares the recorded state. Events left from an earlier step
 * are reset before an action whose signal is awaited. Device state is read back as a snapshot,
 * apart from what the channel reports.
 */
#include "sim/sim_service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <list>

#include "sim/bootrom_handler.h"
#include "sim_test_support.h"

namespace VTX_PXK {
namespace {

using namespace simtest;

/// A service over one device file of a profile, on a fast clock.
class SimServiceTest : public SimServiceFixture {
 protected:
  // Looks at the list before each wait, so a device that is already attached is returned without
  // needing an event. After 1000 rounds it gives null, which callers must check.
  std::shared_ptr<Device> WaitDevice() {
    for (int i = 0; i < 1000; ++i) {
      if (auto d = FirstDevice(*service_)) return d;
      events_.connected.Wait(100);
    }
    return nullptr;
  }
};

TEST_F(SimServiceTest, ListsDevicesWithTheirProperties) {
  StartService("nand");
  std::shared_ptr<Device> d = FirstDevice(*service_);
  ASSERT_TRUE(d);
  std::vector<DeviceProperty> props;
  ASSERT_EQ(kServiceOk, d->Properties(&props));
  std::vector<std::wstring> names;
  for (auto& p : props) names.push_back(p.name);
  // The order is part of the check, as the tests pick properties by index: 0 is the GUID and 2 the
  // network type.
  EXPECT_EQ((std::vector<std::wstring>{L"GUID", L"DeviceName", L"NetworkType", L"SKPIN", L"HubAddress"}), names);
  EXPECT_EQ(PropertyValue::Type::kText, props[0].value.type);
  EXPECT_EQ(PropertyValue::Type::kInteger, props[2].value.type);
  EXPECT_EQ(L"0", props[2].value.ToText());
  sim::SimDeviceFile state = service_->DeviceAt(0)->Snapshot();
  // The GUID is widened character by character, which is enough because its text is plain ASCII.
  EXPECT_EQ(std::wstring(state.guid.begin(), state.guid.end()), props[0].value.ToText());
  EXPECT_EQ(0x7E000000u, state.hardwareId & 0xFF000000u);
}

TEST_F(SimServiceTest, AttachAndDetachArriveOnTheServiceThreadAndTheListFollows) {
  StartService("nor");
  // Devices present before Advise are in the list; only changes are announced.
  events_.connected.Reset();
  // Keeps whatever was recorded so far, so that the later comparison covers only the new events:
  // "C" before must become "CDC", and an empty record "DC".
  std::string before = events_.Kinds();
  std::shared_ptr<DeviceList> list;
  ASSERT_EQ(kServiceOk, service_->Devices(&list));
  int32_t count = -1;
  ASSERT_EQ(kServiceOk, list->Count(&count));
  EXPECT_EQ(1, count);

  service_->DeviceAt(0)->Detach(true, -1);
  ASSERT_TRUE(events_.disconnected.Wait(kWaitMs));
  ASSERT_EQ(kServiceOk, list->Count(&count));
  EXPECT_EQ(0, count) << "the same list object is live";

  service_->DeviceAt(0)->Attach();
  ASSERT_TRUE(events_.connected.Wait(kWaitMs));
  ASSERT_EQ(kServiceOk, list->Count(&count));
  EXPECT_EQ(1, count);
  EXPECT_EQ(before + "DC", events_.Kinds());
  // offThread starts as true and is only ever cleared, so it means something only because the two
  // events above have arrived.
  EXPECT_TRUE(events_.offThread);

  std::shared_ptr<Device> item;
  // With one device attached, index 0 is the only valid one and 1 is the first past the end.
  EXPECT_EQ(kServiceInvalidArg, list->Item(1, &item));
}

TEST_F(SimServiceTest, DataReadyFollowsEachReplyOnTheServiceThread) {
  StartService("nor");
  std::shared_ptr<Device> d = WaitDevice();
  ASSERT_TRUE(d);
  RecordingChannelSink sink;
  std::shared_ptr<Channel> ch;
  ASSERT_EQ(kServiceOk, d->OpenChannel(kChannelNames[kChannelBootLoader], &sink, &ch));
  uint16_t a = 0, b = 0;
  ASSERT_EQ(kServiceOk, ch->GetPacketSizes(&a, &b));
  EXPECT_EQ(16384, a);
  EXPECT_EQ(16384, b);

  uint8_t buf[64];
  // The starting value 99 makes sure that the 0 checked below was written by ReadPacket.
  uint32_t n = 99;
  ASSERT_EQ(kServiceOk, ch->ReadPacket(buf, sizeof(buf), &n));
  EXPECT_EQ(0u, n) << "ReadPacket returns at once when nothing waits";

  const uint8_t ping[2] = {0x06, 0x06};
  // Both requests go out before either reply is read, so the replies have to queue up and come out
  // as two separate packets.
  ASSERT_EQ(kServiceOk, ch->WritePacket(ping, 2));
  ASSERT_EQ(kServiceOk, ch->WritePacket(ping, 2));
  Bytes r1, r2;
  ASSERT_TRUE(ReadOne(*ch, sink, &r1));
  ASSERT_TRUE(ReadOne(*ch, sink, &r2));
  // ReadOne can pick up a packet before the data-ready callback for it has run, so the service is
  // flushed before the callbacks are counted.
  service_->Flush();
  EXPECT_GE(sink.dataReadyCount.load(), 2);
  EXPECT_TRUE(sink.offThread);
  BootromReply reply = ParseBootromReply(r1);
  EXPECT_TRUE(reply.sound);
  EXPECT_EQ(0xFF00, reply.code);
}

TEST_F(SimServiceTest, ReleasingTheChannelStopsCallbacksIntoItsSink) {
  StartService("nor");
  std::shared_ptr<Device> d = WaitDevice();
  ASSERT_TRUE(d);
  // The sink lives on the heap so that it can be destroyed in mid-test, while the service is still
  // running.
  auto sink = std::make_unique<RecordingChannelSink>();
  std::shared_ptr<Channel> ch;
  ASSERT_EQ(kServiceOk, d->OpenChannel(kChannelNames[0], sink.get(), &ch));
  const uint8_t ping[2] = {0x06, 0x06};
  // Twenty unread replies make it likely that callbacks are still pending when the channel is
  // released.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(kServiceOk, ch->WritePacket(ping, 2));
  ch.reset();    // the release waits for a callback in flight
  sink.reset();  // a late callback would now touch freed memory (ASan)
  // The detach gives the service one more occasion to call a sink, now that the channel and its
  // sink are gone.
  service_->DeviceAt(0)->Detach(true, 50);
  service_->Flush();
  ASSERT_TRUE(events_.disconnected.Wait(kWaitMs));
}

TEST_F(SimServiceTest, OpenChannelAnswersByModeAndName) {
  StartService("nor");
  std::shared_ptr<Device> d = WaitDevice();
  ASSERT_TRUE(d);
  RecordingChannelSink sink;
  std::shared_ptr<Channel> ch, other;
  // An unknown name and a known channel that the present mode does not offer get different errors;
  // the boot-loader channel is the one open to a device in this state.
  EXPECT_EQ(kChannelUnexpected, d->OpenChannel(L"no such channel", &sink, &other));
  EXPECT_EQ(kChannelNotSupported, d->OpenChannel(kChannelNames[kChannelRamLoader], &sink, &other));
  EXPECT_EQ(kChannelNotSupported, d->OpenChannel(kChannelNames[kChannelUpl], &sink, &other));
  ASSERT_EQ(kServiceOk, d->OpenChannel(kChannelNames[kChannelBootLoader], &sink, &ch));
  // ch still holds the channel here, and that is what makes the second open fail; other must stay
  // null.
  EXPECT_EQ(kChannelAlreadyOpen, d->OpenChannel(kChannelNames[kChannelBootLoader], &sink, &other));
  EXPECT_FALSE(other);
}

TEST_F(SimServiceTest, ResetClosesTheChannelAndTheSameDeviceReturns) {
  StartService("nor", [](sim::SimDeviceFile& f) { f.startMode = "os"; });
  std::shared_ptr<Device> d = WaitDevice();
  ASSERT_TRUE(d);
  RecordingChannelSink sink;
  std::shared_ptr<Channel> ch;
  // A device running its OS has no boot-loader channel until it is reset.
  ASSERT_EQ(kChannelNotSupported, d->OpenChannel(kChannelNames[kChannelBootLoader], &sink, &ch));
  // Cleared before the reset, so that the wait for the connect can end only with the device's
  // return and not with an older signal.
  events_.connected.Reset();
  ASSERT_EQ(kServiceOk, d->Reset());
  ASSERT_TRUE(events_.disconnected.Wait(kWaitMs));
  ASSERT_TRUE(events_.connected.Wait(kWaitMs));
  // The disconnect and then the connect have been waited for, so the newest entry holds the handle
  // of the new attachment.
  std::shared_ptr<Device> back = events_.Last();
  ASSERT_TRUE(back);
  bool same = false;
  ASSERT_EQ(kServiceOk, back->IsSameDevice(d.get(), &same));
  EXPECT_TRUE(same);
  std::vector<DeviceProperty> p1, p2;
  // The stale handle can still be asked for its properties, although opening a channel through it
  // fails below.
  d->Properties(&p1);
  back->Properties(&p2);
  EXPECT_EQ(p1[0].value.ToText(), p2[0].value.ToText()) << "same GUID after the reset";
  // The old handle is stale; the new one opens the bootrom's channel.
  EXPECT_EQ(kServiceDisconnected, d->OpenChannel(kChannelNames[0], &sink, &ch));
  EXPECT_EQ(kServiceOk, back->OpenChannel(kChannelNames[0], &sink, &ch));
}

TEST_F(SimServiceTest, TwoDevicesAreNotTheSame) {
  std::string p1 = dir_.File("a.pxksim"), p2 = dir_.File("b.pxksim");
  WriteProfileDevice(p1, "nor");
  WriteProfileDevice(p2, "emmc");
  std::string error;
  ASSERT_EQ(kServiceOk, sim::SimService::Create({p1, p2}, &service_, &error)) << error;
  auto h = service_->AttachedHandles();
  ASSERT_EQ(2u, h.size());
  // Preset to the opposite of the expected answer, so that a call which leaves it untouched fails
  // the test; the second comparison then starts from false in the same way.
  bool same = true;
  ASSERT_EQ(kServiceOk, h[0]->IsSameDevice(h[1].get(), &same));
  EXPECT_FALSE(same);
  ASSERT_EQ(kServiceOk, h[0]->IsSameDevice(h[0].get(), &same));
  EXPECT_TRUE(same);
}

TEST_F(SimServiceTest, PasswordIsAskedForOnOpenAndOnlyItsDigestIsTaken) {
  StartService("nor-password", nullptr, "s3cret");
  std::shared_ptr<Device> d = WaitDevice();
  ASSERT_TRUE(d);
  RecordingChannelSink sink;
  int calls = 0;
  // Runs once for each try during OpenChannel and hands over the SHA-1 of the text, not the text
  // itself.
  sink.onPassword = [&](uint32_t, uint8_t* digest) {
    // First a wrong password, then the right one.
    Bytes sha = Sha1Of(++calls == 1 ? "wrong" : "s3cret");
    memcpy(digest, sha.data(), sha.size());
    return kServiceOk;
  };
  std::shared_ptr<Channel> ch;
  ASSERT_EQ(kServiceOk, d->OpenChannel(kChannelNames[0], &sink, &ch));
  // The number passed is the tries left before the answer is judged: 10 at the first prompt, then
  // 9 because the wrong password used one up.
  EXPECT_EQ((std::vector<uint32_t>{10, 9}), sink.passwordAttempts);
  EXPECT_TRUE(sink.offThread) << "the password request comes on the service thread";
  EXPECT_EQ(10u, service_->DeviceAt(0)->Snapshot().passwordTriesLeft) << "a good password restores the tries";
  std::string file;
  ASSERT_TRUE(sim::ReadWholeFile(path_, &file));
  EXPECT_EQ(std::string::npos, file.find("s3cret")) << "the password is never stored in the clear";
}

TEST_F(SimServiceTest, RefusedPasswordFailsTheOpen) {
  StartService("nor-password", nullptr, "pw");
  std::shared_ptr<Device> d = WaitDevice();
  ASSERT_TRUE(d);
  RecordingChannelSink sink;  // refuses by default
  std::shared_ptr<Channel> ch;
  // With no onPassword set, the sink answers kPasswordRefused, which ends the open at once without
  // another prompt.
  EXPECT_EQ(kServiceAccessDenied, d->OpenChannel(kChannelNames[0], &sink, &ch));
  EXPECT_FALSE(ch);
  EXPECT_EQ(10u, service_->DeviceAt(0)->Snapshot().passwordTriesLeft) << "a refusal is not a try";
}

TEST_F(SimServiceTest, ExhaustedTriesWipeTheDeviceAndAreReportedWithZeroAttempts) {
  StartService(
      "nor-password",
      [](sim::SimDeviceFile& f) {
        f.passwordTriesLeft = 2;
        const uint8_t data[4] = {1, 2, 3, 4};
        // Gives the device some contents, so that the empty ranges checked at the end are the work
        // of the wipe.
        f.contents.Write(0x20000, data, 4);
      },
      "pw");
  std::shared_ptr<Device> d = WaitDevice();
  ASSERT_TRUE(d);
  RecordingChannelSink sink;
  sink.onPassword = [](uint32_t, uint8_t* digest) {
    memset(digest, 0x11, kPasswordDigestSize);
    return kServiceOk;
  };
  std::shared_ptr<Channel> ch;
  EXPECT_EQ(kServiceAccessDenied, d->OpenChannel(kChannelNames[0], &sink, &ch));
  // Two wrong digests use up the tries at 2 and 1; the call with 0 reports the exhausted state,
  // and the digest it returns no longer opens the channel.
  EXPECT_EQ((std::vector<uint32_t>{2, 1, 0}), sink.passwordAttempts);
  sim::SimDeviceFile s = service_->DeviceAt(0)->Snapshot();
  EXPECT_TRUE(s.passwordDigest.empty());
  EXPECT_TRUE(s.contents.UsedRanges().empty());
  // Now without a password, the channel opens without a prompt.
  sink.passwordAttempts.clear();
  // The wipe removed the password digest along with the contents, so there is nothing left to
  // prompt for.
  EXPECT_EQ(kServiceOk, d->OpenChannel(kChannelNames[0], &sink, &ch));
  EXPECT_TRUE(sink.passwordAttempts.empty());
}

TEST_F(SimServiceTest, SecureDeviceAsksPermissionForTheRamLoaderChannelThroughTheClient) {
  StartService("nor-secure", [](sim::SimDeviceFile& f) {
    f.authChannels = {0};  // on the boot-loader channel, so no upload is needed
  });
  std::shared_ptr<Device> d = WaitDevice();
  ASSERT_TRUE(d);
  /// Waits for the client's one answer, as the product's requester does.
  struct Waiter : ToolAuthClientEvents {
    Event done{true};
    Bytes answer;
    ServiceResult error = 0;
    std::atomic<int> calls{0};
    std::thread::id thread;
    ServiceResult RequestComplete(const uint8_t* a, uint32_t n) override {
      // The answer is copied because onAuth reads it after this callback has returned.
      answer.assign(a, a + n);
      thread = std::this_thread::get_id();
      // Counted before the event is set, so that the woken thread sees the call.
      ++calls;
      done.Set();
      return kServiceOk;
    }
    ServiceResult RequestFailed(ServiceResult e) override {
      error = e;
      thread = std::this_thread::get_id();
      ++calls;
      done.Set();
      return kServiceOk;
    }
  };
  // The waiters outlive the client, whose destructor joins its threads.
  std::list<Waiter> waiters;
  std::shared_ptr<ToolAuthClient> client = service_->CreateToolAuthClient();
  RecordingChannelSink sink;
  std::thread::id serviceThread;
  sink.onAuth = [&](const uint8_t* c, uint32_t n, uint8_t* a, uint32_t cap, uint32_t* len) -> ServiceResult {
    serviceThread = std::this_thread::get_id();
    // Each request gets its own waiter, and a std::list does not move its elements as it grows, so
    // the pointers given to the client stay valid.
    Waiter& w = waiters.emplace_back();
    // Must come before Request: the answer arrives on another thread, and a later reset could wipe
    // out its signal.
    w.done.Reset();
    ServiceResult r = client->Request(c, n, &w);
    if (ServiceFailed(r)) return r;
    w.done.Wait(kWaitMs);
    EXPECT_EQ(1, w.calls.load());
    EXPECT_NE(serviceThread, w.thread) << "the answer comes on another thread";
    // Covers both a failure, passed on with its own code, and a wait that ran out with no call at
    // all, which becomes kServiceFail.
    if (w.calls == 0 || w.error) return w.error ? w.error : kServiceFail;
    // The size is checked before the copy, as the service's buffer holds only cap bytes.
    if (w.answer.size() > cap) return kServiceOutOfMemory;
    memcpy(a, w.answer.data(), w.answer.size());
    *len = static_cast<uint32_t>(w.answer.size());
    return kServiceOk;
  };
  std::shared_ptr<Channel> ch;
  ASSERT_EQ(kServiceOk, d->OpenChannel(kChannelNames[0], &sink, &ch));
  EXPECT_EQ(1, sink.authRequests);
  // The channel has to be released first, or the opens below would fail as already open.
  ch.reset();

  struct Case {
    const char* fault;
    ServiceResult open;
  };
  // A failed request, a wrong answer and a refused request all look the same to the caller of
  // OpenChannel: kChannelRejected and no channel.
  const Case cases[] = {
      {"auth_fail code=0x80070005", kChannelRejected},
      {"auth_wrong_answer", kChannelRejected},
      {"auth_refuse code=0x80040154", kChannelRejected},
  };
  for (const Case& c : cases) {
    std::string error;
    ASSERT_TRUE(service_->DeviceAt(0)->AddFault(c.fault, &error)) << error;
    EXPECT_EQ(c.open, d->OpenChannel(kChannelNames[0], &sink, &ch)) << c.fault;
    EXPECT_FALSE(ch);
  }
  EXPECT_EQ(kServiceOk, d->OpenChannel(kChannelNames[0], &sink, &ch)) << "each fault fired once";
}

TEST_F(SimServiceTest, ClientRefusesChallengesOfUnknownDevices) {
  StartService("nor");
  std::shared_ptr<ToolAuthClient> client = service_->CreateToolAuthClient();
  // Either callback fails the test, because a refused challenge is to be reported by Request's
  // return value alone.
  struct Never : ToolAuthClientEvents {
    ServiceResult RequestComplete(const uint8_t*, uint32_t) override {
      ADD_FAILURE();
      return kServiceOk;
    }
    ServiceResult RequestFailed(ServiceResult) override {
      ADD_FAILURE();
      return kServiceOk;
    }
  } never;
  const uint8_t junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_TRUE(ServiceFailed(client->Request(junk, sizeof(junk), &never)));
}

}  // namespace
}  // namespace VTX_PXK
