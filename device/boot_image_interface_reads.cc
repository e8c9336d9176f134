// Reads and dumps: plain flash and RAM reads into an image, the file-system
// read that keeps only marked sectors, block dumps into a file and the
// encrypted dump sessions that end with the device's wrapped key.
#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "core/byte_view.h"
#include "core/file_image.h"
#include "core/notifier.h"
#include "core/output_file.h"
#include "core/progress_phase.h"
#include "core/result_code.h"
#include "core/scratch_file.h"
#include "device/boot_image_interface.h"
#include "device/boot_image_interface_internal.h"
#include "platform/clock.h"

namespace VTX_PXK {
namespace {

using namespace boot_image_internal;

// Reads flash and RAM from the device piece by piece and stores the pieces in an image or a file.
// Plain flash reads go through FlashDump, which sends an address and a length and insists on a
// full reply; DumpRam runs a similar loop with its own command. Encrypted dumps are sessions with
// a strict order: start, data, finish, key. Their bytes collect in a DumpSession and reach the
// image after the key has arrived, so a session that fails earlier adds nothing to it. Replies sit
// in the loader's shared reply buffer, so each piece is stored before the next request is made.
constexpr uint64_t k4GiB = 0x100000000ull;
// Two words, 4 bytes each: the address or sector number, then the number of bytes wanted.
constexpr uint16_t kReadRequestSize = 8;
// Piece size for the second attempt of an encrypted dump, after the device has refused the normal
// size with an overflow.
constexpr uint32_t kSmallPiece = 4096;
// Limits both sides of an encrypted exchange: the piece size asked for and the length word
// accepted from a reply.
constexpr uint32_t kMaxEncryptedLength = 16360;
// Upper bound on the waits for the session key: one request with its reply, then at most 75
// further receives.
constexpr int kKeyReceives = 76;
// Marks at the start of a sector that DumpSectors should keep it: a 32-bit value in byte-addressed
// regions, a 16-bit value in regions counted in sectors.
constexpr uint32_t kByteSectorMarker = 0xDA7ABA5Eu;
constexpr uint16_t kUnitSectorMarker = 0xDA7A;
constexpr ResultCode kDumpOverflow = Result::kDumpOverflow;
constexpr ResultCode kWriteFailed = Result::kWriteFailed;

// Shared by FlashDump and DumpRam, so both report the same refusal codes with the same texts and
// return kBadParameters for them.
const BootImageInterface::Refusal kReadRefusals[] = {
    {BootImageInterface::kRefusedOutOfRange, MessageLevel::kError, kOutOfRange, Result::kBadParameters},
    {BootImageInterface::kRefusedAlignment, MessageLevel::kError, kNotDwordOrWord, Result::kBadParameters},
    {BootImageInterface::kRefusedOverflow, MessageLevel::kWarning, kOverflow, Result::kBadParameters},
};

// An image can hold its data in memory or in a file; the plain dumps need one of the two in place
// before they write pieces into it.
bool HasData(FileImage* image) { return image->GetData() != nullptr || image->GetDataFileHandle() != nullptr; }

/// The command and reply codes of one kind of encrypted session.
struct DumpCodes {
  uint8_t start, startReply, data, dataReply, finish, finishReply, key, keyReply;
};
// Filled by position, so the order here and in kCryptedCodes must follow the fields of DumpCodes:
// each command directly before its reply.
const DumpCodes kRawCodes = {BootImageInterface::kCmdRawDumpStart,  BootImageInterface::kDoneRawDumpStart,
                             BootImageInterface::kCmdRawDumpData,   BootImageInterface::kDoneRawDumpData,
                             BootImageInterface::kCmdRawDumpFinish, BootImageInterface::kDoneRawDumpFinish,
                             BootImageInterface::kCmdRawDumpKey,    BootImageInterface::kDoneRawDumpKey};
const DumpCodes kCryptedCodes = {BootImageInterface::kCmdCryptedDumpStart,  BootImageInterface::kDoneCryptedDumpStart,
                                 BootImageInterface::kCmdCryptedFlashDump,  BootImageInterface::kDoneCryptedFlashDump,
                                 BootImageInterface::kCmdCryptedDumpFinish, BootImageInterface::kDoneCryptedDumpFinish,
                                 BootImageInterface::kCmdCryptedDumpGetKey, BootImageInterface::kDoneCryptedDumpGetKey};
// Any kind other than kRaw gets the crypted codes.
const DumpCodes& CodesOf(FlashDumpSession kind) { return kind == FlashDumpSession::kRaw ? kRawCodes : kCryptedCodes; }

/// The encrypted bytes and the key of one dump session, held apart from the
/// image until the session has ended, so that an abandoned or repeated
/// session never leaves a mixture of two sessions in the image.
class DumpSession : public FileImageEncryption {
 public:
  /// Hands the session's bytes to the image's encrypted-dump store.
  ResultCode MoveInto(FileImageEncryption* store) const {
    // The dump bytes go first, and the key is copied only if they were stored.
    ResultCode result = Copy(GetDumpScratch(), store, false);
    if (result == kSuccess) result = Copy(GetKeyScratch(), store, true);
    return result;
  }

