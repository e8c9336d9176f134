#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>

#include "core/abort_signal.h"
#include "core/flash_kind.h"
#include "core/memory_region.h"
#include "core/result_code.h"
#include "core/sector_size_source.h"
#include "device/boot_image_framing.h"
#include "device/loader_container.h"
#include "device/protocol_timings.h"
#include "device/pxk.h"

namespace VTX_PXK {

class BlockedOSList;
class FileImage;
class FileImageEncryption;
class HardwareSpecifics;
class MemoryMap;
class Notifier;
class TESKFileImage;
class Transport;
class TrustzoneInfo;

/// Whether the handshake is with a loader in the OS-image format (kOSImage),
/// whose types past the plain ones carry a handshake word, or a plain one.
enum class LoaderImageFormat : bool { kPlain = false, kOSImage = true };

/// Whether a type-4 loader's handshake is followed by the extra handshake
/// packet (kSend) or not (kSkip).
enum class ExtraHandshake : bool { kSend = false, kSkip = true };

/// Whether EraseSector reports its progress (kShown) or erases quietly.
enum class EraseProgress : bool { kQuiet = false, kShown = true };

/// Whether FlashProgram erases each sector before its first data (kErase)
/// or writes into flash that is already erased (kSkip).
enum class SectorErase : bool { kErase = false, kSkip = true };

/// Which encrypted session a flash dump opens: the dump of the flash's
/// bytes (kCrypted) or the raw dump (kRaw), which on a unit-addressed image
/// also carries the spare bytes of each sector.
enum class FlashDumpSession : bool { kCrypted = false, kRaw = true };

/// Whether an encrypted flash dump asks for pieces of the size its session
/// allows (kNormal) or for 4096-byte pieces (kSmall), as after an overflow.
enum class DumpPieces : bool { kNormal = false, kSmall = true };

/// Whether SetTriColourLED switches the LED on (kOn) or off.
enum class LEDPower : bool { kOff = false, kOn = true };

/// What the RAM-loader client needs of the device memory map: sector sizes
/// and alignment, the flash configuration record it reads at the handshake,
/// the eMMC erase geometry, the block size and the DYR regions.
class LoaderMemoryMap : public SectorSizeSource {
 public:
  /// The flash configuration record is 8 chip records of 188 bytes.
  static constexpr uint32_t kFlashConfigSize = 1504;
  static constexpr uint32_t kFlashRecordSize = 188;

