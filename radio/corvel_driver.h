#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "core/file_image.h"
#include "core/memory_region.h"
#include "core/notifier.h"
#include "device/corvel.h"
#include "device/pxk.h"
#include "device/transport.h"
#include "platform/console.h"
#include "radio/corvel_platform.h"
#include "radio/corvel_sbep_interface.h"
#include "radio/corvel_tmp_interface.h"

namespace VTX_PXK {

/// One Dobbet command and the response expected after it (null: none).
struct DobbetPair {
  const char* command;
  const char* response;
};

/// Whether a kernel upload leaves the link at the kernel's starting rate
/// (kKeep) or moves both ends to the fast link rate (kRaise).
enum class KernelLinkRate : bool { kRaise = false, kKeep = true };

/// The tristate of the radio's serial lines.
enum class Tristate : bool { kOff = false, kOn = true };

/// The driver's own version, printed by CORVEL INFO.
constexpr uint8_t kCorvelLoaderVersion[4] = {3, 10, 0, 15};

/// The driver of the secondary radio processor: brings the tunnel and the
/// radio up, talks to its AT and Dobbet monitors, uploads a flash kernel (or
/// the memory-test kernel) through the radio's bootrom and runs the flash
/// operations over the kernel's link protocol.
class CorvelDriver : public Corvel {
 public:
  /// Link states.
  static constexpr int32_t kLinkClosed = 1;
  static constexpr int32_t kLinkBooted = 2;
  static constexpr int32_t kLinkBootrom = 3;
  static constexpr int32_t kLinkUploaded = 5;
  static constexpr int32_t kLinkKernel = 7;

  CorvelDriver(PXK* owner, Transport* transport, Notifier* notifier);
  ~CorvelDriver() override;
  CorvelDriver(const CorvelDriver&) = delete;
  CorvelDriver& operator=(const CorvelDriver&) = delete;

  // The engine's and the roads' operations (device/corvel.h).
  void Abort() override;
  [[nodiscard]] ResultCode Connect(uint32_t tunnelTimeoutMs, int32_t bootTimeoutMs, uint32_t baud,
                                   bool startFlag) override;
  [[nodiscard]] ResultCode GetDigest(uint8_t digest[kCorvelDigestSize]) override;
  [[nodiscard]] ResultCode CheckBatteryVoltage() override;
  /// The engine's entry to LoadFile: 16 for a null file.
  [[nodiscard]] ResultCode Load(CorvelFlashFile* file, CorvelLoad force) override;
  /// Full load of a flash file: platform check, loader flag, programming,
  /// library set-up and script.
  [[nodiscard]] ResultCode LoadFile(const CorvelFlashFile& file, CorvelLoad force);
  [[nodiscard]] ResultCode EraseFlash() override;
  [[nodiscard]] ResultCode RepairOverErase() override;
  [[nodiscard]] ResultCode PrintInfo() override;
  [[nodiscard]] ResultCode EraseRegion(const MemoryRegion& region, uint32_t total, uint32_t done) override;
  bool LiesInFlash(const MemoryRegion& region) const override;
  [[nodiscard]] ResultCode WriteFlash(FileImage* image, uint32_t total, uint32_t done) override;
  [[nodiscard]] ResultCode ReadFlash(FileImage* image) override;
  [[nodiscard]] ResultCode PrintResetLog() override;
  [[nodiscard]] ResultCode RunDobbetScriptFile(const char* path) override;
  [[nodiscard]] ResultCode GetLockStatus(uint16_t value, bool* locked) override;
  [[nodiscard]] ResultCode MemTest(const char* tests) override;

  // Link and monitors.
  /// Which monitor answered `FindBaudRate`; `monitorMode_` is kMonitorDobbet
  /// once the radio was put into its Dobbet monitor.
  static constexpr int32_t kMonitorAT = 1;
  static constexpr int32_t kMonitorDobbet = 2;
  [[nodiscard]] ResultCode StartGrelling(FileImage* kernel, KernelLinkRate rate);
  [[nodiscard]] ResultCode ResetRadio(uint32_t mode);
  [[nodiscard]] ResultCode ResetRadioWithRetries(uint32_t mode);
  [[nodiscard]] ResultCode FindBaudRate(uint32_t* baud, int32_t* monitor);
  [[nodiscard]] ResultCode GetVersion(uint32_t* version);
  [[nodiscard]] ResultCode DobbetBegin();
  /// `pairs` ends with a null command.
  [[nodiscard]] ResultCode DobbetCommands(const DobbetPair* pairs);
  [[nodiscard]] ResultCode GetTunnelVersion(uint32_t* version);
  [[nodiscard]] ResultCode GetLoadStatus(bool* lastLoadSucceeded);
  [[nodiscard]] ResultCode GetBatteryVoltage(uint32_t* millivolts);
  [[nodiscard]] static ResultCode ClassifyBatteryVoltage(uint32_t millivolts);
  [[nodiscard]] ResultCode EraseDigest();
  [[nodiscard]] ResultCode UpdateDigest(const uint8_t digest[kCorvelDigestSize]);
  int32_t SelectProtocolVariant() const;
  bool IsDulmarOrFennet() const;
  bool IsFennet() const;
  [[nodiscard]] ResultCode LoadMemTestKernel();
  [[nodiscard]] ResultCode RunMemTestTerminal();
  [[nodiscard]] ResultCode CloseTunnel();
  /// Tristate of the radio's serial lines, set and read back.
  [[nodiscard]] ResultCode SetTristate(Tristate tristate);
  [[nodiscard]] ResultCode IsInDobbetMode(bool* dobbet);
  /// One command at the Dobbet prompt; the answer up to the next prompt (or
  /// until `timeoutMs` when not 0) goes to `response`, NUL-terminated.
  [[nodiscard]] ResultCode RunDobbetCommand(const char* command, char* response, uint32_t size, uint32_t timeoutMs);
  /// A download-mode reset and the versions it reports.
  [[nodiscard]] ResultCode ReadDownloadVersions(char* code, char* grelling, uint32_t size);

