#pragma once
#include <cstdint>
#include <functional>
#include <memory>

#include "device/boot_image_interface.h"
#include "device/bootrom_interface.h"
#include "device/corvel.h"
#include "device/pxk.h"
#include "device/pxk_road_operations.h"
#include "hardware/bootrom.h"
#include "hardware/dsp_os.h"
#include "hardware/hardware_details.h"
#include "hardware/memory_map.h"
#include "hardware/os_ext.h"
#include "hardware/os_metrics.h"
#include "hardware/ram_image_metrics.h"
#include "hardware/ump_partition_list.h"

namespace VTX_PXK {

class DSPOSFileImage;
class RAMBootImage;
class UMPFilePartition;

/// Connection state of the engine.
enum EngineState : uint32_t {
  Idle = 1,              ///< nothing open
  BootromConnected = 2,  ///< bootrom channel open, its records and the memory map read
  BootromSession = 3,    ///< the bootrom answered; its records are being read
  LoaderStarted = 4,     ///< a RAM image runs; the loader protocol is not connected
  LoaderUploaded = 5,    ///< the upload completed
  LoaderConnected = 6,   ///< loader handshake done; loader commands are allowed
};

/// Capability bits of the selected RAM loader the engine asks about.
enum EngineFeature : uint32_t {
  kFeatureFreshnessSeal = 0x1,
  kFeaturePlainReads = 0x2,
  kFeatureOSExtPartition = 0x4,
  kFeatureHIS = 0x8,
  kFeatureActionLog = 0x10,
  kFeatureZeroFSDelta = 0x20,
  kFeatureRemoveMCT = 0x40,
  kFeatureHardwareIDOverride = 0x80,
  kFeatureDevicePIN = 0x100,
  kFeatureFlashInfo = 0x400,
  kFeatureDRAMInfo = 0x800,
  kFeatureDeviceBSN = 0x2000,
  kFeatureBlockedOSList = 0x4000,
  kFeatureBlockedRadioOSList = 0x8000,
};

/// Whether a RAM image's upload ends in the USB reset the device's row names
/// (kExpected), which the USB transport then rides out.
enum class UploadUsbReset : bool { kNone = false, kExpected = true };

/// Which debug-flags record SetDebugFlags writes: the one that expires
/// (kExpires) or the one that does not (kNever).
enum class DebugFlagsExpiry : bool { kExpires = false, kNever = true };

/// Bytes of the engine's copy of the device action log.
constexpr uint32_t MAX_PXK_LAL_LENGTH = 4000;

/// The engine: owns the bootrom and RAM-loader protocol objects and the
/// records describing the attached device, and keeps the connection state
/// that decides which operations are allowed.
class PXK_Imp : public PXK, public PXKRoadOperations {
 public:
  /// Throws CIncompatibleRamImageLib when the library is refused and a
  /// runtime error when the action-log buffer cannot be allocated.
  PXK_Imp(Transport* transport, Notifier* notifier, uint32_t imageType, HardwareStruct* table, uint32_t rowCount);
  ~PXK_Imp() override;
  PXK_Imp(const PXK_Imp&) = delete;
  PXK_Imp& operator=(const PXK_Imp&) = delete;

  // Accessors and small operations.
  const Bootrom& GetBootrom() const override { return bootrom_; }
  const DSPOS& GetDSPOS() const override { return dspOS_; }
  HardwareSpecifics& GetHardwareSpecifics() override { return specifics_; }
  const OS& GetInstallerOS() const override { return installerOS_; }
  const MemoryMap& GetMemoryMap() const override { return memoryMap_; }
  const OS& GetDeviceOS() const override { return deviceOS_; }
  const OSExt& GetOSExt() const override { return osExt_; }
  bool HasRamImages() const override;
  void Abort() override;
  const AbortSignal& GetAbortSignal() const override { return abort_; }
  [[nodiscard]] ResultCode Nuke() override;
  [[nodiscard]] ResultCode FreshnessSeal() override;
  [[nodiscard]] ResultCode Disconnect() override;
  void SetAltSectorLayout(bool alt) override { memoryMap_.SetAltSectorLayout(alt); }
  Corvel* GetCorvel() override { return corvel_.get(); }
  void SetActiveBootromFlag(bool active) override { activeBootromFlag_ = active; }
  bool GetActiveBootromFlag() const { return activeBootromFlag_; }
  void SetExtraHandshake(ExtraHandshake extra) { extraHandshake_ = extra; }
  EngineState GetState() const { return state_; }
  const Bootrom& GetSecondBootrom() const { return secondBootrom_; }
  bool HasSecondBootrom() const { return hasSecondBootrom_ != 0; }
  const UMPPartitionList& GetUMPPartitions() const { return *umpPartitions_; }
  BootImageInterface& GetLoader() { return loader_; }

