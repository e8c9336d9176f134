// The simulator's own CRC against zlib, the link model's text form, and the
// counters a device keeps of what it moved.
#include "sim/link_model.h"

#include <gtest/gtest.h>
#include <time.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "sim/sim_crc32.h"
#include "sim/sim_service.h"
#include "sim_test_support.h"

namespace VTX_PXK {
namespace sim {
namespace {

// The fixed seed gives the same bytes and lengths on each run. Reading from data() + 1 starts both
// CRC routines off an aligned address, and leaves 69999 as the longest length that stays inside
// the 70000-byte buffer.
TEST(SimCrc32Test, MatchesZlibOnEveryLengthAndStart) {
  std::mt19937_64 rng(3);
  std::vector<uint8_t> data(70000);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  std::vector<size_t> lengths = {0, 1, 15, 16, 63, 64, 255, 256, 257, 319, 320, 321, 1000, 16372, 69999};
  for (int i = 0; i < 40; ++i) lengths.push_back(rng() % 20000);
  for (size_t n : lengths) {
    // A nonzero start is the running value left by earlier bytes, so these cases cover a CRC
    // continued over several pieces.
    for (uint32_t start : {0u, 0xFFFFFFFFu, 0x12345678u}) {
      const uint32_t expected = static_cast<uint32_t>(crc32(start, data.data() + 1, static_cast<uInt>(n)));
      ASSERT_EQ(SimCrc32(start, data.data() + 1, n), expected) << n;
      ASSERT_EQ(SimCrc32Plain(start, data.data() + 1, n), expected) << n;
    }
  }
}

TEST(LinkModelTest, TextFormRoundTripsAndRefusesBadKeys) {
  LinkModel m;
  std::string error;
  // The bare name fills in a whole set of values and the keys after it override single ones:
  // latency becomes 0, while the bandwidth and packet size checked below come from usb2 alone.
  ASSERT_TRUE(LinkModel::Parse("usb2 latency_us=0 emmc.program=1e7", &m, &error)) << error;
  EXPECT_EQ(m.bandwidth, 40000000);
  EXPECT_EQ(m.latencyUs, 0);
  EXPECT_EQ(m.packetSize, 16384);
  EXPECT_EQ(m.rates[2].program, 1e7);
  LinkModel back;
  // The two models are compared through their text, so a field that Format() left out would go
  // unnoticed here.
  ASSERT_TRUE(LinkModel::Parse(m.Format(), &back, &error)) << error;
  EXPECT_EQ(back.Format(), m.Format());
  ASSERT_TRUE(LinkModel::Parse("", &m, &error));
  EXPECT_FALSE(m.Enabled());
  // Covers a key without a value, an unknown key, an unknown bare name, and values that are
  // negative, fractional or not numbers. Packet sizes are handed out as uint16_t, which 70000
  // would not fit.
  for (const char* bad :
       {"bandwidth", "bandwidth=-1", "speed=3", "packet=70000", "packet=-1", "packet=1.5", "nor.program=x", "usb3"})
    EXPECT_FALSE(LinkModel::Parse(bad, &m, &error)) << bad;
}

TEST(LinkModelTest, ModelledTimeIsLatencyTransfersAndDeviceWork) {
  LinkModel m;
  m.bandwidth = 1000;
  m.latencyUs = 500;
  // Bytes per second for program, erase and CRC, in that order.
  m.rates[1] = {100, 50, 0};
  LinkMeter meter;
  meter.OnRequest(300);
  meter.OnReply(200);
  meter.OnRequest(500);
  meter.OnWork(LinkWork::kProgram, 100);
  meter.OnWork(LinkWork::kErase, 100);
  meter.OnWork(LinkWork::kCrc, 1000);  // free at rate 0
  meter.OnSimCpu(40);
  const LinkTotals t = meter.Totals();
  EXPECT_EQ(t.simCpuOnHostNs, 40u);
  EXPECT_EQ(t.simCpuWindows, 1u);
  // Exchanges are counted by requests, not by replies: two requests and one reply make 2. The wire
  // bytes are both directions together, 300 + 200 + 500.
  EXPECT_EQ(t.exchanges, 2u);
  EXPECT_EQ(t.WireBytes(), 1000u);
  // 2 x 0.5 ms + 1000 bytes / 1000 B/s + 100/100 + 100/50
  EXPECT_DOUBLE_EQ(ModelledSeconds(m, 1, t), 0.001 + 1 + 1 + 2);
  EXPECT_DOUBLE_EQ(DeviceSeconds(m, 1, t), 3);
  EXPECT_DOUBLE_EQ(ModelledSeconds(LinkModel(), 1, t), 0);
  // The copy counts on by itself while t stays a fixed snapshot, so Since() gives only what was
  // added: 210 - 200 = 10 bytes, and no exchange for a lone reply.
  LinkMeter later = meter;
  later.OnReply(10);
  EXPECT_EQ(later.Totals().Since(t).bytesToHost, 10u);
  EXPECT_EQ(later.Totals().Since(t).exchanges, 0u);
  // Copies carry the simulator's CPU too, counted outside the locked counters.
  later.OnSimCpu(5);
  later.OnSimCpu(7);
  EXPECT_EQ(later.Totals().Since(t).simCpuOnHostNs, 12u);
  EXPECT_EQ(later.Totals().Since(t).simCpuWindows, 2u);
  // Assignment is checked apart from copy construction, and has to carry both kinds of counter: 40
  // + 5 + 7 = 52 ns in 1 + 2 = 3 windows, and 200 + 10 = 210 bytes.
  LinkMeter assigned;
  assigned = later;
  EXPECT_EQ(assigned.Totals().simCpuOnHostNs, 52u);
  EXPECT_EQ(assigned.Totals().simCpuWindows, 3u);
  EXPECT_EQ(assigned.Totals().bytesToHost, 210u);
}

// CPU time of the calling thread, which stands still while the thread is not scheduled.
// Differences are meaningful only between calls on the same thread.
uint64_t ThreadNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

// The meters' windows are disjoint parts of the thread's own CPU time, and a
// window with work in it holds that work: each one spins until the thread's
// clock has moved on by a set amount, which no load can shorten. (How the
// floor of a clock read compares with the thread's time outside the windows
// is a measured figure: BM_SimCpuMeterWindows reports it.)
TEST(LinkModelTest, SimCpuWindowsAreDisjointPartsOfTheThreadsTime) {
  EXPECT_GT(ThreadClockReadFloorNs(), 0u);
  for (const uint64_t workNs : {uint64_t{0}, uint64_t{20000}}) {
    SCOPED_TRACE(workNs);
    LinkMeter meter;
    constexpr int kWindows = 2000;
    // Read before the first window opens and again after the last one closes, so the span encloses
    // them all and is an upper bound for their sum.
    const uint64_t start = ThreadNs();
    for (int w = 0; w < kWindows; ++w) {
      // The window lasts until the end of this loop pass, so the spin below must stay in the same
      // scope to be counted.
      const SimCpuMeter window(&meter);
      if (workNs > 0) {
        const uint64_t from = ThreadNs();
        while (ThreadNs() - from < workNs) {
        }
      }
    }
    const uint64_t thread = ThreadNs() - start;
    const LinkTotals t = meter.Totals();
    EXPECT_EQ(t.simCpuWindows, static_cast<uint64_t>(kWindows));
    EXPECT_LE(t.simCpuOnHostNs, thread);
    // With 20000 ns of work the floor is 2000 * 20000 ns = 40 ms. With no work it is 0, and the
    // upper bound above is the real check.
    EXPECT_GE(t.simCpuOnHostNs, t.simCpuWindows * workNs);
  }
}

TEST(LinkModelTest, DeviceFileModelSetsPacketSizesAndCountsTheWire) {
  using namespace simtest;
  FastClock clock(20);
  ScopedClock scoped(&clock);
  TempDir dir;
  const std::string path = dir.File("device.pxksim");
  // The packet key overrides the 16384 that usb2 sets, so the 8192 read from the channel below can
  // only come from this text.
  WriteProfileDevice(path, "nor", [](SimDeviceFile& s) { s.link = "usb2 packet=8192"; });
  SimDeviceFile reloaded;
  std::string error;
  ASSERT_TRUE(reloaded.Load(path, &error)) << error;
  EXPECT_EQ(reloaded.link, "usb2 packet=8192");

  std::shared_ptr<SimService> service;
  ASSERT_EQ(kServiceOk, SimService::Create({path}, &service, &error)) << error;
  service->Flush();
  std::shared_ptr<Device> d = FirstDevice(*service);
  ASSERT_TRUE(d);
  RecordingChannelSink sink;
  std::shared_ptr<Channel> ch;
  ASSERT_EQ(kServiceOk, d->OpenChannel(kChannelNames[kChannelBootLoader], &sink, &ch));
  uint16_t a = 0, b = 0;
  ASSERT_EQ(kServiceOk, ch->GetPacketSizes(&a, &b));
  EXPECT_EQ(a, 8192);
  EXPECT_EQ(b, 8192);
  // Taken after the channel is open, so that only the ping and its reply are in the difference.
  const LinkTotals before = service->DeviceAt(0)->LinkCounters();
  const uint8_t ping[2] = {0x06, 0x06};
  ASSERT_EQ(kServiceOk, ch->WritePacket(ping, 2));
  Bytes reply;
  ASSERT_TRUE(ReadOne(*ch, sink, &reply));
  const LinkTotals run = service->DeviceAt(0)->LinkCounters().Since(before);
  EXPECT_EQ(run.exchanges, 1u);
  EXPECT_EQ(run.bytesToDevice, 2u);
  EXPECT_EQ(run.bytesToHost, reply.size());
  EXPECT_TRUE(service->DeviceAt(0)->Link().Enabled());
  // The channel was opened with a plain pointer to sink, so it is released while sink still
  // exists.
  ch.reset();
}

TEST(LinkModelTest, ABadModelInTheDeviceFileIsRefused) {
  using namespace simtest;
  TempDir dir;
  const std::string path = dir.File("device.pxksim");
  WriteProfileDevice(path, "nor", [](SimDeviceFile& s) { s.link = "usb2 latency_us=fast"; });
  SimDeviceFile file;
  std::string error;
  // The key is known and only its value is bad. The model text is checked when the file is loaded,
  // before any service is created from it, and the error has to name the link field.
  EXPECT_FALSE(file.Load(path, &error));
  EXPECT_NE(error.find("link"), std::string::npos) << error;
}

}  // namespace
}  // namespace sim
}  // namespace VTX_PXK
