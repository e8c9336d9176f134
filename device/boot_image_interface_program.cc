// Erasing and programming: sector and whole-MCT erase, programming an
// image with the per-sector SHA-1 skip, and the device-side verifications.
#include <algorithm>
#include <cstring>
#include <vector>

#include "core/file_image.h"
#include "core/notifier.h"
#include "core/progress_phase.h"
#include "core/result_code.h"
#include "crypto/sha1.h"
#include "device/boot_image_interface.h"
#include "device/boot_image_interface_internal.h"
#include "platform/clock.h"

namespace VTX_PXK {
namespace boot_image_internal {

// Each row turns a status code from the device into a message level, a text and the result to
// return. EraseSector and EraseAllMCT both attach this table to their request. A write-protected
// sector keeps a result of its own, so callers can tell it from the three bad-parameter cases.
const BootImageInterface::Refusal kEraseSectorRefusals[kFlashRefusalCount] = {
    {BootImageInterface::kRefusedOverflow, MessageLevel::kWarning, kOverflow, Result::kBadParameters},
    {BootImageInterface::kRefusedOutOfRange, MessageLevel::kError, kOutOfRange, Result::kBadParameters},
    {BootImageInterface::kRefusedAlignment, MessageLevel::kError, kNotDwordOrWord, Result::kBadParameters},
    {BootImageInterface::kRefusedWriteProtected, MessageLevel::kError, kWriteProtected,
     BootImageInterface::kWriteProtected},
};

// Covers the same statuses as the erase table, but a misaligned address is only a warning here and
// has its own text. It is not attached to the data request: SendProgramChunk hands it to
// FlashDataLost, which must sort refusals from frames that merely call for a rewrite.
const BootImageInterface::Refusal kFlashDataRefusals[kFlashRefusalCount] = {
    {BootImageInterface::kRefusedOutOfRange, MessageLevel::kError, kOutOfRange, Result::kBadParameters},
    {BootImageInterface::kRefusedAlignment, MessageLevel::kWarning, kNotDword, Result::kBadParameters},
    {BootImageInterface::kRefusedOverflow, MessageLevel::kWarning, kOverflow, Result::kBadParameters},
    {BootImageInterface::kRefusedWriteProtected, MessageLevel::kError, kWriteProtected,
     BootImageInterface::kWriteProtected},
};

}  // namespace boot_image_internal

namespace {

using namespace boot_image_internal;

// StartProgram turns down an image of this size or larger, so an image size that gets through fits
// in 32 bits.
constexpr uint64_t k4GiB = 0x100000000ull;
constexpr uint16_t kEraseRequestSize = 36;
constexpr uint16_t kCrcRequestSize = 36;
constexpr uint32_t kDataHeader = 8;
// The most sectors EraseSector puts in an ordinary request when the device supports multi-block
// erase; without that feature it is one.
constexpr uint32_t kMultiBlockErase = 128;
constexpr uint32_t kReadVerifyChunk = 160;
constexpr uint16_t kReadVerifyRequestSize = 12;
constexpr uint8_t kCompleteArgument = 0x40;

// Has no write-protected row, because a CRC request does not change the flash.
const BootImageInterface::Refusal kCrcRefusals[] = {
    {BootImageInterface::kRefusedOutOfRange, MessageLevel::kError, kOutOfRange, Result::kBadParameters},
    {BootImageInterface::kRefusedAlignment, MessageLevel::kError, kNotDword, Result::kBadParameters},
    {BootImageInterface::kRefusedOverflow, MessageLevel::kWarning, kOverflow, Result::kBadParameters},
};

// Taking the table as an array reference lets the compiler supply N, so the count cannot drift
// from the rows. The request keeps only a pointer, which works because the tables have static
// lifetime.
template <size_t N>
void SetRefusals(BootImageInterface::Refusal const (&table)[N], const BootImageInterface::Refusal** refusals,
                 size_t* count) {
  *refusals = table;
  *count = N;
}

}  // namespace

// ---------------------------------------------------------------- erase

void BootImageInterface::PutEraseRequest(uint32_t target, uint32_t length, uint32_t mode, uint32_t blocks,
                                         const uint8_t* digest) {
  // The payload buffer is reused between requests. Clearing it first leaves the digest field zero
  // when no digest is passed, instead of holding bytes of an earlier request.
  std::memset(Payload(), 0, kEraseRequestSize);
  PutWord(EraseField::kTarget, target);
  PutWord(EraseField::kLength, length);
  if (digest != nullptr) std::memcpy(Payload() + EraseField::kDigest, digest, 20);
  PutWord(EraseField::kMode, mode);
  PutWord(EraseField::kBlocks, blocks);
}

// Widens the region to whole sectors, then sends one request after another until the end is
// reached, stopping at the first failure; sectors erased before it stay erased. contentDiffered is
// written only in digest mode and after a good reply, so the caller must give it a starting value.
// With several requests it holds the answer to the last one.
ResultCode BootImageInterface::EraseSector(const MemoryRegion& region, EraseProgress shown, uint32_t mode,
                                           const uint8_t* digest, bool* contentDiffered, uint64_t totalBytes,
                                           uint64_t bytesDoneBefore) {
  if (!region.IsValid()) return Result::kBadParameters;
  // An empty region succeeds without any traffic. The check has to come before EraseBounds, which
  // would round even an empty region out to a sector.
  if (region.GetLength() == 0) return kSuccess;
  const bool progress = shown == EraseProgress::kShown;
  const bool units = region.IsInUnits();
  uint64_t pos = 0, end = 0;
  uint32_t unitSize = 0;
  ResultCode result = EraseBounds(region, &pos, &end, &unitSize);
  if (result != kSuccess) return result;
  const uint64_t first = pos;
  const uint64_t regionBytes = end - first;
  // features_ may be null, in which case the device is treated as lacking multi-block erase.
  const uint32_t perRequest = features_ && features_->SupportsFeature(kFeatureMultiBlockErase) ? kMultiBlockErase : 1;
  uint32_t firstCount = 0;
  result = FirstEraseCount(region, unitSize, regionBytes, &firstCount);
  if (result != kSuccess) return result;

  // One request object serves all turns of the loop; only the payload behind it is rewritten each
  // time.
  Request request = Make(kCmdEraseSector, kDoneEraseSector, kEraseRequestSize, EraseTimeout(), "ERASE_SECTOR failed");
  SetRefusals(kEraseSectorRefusals, &request.refusals, &request.refusalCount);
  for (bool firstRequest = true; pos < end; firstRequest = false) {
    // A byte-addressed region may cross sectors of different sizes, so the size is looked up again
    // at each position. A region in units uses one size throughout. Zero has to be rejected
    // because it is a divisor below.
    const uint32_t sectorSize = units ? unitSize : memoryMap_->GetSectorSize(static_cast<uint32_t>(pos));
    if (sectorSize == 0) return Result::kInternalError;
    // firstCount is zero when the first request needs no special size, and then the ordinary count
    // applies from the start.
    uint64_t blocks = firstRequest && firstCount ? firstCount : perRequest;
    const uint64_t left = end - pos;
    // Rounds the remaining bytes up to sectors and never asks for more than that. With 0x30000
    // bytes left, 0x10000-byte sectors and a limit of 128, this gives 3 blocks and a length of
    // 0x30000.
    blocks = std::min<uint64_t>(blocks, (left + sectorSize - 1) / sectorSize);
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(blocks * sectorSize, left));
    // The bar shows the sector index (units) or the address being erased.
    if (progress)
      notifier_->Progress(kPhaseErasing, ProgressPercent(pos - first + bytesDoneBefore, totalBytes),
                          static_cast<int32_t>(units ? pos / unitSize : pos));

    // The device is addressed by sector number in units and by byte address otherwise, while pos
    // itself is a byte position in both cases.
    const uint32_t target = units ? static_cast<uint32_t>(pos / unitSize) : static_cast<uint32_t>(pos);
    PutEraseRequest(target, length, mode, static_cast<uint32_t>(blocks),
                    mode == kEraseIfDigestDiffers ? digest : nullptr);
    if (units)
      notifier_->MessageF(MessageLevel::kProtocol, "Requesting ERASE_SECTOR 0x%08X:0x%08X. Erasing %i blocks.", target,
                          length, static_cast<int>(blocks));
    else
      notifier_->MessageF(MessageLevel::kProtocol, "Requesting ERASE_SECTOR 0x%08X", target);
    result = Run(request, nullptr);
    if (result != kSuccess) return result;
    // The reply must hold a full word before it is read. A nonzero word means the sector's content
    // did not match the digest; zero means it did.
    if (mode == kEraseIfDigestDiffers && contentDiffered) {
      if (!ReplyHolds(4, kCmdEraseSector)) return Result::kInternalError;
      *contentDiffered = ReplyWord(0) != 0;
    }
    notifier_->Message(MessageLevel::kProtocol, "Received DONE_ERASE_SECTOR");
    // Advances by whole sectors, so pos can only land on a sector boundary.
    pos += blocks * sectorSize;
  }
  // end is exclusive, so one is taken off to show the last sector or last address erased.
  if (progress)
    notifier_->Progress(kPhaseErasing, ProgressPercent(regionBytes + bytesDoneBefore, totalBytes),
                        static_cast<int32_t>(units ? end / unitSize - 1 : end - 1));
  return kSuccess;
}