 private:
  // Copies one scratch file into the store in chunks of at most 1 MiB; key selects which append is
  // used. A missing scratch file counts as nothing to copy and gives kSuccess.
  static ResultCode Copy(ScratchFile* from, FileImageEncryption* store, bool key) {
    if (!from) return kSuccess;
    try {
      // Inside the try block because the allocation may throw; the caller then sees kWriteFailed
      // like any other failed copy.
      std::vector<uint8_t> chunk(1 << 20);
      uint64_t left = from->Measure();
      // The copy has to begin at the first byte, wherever appending and measuring have left the
      // file position.
      from->Rewind();
      // With 2.5 MiB the loop runs three times: 1 MiB, 1 MiB and 0.5 MiB. As the test stands at
      // the end, an empty file makes one pass with a zero-byte append.
      do {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
        // A short read means that the scratch file no longer yields the measured bytes, so the
        // copy fails instead of storing a gap.
        if (from->Read(chunk.data(), n) != n) return kWriteFailed;
        const uint32_t n32 = static_cast<uint32_t>(n);
        ResultCode result = key ? store->AppendKey(chunk.data(), n32) : store->AppendDump(chunk.data(), n32);
        if (result != kSuccess) return result;
        left -= n;
      } while (left > 0);
    } catch (const std::exception&) {
      return kWriteFailed;
    }
    return kSuccess;
  }
};

/// The encrypted bytes of the last reply: its u32 length and the bytes
/// after it. False when the length passes the limit or the reply itself.
bool EncryptedBytes(const BootImageInterface& loader, const uint8_t** bytes, uint32_t* length) {
  // Must come first: with fewer than 4 bytes there is no length word, and the subtraction below
  // would wrap to a huge limit.
  if (loader.ReplyLength() < 4) return false;
  const uint32_t n = ByteView(loader.ReplyPayload(), loader.ReplyLength()).U32(0);
  // A 20-byte reply may state up to 16 bytes; 17 is refused. A smaller length is accepted and the
  // bytes after it are ignored. On success the pointer leads into the reply buffer and is no copy,
  // so callers append the bytes before their next exchange.
  if (n > kMaxEncryptedLength || n > loader.ReplyLength() - 4) return false;
  *bytes = loader.ReplyPayload() + 4;
  *length = n;
  return true;
}

}  // namespace

// ---------------------------------------------------------------- receive only

ResultCode BootImageInterface::ReceiveReply(uint8_t command, uint8_t expectedReply, uint8_t argument, uint8_t* status,
                                            uint16_t payloadLength, uint32_t timeoutMs) {
  // Nothing is sent here: the method just waits for a further reply to a command already sent.
  // Clearing the length first keeps the previous reply from being taken for the new one.
  replyLength_ = 0;
  ReplyWait wait = {command, expectedReply, argument, payloadLength, Timeout16(timeoutMs), false};
  return AwaitReply(wait, status);
}

// ---------------------------------------------------------------- plain reads

ResultCode BootImageInterface::FlashDump(uint8_t* destination, uint32_t address, uint32_t length) {
  // The basic read step for the plain flash dumps. The address is a byte address or a sector or
  // block number, whichever the caller's map uses; it is passed on unchanged. Zero lengths and
  // lengths above one frame's payload are refused before anything is sent.
  if (!destination || length == 0 || length > BootImageFraming::kMaxPayload) return Result::kBadParameters;
  PutWord(0, address);
  PutWord(4, length);
  Request request =
      Make(kCmdFlashDump, kDoneFlashDump, kReadRequestSize, ReadTransferTimeout(length), "FLASH_DUMP failed");
  request.refusals = kReadRefusals;
  request.refusalCount = sizeof(kReadRefusals) / sizeof(kReadRefusals[0]);
  char text[64];
  snprintf(text, sizeof(text), "Requesting data: 0x%08X, 0x%08X bytes", address, length);
  // The request keeps a pointer to this local text, so the array has to live until Run has
  // returned.
  request.attemptText = text;
  ResultCode result = Run(request, nullptr);
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kProtocol, "Received DONE_FLASH_DUMP");
  // The reply must hold exactly the bytes asked for.
  if (replyLength_ != length) {
    notifier_->MessageF(MessageLevel::kError, "FLASH_DUMP returned 0x%X bytes instead of 0x%X", replyLength_, length);
    return Result::kCommunicationsError;
  }
  // destination must have room for length bytes; it is written only after the reply length has
  // matched, so a failed read leaves it unchanged.
  std::memcpy(destination, ReplyPayload(), length);
  return kSuccess;
}

