/*
 * Refuses a container that does not suit a device, by two separate checks. The hardware check
 * picks, for each version 2 chunk with mappings, the one whose id is the device's, hands its rules
 * to a checker, and then compares the OS id in the metrics. The memory check tests that each run
 * of blocks lies inside a range taken from the device's configuration table or file system region.
 * Checking and applying share CheckMemory, which also finds the base block, and a MemoryMap is
 * wrapped in an adapter so that it can be used as a TESKMemoryLayout.
 */
#include "images/tesk_file_image.h"

#include "core/byte_view.h"
#include "hardware/bootrom.h"
#include "hardware/hwv_checks.h"
#include "hardware/memory_config_table.h"
#include "hardware/memory_map.h"
#include "images/tesk_file_image_internal.h"
#include "images/tesk_hwv_adapter.h"

// The container checked against the device: its hardware and its memory.

namespace VTX_PXK {

using namespace tesk_detail;

namespace {

/// An inclusive block range, signed so that ranges relative to a base may
/// lie below it.
struct BlockRange {
  int64_t first;
  int64_t last;
  // Both ends must lie inside: {10, 20} holds 10 to 20 but not 15 to 21.
  bool Holds(int64_t lo, int64_t hi) const { return lo >= first && hi <= last; }
};

}  // namespace

ResultCode BootromTESKHWVChecker::CheckHWV(const Bootrom& bootrom, const TESKHWVMapping& mapping,
                                           const MemoryConfigTable* mct, Notifier* notifier) const {
  const TESKHWVAdapter rules(&mapping);
  // The qualified name is needed, because a plain CheckHWV here would find this member function
  // and hide the free one.
  return VTX_PXK::CheckHWV(bootrom, &rules, mct, notifier);
}

ResultCode TESKFileImage::IsDeviceAppropriate(const Bootrom& bootrom, const MemoryConfigTable* mct,
                                              Notifier* notifier) {
  return IsDeviceAppropriate(bootrom, mct, notifier, BootromTESKHWVChecker());
}

ResultCode TESKFileImage::IsDeviceAppropriate(const Bootrom& bootrom, const MemoryConfigTable* mct, Notifier* notifier,
                                              const TESKHWVChecker& checker) {
  notifier = OrNullNotifier(notifier);
  if (!bootrom.IsValid()) {
    Msg(notifier, "TESKFileImage::IsDeviceAppropriate() - bootrom not initialized.");
    return Result::kInvalidObject;
  }
  // Older containers pass without any comparison, the OS metrics included.
  if (record_->headerVersion < kV2) return kSuccess;
  // The reported id takes precedence; the plain hardware id is used when the reported one is 0.
  const uint32_t deviceId =
      bootrom.GetReportedHardwareID() != 0 ? bootrom.GetReportedHardwareID() : bootrom.GetHardwareID();
  const uint32_t hardwareOSId = bootrom.GetHardwareOSID();
  for (const TESKV2Chunk& chunk : record_->v2Chunks) {
    // A chunk without mappings puts no limit on the device, whereas one with mappings must list
    // the sought id.
    if (chunk.mappings.empty()) continue;
    // Type 1 chunks are matched by the hardware OS id, unless that is 0; then the device id serves
    // for them as for the other types.
    const uint32_t sought = chunk.type == 1 && hardwareOSId != 0 ? hardwareOSId : deviceId;
    const TESKHWVMapping* chosen = nullptr;
    for (const TESKHWVMapping& m : chunk.mappings) {
      if (m.id == sought) {
        chosen = &m;
        break;
      }
    }
    if (!chosen) {
      notifier->MessageF(MessageLevel::kError,
                         "TESKFileImage::IsDeviceAppropriate() - No ID found matching this device in "
                         "chunk type: %i",
                         static_cast<int>(chunk.type));
      notifier->Message(MessageLevel::kError, "Valid IDs:");
      for (const TESKHWVMapping& m : chunk.mappings) notifier->MessageF(MessageLevel::kError, "ID: 0x%08X", m.id);
      notifier->Message(MessageLevel::kError, "You probably need a newer version of this file.");
      return Result::kWrongDevice;
    }
    // A mapping without entries approves the device by its id alone.
    if (!chosen->entries.empty()) {
      const ResultCode rc = checker.CheckHWV(bootrom, *chosen, mct, notifier);
      if (rc != kSuccess) {
        notifier->MessageF(MessageLevel::kError,
                           "TESKFileImage::IsDeviceAppropriate() - HWV verification failed. error: %i",
                           static_cast<int>(rc));
        return rc;
      }
    }
  }
  ByteView metrics(osMetrics_, sizeof(osMetrics_));
  const uint32_t osId = metrics.U32(124);
  // The OS id is compared only when the metrics carry their magic and hasIFS_ is set. Matching
  // either id is enough: with device id 0x10 and hardware OS id 0x20, an OS id of 0x20 passes and
  // 0x30 is refused.
  if (metrics.U32(156) == kOSMetricsMagic && hasIFS_ && osId != deviceId && osId != hardwareOSId) {
    notifier->MessageF(MessageLevel::kError, "OS does not match hardware. (C: 0X%08X H: 0X%08X O: 0X%08X )", osId,
                       deviceId, hardwareOSId);
    return Result::kWrongDevice;
  }
  return kSuccess;
}

ResultCode TESKFileImage::CheckMemoryConfiguration(const TESKMemoryLayout& map, Notifier* notifier) {
  uint32_t base = 0;
  return CheckMemory(map, notifier, &base);
}

ResultCode TESKFileImage::ApplyMemoryConfiguration(const TESKMemoryLayout& map, Notifier* notifier) {
  uint32_t base = 0;
  const ResultCode rc = CheckMemory(map, notifier, &base);
  // The base is stored only after the whole check has passed. On the version 2 path CheckMemory
  // does not set it, so 0 is stored here.
  if (rc == kSuccess) record_->v1BaseBlock = base;
  return rc;
}

namespace {

/// The memory map seen through what the container check asks of it.
class MemoryMapLayout : public TESKMemoryLayout {
 public:
  // Keeps only a reference, so the map must outlive this object; the callers below use it as a
  // temporary for a single call.
  explicit MemoryMapLayout(const MemoryMap& map) : map_(map) {}
  bool IsFlashConfigured() const override { return map_.IsFlashConfigured(); }
  const MemoryConfigTable& GetMCT() const override { return map_.GetMCT(); }
  ResultCode GetFSPartitionRegion(int32_t n, MemoryRegion* region) const override {
    return map_.GetFSPartitionRegion(n, region);
  }

