// READ, CREAD, WRITE, ERASE, READVERIFY, SAVEFS and CSAVEFS.
#include "app/command_roads.h"
#include "app/command_table.h"
#include "core/notifier.h"
#include "device/pxk.h"
#include "device/pxk_road_operations.h"
#include "hardware/memory_map.h"
#include "images/file_system_image.h"
#include "platform/input_file.h"

namespace VTX_PXK {

namespace {

/// Bytes of the message buffer a range refusal is composed into, as the engine's.
constexpr size_t kRangeTextSize = 256;

// SAVEFS and CSAVEFS: the device's file system into an image file.
[[nodiscard]] ResultCode SaveFileSystem(CmdLineOptions& options, PXK& engine) {
  FileSystemImage image;
  image.SetEncrypted(options.encrypted);
  image.WatchAbort(&engine.GetAbortSignal());
  ResultCode result = ConnectToLoader(options, engine);
  if (result != kSuccess) return result;
  result = engine.ReadFileSystem(&image, options.compressedSave ? FileSystemDump::kSectors : FileSystemDump::kFlash);
  if (result != kSuccess) return result;
  return image.SaveImageFile(options.fileName);
}

// WRITE with a start address alone takes the file's length: a file that
// cannot fit the flash is refused from its size, before its bytes are read,
// with what the write of the loaded file answers: 71 for a range the write
// cannot align, else the range line and 4. A file whose size cannot be
// taken is left to the load's own refusal.
[[nodiscard]] ResultCode CheckFileFitsFlash(const CmdLineOptions& options, Notifier& notifier, const MemoryMap& map) {
  size_t got = 0;
  uint64_t size = 0;
  if (!ReadInputHead(options.fileName, nullptr, 0, &got, &size) || size <= options.fileOffset) return kSuccess;
  const MemoryRegion region = map.GetWriteRegion(options.range.GetStart(), size - options.fileOffset);
  char text[kRangeTextSize] = {};
  const ResultCode result = map.CheckFlashRange(region, text, sizeof(text));
  if (result == kSuccess) return kSuccess;
  if (!region.IsStartSectorAligned(map) || !region.IsEndAligned(2)) return Result::kWriteNotAligned;
  notifier.Message(MessageLevel::kError, text);
  return result;
}

// Sizes the command's image to its range (sectors on a NAND map) and, for
// WRITE, loads the file into it. 3 and 18 mean the data does not fit in memory.
[[nodiscard]] ResultCode PrepareImage(CmdLineOptions& options, Notifier& notifier, PXK& engine, bool write) {
  FileImage& image = options.image;
  const MemoryMap& map = engine.GetMemoryMap();
  if (write && options.startAddressOnly) {
    const ResultCode fits = CheckFileFitsFlash(options, notifier, map);
    if (fits != kSuccess) return fits;
  }
  if (map.IsNAND()) image.SetUnitSize(map.GetSectorSize(0));
  ResultCode result = image.SetNumRegions(1);
  if (result == kSuccess) result = image.SetSize(options.range.GetLength(), DataStorage::kAllocate);
  if (result == kSuccess) result = image.SetRegion(0, options.range);
  if (result == kSuccess && write)
    result = image.LoadFileQuiet(options.fileName, options.startAddressOnly ? ImageSize::kFitFile : ImageSize::kKeep,
                                 options.fileOffset, 0);
  return result;
}

// READ, CREAD and WRITE.
[[nodiscard]] ResultCode ReadOrWrite(CmdLineOptions& options, Notifier& notifier, PXK& engine) {
  const bool write = options.commandRow == kCmdWrite;
  const bool encryptedRead = options.commandRow == kCmdCRead;
  options.image.WatchAbort(&engine.GetAbortSignal());
  ResultCode result = ConnectToLoader(options, engine);
  if (result != kSuccess) return result;

  bool buffered = options.bigFile;
  if (!buffered) {
    result = PrepareImage(options, notifier, engine, write);
    if (result == Result::kOutOfMemory || (write && result == Result::kSeekFailed)) {
      if (encryptedRead) {
        notifier.Print("\nUnable to allocate buffer for encrypted dump.\n");
        return Result::kOutOfMemory;
      }
      notifier.Print("\nUnable to allocate buffer or load file to RAM. Forcibly enabling BigFile support (-b).\n");
      options.image.FreeData();
      buffered = true;
    } else if (result != kSuccess) {
      return result;
    }
  }

  const MemoryRegion& range = options.range;
  if (buffered) {
    if (write)
      // A start address alone writes the whole file (last block 0).
      return engine.WriteFlashBuffered(options.fileName, range.GetStart(),
                                       options.startAddressOnly ? 0 : range.GetEnd(), options.fileOffset,
                                       options.verify ? WriteCheck::kVerify : WriteCheck::kSkip);
    return engine.ReadFlashBuffered(options.fileName, range.GetStart(), range.GetEnd(),
                                    options.appendOutput ? OutputFileMode::kAppend : OutputFileMode::kReplace);
  }
  if (write) {
    result = engine.WriteFlashImage(&options.image, SecureRanges::kEnforce, UnchangedBlocks::kSkip);
    if (result != kSuccess || !options.verify) return result;
    notifier.Print("\n\n");
    return engine.VerifyRegionCRC(&options.image, 0, nullptr);
  }
  result = engine.ReadFlash(&options.image, ReadRanges::kCommand, SecureRanges::kEnforce);
  if (result != kSuccess) return result;
  return options.image.SaveFile(options.fileName,
                                options.appendOutput ? OutputFileMode::kAppend : OutputFileMode::kReplace);
}

[[nodiscard]] ResultCode ReadVerify(CmdLineOptions& options, Notifier& notifier, PXK& engine,
                                    PXKRoadOperations& operations) {
  ResultCode result = ConnectToLoader(options, engine);
  if (result != kSuccess) return result;
  result = operations.ReadVerify(options.range, options.verifyValue);
  if (result == kSuccess) notifier.Print("\nSuccess: flash reagion was verified successfully\n");
  return result;
}

}  // namespace

[[nodiscard]] ResultCode RunFlashDataRoad(CmdLineOptions& options, Notifier& notifier, PXK& engine,
                                          PXKRoadOperations& operations, PreparedFiles&) {
  switch (options.commandRow) {
    case kCmdSaveFs:
    case kCmdCSaveFs:
      return SaveFileSystem(options, engine);
    case kCmdErase: {
      const ResultCode result = ConnectToLoader(options, engine);
      if (result != kSuccess) return result;
      return engine.EraseFlashRegion(&options.range, SecureRanges::kEnforce);
    }
    case kCmdReadVerify:
      return ReadVerify(options, notifier, engine, operations);
    case kCmdRead:
    case kCmdCRead:
    case kCmdWrite:
      return ReadOrWrite(options, notifier, engine);
    default:
      return Result::kUnavailable;
  }
}

}  // namespace VTX_PXK