  virtual uint32_t AlignToSector(uint32_t address) const = 0;
  /// True when the map counts flash in blocks (NAND and eMMC).
  virtual bool IsNAND() const = 0;
  /// Word 0 of the first flash record: its flash kind (kFlashKindEMMC: eMMC).
  virtual uint32_t GetFlashConfigType() const = 0;
  /// What erased flash that was never written reads as: 0x00 on eMMC, 0xFF
  /// on NAND and NOR.
  uint8_t ErasedValue() const { return ErasedFlashValue(IsNAND(), GetFlashConfigType()); }
  /// Bytes per eMMC erase group; 0 when the device has none.
  virtual uint32_t GetEraseGroupSize() const = 0;
  [[nodiscard]] virtual ResultCode GetMMCPartitionForAddress(uint32_t address, uint32_t* offset,
                                                             uint32_t* partition) const = 0;
  /// Takes a flash configuration record; false when it is refused.
  virtual bool SetFlashConfig(const void* record, uint32_t length) = 0;
  virtual bool IsFlashConfigured() const = 0;
  /// The record, or null when not configured.
  virtual const uint8_t* GetFlashConfig() const = 0;
  virtual uint32_t GetBlockSize() const = 0;
  [[nodiscard]] virtual ResultCode GetDYRRegion(int32_t index, MemoryRegion* region) const = 0;
};

/// What the RAM-loader client needs of the RAM-loader library: whether the
/// selected loader offers a protocol feature (a mask bit).
class LoaderFeatures {
 public:
  virtual ~LoaderFeatures() {}
  virtual bool SupportsFeature(uint32_t bit) const = 0;
};

/// Client of the RAM-resident loader's command protocol: one method per
/// command, all passing through Transceive, which resends on request, shows
/// the loader's log lines and maps failure replies to result codes.
class BootImageInterface {
 public:
  /// Request codes (the framing's command byte).
  enum Command : uint8_t {
    kCmdGetPersistData = 0x20,
    kCmdRawDumpStart = 0x30,
    kCmdRawDumpData = 0x31,
    kCmdRawDumpFinish = 0x32,
    kCmdRawDumpKey = 0x33,
    kCmdCryptedMmcLog = 0x39,
    kCmdSetTestMode = 0xAF,
    kCmdHandshake = 0xB0,
    kCmdGetFlashId = 0xB1,
    kCmdGetDspOsMetrics = 0xB2,
    kCmdLal = 0xB3,
    kCmdGetFlashRegionsInfo = 0xB4,
    kCmdGetFlashInfo = 0xB5,
    kCmdUsbms = 0xB6,
    kCmdHashBootrom = 0xB7,
    kCmdTunnel = 0xB8,
    kCmdExtraHandshake = 0xBA,
    kCmdSetBootRegion = 0xBB,
    kCmdImageSize = 0xBC,
    kCmdGetHardwareIdOverride = 0xBD,
    kCmdSetHardwareIdOverride = 0xBE,
    kCmdGetDramInfo = 0xBF,
    kCmdComplete = 0xC0,
    kCmdSetAuthKey = 0xC1,
    kCmdTrustzoneInfo = 0xC2,
    kCmdSetTriColourLed = 0xC3,
    kCmdReadVerify = 0xC4,
    kCmdGetSvn = 0xD1,
    kCmdGetKernelMetrics = 0xD2,
    kCmdGetAppMetrics = 0xD3,
    kCmdAppstoreNuke = 0xD4,
    kCmdSuperNuke = 0xD5,
    kCmdRamDump = 0xD6,
    kCmdSetActiveMct = 0xD7,
    kCmdGetMetrics = 0xD8,
    kCmdGetMemCfgTable = 0xD9,
    kCmdHis = 0xDA,
    kCmdVendorId = 0xDB,
    kCmdCrcVerify = 0xDC,
    kCmdFlashDump = 0xDD,
    kCmdBootMode = 0xDE,
    kCmdFreshnessSeal = 0xDF,
    kCmdRemoveInstaller = 0xE0,
    kCmdGetInstallerMetrics = 0xE1,
    kCmdFixMisc = 0xE2,
    kCmdAddOsExtended = 0xE3,
    kCmdCryptedDumpStart = 0xE4,
    kCmdCryptedFlashDump = 0xE5,
    kCmdCryptedDumpFinish = 0xE6,
    kCmdGetDevicePin = 0xE7,
    kCmdWipeSecurity = 0xE8,
    kCmdBootCount = 0xE9,
    kCmdGetDeviceBsn = 0xEA,
    kCmdCryptedDumpGetKey = 0xEB,
    kCmdBlockedOsList = 0xEC,
    kCmdBlockedRadioOsList = 0xED,
    kCmdEraseSector = 0xEE,
    kCmdExit = 0xEF,
    kCmdStoreNvramRecord = 0xF0,
    kCmdUpgradeMctToResizable = 0xF1,
    kCmdResizeMctPartition = 0xF2,
    kCmdEraseAllMct = 0xF3,
    kCmdGetNumUmps = 0xF4,
    kCmdGetUmpInfo = 0xF5,
    kCmdDowngradeMctFromResizable = 0xF6,
    kCmdContainerData = 0xF7,
    kCmdContainerDataOther = 0xF8,
    kCmdSignatureTrailer = 0xF9,
    kCmdGetNvsigDalkChallenge = 0xFA,
    kCmdStoreNvsigDalk = 0xFB,
    kCmdVerifyNvsigDalk = 0xFC,
    kCmdFlashData = 0xFD,
    kCmdFlashDataNoErase = 0xFE,
    kCmdGetDdrInfo = 0xFF,
  };

