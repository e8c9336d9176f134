// Bringing the device from Idle to a connected RAM loader, and reading what
// the loader reports about the device.
#include <cstring>
#include <memory>
#include <vector>

#include "core/byte_view.h"
#include "core/memory_region.h"
#include "core/notifier.h"
#include "device/protocol_timings.h"
#include "device/pxk_imp.h"
#include "device/transport.h"
#include "device/usb_driver.h"
#include "hardware/hwv_checks.h"
#include "hardware/memory_config_table.h"
#include "hardware/ram_image_metrics.h"
#include "hardware/ump_partition_info.h"
#include "images/os_file_image.h"
#include "images/ram_boot_image.h"
#include "platform/clock.h"

namespace VTX_PXK {

namespace {

// One size serves the bootrom records and the loader replies alike. The buffers of this size start
// out zero-filled, so a short reply leaves zeros behind it rather than stray data.
constexpr uint32_t kMetricsBufferSize = 5120;
constexpr uint32_t kUMPHeaderBytes = 52;
constexpr uint32_t kChannelOpenAttempts = 3;
// The MCT type of the secondary bootrom partition on NAND.
constexpr int32_t kMCTBootromSecNand = 41;

// Fields of the bootrom metrics record.
constexpr uint32_t kMetricsVersionOffset = 0;
// The one field of the record that is also written: ApplyHardwareIDOverride replaces it in the
// buffer before LoadMetrics parses the record.
constexpr uint32_t kMetricsHardwareIDOffset = 12;
constexpr uint32_t kMetricsOptionsOffset = 132;
constexpr uint32_t kMetricsMCTOffsetOffset = 148;
constexpr uint32_t kMetricsMCTWordsOffset = 152;
/// The option bit of a bootrom that may have a second bootrom beside it,
/// and the metrics version after which its statuses can be asked for.
constexpr uint32_t kOptionSecondBootrom = 0x800;
constexpr uint32_t kSecondBootromMetricsVersion = 0x60022;
/// The first metrics version whose bootrom keeps a hardware-id override.
constexpr uint32_t kOverrideMetricsVersion = 0x6001E;

/// The OS types an OS image run from RAM may have, and the version-table
/// entry kind it must carry.
constexpr uint32_t kRamRunOSTypeFirst = 2;
constexpr uint32_t kRamRunOSTypeSecond = 3;
constexpr uint32_t kRamRunVersionKind = 9;

/// The transport kind of the library rows whose loader resets the USB link
/// once it starts: only after their upload does the transport wait for the
/// device to come back.
constexpr uint32_t kRowTransportKindUsbReset = 3;

UploadUsbReset UsbResetOf(uint32_t transportKind) {
  return transportKind == kRowTransportKindUsbReset ? UploadUsbReset::kExpected : UploadUsbReset::kNone;
}

/// Loaders that run without the loader protocol: the engine talks to the
/// device no further once one of them is started.
bool RunsWithoutLoaderProtocol(uint32_t imageType) {
  // For these types FinishLoaderConnect returns success while the state is still LoaderStarted,
  // without a handshake or a read of the device state.
  return imageType == RAMIMAGE_STP || imageType == RAMIMAGE_ASIC || imageType == RAMIMAGE_RMA;
}

// The buffer must hold the full kMetricsBufferSize bytes, because the view is given that length
// without knowing the real one. The same holds for PutWord.
uint32_t Word(const uint8_t* buffer, uint32_t offset) { return ByteView(buffer, kMetricsBufferSize).U32(offset); }

void PutWord(uint8_t* buffer, uint32_t offset, uint32_t value) {
  MutableByteView(buffer, kMetricsBufferSize).PutU32(offset, value);
}

}  // namespace

// Leads from any state to BootromConnected. That state is set only at the very end, so a failure
// after the link is up leaves BootromSession, and the next call then disconnects and waits before
// it tries again.
ResultCode PXK_Imp::ConnectToBootrom(int32_t timeoutMs, int32_t heartbeatMs, BootromPassword password) {
  if (state_ != Idle) {
    (void)Disconnect();  // a failed exit of the old session does not stop the new connect
    GetClock().SleepMs(DefaultProtocolTimings().reconnectDelayMs);
  }
  ResultCode result = bootromProtocol_.ConnectToBootrom(timeoutMs, heartbeatMs, password == BootromPassword::kUnlock,
                                                        kChannelOpenAttempts);
  if (result != kSuccess) return result;
  state_ = BootromSession;

  std::vector<uint8_t> first(kMetricsBufferSize, 0);
  std::vector<uint8_t> second(kMetricsBufferSize, 0);
  result = bootromProtocol_.RetrieveBootromMetrics(first.data(), kMetricsBufferSize, true);
  if (result != kSuccess) return result;

  // The MCT the metrics carry: its byte offset inside the record and its
  // length in words. A table reaching past the record is a bad reply.
  const uint64_t mctOffset = Word(first.data(), kMetricsMCTOffsetOffset);
  // The word count is widened before it is multiplied: 0x40000000 words would wrap to 0 bytes in
  // 32 bits and pass the check below. With the table at offset 200, 1230 words end exactly at 5120
  // and are accepted, while 1231 words end at 5124 and are refused.
  const uint64_t mctBytes = static_cast<uint64_t>(Word(first.data(), kMetricsMCTWordsOffset)) * 4;
  if (mctOffset + mctBytes > kMetricsBufferSize) return Result::kInternalError;
  // The table has to be loaded before the search for the secondary bootrom entry below. It is read
  // with the id from the device's own record, as no override has been asked for yet, and without a
  // flash configuration, which ReadDeviceState supplies later from the loader.
  result = memoryMap_.LoadMCT(first.data() + mctOffset, static_cast<uint32_t>(mctBytes),
                              Word(first.data(), kMetricsHardwareIDOffset), nullptr);
  if (result != kSuccess) return result;

  const uint32_t metricsVersion = Word(first.data(), kMetricsVersionOffset);
  // Cleared on each connect so that a device with a single bootrom does not inherit the flag of
  // the one before it. The steps below use the second buffer only while this is set.
  hasSecondBootrom_ = 0;
  if ((Word(first.data(), kMetricsOptionsOffset) & kOptionSecondBootrom) != 0 &&
      metricsVersion > kSecondBootromMetricsVersion && memoryMap_.GetMCT().FindEntry(kMCTBootromSecNand) != nullptr) {
    result = ReadSecondBootrom(second.data());
    if (result != kSuccess) return result;
  }

  // Kept apart from the buffer, whose id word may be replaced below, so that the reported id stays
  // the one the device sent.
  const uint32_t metricsId = Word(first.data(), kMetricsHardwareIDOffset);
  if (bootrom_.SetReportedHardwareID(metricsId) != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Failed to set unpatched hardware ID");
    return Result::kInternalError;
  }
  // This id is read straight from the second buffer, so the step must come before
  // ApplyHardwareIDOverride, which may overwrite that word.
  if (hasSecondBootrom_ != 0 &&
      secondBootrom_.SetReportedHardwareID(Word(second.data(), kMetricsHardwareIDOffset)) != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Failed to set unpatched hardware ID for second bootrom");
    return Result::kInternalError;
  }

  if (metricsVersion >= kOverrideMetricsVersion) {
    result = ApplyHardwareIDOverride(metricsId, first.data(), second.data());
    if (result != kSuccess) return result;
  }

  // Parsing waits until the override is in the buffer, so the record that bootrom_ takes in
  // carries the id in force and not the reported one.
  result = bootrom_.LoadMetrics(first.data(), kMetricsBufferSize);
  if (result != kSuccess) return result;
  if (hasSecondBootrom_ != 0) {
    result = secondBootrom_.LoadMetrics(second.data(), kMetricsBufferSize);
    if (result != kSuccess) return result;
  }
  result = memoryMap_.InitFromBootrom(bootrom_, false);
  if (result != kSuccess) return result;
  // ConnectToDefaultRamImage takes its loader from this selection, so a bootrom session without
  // one does not count as connected.
  if (!specifics_.HasSelectedImage()) return Result::kInternalError;
  state_ = BootromConnected;
  return kSuccess;
}

// Failing to get the statuses ends the connect, but failing to get the second metrics does not:
// hasSecondBootrom_ then stays 0 and the connect goes on with the first bootrom alone.
ResultCode PXK_Imp::ReadSecondBootrom(uint8_t* second) {
  BootromStatuses statuses;
  ResultCode result = bootromProtocol_.RetrieveBootromStatuses(&statuses);
  if (result != kSuccess) return result;
  result = bootrom_.SetSecureBootInfo(statuses.secureBoot, BootromStatuses::kSecureBootSize);
  if (result != kSuccess) return result;
  if (bootromProtocol_.RetrieveBootromMetrics(second, kMetricsBufferSize, false) == kSuccess) {
    hasSecondBootrom_ = 1;
    // Exactly one of the two bootroms shows the secure boot information. When the choice falls on
    // the second, it needs its own copy of the data, since only bootrom_ was given it above.
    if (statuses.bootromSelection != 0) {
      bootrom_.SetShowSecureInfo(true);
      secondBootrom_.SetShowSecureInfo(false);
    } else {
      bootrom_.SetShowSecureInfo(false);
      secondBootrom_.SetShowSecureInfo(true);
      result = secondBootrom_.SetSecureBootInfo(statuses.secureBoot, BootromStatuses::kSecureBootSize);
      if (result != kSuccess) return result;
    }
  }
  return kSuccess;
}

// Patches the override into the raw records, so it must run before they are parsed. A
// communications error or an unsupported command is taken to mean that there is no override; other
// failures stop the connect.
ResultCode PXK_Imp::ApplyHardwareIDOverride(uint32_t metricsId, uint8_t* first, uint8_t* second) {
  uint32_t overrideId = 0;
  const ResultCode result = bootromProtocol_.RetrieveHardwareIDOverride(&overrideId);
  if (result == kSuccess) {
    // Zero stands for no override. With a metrics id of 0x10 and an override of 0x20, the word at
    // offset 12 becomes 0x20 in the first record, and in the second too if one was read.
    if (overrideId != 0 && overrideId != metricsId) {
      PutWord(first, kMetricsHardwareIDOffset, overrideId);
      if (hasSecondBootrom_ != 0) PutWord(second, kMetricsHardwareIDOffset, overrideId);
    }
  } else if (result != Result::kCommunicationsError && result != Result::kNotSupported) {
    notifier_->Message(MessageLevel::kError, "Failed to retrieve hardware ID override.");
    return result;
  }
  return kSuccess;
}

// The shared last part of both library connects, run after UploadRamImage. Success does not imply
// LoaderConnected: loaders that do not speak the protocol, and the radio loader, end in
// LoaderStarted.
ResultCode PXK_Imp::FinishLoaderConnect(DeviceOSMetrics osMetrics) {
  state_ = LoaderStarted;
  // Done ahead of the early returns below, so that loaders which take no handshake get their
  // driver as well.
  ResultCode result = CreateCorvel();
  if (result != kSuccess) return result;
  const uint32_t type = specifics_.GetSelectedImageType();
  if (RunsWithoutLoaderProtocol(type)) return kSuccess;
  if (RunsRadioLoader()) return kSuccess;
  result = loader_.Handshake(type, specifics_.IsOSImage() ? LoaderImageFormat::kOSImage : LoaderImageFormat::kPlain,
                             extraHandshake_, debugLogFileName_);
  if (result != kSuccess) return result;
  // ReadDeviceState refuses to run in any other state, so this comes first. If the read then
  // fails, the state remains LoaderConnected and the error goes to the caller.
  state_ = LoaderConnected;
  return ReadDeviceState(osMetrics);
}

// A bootrom connection that is already complete is reused. From any other state, a running loader
// included, ConnectToBootrom starts a new session first.
ResultCode PXK_Imp::ConnectToDefaultRamImage(int32_t timeoutMs, int32_t heartbeatMs, DeviceOSMetrics osMetrics,
                                             RamImageHWVCheck hwvCheck) {
  ResultCode result = kSuccess;
  if (state_ != BootromConnected) {
    result = ConnectToBootrom(timeoutMs, heartbeatMs, BootromPassword::kUnlock);
    if (result != kSuccess) return result;
  }
  if (!specifics_.HasSelectedImage()) return Result::kInternalError;
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  uint32_t loadAddress = 0;
  uint32_t transportKind = 0;
  LoaderImageParser* image = nullptr;
  result = specifics_.GetSelectedImage(&data, &size, &loadAddress, &transportKind, &image);
  if (result != kSuccess) {
    if (specifics_.GetSelectedImageType() == RAMIMAGE_NON_IMAGE)
      notifier_->Message(MessageLevel::kError,
                         "Unable to get default ram image. Only found the EMPTY image. You need to add this "
                         "platform to the library you are using.");
    else
      notifier_->Message(MessageLevel::kError, "Unable to get default ram image.");
    return result;
  }
  // The check needs the metrics inside the image, so it applies only where a parser found a RAM
  // image. It runs before the upload, which means a refusal leaves the device in BootromConnected,
  // ready for another image.
  if (hwvCheck == RamImageHWVCheck::kCheck && image != nullptr && image->HasRamImage()) {
    result = CheckRamImageHWV(bootrom_, image->GetRamImageMetrics(), &memoryMap_.GetMCT(), notifier_);
    if (result != kSuccess) return result;
  }
  result = UploadRamImage(data, size, loadAddress, UsbResetOf(transportKind));
  if (result != kSuccess) return result;
  return FinishLoaderConnect(osMetrics);
}

ResultCode PXK_Imp::ConnectToRamImageByType(uint32_t imageType, int32_t timeoutMs, int32_t heartbeatMs) {
  ResultCode result = kSuccess;
  if (state_ != BootromConnected) {
    result = ConnectToBootrom(timeoutMs, heartbeatMs, BootromPassword::kUnlock);
    if (result != kSuccess) return result;
  }
  const uint8_t* data = nullptr;
  uint32_t size = 0;
  uint32_t transportKind = 0;
  uint32_t loadAddress = 0;
  // SelectImage takes the transport kind before the load address, the reverse of GetSelectedImage
  // above. Both are uint32_t pointers, so the compiler would accept a swap, and the image would
  // then go to the wrong address.
  result = specifics_.SelectImage(imageType, &data, &size, &transportKind, &loadAddress);
  if (result != kSuccess) {
    notifier_->MessageF(MessageLevel::kError, "Unable to retrieve specified ram image type ( %i ) from library.",
                        static_cast<int>(imageType));
    return result;
  }
  result = UploadRamImage(data, size, loadAddress, UsbResetOf(transportKind));
  if (result != kSuccess) return result;
  return FinishLoaderConnect(DeviceOSMetrics::kRead);
}

ResultCode PXK_Imp::ConnectToRamImageFile(const char* fileName, int32_t timeoutMs, int32_t heartbeatMs) {
  if (fileName == nullptr) {
    notifier_->Message(MessageLevel::kError, "Ramimage filename is null.");
    return Result::kBadParameters;
  }
  // The file is read before the device is touched, so a bad path costs no connect and leaves the
  // current session as it was.
  OSFileImage image;
  const ResultCode result = image.LoadImageFileQuiet(fileName);
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Unable to load ramimage data from disk.");
    return result;
  }
  return ConnectToRamImage(&image, timeoutMs, heartbeatMs);
}