// Works out the device byte range an erase really touches. In units of 512 bytes, sectors 5 to 7
// give 2560 up to 4096. Byte-addressed, 0x10100 to 0x101FF in 64 KiB sectors gives 0x10000 up to
// 0x20000. The arithmetic is widened to 64 bits before multiplying, since a sector number times
// its size can pass 4 GiB.
ResultCode BootImageInterface::EraseBounds(const MemoryRegion& region, uint64_t* start, uint64_t* end,
                                           uint32_t* unitSize) const {
  // Positions are device byte addresses (sector index × sector size in
  // units); `end` is exclusive and rounded up to the end of its sector.
  *unitSize = 0;
  if (region.IsInUnits()) {
    *unitSize = memoryMap_->GetSectorSize(region.GetStart());
    // A size of zero means the map has no sector there. Stopping here also keeps callers from
    // dividing by it.
    if (*unitSize == 0) return Result::kInternalError;
    *start = static_cast<uint64_t>(region.GetStart()) * *unitSize;
    *end = (static_cast<uint64_t>(region.GetEnd()) + 1) * *unitSize;
    return kSuccess;
  }
  // The first and last sectors are looked up separately because their sizes may differ; end must
  // use the size of the last one.
  const uint32_t startSize = memoryMap_->GetSectorSize(region.GetStart());
  const uint32_t endSize = memoryMap_->GetSectorSize(region.GetEnd());
  if (startSize == 0 || endSize == 0) return Result::kInternalError;
  *start = memoryMap_->AlignToSector(region.GetStart());
  *end = static_cast<uint64_t>(memoryMap_->AlignToSector(region.GetEnd())) + endSize;
  return kSuccess;
}

