/*
 * Estimates how long work would take over a modelled link and flash, from counted bytes and
 * exchanges and configured rates. Parse and Format move a LinkModel from and to key=value text.
 * LinkMeter adds up flash work in its totals, Since takes the difference of two such totals, and
 * ModelledSeconds turns totals into seconds. Separately, SimCpuMeter measures the CPU time its
 * thread spends during the object's lifetime and hands it to a LinkMeter.
 */
#include "sim/link_model.h"

#include <time.h>

#include <cstdlib>
#include <sstream>
#include <vector>

namespace VTX_PXK {
namespace sim {
namespace {

// The position is the kind number that also indexes rates, so this order must match the one in
// Usb2HighSpeed.
const char* const kKindNames[3] = {"nor", "nand", "emmc"};

bool ParseDouble(const std::string& text, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // Written as !(v >= 0) so that NaN is refused along with negatives; the upper bound also stops
  // infinity.
  if (end == nullptr || *end != '\0' || !(v >= 0) || v > 1e15) return false;
  *out = v;
  return true;
}

std::string Number(double v) {
  std::ostringstream o;
  // The default of six digits would print 12345678 as 1.23457e+07 and lose bytes when parsed back.
  o.precision(15);
  o << v;
  return o.str();
}

// A rate of 0 means the work costs no time.
double Over(uint64_t bytes, double rate) { return rate > 0 ? static_cast<double>(bytes) / rate : 0; }

}  // namespace

LinkModel LinkModel::Usb2HighSpeed() {
  LinkModel m;
  m.bandwidth = 40000000;
  m.latencyUs = 125;
  m.packetSize = 16384;
  m.rates[0] = {1000000, 500000, 400000000};       // NOR
  m.rates[1] = {20000000, 500000000, 400000000};   // NAND
  m.rates[2] = {40000000, 2000000000, 400000000};  // eMMC
  return m;
}

bool LinkModel::Parse(const std::string& text, LinkModel* model, std::string* error) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  // Values gather in a local, so a failed parse leaves the caller's model as it was. Empty text
  // yields a default model, and a repeated key takes its last value.
  LinkModel m;
  size_t first = 0;
  // The preset counts only as the first word, so later words can override its values; elsewhere it
  // fails as not key=value.
  if (!words.empty() && words[0] == "usb2") {
    m = Usb2HighSpeed();
    first = 1;
  }
  for (size_t i = first; i < words.size(); ++i) {
    const std::string& w = words[i];
    const size_t eq = w.find('=');
    if (eq == std::string::npos) {
      *error = "link model: '" + w + "' is not key=value";
      return false;
    }
    const std::string key = w.substr(0, eq);
    double v = 0;
    if (!ParseDouble(w.substr(eq + 1), &v)) {
      *error = "link model: bad value in '" + w + "'";
      return false;
    }
    bool known = true;
    if (key == "bandwidth") {
      m.bandwidth = v;
    } else if (key == "latency_us") {
      m.latencyUs = v;
    } else if (key == "packet") {
      // A whole number of bytes that fits the field; anything else is refused
      // before it is converted.
      if (v < 0 || v > 65535 || v != static_cast<double>(static_cast<uint16_t>(v))) {
        // Takes the shared error path below. For example 512.5 casts to 512, differs from it and
        // ends here.
        known = false;
      } else {
        m.packetSize = static_cast<uint16_t>(v);
      }
    } else {
      known = false;
      for (int k = 0; k < 3; ++k) {
        const std::string kind = kKindNames[k];
        // The comma keeps both assignments under the if; a semicolon would mark every key as
        // known. "nand.erase" matches at k = 1.
        if (key == kind + ".program") m.rates[k].program = v, known = true;
        if (key == kind + ".erase") m.rates[k].erase = v, known = true;
        if (key == kind + ".crc") m.rates[k].crc = v, known = true;
      }
    }
    if (!known) {
      *error = "link model: unknown or bad '" + w + "'";
      return false;
    }
  }
  *model = m;
  return true;
}

std::string LinkModel::Format() const {
  std::string s =
      "bandwidth=" + Number(bandwidth) + " latency_us=" + Number(latencyUs) + " packet=" + std::to_string(packetSize);
  for (int k = 0; k < 3; ++k) {
    const std::string kind = kKindNames[k];
    s += " " + kind + ".program=" + Number(rates[k].program) + " " + kind + ".erase=" + Number(rates[k].erase) + " " +
         kind + ".crc=" + Number(rates[k].crc);
  }
  return s;
}

// The argument should be an earlier snapshot of the same counters. A counter added to LinkTotals
// needs its line here too, or the difference leaves it out.
LinkTotals LinkTotals::Since(const LinkTotals& e) const {
  LinkTotals d;
  d.exchanges = exchanges - e.exchanges;
  d.bytesToDevice = bytesToDevice - e.bytesToDevice;
  d.bytesToHost = bytesToHost - e.bytesToHost;
  d.programmed = programmed - e.programmed;
  d.erased = erased - e.erased;
  d.checked = checked - e.checked;
  d.simCpuOnHostNs = simCpuOnHostNs - e.simCpuOnHostNs;
  d.simCpuWindows = simCpuWindows - e.simCpuWindows;
  return d;
}

double DeviceSeconds(const LinkModel& model, int kind, const LinkTotals& t) {
  // Keeps the index inside the three rates; an unknown kind adds no device time.
  if (kind < 0 || kind > 2) return 0;
  const FlashRates& r = model.rates[kind];
  return Over(t.programmed, r.program) + Over(t.erased, r.erase) + Over(t.checked, r.crc);
}

double ModelledSeconds(const LinkModel& model, int kind, const LinkTotals& t) {
  if (!model.Enabled()) return 0;
  // The parts are summed, not overlapped. With the usb2 preset, 100 exchanges and 4,000,000 wire
  // bytes take 0.0125 + 0.1 = 0.1125 s before flash work.
  return static_cast<double>(t.exchanges) * model.latencyUs * 1e-6 + Over(t.WireBytes(), model.bandwidth) +
         DeviceSeconds(model, kind, t);
}

namespace {

uint64_t ThreadCpuNs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<uint64_t>(t.tv_sec) * 1000000000u + static_cast<uint64_t>(t.tv_nsec);
}

}  // namespace

