// Programming flash from a file: the block programmer that erases and
// writes a file block by block (or sector by sector on a byte-addressed
// map), with optional CRC checks of every block after it is written.
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/checked_windows.h"
#include "core/notifier.h"
#include "core/progress_phase.h"
#include "core/result_code.h"
#include "crypto/crc32.h"
#include "device/boot_image_interface.h"
#include "device/boot_image_interface_internal.h"
#include "platform/clock.h"

namespace VTX_PXK {
namespace {

using namespace boot_image_internal;

constexpr uint32_t kDataHeader = 8;
constexpr uint8_t kCompleteArgument = 0x40;
constexpr uint16_t kEraseRequestSize = 36;
constexpr ResultCode kCannotOpen = Result::kOpenFailed;
constexpr ResultCode kCannotSeek = Result::kSeekFailed;
constexpr ResultCode kCannotRead = Result::kReadFailed;
constexpr ResultCode kCrcMismatch = Result::kVerifyFailed;

}  // namespace

// ---------------------------------------------------------------- programming from a file

ResultCode BootImageInterface::ProgramFileEnd(FILE* file, uint32_t firstBlock, uint32_t lastBlock, uint64_t fileOffset,
                                              uint64_t* end) const {
  if (lastBlock != 0 && lastBlock < firstBlock) return Result::kBadParameters;
  if (fseeko(file, 0, SEEK_END) != 0) return kCannotSeek;
  const off_t fileSize = ftello(file);
  if (fileSize < 0) return kCannotSeek;
  *end = static_cast<uint64_t>(fileSize);
  if (lastBlock != 0) {
    const uint64_t units = static_cast<uint64_t>(lastBlock) - firstBlock + 1;
    *end = std::min<uint64_t>(*end, fileOffset + (memoryMap_->IsNAND() ? units * memoryMap_->GetBlockSize() : units));
  }
  return fileOffset < *end ? kSuccess : Result::kBadParameters;
}

ResultCode BootImageInterface::GetFileProgramLength(const char* fileName, uint32_t firstBlock, uint32_t lastBlock,
                                                    uint64_t fileOffset, uint64_t* bytes) const {
  if (!fileName || !bytes) return Result::kBadParameters;
  InputFile file(fileName);
  if (!file.get()) return kCannotOpen;
  uint64_t end = 0;
  const ResultCode result = ProgramFileEnd(file.get(), firstBlock, lastBlock, fileOffset, &end);
  if (result == kSuccess) *bytes = end - fileOffset;
  return result;
}

/// Where ProgramFlashFromFile stands: the file and the range it goes to,
/// the block being written and, with verification, the bytes of the block
/// before it and of the current one as they read after the write.
struct BootImageInterface::FileProgramState {
  // A NAND or eMMC loader counts blocks: each block is erased and then
  // streamed to under its number. A NOR loader takes byte addresses: there
  // the first and last values are the range's addresses, as the WRITE road
  // passes them, a "block" is the flash sector under the current address and
  // every piece goes to its own address.
  FILE* file = nullptr;
  bool byteAddressed = false;
  bool verify = false;
  uint32_t blockSize = 0;
  uint32_t firstBlock = 0;
  uint64_t firstAddress = 0;
  uint64_t fileOffset = 0;
  uint64_t end = 0;    // the file position where the write ends
  uint64_t bytes = 0;  // the bytes written, from the file offset to the end
  uint32_t pieceLimit = 0;
  // The block being written: where it starts in the file, its length, the
  // number or address its requests name, and what its erase covers.
  struct Block {
    uint64_t filePos = 0;
    uint32_t length = 0;
    uint32_t target = 0;
    uint32_t eraseTarget = 0;
    uint32_t eraseLength = 0;
  };
  Block block;
  uint64_t blockIndex = 0;
  uint64_t pos = 0;
  uint64_t blocksDone = 0;  // blocks completely written
  RewriteBudget rewrites;
  Request erase;
  // Past the end of the file the last piece's blank tail reads 0xFF; the
  // rest of the block is not sent and reads as erased flash (0x00 on eMMC).
  Block previousBlock;
  std::vector<uint8_t> previous, current;
  uint32_t hostRegister = 0xFFFFFFFFu;
  uint32_t deviceRegister = 0xFFFFFFFFu;
  // The range's bytes as checked before the first erase, and the window of
  // them last read for sending, held to the check (its start counts from
  // the file offset).
  CheckedWindows checked;
  std::vector<uint8_t> window;
  uint64_t windowAt = 0;
  uint64_t windowBytes = 0;
};

namespace {

/// Takes the CRC of every window of the file's bytes from `from` to `end`.
ResultCode CheckFileRange(FILE* file, uint64_t from, uint64_t end, CheckedWindows* checked) {
  *checked = CheckedWindows(end - from);
  if (fseeko(file, static_cast<off_t>(from), SEEK_SET) != 0) return kCannotSeek;
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min<uint64_t>(end - from, 4 * CheckedWindows::kWindow)));
  for (uint64_t at = from; at < end;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(end - at, buffer.size()));
    if (fread(buffer.data(), 1, n, file) != n) return kCannotRead;
    checked->Feed(buffer.data(), n);
    at += n;
  }
  return kSuccess;
}

}  // namespace