// Runs an OS image supplied by the caller instead of a library loader. It ends in LoaderStarted
// with the driver created, and unlike FinishLoaderConnect it does no handshake and reads no device
// state.
ResultCode PXK_Imp::ConnectToRamImage(OSFileImage* image, int32_t timeoutMs, int32_t heartbeatMs) {
  if (image == nullptr) return Result::kBadParameters;
  ResultCode result = kSuccess;
  if (state_ != BootromConnected) {
    result = ConnectToBootrom(timeoutMs, heartbeatMs, BootromPassword::kUnlock);
    if (result != kSuccess) return result;
  }
  result = CheckOSAgainstDevice(image);
  if (result != kSuccess) return result;
  const OS& metrics = image->GetOS();
  result = CheckOSCompatibility(bootrom_, &metrics, &memoryMap_.GetMCT(), false, notifier_);
  if (result != kSuccess) return result;
  // The OS type is the low byte of the protocol version: 0x0103 gives type 3, which is accepted,
  // and 0x0104 gives type 4, which is refused.
  const uint32_t osType = metrics.GetSTPProtocolVersion() & 0xFF;
  if (osType != kRamRunOSTypeFirst && osType != kRamRunOSTypeSecond) return Result::kSecurityError;
  uint32_t value = 0;
  uint8_t layout = 0;
  // Only the presence of the entry matters here; the value and layout it returns are not looked
  // at.
  if (!metrics.FindVersionEntry(kRamRunVersionKind, &value, &layout)) return Result::kDongleDeprecated;
  const uint8_t* data = image->GetData();
  const uint64_t size = image->GetSize();
  // The upper limit protects the narrowing below: a size of 0x100000000 would turn into 0 as a
  // 32-bit number.
  if (data == nullptr || size == 0 || size > 0xFFFFFFFFu) return Result::kUnknownDevice;
  // The image comes from no library row, so there is no transport kind that could announce a USB
  // reset.
  result = UploadRamImage(data, static_cast<uint32_t>(size), metrics.GetStartAddress(), UploadUsbReset::kNone);
  if (result != kSuccess) return result;
  state_ = LoaderStarted;
  return CreateCorvel();
}