// Reads a sector's first piece, looks for the marker and either reads the rest or moves on. Kept
// sectors are packed one after another into the image, so their offsets there do not match their
// flash positions.
ResultCode BootImageInterface::DumpSectors(FileImage* image, uint32_t sectorBytes) {
  if (!image || image->GetSize() >= k4GiB || !HasData(image)) return Result::kBadParameters;
  const uint64_t startMs = GetClock().NowMs();
  const uint64_t size = image->GetSize();
  const uint32_t maxPayload = framing_.GetMaxPayload();
  if (maxPayload == 0) return Result::kInternalError;
  std::vector<uint8_t> piece(maxPayload);
  // Three separate counters: out is the packed write position, visited drives the progress and
  // includes dropped sectors, and imageOffset adds up region sizes for the bounds check.
  uint64_t out = 0, visited = 0, imageOffset = 0;
  int32_t lastShown = 0;
  for (uint32_t n = 0; n < image->GetNumRegions(); ++n) {
    MemoryRegion region;
    if (image->GetRegion(n, &region) != kSuccess) return Result::kBadParameters;
    const bool units = region.IsInUnits();
    uint32_t sectorSize = memoryMap_->GetSectorSize(region.GetStart());
    if (sectorSize == 0) return Result::kInternalError;
    // File-system sectors that span several flash sectors are kept or
    // dropped whole, by the marker at their own start.
    const bool fsSectors = !units && sectorBytes > sectorSize;
    // From here on sectorSize is the file-system sector, and counting, rounding and reading all
    // use it. With 64 KiB flash sectors and a sectorBytes of 128 KiB, one marker decides over 128
    // KiB.
    if (fsSectors) sectorSize = sectorBytes;
    // The cast makes the product 64 bits wide; large sector counts would overflow 32 bits.
    const uint64_t bytes = units ? static_cast<uint64_t>(region.GetLength()) * sectorSize : region.GetLength();
    // imageOffset > size is tested before the subtraction, which would otherwise wrap and let an
    // oversized region pass.
    if (!region.IsValid() || bytes == 0 || imageOffset > size || bytes > size - imageOffset)
      return Result::kBadParameters;
    imageOffset += bytes;
    // Rounds down: a rest smaller than one sector is not read.
    const uint64_t sectors = bytes / sectorSize;
    // Byte-addressed regions are read from their sector start, sector by sector.
    const uint32_t base = units       ? 0
                          : fsSectors ? region.GetStart() / sectorSize * sectorSize
                                      : memoryMap_->AlignToSector(region.GetStart());
    // For a byte region starting at 0x12345 with 0x10000-byte sectors, base becomes 0x10000 and
    // the index 1. In units the start is already the sector number.
    const uint32_t firstIndex = units ? region.GetStart() : region.GetStart() / sectorSize;
    for (uint64_t s = 0; s < sectors; ++s) {
      const uint32_t index = firstIndex + static_cast<uint32_t>(s);
      notifier_->MessageF(MessageLevel::kStep, "Dumping Sector: 0x%08X, 0x%08X", index, sectorSize);
      notifier_->Progress(kPhaseReading, ProgressPercent(visited, size), static_cast<int32_t>(index));
      lastShown = static_cast<int32_t>(index);
      visited += sectorSize;
      const uint64_t sectorOut = out;
      bool marked = true;
      for (uint32_t offset = 0; offset < sectorSize;) {
        const uint32_t length = std::min(maxPayload, sectorSize - offset);
        // Every piece of a unit sector carries the same sector number and the request has no
        // offset, so its pieces must be asked for in sequence. Byte regions state the exact
        // address of each piece.
        const uint32_t address = units ? index : static_cast<uint32_t>(base + s * sectorSize + offset);
        ResultCode result = FlashDump(piece.data(), address, length);
        if (result != kSuccess) return result;
        // Only the first piece can hold the marker. Without it the sector is left at once, before
        // anything was written and without reading its other pieces.
        if (offset == 0) {
          const ByteView head(piece.data(), length);
          marked =
              units ? length >= 2 && head.U16(0) == kUnitSectorMarker : length >= 4 && head.U32(0) == kByteSectorMarker;
          if (!marked) break;
        }
        // Keeps the packed output inside the image's announced size.
        if (out + length > size) return Result::kInternalError;
        result = image->WriteData(out, length, piece.data());
        if (result != kSuccess) return result;
        out += length;
        offset += length;
      }
      if (!marked) out = sectorOut;
    }
  }
  notifier_->Progress(kPhaseReading, 100, lastShown);
  // Cuts the image down to the kept bytes. If 4 of 10 sectors of 0x10000 bytes carried the marker,
  // out is 0x40000.
  image->Truncate(out);
  LogThroughput(startMs, GetClock().NowMs(), size);
  return kSuccess;
}

// Reads the image's regions in order and stores them back to back. The spare bytes count only on
// the encrypted road; the plain one ignores them.
ResultCode BootImageInterface::DumpFlash(FileImage* image, FlashDumpSession session, uint32_t spareBytesPerSector) {
  if (!image) return Result::kBadParameters;
  // Comes before the data check below, since an encrypted dump needs the image's size and regions
  // but no data buffer.
  if (image->IsEncrypted()) {
    ResultCode result = EncryptedFlashDump(image, session, spareBytesPerSector, DumpPieces::kNormal);
    // Overflow means that the device refused the piece size. The whole dump is repeated once with
    // small pieces in a fresh session, and a second overflow goes back to the caller.
    if (result == kDumpOverflow) result = EncryptedFlashDump(image, session, spareBytesPerSector, DumpPieces::kSmall);
    return result;
  }
  const uint64_t startMs = GetClock().NowMs();
  const uint64_t size = image->GetSize();
  if (size >= k4GiB || !HasData(image)) return Result::kBadParameters;
  const uint32_t maxPayload = framing_.GetMaxPayload();
  if (maxPayload == 0) return Result::kInternalError;
  std::vector<uint8_t> piece(maxPayload);
  uint64_t done = 0;
  int32_t lastShown = 0;
  for (uint32_t n = 0; n < image->GetNumRegions(); ++n) {
    MemoryRegion region;
    if (image->GetRegion(n, &region) != kSuccess || !region.IsValid()) return Result::kBadParameters;
    const bool units = region.IsInUnits();
    uint32_t sectorSize = 0;
    uint64_t bytes = region.GetLength();
    if (units) {
      sectorSize = memoryMap_->GetSectorSize(region.GetStart());
      if (sectorSize == 0) return Result::kInternalError;
      // Turns the region's sector count into bytes; bytes is already 64 bits wide, so the product
      // does not wrap.
      bytes *= sectorSize;
    }
    if (bytes == 0 || done > size || bytes > size - done) return Result::kBadParameters;
    const uint64_t first = units ? static_cast<uint64_t>(region.GetStart()) * sectorSize : region.GetStart();
    notifier_->MessageF(MessageLevel::kStep, "Dumping Flash: 0x%08X - 0x%08X", static_cast<uint32_t>(first),
                        static_cast<uint32_t>(first + bytes - 1));
    uint32_t sector = region.GetStart();
    uint32_t inSector = 0;
    for (uint64_t regionDone = 0; regionDone < bytes;) {
      uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(maxPayload, bytes - regionDone));
      // A piece never crosses a sector border, because its request names a single sector. A
      // 0x20000-byte sector read with a payload of 0x4000 takes 8 requests under one number.
      if (units) length = std::min(length, sectorSize - inSector);
      const uint32_t address = units ? sector : static_cast<uint32_t>(first + regionDone);
      lastShown = static_cast<int32_t>(address);
      notifier_->Progress(kPhaseReading, ProgressPercent(done, size), lastShown);
      ResultCode result = FlashDump(piece.data(), address, length);
      if (result != kSuccess) return result;
      result = image->WriteData(done, length, piece.data());
      if (result != kSuccess) return result;
      regionDone += length;
      done += length;
      // inSector grows inside the condition, and for byte regions the first operand stops it, so
      // it stays 0 there. When a sector is complete the number moves on.
      if (units && (inSector += length) >= sectorSize) {
        ++sector;
        inSector = 0;
      }
    }
  }
  notifier_->Progress(kPhaseReading, 100, lastShown);
  LogThroughput(startMs, GetClock().NowMs(), size);
  return kSuccess;
}