 private:
  const MemoryMap& map_;
};

}  // namespace

ResultCode TESKFileImage::CheckMemoryConfiguration(const MemoryMap& map, Notifier* notifier) {
  return CheckMemoryConfiguration(MemoryMapLayout(map), notifier);
}

ResultCode TESKFileImage::ApplyMemoryConfiguration(const MemoryMap& map, Notifier* notifier) {
  return ApplyMemoryConfiguration(MemoryMapLayout(map), notifier);
}

ResultCode TESKFileImage::CheckMemory(const TESKMemoryLayout& map, Notifier* notifier, uint32_t* v1Base) {
  notifier = OrNullNotifier(notifier);
  if (!map.IsFlashConfigured()) return Result::kInternalError;
  const MemoryConfigTable& mct = map.GetMCT();
  TESKRecord& r = *record_;

  // Version 2 chunks are used only if the device has an MCT_DYR entry. This branch then decides
  // the result by itself, and version 1 chunks are not looked at.
  if (r.headerVersion >= kV2 && mct.FindEntry(MCT_DYR)) {
    for (TESKV2Chunk& chunk : r.v2Chunks) {
      ByteView chosen;
      for (const uint8_t* e = mct.FindEntry(MCT_DYR); e; e = mct.FindEntry(MCT_DYR, e)) {
        ByteView v = MemoryConfigTable::GetEntryView(e);
        // The fields read below end at byte 24, so shorter entries are passed over along with
        // those of another type.
        if (v.Size() < 24 || v.U8(2) != chunk.type) continue;
        // An entry with this bit set wins even over an earlier match; without one, the first match
        // is kept.
        if (v.U8(3) & 0x40) {
          chosen = v;
          break;
        }
        if (chosen.Empty()) chosen = v;
      }
      if (chosen.Empty()) {
        notifier->MessageF(MessageLevel::kError, "Could not find MCT_DYR entry for type %i on device. Cannot validate.",
                           static_cast<int>(chunk.type));
        return Result::kMctCorrupt;
      }
      const BlockRange allowed{chosen.U32(16), chosen.U32(20)};
      const uint32_t base = chosen.U32(16);
      // The base is stored in every chunk of this type, also when the caller only asked for a
      // check.
      for (TESKV2Chunk& other : r.v2Chunks) {
        if (other.type == chunk.type) other.baseBlock = base;
      }
      for (const TESKV2RunRecord& run : chunk.runs) {
        if (run.blockCount == 0) continue;
        // Runs count from the entry's first block. With an entry of 100 to 199, start 10 and count
        // 20 give 110 to 129, which fits; start 95 and count 10 give 195 to 204, which is refused.
        const int64_t lo = int64_t(run.startBlock) + base;
        const int64_t hi = lo + run.blockCount - 1;
        if (!allowed.Holds(lo, hi)) {
          notifier->MessageF(MessageLevel::kError,
                             "Invalid block range found in chunk with type %i: %i-%i (Logical blocks: %i-%i)",
                             static_cast<int>(chunk.type), static_cast<int>(run.startBlock),
                             static_cast<int>(int64_t(run.startBlock) + run.blockCount - 1), static_cast<int>(lo),
                             static_cast<int>(hi));
          notifier->MessageF(MessageLevel::kError, "Allowed Range: (%i-%i)", static_cast<int>(allowed.first),
                             static_cast<int>(allowed.last));
          return Result::kHeadersInvalid;
        }
      }
    }
    return kSuccess;
  }

  if (r.headerVersion >= kV2 && notifier)
    notifier->Message(MessageLevel::kWarning, "Device does not support TESKv2 files, falling-back to TESKv1\n");
  ByteView mbr = MemoryConfigTable::GetEntryView(mct.FindEntry(MCT_MBR_NAND));
  if (mbr.Size() < 12) {
    Msg(notifier, "Device is missing MBR mct entry. Cannot validate.");
    return Result::kMctCorrupt;
  }
  // Version 1 runs count from the first MBR block, so this base is taken off each allowed range
  // before comparing.
  const uint32_t base = mbr.U32(4);
  ByteView os = MemoryConfigTable::GetEntryView(mct.FindEntry(MCT_OS_FIXED_NAND));
  if (os.Size() < 12) {
    Msg(notifier, "Device is missing OS mct entry. Cannot validate.");
    return Result::kMctCorrupt;
  }
  MemoryRegion fs;
  if (map.GetFSPartitionRegion(0, &fs) != kSuccess || !fs.IsValid()) {
    Msg(notifier, "Could not find FS region. Cannot validate.");
    return Result::kMctCorrupt;
  }
  // With base 100, an OS area of 110 to 149 becomes 10 to 49. A region that starts below the base
  // gets negative bounds, hence the signed arithmetic.
  const BlockRange allowed[3] = {
      {int64_t(mbr.U32(4)) - base, int64_t(mbr.U32(8)) - base},
      {int64_t(os.U32(4)) - base, int64_t(os.U32(8)) - base},
      {int64_t(fs.GetStart()) - base, int64_t(fs.GetEnd()) - base},
  };
  for (const TESKV1Chunk& chunk : r.v1Chunks) {
    for (const TESKV1RunRecord& run : chunk.runs) {
      // An empty run covers no blocks, and its computed end would fall before its start.
      if (run.blockCount == 0) continue;
      const int64_t lo = run.startBlock;
      const int64_t hi = lo + run.blockCount - 1;
      bool inside = false;
      // One range must hold the whole run. If 0 to 3 and 4 to 9 are allowed, a run of 2 to 5 is
      // still refused although each of its blocks is in some range.
      for (const BlockRange& a : allowed) inside = inside || a.Holds(lo, hi);
      if (!inside) {
        notifier->MessageF(MessageLevel::kError, "Invalid block range found in file: %i-%i (Logical block: %i-%i)",
                           static_cast<int>(lo), static_cast<int>(hi), static_cast<int>(lo + base),
                           static_cast<int>(hi + base));
        notifier->Message(MessageLevel::kError, "Allowed Ranges: ");
        for (const BlockRange& a : allowed)
          notifier->MessageF(MessageLevel::kError, "%i-%i (Logical block range: %i-%i)", static_cast<int>(a.first),
                             static_cast<int>(a.last), static_cast<int>(a.first + base),
                             static_cast<int>(a.last + base));
        return Result::kHeadersInvalid;
      }
    }
  }
  *v1Base = base;
  return kSuccess;
}

}  // namespace VTX_PXK