// Every check comes before anything is sent, and the state moves to LoaderUploaded only after a
// successful upload. A refused image therefore leaves the bootrom connection usable.
ResultCode PXK_Imp::UploadRamImage(const uint8_t* data, uint32_t size, uint32_t loadAddress, UploadUsbReset usbReset) {
  if (data == nullptr || size == 0) return Result::kBadParameters;
  const MemoryRegion region(loadAddress, size, false);
  RAMBootImage image(region);
  ResultCode result = CopyRamImage(data, size, &image);
  if (result != kSuccess) return result;
  // Asked once, so that the signature check and the upload command below act on the same answer.
  const bool secure = bootrom_.IsSecurityEnabled();
  if (secure) {
    result = CheckRamImageSigned(&image);
    if (result != kSuccess) return result;
  }
  // Zeroed so that the message is a terminated string even if the range check fails without
  // writing a reason.
  char text[256] = {};
  result = memoryMap_.CheckRamCommandRange(region, text, sizeof(text));
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, text);
    return result;
  }
  RamImageView view;
  view.valid = true;
  view.base = loadAddress;
  view.length = size;
  // The view only points into the local image, which has to stay alive until the upload returns.
  view.data = image.GetData();
  view.dataSize = image.GetSize();
  result = bootromProtocol_.UploadRamImage(view, secure);
  if (result != kSuccess) return result;
  // The kind must be tested before the cast, because static_cast does not check that the transport
  // really is a USBDriver.
  if (usbReset == UploadUsbReset::kExpected && transport_ != nullptr && transport_->GetKind() == kTransportKindUsb)
    static_cast<USBDriver*>(transport_)->ExpectRamImageReset();
  state_ = LoaderUploaded;
  return kSuccess;
}