ResultCode BootImageInterface::ReadCheckedFileBytes(FileProgramState* state, uint64_t pos, uint32_t n, uint8_t* out) {
  FileProgramState& s = *state;
  for (uint64_t at = pos - s.fileOffset, end = at + n; at < end;) {
    if (at < s.windowAt || at >= s.windowAt + s.windowBytes) {
      // The window of the range that holds `at`, read and held to its check.
      const uint64_t start = at - at % CheckedWindows::kWindow;
      const uint64_t bytes = std::min(CheckedWindows::kWindow, s.checked.Size() - start);
      s.window.resize(static_cast<size_t>(CheckedWindows::kWindow));
      s.windowBytes = 0;
      if (fseeko(s.file, static_cast<off_t>(s.fileOffset + start), SEEK_SET) != 0) return kCannotSeek;
      if (fread(s.window.data(), 1, static_cast<size_t>(bytes), s.file) != bytes) return kCannotRead;
      if (!s.checked.Matches(start, s.window.data(), bytes)) return Result::kFileNotValid;
      s.windowAt = start;
      s.windowBytes = bytes;
    }
    const uint64_t take = std::min(end, s.windowAt + s.windowBytes) - at;
    std::memcpy(out, s.window.data() + (at - s.windowAt), static_cast<size_t>(take));
    out += take;
    at += take;
  }
  return kSuccess;
}

ResultCode BootImageInterface::ProgramFlashFromFile(const char* fileName, uint32_t firstBlock, uint32_t lastBlock,
                                                    uint64_t fileOffset, WriteCheck check) {
  if (!fileName) return Result::kBadParameters;
  InputFile file(fileName);
  if (!file.get()) return kCannotOpen;
  const uint64_t startMs = GetClock().NowMs();
  FileProgramState s;
  ResultCode result = StartFileProgram(file.get(), firstBlock, lastBlock, fileOffset, check, &s);
  if (result != kSuccess) return result;
  while (s.pos < s.end) {
    if (s.pos == s.block.filePos && (result = EraseFileBlock(&s)) != kSuccess) return result;
    bool lost = false;
    result = SendFilePiece(&s, &lost);
    if (result != kSuccess) return result;
    if (lost) continue;
    if (s.pos - s.block.filePos >= s.block.length || s.pos >= s.end) {
      result = FinishFileBlock(&s);
      if (result != kSuccess) return result;
    }
  }
  result = CompleteFileProgram(&s);
  if (result != kSuccess) return result;
  LogThroughput(startMs, GetClock().NowMs(), s.bytes);
  return kSuccess;
}

