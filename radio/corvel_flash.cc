// The Corvel driver's flash operations over the uploaded flash kernel.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "device/pxk_imp.h"
#include "platform/clock.h"
#include "radio/corvel_driver.h"
#include "radio/corvel_file_image.h"

namespace VTX_PXK {

namespace {

constexpr uint32_t kWriteChunk = 1024;
constexpr uint32_t kNoLocation = 0xFFFFFF;
constexpr uint32_t kResetLogAddress = 0x6000;
constexpr uint32_t kResetLogSize = 8192;

uint32_t Percent(uint64_t part, uint64_t total) {
  return total == 0 ? 100 : static_cast<uint32_t>(part * 100 / total);
}

bool AllErased(const uint8_t* bytes, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i)
    if (bytes[i] != 0xFF) return false;
  return true;
}

uint32_t BigEndianWord(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Up to three tries of one kernel request. `attempt(&done)` sends it and
// reads the reply, setting done when it succeeded; a code it returns ends the
// tries at once. `retrying()` reports each failed try. After three: 14.
template <typename Attempt, typename Retrying>
ResultCode WithRetries(Attempt attempt, Retrying retrying) {
  for (int i = 0; i < 3; ++i) {
    bool done = false;
    const ResultCode result = attempt(&done);
    if (result != 0) return result;
    if (done) return 0;
    retrying();
  }
  return 14;
}

template <typename Attempt>
ResultCode WithRetries(Attempt attempt) {
  return WithRetries(attempt, [] {});
}

void ReportWriteRetry(Notifier* notifier, uint32_t kind) {
  notifier->MessageF(2, "Unable to write Corvel flash block. Retrying. msgType=%d", static_cast<int>(kind));
}

// The kernel's reply to a request, past the acknowledgement that may come first.
ResultCode ReceiveReply(CorvelSBEPInterface& sbep, uint32_t* kind) {
  const ResultCode result = sbep.Receive(kind);
  if (result != 0 || *kind != kSbepAck) return result;
  return sbep.Receive(kind);
}

}  // namespace

bool CorvelDriver::IsValidFlashRange(const MemoryRegion& region) const {
  const uint64_t flashSize = IsDulmarOrFennet() ? 0x800000u : 0x400000u;
  const uint64_t start = region.GetStart();
  const uint64_t length = region.GetLength();
  if (length == 0) return false;
  const uint64_t end = start + length;  // end + 1 of the region
  return start % 4 == 0 && end % 4 == 0 && end <= flashSize;
}

ResultCode CorvelDriver::PrepareKernel() {
  if (!IsConnected()) return 6;
  if (linkState_ == kLinkKernel) return 0;
  return StartGrelling(&kernelImage_, false);
}

ResultCode CorvelDriver::RecordAction(const char* text) {
  if (owner_ == nullptr || !IsFennet()) return 0;
  (void)owner_->SetActionLogText(text);  // without the copy the entry carries no text
  return owner_->AppendActionLog("CVL", kOperationStarted);
}

ResultCode CorvelDriver::EraseSectors(const MemoryRegion& region, uint32_t total, uint32_t done) {
  if (total == 0) return 2;
  if (!IsValidFlashRange(region)) return 4;
  ResultCode result = PrepareKernel();
  if (result != 0) return result;
  result = EraseDigest();
  if (result != 0) return result;
  const uint32_t start = region.GetStart();
  const uint32_t length = region.GetLength();
  // Every sector the region touches is erased, from the one holding its
  // first byte to the one holding its last.
  uint32_t address = start;
  const uint32_t last = start + length - 1;
  while (address <= last) {
    const uint32_t d = address - start;
    notifier_->Progress(kPhaseErasing, Percent(uint64_t{done} + d, total), static_cast<int32_t>(address));
    const uint32_t sector = CorvelFlashSectorOfAddress(address);
    const auto erase = [&](bool* erased) -> ResultCode {
      ResultCode r = sbep_->SendErase(sector, sector);
      if (r != 0) return r;
      notifier_->Message(4, "Erase request sent");
      uint32_t kind = kSbepUnknown;
      r = sbep_->Receive(&kind);
      if (r != 0) return r;
      if (kind == kSbepRefuse) {
        notifier_->Message(1, "Expected Erase ACK, got a NAK");
      } else if (kind == kSbepAck) {
        r = sbep_->Receive(&kind);
        if (r != 0) return r;
        if (kind == kSbepDone)
          *erased = true;
        else
          notifier_->MessageF(2, "Received ACK, but no write reply from Corvel: %d", static_cast<int>(kind));
      } else if (kind == kSbepEraseReply) {
        bool ok = false;
        uint16_t code = 0;
        r = sbep_->GetStatus(&ok, &code);
        if (r != 0) return r;
        if (ok)
          *erased = true;
        else
          notifier_->MessageF(1, "Got IFC erase error code: %s", CorvelSBEPErrorName(code));
      } else {
        notifier_->MessageF(2, "Unknown reply from Corvel: %d", static_cast<int>(kind));
      }
      return 0;
    };
    result = WithRetries(erase, [&] { notifier_->Message(2, "Unable to erase corvel flash sector. Retrying."); });
    if (result != 0) return result;
    // The next sector starts at the next multiple of this sector's size.
    const uint32_t size = CorvelFlashSectorSize(sector);
    const uint64_t next = (uint64_t{address} / size + 1) * size;
    if (next > last) break;
    address = static_cast<uint32_t>(next);
  }
  notifier_->Progress(kPhaseErasing, Percent(uint64_t{done} + length, total), static_cast<int32_t>(start + length));
  return 0;
}

ResultCode CorvelDriver::EraseRegion(const MemoryRegion& region, uint32_t total, uint32_t done) {
  const ResultCode result = EraseSectors(region, total, done);
  if (result != 0) return result;
  return RecordAction("erase");
}

ResultCode CorvelDriver::WriteChunkSecondFamily(uint32_t address, const uint8_t* data, uint32_t length) {
  uint32_t kind = kSbepUnknown;
  const auto write = [&](bool* written) -> ResultCode {
    ResultCode result = sbep_->SendWrite(address, data, length);
    if (result != 0) return result;
    for (;;) {
      result = sbep_->Receive(&kind);
      if (result == 15) {
        notifier_->Message(2, "Corvel: Timed out waiting for write response.");
        return 0;
      }
      if (result != 0) return result;
      if (kind == kSbepDone) break;
      if (kind == kSbepProgramFailed) return 74;
      if (kind == kSbepWriteReply) {
        bool ok = false;
        uint16_t code = 0;
        result = sbep_->GetStatus(&ok, &code);
        if (result != 0) return result;
        if (ok) break;
        notifier_->MessageF(1, "Got IFC write error code: %s", CorvelSBEPErrorName(code));
        if (code == 0x0202) return 50;
        return 0;
      }
    }
    *written = true;
    return 0;
  };
  return WithRetries(write, [&] { ReportWriteRetry(notifier_, kind); });
}

ResultCode CorvelDriver::WriteChunkBrasko(uint32_t address, const uint8_t* data, uint32_t length,
                                          uint32_t* location) {
  uint32_t kind = kSbepUnknown;
  const auto write = [&](bool* written) -> ResultCode {
    ResultCode result = sbep_->SendWrite(address, data, length);
    if (result != 0) return result;
    for (;;) {
      result = sbep_->Receive(&kind);
      if (result == 15) return 0;
      if (result != 0) return result;
      if (kind == kSbepDone) {
        *location = sbep_->GetReplyValue24();
        *written = true;
        return 0;
      }
      if (kind == kSbepProgramFailed) return 74;
    }
  };
  return WithRetries(write, [&] { ReportWriteRetry(notifier_, kind); });
}

ResultCode CorvelDriver::WriteFlashBlocks(FileImage* image, uint32_t total, uint32_t done) {
  if (total == 0) return 2;
  if (image == nullptr) return 4;
  MemoryRegion region;
  ResultCode result = image->GetRegion(0, &region);
  if (result != 0) return result;
  if (!IsValidFlashRange(region)) return 4;
  const uint8_t* data = image->GetData();
  if (data == nullptr || image->GetSize() < region.GetLength()) return 4;
  result = PrepareKernel();
  if (result != 0) return result;
  const bool brasko = SelectProtocolVariant() == kCorvelVariantBrasko;
  if (brasko) {
    result = sbep_->SendWrite(0, nullptr, 0);
    if (result != 0) return result;
    uint32_t kind = 0;
    for (int i = 0; i < 2; ++i) {
      result = sbep_->Receive(&kind);
      if (result != 0) return result;
    }
  }
  result = EraseDigest();
  if (result != 0) return result;
  const uint32_t start = region.GetStart();
  const uint32_t length = region.GetLength();
  bool buffered = false;
  uint32_t bufferedOffset = 0;
  // The first variant's kernel keeps one chunk in its buffer: each reply
  // names the chunk it has just written, 0xFFFFFF when it only buffered.
  auto settle = [&](uint32_t location, uint32_t e) -> ResultCode {
    if (location == kNoLocation) {
      if (buffered) {
        notifier_->Message(1, "Attempt to use more than double buffering.");
        return 14;
      }
      buffered = true;
      bufferedOffset = e;
      return 0;
    }
    if (!buffered) {
      if (location != start + e) {
        notifier_->MessageF(3, "Write good, bad location: %08X, %08X, %08X", location, start, e);
        return 14;
      }
      return 0;
    }
    if (location != start + bufferedOffset) {
      notifier_->Message(1, "Double buffer responses received out of order!");
      return 14;
    }
    bufferedOffset = e;
    if (e >= length) buffered = false;
    return 0;
  };
  for (uint32_t e = 0; e < length; e += kWriteChunk) {
    notifier_->Progress(kPhaseWriting, Percent(uint64_t{e} + done, total), static_cast<int32_t>(start + e));
    const uint32_t chunk = length - e < kWriteChunk ? length - e : kWriteChunk;
    if (AllErased(data + e, chunk)) continue;
    if (!brasko) {
      result = WriteChunkSecondFamily(start + e, data + e, chunk);
      if (result != 0) return result;
      continue;
    }
    uint32_t location = 0;
    result = WriteChunkBrasko(start + e, data + e, chunk, &location);
    if (result != 0) return result;
    result = settle(location, e);
    if (result != 0) return result;
  }
  if (brasko && buffered) {
    uint32_t location = 0;
    result = WriteChunkBrasko(start + length, nullptr, 0, &location);
    if (result != 0) return result;
    result = settle(location, length);
    if (result != 0) return result;
  }
  notifier_->Progress(kPhaseWriting, Percent(uint64_t{length} + done, total), static_cast<int32_t>(start + length));
  return 0;
}

ResultCode CorvelDriver::WriteFlash(FileImage* image, uint32_t total, uint32_t done) {
  const ResultCode result = WriteFlashBlocks(image, total, done);
  if (result != 0) return result;
  return RecordAction("write");
}

ResultCode CorvelDriver::ReadFlash(FileImage* image) {
  if (image == nullptr) return 4;
  MemoryRegion region;
  ResultCode result = image->GetRegion(0, &region);
  if (result != 0) return result;
  if (!IsValidFlashRange(region)) return 4;
  uint8_t* data = image->GetData();
  if (data == nullptr || image->GetSize() < region.GetLength()) return 4;
  result = PrepareKernel();
  if (result != 0) return result;
  const uint32_t start = region.GetStart();
  const uint32_t length = region.GetLength();
  const uint32_t chunk = sbep_->GetMaxBlockSize();
  for (uint32_t a = 0; a < length;) {
    notifier_->Progress(kPhaseReading, Percent(a, length), static_cast<int32_t>(start + a));
    const uint32_t request = length - a < chunk ? length - a : chunk;
    result = sbep_->SendRead(start + a, request);
    if (result != 0) return result;
    uint32_t kind = kSbepUnknown;
    result = ReceiveReply(*sbep_, &kind);
    if (result != 0) return result;
    if (kind != kSbepReadData && kind != kSbepReadReply) return 14;
    uint32_t got = 0;
    result = sbep_->ReadData(data + a, request, &got);
    if (result != 0) return result;
    if (got != request) {
      notifier_->Message(1, "Read size returned does not match request!");
      return 4;
    }
    a += request;
  }
  notifier_->Progress(kPhaseReading, 100, static_cast<int32_t>(start + length));
  return 0;
}

ResultCode CorvelDriver::EraseFlash() {
  ResultCode result = CheckBatteryVoltage();
  if (result != 0) return result;
  notifier_->Message(3, "Erasing Corvel Flash Memory.");
  // The erasable ranges, clipped to the flash the chip has; 0xE000 to
  // 0xFFFF and everything below 0x6000 stay.
  const uint32_t flashEnd = IsDulmarOrFennet() ? 0x800000u : 0x400000u;
  const uint32_t ranges[4][2] = {{0x6000, 0x7FFF}, {0x8000, 0xDFFF}, {0x10000, 0x2FFFFF}, {0x300000, 0x7FFFFF}};
  std::vector<MemoryRegion> regions;
  uint32_t total = 0;
  for (const auto& range : ranges) {
    if (range[0] >= flashEnd) continue;
    const uint32_t end = range[1] < flashEnd ? range[1] : flashEnd - 1;
    regions.push_back(MemoryRegion::FromStartEnd(range[0], end, false));
    total += end - range[0] + 1;
  }
  uint32_t done = 0;
  for (const MemoryRegion& region : regions) {
    result = EraseSectors(region, total, done);
    if (result != 0) return result;
    done += region.GetLength();
  }
  notifier_->Progress(kPhaseErasing, 100, static_cast<int32_t>(regions.back().GetEnd()));
  return 0;
}

ResultCode CorvelDriver::ProgramFlash(CorvelFileImage* file, bool force) {
  if (!IsConnected()) return 6;
  if (file == nullptr || file->GetBlockCount() == 0) return 16;
  uint8_t fileDigest[kCorvelDigestSize];
  if (file->GetCodeDigest(fileDigest) != 0) return 16;
  // A file without a block at the start of its code region has no digest to match.
  static const uint8_t kNoDigest[kCorvelDigestSize] = {};
  const bool fileHasDigest = !CorvelDigestsEqual(fileDigest, kNoDigest);
  uint8_t deviceDigest[kCorvelDigestSize];
  const bool haveDigest = GetDigest(deviceDigest) == 0;
  if (haveDigest) {
    if (!fileHasDigest || !CorvelDigestsEqual(deviceDigest, fileDigest)) {
      notifier_->Message(3, "The Corvel digest is different, load continues.");
    } else if (force) {
      notifier_->Message(3, "The Corvel digest is the same, load forced.");
    } else {
      notifier_->Message(3, "The Corvel digest is the same, load skipped.");
      return 0;
    }
  }
  ResultCode result = CheckBatteryVoltage();
  if (result != 0) return result;
  if (linkState_ != kLinkKernel) {
    result = StartGrelling(&kernelImage_, false);
    if (result != 0) return result;
  }
  result = EraseDigest();
  if (result != 0) return result;

  const uint32_t grelling = file->GetGrellingRegionStart();
  std::vector<uint32_t> blocks;
  uint32_t total = 0;
  for (uint32_t i = 0; i < file->GetBlockCount(); ++i) {
    MemoryRegion region;
    if (file->GetBlockRegion(&region, i) != 0) return 16;
    if (region.GetStart() == grelling) continue;
    blocks.push_back(i);
    total += region.GetLength();
  }
  if (blocks.empty()) return 16;
  MemoryRegion lastRegion;
  file->GetBlockRegion(&lastRegion, blocks.back());
  const int32_t lastEnd = static_cast<int32_t>(lastRegion.GetStart() + lastRegion.GetLength());

  notifier_->Message(3, "Erasing Corvel Flash Memory - START.");
  uint32_t done = 0;
  for (uint32_t i : blocks) {
    MemoryRegion region;
    file->GetBlockRegion(&region, i);
    result = EraseSectors(region, total, done);
    if (result != 0) return result;
    done += region.GetLength();
  }
  notifier_->Progress(kPhaseErasing, 100, lastEnd);
  notifier_->Message(3, "Erasing Corvel Flash Memory - END.");

  const uint64_t started = GetClock().NowMs();
  notifier_->Message(3, "Writing Corvel Flash Memory - START.");
  done = 0;
  for (uint32_t i : blocks) {
    FileImage* block = file->GetBlock(i);
    MemoryRegion region;
    file->GetBlockRegion(&region, i);
    if (block == nullptr || block->GetData() == nullptr) return 16;
    FileImage image;
    (void)image.SetNumRegions(1);  // one region always fits
    result = image.SetSize(region.GetLength(), true);
    if (result != 0) {
      notifier_->Message(1, "Could not set corvel flash image length.");
      return result;
    }
    (void)image.SetRegion(0, region);  // region 0 exists after SetNumRegions(1)
    const uint64_t have = block->GetSize() < region.GetLength() ? block->GetSize() : region.GetLength();
    if (have != 0) (void)image.WriteData(0, have, block->GetData());  // the range lies inside the image sized just above
    result = WriteFlashBlocks(&image, total, done);
    if (result != 0) return result;
    done += region.GetLength();
  }
  notifier_->Progress(kPhaseWriting, 100, lastEnd);
  notifier_->Message(3, "Writing Corvel Flash Memory - END.");
  notifier_->MessageF(3, "Finished programming flash in %lu seconds.",
                      static_cast<unsigned long>((GetClock().NowMs() - started) / 1000));
  if (haveDigest) return UpdateDigest(fileDigest);
  return 0;
}

ResultCode CorvelDriver::InitGrelling() {
  ResultCode result = PrepareKernel();
  if (result != 0) return result;
  struct Step {
    const char* message;
    ResultCode (CorvelSBEPInterface::*send)();
    uint32_t kind;
  };
  const Step steps[2] = {{"Initializing Grelling Library.", &CorvelSBEPInterface::SendInitLibrary, kSbepLibraryInitialised},
                         {"Programming the magic key.", &CorvelSBEPInterface::SendProgramKey, kSbepKeyProgrammed}};
  for (const Step& step : steps) {
    notifier_->Message(3, step.message);
    result = WithRetries([&](bool* ok) -> ResultCode {
      ResultCode r = (sbep_.get()->*step.send)();
      if (r != 0) return r;
      uint32_t kind = kSbepUnknown;
      r = sbep_->Receive(&kind);
      if (r != 0 || kind != kSbepAck) return r;
      r = sbep_->Receive(&kind);
      *ok = r == 0 && kind == step.kind;
      return r;
    });
    if (result != 0) return result;
  }
  return 0;
}

ResultCode CorvelDriver::Load(CorvelFlashFile* flashFile, bool force) {
  CorvelFileImage* file = dynamic_cast<CorvelFileImage*>(flashFile);
  if (file == nullptr) return 16;
  if (!IsConnected()) return 6;
  ResultCode result = CheckBatteryVoltage();
  if (result != 0) return result;
  const bool brasko = SelectProtocolVariant() == kCorvelVariantBrasko;
  const char* script = nullptr;
  uint32_t scriptLength = 0;
  if (brasko) {
    file->GetScript(&script, &scriptLength);
    if (script == nullptr) notifier_->Message(2, "Warning:  There is no attached Dobbet script to run.\n");
  }
  uint32_t platforms[4] = {};
  uint32_t count = 4;
  if (file->GetSupportedPlatforms(&count, platforms) != 0) count = 0;
  bool accepted = false;
  for (uint32_t i = 0; i < count; ++i) {
    if (hardwareId_ != 0 && platforms[i] == hardwareId_) accepted = true;
    if (hardwareId_ == 0 && (platforms[i] == CorvelPlatformHardwareId(kCorvelPlatformOstrel) ||
                             platforms[i] == CorvelPlatformHardwareId(kCorvelPlatformOstrel2Plus)))
      accepted = true;
  }
  if (!accepted) return 72;
  notifier_->Message(3, "Setting loader flag on device.");
  result = tunnel_->SendSetLoadStatus(1);
  if (result != 0) {
    notifier_->Message(1, "Could not query load state.");
    return result;
  }
  result = tunnel_->ReadLoadStatus(nullptr);
  if (result != 0) return result;
  result = ProgramFlash(file, force);
  if (result != 0) return result;
  if (brasko) {
    result = InitGrelling();
    if (result != 0) return result;
    if (script != nullptr) {
      std::vector<char> text(script, script + scriptLength);
      text.push_back('\0');
      std::vector<DobbetPair> pairs(CountDobbetLines(text.data()));
      result = SplitDobbetScript(text.data(), pairs.data(), static_cast<uint32_t>(pairs.size()), nullptr);
      if (result != 0) return result;
      for (int attempt = 0; attempt < 5; ++attempt) {
        result = DobbetBegin();
        if (result == 0) break;
        notifier_->MessageF(3, "DobbetBegin failed:%d:0x%08X", attempt, static_cast<unsigned>(result));
        if (result == 1) return result;
      }
      if (result != 0) return result;
      result = DobbetCommands(pairs.data());
      if (result != 0) {
        notifier_->MessageF(3, "DobbetCommands failed:0x%08X", static_cast<unsigned>(result));
        return result;
      }
    }
  } else {
    notifier_->Message(3, "Resetting Corvel to start PRO RES");
    result = ResetRadioWithRetries(0);
    if (result != 0) return result;
  }
  notifier_->Message(3, "Clearing loader flag on device.");
  result = tunnel_->SendSetLoadStatus(0);
  if (result != 0) {
    notifier_->Message(1, "Could not query load state.");
    return result;
  }
  result = tunnel_->ReadLoadStatus(nullptr);
  if (result != 0) return result;
  return RecordAction("load");
}

ResultCode CorvelDriver::GetLockStatus(uint16_t value, bool* locked) {
  if (IsDulmarOrFennet()) return 55;
  ResultCode result = PrepareKernel();
  if (result != 0) return result;
  uint8_t status = 0;
  result = WithRetries([&](bool* got) -> ResultCode {
    ResultCode r = sbep_->SendLockQuery(value);
    if (r != 0) return r;
    uint32_t kind = kSbepUnknown;
    r = ReceiveReply(*sbep_, &kind);
    if (r != 0) return r;
    if (kind == kSbepLockStatus) {
      *got = true;
      status = sbep_->GetReplyStatus();
    }
    return 0;
  });
  if (result != 0) return result;
  if (status == 0) *locked = false;
  else if (status == 1 || status == 2) *locked = true;
  else if (status == 3) return 59;
  notifier_->Progress(kPhaseVerifyingLoad, 100, 0);
  return 0;
}

ResultCode CorvelDriver::RepairOverErase() {
  ResultCode result = LoadMemTestKernel();
  if (result != 0) return result;
  notifier_->Message(3, "Repairing over-erase condition.");
  notifier_->Print("\n\nAttempting to recover from over-erase condition. Please wait.\n");
  result = tunnel_->SendPktData("k", false);
  if (result != 0) return result;
  struct Step {
    const char* awaited;
    uint32_t timeoutMs;
    const char* answer;
  };
  const Step steps[4] = {{"Erase sectors in flash\r\nEnable flash burst (y/n)? [y] ", 1000, "y\r"},
                         {"Enter starting sector offset: ", 1000, "30000\r"},
                         {"Number of sectors to erase: ", 1000, "200\r"},
                         {"PASS\r\n", 200000, nullptr}};
  const uint32_t previous = tunnel_->GetTimeout();
  for (const Step& step : steps) {
    result = tunnel_->WaitForString(step.awaited, step.timeoutMs);
    if (result != 0) {
      notifier_->MessageF(1, "Error(%d) waiting for: %s", static_cast<int>(result), step.awaited);
      return result;
    }
    if (step.answer != nullptr) {
      result = tunnel_->SendPktData(step.answer, false);
      if (result != 0) return result;
    }
  }
  tunnel_->SetTimeout(previous);
  notifier_->Message(3, "Over-erase condition repaired.");
  return 0;
}

ResultCode CorvelDriver::PrintResetLog() {
  if (!IsDulmarOrFennet()) return 32;
  FileImage image;
  (void)image.SetNumRegions(1);  // one region always fits
  ResultCode result = image.SetSize(kResetLogSize, true);
  if (result != 0) {
    notifier_->Message(1, "Could not set corvel reset log image length.");
    return result;
  }
  (void)image.SetRegion(0, MemoryRegion(kResetLogAddress, kResetLogSize, false));  // region 0 exists after SetNumRegions(1)
  result = ReadFlash(&image);
  if (result != 0) return result;
  const uint8_t* log = image.GetData();
  const uint32_t words = kResetLogSize / 4;
  notifier_->Print(" Corvel reset log information:\n");
  notifier_->Print("  Signature: %08X\n", BigEndianWord(log));
  notifier_->Print("  Offset:    %08X\n", BigEndianWord(log + 4));
  notifier_->Print("  Flags:     %08X\n", BigEndianWord(log + 8));
  int number = 1;
  for (uint32_t w = 3; w + 4 <= words; w += 4, ++number) {
    const uint8_t* record = log + 4 * w;
    if (BigEndianWord(record) == 0xFFFFFFFFu) break;
    notifier_->Print("  Reset #%d:\n", number);
    notifier_->Print("   Reason:       %04X\n", BigEndianWord(record));
    notifier_->Print("   Task address: %08X\n", BigEndianWord(record + 4));
    notifier_->Print("   Code address: %08X\n", BigEndianWord(record + 8));
    notifier_->Print("   Date:         %d/%d\n", static_cast<int>(record[12]), record[12] * 256 + record[13]);
  }
  return 0;
}

}  // namespace VTX_PXK