  /// The reply code that completes each request (the framing's reply byte),
  /// named after its request; several requests share one.
  enum Reply : uint8_t {
    kDoneReadVerify = 0x28,
    kDoneSetTestMode = 0x29,
    kDoneRawDumpStart = 0x34,
    kDoneRawDumpData = 0x35,
    kDoneRawDumpFinish = 0x36,
    kDoneRawDumpKey = 0x37,
    kDoneCryptedMmcLog = 0x38,
    kDoneGetPersistData = 0x39,
    kDoneSetAuthKey = 0x40,
    kDoneLal = 0xB4,
    kDoneImageSize = 0xBB,
    kDoneGetHardwareIdOverride = 0xBE,
    kDoneSetHardwareIdOverride = 0xBF,
    kDoneTrustzoneInfo = 0xC2,
    kDoneRemoveInstaller = 0xC3,
    kDoneAppstoreNuke = 0xC4,
    kDoneBootModeSwitch = 0xC5,
    kDoneSuperNuke = 0xC5,
    kDoneRamDump = 0xC6,
    kDoneGetAppMetrics = 0xC8,
    kDoneGetDspOsMetrics = 0xC8,
    kDoneGetFlashId = 0xC8,
    kDoneGetInstallerMetrics = 0xC8,
    kDoneGetKernelMetrics = 0xC8,
    kDoneGetMetrics = 0xC8,
    kDoneGetSvn = 0xC8,
    kDoneGetMemCfgTable = 0xC9,
    kDoneHis = 0xCA,
    kDoneVendorId = 0xCB,
    kDoneCrcVerify = 0xCC,
    kDoneFlashDump = 0xCD,
    kDoneHandshake = 0xD0,
    kDoneGetDevicePin = 0xD1,
    kDoneGetFlashRegionsInfo = 0xD2,
    kDoneGetFlashInfo = 0xD3,
    kDoneGetDramInfo = 0xD9,
    kDoneEraseSector = 0xDE,
    kDoneFlashData = 0xDF,
    kDoneCryptedDumpStart = 0xE8,
    kDoneCryptedFlashDump = 0xE9,
    kDoneCryptedDumpFinish = 0xEA,
    kDoneStoreNvramRecord = 0xEB,
    kDoneCryptedDumpGetKey = 0xEC,
    kDoneFixMisc = 0xED,
    kDoneGetNvsigDalkChallenge = 0xEE,
    kDoneStoreNvsigDalk = 0xEF,
    kDoneVerifyNvsigDalk = 0xF0,
    kDoneAddOsExtended = 0xF1,
    kDoneUsbms = 0xF2,
    kDoneHashBootrom = 0xF3,
    kDoneEraseAllMct = 0xF4,
    kDoneResizeMctPartition = 0xF5,
    kDoneUpgradeMctToResizable = 0xF6,
    kDoneGetNumUmps = 0xF7,
    kDoneGetUmpInfo = 0xF8,
    kDoneDowngradeMctFromResizable = 0xF9,
    kDoneBootMode = 0xFA,
    kDoneBootCount = 0xFB,
    kDoneSetBootRegion = 0xFB,
    kDoneGetDeviceBsn = 0xFC,
    kDoneBlockedOsList = 0xFD,
    kDoneBlockedRadioOsList = 0xFE,
    kDoneGetDdrInfo = 0xFF,
  };

  /// Intermediate and failure reply codes the send routine interprets.
  /// A refusal without a NAK: the request is not supported.
  static constexpr uint8_t kReplyNotSupported = 0x04;
  static constexpr uint8_t kReplyAck = 0x06;
  static constexpr uint8_t kReplyNak = 0x15;
  static constexpr uint8_t kReplyNoPermission = 0x16;
  static constexpr uint8_t kReplyLogLine = 0x18;
  static constexpr uint8_t kReplyResend = 0x19;
  static constexpr uint8_t kReplyIdle = 0x1A;
  static constexpr uint8_t kReplyNoDalk = 0x2D;
  static constexpr uint8_t kReplySecurityFailure = 0x2E;
  static constexpr uint8_t kReplyDebugLog = 0xB5;
  /// The loader's refusals of flash commands.
  static constexpr uint8_t kRefusedOverflow = 0x11;
  static constexpr uint8_t kRefusedOutOfRange = 0xCE;
  static constexpr uint8_t kRefusedAlignment = 0xCF;
  static constexpr uint8_t kRefusedWriteProtected = 0xD4;
  static constexpr uint8_t kRefusedDump = 0xE7;

  /// Result codes of this protocol.
  static constexpr ResultCode kUnexpectedFrame = Result::kUnexpectedFrame;
  static constexpr ResultCode kFlashFailure = Result::kFlashFailure;
  static constexpr ResultCode kPermissionFailure = Result::kPermissionFailure;
  static constexpr ResultCode kNoDalkSupport = Result::kNoDalkSupport;
  static constexpr ResultCode kSecurityError = Result::kSecurityError;
  static constexpr ResultCode kWriteProtected = Result::kWriteProtected;
  static constexpr ResultCode kVerifyMismatch = Result::kVerifyMismatch;

  /// ERASE_SECTOR request words: the target (sector number or address), the
  /// length, the SHA-1 to compare, the mode and the block count.
  struct EraseField {
    static constexpr uint32_t kTarget = 0;
    static constexpr uint32_t kLength = 4;
    static constexpr uint32_t kDigest = 8;
    static constexpr uint32_t kMode = 28;
    static constexpr uint32_t kBlocks = 32;
  };
  /// FLASH_DATA request words: the target, then the blank bytes the loader
  /// adds after the data that follows.
  struct FlashDataField {
    static constexpr uint32_t kTarget = 0;
    static constexpr uint32_t kBlankBytes = 4;
  };

  /// Where FlashProgram stands (defined with it).
  struct ProgramState;
  /// Where ProgramFlashFromFile stands (defined with it).
  struct FileProgramState;

  /// The rewrites a write may spend after lost replies while it makes no
  /// headway: a loader that keeps losing track ends the write after the
  /// retry count instead of holding it for ever. A piece that lands past the
  /// furthest point written so far renews the budget.
  struct RewriteBudget {
    uint64_t furthest = 0;
    uint32_t spent = 0;
    void Start(uint64_t at) {
      furthest = at;
      spent = 0;
    }
    void Reached(uint64_t at) {
      if (at > furthest) Start(at);
    }
    /// Spends one rewrite; false once `limit` are spent without headway.
    bool Spend(uint32_t limit) {
      if (spent >= limit) return false;
      ++spent;
      return true;
    }
  };

