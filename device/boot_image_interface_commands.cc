// Flash-changing loader commands: sector and whole-MCT erase, programming an
// image with the per-sector SHA-1 skip, and the device-side verifications.
#include <algorithm>
#include <cstring>

#include "core/file_image.h"
#include "core/notifier.h"
#include "core/progress_phase.h"
#include "crypto/sha1.h"
#include "device/boot_image_interface.h"
#include "device/device_result.h"
#include "device/le_bytes.h"
#include "platform/clock.h"

namespace VTX_PXK {
namespace {

// Positions and lengths go to the device as 32-bit words, so FlashProgram turns away an image of
// this size or larger.
constexpr uint64_t k4GiB = 0x100000000ull;
// Layout as EraseSector fills it: target at 0, length at 4, a 20-byte SHA-1 digest at 8, mode at
// 28, block count at 32, which ends at byte 36.
constexpr uint16_t kEraseRequestSize = 36;
// CRCVerify fills only the first 12 bytes; the rest go out as zeros.
constexpr uint16_t kCrcRequestSize = 36;
// Two words come before the image bytes in a data request: the target, then the count of blank
// bytes that were left out.
constexpr uint32_t kDataHeader = 8;
// Upper limit of sectors per erase request, used only when the device reports
// kFeatureMultiBlockErase; without it each request normally covers one sector.
constexpr uint32_t kMultiBlockErase = 128;
constexpr uint32_t kReadVerifyChunk = 160;
// Address, count and one expected byte at offset 8, followed by three zero bytes.
constexpr uint16_t kReadVerifyRequestSize = 12;
constexpr uint8_t kCompleteArgument = 0x40;

const char kOutOfRange[] = "The flash region specified is out of range.  Check Address and length";
const char kOverflow[] = "Failure: overflow";
const char kWriteProtected[] = "Failure: The flash region specified is write protected.";
const char kNotDwordOrWord[] = "Failure: Address / length specified is not a multiple of a DWORD / WORD";
const char kNotDword[] = "Failure: Address or length specified is not a multiple of a DWORD";

// Shared by EraseSector and EraseAllMCT. Write protection keeps its own result code, so a caller
// can tell it from bad parameters.
const BootImageInterface::Refusal kEraseRefusals[] = {
    {BootImageInterface::kRefusedOverflow, 2, kOverflow, DeviceResult::kBadParameters},
    {BootImageInterface::kRefusedOutOfRange, 1, kOutOfRange, DeviceResult::kBadParameters},
    {BootImageInterface::kRefusedAlignment, 1, kNotDwordOrWord, DeviceResult::kBadParameters},
    {BootImageInterface::kRefusedWriteProtected, 1, kWriteProtected, BootImageInterface::kWriteProtected},
};

// FlashProgram looks these up itself through MapRefusal instead of attaching them to the request,
// because a status that is not listed here leads to a retry and not to a failure.
const BootImageInterface::Refusal kDataRefusals[] = {
    {BootImageInterface::kRefusedOutOfRange, 1, kOutOfRange, DeviceResult::kBadParameters},
    {BootImageInterface::kRefusedAlignment, 2, kNotDword, DeviceResult::kBadParameters},
    {BootImageInterface::kRefusedOverflow, 2, kOverflow, DeviceResult::kBadParameters},
    {BootImageInterface::kRefusedWriteProtected, 1, kWriteProtected, BootImageInterface::kWriteProtected},
};

const BootImageInterface::Refusal kCrcRefusals[] = {
    {BootImageInterface::kRefusedOutOfRange, 1, kOutOfRange, DeviceResult::kBadParameters},
    {BootImageInterface::kRefusedAlignment, 1, kNotDword, DeviceResult::kBadParameters},
    {BootImageInterface::kRefusedOverflow, 2, kOverflow, DeviceResult::kBadParameters},
};

// N is deduced from the array, so the count cannot drift from the table when a row is added. Only
// the pointer is stored, so the table must outlive the request; the tables here are static.
template <size_t N>
void SetRefusals(BootImageInterface::Refusal const (&table)[N], const BootImageInterface::Refusal** refusals,
                 size_t* count) {
  *refusals = table;
  *count = N;
}

// The result is capped because erase positions are rounded out to whole sectors and can pass the
// caller's total: 0x3000 done of 0x2800 gives 120, shown as 100. A zero total gives 100 and avoids
// the division.
uint32_t Percent(uint64_t done, uint64_t total) {
  if (total == 0) return 100;
  const uint64_t p = done * 100 / total;
  return static_cast<uint32_t>(p > 100 ? 100 : p);
}

}  // namespace

// ---------------------------------------------------------------- erase

ResultCode BootImageInterface::EraseSector(const MemoryRegion& region, bool progress, uint32_t mode,
                                           const uint8_t* digest, bool* contentDiffered, uint64_t totalBytes,
                                           uint64_t bytesDoneBefore) {
  if (!region.IsValid()) return DeviceResult::kBadParameters;
  // An empty region counts as done, and nothing is sent.
  if (region.GetLength() == 0) return kSuccess;
  const bool units = region.IsInUnits();

  // Positions are device byte addresses (sector index × sector size in
  // units); `end` is exclusive and rounded up to the end of its sector.
  uint64_t pos = 0, end = 0;
  uint32_t unitSize = 0;
  // A region in units uses the size of its first sector for the whole range. GetEnd is inclusive,
  // hence the + 1: sectors 10 to 13 of 512 bytes give pos 5120 and end 7168.
  if (units) {
    unitSize = memoryMap_->GetSectorSize(region.GetStart());
    if (unitSize == 0) return DeviceResult::kInternalError;
    pos = static_cast<uint64_t>(region.GetStart()) * unitSize;
    end = (static_cast<uint64_t>(region.GetEnd()) + 1) * unitSize;
  } else {
    // An address region is widened to whole sectors at both ends. With 0x1000-byte sectors, 0x1200
    // to 0x2FFF becomes pos 0x1000 and end 0x3000. A size of zero means the map has no sector
    // there, so no range can be formed.
    const uint32_t startSize = memoryMap_->GetSectorSize(region.GetStart());
    const uint32_t endSize = memoryMap_->GetSectorSize(region.GetEnd());
    if (startSize == 0 || endSize == 0) return DeviceResult::kInternalError;
    pos = memoryMap_->AlignToSector(region.GetStart());
    end = static_cast<uint64_t>(memoryMap_->AlignToSector(region.GetEnd())) + endSize;
  }
  const uint64_t first = pos;
  const uint64_t regionBytes = end - first;

  const uint32_t perRequest =
      features_ && features_->SupportsFeature(kFeatureMultiBlockErase) ? kMultiBlockErase : 1;
  uint32_t firstCount = 0;
  const uint32_t eraseGroup = memoryMap_->GetEraseGroupSize();
  // Makes the first request stop at an erase-group boundary, counted from the start of the
  // partition, so that the following requests start from that boundary. With 512-byte sectors, a
  // 65536-byte group and offset 100, into is 51200, 14336 bytes remain and firstCount is 28. A
  // firstCount of zero means no special first request.
  if (memoryMap_->GetFlashConfigType() == 2 && eraseGroup != 0 && regionBytes > eraseGroup) {
    uint32_t offset = 0, partition = 0;
    if (memoryMap_->GetMMCPartitionForAddress(region.GetStart(), &offset, &partition) != kSuccess) {
      notifier_->Message(1, "Failure: Unable to retrieve partition information during erase.");
      return DeviceResult::kInternalError;
    }
    const uint32_t sectorSize = units ? unitSize : memoryMap_->GetSectorSize(region.GetStart());
    const uint64_t into = (static_cast<uint64_t>(offset) * sectorSize) % eraseGroup;
    const uint64_t firstBytes = eraseGroup - into;
    // At least one sector is taken, so the loop below still advances when a group is smaller than
    // a sector.
    firstCount = static_cast<uint32_t>(std::max<uint64_t>(1, firstBytes / sectorSize));
  }

  Request request = Make(kCmdEraseSector, 0xDE, kEraseRequestSize, EraseTimeout(), "ERASE_SECTOR failed");
  SetRefusals(kEraseRefusals, &request.refusals, &request.refusalCount);
  for (bool firstRequest = true; pos < end; firstRequest = false) {
    // Address regions look the size up again on each pass, since sectors need not all be the same
    // size.
    const uint32_t sectorSize = units ? unitSize : memoryMap_->GetSectorSize(static_cast<uint32_t>(pos));
    if (sectorSize == 0) return DeviceResult::kInternalError;
    uint64_t blocks = firstRequest && firstCount ? firstCount : perRequest;
    const uint64_t left = end - pos;
    // Limits the request to the sectors that are left, counting a partial one as whole; length is
    // then cut to the bytes that really remain.
    blocks = std::min<uint64_t>(blocks, (left + sectorSize - 1) / sectorSize);
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(blocks * sectorSize, left));
    // The bar shows the sector index (units) or the address being erased.
    if (progress)
      notifier_->Progress(kPhaseErasing, Percent(pos - first + bytesDoneBefore, totalBytes),
                          static_cast<int32_t>(units ? pos / unitSize : pos));

    const uint32_t target = units ? static_cast<uint32_t>(pos / unitSize) : static_cast<uint32_t>(pos);
    std::memset(Payload(), 0, kEraseRequestSize);
    PutWord(0, target);
    PutWord(4, length);
    // Only mode 2 carries a digest. In other modes bytes 8 to 27 stay zero from the memset.
    if (mode == 2 && digest) std::memcpy(Payload() + 8, digest, 20);
    PutWord(28, mode);
    PutWord(32, static_cast<uint32_t>(blocks));
    if (units)
      notifier_->MessageF(4, "Requesting ERASE_SECTOR 0x%08X:0x%08X. Erasing %i blocks.", target, length,
                          static_cast<int>(blocks));
    else
      notifier_->MessageF(4, "Requesting ERASE_SECTOR 0x%08X", target);
    ResultCode result = Run(request, nullptr);
    if (result != kSuccess) return result;
    // The flag is overwritten by each request, so it describes a region only if that region fits
    // in one request. FlashProgram keeps to this by passing one sector at a time.
    if (mode == 2 && contentDiffered) {
      if (!ReplyHolds(4, kCmdEraseSector)) return DeviceResult::kInternalError;
      *contentDiffered = ReplyWord(0) != 0;
    }
    notifier_->Message(4, "Received DONE_ERASE_SECTOR");
    pos += blocks * sectorSize;
  }
  // end is exclusive, so the last position shown is one sector or one byte before it.
  if (progress)
    notifier_->Progress(kPhaseErasing, Percent(regionBytes + bytesDoneBefore, totalBytes),
                        static_cast<int32_t>(units ? end / unitSize - 1 : end - 1));
  return kSuccess;
}

