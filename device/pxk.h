#pragma once
#include <cstdint>

#include "core/abort_signal.h"
#include "core/output_file_mode.h"
#include "core/result_code.h"

namespace VTX_PXK {

class Bootrom;
class Corvel;
class DSPOS;
class FileImage;
class FileSystemImage;
class HardwareSpecifics;
class MemoryMap;
class MemoryRegion;
class Notifier;
class OS;
class OSExt;
class OSFileImage;
class PlantFileImage;
class TESKFileImage;
class Transport;
struct HardwareStruct;

/// How a flash command's range is checked on a secure device: against the
/// areas a secure device allows (kEnforce), or against the flash regions
/// alone, as on an open device (kIgnore). A read given kIgnore also dumps
/// the flash raw.
enum class SecureRanges : bool { kEnforce = false, kIgnore = true };

/// What a read's ranges are checked against: the command ranges, or the
/// secure-read windows (which also set the dump's block size).
enum class ReadRanges : bool { kCommand = false, kSecureWindows = true };

/// Whether a load writes again the blocks the device already holds as they
/// are (kWrite) or passes over them (kSkip).
enum class UnchangedBlocks : bool { kWrite = false, kSkip = true };

/// Whether VerifyFlash leaves the plant's bootrom and calibration data out
/// of the check (kSkip).
enum class BootromAndCalibration : bool { kVerify = false, kSkip = true };

/// Whether a load programs the plant's Corvel image even when the radio
/// already holds the same code (kForce).
enum class CorvelLoad : bool { kIfChanged = false, kForce = true };

/// Whether a load verifies the signatures of the plant's OS and UMP
/// partitions on a secure device (kVerify) or passes over them (kSkip).
enum class Signatures : bool { kVerify = false, kSkip = true };

/// Whether LoadFlashImageFile removes the installer before the load.
enum class InstallerRemoval : bool { kKeep = false, kRemove = true };

/// Whether the device state read after connecting to the loader includes
/// the device OS's metrics (kRead) or leaves them out (kSkip).
enum class DeviceOSMetrics : bool { kRead = false, kSkip = true };

/// Whether the default RAM image's hardware versions are checked against
/// the device before it is uploaded.
enum class RamImageHWVCheck : bool { kCheck = false, kSkip = true };

/// Whether connecting to the bootrom unlocks it with the password (kUnlock),
/// which a USB transport passes over.
enum class BootromPassword : bool { kSkip = false, kUnlock = true };

/// Whether Erase clears the file system alone, keeping the OS where the
/// device's map allows it (kFileSystem), or the whole flash (kEverything).
enum class EraseScope : bool { kFileSystem = false, kEverything = true };

/// Which flash region a TESK container's loader goes to.
enum class TESKRegion : bool { kPrimary = false, kAlternative = true };

/// Whether LoadTESKFile refuses an OS the device's blocked-OS list names
/// (kCheck) or loads it regardless (kIgnore).
enum class BlockedOSCheck : bool { kCheck = false, kIgnore = true };

/// Whether ReadFileSystem dumps the file system as one flash read (kFlash)
/// or sector by sector (kSectors).
enum class FileSystemDump : bool { kFlash = false, kSectors = true };

/// Whether SendHIS only reads the device's HIS mode (kQuery) or sets it.
enum class HISRequest : bool { kQuery = false, kSet = true };

/// The HIS mode SendHIS sets: user mode (kUser) or HIS mode (kHIS).
enum class HISMode : bool { kUser = false, kHIS = true };

/// Whether SetBootMode switches the boot mode to `*mode` (kSwitch).
enum class BootModeSwitch : bool { kKeep = false, kSwitch = true };

/// Whether SetBootMode sets the boot-mode count to `*count` (kSet).
enum class BootModeCount : bool { kKeep = false, kSet = true };

/// Whether WriteFlashBuffered reads back what it programmed to check it
/// (kVerify).
enum class WriteCheck : bool { kSkip = false, kVerify = true };

/// The bytes of the flash-info and DDR-info records the engine prints.
constexpr uint32_t kFlashInfoRecordSize = 400;
constexpr uint32_t kDDRInfoRecordSize = 108;

/// The engine: the one object through which the front end runs every device
/// command. Every operation returns a result code (0 success) and reports
/// through the notifier given at creation.
class PXK {
 public:
  virtual ~PXK() {}

