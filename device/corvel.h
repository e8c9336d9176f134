#pragma once
#include <cstdint>
#include <cstring>
#include <memory>

#include "core/result_code.h"
#include "device/pxk.h"

namespace VTX_PXK {

class FileImage;
class MemoryRegion;
class Notifier;
class PXK;
class Transport;

/// Bytes of the digest the secondary processor keeps of its code.
constexpr uint32_t kCorvelDigestSize = 20;

/// A secondary-processor flash file as the engine handles it and the
/// driver's Load reads it. The format lives above the engine (radio/,
/// `CorvelFileImage`); the engine only parses the bytes a plant image
/// carries and reads the code digest, and hands the file to Load.
class CorvelFlashFile {
 public:
  virtual ~CorvelFlashFile() {}
  [[nodiscard]] virtual ResultCode LoadFromMemory(const uint8_t* buffer, uint64_t size) = 0;
  /// SHA-1 of the block at the start of the code region.
  [[nodiscard]] virtual ResultCode GetCodeDigest(uint8_t digest[kCorvelDigestSize]) const = 0;

  // What Load programs: the data blocks, the platforms, the script.
  virtual uint32_t GetBlockCount() const = 0;
  /// Block i (one region {flash address, byte count} and its bytes) or null.
  virtual FileImage* GetBlock(uint32_t i) const = 0;
  /// The region of block i; an empty region and 4 when out of range.
  [[nodiscard]] virtual ResultCode GetBlockRegion(MemoryRegion* out, uint32_t i) const = 0;
  /// Start of the first GRELLING region; 0 when none.
  virtual uint32_t GetGrellingRegionStart() const = 0;
  /// Copies the platform ids when `*count` is large enough (returns 0);
  /// otherwise sets `*count` to 0 and returns the platform count.
  virtual uint32_t GetSupportedPlatforms(uint32_t* count, uint32_t* platforms) const = 0;
  /// The descrambled script and its length in bytes; 2 for a null pointer.
  /// The text is null when the file has no script.
  [[nodiscard]] virtual ResultCode GetScript(const char** text, uint32_t* length) const = 0;
};

/// The driver of the secondary radio processor as the engine and the
/// command roads use it. Implemented above the engine (radio/), created
/// through the installed CorvelFactory. Every operation returns a result code.
class Corvel {
 public:
  /// The connect every road and the engine use: tunnel and boot time-outs
  /// and the link baud rate.
  static constexpr uint32_t kTunnelTimeoutMs = 10000;
  static constexpr int32_t kBootTimeoutMs = 14000;
  static constexpr uint32_t kLinkBaud = 19200;

  virtual ~Corvel() {}

  /// Callable from any thread: aborts the transport that carries the tunnel.
  virtual void Abort() = 0;
  /// Opens the tunnel, boots the radio and reads its hardware id; with
  /// `startFlag` also chooses the link protocol and sets the link baud rate.
  /// A negative boot time-out means 4000 ms.
  [[nodiscard]] virtual ResultCode Connect(uint32_t tunnelTimeoutMs, int32_t bootTimeoutMs, uint32_t baud,
                                           bool startFlag) = 0;
  /// Connect with the time-outs and baud rate every road and the engine use.
  [[nodiscard]] ResultCode ConnectWithDefaults(bool startFlag) {
    return Connect(kTunnelTimeoutMs, kBootTimeoutMs, kLinkBaud, startFlag);
  }
  /// The digest the radio keeps of its code; 32 on platforms without one.
  [[nodiscard]] virtual ResultCode GetDigest(uint8_t digest[kCorvelDigestSize]) = 0;
  /// 0, or the battery class (56, 58, 99) on the platform that checks it.
  [[nodiscard]] virtual ResultCode CheckBatteryVoltage() = 0;
  /// Full load of a flash file: platform check, loader flag, programming,
  /// library set-up and script; CorvelLoad::kForce programs even an equal
  /// digest. A null file gives 16.
  [[nodiscard]] virtual ResultCode Load(CorvelFlashFile* file, CorvelLoad load) = 0;
  /// Erases every erasable range of the radio's flash.
  [[nodiscard]] virtual ResultCode EraseFlash() = 0;
  /// Over-erase repair through the memory-test kernel.
  [[nodiscard]] virtual ResultCode RepairOverErase() = 0;

  // The CORVEL sub-commands.
  [[nodiscard]] virtual ResultCode PrintInfo() = 0;
  [[nodiscard]] virtual ResultCode EraseRegion(const MemoryRegion& region, uint32_t total, uint32_t done) = 0;
  /// Whether `region` (bytes, not empty) lies inside the radio's flash.
  virtual bool LiesInFlash(const MemoryRegion& region) const = 0;
  /// Writes the image's region 0 (no erase).
  [[nodiscard]] virtual ResultCode WriteFlash(FileImage* image, uint32_t total, uint32_t done) = 0;
  /// Reads the image's region 0 into its data.
  [[nodiscard]] virtual ResultCode ReadFlash(FileImage* image) = 0;
  [[nodiscard]] virtual ResultCode PrintResetLog() = 0;
  [[nodiscard]] virtual ResultCode RunDobbetScriptFile(const char* path) = 0;
  [[nodiscard]] virtual ResultCode GetLockStatus(uint16_t value, bool* locked) = 0;
  /// Runs each character of `tests` as a memory test; null: the interactive terminal.
  [[nodiscard]] virtual ResultCode MemTest(const char* tests) = 0;
};

/// True when the two 20-byte digests are equal.
inline bool CorvelDigestsEqual(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, kCorvelDigestSize) == 0; }

/// Makes the secondary-processor objects for the engine. The program
/// installs the radio layer's factory before it creates an engine; without
/// one the engine has no Corvel driver.
class CorvelFactory {
 public:
  virtual ~CorvelFactory() {}
  /// The tunnel transport that carries each message inside a RAM-loader
  /// command over `wrapped`; null when it cannot be made.
  virtual std::unique_ptr<Transport> NewCorvelTransport(Transport* wrapped, Notifier* notifier) = 0;
  /// A driver over `transport` (not owned); `owner` may be null.
  virtual std::unique_ptr<Corvel> NewCorvel(PXK* owner, Transport* transport, Notifier* notifier) = 0;
  /// An empty flash file.
  virtual std::unique_ptr<CorvelFlashFile> NewCorvelFlashFile() = 0;
};

/// The process-wide factory (not owned; null uninstalls). A hook because the
/// driver lives in radio/, above the engine that starts it, and engines are
/// made where no factory can be handed in (CreatePXK's fixed arguments, the
/// engine's own radio-loader engine).
void SetCorvelFactory(CorvelFactory* factory);
CorvelFactory* GetCorvelFactory();

}  // namespace VTX_PXK