// Plain erase in mode 1, without a digest comparison. The two byte counts let a caller run one
// progress bar across several regions.
ResultCode BootImageInterface::EraseRegion(const MemoryRegion& region, uint64_t totalBytes,
                                           uint64_t bytesDoneBefore) {
  return EraseSector(region, true, 1, nullptr, nullptr, totalBytes, bytesDoneBefore);
}

// The outcome is in the first reply byte, where non-zero means success. A completed exchange is
// therefore not enough, and a zero there is reported as a communications error.
ResultCode BootImageInterface::EraseAllMCT() {
  Request request = Make(kCmdEraseAllMct, 0xF4, 0, EraseTimeout(), "ERASE_ALL_MCT failed");
  SetRefusals(kEraseRefusals, &request.refusals, &request.refusalCount);
  request.attemptText = "Requesting ERASE_ALL_MCT";
  ResultCode result = Run(request, nullptr);
  if (result != kSuccess) return result;
  notifier_->Message(4, "Received DONE_ERASE_ALL_MCT");
  if (ReplyByte(0) != 0) return kSuccess;
  notifier_->Message(1, "ERASE_ALL_MCT failed");
  return DeviceResult::kCommunicationsError;
}

// ---------------------------------------------------------------- programming

ResultCode BootImageInterface::FlashProgram(FileImage* image, bool sha1Skip, bool noErase) {
  // Each region is written in pieces. On entering a sector the loop erases it, or lets the device
  // compare a digest and skip it; it then sends the pieces and finishes the region with COMPLETE.
  // A frame that fits neither success nor a known refusal moves the position back to a sector
  // start.
  const uint64_t startMs = GetClock().NowMs();
  if (!image) return DeviceResult::kBadParameters;
  const bool units = image->UsesUnits();
  // Images in units are always erased sector by sector, so the caller's noErase is ignored for
  // them.
  if (units) noErase = false;
  const uint8_t command = noErase ? kCmdFlashDataNoErase : kCmdFlashData;
  const ProgressPhase phase = noErase ? kPhaseErasing : kPhaseWriting;
  const uint64_t size = image->GetSize();
  const uint8_t* data = image->GetData();
  if (size >= k4GiB || size == 0 || !data) return DeviceResult::kBadParameters;
  // Used only for the progress bar. Regions in units are counted in sectors, so the size is
  // rounded up to match: 1000 bytes with 512-byte sectors give 1024.
  uint64_t total = size;
  if (units) {
    const uint32_t unit = memoryMap_->GetSectorSize(0);
    if (unit == 0) return DeviceResult::kInternalError;
    total = (size + unit - 1) / unit * unit;
  }
  const uint32_t maxPayload = framing_.GetMaxPayload();
  if (maxPayload == 0) return DeviceResult::kInternalError;

  // Length and timeout are zero here because they are set for each piece just before sending.
  Request dataRequest = Make(command, 0xDF, 0, 0, nullptr);
  Request complete = Make(kCmdComplete, kReplyAck, 0, longTimeoutMs_, nullptr);
  complete.argument = kCompleteArgument;

  uint64_t doneBefore = 0;
  int32_t lastShown = 0;
  for (uint32_t n = 0; n < image->GetNumRegions(); ++n) {
    MemoryRegion region;
    // A region that cannot be read, is invalid or has no data is passed over without failing the
    // whole image.
    if (image->GetRegion(n, &region) != kSuccess || !region.IsValid()) continue;
    const uint8_t* regionData = image->GetRegionData(n);
    if (!regionData) continue;
    // Relies on the region data pointing into the buffer returned by GetData.
    const uint64_t dataOffset = static_cast<uint64_t>(regionData - data);
    const bool regionUnits = units && region.IsInUnits();
    uint64_t regionBytes = region.GetLengthInBytes(*memoryMap_);
    if (!region.IsInUnits()) regionBytes = region.GetLength();
    if (regionBytes == 0) continue;
    // A region rounded to whole sectors can be longer than the image: two 512-byte sectors for a
    // 1000-byte image are cut to 1000, so the last sector is only partly covered.
    regionBytes = std::min(regionBytes, size);
    // The image bytes of this region that exist; the rest counts as blank.
    const uint64_t present = dataOffset < size ? std::min(regionBytes, size - dataOffset) : 0;

    uint32_t unitSize = 0;
    uint64_t base = region.GetStart();
    if (regionUnits) {
      unitSize = memoryMap_->GetSectorSize(region.GetStart());
      if (unitSize == 0) return DeviceResult::kInternalError;
      base = static_cast<uint64_t>(region.GetStart()) * unitSize;
    } else if (memoryMap_->GetSectorSize(region.GetStart()) == 0) {
      notifier_->Message(1, "FlashProgram failed: The flash region specified is out of range.  Check Address "
                            "and length");
      return DeviceResult::kBadParameters;
    }
    // Exclusive and 64 bits wide, so a region that reaches the top of the 32-bit address space
    // does not wrap to zero.
    const uint64_t regionEnd = base + regionBytes;
    // Finds the bounds of the sector holding an address. In units this is plain arithmetic on
    // unitSize; otherwise the memory map is asked each time. On failure the outputs are left
    // unchanged.
    auto sectorOf = [&](uint64_t address, uint64_t* start, uint64_t* sectorEnd) -> bool {
      if (regionUnits) {
        *start = address - address % unitSize;
        *sectorEnd = *start + unitSize;
        return true;
      }
      const uint32_t s = memoryMap_->AlignToSector(static_cast<uint32_t>(address));
      const uint32_t sz = memoryMap_->GetSectorSize(s);
      if (sz == 0) return false;
      *start = s;
      *sectorEnd = static_cast<uint64_t>(s) + sz;
      return true;
    };
    uint64_t sectorStart = 0, sectorEnd = 0;
    if (!sectorOf(base, &sectorStart, &sectorEnd)) return DeviceResult::kInternalError;
    notifier_->MessageF(3, "Programming Flash: 0x%08X - 0x%08X", static_cast<uint32_t>(regionUnits ? base : sectorStart),
                        static_cast<uint32_t>((regionUnits ? base : sectorStart) + regionBytes - 1));

    // Mode 2 asks the device to compare the digest before erasing; mode 0 sends none.
    uint32_t eraseMode = sha1Skip ? 2 : 0;
    // Both flags describe the current sector only and must be cleared whenever the loop enters
    // another sector or restarts.
    bool erased = false, skipped = false;
    uint64_t pos = base;
    // Starts again from `address` (a sector start, never before the region).
    auto restartAt = [&](uint64_t address) -> ResultCode {
      // Clearing erased matters: the sector may be partly written already and has to be erased
      // again before its data is resent. The clamp to base keeps a region that starts inside a
      // sector from reading image data before its own.
      GetClock().SleepMs(kRetryDelayMs);
      pos = std::max(address, base);
      if (!sectorOf(pos, &sectorStart, &sectorEnd)) return DeviceResult::kInternalError;
      erased = false;
      skipped = false;
      framing_.Reset();
      return kSuccess;
    };
    while (pos < regionEnd) {
      lastShown = static_cast<int32_t>(regionUnits ? pos / unitSize : pos);
      notifier_->Progress(phase, Percent(doneBefore + (pos - base), total), lastShown);
      if (pos >= sectorEnd) {
        // Pieces stop at sectorEnd, so that value is also the start of the next sector. It is
        // passed by value, which allows the same variable to receive the new end.
        if (!sectorOf(sectorEnd, &sectorStart, &sectorEnd)) return DeviceResult::kInternalError;
        erased = false;
        skipped = false;
        // From the second sector on, NAND regions in units use mode 3 while more sectors follow
        // and mode 0 for the last. This also replaces mode 2, so the digest comparison then
        // applies to the first sector only.
        if (regionUnits && memoryMap_->IsNAND()) eraseMode = sectorEnd < regionEnd ? 3 : 0;
      }
      const uint32_t sectorIndex = regionUnits ? static_cast<uint32_t>(sectorStart / unitSize) : 0;
      // A piece never crosses a sector, because the erase or skip decision holds for one sector.
      // With a payload limit of 0x800, 0x1000-byte sectors and pos 0xC00, the piece ends at 0x1000
      // and has 0x400 bytes.
      const uint64_t pieceEnd = std::min({pos + maxPayload, sectorEnd, regionEnd});
      const uint32_t piece = static_cast<uint32_t>(pieceEnd - pos);
      const uint64_t offset = pos - base;  // region-relative
      // In units each piece names just its sector and carries no offset within it, so the pieces
      // of a sector must go out in order from its start.
      const uint32_t target =
          regionUnits ? static_cast<uint32_t>(sectorStart / unitSize) : static_cast<uint32_t>(pos);

      if (!noErase && !erased) {
        const uint64_t eraseEnd = std::min(sectorEnd, regionEnd);
        uint8_t digest[20] = {};
        if (eraseMode == 2) {
          // The bytes the sector will hold: the image's, blank past its end.
          // The erase takes the whole sector, so the digest covers the whole
          // sector: one the region ends inside is compared as it will be
          // after the write.
          Sha1Context context;
          Sha1Init(&context);
          const uint64_t hashBytes = (regionUnits ? eraseEnd : sectorEnd) - pos;
          // Splits the hash between image bytes and 0xFF fill. With present 0x1800, offset 0x1000
          // and 0x1000 bytes to hash, 0x800 come from the image and 0x800 are blank.
          const uint64_t fromImage = offset < present ? std::min(hashBytes, present - offset) : 0;
          Sha1Update64(&context, data + dataOffset + offset, fromImage);
          uint8_t blank[256];
          std::memset(blank, 0xFF, sizeof(blank));
          for (uint64_t left = hashBytes - fromImage; left;) {
            const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(left, sizeof(blank)));
            Sha1Update(&context, blank, static_cast<int32_t>(step));
            left -= step;
          }
          Sha1Final(&context, digest, static_cast<int64_t>(hashBytes));
        }
        const MemoryRegion eraseRange =
            regionUnits ? MemoryRegion(target, 1, true)
                        : MemoryRegion(static_cast<uint32_t>(pos), static_cast<uint32_t>(eraseEnd - pos), false);
        // EraseSector writes this only in mode 2, so starting from true means no other mode can
        // lead to a skip.
        bool differed = true;
        ResultCode result = EraseSector(eraseRange, false, eraseMode, eraseMode == 2 ? digest : nullptr, &differed,
                                        0, 0);
        if (result != kSuccess) return result;
        // Equal digests mean the sector already holds the wanted content. Its remaining pieces
        // still advance pos without being sent, and COMPLETE still follows at the end of the
        // region.
        if (eraseMode == 2 && !differed) {
          notifier_->Message(3, "CRC Passed. Not erasing/writing");
          skipped = true;
        }
        erased = true;
      }

      if (!skipped) {
        uint32_t blank = 0;
        // Trailing blank bytes are counted in the header instead of being sent. If the piece runs
        // past the image data, the part beyond it is blank: offset 800, piece 400 and present 1000
        // give 200 blank and 200 sent. At or past present the whole piece is blank.
        if (offset + piece > present) {
          blank = static_cast<uint32_t>(std::min<uint64_t>(piece, offset + piece - std::max(offset, present)));
        } else {
          blank = CountTrailingBlankWords(data + dataOffset + offset, piece);
        }
        const uint32_t sent = piece - blank;
        notifier_->MessageF(4, "FLASH_DATA 0x%X:0x%08X, 0x%X bytes (0x%X FF)",
                            regionUnits ? sectorIndex : static_cast<uint32_t>(sectorStart),
                            static_cast<uint32_t>(pos), piece, blank);
        if (piece > 0xFFFF) {
          notifier_->Message(1, "currentBlockSize > WORD!");
          return DeviceResult::kInternalError;
        }
        // The header must be written after the erase above, since EraseSector builds its request
        // in the same payload buffer.
        PutWord(0, target);
        PutWord(4, blank);
        // A fully blank piece sends the header alone, with the blank count equal to the piece
        // size.
        if (sent) std::memcpy(Payload() + kDataHeader, data + dataOffset + offset, sent);
        dataRequest.length = static_cast<uint16_t>(sent + kDataHeader);
        dataRequest.timeoutMs = TransferTimeout(sent, 12000);
        uint8_t status = 0;
        ResultCode result = Run(dataRequest, &status);
        if (result == kUnexpectedFrame) {
          // A known refusal is final, as resending would meet the same answer. kSuccess from the
          // lookup means that no row matched, which leaves the retry.
          ResultCode refused = MapRefusal(kDataRefusals, sizeof(kDataRefusals) / sizeof(kDataRefusals[0]), status);
          if (refused != kSuccess) return refused;
          if (retryCount_ < 1) {
            notifier_->Message(1, "FLASH_DATA failed");
            return DeviceResult::kCommunicationsError;
          }
          // The loader lost track: write again from the sector before.
          uint64_t previous = sectorStart;
          // One byte before this sector lies in the previous one. With 0x1000-byte sectors and a
          // region from 0x1800, sector 0x3000 goes back to 0x2000, while 0x2000 gives 0x1000,
          // which restartAt raises to 0x1800. In the region's first sector the restart stays
          // there.
          if (sectorStart > base) {
            uint64_t s = 0, e = 0;
            if (sectorOf(sectorStart - 1, &s, &e)) previous = s;
          }
          result = restartAt(previous);
          if (result != kSuccess) return result;
          // Must bypass the assignment of pieceEnd below, which would undo the position set by
          // restartAt.
          continue;
        }
        if (result != kSuccess) return result;
        notifier_->Message(4, "Received DONE_FLASH_DATA");
      }
      pos = pieceEnd;

      // Sent once the region's last piece is done. If the answer is unexpected, only the last
      // sector is repeated; pos then falls below regionEnd again, so the loop carries on and later
      // sends COMPLETE anew.
      if (pos == regionEnd) {
        notifier_->Message(4, "Requesting COMPLETE");
        ResultCode result = Run(complete, nullptr);
        if (result == kUnexpectedFrame) {
          if (retryCount_ < 1) {
            notifier_->Message(1, "COMPLETE failed");
            return DeviceResult::kCommunicationsError;
          }
          result = restartAt(sectorStart);
          if (result != kSuccess) return result;
          continue;
        }
        if (result != kSuccess) return result;
        notifier_->Message(4, "Received COMPLETE_DONE");
      }
    }
    doneBefore += regionBytes;
  }
  notifier_->Progress(phase, 100, lastShown);
  // The throughput is based on the full image size, including sectors that were skipped and blank
  // bytes that were not sent.
  LogThroughput(startMs, GetClock().NowMs(), size);
  return kSuccess;
}