  // Connection and device state.
  [[nodiscard]] ResultCode ConnectToBootrom(int32_t timeoutMs, int32_t heartbeatMs, BootromPassword password) override;
  [[nodiscard]] ResultCode ConnectToRamImageByType(uint32_t imageType, int32_t timeoutMs, int32_t heartbeatMs) override;
  [[nodiscard]] ResultCode ConnectToRamImageFile(const char* fileName, int32_t timeoutMs, int32_t heartbeatMs) override;
  [[nodiscard]] ResultCode ConnectToRamImage(OSFileImage* image, int32_t timeoutMs, int32_t heartbeatMs) override;
  [[nodiscard]] ResultCode ConnectToDefaultRamImage(int32_t timeoutMs, int32_t heartbeatMs, DeviceOSMetrics osMetrics,
                                                    RamImageHWVCheck hwvCheck) override;
  [[nodiscard]] ResultCode ReadDeviceState(DeviceOSMetrics osMetrics) override;
  [[nodiscard]] ResultCode UploadRamImage(const uint8_t* data, uint32_t size, uint32_t loadAddress,
                                          UploadUsbReset usbReset);
  [[nodiscard]] ResultCode CreateCorvel();
  [[nodiscard]] ResultCode CheckOSAgainstDevice(OSFileImage* image);

  // Action log.
  [[nodiscard]] ResultCode SetActionLogText(const char* text) override;
  [[nodiscard]] ResultCode AppendActionLog(const char* tag, ResultCode code) override;
  void DumpActionLog() override;
  /// Runs a flash-changing operation between a start entry (`tag`, 170) and
  /// an end entry ("DONE:" `tag`, its result): the operation's failure, or
  /// else the end entry's result.
  [[nodiscard]] ResultCode BracketActionLog(const char* tag, const std::function<ResultCode()>& operation);
  const char* GetActionLog(uint32_t* length) const {
    *length = actionLogLength_;
    return actionLog_.get();
  }

  // Information prints.
  [[nodiscard]] ResultCode PrintFlashInfo() override;
  [[nodiscard]] ResultCode PrintDDRInfo() override;
  [[nodiscard]] ResultCode PrintFlashInfoRecord(const uint8_t* record, int32_t level) override;
  [[nodiscard]] ResultCode PrintDDRInfoRecord(uint8_t* record, int32_t level) override;
  [[nodiscard]] ResultCode PrintDeviceInfo(int32_t level) override;
  [[nodiscard]] ResultCode PrintPersistentData(int32_t levelNotConsulted, bool flagNotConsulted) override;
  void PrintBootromInfo(int32_t level, int32_t optionNotConsulted) override;

  // Device queries the prints use.
  [[nodiscard]] ResultCode GetVendorID(uint16_t* vendorId, bool* available) override;
  [[nodiscard]] ResultCode GetDeviceBSN(uint32_t* bsn) override;
  [[nodiscard]] ResultCode GetDevicePIN(uint32_t* pin) override;
  [[nodiscard]] ResultCode GetBlockedOSList(uint8_t out[120], uint32_t* count) override;
  [[nodiscard]] ResultCode QueryMCTEntry(uint32_t kind, bool* answer) override;