  // Flash operations.
  /// Inside the flash, and its start and end + 1 are multiples of 4.
  bool IsValidFlashRange(const MemoryRegion& region) const;
  [[nodiscard]] ResultCode EraseSectors(const MemoryRegion& region, uint32_t total, uint32_t done);
  [[nodiscard]] ResultCode WriteFlashBlocks(FileImage* image, uint32_t total, uint32_t done);
  [[nodiscard]] ResultCode ProgramFlash(const CorvelFlashFile* file, CorvelLoad force);
  [[nodiscard]] ResultCode InitGrelling();

  /// The Grelling and code versions the last download-mode reset reported.
  const char* GetGrellingVersionText() const { return grellingVersion_; }
  const char* GetCodeVersionText() const { return codeVersion_; }

  int32_t GetLinkState() const { return linkState_; }
  int32_t GetMonitorMode() const { return monitorMode_; }
  uint32_t GetHardwareId() const { return hardwareId_; }
  CorvelSBEPInterface* GetLinkProtocol() const { return sbep_.get(); }
  CorvelTMPInterface* GetTunnel() const { return tunnel_.get(); }
  /// Where the memory-test terminal reads its keys (the console unless set).
  void SetKeySource(KeySource* keys) { keys_ = keys; }
  /// Where the memory-test terminal writes the radio's output (stdout unless set).
  void SetTerminalOutput(void (*put)(void* context, char c), void* context) {
    putChar_ = put;
    putContext_ = context;
  }

 private:
  CorvelPlatform Platform() const { return CorvelPlatformOfHardwareId(hardwareId_); }
  bool IsConnected() const { return linkState_ != 0 && linkState_ != kLinkClosed; }
  /// 6 when not connected; uploads the flash kernel unless it runs.
  [[nodiscard]] ResultCode PrepareKernel();
  void ParseVersionReply(char* code, char* grelling, uint32_t size);
  [[nodiscard]] ResultCode FennetBootPrompts(uint32_t mode);
  [[nodiscard]] ResultCode SendText(const char* text, DataSent sent);
  // The steps of StartGrelling: one function per link variant over the
  // shared reset, upload and rate change.
  [[nodiscard]] ResultCode StartGrellingBrasko(FileImage* kernel, KernelLinkRate rate);
  [[nodiscard]] ResultCode StartGrellingSecondFamily(FileImage* kernel, KernelLinkRate rate, uint32_t linkRate);
  /// Digest erased cleared, timings set, the radio reset into download mode.
  [[nodiscard]] ResultCode EnterDownloadMode();
  /// Link state 3 to 5: header, image and checksum to the bootrom.
  [[nodiscard]] ResultCode UploadKernel(FileImage* kernel);
  [[nodiscard]] ResultCode ContactBraskoBootrom();
  /// One byte read with the tunnel's time-out set to `timeoutMs` meanwhile.
  [[nodiscard]] ResultCode GetByteWithin(uint32_t timeoutMs, uint8_t* byte);
  [[nodiscard]] ResultCode RaiseLinkRate(uint32_t rate);
  [[nodiscard]] ResultCode SyncBraskoKernel();
  /// Link state 7.
  [[nodiscard]] ResultCode EnterKernel();
  [[nodiscard]] ResultCode SetLinkRate(uint32_t rate, const char* failure);
  [[nodiscard]] ResultCode RecordAction(const char* text);
  [[nodiscard]] ResultCode WriteChunkSecondFamily(uint32_t address, const uint8_t* data, uint32_t length);
  [[nodiscard]] ResultCode WriteChunkBrasko(uint32_t address, const uint8_t* data, uint32_t length, uint32_t* location);
  void PutTerminalChar(char c);

  // Borrowed: the engine, its notifier and transport outlive the driver.
  PXK* owner_;
  Notifier* notifier_;
  Transport* transport_;
  int32_t linkState_ = kLinkClosed;
  int32_t monitorMode_ = 0;
  uint32_t hardwareId_ = 0;
  std::unique_ptr<CorvelTMPInterface> tunnel_;
  std::unique_ptr<CorvelSBEPInterface> sbep_;
  uint32_t bootTimeoutMs_ = 4000;
  FileImage kernelImage_;
  bool digestErased_ = false;
  char grellingVersion_[64] = {};
  char codeVersion_[64] = {};
  // Borrowed, null until set: the key source (null: the console) and the
  // terminal output with its context.
  KeySource* keys_ = nullptr;
  void (*putChar_)(void*, char) = nullptr;
  void* putContext_ = nullptr;
};

/// Splits script text in place into command/response pairs ending with a
/// null command; `capacity` counts the pairs `out` can hold, the end pair
/// included. 76 when the text has no command; 4 when it does not fit.
[[nodiscard]] ResultCode SplitDobbetScript(char* text, DobbetPair* out, uint32_t capacity, uint32_t* count);
/// The number of pairs SplitDobbetScript may need for `text`, the end pair included.
uint32_t CountDobbetLines(const char* text);
/// The script rebuilt with each command and each expected response on a line
/// of its own (an empty line for none), trailing spaces and tabs removed;
/// empty when the text has no command.
std::string NormalizeDobbetScript(const char* text);
/// Allocates a driver; null when memory is short.
CorvelDriver* NewCorvel(PXK* owner, Transport* transport, Notifier* notifier);

}  // namespace VTX_PXK
