// WIPE, NUKE, FRESH, SETNFC_LOCK_FLAG, the HIS modes, HASHBOOTROM, USBMS,
// GETLOG and RESETDYROSREGION.
#include "app/roads_maintenance.h"

#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "app/cmd_line_notifier.h"
#include "app/command_roads.h"
#include "app/command_table.h"
#include "core/memory_region.h"
#include "core/message_table.h"
#include "device/corvel.h"
#include "device/pxk.h"
#include "device/pxk_road_operations.h"
#include "hardware/bootrom.h"
#include "hardware/bootrom_file_image.h"
#include "hardware/hardware_details.h"
#include "hardware/hw_versioning.h"
#include "hardware/memory_map.h"
#include "images/plant_file_image.h"

namespace VTX_PXK {

namespace {

/// The mode words the device reports as its previous HIS mode.
constexpr uint32_t kHISUserMode = 0xBACD00A1u;
constexpr uint32_t kHISDeveloperMode = 0xA92C8F91u;
/// Security records WipeSecurity clears: the NFC lock flag and the DYR OS
/// region record.
constexpr uint32_t kSecurityNFCLockFlag = 8;
// Both masks are single bits, 8 and 4. RunWipeSecurity compares its whole mask with this one
// before it prints, so a combined mask of 12 would clear without the region message.
constexpr uint32_t kSecurityDYROSRegion = 4;
/// How the WIPE road reaches the secondary processor.
constexpr int kCorvelWipeAttempts = 3;
/// The bootrom's hardware-version class that names its CPU version.
constexpr uint8_t kHWVClassCPUVersion = 2;

// The digest must hold 20 bytes. `source` is the word shown in brackets, "file" or "device", and
// tells the user whose bootrom was hashed.
void PrintBootromHash(Notifier& notifier, const char* source, const uint8_t digest[20]) {
  char hex[41];
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < 20; ++i) {
    // The high half of each byte goes first: 0xA7 at index 3 puts 'a' in hex[6] and '7' in hex[7].
    hex[2 * i] = kDigits[digest[i] >> 4];
    hex[2 * i + 1] = kDigits[digest[i] & 0xF];
  }
  // The loop ends at index 39, so the 41st character is free for the terminator that %s needs.
  hex[40] = '\0';
  notifier.Print("\nSHA-1 hash of Bootrom (%s):  %s\n", source, hex);
}

[[nodiscard]] ResultCode RunWipe(const CmdLineOptions& options, Notifier& notifier, PXK& engine) {
  // The choice between reading and skipping the device OS metrics is made at connection time,
  // before anything is erased; a wipe of the file system alone reads them.
  ResultCode result =
      ConnectToLoader(options, engine, options.wipeFsOnly ? DeviceOSMetrics::kRead : DeviceOSMetrics::kSkip);
  if (result != kSuccess) return result;
  // Removing the installer is a complete job of its own: it comes before the erase and wins if the
  // file-system option is set as well.
  if (options.wipeInstallerOnly) return engine.RemoveInstaller();
  result = engine.Erase(options.wipeFsOnly ? EraseScope::kFileSystem : EraseScope::kEverything);
  if (result != kSuccess) return result;
  // A null pointer means there is no secondary processor to wipe, so the erase above already
  // completes the command.
  Corvel* corvel = engine.GetCorvel();
  if (corvel == nullptr) return kSuccess;
  // The secondary processor's flash goes too, in up to three tries.
  for (int attempt = 0; attempt < kCorvelWipeAttempts; ++attempt) {
    // An abort is one-way: a retry would only fail again.
    result = corvel->ConnectWithDefaults(true);
    if (result == Result::kAborted) return result;
    // A failed connection uses up one of the three tries and prints nothing; a failed erase is
    // reported below before the next try.
    if (result != kSuccess) continue;
    result = corvel->EraseFlash();
    if (result == kSuccess || result == Result::kAborted) return result;
    notifier.Print("\nCorvel wipe failed with error: %s. Retrying.\n", GetResultMessage(result));
  }
  // Reached when no try succeeded or was aborted; the caller gets the error of the last one.
  return result;
}

// Erases the first sector of `region` (already taken from `map`).
[[nodiscard]] ResultCode EraseFirstSector(PXK& engine, const MemoryMap& map, MemoryRegion region) {
  // The region came by value, so cutting it down here leaves the caller's copy as the map gave it.
  // The length is counted in sectors, which is why the map is needed.
  region.SetLengthFromSectors(1, map);
  region.ShrinkToSectors(map);
  return engine.EraseFlashRegion(&region, SecureRanges::kEnforce);
}

// With nukeAll the road first connects to the loader, erases the first sectors, removes the
// installer and disconnects. Without it, the road goes straight to the nuke.
[[nodiscard]] ResultCode RunNuke(const CmdLineOptions& options, Notifier& notifier, PXK& engine) {
  if (options.nukeAll) {
    ResultCode result = ConnectToLoader(options, engine);
    if (result != kSuccess) return result;
    const MemoryMap& map = engine.GetMemoryMap();
    using RegionGetter = ResultCode (MemoryMap::*)(MemoryRegion*) const;
    // Pointers to the map's getters let one loop treat the three regions alike; the erases follow
    // this order.
    const RegionGetter kFirstSectorRegions[] = {&MemoryMap::GetOSRegion, &MemoryMap::GetDSPOSRegion,
                                                &MemoryMap::GetOSExtendedRegion};
    ResultCode failure = kSuccess;
    for (RegionGetter get : kFirstSectorRegions) {
      MemoryRegion region;
      // A region the map cannot supply is passed over and does not count as a failure.
      if ((map.*get)(&region) != kSuccess) continue;
      failure = EraseFirstSector(engine, map, region);
      // The first failed erase ends the loop and, through the test below, also keeps the installer
      // from being removed.
      if (failure != 0) break;
    }
    if (failure == 0) {
      MemoryRegion installer;
      if (map.GetInstallerRegion(&installer) == kSuccess) failure = engine.RemoveInstaller();
    }
    // The nuke itself still runs; the failure is only shown.
    if (failure != 0)
      notifier.MessageF(MessageLevel::kWarning, "Erasing before the nuke failed: %s", GetResultMessage(failure));
    // The loader session opened above is closed before the nuke makes its own connection. Unlike a
    // failed erase, a failed disconnect ends the command here, with no nuke.
    result = engine.Disconnect();
    if (result != kSuccess) return result;
  }
  notifier.Print("\nConnecting for Nuke:");
  return engine.Nuke();
}

[[nodiscard]] ResultCode RunFresh(const CmdLineOptions& options, Notifier& notifier, PXK& engine) {
  // This road connects to the bootrom directly, with the password step skipped, where the other
  // roads that connect use ConnectToLoader.
  ResultCode result = engine.ConnectToBootrom(options.connectTimeout, -1, BootromPassword::kSkip);
  if (result != kSuccess) return result;
  result = engine.FreshnessSeal();
  if (result != kSuccess) return result;
  notifier.Print(
      "\nIf the LED is flashing, your device is charging\nand it must be removed from the cradle before the\n"
      "freshness seal will be triggered.\n\n");
  return kSuccess;
}

// Serves four command rows. Just the get row queries; the other three set the mode chosen by
// options.hisMode. Either way the mode reported is the one before the request.
[[nodiscard]] ResultCode RunHISMode(const CmdLineOptions& options, Notifier& notifier, PXK& engine) {
  ResultCode result = ConnectToLoader(options, engine);
  if (result != kSuccess) return result;
  const bool query = options.commandRow == kCmdGetHisMode;
  uint32_t previous = 0;
  result = query ? engine.SendHIS(HISRequest::kQuery, HISMode::kHIS, &previous)
                 : engine.SendHIS(HISRequest::kSet, options.hisMode ? HISMode::kHIS : HISMode::kUser, &previous);
  if (result != kSuccess) return result;
  // Any word other than the two known ones counts as default mode, including the 0 that `previous`
  // starts with.
  if (previous == kHISUserMode)
    notifier.Print("\nHISMode: was in user mode.\n");
  else if (previous == kHISDeveloperMode)
    notifier.Print("\nHISMode: was in developer mode.\n");
  else
    notifier.Print("\nHISMode: was in default mode.\n");
  // Shown after a set to HIS mode; a query or a set to user mode ends with the previous mode
  // alone.
  if (!query && options.hisMode) {
    notifier.Print("\nThe device is in default mode now. The HIS behaviour of the device is ");
    notifier.Print("now based on the OS loaded on it.");
  }
  return kSuccess;
}

[[nodiscard]] ResultCode HashBootromFile(Notifier& notifier, BootromFileImage& bootrom) {
  uint8_t digest[20] = {};
  const ResultCode result = bootrom.ComputeHash(digest);
  if (result != kSuccess) return result;
  PrintBootromHash(notifier, "file", digest);
  return kSuccess;
}

// HASHBOOTROM with a bootrom file and an HWV file: the bootrom is placed
// through a memory map built from the HWV file alone.
[[nodiscard]] ResultCode HashBootromWithHWV(Notifier& notifier, PreparedFiles& files) {
  // Both pointers are used without a test, so callers must make sure both files are loaded.
  // RunHashBootrom tests them itself; RunWithoutDevice relies on RunsWithoutDevice having answered
  // true.
  BootromFileImage& bootrom = *files.bootrom;
  const HWVersioning& hwv = *files.hwv;
  {
    uint32_t words = 0;
    std::vector<uint8_t> blob = hwv.BuildMCTBlob(&words);
    // Declared before the map, which is given its raw pointer, so that it is destroyed after the
    // map.
    std::unique_ptr<HardwareSpecifics> specifics;
    try {
      // The constructor reports failure by throwing; the catch shows the text and turns it into a
      // result code, as the callers expect.
      specifics.reset(new HardwareSpecifics(0, 0, nullptr, 0));
    } catch (const std::exception& error) {
      notifier.Message(MessageLevel::kError, error.what());
      return Result::kInvalidObject;
    }
    MemoryMap map(specifics.get());
    ResultCode result =
        map.LoadMCT(blob.data(), static_cast<uint32_t>(blob.size()), hwv.GetHardwareID(), hwv.GetBootFlashInfo());
    // Swapping with an empty temporary releases the blob's storage at once; clear() would keep the
    // capacity.
    std::vector<uint8_t>().swap(blob);
    if (result == kSuccess) {
      // The sector layout has to be settled before the bootrom takes its regions from the map on
      // the next line.
      map.SetAltSectorLayout(hwv.IsSpecialCPU());
      result = bootrom.SetRegionsFromMap(&map);
      if (result != kSuccess) return result;
    }
  }
  return HashBootromFile(notifier, bootrom);
}

// HASHBOOTROM with a bootrom file only: placed through the device's map.
[[nodiscard]] ResultCode HashBootromWithDevice(const CmdLineOptions& options, Notifier& notifier, PXK& engine,
                                               BootromFileImage& bootrom) {
  ResultCode result = ConnectToLoader(options, engine);
  if (result != kSuccess) return result;
  const Bootrom& device = engine.GetBootrom();
  const MemoryConfigTable* mct = nullptr;
  uint32_t mctBytes = 0;
  (void)device.GetMCT(&mct, &mctBytes);  // without a usable MCT the record's own pairs are read
  const uint32_t pairs = device.CountHWVPairs(mct, false);
  for (uint32_t i = 0; i < pairs; ++i) {
    HWVPair pair{};
    // Pairs that cannot be read and pairs of other classes are skipped.
    if (!device.GetHWVEntry(static_cast<int32_t>(i), mct, false, &pair) || pair.classId != kHWVClassCPUVersion)
      continue;
    // The first CPU version found decides and ends the search. The layout is switched before the
    // engine's map is handed to the bootrom below.
    if (IsSpecialCPUVersion(pair.value)) engine.SetAltSectorLayout(true);
    break;
  }
  result = bootrom.SetRegionsFromMap(&engine.GetMemoryMap());
  if (result != kSuccess) return result;
  notifier.Print("\n");
  return HashBootromFile(notifier, bootrom);
}

[[nodiscard]] ResultCode RunHashBootrom(const CmdLineOptions& options, Notifier& notifier, PXK& engine,
                                        PreparedFiles& files) {
  // With both files no device is touched. With the bootrom file alone the device supplies the map.
  // Otherwise, even if an HWV file was loaded, the device's own bootrom is hashed.
  if (files.bootrom && files.hwv) return HashBootromWithHWV(notifier, files);
  if (files.bootrom) return HashBootromWithDevice(options, notifier, engine, *files.bootrom);
  ResultCode result = ConnectToLoader(options, engine);
  if (result != kSuccess) return result;
  uint8_t digest[20] = {};
  result = engine.HashBootrom(digest);
  if (result != kSuccess) return result;
  PrintBootromHash(notifier, "device", digest);
  return kSuccess;
}

[[nodiscard]] ResultCode RunUSBMS(const CmdLineOptions& options, Notifier& notifier, PXK& engine) {
  ResultCode result = ConnectToLoader(options, engine);
  if (result != kSuccess) return result;
  uint32_t state = 0;
  result = engine.SetUSBMS(&state, static_cast<uint32_t>(options.usbmsMode));
  if (result != kSuccess) return result;
  // The text follows the state SetUSBMS hands back, not the mode that was asked for; any nonzero
  // state reads as enabled.
  notifier.Print("\nUSBMS: is %s.\n", state != 0 ? "Enabled" : "Disabled");
  return kSuccess;
}

[[nodiscard]] ResultCode RunWipeSecurity(const CmdLineOptions& options, Notifier& notifier, PXK& engine,
                                         PXKRoadOperations& operations, uint32_t mask) {
  ResultCode result = ConnectToLoader(options, engine);
  if (result != kSuccess) return result;
  result = operations.WipeSecurity(mask);
  // Clearing the NFC lock flag succeeds without a message of its own.
  if (result == kSuccess && mask == kSecurityDYROSRegion) notifier.Print("\nDYR OSREGION NVRAM record cleared.\n");
  return result;
}

[[nodiscard]] ResultCode RunGetLog(const CmdLineOptions& options, PXK& engine, PXKRoadOperations& operations) {
  // Nothing follows the connection in this road, so the file name and the whole-log rule must both
  // be set before it starts.
  operations.SetDebugLogFileName(options.fileName);
  // The log is GETLOG's whole job: one cut short by a damaged or missing
  // packet fails the command instead of counting as complete.
  operations.RequireWholeDebugLog();
  return ConnectToLoader(options, engine);
}

}  // namespace