ResultCode PXK_Imp::CopyRamImage(const uint8_t* data, uint32_t size, RAMBootImage* image) {
  // The size has to be set first, because SetData is given no length of its own.
  ResultCode result = image->SetSize(size, DataStorage::kAllocate);
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Error when setting data length on ramimage image.");
    return result;
  }
  result = image->SetData(data);
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Error when loading ramimage image.");
    return result;
  }
  return kSuccess;
}

// Called only when the bootrom has security enabled. The OS-worded unsigned status is turned into
// the RAM image one, while other verification errors are passed on unchanged. A valid signature
// does not suffice if the selected image is marked insecure.
ResultCode PXK_Imp::CheckRamImageSigned(RAMBootImage* image) {
  const ResultCode result = image->VerifySignature(kSignatureBest, false);
  if (result == Result::kOSNotSigned) {
    notifier_->Message(MessageLevel::kError,
                       "Attempted to load an unsigned ramimage on a secure device. Get a signed ramimage if "
                       "you wish to run on secure devices.");
    return Result::kRamImageNotSigned;
  }
  if (result != kSuccess) return result;
  if (specifics_.IsInsecureImage()) {
    notifier_->Message(MessageLevel::kError,
                       "Attempted to load a signed insecure ramimage on a secure device. Insecure SIGNED "
                       "ramimages should not exist! Throw stuff at TBQ.");
    return Result::kRamImageInvalid;
  }
  return kSuccess;
}