// Sizes the first erase so that it stops at the next eMMC erase group boundary and later requests
// start on one. With a 512 KiB group, 512-byte sectors and a partition offset of 1000, the start
// lies 512000 bytes into the group, 12288 bytes remain, and the count is 24. A count of zero means
// no adjustment is needed.
ResultCode BootImageInterface::FirstEraseCount(const MemoryRegion& region, uint32_t unitSize, uint64_t regionBytes,
                                               uint32_t* count) {
  *count = 0;
  const uint32_t eraseGroup = memoryMap_->GetEraseGroupSize();
  // Alignment matters only on eMMC with a known group size, and only if the region is larger than
  // one group.
  if (memoryMap_->GetFlashConfigType() != kFlashKindEMMC || eraseGroup == 0 || regionBytes <= eraseGroup)
    return kSuccess;
  uint32_t offset = 0, partition = 0;
  // The offset is counted from the start of the partition holding the region, so without that
  // partition the alignment cannot be worked out and the erase is given up.
  if (memoryMap_->GetMMCPartitionForAddress(region.GetStart(), &offset, &partition) != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Failure: Unable to retrieve partition information during erase.");
    return Result::kInternalError;
  }
  const uint32_t sectorSize = region.IsInUnits() ? unitSize : memoryMap_->GetSectorSize(region.GetStart());
  const uint64_t into = (static_cast<uint64_t>(offset) * sectorSize) % eraseGroup;
  // When the start is already aligned, into is zero and this is a full group. The next line keeps
  // at least one sector, so that the count cannot come out as zero and be read as "no adjustment".
  const uint64_t firstBytes = eraseGroup - into;
  *count = static_cast<uint32_t>(std::max<uint64_t>(1, firstBytes / sectorSize));
  return kSuccess;
}

ResultCode BootImageInterface::EraseRegion(const MemoryRegion& region, uint64_t totalBytes, uint64_t bytesDoneBefore) {
  return EraseSector(region, EraseProgress::kShown, kEraseRegion, nullptr, nullptr, totalBytes, bytesDoneBefore);
}

// The whole-MCT erase carries no payload. The done frame alone is not enough for success: the
// first reply byte must also be nonzero, otherwise the erase is reported as failed.
ResultCode BootImageInterface::EraseAllMCT() {
  Request request = Make(kCmdEraseAllMct, kDoneEraseAllMct, 0, EraseTimeout(), "ERASE_ALL_MCT failed");
  SetRefusals(kEraseSectorRefusals, &request.refusals, &request.refusalCount);
  request.attemptText = "Requesting ERASE_ALL_MCT";
  ResultCode result = Run(request, nullptr);
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kProtocol, "Received DONE_ERASE_ALL_MCT");
  if (ReplyByte(0) != 0) return kSuccess;
  notifier_->Message(MessageLevel::kError, "ERASE_ALL_MCT failed");
  return Result::kCommunicationsError;
}

// ---------------------------------------------------------------- programming

/// Where FlashProgram stands: the image, the region being written and the
/// sector the write is in.
struct BootImageInterface::ProgramState {
  // The whole image: its bytes in memory, or the image read through a
  // window of one sector where its bytes lie in a file.
  const uint8_t* data = nullptr;
  // Borrowed from the caller of FlashProgram and used only for reads, so it must stay alive for
  // the whole run.
  FileImage* image = nullptr;
  std::vector<uint8_t> window;
  // Image offset of the first byte in window. windowBytes says how many bytes from there are
  // valid, and zero means nothing is cached.
  uint64_t windowAt = 0;
  uint64_t windowBytes = 0;
  /// `length` bytes of the image from `offset` (inside the image), or null
  /// when they cannot be read (`readResult` says why).
  const uint8_t* Bytes(uint64_t offset, uint64_t length) {
    // An image in memory needs no window; the pointer goes straight into its bytes.
    if (data != nullptr) return data + offset;
    // Testing offset against windowAt first keeps the unsigned subtraction from wrapping for an
    // offset before the window.
    if (offset >= windowAt && offset - windowAt + length <= windowBytes) return window.data() + (offset - windowAt);
    // The window starts where a window of a checked region starts, so that
    // each checked window is read once per fill.
    const uint64_t at = offset - offset % CheckedWindows::kWindow;
    // Asks for enough to cover the piece, at least as much as the buffer holds, rounded up to
    // whole checked windows. If kWindow were 4096, offset 5000, length 100 and a 6000-byte buffer
    // would start the read at 4096 and ask for 6000 bytes, rounded to 8192. The next step cuts
    // that off at the end of the image.
    uint64_t want = std::max<uint64_t>(offset + length - at, window.size());
    want = (want + CheckedWindows::kWindow - 1) / CheckedWindows::kWindow * CheckedWindows::kWindow;
    const uint64_t n = std::min<uint64_t>(want, size - at);
    // The piece runs past the end of the image. No read is tried, so readResult keeps its earlier
    // value and ReadFailure supplies a general code if that was success.
    if (n < offset + length - at) return nullptr;
    // Growing the buffer can move it, and the read below overwrites it. A pointer returned earlier
    // is therefore good only until a later call has to refill the window.
    if (window.size() < n) window.resize(static_cast<size_t>(n));
    readResult = image->ReadBytes(at, n, window.data());
    // A failed read may have left the buffer partly overwritten, so the window is marked empty
    // before anything can be served from it.
    if (readResult != kSuccess) {
      windowBytes = 0;
      return nullptr;
    }
    windowAt = at;
    windowBytes = n;
    return window.data() + (offset - at);
  }
  /// What the last read of the file region answered.
  ResultCode readResult = kSuccess;
  uint64_t size = 0;
  // What the progress bar counts as 100 percent: the image size, rounded up to a whole sector when
  // the image uses units.
  uint64_t total = 0;
  uint32_t maxPayload = 0;
  bool units = false;
  bool sha1Skip = false;
  bool noErase = false;
  ProgressPhase phase = kPhaseWriting;
  uint64_t doneBefore = 0;
  int32_t lastShown = 0;
  Request dataRequest;
  Request complete;
  // The region being written.
  bool regionUnits = false;
  uint32_t unitSize = 0;
  // Byte address of the region's first byte. The image byte for a position is found at dataOffset
  // + (pos - base).
  uint64_t base = 0;
  uint64_t regionBytes = 0;
  uint64_t regionEnd = 0;
  uint64_t dataOffset = 0;
  /// The image bytes of the region that exist; the rest counts as blank.
  uint64_t present = 0;
  // The write position and its sector.
  uint64_t pos = 0;
  // The sector that holds pos, from sectorStart up to but not including sectorEnd.
  uint64_t sectorStart = 0;
  uint64_t sectorEnd = 0;
  uint32_t eraseMode = kErasePlain;
  // Says that the current sector's erase request has been answered. Together with skipped it
  // describes one sector only, so both are cleared whenever the write enters another sector or
  // restarts.
  bool erased = false;
  bool skipped = false;
  RewriteBudget rewrites;
};

