// Maintenance operations: device settings and one-shot maintenance through
// the RAM loader. Each wraps one loader command in the state check, the
// capability gate and the action-log entries it needs.
#include <cstring>

#include "core/byte_view.h"
#include "core/notifier.h"
#include "device/corvel.h"
#include "device/nvram_record_signer.h"
#include "device/pxk_imp.h"

namespace VTX_PXK {

namespace {

/// The first bootrom metrics version that takes a hardware-id override.
constexpr uint32_t kOverrideMetricsVersion = 0x60009;
/// The only OS type an override may name.
constexpr uint32_t kOverrideOSType = 16;
/// Persistent data: where its structure version lies, and the first version
/// with debug flags.
constexpr uint32_t kPersistentDataBytes = 1024;
constexpr uint32_t kPersistentDataVersionOffset = 4;
// The comparison is on the whole 32-bit value, so 0x10005 is refused and 0x10006 is the lowest
// version accepted.
constexpr uint32_t kDebugFlagsDataVersion = 0x10006;
/// How often a whole wipe tries the secondary processor.
constexpr int kCorvelWipeAttempts = 3;

}  // namespace

// Only user mode depends on the capability bit; a request in another mode goes to the loader
// without that check. The refusal comes before the action log is touched, so an unsupported
// request leaves no entry.
ResultCode PXK_Imp::SendHIS(HISRequest request, HISMode mode, uint32_t* previousMode) {
  if (const ResultCode r = RequireLoader(); r != kSuccess) return r;
  if (mode == HISMode::kUser && !Supports(kFeatureHIS)) return Result::kNotSupported;
  return BracketActionLog("HIS", [&] { return loader_.HIS(request, mode, previousMode); });
}

// The array bound in the parameter is not enforced by the language: digest arrives as a plain
// pointer, so the caller must supply room for 20 bytes.
ResultCode PXK_Imp::HashBootrom(uint8_t digest[20]) {
  if (const ResultCode r = RequireLoader(); r != kSuccess) return r;
  return BracketActionLog("HBR", [&] { return loader_.HashBootrom(digest); });
}

ResultCode PXK_Imp::SetUSBMS(uint32_t* state, uint32_t mode) {
  if (const ResultCode r = RequireLoader(); r != kSuccess) return r;
  return BracketActionLog("MS", [&] { return loader_.USBMS(state, mode); });
}

// The caller picks the log tag. Only a start entry is written here, and if that fails the command
// is not sent, so the misc data is never changed without a trace in the log.
ResultCode PXK_Imp::FixMisc(const char* tag, uint8_t* buffer, uint32_t length) {
  if (const ResultCode r = RequireLoader(); r != kSuccess) return r;
  const ResultCode result = AppendActionLog(tag, kOperationStarted);
  if (result != kSuccess) return result;
  return loader_.FixMisc(buffer, length);
}

ResultCode PXK_Imp::RemoveInstaller() {
  if (const ResultCode r = RequireLoader(); r != kSuccess) return r;
  return loader_.RemoveInstaller();
}

ResultCode PXK_Imp::AddOSExtensionPartition() {
  if (const ResultCode r = RequireLoader(); r != kSuccess) return r;
  // A loader without the partition command has nothing to add.
  if (!Supports(kFeatureOSExtPartition)) return kSuccess;
  return loader_.AddOSExtended();
}

// The log gets a start entry but no matching completion entry; the outcome reaches the user
// through the notifier and the caller through the result. A failed log entry returns early, before
// the erase and without either message.
ResultCode PXK_Imp::EraseAppStore() {
  if (const ResultCode r = RequireLoader(); r != kSuccess) return r;
  ResultCode result = AppendActionLog("EAS", kOperationStarted);
  if (result != kSuccess) return result;
  result = loader_.AppstoreNuke();
  if (result != kSuccess)
    notifier_->Message(MessageLevel::kError, "Failed to erase the app store.");
  else
    notifier_->Message(MessageLevel::kStep, "Successfully erased the app store.");
  return result;
}

// Arguments are checked before the loader state, so a bad switch request gives kBadParameters even
// when no loader is running. For example, kSwitch with *mode == 2 is refused, as is kSwitch
// combined with kSet.
ResultCode PXK_Imp::SetBootMode(BootModeSwitch modeSwitch, uint32_t* mode, uint32_t* count, BootModeCount setCount) {
  // A switch names product (0) or factory (1) mode and sets no count.
  const bool doSwitch = modeSwitch == BootModeSwitch::kSwitch;
  const bool doSetCount = setCount == BootModeCount::kSet;
  // The null test must stay ahead of the dereference. When no switch is requested, mode is not
  // examined here and may reach the loader as null.
  if (doSwitch && (mode == nullptr || *mode > 1 || doSetCount)) return Result::kBadParameters;
  if (const ResultCode r = RequireLoader(); r != kSuccess) return r;
  const ResultCode result = AppendActionLog("SBM", kOperationStarted);
  if (result != kSuccess) return result;
  return loader_.BootModeHandler(modeSwitch, mode, count, setCount);
}

ResultCode PXK_Imp::WipeSecurity(uint32_t mask) {
  if (const ResultCode r = RequireLoader(); r != kSuccess) return r;
  return BracketActionLog("WSEC", [&] { return loader_.WipeSecurity(mask); });
}

ResultCode PXK_Imp::SetBootRegion(uint32_t region, uint8_t* bootCountRecord) {
  if (const ResultCode r = RequireLoader(); r != kSuccess) return r;
  return BracketActionLog("SETBOOTREGION", [&] { return loader_.SetBootRegion(region, bootCountRecord); });
}

ResultCode PXK_Imp::SetAuthKey() {
  if (const ResultCode r = RequireLoader(); r != kSuccess) return r;
  return BracketActionLog("SETAUTHKEY", [&] { return loader_.SetAuthKey(); });
}

ResultCode PXK_Imp::SetRamImageTestMode(uint32_t mode) {
  if (const ResultCode r = RequireLoader(); r != kSuccess) return r;
  return loader_.SetTestMode(mode);
}

// The checks run from general to specific: loader state, bootrom version, then OS type. A bootrom
// reporting 0x60008 is therefore refused as unsupported whatever osType holds.
ResultCode PXK_Imp::SetHardwareIDOverride(uint32_t hardwareId, uint32_t osType) {
  if (const ResultCode r = RequireLoader(); r != kSuccess) return r;
  if (bootrom_.GetMetricsVersion() < kOverrideMetricsVersion) return Result::kHardwareIdOverrideUnsupported;
  if (osType != kOverrideOSType) return Result::kHardwareIdOverrideBadOSType;
  return loader_.SetHardwareIDOverride(hardwareId, osType);
}

ResultCode PXK_Imp::SetTriColourLED(uint8_t on, uint8_t red, uint8_t green, uint8_t blue) {
  if (const ResultCode r = RequireLoader(); r != kSuccess) return r;
  return loader_.SetTriColourLED(on != 0 ? LEDPower::kOn : LEDPower::kOff, red, green, blue);
}

// Returns the result of the final loader wipe, unless the loader check fails or the secondary
// processor reports an abort, in which case the main wipe is not started.
ResultCode PXK_Imp::Wipe() {
  if (const ResultCode r = RequireLoader(); r != kSuccess) return r;
  if (corvel_) {
    // The secondary processor first; its outcome does not decide the wipe.
    // An abort ends the wipe: it is one-way, so no later step could succeed.
    for (int attempt = 0; attempt < kCorvelWipeAttempts; ++attempt) {
      const ResultCode connected = corvel_->ConnectWithDefaults(true);
      if (connected == Result::kAborted) return connected;
      // A failed connection uses up one of the three attempts without a warning; only a failed
      // erase is reported. If attempt one fails to connect, attempt two fails to erase and attempt
      // three succeeds, the user sees one warning.
      if (connected != kSuccess) continue;
      const ResultCode erased = corvel_->EraseFlash();
      if (erased == Result::kAborted) return erased;
      if (erased == kSuccess) break;
      notifier_->MessageF(MessageLevel::kWarning, "Corvel wipe failed with error: %i. Retrying.",
                          static_cast<int>(erased));
    }
  }
  // Reached when there is no secondary processor, when its erase succeeded, and also when all
  // three attempts failed without an abort.
  return loader_.SuperNuke();
}

// Stores the flags, signs the record, then verifies the signature. A failure after the start entry
// and before verification returns without a completion entry, so a lone start tag in the log marks
// an unfinished run.
ResultCode PXK_Imp::SetDebugFlags(uint32_t flags, DebugFlagsExpiry expiry) {
  const bool noExpiry = expiry == DebugFlagsExpiry::kNever;
  // The expiry choice selects the record and both log tags together; they must stay in step, or
  // the log would name a different operation from the one performed.
  const uint32_t record = noExpiry ? kNVRAMRecordDebugFlagsNoExpiry : kNVRAMRecordDebugFlags;
  const char* tag = noExpiry ? "SETDEBUGFLAGSNOEXPIRY" : "SETDEBUGFLAGS";
  const char* doneTag = noExpiry ? "DONE:SETDEBUGFLAGSNOEXPIRY" : "DONE:SETDEBUGFLAGS";

  uint8_t persistent[kPersistentDataBytes] = {};
  ResultCode result = loader_.GetPersistentData(persistent);
  if (result != kSuccess) return result;
  if (ByteView(persistent, sizeof(persistent)).U32(kPersistentDataVersionOffset) < kDebugFlagsDataVersion)
    return Result::kDebugFlagsUnsupported;

  if (const ResultCode r = RequireLoader(); r != kSuccess) return r;
  result = AppendActionLog(tag, kOperationStarted);
  if (result != kSuccess) return result;

  NVRAMRecordSigner signer(&loader_, notifier_);
  uint8_t value[4];
  // The buffer is both input and output: it carries the requested flags into StoreRecord and is
  // read again afterwards for the flags the device accepted.
  MutableByteView(value, sizeof(value)).PutU32(0, flags);
  uint32_t stored = 0;
  result = signer.StoreRecord(record, value, sizeof(value), &stored);
  if (result != kSuccess) return result;
  // The device keeps the four bytes of the flags or the record is not what
  // was asked for.
  if (stored != sizeof(value)) {
    notifier_->MessageF(MessageLevel::kError, "The device stored %u bytes of the 4-byte debug flags record", stored);
    return Result::kInternalError;
  }
  const uint32_t permitted = ByteView(value, sizeof(value)).U32(0);
  // A reduced set of flags is a warning, not an error. Requesting 0x0000000F when 0x00000005 is
  // permitted prints both values and goes on to sign the record.
  if (permitted != flags) {
    notifier_->Print("Warning: permissions denied for setting flag(s)\n");
    notifier_->Print("         Only setting bits which are permitted.\n");
    notifier_->Print("         Requested: 0x%08X, Permitted: 0x%08X\n", flags, permitted);
  }

  result = signer.SignRecord(record);
  if (result != kSuccess) return result;
  const ResultCode verified = signer.VerifySignature(record);
  // The completion entry records the verification result, so it is written even when verification
  // failed. That failure takes precedence in the return value; a logging error is returned only if
  // verification succeeded.
  result = AppendActionLog(doneTag, verified);
  return verified != kSuccess ? verified : result;
}

}  // namespace VTX_PXK
