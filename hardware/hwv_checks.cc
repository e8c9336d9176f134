/*
 * Decides whether an OS, a RAM image or a DSP OS fits a bootrom, answering with a result code and,
 * for the OS and RAM image, messages. The OS check first settles which hardware id the bootrom
 * stands for, then compares ids and bands, and last hands the OS's class rules to CheckHWV. The
 * RAM image check filters its rules by hardware id, runs the same CheckHWV and translates the OS
 * codes it returns. The DSP OS check compares ids alone. Nothing is kept between calls.
 */
#include "hardware/hwv_checks.h"

#include <vector>

#include "data/model_rules.h"
#include "hardware/hwv_class_table.h"

namespace VTX_PXK {

const char kOldOSExemptRule[] = "os_old_metrics_exempt";
const char kLegacyOSBandsRule[] = "os_legacy_bands_masks";
const char kLegacyOSHardwareIdRule[] = "os_legacy_hardware_ids";

namespace {

// The major number sits in the upper 16 bits, so packed versions compare as plain integers: V(6,
// 29) is 0x6001D and ranks above V(4, 3), 0x40003.
constexpr uint32_t V(uint32_t major, uint32_t minor) { return (major << 16) | minor; }
constexpr uint8_t kClassRamImageCompat = 14;
constexpr uint8_t kClassLCD = 17;

/// True when the bootrom reports a pair of `classId` (the search ends at class 0xFF).
bool BootromHasClass(const Bootrom& bootrom, const MemoryConfigTable* mct, uint8_t classId) {
  const uint32_t count = bootrom.CountHWVPairs(mct, false);
  for (uint32_t i = 0; i < count; ++i) {
    HWVPair pair;
    // A failed read counts as not found. CheckHWV calls this after its first phase, which has
    // already read the same pairs and returned an error on a failure.
    if (!bootrom.GetHWVEntry(static_cast<int32_t>(i), mct, false, &pair)) return false;
    if (pair.classId == 0xFF) return false;
    if (pair.classId == classId) return true;
  }
  return false;
}

// XOR leaves the differing bits and the mask drops bits 16-23: 0x04001507 and 0x04FF1507 match,
// 0x05001507 does not.
bool SameIdIgnoringByte2(uint32_t a, uint32_t b) { return ((a ^ b) & 0xFF00FFFFu) == 0; }

}  // namespace

[[nodiscard]] ResultCode CheckHWV(const Bootrom& bootrom, const HWVInterface* rules, const MemoryConfigTable* mct,
                                  Notifier* notifier) {
  notifier = OrNullNotifier(notifier);
  if (rules == nullptr) return Result::kInternalError;
  const int32_t ruleCount = rules->GetCount();

  // Phase 1: every value the bootrom reports lies in a range of its class.
  const uint32_t pairCount = bootrom.CountHWVPairs(mct, false);
  for (uint32_t p = 0; p < pairCount; ++p) {
    HWVPair pair;
    if (!bootrom.GetHWVEntry(static_cast<int32_t>(p), mct, false, &pair)) return Result::kInternalError;
    if (pair.classId == 0xFF) break;
    if (pair.classId == 0) continue;
    bool matched = false, below = false, above = false, passed = false;
    std::vector<HWVRule> matching;
    // A class may have several ranges, so a miss does not end the scan; the first range that holds
    // the value does. The misses are remembered in `below` and `above` to choose the result code
    // later.
    for (int32_t r = 0; r < ruleCount; ++r) {
      const uint8_t* bytes = rules->GetEntry(r);
      if (bytes == nullptr) return Result::kInternalError;
      HWVRule rule = HWVRule::From(bytes);
      if (rule.classId == 0xFF) break;
      if (rule.classId != pair.classId) continue;
      matched = true;
      matching.push_back(rule);
      if (pair.value < rule.minimum) {
        below = true;
      } else if (pair.value <= rule.maximum) {
        passed = true;
        break;
      } else {
        above = true;
      }
    }
    // A class without any rule is accepted, so a bootrom may report classes the image knows
    // nothing about.
    if (passed || !matched) continue;
    notifier->MessageF(MessageLevel::kError, "HWV class version mismatch. Class Name: '%s' (ID=%04X).",
                       GetHWVClassName(pair.classId), pair.classId);
    notifier->MessageF(MessageLevel::kError, "Bootrom value is 0x%02X.", pair.value);
    if (matching.size() == 1) {
      notifier->MessageF(MessageLevel::kError, "Valid range is 0x%02X-0x%02X.", matching[0].minimum,
                         matching[0].maximum);
    } else {
      notifier->Message(MessageLevel::kError, "Valid ranges are:");
      for (const HWVRule& rule : matching)
        notifier->MessageF(MessageLevel::kError, "0x%02X-0x%02X", rule.minimum, rule.maximum);
    }
    // With ranges 0x02-0x03 and 0x06-0x07, the value 0x04 is above one and below the other and
    // gives Missing, 0x01 gives Dropped and 0x09 gives NotYet.
    if (below && above) return Result::kOSHardwareVersionMissing;
    return below ? Result::kOSHardwareVersionDropped : Result::kOSHardwareVersionNotYet;
  }

  // Phase 2: required classes are reported, classes not allowed are not.
  for (int32_t r = 0; r < ruleCount; ++r) {
    const uint8_t* bytes = rules->GetEntry(r);
    if (bytes == nullptr) return Result::kInternalError;
    HWVRule rule = HWVRule::From(bytes);
    if (rule.classId == 0xFF) return kSuccess;
    if (rule.classId == 0) continue;
    bool found = BootromHasClass(bootrom, mct, rule.classId);
    // The value plays no part here: a class that is not allowed fails even when its value passed
    // the range test of phase 1. A rule with neither flag has no effect in this phase.
    if (found && (rule.flags & HWVRule::kNotAllowed)) {
      notifier->MessageF(MessageLevel::kError,
                         "HWV class is not allowed but was found in bootrom. Class Name: '%s' (ID=%04X).\n",
                         GetHWVClassName(rule.classId), rule.classId);
      return rule.classId == kClassRamImageCompat ? Result::kRamImageHardwareVersionNotYet
                                                  : Result::kOSVariantUnsupported;
    }
    if (!found && (rule.flags & HWVRule::kRequired)) {
      notifier->MessageF(MessageLevel::kError,
                         "HWV class required but not found in bootrom. Class Name: '%s' (ID=%04X). Valid range "
                         "is 0x%02X-0x%02X\n",
                         GetHWVClassName(rule.classId), rule.classId, rule.minimum, rule.maximum);
      return Result::kOSHardwareVersionUnsupported;
    }
  }
  return kSuccess;
}

[[nodiscard]] ResultCode CheckOSCompatibility(const Bootrom& bootrom, const OS* os, const MemoryConfigTable* mct,
                                              bool skipClassCheck, Notifier* notifier) {
  notifier = OrNullNotifier(notifier);
  if (!bootrom.IsValid() || os == nullptr || !os->IsValid() || !os->IsPresent()) return Result::kInvalidObject;
  const uint32_t brVersion = bootrom.GetMetricsVersion();
  const uint32_t osVersion = os->GetMetricsVersion();

  // The id the OS has to carry is built up in steps: this choice, the override, then the class 17
  // adjustment. The later comparisons and the exemption lookup need the finished value.
  uint32_t effective = bootrom.GetHardwareOSID();
  if (effective == 0) effective = bootrom.GetHardwareID();
  if ((brVersion < V(6, 29) || bootrom.GetBootromID() == 0xFF000000u) && bootrom.GetHardwareIDOverride() != 0) {
    uint32_t osType = os->GetSTPProtocolVersion() & 0xFF;
    // The mask holds one bit per OS type, and the modulo keeps the shift below 32, where it is
    // defined: type 35 tests bit 3.
    if (bootrom.GetHardwareIDOverrideOSTypes() & (1u << (osType % 32))) effective = bootrom.GetHardwareIDOverride();
  }
  if (osVersion < V(2, 0) && brVersion >= V(4, 0)) return Result::kOSVersionUnsupported;
  if (mct != nullptr && brVersion >= V(4, 3)) {
    for (const uint8_t* e = mct->FindEntry(MCT_HWV_ENTRY); e; e = mct->FindEntry(MCT_HWV_ENTRY, e)) {
      ByteView v = MemoryConfigTable::GetEntryView(e);
      if (v.Size() < 4 || v.U8(2) != kClassLCD) continue;
      // The first class 17 entry decides, whatever its value; a 1 flips bit 26, turning 0x04001507
      // into 0x00001507. A null `mct` leaves the id as it is.
      if (v.U8(3) == 1) effective ^= 0x4000000u;
      break;
    }
  }
  if (osVersion < V(3, 5) && brVersion >= V(4, 2) && !ModelRuleApplies(kOldOSExemptRule, effective))
    return Result::kOSStoreIncompatible;

  const uint32_t osId = os->GetHardwareID();
  // Bootrom metrics before 3.0 need all four id bytes equal, and a match is accepted without
  // looking at bands or class rules.
  if (brVersion < V(3, 0)) {
    if (osId != effective) {
      notifier->MessageF(MessageLevel::kError, "Hardware ID does not match. OS is: 0x%08X, Bootrom is: 0x%08X", osId,
                         effective);
      return Result::kOSDeviceMismatch;
    }
    return kSuccess;
  }
  if (!SameIdIgnoringByte2(osId, effective)) {
    notifier->MessageF(MessageLevel::kError,
                       "Hardware ID Mismatch. OS Hardware ID: 0x%08X, Bootrom Hardware ID: 0x%08X", osId, effective);
    return Result::kOSDeviceMismatch;
  }
  if (osVersion >= V(3, 0)) {
    const uint16_t osBands = os->GetSupportedBands();
    const uint16_t brBands = bootrom.GetSupportedBands();
    // One shared band is enough: 0x0F and 0x08 pass, 0x03 and 0x0C do not.
    if ((osBands & brBands) == 0) {
      notifier->MessageF(MessageLevel::kError,
                         "Supported network frequencies mask value does not match. OS is %i, Bootrom is: %i", osBands,
                         brBands);
      return Result::kBandMapMismatch;
    }
    if (skipClassCheck) return kSuccess;
    HWVAdapter<OS> rules(os);
    return CheckHWV(bootrom, &rules, mct, notifier);
  }
  // For OS metrics before 3.0 the bootrom's whole band mask must equal a listed one, and the OS id
  // listed at the same index must match exactly. Surplus items of the longer list are ignored, and
  // empty lists refuse the OS.
  const std::vector<uint32_t> masks = GetModelRuleIds(kLegacyOSBandsRule);
  const std::vector<uint32_t> ids = GetModelRuleIds(kLegacyOSHardwareIdRule);
  for (size_t i = 0; i < masks.size() && i < ids.size(); ++i) {
    if (masks[i] == bootrom.GetSupportedBands() && ids[i] == osId) return kSuccess;
  }
  return Result::kOSDeviceMismatch;
}

[[nodiscard]] ResultCode CheckRamImageHWV(const Bootrom& bootrom, const RamImageMetrics* metrics,
                                          const MemoryConfigTable* mct, Notifier* notifier) {
  if (!bootrom.IsValid() || metrics == nullptr || !metrics->IsValid() || !metrics->IsPresent())
    return Result::kInvalidObject;
  if (!metrics->HasHWVTable() || bootrom.GetMetricsVersion() < V(4, 0)) return kSuccess;
  HWVAdapter<RamImageMetrics> source(metrics);
  FilteredHWV filtered;
  // Filtering uses the bootrom's plain hardware id, without the adjustments of the OS check. A
  // failure here is returned untranslated.
  ResultCode rc = filtered.Build(static_cast<int32_t>(bootrom.GetHardwareID()), &source);
  if (rc != kSuccess) return rc;
  rc = CheckHWV(bootrom, &filtered, mct, notifier);
  // CheckHWV answers in OS terms, so those codes are mapped to their RAM image forms. Success,
  // internal errors and the class 14 code, which is already a RAM image form, pass through the
  // default.
  switch (rc) {
    case Result::kOSVariantUnsupported:
      return Result::kRamImageVariantUnsupported;
    case Result::kOSHardwareVersionUnsupported:
      return Result::kRamImageHardwareVersionUnsupported;
    case Result::kOSHardwareVersionDropped:
      return Result::kRamImageHardwareVersionDropped;
    case Result::kOSHardwareVersionNotYet:
      return Result::kRamImageHardwareVersionNotYet;
    case Result::kOSHardwareVersionMissing:
      return Result::kRamImageHardwareVersionMissing;
    default:
      return rc;
  }
}

[[nodiscard]] ResultCode CheckDSPOSHardwareID(const Bootrom& bootrom, const DSPOS* dspos) {
  if (!bootrom.IsValid() || dspos == nullptr || !dspos->IsParsed() || !dspos->IsPresent())
    return Result::kInvalidObject;
  // No override or class 17 adjustment applies here, unlike in CheckOSCompatibility.
  return SameIdIgnoringByte2(dspos->GetHardwareID(), bootrom.GetHardwareID()) ? kSuccess : Result::kOSDeviceMismatch;
}

}  // namespace VTX_PXK
