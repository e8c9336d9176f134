// The Corvel driver's flash operations over the uploaded flash kernel.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/progress_phase.h"
#include "device/pxk.h"
#include "platform/clock.h"
#include "radio/corvel_driver.h"
#include "radio/corvel_file_image.h"

namespace VTX_PXK {

namespace {

constexpr uint32_t kWriteChunk = 1024;
// Reply value of the first variant's kernel for a chunk that it has buffered but not yet written.
// It cannot be mistaken for a chunk's address, since LiesInFlash keeps writes below 0x800000.
constexpr uint32_t kNoLocation = 0xFFFFFF;
constexpr uint32_t kResetLogAddress = 0x6000;
constexpr uint32_t kResetLogSize = 8192;
// Erase requests carry a sector number taken from the address's low 24 bits.
constexpr uint64_t kSectorAddressSpace = 0x1000000;

// Not empty, and below the address at which the sector numbers of erase
// requests wrap round onto the boot kernel's sectors.
bool ErasableBySectorNumber(const MemoryRegion& region) {
  // The sum is taken in 64 bits so that it cannot wrap round to a small value and pass. Without
  // the limit, address 0x1006000 would lose its upper bits, become 0x6000 and erase sector 3.
  const uint64_t length = region.GetLength();
  return length != 0 && uint64_t{region.GetStart()} + length <= kSectorAddressSpace;
}

bool AllErased(const uint8_t* bytes, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i)
    if (bytes[i] != 0xFF) return false;
  return true;
}

// Each shifted byte is widened first, because shifting a promoted int by 24 could reach the sign
// bit. The bytes 12 34 56 78 give 0x12345678 whatever the host's byte order.
uint32_t BigEndianWord(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Up to three tries of one kernel request. `attempt(&done)` sends it and
// reads the reply, setting done when it succeeded; a code it returns ends the
// tries at once. `retrying()` reports each failed try. After three: 14.
template <typename Attempt, typename Retrying>
[[nodiscard]] ResultCode WithRetries(Attempt attempt, Retrying retrying) {
  for (int i = 0; i < 3; ++i) {
    bool done = false;
    const ResultCode result = attempt(&done);
    if (result != kSuccess) return result;
    if (done) return kSuccess;
    retrying();
  }
  return Result::kCommunicationsError;
}

template <typename Attempt>
[[nodiscard]] ResultCode WithRetries(Attempt attempt) {
  return WithRetries(attempt, [] {});
}

void ReportWriteRetry(Notifier* notifier, uint32_t kind) {
  notifier->MessageF(MessageLevel::kWarning, "Unable to write Corvel flash block. Retrying. msgType=%d",
                     static_cast<int>(kind));
}

// The kernel's reply to a request, past the acknowledgement that may come first.
[[nodiscard]] ResultCode ReceiveReply(CorvelSBEPInterface& sbep, uint32_t* kind) {
  // Skips one acknowledgement at most; a second one is handed to the caller as the reply. A
  // refusal is not an error here either, so callers must check kind before they use the frame.
  const ResultCode result = sbep.Receive(kind);
  if (result != kSuccess || *kind != kSbepAck) return result;
  return sbep.Receive(kind);
}

}  // namespace

// The chip counts as 8 MiB on Dulmar and Fennet and as 4 MiB elsewhere. With 4 MiB, start 0x3FFFFC
// and length 4 end at 0x400000 and pass, while length 8 fails. An empty region is refused.
bool CorvelDriver::LiesInFlash(const MemoryRegion& region) const {
  const uint64_t flashSize = IsDulmarOrFennet() ? 0x800000u : 0x400000u;
  const uint64_t length = region.GetLength();
  return length != 0 && uint64_t{region.GetStart()} + length <= flashSize;
}

// Reads and writes need a start and an end that are multiples of 4; erasing does not. Start 0x6000
// with length 6 ends at 0x6006 and is refused. As a result the last, shorter chunk of a write also
// has a multiple of 4 bytes.
bool CorvelDriver::IsValidFlashRange(const MemoryRegion& region) const {
  const uint64_t start = region.GetStart();
  const uint64_t end = start + region.GetLength();  // end + 1 of the region
  return LiesInFlash(region) && start % 4 == 0 && end % 4 == 0;
}

// Brings the link to the state in which the flash kernel answers, which the sbep_ requests below
// depend on. Once linkState_ is kLinkKernel it returns at once, so it can be called again for each
// region of a longer job.
ResultCode CorvelDriver::PrepareKernel() {
  if (!IsConnected()) return Result::kNotConnected;
  if (linkState_ == kLinkKernel) return kSuccess;
  return StartGrelling(&kernelImage_, KernelLinkRate::kRaise);
}

// Adds an action log entry on Fennet; without an owner or on other platforms it does nothing and
// succeeds. EraseRegion, WriteFlash and LoadFile return its result as their own, so a failed log
// entry makes them report failure after the flash work is finished.
ResultCode CorvelDriver::RecordAction(const char* text) {
  if (owner_ == nullptr || !IsFennet()) return kSuccess;
  (void)owner_->SetActionLogText(text);  // without the copy the entry carries no text
  return owner_->AppendActionLog("CVL", kOperationStarted);
}

// Erases the sectors a region touches, one request per sector, without an action log entry. total
// is the byte count of the whole job and done the part finished by earlier calls, so that several
// regions share one progress scale. A total of 0 is refused because the percentage is taken of it.
ResultCode CorvelDriver::EraseSectors(const MemoryRegion& region, uint32_t total, uint32_t done) {
  if (total == 0) return Result::kInternalError;
  // Erasing works in whole sectors, so any start and length will do. A
  // sector past the chip's end harms nothing (the kernel answers for it); an
  // address at or above 16 MiB would erase a low sector instead.
  if (!ErasableBySectorNumber(region)) return Result::kBadParameters;
  ResultCode result = PrepareKernel();
  if (result != kSuccess) return result;
  // The stored digest goes before the first sector does, so that an erase that stops halfway does
  // not leave a digest describing contents that are gone.
  result = EraseDigest();
  if (result != kSuccess) return result;
  const uint32_t start = region.GetStart();
  const uint32_t length = region.GetLength();
  // Every sector the region touches is erased, from the one holding its
  // first byte to the one holding its last.
  uint32_t address = start;
  const uint32_t last = start + length - 1;
  while (address <= last) {
    const uint32_t d = address - start;
    notifier_->Progress(kPhaseErasing, ProgressPercent(uint64_t{done} + d, total), static_cast<int32_t>(address));
    const uint32_t sector = CorvelFlashSectorOfAddress(address);
    // One try for one sector. Two confirmations are accepted: an acknowledgement followed by
    // kSbepDone, or a kSbepEraseReply with a good status. A refusal, a bad status or another kind
    // leaves erased false and leads to another try, whereas an error from Receive, a timeout
    // included, ends the whole erase.
    const auto erase = [&](bool* erased) -> ResultCode {
      ResultCode outcome = sbep_->SendErase(sector, sector);
      if (outcome != kSuccess) return outcome;
      notifier_->Message(MessageLevel::kProtocol, "Erase request sent");
      uint32_t kind = kSbepUnknown;
      outcome = sbep_->Receive(&kind);
      if (outcome != kSuccess) return outcome;
      if (kind == kSbepRefuse) {
        notifier_->Message(MessageLevel::kError, "Expected Erase ACK, got a NAK");
      } else if (kind == kSbepAck) {
        outcome = sbep_->Receive(&kind);
        if (outcome != kSuccess) return outcome;
        if (kind == kSbepDone)
          *erased = true;
        else
          notifier_->MessageF(MessageLevel::kWarning, "Received ACK, but no write reply from Corvel: %d",
                              static_cast<int>(kind));
      } else if (kind == kSbepEraseReply) {
        bool ok = false;
        uint16_t code = 0;
        outcome = sbep_->GetStatus(&ok, &code);
        if (outcome != kSuccess) return outcome;
        if (ok)
          *erased = true;
        else
          notifier_->MessageF(MessageLevel::kError, "Got IFC erase error code: %s", CorvelSBEPErrorName(code));
      } else {
        notifier_->MessageF(MessageLevel::kWarning, "Unknown reply from Corvel: %d", static_cast<int>(kind));
      }
      return kSuccess;
    };
    result = WithRetries(
        erase, [&] { notifier_->Message(MessageLevel::kWarning, "Unable to erase corvel flash sector. Retrying."); });
    if (result != kSuccess) return result;
    // The next sector starts at the next multiple of this sector's size.
    const uint32_t size = CorvelFlashSectorSize(sector);
    // Rounds to the next boundary instead of adding size, so an unaligned start skips no sector.
    // For start 0x12345 and length 0x10000, last is 0x22344: sector 8 is erased, next is 0x20000
    // and sector 9 follows. Adding the size would give 0x22345, past last, and leave sector 9 out.
    const uint64_t next = (uint64_t{address} / size + 1) * size;
    if (next > last) break;
    address = static_cast<uint32_t>(next);
  }
  notifier_->Progress(kPhaseErasing, ProgressPercent(uint64_t{done} + length, total),
                      static_cast<int32_t>(start + length));
  return kSuccess;
}

ResultCode CorvelDriver::EraseRegion(const MemoryRegion& region, uint32_t total, uint32_t done) {
  const ResultCode result = EraseSectors(region, total, done);
  if (result != kSuccess) return result;
  return RecordAction("erase");
}

// Writes one chunk for the variants other than Brasko. Either kSbepDone or a kSbepWriteReply with
// a good status confirms it; other kinds, such as an acknowledgement, are read past. Unlike in
// erasing, a timeout counts as a failed try, so the same bytes are sent to the same address again,
// up to three times in all.
ResultCode CorvelDriver::WriteChunkSecondFamily(uint32_t address, const uint8_t* data, uint32_t length) {
  uint32_t kind = kSbepUnknown;
  const auto write = [&](bool* written) -> ResultCode {
    ResultCode result = sbep_->SendWrite(address, data, length);
    if (result != kSuccess) return result;
    for (;;) {
      result = sbep_->Receive(&kind);
      if (result == Result::kTimedOut) {
        notifier_->Message(MessageLevel::kWarning, "Corvel: Timed out waiting for write response.");
        return kSuccess;
      }
      if (result != kSuccess) return result;
      if (kind == kSbepDone) break;
      if (kind == kSbepProgramFailed) return Result::kCorvelProgramFailed;
      if (kind == kSbepWriteReply) {
        bool ok = false;
        uint16_t code = 0;
        result = sbep_->GetStatus(&ok, &code);
        if (result != kSuccess) return result;
        if (ok) break;
        notifier_->MessageF(MessageLevel::kError, "Got IFC write error code: %s", CorvelSBEPErrorName(code));
        // This status ends the write at once with kVerifyFailed. Other error codes return kSuccess
        // with written still false, which makes WithRetries send the chunk again.
        if (code == 0x0202) return Result::kVerifyFailed;
        return kSuccess;
      }
    }
    *written = true;
    return kSuccess;
  };
  return WithRetries(write, [&] { ReportWriteRetry(notifier_, kind); });
}

// Differs from WriteChunkSecondFamily in that kSbepDone carries a 24-bit address, passed out
// through location. It may belong to the chunk sent before this one, so the caller has to match
// it. When the write fails, location is left as it was.
ResultCode CorvelDriver::WriteChunkBrasko(uint32_t address, const uint8_t* data, uint32_t length, uint32_t* location) {
  uint32_t kind = kSbepUnknown;
  const auto write = [&](bool* written) -> ResultCode {
    ResultCode result = sbep_->SendWrite(address, data, length);
    if (result != kSuccess) return result;
    for (;;) {
      result = sbep_->Receive(&kind);
      if (result == Result::kTimedOut) return kSuccess;
      if (result != kSuccess) return result;
      if (kind == kSbepDone) {
        *location = sbep_->GetReplyValue24();
        *written = true;
        return kSuccess;
      }
      if (kind == kSbepProgramFailed) return Result::kCorvelProgramFailed;
    }
  };
  return WithRetries(write, [&] { ReportWriteRetry(notifier_, kind); });
}

// Writes region 0 of image in chunks of up to 1024 bytes. It does not erase, so the sectors have
// to be erased beforehand, as ProgramFlash does. total and done place this image on the progress
// scale of a longer job. The range and the buffer are checked before the kernel is started, so bad
// arguments fail before any request is sent.
ResultCode CorvelDriver::WriteFlashBlocks(FileImage* image, uint32_t total, uint32_t done) {
  if (total == 0) return Result::kInternalError;
  if (image == nullptr) return Result::kBadParameters;
  MemoryRegion region;
  ResultCode result = image->GetRegion(0, &region);
  if (result != kSuccess) return result;
  if (!IsValidFlashRange(region)) return Result::kBadParameters;
  const uint8_t* data = image->GetData();
  if (data == nullptr || image->GetSize() < region.GetLength()) return Result::kBadParameters;
  result = PrepareKernel();
  if (result != kSuccess) return result;
  const bool brasko = SelectProtocolVariant() == kCorvelVariantBrasko;
  // An empty write opens the first variant's sequence. Its two replies are taken here, or the
  // Receive for the first chunk would get them instead of its own. Their kinds are not looked at;
  // only an error from Receive stops the write.
  if (brasko) {
    result = sbep_->SendWrite(0, nullptr, 0);
    if (result != kSuccess) return result;
    uint32_t kind = 0;
    for (int i = 0; i < 2; ++i) {
      result = sbep_->Receive(&kind);
      if (result != kSuccess) return result;
    }
  }
  result = EraseDigest();
  if (result != kSuccess) return result;
  const uint32_t start = region.GetStart();
  const uint32_t length = region.GetLength();
  bool buffered = false;
  uint32_t bufferedOffset = 0;
  // The first variant's kernel keeps one chunk in its buffer: each reply
  // names the chunk it has just written, 0xFFFFFF when it only buffered.
  auto settle = [&](uint32_t location, uint32_t e) -> ResultCode {
    // With start 0x10000 and three chunks, the first reply is 0xFFFFFF, so offset 0 is held; the
    // second must name 0x10000, and offset 0x400 is held; the third must name 0x10400. The offset
    // is remembered rather than computed because skipped 0xFF chunks leave gaps between the chunks
    // sent.
    if (location == kNoLocation) {
      if (buffered) {
        notifier_->Message(MessageLevel::kError, "Attempt to use more than double buffering.");
        return Result::kCommunicationsError;
      }
      buffered = true;
      bufferedOffset = e;
      return kSuccess;
    }
    if (!buffered) {
      if (location != start + e) {
        notifier_->MessageF(MessageLevel::kStep, "Write good, bad location: %08X, %08X, %08X", location, start, e);
        return Result::kCommunicationsError;
      }
      return kSuccess;
    }
    if (location != start + bufferedOffset) {
      notifier_->Message(MessageLevel::kError, "Double buffer responses received out of order!");
      return Result::kCommunicationsError;
    }
    // The kernel has written the older chunk and now holds this one. The final call passes e equal
    // to length, which is no chunk, so nothing is left waiting.
    bufferedOffset = e;
    if (e >= length) buffered = false;
    return kSuccess;
  };
  for (uint32_t e = 0; e < length; e += kWriteChunk) {
    notifier_->Progress(kPhaseWriting, ProgressPercent(uint64_t{e} + done, total), static_cast<int32_t>(start + e));
    const uint32_t chunk = length - e < kWriteChunk ? length - e : kWriteChunk;
    // Skipping works only on erased flash, where these bytes already read 0xFF. Progress is
    // reported before the test, so long empty stretches still move the display.
    if (AllErased(data + e, chunk)) continue;
    if (!brasko) {
      result = WriteChunkSecondFamily(start + e, data + e, chunk);
      if (result != kSuccess) return result;
      continue;
    }
    uint32_t location = 0;
    result = WriteChunkBrasko(start + e, data + e, chunk, &location);
    if (result != kSuccess) return result;
    result = settle(location, e);
    if (result != kSuccess) return result;
  }
  // The last chunk sent may still sit in the kernel's buffer. A write of no bytes just past the
  // region draws the reply that names that chunk, and settle checks it; without this step the
  // function would return before the chunk was confirmed.
  if (brasko && buffered) {
    uint32_t location = 0;
    result = WriteChunkBrasko(start + length, nullptr, 0, &location);
    if (result != kSuccess) return result;
    result = settle(location, length);
    if (result != kSuccess) return result;
  }
  notifier_->Progress(kPhaseWriting, ProgressPercent(uint64_t{length} + done, total),
                      static_cast<int32_t>(region.GetEnd()));
  return kSuccess;
}

ResultCode CorvelDriver::WriteFlash(FileImage* image, uint32_t total, uint32_t done) {
  const ResultCode result = WriteFlashBlocks(image, total, done);
  if (result != kSuccess) return result;
  return RecordAction("write");
}

namespace {

// The address a read reply echoes: 24 bits from byte 4 in the first
// variant's read data, 32 bits (flash flag included) from byte 6 in the
// second and third variants' read reply.
bool ReadReplyIsFor(const uint8_t* frame, uint32_t kind, uint32_t address) {
  // For address 0x6000 the first form has to carry the bytes 00 60 00 and the second 10 00 60 00.
  // Any kind other than kSbepReadData is taken as the second form, so ReadFlash checks the kind
  // first.
  if (kind == kSbepReadData)
    return ((static_cast<uint32_t>(frame[4]) << 16) | (frame[5] << 8) | frame[6]) == (address & 0xFFFFFFu);
  return ((static_cast<uint32_t>(frame[6]) << 24) | (static_cast<uint32_t>(frame[7]) << 16) | (frame[8] << 8) |
          frame[9]) == (address | 0x10000000u);
}

}  // namespace

// Fills the buffer of image from the flash range that its region 0 names; the caller must have
// sized the buffer to at least the region's length. Requests are not repeated: the first bad reply
// ends the read, and the pieces read before it stay in the buffer.
ResultCode CorvelDriver::ReadFlash(FileImage* image) {
  if (image == nullptr) return Result::kBadParameters;
  MemoryRegion region;
  ResultCode result = image->GetRegion(0, &region);
  if (result != kSuccess) return result;
  if (!IsValidFlashRange(region)) return Result::kBadParameters;
  uint8_t* data = image->GetData();
  if (data == nullptr || image->GetSize() < region.GetLength()) return Result::kBadParameters;
  result = PrepareKernel();
  if (result != kSuccess) return result;
  const uint32_t start = region.GetStart();
  const uint32_t length = region.GetLength();
  const uint32_t chunk = sbep_->GetMaxBlockSize();
  for (uint32_t a = 0; a < length;) {
    notifier_->Progress(kPhaseReading, ProgressPercent(a, length), static_cast<int32_t>(start + a));
    const uint32_t request = length - a < chunk ? length - a : chunk;
    result = sbep_->SendRead(start + a, request);
    if (result != kSuccess) return result;
    uint32_t kind = kSbepUnknown;
    result = ReceiveReply(*sbep_, &kind);
    if (result != kSuccess) return result;
    if (kind != kSbepReadData && kind != kSbepReadReply) return Result::kCommunicationsError;
    // A reply that names another address answers an earlier request: its
    // bytes are not the ones asked for.
    if (!ReadReplyIsFor(sbep_->GetReceiveFrame(), kind, start + a)) {
      notifier_->Message(MessageLevel::kError, "Read reply is for another address.");
      return Result::kCommunicationsError;
    }
    uint32_t got = 0;
    result = sbep_->ReadData(data + a, request, &got);
    if (result != kSuccess) return result;
    // The offset moves on by request, so a short reply would leave a hole of unread bytes in the
    // image.
    if (got != request) {
      notifier_->Message(MessageLevel::kError, "Read size returned does not match request!");
      return Result::kBadParameters;
    }
    a += request;
  }
  notifier_->Progress(kPhaseReading, 100, static_cast<int32_t>(region.GetEnd()));
  return kSuccess;
}

ResultCode CorvelDriver::EraseFlash() {
  ResultCode result = CheckBatteryVoltage();
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kStep, "Erasing Corvel Flash Memory.");
  // The erasable ranges of the largest chip, on every platform: 0xE000 to
  // 0xFFFF and everything below 0x6000 stay. On a 4 MiB chip the kernel
  // answers for the sectors it lacks, and no sector number wraps below 16 MiB.
  static const MemoryRegion kRanges[] = {
      MemoryRegion::FromStartEnd(0x6000, 0x7FFF, false), MemoryRegion::FromStartEnd(0x8000, 0xDFFF, false),
      MemoryRegion::FromStartEnd(0x10000, 0x2FFFFF, false), MemoryRegion::FromStartEnd(0x300000, 0x7FFFFF, false)};
  // The ranges add up to 0x2000 + 0x6000 + 0x2F0000 + 0x500000 = 0x7F8000 bytes, the scale for the
  // percentages. After the first range done is 0x2000, so the second continues where the first
  // stopped.
  uint32_t total = 0;
  for (const MemoryRegion& region : kRanges) total += region.GetLength();
  uint32_t done = 0;
  for (const MemoryRegion& region : kRanges) {
    result = EraseSectors(region, total, done);
    if (result != kSuccess) return result;
    done += region.GetLength();
  }
  notifier_->Progress(kPhaseErasing, 100, static_cast<int32_t>(kRanges[3].GetEnd()));
  return kSuccess;
}