  /// ERASE_SECTOR modes: a sector erase while programming, the erase of a
  /// region or block, one that erases only when the sector's SHA-1 differs
  /// from the one sent, and a NAND block erase that more blocks follow.
  static constexpr uint32_t kErasePlain = 0;
  static constexpr uint32_t kEraseRegion = 1;
  static constexpr uint32_t kEraseIfDigestDiffers = 2;
  static constexpr uint32_t kEraseNandNotLast = 3;

  /// Feature bits of the selected loader.
  static constexpr uint32_t kFeatureFlashRegionsInfo = 0x200;
  static constexpr uint32_t kFeatureMultiBlockErase = 0x1000;
  static constexpr uint32_t kFeatureDevicePin = 0x100;
  static constexpr uint32_t kFeatureDeviceBsn = 0x2000;

  static constexpr uint32_t kBufferSize = BootImageFraming::kMaxPacket;
  static constexpr uint32_t kRetryCount = 5;
  static constexpr uint32_t kLalTextSize = 128;
  static constexpr uint32_t kMaxLalLength = 4000;
  /// Where the device's debug log goes when the caller names no file: log.bug
  /// in the current folder.
  static const char kDefaultDebugLogFile[];

  /// A refusal a command method maps itself: reply code, message level and
  /// text, result.
  struct Refusal {
    uint8_t code;
    int32_t level;
    const char* text;
    ResultCode result;
  };

  BootImageInterface(Transport* transport, LoaderMemoryMap* memoryMap, Notifier* notifier, LoaderFeatures* features);
  /// The engine's form: the memory map and the RAM-loader library (not
  /// owned; `specifics` may be null) are seen through the two views above.
  BootImageInterface(Transport* transport, MemoryMap* memoryMap, Notifier* notifier, HardwareSpecifics* specifics);
  virtual ~BootImageInterface();
  BootImageInterface(const BootImageInterface&) = delete;
  BootImageInterface& operator=(const BootImageInterface&) = delete;

  // The protocol (send and receive, reply mapping, handshake).
  [[nodiscard]] ResultCode Transceive(uint8_t command, uint8_t expectedReply, uint8_t argument, uint8_t* status,
                                      uint16_t payloadLength, uint32_t timeoutMs);
  [[nodiscard]] ResultCode MapResponseError(uint8_t status, uint8_t expected);
  [[nodiscard]] ResultCode Handshake(uint32_t imageType, LoaderImageFormat format, ExtraHandshake extra,
                                     const char* debugLogFile);
  [[nodiscard]] ResultCode Exit();
  [[nodiscard]] ResultCode FreshnessSeal();
  void LogThroughput(uint64_t startMs, uint64_t endMs, uint64_t bytes);
  static uint32_t CountTrailingBlankWords(const uint8_t* bytes, uint32_t length);
  [[nodiscard]] ResultCode SetActionLogText(const char* text);
  const char* GetActionLogText() const { return actionLogText_; }
  const uint8_t* GetFlashConfig() const;
  /// The handshake word a type-5 loader expects; it comes with the loader data.
  void SetEDWHandshakeWord(uint32_t word) { edwHandshakeWord_ = word; }
  /// With `required`, each piece of a debug-log transfer is awaited as any
  /// reply is (log lines and idle notices pass, a resend request is
  /// answered), and a transfer that ends on anything but the handshake's
  /// reply ends the handshake with the code of that status (the log
  /// received so far stays saved); without, whatever packet comes instead
  /// of a piece ends the log and the loader counts as connected.
  void SetWholeDebugLogRequired(bool required) { wholeDebugLogRequired_ = required; }

  // Flash writing, erasing and verification.
  [[nodiscard]] ResultCode EraseSector(const MemoryRegion& region, EraseProgress shown, uint32_t mode,
                                       const uint8_t* digest, bool* contentDiffered, uint64_t totalBytes,
                                       uint64_t bytesDoneBefore);
  [[nodiscard]] ResultCode EraseRegion(const MemoryRegion& region, uint64_t totalBytes, uint64_t bytesDoneBefore);
  [[nodiscard]] ResultCode EraseAllMCT();
  [[nodiscard]] ResultCode FlashProgram(FileImage* image, UnchangedBlocks unchanged, SectorErase erase);
  [[nodiscard]] ResultCode CRCVerify(const MemoryRegion& region, uint32_t startRegister, uint32_t* crcRegister);
  [[nodiscard]] ResultCode ReadVerify(const MemoryRegion& region, uint8_t expected);