namespace {

/// Feeds `count` bytes of `value` to the digest.
void Sha1UpdateRepeated(Sha1Context* context, uint8_t value, uint64_t count) {
  // Hashes a long run through a small fixed buffer, so a large blank sector needs no allocation of
  // its size. A count of 600 is fed as 256, 256 and 88 bytes.
  uint8_t run[256];
  std::memset(run, value, sizeof(run));
  for (uint64_t left = count; left;) {
    const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(left, sizeof(run)));
    Sha1Update(context, run, static_cast<int32_t>(step));
    left -= step;
  }
}

/// SHA-1 of `fromImage` image bytes, then `blankBytes` of 0xFF, then
/// `erasedBytes` of `erasedValue`: a sector as it reads after the write.
void SectorDigest(const uint8_t* bytes, uint64_t fromImage, uint64_t blankBytes, uint64_t erasedBytes,
                  uint8_t erasedValue, uint8_t* digest) {
  Sha1Context context;
  Sha1Init(&context);
  // The three parts must be fed in the order they lie in the sector, or the digest would never
  // match the one the device computes.
  Sha1Update64(&context, bytes, fromImage);
  Sha1UpdateRepeated(&context, 0xFF, blankBytes);
  Sha1UpdateRepeated(&context, erasedValue, erasedBytes);
  Sha1Final(&context, digest, static_cast<int64_t>(fromImage + blankBytes + erasedBytes));
}

/// The code of a read of the image that gave no bytes: the read's own (19,
/// or 16 for bytes that are no longer those checked), else 19.
ResultCode ReadFailure(const BootImageInterface::ProgramState& state) {
  return state.readResult != kSuccess ? state.readResult : Result::kReadFailed;
}

/// The address word of a FLASH_DATA or erase request: the sector's number
/// for a region counted in units, the byte address otherwise.
uint32_t ProgramTarget(const BootImageInterface::ProgramState& state) {
  // In units, each packet of a sector carries the same sector number; otherwise the target moves
  // on with pos.
  return state.regionUnits ? static_cast<uint32_t>(state.sectorStart / state.unitSize)
                           : static_cast<uint32_t>(state.pos);
}

}  // namespace

// StartProgram checks the image and builds the two requests, then each region is set up by
// StartProgramRegion and written by ProgramRegion. They share one ProgramState, so the order
// matters: the region setup resets the position, sector and retry budget that the write relies on.
// The first error ends the run, leaving regions already written in place.
ResultCode BootImageInterface::FlashProgram(FileImage* image, UnchangedBlocks unchanged, SectorErase erase) {
  const uint64_t startMs = GetClock().NowMs();
  if (!image) return Result::kBadParameters;
  ProgramState state;
  ResultCode result = StartProgram(image, unchanged, erase, &state);
  if (result != kSuccess) return result;
  for (uint32_t n = 0; n < image->GetNumRegions(); ++n) {
    bool writable = false;
    result = StartProgramRegion(image, n, &state, &writable);
    if (result != kSuccess) return result;
    // A region that cannot be used is passed over without failing the whole image.
    if (!writable) continue;
    result = ProgramRegion(&state);
    if (result != kSuccess) return result;
    // Added only once the region is finished, because ProgramRegion adds its own position within
    // the region to this sum.
    state.doneBefore += state.regionBytes;
  }
  notifier_->Progress(state.phase, 100, state.lastShown);
  // Uses the image size, so skipped sectors and blank bytes that were never sent count towards the
  // throughput too.
  LogThroughput(startMs, GetClock().NowMs(), state.size);
  return kSuccess;
}