// Picks one of three comparisons. Without the override feature the hardware ids are compared;
// newer bootroms compare the OS id instead; the rest use the stored override, and fall back to the
// hardware id when that is zero.
ResultCode PXK_Imp::CheckOSAgainstDevice(OSFileImage* image) {
  if (image == nullptr) return Result::kBadParameters;
  const OS& metrics = image->GetOS();
  auto checkHWID = [&]() -> ResultCode {
    notifier_->Message(MessageLevel::kStep, "Checking HWID.");
    if (metrics.IsValid() && metrics.GetHardwareID() != bootrom_.GetHardwareID()) {
      notifier_->Print("HWID mismatch: device 0x%X, OS image 0x%X", bootrom_.GetHardwareID(), metrics.GetHardwareID());
      return Result::kOSDeviceMismatch;
    }
    return kSuccess;
  };
  if (!Supports(kFeatureHardwareIDOverride)) return checkHWID();
  if (bootrom_.GetMetricsVersion() >= 0x6001D && bootrom_.GetBootromID() != 0xFF000000u) {
    notifier_->Message(MessageLevel::kStep, "Checking OSID.");
    if (metrics.GetHardwareID() != bootrom_.GetHardwareOSID()) {
      notifier_->Print("OS ID mismatch: device 0x%X, OS image 0x%X", bootrom_.GetHardwareOSID(),
                       metrics.GetHardwareID());
      return Result::kOSDeviceMismatch;
    }
    return kSuccess;
  }
  notifier_->Message(MessageLevel::kStep, "Checking HWID override.");
  const uint32_t overrideId = bootrom_.GetHardwareIDOverride();
  if (overrideId == 0) return checkHWID();
  const uint32_t osType = metrics.GetSTPProtocolVersion() & 0xFF;
  // Each bit stands for one OS type that the override binds: type 3 tests bit 3, or 0x8. The
  // remainder keeps the shift below 32, beyond which it is undefined, so type 35 tests bit 3 as
  // well. A type whose bit is clear passes without a comparison.
  if ((bootrom_.GetHardwareIDOverrideOSTypes() & (1u << (osType % 32))) != 0 && overrideId != metrics.GetHardwareID())
    return Result::kOSDeviceMismatch;
  return kSuccess;
}