  // Reads and dumps.
  [[nodiscard]] ResultCode FlashDump(uint8_t* destination, uint32_t address, uint32_t length);
  /// Keeps the sectors of the image's regions that carry the file-system
  /// marker. `sectorBytes` is the file system's sector size on a byte-addressed
  /// map when it is larger than the flash sectors; 0 walks the flash sectors.
  [[nodiscard]] ResultCode DumpSectors(FileImage* image, uint32_t sectorBytes = 0);
  [[nodiscard]] ResultCode DumpFlash(FileImage* image, FlashDumpSession session, uint32_t spareBytesPerSector);
  [[nodiscard]] ResultCode DumpRam(FileImage* image);
  [[nodiscard]] ResultCode ReadImage(FileImage* image);
  [[nodiscard]] ResultCode EncryptedFlashDump(FileImage* image, FlashDumpSession kind, uint32_t spareBytesPerSector,
                                              DumpPieces pieces);
  [[nodiscard]] ResultCode EncryptedDump(FileImage* image);
  [[nodiscard]] ResultCode DumpFlashToFile(const char* fileName, uint32_t firstBlock, uint32_t lastBlock,
                                           OutputFileMode output);

  // Queries.
  [[nodiscard]] ResultCode GetOSMetrics(uint8_t* buffer, uint32_t size, uint32_t* length);
  [[nodiscard]] ResultCode GetInstallerMetrics(uint8_t* buffer, uint32_t size, uint32_t* length);
  [[nodiscard]] ResultCode GetDSPOSMetrics(uint8_t* buffer, uint32_t size, uint32_t* length);
  [[nodiscard]] ResultCode GetAppMetrics(uint8_t* buffer, uint32_t size, uint32_t* length);
  [[nodiscard]] ResultCode GetKernelMetrics(uint8_t* buffer, uint32_t size, uint32_t* length);
  [[nodiscard]] ResultCode GetSVN(uint8_t* buffer, uint32_t size, uint32_t* length);
  [[nodiscard]] ResultCode GetMemCfgTable(uint8_t* buffer, uint32_t size, uint32_t* length);
  [[nodiscard]] ResultCode GetFlashInfo(uint8_t* buffer, uint32_t size);
  [[nodiscard]] ResultCode GetDDRInfo(uint8_t* buffer, uint32_t size);
  [[nodiscard]] ResultCode GetDRAMInfo(uint8_t* buffer);
  [[nodiscard]] ResultCode GetHardwareIDOverride(uint32_t* first, uint32_t* second);
  [[nodiscard]] ResultCode SetHardwareIDOverride(uint32_t first, uint32_t second);
  [[nodiscard]] ResultCode GetDeviceBSN(uint32_t* bsn);
  [[nodiscard]] ResultCode GetDevicePIN(uint32_t* pin);
  [[nodiscard]] ResultCode GetVendorID(uint16_t* vendorId, bool* flag);
  [[nodiscard]] ResultCode GetDeviceBlockedOSnPXK(BlockedOSList* list);
  [[nodiscard]] ResultCode GetDeviceBlockedRadioOSnPXK(BlockedOSList* list);
  [[nodiscard]] ResultCode GetTrustzoneInformation(TrustzoneInfo* record);
  [[nodiscard]] ResultCode HashBootrom(uint8_t* digest);
  [[nodiscard]] ResultCode GetPersistentData(uint8_t* buffer);
  [[nodiscard]] ResultCode GetFlashID(uint8_t* buffer, uint32_t size, uint32_t* byteCount);
  [[nodiscard]] ResultCode GetFlashRegionsInfo(uint8_t* buffer, uint32_t size, uint32_t* byteCount);