// Treats every region as byte-addressed. Each piece is written to the image straight from the
// reply buffer, before the next Run replaces its contents.
ResultCode BootImageInterface::DumpRam(FileImage* image) {
  if (!image) return Result::kBadParameters;
  const uint64_t startMs = GetClock().NowMs();
  const uint64_t size = image->GetSize();
  if (size >= k4GiB || !HasData(image)) return Result::kBadParameters;
  const uint32_t maxPayload = framing_.GetMaxPayload();
  if (maxPayload == 0) return Result::kInternalError;
  // Built once with a timeout of 0; the loop sets the real timeout for each piece, together with
  // its text.
  Request request = Make(kCmdRamDump, kDoneRamDump, kReadRequestSize, 0, "RAM_DUMP failed");
  request.refusals = kReadRefusals;
  request.refusalCount = sizeof(kReadRefusals) / sizeof(kReadRefusals[0]);
  uint64_t done = 0;
  int32_t lastShown = 0;
  for (uint32_t n = 0; n < image->GetNumRegions(); ++n) {
    MemoryRegion region;
    if (image->GetRegion(n, &region) != kSuccess || !region.IsValid()) return Result::kBadParameters;
    const uint64_t bytes = region.GetLength();
    // The sum is 64 bits wide, so a region that runs past the address space is caught instead of
    // wrapping. One that starts at 0xFFFFF000 with 0x1000 bytes ends exactly at 4 GiB and is
    // accepted.
    if (bytes == 0 || done > size || bytes > size - done || region.GetStart() + bytes > k4GiB)
      return Result::kBadParameters;
    notifier_->MessageF(MessageLevel::kStep, "Dumping Ram: 0x%08X - 0x%08X", region.GetStart(),
                        static_cast<uint32_t>(region.GetStart() + bytes - 1));
    for (uint64_t regionDone = 0; regionDone < bytes;) {
      const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(maxPayload, bytes - regionDone));
      const uint32_t address = static_cast<uint32_t>(region.GetStart() + regionDone);
      lastShown = static_cast<int32_t>(address);
      notifier_->Progress(kPhaseReading, ProgressPercent(done, size), lastShown);
      PutWord(0, address);
      PutWord(4, length);
      request.timeoutMs = ReadTransferTimeout(length);
      char text[64];
      snprintf(text, sizeof(text), "Requesting data: 0x%08X, 0x%08X bytes", address, length);
      // The array is new in every pass, so the pointer must be set again before each Run.
      request.attemptText = text;
      ResultCode result = Run(request, nullptr);
      if (result != kSuccess) return result;
      notifier_->Message(MessageLevel::kProtocol, "Received DONE_RAM_DUMP");
      // A short or long reply would shift everything stored after it, so the dump stops here.
      if (replyLength_ != length) {
        notifier_->MessageF(MessageLevel::kError, "RAM_DUMP returned 0x%X bytes instead of 0x%X", replyLength_, length);
        return Result::kCommunicationsError;
      }
      result = image->WriteData(done, length, ReplyPayload());
      if (result != kSuccess) return result;
      regionDone += length;
      done += length;
    }
  }
  notifier_->Progress(kPhaseReading, 100, lastShown);
  LogThroughput(startMs, GetClock().NowMs(), size);
  return kSuccess;
}

// Both ends of the range are included. One pair of loops serves both kinds of map: a block map
// loops over blocks and their pieces, a byte-addressed map is treated as one large block.
ResultCode BootImageInterface::DumpFlashToFile(const char* fileName, uint32_t firstBlock, uint32_t lastBlock,
                                               OutputFileMode output) {
  if (!fileName || lastBlock < firstBlock) return Result::kBadParameters;
  // A NAND or eMMC loader reads a block in pieces under its number; a NOR
  // loader takes byte addresses, so there the first and last values are the
  // range's addresses, as the READ road passes them, and each piece is read
  // at its own address.
  const bool byteAddressed = !memoryMap_->IsNAND();
  const uint32_t blockSize = memoryMap_->GetBlockSize();
  const uint32_t maxPayload = framing_.GetMaxPayload();
  // A block size of 0 matters only where blocks are counted; a byte-addressed map does not use it.
  if ((!byteAddressed && blockSize == 0) || maxPayload == 0) return Result::kInternalError;
  const uint64_t startMs = GetClock().NowMs();
  OutputFile out;
  // Opened only after the parameters have been checked, so a wrong call does not touch the file.
  const ResultCode opened = out.Open(fileName, output == OutputFileMode::kAppend, abort_);
  if (opened != kSuccess) return opened;
  notifier_->MessageF(MessageLevel::kStep, "Dumping Flash: 0x%08X - 0x%08X", firstBlock, lastBlock - 1);
  std::vector<uint8_t> piece(maxPayload);
  // Units are blocks, or bytes on a byte-addressed map.
  const uint64_t units = static_cast<uint64_t>(lastBlock) - firstBlock + 1;
  const uint64_t blocks = byteAddressed ? 1 : units;
  // Addresses 0x1000 to 0x1FFF on a byte-addressed map give one block of 0x1000 bytes.
  const uint64_t bytesPerBlock = byteAddressed ? units : blockSize;
  uint64_t dumped = 0;
  for (uint64_t i = 0; i < blocks; ++i) {
    const uint32_t block = firstBlock + static_cast<uint32_t>(i);
    for (uint64_t offset = 0; offset < bytesPerBlock;) {
      if (byteAddressed)
        notifier_->Progress(kPhaseReading, ProgressPercent(offset, units), static_cast<int32_t>(firstBlock + offset));
      else if (offset == 0)
        notifier_->Progress(kPhaseReading, ProgressPercent(i, blocks), static_cast<int32_t>(block));
      const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(maxPayload, bytesPerBlock - offset));
      // On a block map all pieces of a block carry its number; on a byte-addressed map the offset
      // is added.
      const uint32_t target = byteAddressed ? static_cast<uint32_t>(firstBlock + offset) : block;
      ResultCode result = FlashDump(piece.data(), target, length);
      if (result != kSuccess) {
        // The blocks read so far stay in the file; the failure is the result.
        // A dump that fails before its first byte, or is aborted, leaves no
        // file (an existing one stays as it was).
        if (dumped == 0 || result == Result::kAborted)
          out.Abandon();
        else
          (void)out.Commit();  // the failure of the read is what is reported
        return result;
      }
      // A write that stores fewer bytes, as on a full disk, gives up the output, unlike a failed
      // read, after which the earlier pieces are kept.
      if (fwrite(piece.data(), 1, length, out.Stream()) != length) {
        out.Abandon();
        return kWriteFailed;
      }
      offset += length;
      dumped += length;
    }
  }
  LogThroughput(startMs, GetClock().NowMs(), dumped);
  // The dump has succeeded only when the commit has, so its result is returned directly.
  return out.Commit(abort_);
}

