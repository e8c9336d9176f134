#include "sim/device_mct.h"

#include <functional>

#include "sim/bootrom_record.h"
#include "sim/device_file.h"
#include "sim/mct_reader.h"

namespace VTX_PXK {
namespace sim {

namespace {

/// `mct` rebuilt from its own entries without those of type `dropped` (none
/// when negative), then `add` appends to it; `mct` itself when it cannot
/// be read.
Bytes Rebuilt(const Bytes& mct, int dropped, const std::function<void(MctBuilder&)>& add) {
  uint32_t version = 0;
  std::vector<MctEntry> entries = ReadMctEntries(mct);
  if (entries.empty() || !ReadLe32(mct.data(), mct.size(), 4, &version)) return mct;
  MctBuilder b(version);
  for (const MctEntry& e : entries)
    if (static_cast<int>(e.type) != dropped) b.Entry(e.type, e.payload);
  add(b);
  return b.Finish();
}

}  // namespace

Bytes MctWithout(const Bytes& mct, uint8_t type) {
  return Rebuilt(mct, type, [](MctBuilder&) {});
}

Bytes MctWith(const Bytes& mct, uint8_t type, uint8_t b0, uint8_t b1, const std::vector<uint32_t>& words) {
  return Rebuilt(mct, -1, [&](MctBuilder& b) { b.BytesWords(type, b0, b1, words); });
}

void ReplaceDeviceMct(SimDeviceFile& s, const Bytes& mct) {
  s.mct = mct;
  // The bootrom reports the new table from now on: the metrics record names
  // where its copy starts (word 37) and how many words it has (word 38).
  uint32_t at = 0, words = 0;
  if (!ReadLe32(s.metrics.data(), s.metrics.size(), 148, &at) ||
      !ReadLe32(s.metrics.data(), s.metrics.size(), 152, &words))
    return;
  if (at && at <= s.metrics.size() && static_cast<uint64_t>(words) * 4 <= s.metrics.size() - at) {
    Bytes m(s.metrics.begin(), s.metrics.begin() + at);
    m.insert(m.end(), mct.begin(), mct.end());
    while (m.size() % 4) m.push_back(0);
    WriteLe32(m, 4, static_cast<uint32_t>(m.size()));
    WriteLe32(m, 152, static_cast<uint32_t>((m.size() - at) / 4));
    s.metrics = m;
  }
}

}  // namespace sim
}  // namespace VTX_PXK