ResultCode PXK_Imp::ReadDeviceState(DeviceOSMetrics osMetrics) {
  if (state_ != LoaderConnected) return Result::kNotConnected;
  std::vector<uint8_t> buffer(kMetricsBufferSize, 0);
  uint32_t length = 0;
  ResultCode result = loader_.GetMemCfgTable(buffer.data(), kMetricsBufferSize, &length);
  if (result != kSuccess) return result;
  // The loader reports this length itself, so it is limited to what the buffer can hold before
  // LoadMCT reads that far.
  if (length > kMetricsBufferSize) length = kMetricsBufferSize;
  result = memoryMap_.LoadMCT(buffer.data(), length, bootrom_.GetHardwareID(), loader_.GetFlashConfig());
  if (result != kSuccess) return result;

  if (Supports(kFeatureActionLog)) {
    // Starts as the capacity of the buffer and comes back as the length of the log, which
    // DumpActionLog later walks.
    uint32_t logLength = MAX_PXK_LAL_LENGTH;
    result = loader_.GetLoaderActionLog(actionLog_.get(), &logLength);
    if (result != kSuccess) return result;
    if (logLength > MAX_PXK_LAL_LENGTH) {
      notifier_->Message(MessageLevel::kWarning, "Action log overflow");
      logLength = MAX_PXK_LAL_LENGTH;
    }
    actionLogLength_ = logLength;
  }
  if (Supports(kFeatureHardwareIDOverride)) {
    uint32_t id = 0;
    uint32_t mask = 0;
    result = loader_.GetHardwareIDOverride(&id, &mask);
    if (result != kSuccess) return result;
    (void)bootrom_.SetHardwareIDOverride(id, mask);  // a half-set pair from the device leaves no override
  }
  if (Supports(kFeatureDRAMInfo)) {
    uint8_t dram[DRAMInfo::kSize] = {};
    result = loader_.GetDRAMInfo(dram);
    if (result != kSuccess) return result;
    memoryMap_.SetDRAMInfo(dram, DRAMInfo::kSize);
  }
  (void)deviceOS_.Clear();     // clearing cannot fail
  (void)installerOS_.Clear();  // clearing cannot fail
  // Both records were cleared just above, so skipping the read leaves them empty instead of
  // describing a device connected earlier.
  if (osMetrics == DeviceOSMetrics::kRead) {
    result = ReadOSMetrics();
    if (result != kSuccess) return result;
  }
  (void)memoryMap_.SetOSMetrics(deviceOS_);  // without OS metrics or a usable MCT the map keeps its bootrom layout

  // Only whether the map has such a region matters; the region itself is not used.
  MemoryRegion umpRegion;
  if (memoryMap_.GetUMPRegion(&umpRegion) == kSuccess) {
    result = ReadUMPPartitions();
    if (result != kSuccess) return result;
  }

  uint32_t mode = 0;
  uint32_t count = 0;
  // Both keep arguments make this a pure query that leaves mode and count on the device unchanged.
  // An unsupported command clears the stored record, and other failures do not end the connect.
  result = loader_.BootModeHandler(BootModeSwitch::kKeep, &mode, &count, BootModeCount::kKeep);
  if (result == kSuccess) {
    uint8_t record[8];
    MutableByteView(record, sizeof(record)).PutU32(0, mode);
    MutableByteView(record, sizeof(record)).PutU32(4, count);
    (void)bootrom_.SetBootMode(record, sizeof(record));  // the record is the full 8 bytes
  } else if (result == Result::kNotSupported) {
    (void)bootrom_.SetBootMode(nullptr, 0);  // clearing cannot fail
  }

  uint8_t bootCount[BootCountRecord::kSize] = {};
  result = loader_.GetBootCount(bootCount);
  // A loader without this command still counts as fully read, and the old record is cleared so
  // that it cannot be taken for this device's.
  if (result == Result::kNotSupported) {
    (void)bootrom_.SetBootCountInfo(nullptr, 0);  // clearing cannot fail
    return kSuccess;
  }
  if (result != kSuccess) return result;
  return bootrom_.SetBootCountInfo(bootCount, sizeof(bootCount));
}