// ---------------------------------------------------------------- encrypted dumps

ResultCode BootImageInterface::ReadImage(FileImage* image) {
  if (!image) return Result::kBadParameters;
  if (memoryMap_->GetFlashConfigType() == kFlashKindEMMC) return Result::kNandOnly;
  // The size request sends 8 zero bytes; clearing them removes words left by an earlier request.
  std::memset(Payload(), 0, kReadRequestSize);
  uint8_t status = 0;
  ResultCode result = Transceive(kCmdImageSize, kDoneImageSize, 0, &status, kReadRequestSize, shortTimeoutMs_);
  if (result != kSuccess) return result;
  if (!ReplyHolds(4, kCmdImageSize)) return Result::kCommunicationsError;
  const uint32_t sectors = ReplyWord(0);
  const uint32_t sectorSize = memoryMap_->GetSectorSize(0);
  if (sectorSize == 0) return Result::kInternalError;
  // Refuses an empty image and one that reaches 4 GiB. With 2048-byte sectors, 0x200000 sectors
  // are exactly 4 GiB and already too many.
  if (sectors == 0 || static_cast<uint64_t>(sectors) * sectorSize >= k4GiB) {
    notifier_->MessageF(MessageLevel::kError, "Device reports an image of %u sectors", sectors);
    return Result::kCommunicationsError;
  }
  // The layout must be complete before the dump starts, since EncryptedFlashDump takes the size
  // and the regions from the image.
  image->SetUnitSize(sectorSize);
  result = image->SetNumRegions(1);
  if (result == kSuccess) result = image->SetRegion(0, MemoryRegion(0, sectors, true));
  image->SetEncrypted(true);
  // The dump frees the image's data at once: only its size is needed.
  if (result == kSuccess) result = image->SetSize(sectors, DataStorage::kRelease);
  if (result != kSuccess) return result;
  return EncryptedFlashDump(image, FlashDumpSession::kRaw, 0, DumpPieces::kNormal);
}

// Runs one complete session: choose the piece size, start, read the regions, finish, fetch the key
// and hand the result to the image. Each step returns at once on failure, and the local session is
// then dropped.
ResultCode BootImageInterface::EncryptedFlashDump(FileImage* image, FlashDumpSession kind, uint32_t spareBytesPerSector,
                                                  DumpPieces pieces) {
  if (!image) return Result::kBadParameters;
  const bool raw = kind == FlashDumpSession::kRaw;
  const bool smallPieces = pieces == DumpPieces::kSmall;
  const DumpCodes& codes = CodesOf(kind);
  const uint32_t maxPayload = framing_.GetMaxPayload();
  uint32_t piece = 0;
  // With a payload of 16384, raw NAND asks for 16384 * 3 / 64 * 16 = 12288 bytes, three quarters
  // in steps of 16. Other dumps keep 64 bytes back and round down to 16, giving 16320. A payload
  // of 64 or less gives 0 and is refused below.
  if (smallPieces)
    piece = kSmallPiece;
  else if (raw && memoryMap_->IsNAND() && memoryMap_->GetFlashConfigType() != kFlashKindEMMC)
    piece = maxPayload * 3 / 64 * 16;
  else
    piece = maxPayload > 64 ? (maxPayload - 64) / 16 * 16 : 0;
  // A piece's reply carries its length word and the encrypted bytes.
  piece = std::min(piece, kMaxEncryptedLength);
  if (piece == 0) return Result::kInternalError;
  // Plain data is given up before the device is asked, so it is gone even if the session fails.
  // The size and regions are read afterwards and must outlive this call.
  image->FreeData();
  const uint64_t startMs = GetClock().NowMs();
  const bool units = image->UsesUnits();
  uint64_t total = image->GetSize();
  uint32_t spare = 0;
  if (raw && units) {
    const uint32_t sectorSize = memoryMap_->GetSectorSize(0);
    if (sectorSize == 0) return Result::kInternalError;
    spare = spareBytesPerSector;
    // The device is told a total that includes the spare bytes. For 0x20000 bytes in 0x800-byte
    // sectors with 64 spare bytes, that is 64 sectors and 4096 bytes more, 0x21000.
    total += static_cast<uint64_t>(spare) * (total / sectorSize);
  }
  if (total >= k4GiB) return Result::kBadParameters;
  DumpSession session;

  // Start.
  notifier_->MessageF(MessageLevel::kProtocol, "Requesting encrypted %sflash dump session.", raw ? "raw " : "");
  ResultCode result = StartDumpSession(&session, codes.start, codes.startReply, static_cast<uint32_t>(total), piece,
                                       "Error while writing encrytped data: %i");
  if (result != kSuccess) return result;
  int32_t lastShown = 0;
  // total has to be the value sent at the start, as the regions, spare bytes included, are checked
  // against it.
  result = DumpEncryptedRegions(image, kind, piece, spare, total, &session, &lastShown);
  if (result != kSuccess) return result;

  notifier_->Message(MessageLevel::kProtocol, "Requesting completion of flash dump session.");
  result = FinishDumpSession(kind, piece, &session);
  if (result != kSuccess) return result;
  notifier_->Progress(kPhaseReading, 100, lastShown);
  uint64_t keyWaitMs = 0;
  // Comes after the finish step, as the last exchange of the session; keyWaitMs is needed just for
  // the closing message.
  result = ReceiveDumpKey(kind, piece, &session, &keyWaitMs);
  if (result != kSuccess) return result;
  // The first point at which the image's encrypted store is touched; dump and key are both
  // complete by now.
  result = session.MoveInto(image);
  if (result != kSuccess) {
    notifier_->MessageF(MessageLevel::kError, "Error while writing encrytped data: %i", result);
    return result;
  }
  notifier_->MessageF(MessageLevel::kStep, "CRYPTED_(RAW)DUMP_GETKEY completed in %d ms.", static_cast<int>(keyWaitMs));
  LogThroughput(startMs, GetClock().NowMs(), image->GetSize());
  return kSuccess;
}