// Brings the flash to the contents of file. The load is skipped only when the device's digest can
// be read, the file has one, both are equal and force is not kForce. An unreadable device digest
// does not stop the load; it rules out the comparison and the UpdateDigest call at the end.
ResultCode CorvelDriver::ProgramFlash(const CorvelFlashFile* file, CorvelLoad force) {
  if (!IsConnected()) return Result::kNotConnected;
  if (file == nullptr || file->GetBlockCount() == 0) return Result::kFileNotValid;
  uint8_t fileDigest[kCorvelDigestSize];
  if (file->GetCodeDigest(fileDigest) != kSuccess) return Result::kFileNotValid;
  // A file without a block at the start of its code region has no digest to match.
  static const uint8_t kNoDigest[kCorvelDigestSize] = {};
  const bool fileHasDigest = !CorvelDigestsEqual(fileDigest, kNoDigest);
  uint8_t deviceDigest[kCorvelDigestSize];
  const bool haveDigest = GetDigest(deviceDigest) == kSuccess;
  if (haveDigest) {
    if (!fileHasDigest || !CorvelDigestsEqual(deviceDigest, fileDigest)) {
      notifier_->Message(MessageLevel::kStep, "The Corvel digest is different, load continues.");
    } else if (force == CorvelLoad::kForce) {
      notifier_->Message(MessageLevel::kStep, "The Corvel digest is the same, load forced.");
    } else {
      notifier_->Message(MessageLevel::kStep, "The Corvel digest is the same, load skipped.");
      return kSuccess;
    }
  }
  ResultCode result = CheckBatteryVoltage();
  if (result != kSuccess) return result;
  if (linkState_ != kLinkKernel) {
    result = StartGrelling(&kernelImage_, KernelLinkRate::kRaise);
    if (result != kSuccess) return result;
  }
  // Cleared before the flash changes, while UpdateDigest comes after the last block, so a load
  // that breaks off does not leave a digest that would make the next one be skipped.
  result = EraseDigest();
  if (result != kSuccess) return result;

  const uint32_t grelling = file->GetGrellingRegionStart();
  std::vector<uint32_t> blocks;
  uint32_t total = 0;
  for (uint32_t i = 0; i < file->GetBlockCount(); ++i) {
    MemoryRegion region;
    if (file->GetBlockRegion(&region, i) != kSuccess) return Result::kFileNotValid;
    // The block that starts at the Grelling region is neither erased nor written, and its length
    // stays out of total so that progress fits the work done.
    if (region.GetStart() == grelling) continue;
    blocks.push_back(i);
    total += region.GetLength();
  }
  // A file whose only blocks belong to the Grelling has nothing to erase or
  // write; the load still goes through its remaining steps.
  int32_t lastEnd = 0;
  if (!blocks.empty()) {
    MemoryRegion lastRegion;
    (void)file->GetBlockRegion(&lastRegion, blocks.back());  // every listed block's region was read above
    lastEnd = static_cast<int32_t>(lastRegion.GetEnd());
  }

  notifier_->Message(MessageLevel::kStep, "Erasing Corvel Flash Memory - START.");
  uint32_t done = 0;
  // The listed blocks are all erased before the first is written, because blocks may share a
  // sector. With one block at 0x10000 and another at 0x14000, both in sector 8, erasing for the
  // second after writing the first would wipe the first.
  for (uint32_t i : blocks) {
    MemoryRegion region;
    (void)file->GetBlockRegion(&region, i);  // every listed block's region was read above
    result = EraseSectors(region, total, done);
    if (result != kSuccess) return result;
    done += region.GetLength();
  }
  notifier_->Progress(kPhaseErasing, 100, lastEnd);
  notifier_->Message(MessageLevel::kStep, "Erasing Corvel Flash Memory - END.");

  const uint64_t started = GetClock().NowMs();
  notifier_->Message(MessageLevel::kStep, "Writing Corvel Flash Memory - START.");
  done = 0;
  for (uint32_t i : blocks) {
    FileImage* block = file->GetBlock(i);
    MemoryRegion region;
    (void)file->GetBlockRegion(&region, i);  // every listed block's region was read above
    if (block == nullptr || block->GetData() == nullptr) return Result::kFileNotValid;
    // WriteFlashBlocks refuses an image shorter than its region, so each block is copied into a
    // temporary one of the region's length. The unlogged function is used so that a load makes one
    // log entry, not one for each block.
    FileImage image;
    (void)image.SetNumRegions(1);  // one region always fits
    result = image.SetSize(region.GetLength(), DataStorage::kAllocate);
    if (result != kSuccess) {
      notifier_->Message(MessageLevel::kError, "Could not set corvel flash image length.");
      return result;
    }
    (void)image.SetRegion(0, region);  // region 0 exists after SetNumRegions(1)
    const uint64_t have = block->GetSize() < region.GetLength() ? block->GetSize() : region.GetLength();
    if (have != 0)
      (void)image.WriteData(0, have, block->GetData());  // the range lies inside the image sized just above
    result = WriteFlashBlocks(&image, total, done);
    if (result != kSuccess) return result;
    done += region.GetLength();
  }
  notifier_->Progress(kPhaseWriting, 100, lastEnd);
  notifier_->Message(MessageLevel::kStep, "Writing Corvel Flash Memory - END.");
  notifier_->MessageF(MessageLevel::kStep, "Finished programming flash in %lu seconds.",
                      static_cast<unsigned long>((GetClock().NowMs() - started) / 1000));
  if (haveDigest) return UpdateDigest(fileDigest);
  return kSuccess;
}