ResultCode BootImageInterface::StartProgram(FileImage* image, UnchangedBlocks unchanged, SectorErase erase,
                                            ProgramState* state) {
  state->units = image->UsesUnits();
  // Skipping the erase is honoured only for images addressed by byte; an image in units is erased
  // whatever the caller asks.
  const bool noErase = erase == SectorErase::kSkip && !state->units;
  state->noErase = noErase;
  state->sha1Skip = unchanged == UnchangedBlocks::kSkip;
  const uint8_t command = noErase ? kCmdFlashDataNoErase : kCmdFlashData;
  state->phase = noErase ? kPhaseErasing : kPhaseWriting;
  state->size = image->GetSize();
  state->data = image->GetData();
  state->image = image;
  // A null data pointer is accepted only when the image lies in a file, where Bytes reads it on
  // demand.
  if (state->size >= k4GiB || state->size == 0 || (!state->data && !image->IsFileRegion()))
    return Result::kBadParameters;
  state->total = state->size;
  if (state->units) {
    const uint32_t unit = memoryMap_->GetSectorSize(0);
    if (unit == 0) return Result::kInternalError;
    // Rounds up to whole sectors: 1000 bytes with 512-byte sectors become 1024.
    state->total = (state->size + unit - 1) / unit * unit;
  }
  // A file region is read a window at a time (more where a longer piece is
  // asked for at once): small enough to stay in the core's cache while the
  // packets it fills are sent, large enough that the reads cost little.
  if (!state->data) state->window.resize(static_cast<size_t>(std::min<uint64_t>(state->size, 256u << 10)));
  state->maxPayload = framing_.GetMaxPayload();
  // With a zero payload the write position would never advance and ProgramRegion would loop
  // forever.
  if (state->maxPayload == 0) return Result::kInternalError;
  // Length and timeout are filled in for each packet. No failure text is set, because
  // SendProgramChunk and FlashDataLost decide whether an unexpected frame is an error or a reason
  // to write again.
  state->dataRequest = Make(command, kDoneFlashData, 0, 0, nullptr);
  state->complete = Make(kCmdComplete, kReplyAck, 0, longTimeoutMs_, nullptr);
  state->complete.argument = kCompleteArgument;
  return kSuccess;
}

// Prepares the state for region n. Success with writable still false tells FlashProgram to skip
// the region; an error stops the run. All per-region fields are set here, so nothing carries over
// from the region before.
ResultCode BootImageInterface::StartProgramRegion(FileImage* image, uint32_t n, ProgramState* state, bool* writable) {
  *writable = false;
  MemoryRegion region;
  if (image->GetRegion(n, &region) != kSuccess || !region.IsValid()) return kSuccess;
  ProgramState& s = *state;
  if (!image->GetRegionOffset(n, &s.dataOffset)) return kSuccess;
  // Both the image and the region must count in units; otherwise positions are treated as plain
  // byte addresses.
  s.regionUnits = s.units && region.IsInUnits();
  uint64_t regionBytes = region.GetLengthInBytes(*memoryMap_);
  if (!region.IsInUnits()) regionBytes = region.GetLength();
  if (regionBytes == 0) return kSuccess;
  s.regionBytes = std::min(regionBytes, s.size);
  // Comparing first keeps the subtraction from wrapping when the region's data would start beyond
  // the image. For a 1000-byte image, an offset of 600 and a region of 1000 bytes, 400 bytes are
  // present and 600 count as blank.
  s.present = s.dataOffset < s.size ? std::min(s.regionBytes, s.size - s.dataOffset) : 0;

  s.unitSize = 0;
  s.base = region.GetStart();
  if (s.regionUnits) {
    s.unitSize = memoryMap_->GetSectorSize(region.GetStart());
    if (s.unitSize == 0) return Result::kInternalError;
    // Widened before multiplying, since a sector number times its size may need more than 32 bits.
    s.base = static_cast<uint64_t>(region.GetStart()) * s.unitSize;
  } else if (memoryMap_->GetSectorSize(region.GetStart()) == 0) {
    notifier_->Message(MessageLevel::kError,
                       "FlashProgram failed: The flash region specified is out of range.  Check Address "
                       "and length");
    return Result::kBadParameters;
  }
  s.regionEnd = s.base + s.regionBytes;
  if (!ProgramSectorOf(s, s.base, &s.sectorStart, &s.sectorEnd)) return Result::kInternalError;
  const uint64_t first = s.regionUnits ? s.base : s.sectorStart;
  notifier_->MessageF(MessageLevel::kStep, "Programming Flash: 0x%08X - 0x%08X", static_cast<uint32_t>(first),
                      static_cast<uint32_t>(first + s.regionBytes - 1));
  // This is the mode for the first sector. On NAND in units, ProgramRegion replaces it at each
  // later sector.
  s.eraseMode = s.sha1Skip ? kEraseIfDigestDiffers : kErasePlain;
  s.erased = false;
  s.skipped = false;
  s.pos = s.base;
  s.rewrites.Start(s.base);
  *writable = true;
  return kSuccess;
}