// Requests every region in pieces and appends the encrypted replies to the session in order.
// Positions advance by the bytes asked for, while the stored length is the one the reply states,
// so the two may differ.
ResultCode BootImageInterface::DumpEncryptedRegions(FileImage* image, FlashDumpSession kind, uint32_t piece,
                                                    uint32_t spare, uint64_t total, FileImageEncryption* session,
                                                    int32_t* lastShown) {
  const DumpCodes& codes = CodesOf(kind);
  uint8_t status = 0;
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  uint64_t done = 0;
  for (uint32_t n = 0; n < image->GetNumRegions(); ++n) {
    MemoryRegion region;
    if (image->GetRegion(n, &region) != kSuccess || !region.IsValid()) return Result::kBadParameters;
    const bool regionUnits = region.IsInUnits();
    uint32_t sectorSize = 0;
    uint64_t regionBytes = region.GetLength();
    if (regionUnits) {
      sectorSize = memoryMap_->GetSectorSize(region.GetStart());
      if (sectorSize == 0) return Result::kInternalError;
      regionBytes = regionBytes * sectorSize;
      // Spare bytes are added per sector: 3 sectors of 2048 bytes with 64 spare bytes make 6144 +
      // 192 = 6336.
      regionBytes += static_cast<uint64_t>(spare) * (regionBytes / sectorSize);
    }
    if (regionBytes == 0 || regionBytes >= k4GiB || done > total || regionBytes > total - done)
      return Result::kBadParameters;
    // The distance from one sector to the next, spare bytes included. It means nothing for byte
    // regions, where sectorSize is 0, and is used there neither for the address nor for the loop.
    const uint64_t stride = static_cast<uint64_t>(spare) + sectorSize;
    const uint64_t first = regionUnits ? region.GetStart() * stride : region.GetStart();
    notifier_->MessageF(MessageLevel::kStep, "Dumping Flash: 0x%08X - 0x%08X", static_cast<uint32_t>(first),
                        static_cast<uint32_t>(first + regionBytes - 1));
    uint32_t sector = region.GetStart();
    uint64_t offset = 0;  // within the sector (units) or the region
    uint64_t sectorsDone = 0;
    // Unit regions end after the last whole sector, byte regions after the last byte. In the
    // example of 6336 bytes the stride is 2112, so the loop ends when 3 sectors are done.
    for (uint64_t regionDone = 0; regionUnits ? sectorsDone * stride < regionBytes : regionDone < regionBytes;) {
      uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(piece, regionBytes - regionDone));
      // Stops a piece at the sector's end. With a piece of 2048 and a stride of 2112 the requests
      // are 2048 and 64 bytes, both under the same sector number.
      if (regionUnits) ask = static_cast<uint32_t>(std::min<uint64_t>(ask, stride - offset));
      const uint32_t address = regionUnits ? sector : static_cast<uint32_t>(region.GetStart() + offset);
      *lastShown = static_cast<int32_t>(address);
      notifier_->Progress(kPhaseReading, ProgressPercent(done, total), *lastShown);
      if (regionUnits)
        notifier_->MessageF(MessageLevel::kProtocol, "Requesting data: %d:0x%X, 0x%X bytes", static_cast<int>(sector),
                            static_cast<uint32_t>(offset), ask);
      else
        notifier_->MessageF(MessageLevel::kProtocol, "Requesting data: 0x%08X, 0x%08X bytes", address, ask);
      PutWord(0, address);
      PutWord(4, ask);
      ResultCode result = Transceive(codes.data, codes.dataReply, 0, &status, 8, ReadTransferTimeout(piece));
      if (result == kUnexpectedFrame) {
        switch (status) {
          case kRefusedOutOfRange:
            notifier_->Message(MessageLevel::kWarning, kOutOfRange);
            return Result::kBadParameters;
          case kRefusedAlignment:
            notifier_->Message(MessageLevel::kWarning, kNotDword);
            return Result::kBadParameters;
          case kRefusedOverflow:
            notifier_->Message(MessageLevel::kWarning, kOverflow);
            // Kept apart from the other refusals because DumpFlash answers this result by
            // repeating the dump with small pieces.
            return kDumpOverflow;
          case kRefusedDump:
            notifier_->MessageF(MessageLevel::kWarning, "CRYPTED_FLASH_DUMP failed with CDUMP_ERROR_CODE %d.",
                                static_cast<int>(ReplyWord(0)));
            break;
          default:
            break;
        }
        notifier_->Message(MessageLevel::kError, "CRYPTED_FLASH_DUMP failed");
        return Result::kCommunicationsError;
      }
      if (result != kSuccess) return result;
      notifier_->Message(MessageLevel::kProtocol, "Received CRYPTED_FLASH_DUMP_RESPONSE");
      if (!EncryptedBytes(*this, &bytes, &length)) {
        notifier_->Message(MessageLevel::kProtocol, "Length field of CRYPTED_FLASH_DUMP_RESPONSE is too big.");
        return Result::kCommunicationsError;
      }
      // Must follow the request directly, because bytes points into the reply buffer that the next
      // exchange uses.
      result = session->AppendDump(bytes, length);
      if (result != kSuccess) {
        notifier_->MessageF(MessageLevel::kError, "Error while writing encrytped data: %i", result);
        return result;
      }
      offset += ask;
      regionDone += ask;
      done += ask;
      if (regionUnits && offset >= stride) {
        ++sector;
        ++sectorsDone;
        offset = 0;
      }
    }
  }
  return kSuccess;
}