uint64_t ThreadClockReadFloorNs() {
  // The least mean over several short batches: preemption, page faults and
  // cold caches only ever make a batch dearer, so this stays at or below
  // what a read really costs.
  static const uint64_t floor = [] {
    constexpr int kBatches = 32, kReads = 16;
    // An extra read before the batches, so that first-use costs fall outside them.
    ThreadCpuNs();
    uint64_t least = UINT64_MAX;
    for (int b = 0; b < kBatches; ++b) {
      const uint64_t start = ThreadCpuNs();
      for (int i = 0; i < kReads; ++i) ThreadCpuNs();
      // The closing read counts as well, hence 17 and not 16: 850 ns gives 50. Integer division
      // rounds down, which suits a floor.
      const uint64_t perRead = (ThreadCpuNs() - start) / (kReads + 1);
      if (perRead < least) least = perRead;
    }
    return least;
  }();
  return floor;
}

SimCpuMeter::SimCpuMeter(LinkMeter* meter) : meter_(meter) {
  // Without a meter the clock is not read at all.
  if (meter_ != nullptr) startNs_ = ThreadCpuNs();
}

SimCpuMeter::~SimCpuMeter() {
  // The clock covers only the calling thread, so the object must be destroyed on the thread that
  // created it.
  if (meter_ != nullptr) meter_->OnSimCpu(ThreadCpuNs() - startNs_);
}

void LinkMeter::OnWork(LinkWork work, uint64_t bytes) {
  // Only bytes are counted here; DeviceSeconds applies the rates later, so the same totals can be
  // priced under different models.
  switch (work) {
    case LinkWork::kProgram:
      totals_.programmed += bytes;
      break;
    case LinkWork::kErase:
      totals_.erased += bytes;
      break;
    case LinkWork::kCrc:
      totals_.checked += bytes;
      break;
  }
}

}  // namespace sim
}  // namespace VTX_PXK