// Finds the sector around a byte address. In units it is plain arithmetic: address 2600 with
// 512-byte sectors gives 2560 up to 3072. Otherwise the memory map decides, and false means it has
// no sector there; the outputs are then left untouched.
bool BootImageInterface::ProgramSectorOf(const ProgramState& state, uint64_t address, uint64_t* start,
                                         uint64_t* sectorEnd) const {
  if (state.regionUnits) {
    *start = address - address % state.unitSize;
    *sectorEnd = *start + state.unitSize;
    return true;
  }
  const uint32_t sectorStart = memoryMap_->AlignToSector(static_cast<uint32_t>(address));
  const uint32_t sectorSize = memoryMap_->GetSectorSize(sectorStart);
  if (sectorSize == 0) return false;
  *start = sectorStart;
  *sectorEnd = static_cast<uint64_t>(sectorStart) + sectorSize;
  return true;
}

// Moves the write back to an earlier address after the device lost track. The caller must have
// spent from the rewrite budget first, as nothing here limits the number of restarts.
ResultCode BootImageInterface::RestartProgramAt(ProgramState* state, uint64_t address) {
  GetClock().SleepMs(timings_.loaderRetryDelayMs);
  // A sector can begin before the region does. With a region at 0x8100 in a sector at 0x8000, the
  // write resumes at 0x8100, so pos - base cannot wrap.
  state->pos = std::max(address, state->base);
  if (!ProgramSectorOf(*state, state->pos, &state->sectorStart, &state->sectorEnd)) return Result::kInternalError;
  // The sector may already be partly written, so it has to go through the erase step again before
  // its data is resent.
  state->erased = false;
  state->skipped = false;
  // A stale packet that cannot be drained shows up as a wrong reply on the resend.
  (void)framing_.Reset();
  return kSuccess;
}

// Each turn handles one packet's worth of the region: enter the next sector if needed, erase it
// once, send the data, advance. pos moves forward only after the packet was confirmed or its
// sector was skipped, and a restart moves it back.
ResultCode BootImageInterface::ProgramRegion(ProgramState* state) {
  ProgramState& s = *state;
  while (s.pos < s.regionEnd) {
    s.lastShown = static_cast<int32_t>(s.regionUnits ? s.pos / s.unitSize : s.pos);
    notifier_->Progress(s.phase, ProgressPercent(s.doneBefore + (s.pos - s.base), s.total), s.lastShown);
    // Chunks are cut at the sector end, so pos meets it exactly and the next sector starts right
    // there.
    if (s.pos >= s.sectorEnd) {
      // The address is passed by value, so it is not disturbed when the same call overwrites
      // sectorEnd.
      if (!ProgramSectorOf(s, s.sectorEnd, &s.sectorStart, &s.sectorEnd)) return Result::kInternalError;
      s.erased = false;
      s.skipped = false;
      // On NAND the device is told whether more sectors of this region follow: all but the last
      // use the "not last" mode.
      if (s.regionUnits && memoryMap_->IsNAND())
        s.eraseMode = s.sectorEnd < s.regionEnd ? kEraseNandNotLast : kErasePlain;
    }
    // A packet stops at whichever comes first: the payload limit, the sector end or the region
    // end. At 0x1F800 with a limit of 0x1000 and a sector end of 0x20000, it carries 0x800 bytes.
    const uint64_t chunkEnd = std::min({s.pos + s.maxPayload, s.sectorEnd, s.regionEnd});
    ResultCode result = kSuccess;
    if (!s.noErase && !s.erased) {
      result = EraseProgramSector(&s);
      if (result != kSuccess) return result;
    }
    // A skipped sector still advances chunk by chunk, which keeps the progress bar moving without
    // sending data.
    if (!s.skipped) {
      bool restarted = false;
      result = SendProgramChunk(&s, chunkEnd, &restarted);
      if (result != kSuccess) return result;
      // pos has already been set back, so advancing it to chunkEnd would leave a gap in the
      // rewrite.
      if (restarted) continue;
    }
    s.pos = chunkEnd;
    if (s.pos == s.regionEnd) {
      // Runs inside the loop on purpose: if the completion asks for a rewrite, pos is below
      // regionEnd again and the loop carries on.
      result = CompleteProgramRegion(&s);
      if (result != kSuccess) return result;
    }
  }
  return kSuccess;
}

ResultCode BootImageInterface::EraseProgramSector(ProgramState* state) {
  ProgramState& s = *state;
  const uint64_t offset = s.pos - s.base;
  const uint64_t eraseEnd = std::min(s.sectorEnd, s.regionEnd);
  uint8_t digest[20] = {};
  if (s.eraseMode == kEraseIfDigestDiffers) {
    // The erase takes the whole sector, so the digest covers the whole
    // sector as it will read after the write: the region's bytes (blank
    // past the image data), then, on a block the region ends inside, the
    // rest as erased flash reads (0x00 on eMMC). A byte-addressed sector's
    // rest is blank as well, so it has no erased part.
    const uint64_t hashBytes = s.sectorEnd - s.pos;
    // Take a 1000-byte image at offset 0 over two 512-byte units. In the second sector hashBytes
    // is 512 but the region has only 488 bytes left, all from the image, so the last 24 are hashed
    // as the erased value.
    const uint64_t regionBytes = s.regionUnits ? eraseEnd - s.pos : hashBytes;
    const uint64_t fromImage = offset < s.present ? std::min(regionBytes, s.present - offset) : 0;
    static const uint8_t kNothing = 0;
    // With no image bytes to hash, a dummy address is used so that a null pointer can mean only a
    // failed read.
    const uint8_t* bytes = fromImage != 0 ? s.Bytes(s.dataOffset + offset, fromImage) : &kNothing;
    if (bytes == nullptr) return ReadFailure(s);
    SectorDigest(bytes, fromImage, regionBytes - fromImage, hashBytes - regionBytes, memoryMap_->ErasedValue(), digest);
  }
  // In units exactly one sector is named. A byte range may end inside the sector; EraseSector
  // rounds it out to the whole sector.
  const MemoryRegion eraseRange =
      s.regionUnits ? MemoryRegion(ProgramTarget(s), 1, true)
                    : MemoryRegion(static_cast<uint32_t>(s.pos), static_cast<uint32_t>(eraseEnd - s.pos), false);
  // Starts as true because EraseSector leaves it alone outside digest mode, and a plain erase must
  // always be followed by a write.
  bool differed = true;
  // Quiet, because ProgramRegion drives the progress bar itself; the two zero totals are used only
  // when progress is shown.
  ResultCode result = EraseSector(eraseRange, EraseProgress::kQuiet, s.eraseMode,
                                  s.eraseMode == kEraseIfDigestDiffers ? digest : nullptr, &differed, 0, 0);
  if (result != kSuccess) return result;
  if (s.eraseMode == kEraseIfDigestDiffers && !differed) {
    notifier_->Message(MessageLevel::kStep, "CRC Passed. Not erasing/writing");
    s.skipped = true;
  }
  s.erased = true;
  return kSuccess;
}