// Opens a session and stores the encrypted bytes of the reply as the beginning of the dump. The
// meaning of word0 depends on the caller: the total size for a flash dump, the piece size for
// EncryptedDump. Here piece only sets the timeout. appendErrorFormat must take exactly one int,
// the result code.
ResultCode BootImageInterface::StartDumpSession(FileImageEncryption* session, uint8_t command, uint8_t reply,
                                                uint32_t word0, uint32_t piece, const char* appendErrorFormat) {
  PutWord(0, word0);
  uint8_t status = 0;
  ResultCode result = Transceive(command, reply, 0, &status, 4, ReadTransferTimeout(piece));
  if (result == kUnexpectedFrame) {
    if (status == kRefusedDump)
      notifier_->MessageF(MessageLevel::kWarning, "CRYPTED_(RAW)DUMP_START failed with CDUMP_ERROR_CODE %d.",
                          static_cast<int>(ReplyWord(0)));
    else if (status == kRefusedOverflow)
      notifier_->Message(MessageLevel::kWarning, kOverflow);
    notifier_->Message(MessageLevel::kError, "CRYPTED_(RAW)DUMP_START failed");
    // Every refusal at the start becomes this result, an overflow included, so DumpFlash does not
    // repeat the dump for it.
    return Result::kCommunicationsError;
  }
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kProtocol, "Received CRYPTED_(RAW)DUMP_START_RESPONSE");
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  if (!EncryptedBytes(*this, &bytes, &length)) {
    notifier_->Message(MessageLevel::kProtocol, "Length field of CRYPTED_(RAW)DUMP_START_RESPONSE is too big.");
    return Result::kCommunicationsError;
  }
  result = session->AppendDump(bytes, length);
  if (result != kSuccess) {
    notifier_->MessageF(MessageLevel::kError, appendErrorFormat, result);
    return result;
  }
  return kSuccess;
}

// Closes the data phase. The reply still carries encrypted bytes, which belong at the end of the
// dump, so this has to run after the last data piece and before the key is requested.
ResultCode BootImageInterface::FinishDumpSession(FlashDumpSession kind, uint32_t piece, FileImageEncryption* session) {
  const DumpCodes& codes = CodesOf(kind);
  PutWord(0, 0);
  PutWord(4, piece);
  uint8_t status = 0;
  ResultCode result = Transceive(codes.finish, codes.finishReply, 0, &status, 8, ReadTransferTimeout(piece));
  if (result == kUnexpectedFrame) {
    if (status == kRefusedDump)
      notifier_->MessageF(MessageLevel::kWarning, "CRYPTED_(RAW)DUMP_FINISH failed with CDUMP_ERROR_CODE %d.",
                          static_cast<int>(ReplyWord(0)));
    else if (status == kRefusedOverflow)
      notifier_->Message(MessageLevel::kWarning, kOverflow);
    notifier_->Message(MessageLevel::kError, "CRYPTED_(RAW)DUMP_FINISH failed");
    return Result::kCommunicationsError;
  }
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kProtocol, "Received CRYPTED_(RAW)DUMP_FINISH_RESPONSE");
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;
  if (!EncryptedBytes(*this, &bytes, &length)) {
    notifier_->Message(MessageLevel::kProtocol, "Length field of CRYPTED_(RAW)DUMP_FINISH_RESPONSE is too big.");
    return Result::kCommunicationsError;
  }
  result = session->AppendDump(bytes, length);
  if (result != kSuccess) {
    notifier_->MessageF(MessageLevel::kError, "Error while writing final block of encrytped data: %i", result);
    return result;
  }
  return kSuccess;
}