  // Loads, erases, reads, writes, verification and maintenance.
  [[nodiscard]] ResultCode Erase(EraseScope scope) override;
  [[nodiscard]] ResultCode LoadFlashImageFile(const char* fileName, UnchangedBlocks unchanged, CorvelLoad corvel,
                                              InstallerRemoval installer) override;
  [[nodiscard]] ResultCode LoadFlashImage(PlantFileImage* plant, UnchangedBlocks unchanged, CorvelLoad corvel,
                                          Signatures signatures) override;
  [[nodiscard]] ResultCode LoadOS(OSFileImage* image) override;
  [[nodiscard]] ResultCode LoadFileSystem(FileSystemImage* image, UnchangedBlocks unchanged) override;
  [[nodiscard]] ResultCode LoadTESKFile(TESKFileImage* container, TESKRegion region, BlockedOSCheck blockedOS) override;
  [[nodiscard]] ResultCode ReadFileSystem(FileSystemImage* image, FileSystemDump dump) override;
  [[nodiscard]] ResultCode SetHardwareIDOverride(uint32_t hardwareId, uint32_t osType) override;
  [[nodiscard]] ResultCode SendHIS(HISRequest request, HISMode mode, uint32_t* previousMode) override;
  [[nodiscard]] ResultCode HashBootrom(uint8_t digest[20]) override;
  [[nodiscard]] ResultCode Wipe() override;
  [[nodiscard]] ResultCode EraseAppStore() override;
  [[nodiscard]] ResultCode VerifyFlash(PlantFileImage* plant, BootromAndCalibration bootromAndCalibration) override;
  [[nodiscard]] ResultCode VerifyImagesCRC(FileImage* image, uint32_t total, uint32_t* count) override;
  [[nodiscard]] ResultCode VerifyRegionCRC(FileImage* image, uint32_t total, uint32_t* count) override;
  [[nodiscard]] ResultCode VerifyUMPStore(PlantFileImage* plant) override;
  [[nodiscard]] ResultCode SetUSBMS(uint32_t* state, uint32_t mode) override;
  [[nodiscard]] ResultCode FixMisc(const char* tag, uint8_t* buffer, uint32_t length) override;
  [[nodiscard]] ResultCode SetRamImageTestMode(uint32_t mode) override;
  [[nodiscard]] ResultCode SetTriColourLED(uint8_t on, uint8_t red, uint8_t green, uint8_t blue) override;
  [[nodiscard]] ResultCode RemoveInstaller() override;
  [[nodiscard]] ResultCode ReadFlash(FileImage* image, ReadRanges ranges, SecureRanges secure) override;
  [[nodiscard]] ResultCode ReadFlashBuffered(const char* fileName, uint32_t firstBlock, uint32_t lastBlock,
                                             OutputFileMode output) override;
  [[nodiscard]] ResultCode EraseFlashRegion(const MemoryRegion* region, SecureRanges secure) override;
  [[nodiscard]] ResultCode WriteFlashImage(FileImage* image, SecureRanges secure, UnchangedBlocks unchanged) override;
  [[nodiscard]] ResultCode WriteFlashBuffered(const char* fileName, uint32_t firstBlock, uint32_t lastBlock,
                                              uint32_t fileOffset, WriteCheck check) override;
  [[nodiscard]] ResultCode RemoveMCT() override;
  [[nodiscard]] ResultCode UpdateMCT(const uint8_t* buffer, uint32_t length) override;
  [[nodiscard]] ResultCode SetBootMode(BootModeSwitch modeSwitch, uint32_t* mode, uint32_t* count,
                                       BootModeCount setCount) override;
  [[nodiscard]] ResultCode VerifyUMPFiles(PlantFileImage* plant, Signatures signatures) override;
  // The operations command roads run beside the PXK interface.
  void SetDebugLogFileName(const char* fileName) override { debugLogFileName_ = fileName; }
  void RequireWholeDebugLog() override { loader_.SetWholeDebugLogRequired(true); }
  [[nodiscard]] ResultCode WipeSecurity(uint32_t mask) override;
  [[nodiscard]] ResultCode ReadVerify(const MemoryRegion& region, uint8_t expected) override;
  [[nodiscard]] ResultCode SaveAllUMPs(UMPFilePartition* plantUMPs) override;
  // Maintenance operations no command calls through the interface.
  [[nodiscard]] ResultCode AddOSExtensionPartition();
  /// `bootCountRecord` receives the 24-byte boot-count record.
  [[nodiscard]] ResultCode SetBootRegion(uint32_t region, uint8_t* bootCountRecord);
  [[nodiscard]] ResultCode SetAuthKey();
  [[nodiscard]] ResultCode SetDebugFlags(uint32_t flags, DebugFlagsExpiry expiry);
  [[nodiscard]] virtual ResultCode EncryptedDump(FileImage* image);
  [[nodiscard]] virtual ResultCode VerifyFlashCRC(FileImage* image, uint32_t total, uint32_t* count,
                                                  const uint8_t* extra, uint32_t extraLength);
  /// The loader's RAM into `image` (its regions name the RAM ranges).
  [[nodiscard]] ResultCode DumpRam(FileImage* image);
  /// Connects with the extra handshake packet and reads the device's whole
  /// image, encrypted, into `image`.
  [[nodiscard]] ResultCode ReadImage(FileImage* image, int32_t timeoutMs);
  /// The default loader connect with the extra handshake packet sent.
  [[nodiscard]] ResultCode ConnectWithExtraHandshake(int32_t timeoutMs);

