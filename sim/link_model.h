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
  /// copying out in ReadPacket); measured only with a model. Not exact.
  uint64_t simCpuOnHostNs = 0;
  /// Of that, the meters' own clock reads (estimated): there only to measure.
  uint64_t meterCpuNs = 0;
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
      : totals_(other.Totals()), simCpuNs_(totals_.simCpuOnHostNs), meterNs_(totals_.meterCpuNs) {}
  LinkMeter& operator=(const LinkMeter& other) {
    totals_ = other.Totals();
    simCpuNs_.store(totals_.simCpuOnHostNs, std::memory_order_relaxed);
    meterNs_.store(totals_.meterCpuNs, std::memory_order_relaxed);
    return *this;
  }
  void OnRequest(uint64_t bytes) {
    ++totals_.exchanges;
    totals_.bytesToDevice += bytes;
  }
  void OnReply(uint64_t bytes) { totals_.bytesToHost += bytes; }
  void OnWork(LinkWork work, uint64_t bytes);
  /// `ns` of simulator CPU, `meterNs` of it spent reading the clock.
  void OnSimCpu(uint64_t ns, uint64_t meterNs = 0) {
    simCpuNs_.fetch_add(ns, std::memory_order_relaxed);
    meterNs_.fetch_add(meterNs, std::memory_order_relaxed);
  }
  LinkTotals Totals() const {
    LinkTotals t = totals_;
    t.simCpuOnHostNs = simCpuNs_.load(std::memory_order_relaxed);
    t.meterCpuNs = meterNs_.load(std::memory_order_relaxed);
    return t;
  }

 private:
  LinkTotals totals_;
  std::atomic<uint64_t> simCpuNs_{0};
  std::atomic<uint64_t> meterNs_{0};
};

/// Adds the calling thread's CPU time over its lifetime to a meter (none: does nothing).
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