  // Maintenance requests.
  [[nodiscard]] ResultCode SetTestMode(uint32_t mode);
  [[nodiscard]] ResultCode SetTriColourLED(LEDPower power, uint8_t red, uint8_t green, uint8_t blue);
  [[nodiscard]] ResultCode HIS(HISRequest request, HISMode mode, uint32_t* value);
  [[nodiscard]] ResultCode USBMS(uint32_t* value, uint32_t mode);
  [[nodiscard]] ResultCode SuperNuke();
  [[nodiscard]] ResultCode AppstoreNuke();
  [[nodiscard]] ResultCode RemoveInstaller();
  [[nodiscard]] ResultCode AddOSExtended();
  [[nodiscard]] ResultCode SetActiveMCT(const uint8_t* mct, uint32_t length);
  [[nodiscard]] ResultCode ResizeMCTPartition(uint32_t first, uint32_t second);
  [[nodiscard]] ResultCode UpgradeMCTToResizable();
  [[nodiscard]] ResultCode DowngradeMCTFromResizable();
  [[nodiscard]] ResultCode GetNumUMPs(uint32_t* count);
  [[nodiscard]] ResultCode GetUMPInfo(uint32_t index, uint32_t* words, uint8_t* header);
  [[nodiscard]] ResultCode WipeSecurity(uint32_t mask);
  [[nodiscard]] ResultCode SetBootRegion(uint32_t region, uint8_t* record);
  [[nodiscard]] ResultCode SetAuthKey();
  [[nodiscard]] ResultCode FixMisc(uint8_t* buffer, uint32_t length);
  [[nodiscard]] ResultCode BootModeHandler(BootModeSwitch modeSwitch, uint32_t* mode, uint32_t* count,
                                           BootModeCount countSet);
  [[nodiscard]] ResultCode GetBootCount(uint8_t* record);
  [[nodiscard]] ResultCode WriteLoaderActionLog(const char* tag, ResultCode code);
  [[nodiscard]] ResultCode GetLoaderActionLog(char* buffer, uint32_t* length);
  [[nodiscard]] ResultCode NVRAMStoreRecord(uint32_t record, uint32_t dataLength, uint8_t* data, uint32_t* outLength);
  [[nodiscard]] ResultCode NVRAMGetChallenge(uint32_t record, uint32_t bufferSize, uint8_t* buffer,
                                             uint32_t* outLength);
  [[nodiscard]] ResultCode NVRAMStoreSig(uint32_t record, const uint8_t* header, uint32_t headerLength,
                                         const uint8_t* signature, uint32_t signatureLength);
  [[nodiscard]] ResultCode NVRAMVerifySig(uint32_t record);

  // Container load and programming from a file.
  [[nodiscard]] ResultCode LoadTESK(const LoaderContainer* container, TESKRegion region);
  [[nodiscard]] ResultCode ProgramFlashFromFile(const char* fileName, uint32_t firstBlock, uint32_t lastBlock,
                                                uint64_t fileOffset, WriteCheck check);
  /// The number of file bytes ProgramFlashFromFile with these arguments
  /// writes from the first block on; a failure is one that
  /// ProgramFlashFromFile reports itself.
  [[nodiscard]] ResultCode GetFileProgramLength(const char* fileName, uint32_t firstBlock, uint32_t lastBlock,
                                                uint64_t fileOffset, uint64_t* bytes) const;

  uint32_t GetShortTimeout() const { return shortTimeoutMs_; }
  uint32_t GetLongTimeout() const { return longTimeoutMs_; }
  /// Retries after an unexpected frame (5); below 1 FlashProgram gives up at once.
  void SetRetryCount(uint32_t count) { retryCount_ = count; }
  /// The abort that a dump to a file looks at while its output is synced.
  void WatchAbort(const AbortSignal* abort) { abort_ = abort; }
  uint32_t GetSendCount() const { return sendCount_; }
  uint32_t GetResendCount() const { return resendCount_; }
  /// The payload of the last good reply and its length.
  const uint8_t* ReplyPayload() const { return receiveBuffer_ + BootImageFraming::kHeaderSize; }
  uint32_t ReplyLength() const { return replyLength_; }

 private:
  /// Where programming from `file` (opened) stops: the file position `*end`,
  /// past `fileOffset`, the file's end or the last block's.
  // LoadTESK's two jobs: the erase that leaves the DYR partition the
  // container does not target unbootable (`command` names the target), and
  // the container's transfer from `file` (at its payload): data, signature
  // trailer and completion.
  [[nodiscard]] ResultCode SpoilOppositeDYRPartition(uint8_t command);
  [[nodiscard]] ResultCode SendContainer(const LoaderContainer* container, FILE* file, uint8_t command);
  [[nodiscard]] ResultCode ProgramFileEnd(FILE* file, uint32_t firstBlock, uint32_t lastBlock, uint64_t fileOffset,
                                          uint64_t* end) const;
  // Reads and dumps: the receive half of Transceive (no send first), for
  // replies that follow one request; a resend request resends the last packet.
  [[nodiscard]] ResultCode ReceiveReply(uint8_t command, uint8_t expectedReply, uint8_t argument, uint8_t* status,
                                        uint16_t payloadLength, uint32_t timeoutMs);
  /// The finish and key steps that end both encrypted dumps; the bytes go to
  /// `session`, `keyWaitMs` receives the wait for the key.
  /// The START step of both encrypted dumps: word 0 is `word0`; the first
  /// bytes go to `session`, an append failure is reported with `appendErrorFormat`.
  [[nodiscard]] ResultCode StartDumpSession(FileImageEncryption* session, uint8_t command, uint8_t reply,
                                            uint32_t word0, uint32_t piece, const char* appendErrorFormat);
  /// EncryptedFlashDump's data phase: reads the image's regions in pieces
  /// of `piece` bytes, each sector of a unit-addressed region followed by
  /// `spare` bytes, into `session` (`total` bytes in all); `*lastShown` is
  /// the last address reported.
  [[nodiscard]] ResultCode DumpEncryptedRegions(FileImage* image, FlashDumpSession kind, uint32_t piece, uint32_t spare,
                                                uint64_t total, FileImageEncryption* session, int32_t* lastShown);
  [[nodiscard]] ResultCode FinishDumpSession(FlashDumpSession kind, uint32_t piece, FileImageEncryption* session);
  [[nodiscard]] ResultCode ReceiveDumpKey(FlashDumpSession kind, uint32_t piece, FileImageEncryption* session,
                                          uint64_t* keyWaitMs);
  // End of reads and dumps.