ResultCode BootImageInterface::StartFileProgram(FILE* file, uint32_t firstBlock, uint32_t lastBlock,
                                                uint64_t fileOffset, WriteCheck check, FileProgramState* state) {
  FileProgramState& s = *state;
  s.file = file;
  s.verify = check == WriteCheck::kVerify;
  s.byteAddressed = !memoryMap_->IsNAND();
  s.blockSize = memoryMap_->GetBlockSize();
  const uint32_t maxPayload = framing_.GetMaxPayload();
  if ((!s.byteAddressed && s.blockSize == 0) || maxPayload == 0) return Result::kInternalError;
  ResultCode result = ProgramFileEnd(file, firstBlock, lastBlock, fileOffset, &s.end);
  if (result != kSuccess) return result;
  s.fileOffset = fileOffset;
  s.firstBlock = firstBlock;
  s.bytes = s.end - fileOffset;
  s.firstAddress = s.byteAddressed ? firstBlock : static_cast<uint64_t>(firstBlock) * s.blockSize;
  if (s.byteAddressed && s.firstAddress + s.bytes > 0x100000000ull) return Result::kBadParameters;
  // The range shown ends at the first address plus the file position where
  // the write ends, the file offset included.
  notifier_->MessageF(MessageLevel::kStep, "Programming Flash: 0x%08X - 0x%08X", static_cast<uint32_t>(s.firstAddress),
                      static_cast<uint32_t>(s.firstAddress + s.end - 1));
  s.pieceLimit = std::min(maxPayload, BootImageFraming::kMaxPayload - kDataHeader);
  s.erase = Make(kCmdEraseSector, kDoneEraseSector, kEraseRequestSize, EraseTimeout(), nullptr);
  // The bytes are read again as they are sent: each piece is held to this
  // check, so a file another program rewrites meanwhile is not written in
  // part (16) and what is sent is what was checked.
  result = CheckFileRange(file, fileOffset, s.end, &s.checked);
  if (result != kSuccess) return result;
  result = LocateFileBlock(&s, fileOffset, 0);
  if (result != kSuccess) return result;
  s.pos = fileOffset;
  s.rewrites.Start(s.pos);
  return kSuccess;
}

ResultCode BootImageInterface::LocateFileBlock(FileProgramState* state, uint64_t filePos, uint64_t index) {
  FileProgramState::Block& block = state->block;
  block.filePos = filePos;
  if (!state->byteAddressed) {
    block.target = state->firstBlock + static_cast<uint32_t>(index);
    block.length = state->blockSize;
    block.eraseTarget = block.target;
    block.eraseLength = state->blockSize;
    return kSuccess;
  }
  const uint32_t address = static_cast<uint32_t>(state->firstAddress + (filePos - state->fileOffset));
  const uint32_t sectorSize = memoryMap_->GetSectorSize(address);
  if (sectorSize == 0) {
    notifier_->Message(MessageLevel::kError, kOutOfRange);
    return Result::kBadParameters;
  }
  block.target = address;
  block.eraseTarget = memoryMap_->AlignToSector(address);
  block.eraseLength = sectorSize;
  block.length = block.eraseTarget + sectorSize - address;
  return kSuccess;
}

ResultCode BootImageInterface::EraseFileBlock(FileProgramState* state) {
  const FileProgramState::Block& block = state->block;
  // A stale packet that cannot be drained shows up as a wrong reply below.
  (void)framing_.Reset();
  PutEraseRequest(block.eraseTarget, block.eraseLength, kEraseRegion, 1, nullptr);
  notifier_->MessageF(MessageLevel::kProtocol, "Requesting ERASE_SECTOR 0x%08X:0x%08X. Erasing %i blocks.",
                      block.eraseTarget, block.eraseLength, 1);
  uint8_t status = 0;
  const ResultCode result = Run(state->erase, &status);
  if (result == kUnexpectedFrame) {
    const ResultCode refused = MapRefusal(kEraseSectorRefusals, kFlashRefusalCount, status);
    if (refused != kSuccess) return refused;
  } else if (result != kSuccess) {
    return result;
  } else {
    notifier_->Message(MessageLevel::kProtocol, "Received DONE_ERASE_SECTOR");
  }
  if (state->verify) state->current.assign(block.length, memoryMap_->ErasedValue());
  return kSuccess;
}