// Sends one packet and leaves out the blank bytes at its end, passing their number instead. If the
// device loses track, it moves the state back and sets restarted, and the caller must then not
// advance pos.
ResultCode BootImageInterface::SendProgramChunk(ProgramState* state, uint64_t chunkEnd, bool* restarted) {
  ProgramState& s = *state;
  const uint32_t chunk = static_cast<uint32_t>(chunkEnd - s.pos);
  const uint64_t offset = s.pos - s.base;  // region-relative
  const uint32_t target = ProgramTarget(s);
  uint32_t blank = 0;
  const uint8_t* bytes = nullptr;
  if (offset + chunk > s.present) {
    // Counts the bytes beyond the existing image data. Offset 0x300, chunk 0x200 and 0x400 bytes
    // present leave 0x100 blank and 0x100 to send. Past the data altogether, the maximum picks
    // offset and the whole chunk is blank.
    blank = static_cast<uint32_t>(std::min<uint64_t>(chunk, offset + chunk - std::max(offset, s.present)));
  } else {
    bytes = s.Bytes(s.dataOffset + offset, chunk);
    if (bytes == nullptr) return ReadFailure(s);
    blank = CountTrailingBlankWords(bytes, chunk);
  }
  const uint32_t sent = chunk - blank;
  // A chunk that crosses the end of the image data has not been read yet, and only the part that
  // exists may be asked for.
  if (sent != 0 && bytes == nullptr) {
    bytes = s.Bytes(s.dataOffset + offset, sent);
    if (bytes == nullptr) return ReadFailure(s);
  }
  notifier_->MessageF(MessageLevel::kProtocol, "FLASH_DATA 0x%X:0x%08X, 0x%X bytes (0x%X FF)",
                      s.regionUnits ? target : static_cast<uint32_t>(s.sectorStart), static_cast<uint32_t>(s.pos),
                      chunk, blank);
  // The packet length is a 16-bit field, so a larger chunk is stopped before the cast below could
  // cut it short.
  if (chunk > 0xFFFF) {
    notifier_->Message(MessageLevel::kError, "currentBlockSize > WORD!");
    return Result::kInternalError;
  }
  PutWord(FlashDataField::kTarget, target);
  PutWord(FlashDataField::kBlankBytes, blank);
  // A wholly blank chunk is still sent, as a header with no data, so the device is told about
  // those bytes.
  if (sent) std::memcpy(Payload() + kDataHeader, bytes, sent);
  s.dataRequest.length = static_cast<uint16_t>(sent + kDataHeader);
  s.dataRequest.timeoutMs = ProgramTransferTimeout(sent);
  uint8_t status = 0;
  ResultCode result = Run(s.dataRequest, &status);
  if (result == kUnexpectedFrame) {
    result = FlashDataLost(kFlashDataRefusals, kFlashRefusalCount, status, &s.rewrites);
    if (result != kSuccess) return result;
    // The loader lost track: write again from the sector before.
    uint64_t previous = s.sectorStart;
    // Steps back one sector where the region has one. With 64 KiB sectors, a region at 0x10000 and
    // a loss in the sector at 0x30000, writing resumes at 0x20000. In the region's first sector,
    // or if the lookup fails, it resumes at the current sector.
    if (s.sectorStart > s.base) {
      uint64_t before = 0, beforeEnd = 0;
      if (ProgramSectorOf(s, s.sectorStart - 1, &before, &beforeEnd)) previous = before;
    }
    *restarted = true;
    return RestartProgramAt(&s, previous);
  }
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kProtocol, "Received DONE_FLASH_DATA");
  // Tells the budget how far the write is confirmed, which only a packet answered as expected may
  // do.
  s.rewrites.Reached(chunkEnd);
  return kSuccess;
}

// Success here means "write again", not that the data arrived. A known refusal is returned at once
// without spending from the budget, since resending the same data would not change it.
ResultCode BootImageInterface::FlashDataLost(const Refusal* refusals, size_t count, uint8_t status,
                                             RewriteBudget* rewrites) {
  const ResultCode refused = MapRefusal(refusals, count, status);
  if (refused != kSuccess) return refused;
  if (!rewrites->Spend(retryCount_)) {
    notifier_->Message(MessageLevel::kError, "FLASH_DATA failed");
    return Result::kCommunicationsError;
  }
  return kSuccess;
}