// All queries share one buffer, so each reply must be handed to its record before the next query
// overwrites it.
ResultCode PXK_Imp::ReadOSMetrics() {
  std::vector<uint8_t> buffer(kMetricsBufferSize, 0);
  uint32_t length = 0;
  // Captures length by reference, so each call reflects the latest query. The length is set back
  // to 0 before each of the later queries so that an earlier reply's length cannot be mistaken for
  // the new one.
  auto reply = [&]() { return ByteView(buffer.data(), length < kMetricsBufferSize ? length : kMetricsBufferSize); };

  ResultCode result = loader_.GetInstallerMetrics(buffer.data(), kMetricsBufferSize, &length);
  if (result != kSuccess) return result;
  result = installerOS_.SetMetrics(reply(), reply().Size());
  if (result != kSuccess) return result;

  length = 0;
  result = loader_.GetDSPOSMetrics(buffer.data(), kMetricsBufferSize, &length);
  if (result != kSuccess) return result;
  {
    const ByteView all = reply();
    // Signed, because the subtractions below may go under zero: a reply of 100 bytes gives -24 for
    // n - 124, where an unsigned type would wrap to a huge length.
    const int64_t n = static_cast<int64_t>(all.Size());
    result = dspOS_.SetMetrics(all, n - 124);
    if (result != kSuccess) return result;
    // A reply of 200 bytes leaves a view of 156 bytes from offset 44. At 44 bytes or fewer the
    // view is empty, and the length passed with it is zero or negative.
    const ByteView kernel = n > 44 ? ByteView(all.Data() + 44, all.Size() - 44) : ByteView();
    result = dspOS_.SetKernelMetrics(kernel, n - 44);
    if (result != kSuccess) return result;
  }

  length = 0;
  result = loader_.GetOSMetrics(buffer.data(), kMetricsBufferSize, &length);
  if (result != kSuccess) return result;
  result = deviceOS_.SetMetrics(reply(), reply().Size());
  if (result != kSuccess) return result;
  if (!deviceOS_.IsValid() || !deviceOS_.IsPresent()) return kSuccess;

  // The optional queries are sent only if the metrics are new enough and say that the item exists.
  // The bounds are exclusive: version 0x30004 allows the app and kernel metrics but not the SVN,
  // which needs at least 0x30006.
  const uint32_t version = deviceOS_.GetMetricsVersion();
  if (version > 0x20000 && deviceOS_.GetAppStart() != 0) {
    length = 0;
    result = loader_.GetAppMetrics(buffer.data(), kMetricsBufferSize, &length);
    if (result != kSuccess) return result;
    result = deviceOS_.SetAppMetrics(reply(), reply().Size());
    if (result != kSuccess) return result;
  }
  if (version > 0x30005 && deviceOS_.HasSVNumber() != 0) {
    length = 0;
    result = loader_.GetSVN(buffer.data(), kMetricsBufferSize, &length);
    if (result != kSuccess) return result;
    deviceOS_.SetSVNumber(buffer[0]);
  }
  if (version > 0x30002 && deviceOS_.GetKernelMetricsAddress() != 0) {
    length = 0;
    result = loader_.GetKernelMetrics(buffer.data(), kMetricsBufferSize, &length);
    if (result != kSuccess) return result;
    result = deviceOS_.SetKernelMetrics(reply(), reply().Size());
    if (result != kSuccess) return result;
  }
  return kSuccess;
}