ResultCode BootImageInterface::SendFilePiece(FileProgramState* state, bool* lost) {
  FileProgramState& s = *state;
  const FileProgramState::Block& block = s.block;
  const uint32_t inBlock = static_cast<uint32_t>(s.pos - block.filePos);
  const uint32_t piece = std::min<uint32_t>(s.pieceLimit, block.length - inBlock);
  const uint32_t sent = static_cast<uint32_t>(std::min<uint64_t>(piece, s.end - s.pos));
  const uint32_t blank = piece - sent;
  if (sent) {
    const ResultCode read = ReadCheckedFileBytes(&s, s.pos, sent, Payload() + kDataHeader);
    if (read != kSuccess) return read;
  }
  if (s.verify && sent) std::memcpy(s.current.data() + inBlock, Payload() + kDataHeader, sent);
  if (s.verify && blank) std::memset(s.current.data() + inBlock + sent, 0xFF, blank);
  PutWord(FlashDataField::kTarget, s.byteAddressed ? block.target + inBlock : block.target);
  PutWord(FlashDataField::kBlankBytes, blank);
  notifier_->MessageF(MessageLevel::kProtocol, "FLASH_DATA Block %d, offset: 0x%08X, 0x%X bytes with (0x%X FF)",
                      static_cast<int>(block.target), inBlock, sent, blank);
  uint8_t status = 0;
  ResultCode result = Transceive(kCmdFlashData, kDoneFlashData, 0, &status, static_cast<uint16_t>(sent + kDataHeader),
                                 ProgramTransferTimeout(sent));
  if (result == kUnexpectedFrame) {
    result = FlashDataLost(kFlashDataRefusals, kFlashRefusalCount, status, &s.rewrites);
    if (result != kSuccess) return result;
    // The loader lost track: write the whole block again.
    s.pos = block.filePos;
    *lost = true;
    return kSuccess;
  }
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kProtocol, "Received DONE_FLASH_DATA");
  s.pos += piece;
  s.rewrites.Reached(s.pos);
  notifier_->Progress(kPhaseWriting, ProgressPercent(std::min(s.pos, s.end) - s.fileOffset, s.bytes),
                      static_cast<int32_t>(block.target));
  return kSuccess;
}

ResultCode BootImageInterface::FinishFileBlock(FileProgramState* state) {
  FileProgramState& s = *state;
  if (s.verify && s.blocksDone > 0) {
    const ResultCode result = VerifyPreviousFileBlock(&s);
    if (result != kSuccess) return result;
  }
  if (s.verify) s.previous.swap(s.current);
  s.previousBlock = s.block;
  ++s.blocksDone;
  return s.pos < s.end ? LocateFileBlock(&s, s.pos, ++s.blockIndex) : kSuccess;
}

ResultCode BootImageInterface::VerifyPreviousFileBlock(FileProgramState* state) {
  FileProgramState& s = *state;
  const FileProgramState::Block& block = s.previousBlock;
  s.hostRegister = Crc32Update(s.hostRegister, s.previous.data(), s.previous.size());
  uint32_t reported = 0;
  const MemoryRegion region =
      s.byteAddressed ? MemoryRegion(block.target, block.length, false) : MemoryRegion(block.target, 1, true);
  const ResultCode result = CRCVerify(region, s.deviceRegister, &reported);
  if (result != kSuccess) return result;
  s.deviceRegister = reported;
  if (s.hostRegister != s.deviceRegister) {
    notifier_->MessageF(MessageLevel::kError,
                        "Flash CRC verification failed at block %d, file CRC is 0x%08X, device CRC is 0x%08X",
                        static_cast<int>(block.target), ~s.hostRegister, ~s.deviceRegister);
    return kCrcMismatch;
  }
  return kSuccess;
}

ResultCode BootImageInterface::CompleteFileProgram(FileProgramState* state) {
  notifier_->Message(MessageLevel::kProtocol, "Requesting COMPLETE");
  uint8_t status = 0;
  const ResultCode result = Transceive(kCmdComplete, kReplyAck, kCompleteArgument, &status, 0, longTimeoutMs_);
  if (result != kSuccess && result != kUnexpectedFrame) return result;
  // The last block's check.
  return state->verify && state->blocksDone > 0 ? VerifyPreviousFileBlock(state) : kSuccess;
}

}  // namespace VTX_PXK