  // Loading a flash image and single parts (pxk_imp_load.cc, pxk_imp_part_loads.cc).
  [[nodiscard]] ResultCode ShouldLoadCorvel(CorvelFlashFile* image, CorvelLoad corvel, bool* load);
  [[nodiscard]] ResultCode LoadCorvelImage(FileImage* raw, CorvelFlashFile* image, CorvelLoad corvel, bool load);
  [[nodiscard]] ResultCode LoadDSPOS(DSPOSFileImage* image, UnchangedBlocks unchanged);
  [[nodiscard]] ResultCode EraseFileSystemDelta(FileSystemImage* image);
  [[nodiscard]] ResultCode ZeroFileSystemDelta(FileSystemImage* image, UnchangedBlocks unchanged);

 private:
  friend class PXK_ImpTestAccess;  // tests only: forces a corrupted state word

  bool Supports(uint32_t bit) const { return specifics_.SupportsFeature(bit); }
  /// The selected loader is the secondary processor's own (without the
  /// tunnel): it speaks no loader protocol.
  bool RunsRadioLoader() const {
    return specifics_.GetSelectedImageType() == RAMIMAGE_SECONDARY && !specifics_.HasCorvelTunnel();
  }
  /// kNotConnected unless the loader is connected.
  [[nodiscard]] ResultCode RequireLoader() const {
    return state_ == LoaderConnected ? kSuccess : Result::kNotConnected;
  }
  // The steps of ConnectToBootrom: the second bootrom's statuses and metrics
  // (into `second`, kMetricsBufferSize bytes), and the hardware ID override
  // written into both metrics records.
  [[nodiscard]] ResultCode ReadSecondBootrom(uint8_t* second);
  [[nodiscard]] ResultCode ApplyHardwareIDOverride(uint32_t metricsId, uint8_t* first, uint8_t* second);
  /// The handshake and the device-state read after a loader was started.
  [[nodiscard]] ResultCode FinishLoaderConnect(DeviceOSMetrics osMetrics);
  [[nodiscard]] ResultCode ReadOSMetrics();
  [[nodiscard]] ResultCode ReadUMPPartitions();
  // The steps of UploadRamImage: the image's bytes into `image`, and on a
  // secure device the check that it is signed and not an insecure build.
  [[nodiscard]] ResultCode CopyRamImage(const uint8_t* data, uint32_t size, RAMBootImage* image);
  [[nodiscard]] ResultCode CheckRamImageSigned(RAMBootImage* image);
  /// Prints `text` at `level` and answers `code`.
  [[nodiscard]] ResultCode Fail(int32_t level, const char* text, ResultCode code);
  // The steps of LoadFlashImage over its working records.
  struct FlashLoad;
  [[nodiscard]] ResultCode PrepareUMPLoad(FlashLoad& load);
  [[nodiscard]] ResultCode DowngradeMCTIfNeeded(FlashLoad& load);
  [[nodiscard]] ResultCode RecordOldRegions(FlashLoad& load);
  [[nodiscard]] ResultCode CheckCompanion(FlashLoad& load);
  [[nodiscard]] ResultCode FinalOSResize(FlashLoad& load);
  [[nodiscard]] ResultCode PrepareCorvel(FlashLoad& load, CorvelLoad corvel);
  [[nodiscard]] ResultCode PlaceOSExtension(FlashLoad& load);
  [[nodiscard]] ResultCode PlaceOS(FlashLoad& load, Signatures signatures);
  [[nodiscard]] ResultCode PlaceDSPOS(FlashLoad& load);
  [[nodiscard]] ResultCode SizeUMPPartition(FlashLoad& load, Signatures signatures);
  [[nodiscard]] ResultCode PlaceFileSystem(FlashLoad& load);
  [[nodiscard]] ResultCode ProgramParts(FlashLoad& load, UnchangedBlocks unchanged);
  [[nodiscard]] ResultCode ProgramOSWithCompanion(FlashLoad& load, UnchangedBlocks unchanged);
  [[nodiscard]] ResultCode WipeMovedPartitions(FlashLoad& load);
  // The steps of VerifyFlash: placing the plant's parts on the map, then
  // checking each placed part's CRC against the device.
  struct FlashVerify;
  [[nodiscard]] ResultCode PlaceVerifyParts(PlantFileImage* plant, BootromAndCalibration bootromAndCalibration,
                                            FlashVerify& parts);
  [[nodiscard]] ResultCode VerifyPlacedParts(PlantFileImage* plant, FlashVerify& parts);
  /// The file-system delta of an image of `imageSectors` sectors, from the
  /// end of the last partition downward, one region per partition touched.
  uint64_t FSSectorsOf(const MemoryRegion& partition, uint32_t sectorSize) const;
  uint64_t FSDeltaSectors(FileSystemImage* image, uint32_t imageSectors) const;
  [[nodiscard]] ResultCode ForEachFSDeltaRegion(FileSystemImage* image, uint32_t imageSectors,
                                                const std::function<ResultCode(const MemoryRegion&)>& visit);
  [[nodiscard]] ResultCode EraseFileSystemDelta(FileSystemImage* image, uint32_t imageSectors);
  [[nodiscard]] ResultCode ZeroFileSystemDelta(FileSystemImage* image, uint32_t imageSectors,
                                               UnchangedBlocks unchanged);

  EngineState state_;
  AbortSignal abort_;
  Notifier* notifier_;
  Transport* transport_;
  HardwareSpecifics specifics_;
  Bootrom bootrom_;
  Bootrom secondBootrom_;
  uint32_t hasSecondBootrom_ = 0;
  DSPOS dspOS_;
  OS installerOS_;
  MemoryMap memoryMap_;
  OS deviceOS_;
  OSExt osExt_;
  std::unique_ptr<UMPPartitionList> umpPartitions_;
  BootromInterface bootromProtocol_;
  BootImageInterface loader_;
  std::unique_ptr<char[]> actionLog_;  // MAX_PXK_LAL_LENGTH bytes
  uint32_t actionLogLength_ = 0;
  // The secondary-processor driver and the tunnel transport it talks over,
  // both owned and null until CreateCorvel makes them. The transport is
  // declared first so that it outlives the driver.
  std::unique_ptr<Transport> corvelTransport_;
  std::unique_ptr<Corvel> corvel_;
  const char* debugLogFileName_ = nullptr;
  ExtraHandshake extraHandshake_ = ExtraHandshake::kSkip;
  bool activeBootromFlag_ = false;
};

}  // namespace VTX_PXK