// ---------------------------------------------------------------- verification

ResultCode BootImageInterface::CRCVerify(const MemoryRegion& region, uint32_t startRegister,
                                         uint32_t* crcRegister) {
  // The device computes the CRC from startRegister and its register is handed back without being
  // judged; comparing it with an expected value is up to the caller.
  if (!region.IsValid() || !crcRegister) return DeviceResult::kBadParameters;
  const uint64_t bytes = region.GetLengthInBytes(*memoryMap_);
  // Grows by 200 ms for each full 64 KiB, so 1 MiB gets 5000 + 16 * 200 = 8200 ms. The cap takes
  // effect from 303 blocks on.
  const uint64_t timeout = std::min<uint64_t>(0xFFFF, 5000 + 200 * (bytes / 65536));
  std::memset(Payload(), 0, kCrcRequestSize);
  // Start and length go out in the region's own terms, so a region in units sends sector numbers
  // here, whereas ReadVerify converts to bytes.
  PutWord(0, region.GetStart());
  PutWord(4, region.GetLength());
  PutWord(8, startRegister);
  Request request = Make(kCmdCrcVerify, 0xCC, kCrcRequestSize, static_cast<uint32_t>(timeout), "CRC_VERIFY failed");
  SetRefusals(kCrcRefusals, &request.refusals, &request.refusalCount);
  char text[80];
  snprintf(text, sizeof(text), "Requesting DO_CRC_VERIFY 0x%08x-0x%08X", region.GetStart(), region.GetEnd());
  request.attemptText = text;
  ResultCode result = Run(request, nullptr);
  if (result != kSuccess) return result;
  // Without a full word in the reply, *crcRegister keeps its old value.
  if (!ReplyHolds(4, kCmdCrcVerify)) return DeviceResult::kInternalError;
  *crcRegister = ReplyWord(0);
  notifier_->Message(4, "Received CRC_VERIFY");
  return kSuccess;
}