  virtual const Bootrom& GetBootrom() const = 0;
  virtual const DSPOS& GetDSPOS() const = 0;
  virtual HardwareSpecifics& GetHardwareSpecifics() = 0;
  virtual const OS& GetInstallerOS() const = 0;
  virtual const MemoryMap& GetMemoryMap() const = 0;
  virtual const OS& GetDeviceOS() const = 0;
  virtual const OSExt& GetOSExt() const = 0;
  virtual bool HasRamImages() const = 0;
  /// Callable from any thread: makes the running and every later transport
  /// wait fail with result 1.
  virtual void Abort() = 0;
  /// Set once Abort is called: the long local work of a command (filling,
  /// loading and saving its images) watches it.
  virtual const AbortSignal& GetAbortSignal() const = 0;
  [[nodiscard]] virtual ResultCode ConnectToBootrom(int32_t timeoutMs, int32_t heartbeatMs,
                                                    BootromPassword password) = 0;
  [[nodiscard]] virtual ResultCode ConnectToRamImageByType(uint32_t imageType, int32_t timeoutMs,
                                                           int32_t heartbeatMs) = 0;
  [[nodiscard]] virtual ResultCode ConnectToRamImageFile(const char* fileName, int32_t timeoutMs,
                                                         int32_t heartbeatMs) = 0;
  [[nodiscard]] virtual ResultCode ConnectToRamImage(OSFileImage* image, int32_t timeoutMs, int32_t heartbeatMs) = 0;
  [[nodiscard]] virtual ResultCode ConnectToDefaultRamImage(int32_t timeoutMs, int32_t heartbeatMs,
                                                            DeviceOSMetrics osMetrics, RamImageHWVCheck hwvCheck) = 0;
  [[nodiscard]] virtual ResultCode Nuke() = 0;
  [[nodiscard]] virtual ResultCode FreshnessSeal() = 0;
  [[nodiscard]] virtual ResultCode Disconnect() = 0;
  [[nodiscard]] virtual ResultCode ReadDeviceState(DeviceOSMetrics osMetrics) = 0;
  [[nodiscard]] virtual ResultCode Erase(EraseScope scope) = 0;
  [[nodiscard]] virtual ResultCode LoadFlashImageFile(const char* fileName, UnchangedBlocks unchanged,
                                                      CorvelLoad corvel, InstallerRemoval installer) = 0;
  [[nodiscard]] virtual ResultCode LoadFlashImage(PlantFileImage* plant, UnchangedBlocks unchanged, CorvelLoad corvel,
                                                  Signatures signatures) = 0;
  [[nodiscard]] virtual ResultCode LoadOS(OSFileImage* image) = 0;
  [[nodiscard]] virtual ResultCode LoadFileSystem(FileSystemImage* image, UnchangedBlocks unchanged) = 0;
  [[nodiscard]] virtual ResultCode PrintFlashInfo() = 0;
  [[nodiscard]] virtual ResultCode PrintDDRInfo() = 0;
  [[nodiscard]] virtual ResultCode LoadTESKFile(TESKFileImage* container, TESKRegion region,
                                                BlockedOSCheck blockedOS) = 0;
  [[nodiscard]] virtual ResultCode ReadFileSystem(FileSystemImage* image, FileSystemDump dump) = 0;
  [[nodiscard]] virtual ResultCode GetVendorID(uint16_t* vendorId, bool* available) = 0;
  [[nodiscard]] virtual ResultCode SetHardwareIDOverride(uint32_t hardwareId, uint32_t osType) = 0;
  [[nodiscard]] virtual ResultCode SetActionLogText(const char* text) = 0;
  virtual void SetAltSectorLayout(bool alt) = 0;
  [[nodiscard]] virtual ResultCode SendHIS(HISRequest request, HISMode mode, uint32_t* previousMode) = 0;
  [[nodiscard]] virtual ResultCode HashBootrom(uint8_t digest[20]) = 0;
  [[nodiscard]] virtual ResultCode Wipe() = 0;
  [[nodiscard]] virtual ResultCode EraseAppStore() = 0;
  [[nodiscard]] virtual ResultCode VerifyFlash(PlantFileImage* plant, BootromAndCalibration bootromAndCalibration) = 0;
  [[nodiscard]] virtual ResultCode VerifyImagesCRC(FileImage* image, uint32_t total, uint32_t* count) = 0;
  [[nodiscard]] virtual ResultCode VerifyRegionCRC(FileImage* image, uint32_t total, uint32_t* count) = 0;
  [[nodiscard]] virtual ResultCode VerifyUMPStore(PlantFileImage* plant) = 0;
  [[nodiscard]] virtual ResultCode SetUSBMS(uint32_t* state, uint32_t mode) = 0;
  [[nodiscard]] virtual ResultCode FixMisc(const char* tag, uint8_t* buffer, uint32_t length) = 0;
  [[nodiscard]] virtual ResultCode SetRamImageTestMode(uint32_t mode) = 0;
  [[nodiscard]] virtual ResultCode SetTriColourLED(uint8_t on, uint8_t red, uint8_t green, uint8_t blue) = 0;
  [[nodiscard]] virtual ResultCode RemoveInstaller() = 0;
  virtual Corvel* GetCorvel() = 0;
  [[nodiscard]] virtual ResultCode AppendActionLog(const char* tag, ResultCode code) = 0;
  virtual void DumpActionLog() = 0;
  [[nodiscard]] virtual ResultCode PrintFlashInfoRecord(const uint8_t* record, int32_t level) = 0;
  [[nodiscard]] virtual ResultCode PrintDDRInfoRecord(uint8_t* record, int32_t level) = 0;
  [[nodiscard]] virtual ResultCode PrintDeviceInfo(int32_t level) = 0;
  [[nodiscard]] virtual ResultCode PrintPersistentData(int32_t levelNotConsulted, bool flagNotConsulted) = 0;
  /// `optionNotConsulted` reaches only a bootrom print parameter that nothing reads.
  virtual void PrintBootromInfo(int32_t level, int32_t optionNotConsulted) = 0;
  [[nodiscard]] virtual ResultCode ReadFlash(FileImage* image, ReadRanges ranges, SecureRanges secure) = 0;
  [[nodiscard]] virtual ResultCode ReadFlashBuffered(const char* fileName, uint32_t firstBlock, uint32_t lastBlock,
                                                     OutputFileMode output) = 0;
  [[nodiscard]] virtual ResultCode EraseFlashRegion(const MemoryRegion* region, SecureRanges secure) = 0;
  [[nodiscard]] virtual ResultCode WriteFlashImage(FileImage* image, SecureRanges secure,
                                                   UnchangedBlocks unchanged) = 0;
  [[nodiscard]] virtual ResultCode WriteFlashBuffered(const char* fileName, uint32_t firstBlock, uint32_t lastBlock,
                                                      uint32_t fileOffset, WriteCheck check) = 0;
  virtual void SetActiveBootromFlag(bool active) = 0;
  [[nodiscard]] virtual ResultCode RemoveMCT() = 0;
  [[nodiscard]] virtual ResultCode UpdateMCT(const uint8_t* buffer, uint32_t length) = 0;
  [[nodiscard]] virtual ResultCode SetBootMode(BootModeSwitch modeSwitch, uint32_t* mode, uint32_t* count,
                                               BootModeCount setCount) = 0;
  [[nodiscard]] virtual ResultCode VerifyUMPFiles(PlantFileImage* plant, Signatures signatures) = 0;
  [[nodiscard]] virtual ResultCode GetDeviceBSN(uint32_t* bsn) = 0;
  [[nodiscard]] virtual ResultCode GetDevicePIN(uint32_t* pin) = 0;
  [[nodiscard]] virtual ResultCode GetBlockedOSList(uint8_t out[120], uint32_t* count) = 0;
  [[nodiscard]] virtual ResultCode QueryMCTEntry(uint32_t kind, bool* answer) = 0;
};

/// Creates the engine over `transport` (not owned); image type 0 with a null
/// table and 0 rows selects the built-in RAM-loader library, and a null
/// notifier runs it silently. Null when the engine cannot be allocated;
/// throws what the construction throws.
PXK* CreatePXK(Transport* transport, Notifier* notifier, uint32_t imageType, HardwareStruct* table, uint32_t rowCount);

}  // namespace VTX_PXK