[[nodiscard]] ResultCode RunMaintenanceRoad(CmdLineOptions& options, Notifier& notifier, PXK& engine,
                                            PXKRoadOperations& operations, PreparedFiles& files) {
  switch (options.commandRow) {
    case kCmdWipe:
      return RunWipe(options, notifier, engine);
    case kCmdNuke:
      return RunNuke(options, notifier, engine);
    case kCmdFresh:
      return RunFresh(options, notifier, engine);
    case kCmdSetNfcLockFlag:
      return RunWipeSecurity(options, notifier, engine, operations, kSecurityNFCLockFlag);
    case kCmdHis:
    case kCmdHos:
    case kCmdGetHisMode:
    case kCmdSetHisMode:
      return RunHISMode(options, notifier, engine);
    case kCmdHashBootrom:
      return RunHashBootrom(options, notifier, engine, files);
    case kCmdUsbms:
      return RunUSBMS(options, notifier, engine);
    case kCmdGetLog:
      return RunGetLog(options, engine, operations);
    case kCmdResetDyrosRegion:
      return RunWipeSecurity(options, notifier, engine, operations, kSecurityDYROSRegion);
    // A row that is not a maintenance command is refused before the engine is used.
    default:
      return Result::kUnavailable;
  }
}

// Answers true when HASHBOOTROM has both files loaded, so it is meaningful after
// PrepareHashBootromFiles has filled them.
bool RunsWithoutDevice(const CmdLineOptions& options, const PreparedFiles& files) {
  return options.commandRow == kCmdHashBootrom && files.bootrom && files.hwv;
}

