#pragma once
// The persisted description of one simulated device. The text file holds
// one "key = value" per line (blobs in hex); the flash contents live in a
// side file beside it (see FlashContents). Both are written atomically.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/flash_contents.h"
#include "sim/le_bytes.h"

namespace VTX_PXK {
namespace sim {

/// Kind of the device's flash.
enum class FlashKind { kNor, kNand, kEmmc };
const char* FlashKindName(FlashKind kind);

/// Shape of the device's flash: base address (NOR), size, erase unit and
/// page size in bytes, and the value of an erased byte.
struct FlashGeometry {
  FlashKind kind = FlashKind::kNor;
  uint32_t base = 0;
  uint64_t size = 0;
  uint32_t eraseUnit = 0x10000;
  uint32_t pageSize = 0;
  uint8_t eraseValue = 0xFF;
};

/// Everything a simulated device keeps between runs.
struct SimDeviceFile {
  static constexpr uint32_t kFormat = 1;
  static constexpr uint32_t kMaxPasswordTries = 10;

  std::string profile;
  std::string model;
  // Service properties.
  std::string guid;
  std::string deviceName;
  std::string hubAddress;
  int32_t skpin = 0;
  int32_t networkType = 0;
  // Hardware.
  uint32_t hardwareId = 0;
  FlashGeometry flash;
  uint32_t ramBase = 0;
  uint32_t ramSize = 0;
  // Bootrom.
  Bytes mct;              ///< the device's memory configuration table
  Bytes metrics;          ///< the active bootrom's metrics record, as returned
  Bytes inactiveMetrics;  ///< empty: no secondary bootrom
  uint32_t bootromPacketSize = 2048;
  bool ramSetup = true;  ///< the bootrom knows WRITE_RAM_SETUP / VERIFY
  std::vector<uint16_t> unsupportedCommands;
  uint32_t hwidOverride = 0;
  uint32_t bootromSelection = 0;
  Bytes secureBoot;  ///< 76 bytes
  bool secure = false;
  bool acceptAnyRamImage = true;
  std::vector<Bytes> ramImageDigests;  ///< SHA-1 digests of accepted loader images
  // Password: only its SHA-1 digest is kept.
  Bytes passwordDigest;  ///< empty: no password
  uint32_t passwordTriesLeft = kMaxPasswordTries;
  /// The service asks for the password when the boot-loader channel opens
  /// (USB); otherwise the host unlocks through the bootrom's PASSWORD command.
  bool passwordOnOpen = true;
  // Tool authorization: channels that need it, the device's key, and the
  // key the simulated tool-authorization client answers with.
  std::vector<uint32_t> authChannels;
  Bytes authKey;
  Bytes clientKey;
  // Service behaviour.
  uint16_t channelPacketSizes[2] = {16384, 16384};
  std::string startMode = "bootrom";  ///< "bootrom" or "os"
  uint32_t resetDelayMs = 200;
  std::string link;  ///< link model (sim/link_model.h); empty: replies at once, no modelled time
  bool sealed = false;
  // Logs.
  Bytes actionLog;
  Bytes debugLog;
  std::vector<std::string> history;  ///< what the simulated device did, oldest first
  std::vector<std::string> faults;   ///< fault script lines (FaultScript)
  /// What the RAM loader keeps on the device besides the flash (modes,
  /// counters, records, metrics, UMP partitions, NVRAM records), by name.
  /// Persisted as "loader.<name> = value".
  std::map<std::string, std::string> loader;
  // The flash contents (side file).
  FlashContents contents;

  /// The side file of the flash contents for the device file `path`.
  static std::string ContentsPath(const std::string& path) { return path + ".flash"; }
  /// The file beside the device file `path` whose lock the program using the
  /// device holds (the device file itself is replaced on every write).
  static std::string LockPath(const std::string& path) { return path + ".lock"; }
  /// Takes the lock of the device file `path` without waiting, as every
  /// program that writes the device's files does first, and removes what
  /// writers no longer running left beside them: the descriptor that holds
  /// it (closing it lets the lock go), or -1 when another program holds it
  /// (`*why` empty) or the lock file cannot be made or locked (`*why` says
  /// so).
  static int TakeLock(const std::string& path, std::string* why);

  bool Load(const std::string& path, std::string* error);
  /// Load with the description's `text` already read from `path`.
  bool LoadRead(const std::string& path, const std::string& text, std::string* error);
  /// Writes the description; with `withContents` also the contents file,
  /// and where that cannot be written the description is put back as it
  /// was (removed where there was none), so that `path` holds the old
  /// device whole or the new one.
  bool Save(const std::string& path, bool withContents, std::string* error) const;
  /// Parses / prints the text form (without contents).
  bool Parse(const std::string& text, std::string* error);
  std::string Format() const;
  /// Appends a line to the history, keeping the newest kMaxHistory.
  void AddHistory(const std::string& line);
  static constexpr size_t kMaxHistory = 500;
};

}  // namespace sim
}  // namespace VTX_PXK