// Sends two requests to the running kernel, each of which has to be acknowledged and then
// confirmed by its own kind. The second is sent only after the first has succeeded. LoadFile runs
// this on the Brasko variant, after programming and before the script.
ResultCode CorvelDriver::InitGrelling() {
  ResultCode result = PrepareKernel();
  if (result != kSuccess) return result;
  struct Step {
    const char* message;
    ResultCode (CorvelSBEPInterface::*send)();
    uint32_t kind;
  };
  const Step steps[2] = {
      {"Initializing Grelling Library.", &CorvelSBEPInterface::SendInitLibrary, kSbepLibraryInitialised},
      {"Programming the magic key.", &CorvelSBEPInterface::SendProgramKey, kSbepKeyProgrammed}};
  for (const Step& step : steps) {
    notifier_->Message(MessageLevel::kStep, step.message);
    result = WithRetries([&](bool* ok) -> ResultCode {
      ResultCode outcome = (sbep_.get()->*step.send)();
      if (outcome != kSuccess) return outcome;
      uint32_t kind = kSbepUnknown;
      outcome = sbep_->Receive(&kind);
      // A reply other than an acknowledgement returns kSuccess with ok still false, so the request
      // is sent again; an error from Receive ends the tries.
      if (outcome != kSuccess || kind != kSbepAck) return outcome;
      outcome = sbep_->Receive(&kind);
      *ok = outcome == kSuccess && kind == step.kind;
      return outcome;
    });
    if (result != kSuccess) return result;
  }
  return kSuccess;
}

