// The CORVEL sub-commands.
#include "app/roads_corvel.h"

#include <memory>
#include <new>

#include "app/cmd_line_notifier.h"
#include "app/command_roads.h"
#include "app/command_table.h"
#include "app/main_run.h"
#include "core/file_image.h"
#include "core/message_table.h"
#include "core/notifier.h"
#include "device/corvel.h"
#include "device/pxk.h"
#include "platform/input_file.h"
#include "radio/corvel_file_image.h"

namespace VTX_PXK {

namespace {

// An image of the command's range: one region, sized to the range.
void ShapeRangeImage(FileImage& image, const MemoryRegion& range) {
  (void)image.SetNumRegions(1);  // one region always fits
  (void)image.SetSize(range.GetLength(),
                      DataStorage::kAllocate);  // a failed allocation leaves the image invalid (not reported here)
  (void)image.SetRegion(0, range);              // region 0 exists after SetNumRegions(1)
}

}  // namespace

// The order matters: the loader connection comes first, and the driver is fetched and connected to
// the radio only once that has succeeded or was not wanted. A caller has to look at both outputs,
// since a failed loader or radio connection returns its error with `*endProcess` still false.
[[nodiscard]] ResultCode ConnectCorvelForRun(CmdLineOptions& options, Notifier& notifier, PXK& engine,
                                             bool* endProcess) {
  *endProcess = false;
  ResultCode result = kSuccess;
  if (!options.corvelThroughOs) {
    result = ConnectToLoader(options, engine);
    if (result != kSuccess) {
      notifier.Print("ERROR: %s\n\n", GetResultMessage(result));
      return result;
    }
  }
  Corvel* corvel = engine.GetCorvel();
  if (corvel == nullptr) {
    notifier.Print("ERROR: %s\n\n", GetResultMessage(Result::kOutOfMemory));
    *endProcess = true;
    return Result::kOutOfMemory;
  }
  result = corvel->ConnectWithDefaults(true);
  if (result != kSuccess) notifier.Print("ERROR: %s\n\n", GetResultMessage(result));
  return result;
}

// Picks the driver call by the command's table row and hands its result back, mostly unprinted; a
// row not listed gives kUnavailable. CORVEL LOAD relies on PrepareCorvelLoadFile having filled
// `files.corvelFile` beforehand.
[[nodiscard]] ResultCode RunCorvelRoad(CmdLineOptions& options, Notifier& notifier, PXK& engine, PreparedFiles& files) {
  Corvel* corvel = engine.GetCorvel();
  if (corvel == nullptr) return Result::kOutOfMemory;
  switch (options.commandRow) {
    case kCmdCorvelInfo:
      return corvel->PrintInfo();
    case kCmdCorvelLoad:
      if (!files.corvelFile) return Result::kFileNotValid;
      // The driver gets a plain pointer; `files` stays the owner of the image.
      return corvel->Load(files.corvelFile.get(), options.corvelForce ? CorvelLoad::kForce : CorvelLoad::kIfChanged);
    case kCmdCorvelErase:
      return corvel->EraseRegion(options.range, options.range.GetLength(), 0);
    case kCmdCorvelWrite: {
      // A start address alone takes the file's length: a file that cannot
      // fit the radio's flash is refused from its size, before it is read.
      size_t got = 0;
      uint64_t size = 0;
      // The 32-bit limit is tested before the cast: a size of 0x100000010 would otherwise shrink
      // to 0x10 and seem to fit. When the size cannot be read or is 0, the check is passed over
      // and the load below decides.
      if (options.startAddressOnly && ReadInputHead(options.fileName, nullptr, 0, &got, &size) && size != 0 &&
          (size > 0xFFFFFFFFu ||
           !corvel->LiesInFlash(MemoryRegion(options.range.GetStart(), static_cast<uint32_t>(size), false))))
        return Result::kBadParameters;
      FileImage image;
      ShapeRangeImage(image, options.range);
      // With a start address alone the range has no real length yet, so the image takes the file's
      // size; otherwise it keeps the size of the given range.
      const ResultCode load = image.LoadFileQuiet(
          options.fileName, options.startAddressOnly ? ImageSize::kFitFile : ImageSize::kKeep, 0, 0);
      if (load != kSuccess) {
        notifier.Print("\n\nError: %s\n", GetResultMessage(load));
        // Nothing of a file that did not load is written.
        return load;
      }
      // The length comes from the image after the load, not from the range, because fitting to the
      // file may have changed it.
      return corvel->WriteFlash(&image, static_cast<uint32_t>(image.GetSize()), 0);
    }
    case kCmdCorvelRead: {
      FileImage image;
      image.WatchAbort(&engine.GetAbortSignal());
      ShapeRangeImage(image, options.range);
      const ResultCode result = corvel->ReadFlash(&image);
      // Returning here keeps a failed read away from the output file, which is neither replaced
      // nor appended to.
      if (result != kSuccess) return result;
      return image.SaveFile(options.fileName,
                            options.appendOutput ? OutputFileMode::kAppend : OutputFileMode::kReplace);
    }
    case kCmdCorvelResetLog:
      return corvel->PrintResetLog();
    case kCmdCorvelDobbet:
      return corvel->RunDobbetScriptFile(options.fileName);
    case kCmdCorvelLockStatus: {
      bool locked = false;
      const ResultCode result = corvel->GetLockStatus(1, &locked);
      // Without this return, a failed query would print the initial false as "not locked".
      if (result != kSuccess) return result;
      notifier.Print("\nSector 0 of the FLASH is %slocked\n", locked ? "" : "not ");
      return kSuccess;
    }
    case kCmdCorvelMemTest:
      return corvel->MemTest(options.memtestText);
    case kCmdCorvelWipe:
      return corvel->EraseFlash();
    default:
      return Result::kUnavailable;
  }
}

// Fills `files.corvelFile` for the later CORVEL LOAD road. The two failures leave differently:
// running out of memory throws CmdLineExit, while a file that does not load is printed and
// returned as a result.
[[nodiscard]] ResultCode PrepareCorvelLoadFile(CmdLineOptions& options, CmdLineNotifier& notifier,
                                               PreparedFiles& files) {
  // The nothrow form yields null when memory runs out, so the failure is printed and ends the run
  // with its own code instead of surfacing as std::bad_alloc.
  files.corvelFile.reset(new (std::nothrow) CorvelFileImage());
  if (!files.corvelFile) {
    notifier.Print("ERROR: %s.\n", GetResultMessage(Result::kOutOfMemory));
    throw CmdLineExit{Result::kOutOfMemory};
  }
  const ResultCode result = files.corvelFile->LoadFromFile(options.fileName);
  if (result != kSuccess) {
    // RunCorvelRoad takes a non-null pointer as a loaded file, so an image whose load failed must
    // not stay here.
    files.corvelFile.reset();
    notifier.Print("ERROR: %s\n", GetResultMessage(result));
    return result;
  }
  return kSuccess;
}

}  // namespace VTX_PXK