// Returns success both when the device confirms and when the write was set back; ProgramRegion
// tells them apart by pos. Rewrites asked for here draw on the same budget as lost data packets.
ResultCode BootImageInterface::CompleteProgramRegion(ProgramState* state) {
  notifier_->Message(MessageLevel::kProtocol, "Requesting COMPLETE");
  ResultCode result = Run(state->complete, nullptr);
  if (result == kUnexpectedFrame) {
    if (!state->rewrites.Spend(retryCount_)) {
      notifier_->Message(MessageLevel::kError, "COMPLETE failed");
      return Result::kCommunicationsError;
    }
    // The write goes on from the last sector's start.
    return RestartProgramAt(state, state->sectorStart);
  }
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kProtocol, "Received COMPLETE_DONE");
  return kSuccess;
}

// ---------------------------------------------------------------- verification

ResultCode BootImageInterface::CRCVerify(const MemoryRegion& region, uint32_t startRegister, uint32_t* crcRegister) {
  if (!region.IsValid() || !crcRegister) return Result::kBadParameters;
  const uint64_t bytes = region.GetLengthInBytes(*memoryMap_);
  // Allows 5000 plus 200 for each full 64 KiB, capped at 65535. A region of 16 MiB gets 56200; 32
  // MiB would need 107400 and gets the cap.
  const uint64_t timeout = std::min<uint64_t>(0xFFFF, 5000 + 200 * (bytes / 65536));
  std::memset(Payload(), 0, kCrcRequestSize);
  PutWord(0, region.GetStart());
  PutWord(4, region.GetLength());
  PutWord(8, startRegister);
  Request request =
      Make(kCmdCrcVerify, kDoneCrcVerify, kCrcRequestSize, static_cast<uint32_t>(timeout), "CRC_VERIFY failed");
  SetRefusals(kCrcRefusals, &request.refusals, &request.refusalCount);
  // Declared in the function's scope so that the text still exists while Run uses it.
  char text[80];
  snprintf(text, sizeof(text), "Requesting DO_CRC_VERIFY 0x%08x-0x%08X", region.GetStart(), region.GetEnd());
  request.attemptText = text;
  ResultCode result = Run(request, nullptr);
  if (result != kSuccess) return result;
  // The output is written only after the reply is known to hold a full word, so crcRegister stays
  // unchanged on every failure.
  if (!ReplyHolds(4, kCmdCrcVerify)) return Result::kInternalError;
  *crcRegister = ReplyWord(0);
  notifier_->Message(MessageLevel::kProtocol, "Received CRC_VERIFY");
  return kSuccess;
}

// Has the device compare a region with a single byte value, piece by piece, and stops at the first
// piece that differs. The data itself is not sent back, only a result word per piece, where zero
// means equal.
ResultCode BootImageInterface::ReadVerify(const MemoryRegion& region, uint8_t expected) {
  if (!region.IsValid()) return Result::kBadParameters;
  notifier_->MessageF(MessageLevel::kStep, "ReadVerify: 0x%X-%0X against 0x%02x", region.GetStart(), region.GetEnd(),
                      expected);
  const uint64_t length = region.GetLengthInBytes(*memoryMap_);
  // Requests are addressed in bytes, so a region in units is converted first, in 64 bits to hold
  // large sector numbers.
  const uint64_t start = region.IsInUnits()
                             ? static_cast<uint64_t>(region.GetStart()) * memoryMap_->GetSectorSize(region.GetStart())
                             : region.GetStart();
  for (uint64_t done = 0; done < length;) {
    // A length of 400 is checked as 160, 160 and 80 bytes.
    const uint32_t count = static_cast<uint32_t>(std::min<uint64_t>(kReadVerifyChunk, length - done));
    const uint32_t address = static_cast<uint32_t>(start + done);
    notifier_->Progress(kPhaseVerifyingLoad, ProgressPercent(done, length), static_cast<int32_t>(address));
    std::memset(Payload(), 0, kReadVerifyRequestSize);
    PutWord(0, address);
    PutWord(4, count);
    Payload()[8] = expected;
    // Advanced before the message so that the log shows the total including this piece; address
    // was therefore computed earlier.
    done += count;
    notifier_->MessageF(MessageLevel::kStep, "READVERIFY %d %d     %d", static_cast<int>(address),
                        static_cast<int>(count), static_cast<int>(done));
    uint8_t status = 0;
    ResultCode result = Transceive(kCmdReadVerify, kDoneReadVerify, 0, &status, kReadVerifyRequestSize, longTimeoutMs_);
    if (result != kSuccess) return result;
    if (!ReplyHolds(4, kCmdReadVerify)) return Result::kInternalError;
    if (ReplyWord(0) != 0) {
      notifier_->MessageF(MessageLevel::kWarning, "ReadVerify failed verification with error code: %d",
                          static_cast<int>(ReplyWord(0)));
      return kVerifyMismatch;
    }
  }
  // Shows the last address checked. For an empty region nothing is subtracted, as the result would
  // lie before the start.
  notifier_->Progress(kPhaseVerifyingLoad, 100, static_cast<int32_t>(start + length - (length != 0 ? 1 : 0)));
  return kSuccess;
}

}  // namespace VTX_PXK