ResultCode BootImageInterface::ReadVerify(const MemoryRegion& region, uint8_t expected) {
  // Has the device check that the range holds one repeated byte value, in chunks of at most 160
  // bytes, and stops at the first chunk that fails. A 400-byte region takes requests of 160, 160
  // and 80.
  if (!region.IsValid()) return DeviceResult::kBadParameters;
  notifier_->MessageF(3, "ReadVerify: 0x%X-%0X against 0x%02x", region.GetStart(), region.GetEnd(), expected);
  const uint64_t length = region.GetLengthInBytes(*memoryMap_);
  const uint64_t start = region.IsInUnits()
                             ? static_cast<uint64_t>(region.GetStart()) * memoryMap_->GetSectorSize(region.GetStart())
                             : region.GetStart();
  for (uint64_t done = 0; done < length;) {
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kReadVerifyChunk, length - done));
    const uint32_t address = static_cast<uint32_t>(start + done);
    notifier_->Progress(kPhaseVerifyingLoad, Percent(done, length), static_cast<int32_t>(address));
    std::memset(Payload(), 0, kReadVerifyRequestSize);
    PutWord(0, address);
    PutWord(4, count);
    Payload()[8] = expected;
    // Advanced before the exchange, so the message shows the offset after this chunk. Any failure
    // returns, so no chunk depends on the old value.
    done += count;
    notifier_->MessageF(3, "READVERIFY %d %d     %d", static_cast<int>(address), static_cast<int>(count),
                        static_cast<int>(done));
    uint8_t status = 0;
    ResultCode result = Transceive(kCmdReadVerify, 0x28, 0, &status, kReadVerifyRequestSize, longTimeoutMs_);
    if (result != kSuccess) return result;
    if (!ReplyHolds(4, kCmdReadVerify)) return DeviceResult::kInternalError;
    // A non-zero word means the content did not match. It gets its own result, apart from
    // transport errors.
    if (ReplyWord(0) != 0) {
      notifier_->MessageF(2, "ReadVerify failed verification with error code: %d", static_cast<int>(ReplyWord(0)));
      return kVerifyMismatch;
    }
  }
  // Shows the last address checked. For an empty region, which passes without a request, nothing
  // is subtracted, so a start of zero does not become negative.
  notifier_->Progress(kPhaseVerifyingLoad, 100, static_cast<int32_t>(start + length - (length != 0 ? 1 : 0)));
  return kSuccess;
}

}  // namespace VTX_PXK