ResultCode CorvelDriver::Load(CorvelFlashFile* file, CorvelLoad force) {
  if (file == nullptr) return Result::kFileNotValid;
  return LoadFile(*file, force);
}

// Runs a complete load: battery and platform checks, loader flag set, flash programmed, then the
// library steps and script on Brasko or a reset on other variants. The flag is cleared and the
// action logged only after these steps have succeeded.
ResultCode CorvelDriver::LoadFile(const CorvelFlashFile& file, CorvelLoad force) {
  if (!IsConnected()) return Result::kNotConnected;
  ResultCode result = CheckBatteryVoltage();
  if (result != kSuccess) return result;
  const bool brasko = SelectProtocolVariant() == kCorvelVariantBrasko;
  const char* script = nullptr;
  uint32_t scriptLength = 0;
  if (brasko) {
    (void)file.GetScript(&script, &scriptLength);  // fails only without its out-pointers
    if (script == nullptr)
      notifier_->Message(MessageLevel::kWarning, "Warning:  There is no attached Dobbet script to run.\n");
  }
  uint32_t platforms[4] = {};
  uint32_t count = 4;
  // A non-zero result, which CorvelFileImage gives when the ids do not fit the four slots, sets
  // count to 0. The loop then accepts nothing and the load ends before the loader flag is set.
  if (file.GetSupportedPlatforms(&count, platforms) != kSuccess) count = 0;
  bool accepted = false;
  for (uint32_t i = 0; i < count; ++i) {
    if (hardwareId_ != 0 && platforms[i] == hardwareId_) accepted = true;
    if (hardwareId_ == 0 && (platforms[i] == CorvelPlatformHardwareId(kCorvelPlatformOstrel) ||
                             platforms[i] == CorvelPlatformHardwareId(kCorvelPlatformOstrel2Plus)))
      accepted = true;
  }
  if (!accepted) return Result::kIdenBinaryUnsupported;
  notifier_->Message(MessageLevel::kStep, "Setting loader flag on device.");
  result = tunnel_->SendSetLoadStatus(1);
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Could not query load state.");
    return result;
  }
  result = tunnel_->ReadLoadStatus(nullptr);
  if (result != kSuccess) return result;
  // This also succeeds when the digests match and nothing is written, so the steps below run after
  // a skipped load as well.
  result = ProgramFlash(&file, force);
  if (result != kSuccess) return result;
  if (brasko) {
    result = InitGrelling();
    if (result != kSuccess) return result;
    if (script != nullptr) {
      // Works on a copy with a terminating zero, because CountDobbetLines and SplitDobbetScript
      // are given no text length.
      std::vector<char> text(script, script + scriptLength);
      text.push_back('\0');
      std::vector<DobbetPair> pairs(CountDobbetLines(text.data()));
      result = SplitDobbetScript(text.data(), pairs.data(), static_cast<uint32_t>(pairs.size()), nullptr);
      if (result != kSuccess) return result;
      // Only DobbetBegin gets up to five tries, and an abort ends them at once; DobbetCommands
      // runs once.
      for (int attempt = 0; attempt < 5; ++attempt) {
        result = DobbetBegin();
        if (result == kSuccess) break;
        notifier_->MessageF(MessageLevel::kStep, "DobbetBegin failed:%d:0x%08X", attempt,
                            static_cast<unsigned>(result));
        if (result == Result::kAborted) return result;
      }
      if (result != kSuccess) return result;
      result = DobbetCommands(pairs.data());
      if (result != kSuccess) {
        notifier_->MessageF(MessageLevel::kStep, "DobbetCommands failed:0x%08X", static_cast<unsigned>(result));
        return result;
      }
    }
  } else {
    notifier_->Message(MessageLevel::kStep, "Resetting Corvel to start PRO RES");
    result = ResetRadioWithRetries(0);
    if (result != kSuccess) return result;
  }
  notifier_->Message(MessageLevel::kStep, "Clearing loader flag on device.");
  result = tunnel_->SendSetLoadStatus(0);
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Could not query load state.");
    return result;
  }
  result = tunnel_->ReadLoadStatus(nullptr);
  if (result != kSuccess) return result;
  return RecordAction("load");
}

