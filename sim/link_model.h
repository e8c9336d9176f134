#pragma once
// A model of the link between host and device and of the device's flash
// speed. With one, the simulated device keeps a modelled clock: every
// exchange (one host packet and its replies) costs the latency, every byte
// on the wire costs 1/bandwidth, and every flash program, erase and CRC
// check costs its size over the flash kind's rate. Replies still go out at
// once: the modelled time is exact and repeatable however loaded the host
// is. Without a model the device only counts packets and bytes.
#include <atomic>
#include <cstdint>
#include <string>

namespace VTX_PXK {
namespace sim {

/// Device-side work the model charges for, in bytes.
enum class LinkWork { kProgram, kErase, kCrc };

/// The device's flash rates, bytes per second (0: free).
struct FlashRates {
  double program = 0;
  double erase = 0;
  double crc = 0;
};

/// The link and flash parameters (see the file comment).
struct LinkModel {
  double bandwidth = 0;     ///< bytes per second in both directions together (0: no model)
  double latencyUs = 0;     ///< per exchange
  uint16_t packetSize = 0;  ///< both channel packet sizes (0: the device file's)
  FlashRates rates[3];      ///< by flash kind: NOR, NAND, eMMC

  bool Enabled() const { return bandwidth > 0; }
  /// USB 2.0 high speed: 40,000,000 bytes/s, 125 us per exchange, 16 KiB
  /// packets, and typical rates of each flash kind.
  static LinkModel Usb2HighSpeed();
  /// "usb2" or "usb2 key=value ...", or "key=value ..." from no model, with
  /// the keys bandwidth, latency_us, packet, and <kind>.program, <kind>.erase,
  /// <kind>.crc for the kinds nor, nand and emmc. False with a reason.
  static bool Parse(const std::string& text, LinkModel* model, std::string* error);
  /// The "key=value ..." form that Parse reads back.
  std::string Format() const;
};

/// What a device moved and did since it was created, and the modelled time
/// that cost. All counts are exact; the time is computed from them.
struct LinkTotals {
  uint64_t exchanges = 0;      ///< host packets
  uint64_t bytesToDevice = 0;  ///< wire bytes, host to device
  uint64_t bytesToHost = 0;    ///< wire bytes, device to host
  uint64_t programmed = 0;     ///< flash bytes programmed
  uint64_t erased = 0;         ///< flash bytes erased
  uint64_t checked = 0;        ///< flash bytes run through a CRC check
  /// CPU the simulator spent on the host's threads (answering in WritePacket,
  /// copying out in ReadPacket), summed over the meters' windows on the
  /// thread's own CPU clock; measured only with a model.
  uint64_t simCpuOnHostNs = 0;
  /// The windows in that sum. Each holds about one of the meter's own clock
  /// reads (the end of its first, the start of its last), and the thread
  /// outside the windows the other one.
  uint64_t simCpuWindows = 0;
  /// The difference of two snapshots (this one later).
  LinkTotals Since(const LinkTotals& earlier) const;
  uint64_t WireBytes() const { return bytesToDevice + bytesToHost; }
};

/// Modelled seconds of `totals` under `model` for a device of flash `kind`
/// (0: NOR, 1: NAND, 2: eMMC): transfers, latencies and device time.
double ModelledSeconds(const LinkModel& model, int kind, const LinkTotals& totals);
/// The device time alone.
double DeviceSeconds(const LinkModel& model, int kind, const LinkTotals& totals);

/// The counter a device keeps (used under the device's lock, but for the
/// simulator's CPU, which meters add after releasing it).
class LinkMeter {
 public:
  LinkMeter() = default;
  LinkMeter(const LinkMeter& other)
      : totals_(other.Totals()), simCpuNs_(totals_.simCpuOnHostNs), windows_(totals_.simCpuWindows) {}
  LinkMeter& operator=(const LinkMeter& other) {
    totals_ = other.Totals();
    simCpuNs_.store(totals_.simCpuOnHostNs, std::memory_order_relaxed);
    windows_.store(totals_.simCpuWindows, std::memory_order_relaxed);
    return *this;
  }
  void OnRequest(uint64_t bytes) {
    ++totals_.exchanges;
    totals_.bytesToDevice += bytes;
  }
  void OnReply(uint64_t bytes) { totals_.bytesToHost += bytes; }
  void OnWork(LinkWork work, uint64_t bytes);
  /// One window of `ns` of simulator CPU.
  void OnSimCpu(uint64_t ns) {
    simCpuNs_.fetch_add(ns, std::memory_order_relaxed);
    windows_.fetch_add(1, std::memory_order_relaxed);
  }
  LinkTotals Totals() const {
    LinkTotals t = totals_;
    t.simCpuOnHostNs = simCpuNs_.load(std::memory_order_relaxed);
    t.simCpuWindows = windows_.load(std::memory_order_relaxed);
    return t;
  }

 private:
  LinkTotals totals_;
  std::atomic<uint64_t> simCpuNs_{0};
  std::atomic<uint64_t> windows_{0};
};

/// A lower bound of the cost of one read of a thread's CPU clock (a system
/// call, not a cheap read), measured once: what a meter's window holds of
/// the meter's own reads, and what the thread outside the windows holds.
uint64_t ThreadClockReadFloorNs();

/// Adds the calling thread's CPU time over its lifetime to a meter as one
/// window (none: does nothing).
class SimCpuMeter {
 public:
  explicit SimCpuMeter(LinkMeter* meter);
  ~SimCpuMeter();
  SimCpuMeter(const SimCpuMeter&) = delete;
  SimCpuMeter& operator=(const SimCpuMeter&) = delete;

 private:
  LinkMeter* meter_;
  uint64_t startNs_ = 0;
};

}  // namespace sim
}  // namespace VTX_PXK
