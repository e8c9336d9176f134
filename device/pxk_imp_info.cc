// The device information prints: INFO, FLASHINFO, DDRINFO and the
// persistent-data record.
#include <vector>

#include "core/byte_view.h"
#include "core/notifier.h"
#include "device/pxk_imp.h"
#include "hardware/blocked_os_list.h"
#include "hardware/memory_config_table.h"

namespace VTX_PXK {

namespace {

// Processors whose DDR register record the loader fills.
constexpr uint32_t kProcessorDDRA = 32;
constexpr uint32_t kProcessorDDRB = 0x1000001;
// The device models of the DYR layout that still show their branding.
// Supplied with the model tables; none of the modelled devices is one.
constexpr uint32_t kDYRBrandedModels[2] = {0, 0};

// GetPersistentData is given no length, so this constant alone sizes the buffer it fills; it also
// caps the raw dump.
constexpr uint32_t kPersistentDataBytes = 1024;
// Persistent-data layout: words, then the flash-info record, then the
// NVRAM flag array.
constexpr uint32_t kPdCookie = 0, kPdVersion = 4, kPdLength = 8, kPdFlags = 12, kPdDebugFlags = 16,
                   kPdErrorMessage = 20, kPdErrorFileId = 24, kPdErrorSrcLine = 28, kPdFlashInfoVersion = 32,
                   kPdFlashInfoValue = 36, kPdNvramArray = 44;
// The structure version this build knows (major in the high half), and the
// first one with debug flags.
constexpr uint32_t kPdMajorVersion = 1;
constexpr uint32_t kPdMinorVersion = 8;
// Major 1, minor 6 in one word. It can be compared with the whole version because the major half
// has been matched by then.
constexpr uint32_t kPdDebugFlagsVersion = 0x10006;

}  // namespace

// Chooses the printout by comparing the CRC of the boot ROM's own table with that of the table in
// the memory map. Equal CRCs print the map without a label; a boot ROM without a table gives
// "simulated", and a differing one gives "actual".
void PXK_Imp::PrintBootromInfo(int32_t level, int32_t optionNotConsulted) {
  const MemoryConfigTable* table = nullptr;
  uint32_t bytes = 0;
  // Zero stands for a table that is absent or could not be fetched. Equality is tested first, so a
  // map CRC of 0 would also take the first branch.
  const uint32_t bootromCrc = bootrom_.GetMCT(&table, &bytes) == kSuccess && table != nullptr ? table->GetCRC() : 0;
  if (bootromCrc == memoryMap_.GetMCT().GetCRC()) {
    // With two boot ROMs, the first leads if it shows secure info; otherwise the second leads and
    // the first follows. With one, it is printed alone.
    const bool firstShown = bootrom_.GetShowSecureInfo() || hasSecondBootrom_ == 0;
    const Bootrom& shown = firstShown ? bootrom_ : secondBootrom_;
    shown.Print(notifier_, level, 0, 0, false);
    if (hasSecondBootrom_ != 0) (firstShown ? secondBootrom_ : bootrom_).Print(notifier_, level, 0, 0, false);
    memoryMap_.Print(notifier_, level, nullptr);
  } else if (bootromCrc == 0) {
    bootrom_.Print(notifier_, level, optionNotConsulted, 0, false);
    memoryMap_.Print(notifier_, level, "simulated");
  } else {
    bootrom_.Print(notifier_, level, 0, 0, false);
    memoryMap_.Print(notifier_, level, "actual");
  }
}

// Queries and prints in turn, so a loader failure midway returns its code after part of the report
// is already out. The vendor ID is fetched before any output, so its failure prints nothing.
ResultCode PXK_Imp::PrintDeviceInfo(int32_t level) {
  uint16_t vendorId = 0;
  bool vendorAvailable = false;
  ResultCode result = GetVendorID(&vendorId, &vendorAvailable);
  if (result != kSuccess) return result;
  bool dyr = false;
  (void)QueryMCTEntry(1, &dyr);  // unanswered, dyr stays false
  notifier_->Print("\n\n");
  // The loader is asked even when the level suppresses the text, so a failed query ends the report
  // at any level. The "Device Info" heading belongs to this block and is absent without the PIN
  // feature.
  if (Supports(kFeatureDevicePIN)) {
    uint32_t pin = 0;
    result = loader_.GetDevicePIN(&pin);
    if (result != kSuccess) return result;
    if (level > 0) {
      notifier_->Print("%sDevice Info:\n", dyr ? "DYR " : "");
      notifier_->Print("    PIN:               %x\n", pin);
    }
  }
  if (Supports(kFeatureDeviceBSN)) {
    uint32_t bsn = 0;
    result = loader_.GetDeviceBSN(&bsn);
    if (result != kSuccess) return result;
    if (level > 0) notifier_->Print("    BSN:               %d\n", static_cast<int>(bsn));
  }
  notifier_->Print("\n");
  PrintBootromInfo(level, dyr ? 1 : 0);
  const uint32_t reported = bootrom_.GetReportedHardwareID();
  // The two model ids can be alike (the placeholder table holds zeros).
  // NOLINTNEXTLINE(misc-redundant-expression)
  const bool brandedModel = reported != 0 && (reported == kDYRBrandedModels[0] || reported == kDYRBrandedModels[1]);
  // Branding is shown for devices outside the DYR layout, and inside it for listed models only.
  // The nonzero test above matters because a reported ID of 0 would otherwise match the zero
  // entries of the model table.
  if (level > 0 && (!dyr || brandedModel)) {
    notifier_->Print("Branding:\n");
    if (vendorAvailable)
      notifier_->Print("    VendorID:          %d\n", static_cast<int>(vendorId));
    else
      notifier_->Print("    VendorID:          *not available*\n");
    notifier_->Print("\n");
  }
  deviceOS_.Print(notifier_, level, dyr, "OS");
  MemoryRegion region;
  // The region itself is not used here or in the next two lines; a successful lookup just shows
  // that the map has such a part to print.
  if (memoryMap_.GetDSPOSRegion(&region) == kSuccess) dspOS_.Print(notifier_, level);
  if (memoryMap_.GetInstallerRegion(&region) == kSuccess) installerOS_.Print(notifier_, level, true, "OS");
  if (memoryMap_.GetUMPRegion(&region) == kSuccess) umpPartitions_->Print(notifier_);
  if (Supports(kFeatureBlockedOSList)) {
    BlockedOSList list;
    result = loader_.GetDeviceBlockedOSnPXK(&list);
    if (result != kSuccess) return result;
    list.Print(notifier_, "OS Blocklist", level);
  }
  if (Supports(kFeatureBlockedRadioOSList)) {
    BlockedOSList list;
    result = loader_.GetDeviceBlockedRadioOSnPXK(&list);
    if (result != kSuccess) return result;
    list.Print(notifier_, "Radio OS Blocklist", level);
  }
  notifier_->Print("\n");
  return kSuccess;
}

// Trusts the version word before any other field. A different major version means another layout,
// so nothing is decoded, yet the method still returns success because the read itself worked.
ResultCode PXK_Imp::PrintPersistentData(int32_t /*levelNotConsulted*/, bool /*flagNotConsulted*/) {
  std::vector<uint8_t> buffer(kPersistentDataBytes, 0);
  const ResultCode result = loader_.GetPersistentData(buffer.data());
  if (result != kSuccess) {
    notifier_->Print("There was an error retrieving persist data: %d\n", static_cast<int>(result));
    notifier_->Print("\n");
    return result;
  }
  const ByteView data(buffer.data(), buffer.size());
  const uint32_t version = data.U32(kPdVersion);
  if ((version >> 16) != kPdMajorVersion) {
    notifier_->Print("BRPersistent data struct major version does not match. No data is printed.\n");
    notifier_->Print("\n");
    return result;
  }
  notifier_->Print("\nPersistent Data:\n");
  notifier_->Print("   cookie:   0x%X\n", data.U32(kPdCookie));
  notifier_->Print("   version:  0x%X\n", version);
  notifier_->Print("   length:   0x%X\n", data.U32(kPdLength));
  notifier_->Print("   flags:    0x%X\n", data.U32(kPdFlags));
  // A version of 0x10005 prints "unsupported", while 0x10006 and above print the stored word.
  if (version >= kPdDebugFlagsVersion)
    notifier_->Print("   debugFlags:   0x%X\n", data.U32(kPdDebugFlags));
  else
    notifier_->Print("   debugFlags:   unsupported by bootrom\n");
  notifier_->Print("   errorMessage: 0x%X\n", data.U32(kPdErrorMessage));
  notifier_->Print("   errorFileId:  0x%X\n", data.U32(kPdErrorFileId));
  notifier_->Print("   errorSrcLine: 0x%X\n", data.U32(kPdErrorSrcLine));
  notifier_->Print("   flashInfo-version:  0x%X\n", static_cast<unsigned>(data.U16(kPdFlashInfoVersion)));
  notifier_->Print("   flashInfo-value[0]: 0x%X\n", data.U32(kPdFlashInfoValue));
  notifier_->Print("   flashInfo-value[1]: 0x%X\n", data.U32(kPdFlashInfoValue + 4));
  // Entry i lies at byte 44 + 4 * i, so entry 13, the last one decoded, starts at 96 and the
  // decoded part ends at 100. Entries 4 to 7 are the persistent flags.
  auto flag = [&](uint32_t i) { return data.U32(kPdNvramArray + 4 * i); };
  for (uint32_t i = 0; i < 4; ++i) notifier_->Print("   nvramBitFlags[%d]: 0x%X\n", static_cast<int>(i), flag(i));
  for (uint32_t i = 0; i < 4; ++i)
    notifier_->Print("   nvramPersistentBitFlags[%d]: 0x%X\n", static_cast<int>(i), flag(4 + i));
  notifier_->Print("   activeMct:            0x%X,0x%X\n", flag(8), flag(9));
  notifier_->Print("   activeHwvTable:       0x%X,0x%X\n", flag(10), flag(11));
  notifier_->Print("   activeBootromMetrics: 0x%X,0x%X\n", flag(12), flag(13));
  if ((version & 0xFFFF) != kPdMinorVersion) {
    notifier_->Print(
        "BRPersistent data struct minor version does not match.\nRaw data (if there is more) is printed below.\n");
    // The length comes from the device, so it is capped at the buffer size to keep the loop inside
    // the buffer.
    const uint32_t length = data.U32(kPdLength) < kPersistentDataBytes ? data.U32(kPdLength) : kPersistentDataBytes;
    // Starts at byte 100, just past the decoded entries, and prints whole words only: a length of
    // 110 prints the words at 100 and 104 and stops, since the next would end at 112.
    for (uint32_t at = kPdNvramArray + 14 * 4; at + 4 <= length; at += 4) notifier_->Print("%08X\n", data.U32(at));
  }
  notifier_->Print("\n");
  return result;
}

ResultCode PXK_Imp::PrintFlashInfo() {
  if (!Supports(kFeatureFlashInfo)) return Result::kNotSupported;
  uint8_t record[kFlashInfoRecordSize] = {};
  const ResultCode result = loader_.GetFlashInfo(record, sizeof(record));
  if (result != kSuccess) return result;
  return PrintFlashInfoRecord(record, MessageLevel::kWarning);
}

// The record must hold kFlashInfoRecordSize bytes; just the pointer is checked. PrintFlashInfo
// passes a buffer of that size.
ResultCode PXK_Imp::PrintFlashInfoRecord(const uint8_t* record, int32_t /*level*/) {
  if (record == nullptr) return Result::kBadParameters;
  notifier_->Print("\n\n");
  memoryMap_.PrintEMMCRegisters(record, kFlashInfoRecordSize, notifier_);
  notifier_->Print("\n");
  return kSuccess;
}

ResultCode PXK_Imp::PrintDDRInfo() {
  // An all-ones processor number is refused before the loader is asked. The narrower test for the
  // two supported processors follows in PrintDDRInfoRecord.
  if (bootrom_.GetProcessor() == 0xFFFFFFFFu) return Result::kInternalError;
  uint8_t record[kDDRInfoRecordSize] = {};
  const ResultCode result = loader_.GetDDRInfo(record, sizeof(record));
  if (result != kSuccess) return result;
  return PrintDDRInfoRecord(record, MessageLevel::kWarning);
}

ResultCode PXK_Imp::PrintDDRInfoRecord(uint8_t* record, int32_t /*level*/) {
  if (record == nullptr) return Result::kBadParameters;
  notifier_->Print("\n\n");
  const uint32_t processor = bootrom_.GetProcessor();
  if (processor != kProcessorDDRA && processor != kProcessorDDRB) {
    notifier_->Print("\nError: Command not supported for this device!\n");
    return Result::kUnavailable;
  }
  // Overwrites the first word of the caller's record with the processor number, which is why the
  // record is not const. It must happen before the registers are printed from that record.
  MutableByteView(record, kDDRInfoRecordSize).PutU32(0, processor);
  PrintDDRRegisters(record, kDDRInfoRecordSize, notifier_);
  notifier_->Print("\n");
  return kSuccess;
}

}  // namespace VTX_PXK