  /// What the receive loop waits for. `afterSend` marks a reply to a packet
  /// just sent: resends are then announced and bounded by the retry count; a
  /// reply received without a send first has neither.
  struct ReplyWait {
    uint8_t command;
    uint8_t expectedReply;
    uint8_t argument;
    uint16_t payloadLength;
    uint16_t timeout;
    bool afterSend;
    /// With `endsWithoutMapping`, a reply with this status also ends the
    /// wait with success, the status telling which came.
    bool endsWithoutMapping = false;
    uint8_t otherReply = 0;
  };
  /// The one receive loop of the protocol: resends the last packet on
  /// request, shows the loader's log lines, passes idle notices and maps the
  /// final reply.
  [[nodiscard]] ResultCode AwaitReply(const ReplyWait& wait, uint8_t* status);
  /// Receives one packet and takes its payload length (0 for a bad packet).
  [[nodiscard]] ResultCode ReceiveOnePacket(uint8_t* status, uint16_t timeout);

  // FlashProgram in its steps: set-up for the image, then per region its
  // set-up and its chunks, each sector erased (or skipped) before its first
  // chunk, and COMPLETE after the last.
  [[nodiscard]] ResultCode StartProgram(FileImage* image, UnchangedBlocks unchanged, SectorErase erase,
                                        ProgramState* state);
  /// `*writable` false: the region has no bytes to write.
  [[nodiscard]] ResultCode StartProgramRegion(FileImage* image, uint32_t n, ProgramState* state, bool* writable);
  [[nodiscard]] ResultCode ProgramRegion(ProgramState* state);
  [[nodiscard]] ResultCode EraseProgramSector(ProgramState* state);
  /// Sends the chunk up to `chunkEnd`; `*restarted` set: the loader lost
  /// track and the write goes on from the sector before.
  [[nodiscard]] ResultCode SendProgramChunk(ProgramState* state, uint64_t chunkEnd, bool* restarted);
  [[nodiscard]] ResultCode CompleteProgramRegion(ProgramState* state);
  /// The step both write roads take when FLASH_DATA is answered with another
  /// frame: the refusal `status` names among `refusals` (printed); else, while
  /// `rewrites` lasts, 0 for the caller to write again; once it is spent,
  /// "FLASH_DATA failed" and 108.
  [[nodiscard]] ResultCode FlashDataLost(const Refusal* refusals, size_t count, uint8_t status,
                                         RewriteBudget* rewrites);
  /// The sector holding `address`; false when the map has none there.
  bool ProgramSectorOf(const ProgramState& state, uint64_t address, uint64_t* start, uint64_t* sectorEnd) const;
  /// Starts again from `address` (a sector start, never before the region).
  [[nodiscard]] ResultCode RestartProgramAt(ProgramState* state, uint64_t address);
  /// EraseSector's reach: the device byte positions from the start of the
  /// region's first sector to the end (exclusive) of its last; `*unitSize`
  /// the sector size of a region counted in units.
  [[nodiscard]] ResultCode EraseBounds(const MemoryRegion& region, uint64_t* start, uint64_t* end,
                                       uint32_t* unitSize) const;
  /// On eMMC, the blocks of a long erase's first request: up to the end of
  /// the erase group the region starts in (0: no such limit).
  [[nodiscard]] ResultCode FirstEraseCount(const MemoryRegion& region, uint32_t unitSize, uint64_t regionBytes,
                                           uint32_t* count);
  /// Fills an ERASE_SECTOR request, the same on both write roads: `digest`
  /// (20 bytes, or null) is the SHA-1 the loader compares the sector with.
  void PutEraseRequest(uint32_t target, uint32_t length, uint32_t mode, uint32_t blocks, const uint8_t* digest);