ResultCode CorvelDriver::GetLockStatus(uint16_t value, bool* locked) {
  if (IsDulmarOrFennet()) return Result::kOSVariantUnsupported;
  ResultCode result = PrepareKernel();
  if (result != kSuccess) return result;
  uint8_t status = 0;
  // A reply of another kind, a refusal included, leads to another query, while an error from
  // Receive ends the call.
  result = WithRetries([&](bool* got) -> ResultCode {
    ResultCode outcome = sbep_->SendLockQuery(value);
    if (outcome != kSuccess) return outcome;
    uint32_t kind = kSbepUnknown;
    outcome = ReceiveReply(*sbep_, &kind);
    if (outcome != kSuccess) return outcome;
    if (kind == kSbepLockStatus) {
      *got = true;
      status = sbep_->GetReplyStatus();
    }
    return kSuccess;
  });
  if (result != kSuccess) return result;
  if (status == 0)
    *locked = false;
  else if (status == 1 || status == 2)
    *locked = true;
  else if (status == 3)
    return Result::kCorvelRamImageError;
  notifier_->Progress(kPhaseVerifyingLoad, 100, 0);
  return kSuccess;
}

// Works through a text dialogue on tunnel_ instead of sbep_ requests. After "k" is sent, each step
// waits for one prompt and then sends its answer, so the order and exact wording of the table have
// to match what the radio prints.
ResultCode CorvelDriver::RepairOverErase() {
  ResultCode result = LoadMemTestKernel();
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kStep, "Repairing over-erase condition.");
  notifier_->Print("\n\nAttempting to recover from over-erase condition. Please wait.\n");
  result = tunnel_->SendPktData("k", DataSent::kDontWait);
  if (result != kSuccess) return result;
  struct Step {
    const char* awaited;
    uint32_t timeoutMs;
    const char* answer;
  };
  // The last entry has no answer: it waits up to 200000 ms, or 200 seconds, for the result, since
  // the erase takes far longer than a prompt.
  const Step steps[4] = {{"Erase sectors in flash\r\nEnable flash burst (y/n)? [y] ", 1000, "y\r"},
                         {"Enter starting sector offset: ", 1000, "30000\r"},
                         {"Number of sectors to erase: ", 1000, "200\r"},
                         {"PASS\r\n", 200000, nullptr}};
  const uint32_t previous = tunnel_->GetTimeout();
  for (const Step& step : steps) {
    result = tunnel_->WaitForString(step.awaited, step.timeoutMs);
    if (result != kSuccess) {
      notifier_->MessageF(MessageLevel::kError, "Error(%d) waiting for: %s", static_cast<int>(result), step.awaited);
      return result;
    }
    if (step.answer != nullptr) {
      result = tunnel_->SendPktData(step.answer, DataSent::kDontWait);
      if (result != kSuccess) return result;
    }
  }
  tunnel_->SetTimeout(previous);
  notifier_->Message(MessageLevel::kStep, "Over-erase condition repaired.");
  return kSuccess;
}