// Partition details are optional: a failed query or parse gives a warning and still returns
// success, so the connect goes on. Only a failure to store a partition is returned as an error.
ResultCode PXK_Imp::ReadUMPPartitions() {
  umpPartitions_->Clear();
  uint32_t count = 0;
  if (loader_.GetNumUMPs(&count) != kSuccess) {
    notifier_->Message(MessageLevel::kWarning,
                       "Warning: Could not retrieve the number of UMPs. Skipping remaining UMP partition "
                       "initialization.");
    return kSuccess;
  }
  // The first failure ends the loop but keeps what was added. With three partitions and a failure
  // at index 1, partition 0 stays listed and partition 2 is not asked for.
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t words[3] = {};
    uint8_t header[kUMPHeaderBytes] = {};
    if (loader_.GetUMPInfo(i, words, header) != kSuccess) {
      notifier_->Message(MessageLevel::kWarning,
                         "Warning: Could not retrieve UMP info. Skipping remaining UMP partition initialization.");
      return kSuccess;
    }
    UMPPartitionInfo info;
    if (info.Parse(words, header, sizeof(header)) != kSuccess) {
      notifier_->Message(MessageLevel::kWarning,
                         "Warning: Could not set UMP info. Skipping remaining UMP partition initialization.");
      return kSuccess;
    }
    const ResultCode result = umpPartitions_->Add(&info, false);
    if (result != kSuccess) return result;
  }
  return kSuccess;
}

}  // namespace VTX_PXK