  // ProgramFlashFromFile in its steps: set-up for the file and its range,
  // then per block its erase, its pieces and, once it is complete, the
  // check of the block before it; COMPLETE after the last.
  [[nodiscard]] ResultCode StartFileProgram(FILE* file, uint32_t firstBlock, uint32_t lastBlock, uint64_t fileOffset,
                                            WriteCheck check, FileProgramState* state);
  /// Places block `index` of the write, which starts at file position `filePos`.
  [[nodiscard]] ResultCode LocateFileBlock(FileProgramState* state, uint64_t filePos, uint64_t index);
  [[nodiscard]] ResultCode EraseFileBlock(FileProgramState* state);
  /// Sends the piece at the write position; `*lost` set: the loader lost
  /// track and the block is written again from its start.
  [[nodiscard]] ResultCode SendFilePiece(FileProgramState* state, bool* lost);
  /// `n` bytes of the file from `pos` as checked before the first erase:
  /// 16 when the file no longer holds them, else the read's own code.
  [[nodiscard]] ResultCode ReadCheckedFileBytes(FileProgramState* state, uint64_t pos, uint32_t n, uint8_t* out);
  /// After a block's last piece: checks the block before it and moves on.
  [[nodiscard]] ResultCode FinishFileBlock(FileProgramState* state);
  /// With verification: the device CRC over the previous block against the file's.
  [[nodiscard]] ResultCode VerifyPreviousFileBlock(FileProgramState* state);
  [[nodiscard]] ResultCode CompleteFileProgram(FileProgramState* state);

  /// One command under the retry rule: `failText` null sends it once.
  struct Request {
    uint8_t command;
    uint8_t reply;
    uint8_t argument;
    uint16_t length;
    uint32_t timeoutMs;
    const char* failText;
    const Refusal* refusals;
    size_t refusalCount;
    /// Printed before every attempt, at `attemptLevel`.
    const char* attemptText;
    int32_t attemptLevel;
  };
  static Request Make(uint8_t command, uint8_t reply, uint16_t length, uint32_t timeoutMs, const char* failText);
  /// Sends `request` under the retry rule; `after108` runs after every
  /// unexpected frame that is not a listed refusal.
  [[nodiscard]] ResultCode Run(const Request& request, uint8_t* status,
                               const std::function<void(uint8_t)>& after108 = nullptr);
  /// The refusal of `status` among `refusals`, printed; 0 when not listed.
  [[nodiscard]] ResultCode MapRefusal(const Refusal* refusals, size_t count, uint8_t status);
  /// A query that copies its reply: start, failure and success texts at MessageLevel::kStep.
  [[nodiscard]] ResultCode CopyQuery(uint8_t command, uint8_t reply, const char* start, const char* failText,
                                     const char* done, uint8_t* buffer, uint32_t size, uint32_t* length,
                                     const std::function<void(uint8_t)>& after108 = nullptr);
  /// Ensures the last reply carries `bytes` bytes; prints and answers false otherwise.
  bool ReplyHolds(uint32_t bytes, uint8_t command);

  uint8_t* Payload() { return sendBuffer_ + BootImageFraming::kHeaderSize; }
  void PutWord(uint32_t offset, uint32_t value);
  /// Reply word at byte `offset` of the payload; 0 past the reply.
  uint32_t ReplyWord(uint32_t offset) const;
  uint8_t ReplyByte(uint32_t offset) const;
  uint16_t Timeout16(uint64_t ms) const;
  uint32_t EraseTimeout() const { return longTimeoutMs_ + timings_.eraseExtraTimeoutMs; }
  /// The time-out of a transfer of `bytes` read back, or sent to program.
  uint32_t ReadTransferTimeout(uint32_t bytes);
  uint32_t ProgramTransferTimeout(uint32_t bytes);
  void RetryPause() const;
  [[nodiscard]] ResultCode SaveDebugLog(const char* fileName, OutputFileMode output);
  [[nodiscard]] ResultCode BlockedList(uint8_t command, uint8_t reply, const char* start, const char* failText,
                                       const char* done, BlockedOSList* list);
  [[nodiscard]] ResultCode EchoModeCommand(uint8_t command, uint8_t reply, uint32_t mode, const char* start,
                                           const char* failText, const char* done, uint32_t* value);
  [[nodiscard]] ResultCode ByteOutcomeCommand(uint8_t command, uint8_t reply, uint16_t length, const char* start,
                                              const char* failText, const char* done, uint8_t* outcome);

  char* actionLogText_ = nullptr;
  const AbortSignal* abort_ = nullptr;
  std::unique_ptr<LoaderMemoryMap> ownedMap_;
  std::unique_ptr<LoaderFeatures> ownedFeatures_;
  Transport* transport_;
  LoaderMemoryMap* memoryMap_;
  Notifier* notifier_;
  BootImageFraming framing_;
  LoaderFeatures* features_;
  uint8_t sendBuffer_[kBufferSize];
  uint8_t receiveBuffer_[kBufferSize];
  uint32_t replyLength_ = 0;
  const ProtocolTimings& timings_ = DefaultProtocolTimings();
  uint32_t shortTimeoutMs_;
  uint32_t longTimeoutMs_;
  uint32_t retryCount_ = kRetryCount;
  uint32_t sendCount_ = 0;
  uint32_t resendCount_ = 0;
  uint32_t edwHandshakeWord_ = 0;
  bool wholeDebugLogRequired_ = false;
};

}  // namespace VTX_PXK