ResultCode CorvelDriver::PrintResetLog() {
  if (!IsDulmarOrFennet()) return Result::kNotSupported;
  FileImage image;
  (void)image.SetNumRegions(1);  // one region always fits
  ResultCode result = image.SetSize(kResetLogSize, DataStorage::kAllocate);
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Could not set corvel reset log image length.");
    return result;
  }
  (void)image.SetRegion(
      0, MemoryRegion(kResetLogAddress, kResetLogSize, false));  // region 0 exists after SetNumRegions(1)
  result = ReadFlash(&image);
  if (result != kSuccess) return result;
  const uint8_t* log = image.GetData();
  const uint32_t words = kResetLogSize / 4;
  notifier_->Print(" Corvel reset log information:\n");
  notifier_->Print("  Signature: %08X\n", BigEndianWord(log));
  notifier_->Print("  Offset:    %08X\n", BigEndianWord(log + 4));
  notifier_->Print("  Flags:     %08X\n", BigEndianWord(log + 8));
  int number = 1;
  // Records start after the three header words, at byte 12, and take 16 bytes each. The bound w +
  // 4 <= 2048 admits 511 records, the last at word 2043, and keeps each one whole inside the
  // buffer. A first word of 0xFFFFFFFF is taken as erased flash and ends the list earlier.
  for (uint32_t w = 3; w + 4 <= words; w += 4, ++number) {
    const uint8_t* record = log + 4 * w;
    if (BigEndianWord(record) == 0xFFFFFFFFu) break;
    notifier_->Print("  Reset #%d:\n", number);
    notifier_->Print("   Reason:       %04X\n", BigEndianWord(record));
    notifier_->Print("   Task address: %08X\n", BigEndianWord(record + 4));
    notifier_->Print("   Code address: %08X\n", BigEndianWord(record + 8));
    notifier_->Print("   Date:         %d/%d\n", static_cast<int>(record[12]), record[12] * 256 + record[13]);
  }
  return kSuccess;
}

}  // namespace VTX_PXK