// Sends the key command once and then keeps listening, since the device may need several waits
// before the key is ready. keyWaitMs is set only on success and covers the whole wait.
ResultCode BootImageInterface::ReceiveDumpKey(FlashDumpSession kind, uint32_t piece, FileImageEncryption* session,
                                              uint64_t* keyWaitMs) {
  const DumpCodes& codes = CodesOf(kind);
  notifier_->Message(MessageLevel::kStep,
                     "Requesting the encrypted session key from the device.  This may take a while.");
  const uint64_t waitStart = GetClock().NowMs();
  PutWord(0, 0);
  PutWord(4, piece);
  const uint32_t timeout = ReadTransferTimeout(piece);
  for (int receive = 0; receive < kKeyReceives; ++receive) {
    notifier_->Message(MessageLevel::kProtocol, "Waiting for CRYPTED_(RAW)DUMP_GETKEY_RESPONSE");
    uint8_t status = 0;
    // Only the first pass sends the command; later passes wait for the reply to that same command.
    ResultCode result = receive == 0 ? Transceive(codes.key, codes.keyReply, 0, &status, 8, timeout)
                                     : ReceiveReply(codes.key, codes.keyReply, 0, &status, 8, timeout);
    if (result == kUnexpectedFrame) {
      if (status == kRefusedDump) {
        notifier_->MessageF(MessageLevel::kWarning, "CRYPTED_(RAW)DUMP_GETKEY failed with CDUMP_ERROR_CODE %d.",
                            static_cast<int>(ReplyWord(0)));
        return Result::kCommunicationsError;
      }
      if (status == kRefusedOverflow) {
        notifier_->Message(MessageLevel::kWarning, kOverflow);
        return Result::kCommunicationsError;
      }
      // An unexpected frame with any other status does not end the wait; the next pass listens
      // again until the passes are used up. Results other than an unexpected frame are returned at
      // once.
      continue;
    }
    if (result != kSuccess) return result;
    notifier_->Message(MessageLevel::kProtocol, "Received CRYPTED_(RAW)DUMP_GETKEY_RESPONSE");
    const uint8_t* bytes = nullptr;
    uint32_t length = 0;
    if (!EncryptedBytes(*this, &bytes, &length)) {
      notifier_->Message(MessageLevel::kProtocol, "Length field of CRYPTED_DUMP_GETKEY_RESPONSE is too big.");
      return Result::kCommunicationsError;
    }
    result = session->AppendKey(bytes, length);
    if (result != kSuccess) {
      notifier_->MessageF(MessageLevel::kError, "Error while storing encryption key: %i", result);
      return result;
    }
    *keyWaitMs = GetClock().NowMs() - waitStart;
    return kSuccess;
  }
  // A dump without its key cannot be unlocked: the session has failed.
  notifier_->Message(MessageLevel::kError, "CRYPTED_(RAW)DUMP_GETKEY failed");
  return Result::kCommunicationsError;
}

// Fetches a log in one data exchange between start and finish, using the crypted session codes. It
// has no regions to walk, and the image's size and layout are not consulted.
ResultCode BootImageInterface::EncryptedDump(FileImage* image) {
  if (!image) return Result::kBadParameters;
  const uint32_t maxPayload = framing_.GetMaxPayload();
  // The same rule as for a dump that is not raw: a payload of 2048 gives 1984, and large payloads
  // stop at kMaxEncryptedLength.
  const uint32_t piece = std::min(maxPayload > 64 ? (maxPayload - 64) / 16 * 16 : 0, kMaxEncryptedLength);
  if (piece == 0) return Result::kInternalError;
  image->FreeData();
  DumpSession session;
  notifier_->Message(MessageLevel::kProtocol, "Requesting encrypted dump session.");
  ResultCode result = StartDumpSession(&session, kCmdCryptedDumpStart, kDoneCryptedDumpStart, piece, piece,
                                       "Error while writing encrypted data: %i");
  if (result != kSuccess) return result;
  uint8_t status = 0;
  const uint8_t* bytes = nullptr;
  uint32_t length = 0;

  // Written after the start exchange, which uses the same payload buffer for its own word.
  PutWord(0, 1);
  PutWord(4, piece);
  result = Transceive(kCmdCryptedMmcLog, kDoneCryptedMmcLog, 0, &status, 8, ReadTransferTimeout(piece));
  // A loader without the log refuses with code 4 (or a NAK carrying 4).
  if (result == Result::kNotSupported || (result == kUnexpectedFrame && status == kReplyNotSupported)) {
    notifier_->Message(MessageLevel::kWarning, "Failure: Not a SanDisk MMC");
    return Result::kNotSupported;
  }
  // Overflow and alignment refusals keep results of their own; the others end as a communications
  // error. There is no second attempt with smaller pieces here.
  if (result == kUnexpectedFrame) {
    if (status == kRefusedOverflow) {
      notifier_->Message(MessageLevel::kWarning, kOverflow);
      return kDumpOverflow;
    }
    if (status == kRefusedAlignment) {
      notifier_->Message(MessageLevel::kWarning, kNotDword);
      return Result::kBadParameters;
    }
    if (status == kRefusedDump)
      notifier_->MessageF(MessageLevel::kWarning, "CRYPTED_MMC_LOG_RESPONSE failed with CDUMP_ERROR_CODE %d.",
                          static_cast<int>(ReplyWord(0)));
    notifier_->Message(MessageLevel::kError, "CRYPTED_MMC_LOG failed");
    return Result::kCommunicationsError;
  }
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kProtocol, "Received CRYPTED_MMC_LOG_RESPONSE");
  if (!EncryptedBytes(*this, &bytes, &length)) {
    notifier_->Message(MessageLevel::kProtocol, "Length field of CRYPTED_MMC_LOG_RESPONSE is too big.");
    return Result::kCommunicationsError;
  }
  result = session.AppendDump(bytes, length);
  if (result != kSuccess) {
    notifier_->MessageF(MessageLevel::kError, "Error while writing encrypted data: %i", result);
    return result;
  }

  notifier_->Message(MessageLevel::kProtocol, "Requesting completion of dump session.");
  result = FinishDumpSession(FlashDumpSession::kCrypted, piece, &session);
  if (result != kSuccess) return result;
  uint64_t keyWaitMs = 0;
  result = ReceiveDumpKey(FlashDumpSession::kCrypted, piece, &session, &keyWaitMs);
  if (result != kSuccess) return result;
  // Reached only with the log, the final block and the key all in the session; every earlier
  // failure returns without adding to the image.
  result = session.MoveInto(image);
  if (result != kSuccess) notifier_->MessageF(MessageLevel::kError, "Error while writing encrypted data: %i", result);
  return result;
}

}  // namespace VTX_PXK