// Call it when RunsWithoutDevice answers true. It prints its own closing line, for success or
// error.
[[nodiscard]] ResultCode RunWithoutDevice(Notifier& notifier, PreparedFiles& files) {
  const ResultCode result = HashBootromWithHWV(notifier, files);
  if (result != kSuccess)
    notifier.Print("\n\nError: %s\n\n", GetResultMessage(result));
  else
    notifier.Print("\nDone.\n\n");
  return result;
}

// Failures leave by throwing CmdLineExit after printing their message; the normal return is always
// success. A file not asked for leaves its pointer empty, which later selects the hashing route.
[[nodiscard]] ResultCode PrepareHashBootromFiles(CmdLineOptions& options, CmdLineNotifier& notifier,
                                                 PreparedFiles& files) {
  if (options.hashBootromFile && options.fileName != nullptr) {
    files.bootrom.reset(new (std::nothrow) BootromFileImage);
    if (!files.bootrom) {
      notifier.Print("ERROR: %s.\n", GetResultMessage(Result::kOutOfMemory));
      throw CmdLineExit{Result::kOutOfMemory};
    }
    ResultCode result = files.bootrom->LoadAndParse(options.fileName);
    if (result != kSuccess) {
      // The file may be a plant image that carries a bootrom.
      PlantFileImage plant;
      // This overwrites the first error, so when both attempts fail the user sees the plant
      // loader's reason.
      result = plant.LoadImageFileQuiet(options.fileName, 0, 0);
      if (result == kSuccess && !plant.HasBootrom()) result = Result::kFileNotValid;
      if (result == kSuccess) {
        // The part's bytes are copied: the plant image goes away here.
        BootromFileImage& part = plant.GetBootromImage();
        const uint64_t size = part.GetSize();
        // The size is 64 bits wide but LoadBuffer is given 32. Without the upper limit, a size of
        // 0x100000000 would be cut to 0 by the cast.
        if (part.GetData() == nullptr || size == 0 || size > 0xFFFFFFFFu)
          result = Result::kFileNotValid;
        else
          result = files.bootrom->LoadBuffer(part.GetData(), static_cast<uint32_t>(size), false);
      }
    }
    if (result != kSuccess) {
      // The pointer is emptied so that a set pointer keeps meaning a loaded bootrom.
      files.bootrom.reset();
      notifier.Print("ERROR: %s\n", GetResultMessage(result));
      throw CmdLineExit{result};
    }
  }
  if (options.hashHwvFile && options.secondFileName != nullptr) {
    files.hwv.reset(new (std::nothrow) HWVersioning);
    if (!files.hwv) {
      notifier.Print("ERROR: %s.\n", GetResultMessage(Result::kOutOfMemory));
      throw CmdLineExit{Result::kOutOfMemory};
    }
    const int32_t code = files.hwv->LoadFile(options.secondFileName);
    // A file in an old format version is still accepted; every other code but success is refused.
    if (code != HWV_SUCCESS && code != HWV_FORMAT_VERSION_OLD) {
      files.hwv.reset();
      notifier.Print("ERROR: (%d:%s) %s is not a valid HWV file\n", static_cast<int>(code), GetParserMessage(code),
                     options.secondFileName);
      // The parser's own code appears in the message, while the exit code is the same for every
      // refused HWV file.
      throw CmdLineExit{Result::kHwvFileError};
    }
  }
  return kSuccess;
}

}  // namespace VTX_PXK
