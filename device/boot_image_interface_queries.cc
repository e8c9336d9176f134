// Queries about the device: metrics, flash and memory records, identities and lists.
#include <algorithm>
#include <cstring>

#include "core/byte_view.h"
#include "core/notifier.h"
#include "core/result_code.h"
#include "device/boot_image_interface.h"
#include "device/boot_image_interface_internal.h"
#include "hardware/blocked_os_list.h"
#include "hardware/trustzone_info.h"

namespace VTX_PXK {
namespace {

// Asks the device one question per call and unpacks the answer into the caller's buffer, variable
// or record object. Output pointers are checked before anything is sent, Make describes the
// exchange, Run carries it out, and the answer is then read from the reply payload, whose size is
// replyLength_. That reply state and the request payload filled by PutWord belong to the object
// and are shared by the queries, so an answer has to be unpacked before the next exchange starts.
// Answers copied as plain bytes share CopyQuery, the two blocked lists share BlockedList, and the
// rest decode their own layout.
constexpr uint32_t kFlashIdEntrySize = 12;
/// A GET_FLASH_ID entry: the chip id (all ones: no chip), the block size and
/// the last block's number; they land in words 1..3 of a flash record, behind
/// its type word.
struct FlashIdEntry {
  static constexpr uint32_t kChipId = 0;
  static constexpr uint32_t kBlockSize = 4;
  static constexpr uint32_t kLastBlock = 8;
};
// Byte offsets of the four words at the head of a flash record. GetFlashID writes through them,
// and GetFlashRegionsInfo tests the type word to recognise a compact reply.
struct FlashRecordWord {
  static constexpr uint32_t kType = 0;
  static constexpr uint32_t kChipId = 4;
  static constexpr uint32_t kBlockSize = 8;
  static constexpr uint32_t kLastBlock = 12;
};
// A chip id of all ones marks an entry without a chip; GetFlashID turns it into an empty record
// with id 0, so callers should test the type word and not look for this value.
constexpr uint32_t kNoChip = 0xFFFFFFFFu;
/// Flash record type words: a chip entry and an empty slot.
constexpr uint32_t kRecordChip = 0;
constexpr uint32_t kRecordEmpty = 1;
// Equals the four head words of a flash record, 4 * 4 bytes, so a compact entry can be moved to
// the start of its record without rearranging its fields.
constexpr uint32_t kCompactEntrySize = 16;
// Serves both as the request's payload length and as the upper limit of what GetPersistentData
// copies, so the caller's buffer must have room for 1024 bytes.
constexpr uint32_t kPersistentDataSize = 1024;
/// The VendorID reply: a flag half-word, then the vendor id.
constexpr uint32_t kVendorFlagOffset = 0;
constexpr uint32_t kVendorIdOffset = 2;

}  // namespace

// Shared road for replies that are handed over as plain bytes. It neither interprets the reply nor
// demands a minimum length; after108 is passed on to Run and may be left empty.
ResultCode BootImageInterface::CopyQuery(uint8_t command, uint8_t reply, const char* start, const char* failText,
                                         const char* done, uint8_t* buffer, uint32_t size, uint32_t* length,
                                         const std::function<void(uint8_t)>& after108) {
  if (!buffer) return Result::kBadParameters;
  notifier_->Message(MessageLevel::kStep, start);
  ResultCode result = Run(Make(command, reply, 0, longTimeoutMs_, failText), nullptr, after108);
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kStep, done);
  // A reply longer than the buffer is cut without an error: 300 reply bytes and a size of 256 copy
  // 256. Bytes of the buffer beyond n keep their old contents.
  const uint32_t n = std::min(size, replyLength_);
  std::memcpy(buffer, ReplyPayload(), n);
  // The length is optional and reports the bytes copied, not the size of the device's reply, so a
  // result equal to the buffer size may mean a cut reply.
  if (length) *length = n;
  return kSuccess;
}

// Expands the device's 12-byte entries into records of kFlashRecordSize bytes, one record for each
// entry that fits.
ResultCode BootImageInterface::GetFlashID(uint8_t* buffer, uint32_t size, uint32_t* byteCount) {
  if (!buffer || !byteCount) return Result::kBadParameters;
  notifier_->Message(MessageLevel::kStep, "Retrieving Flash IDs");
  ResultCode result = Run(Make(kCmdGetFlashId, kDoneGetFlashId, 0, longTimeoutMs_, "GET_FLASH_ID failed"), nullptr);
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kStep, "Got Flash ID");
  // Clears the whole buffer first, because the loop writes just four words of a record; the rest
  // of each record, and records without an entry, must read as zero.
  std::memset(buffer, 0, size);
  // Both divisions round down, so a partial entry or a partial record is ignored. With 188-byte
  // records, a 752-byte buffer holds 4 and a 36-byte reply brings 3, so 3 records are written.
  const uint32_t n = std::min(size / LoaderMemoryMap::kFlashRecordSize, replyLength_ / kFlashIdEntrySize);
  for (uint32_t k = 0; k < n; ++k) {
    const ByteView entry(ReplyPayload() + k * kFlashIdEntrySize, kFlashIdEntrySize);
    const MutableByteView record(buffer + k * LoaderMemoryMap::kFlashRecordSize, LoaderMemoryMap::kFlashRecordSize);
    const uint32_t id = entry.U32(FlashIdEntry::kChipId);
    record.PutU32(FlashRecordWord::kType, id == kNoChip ? kRecordEmpty : kRecordChip);
    // An absent chip gets id 0 here, while its block size and last block are still copied as the
    // device sent them.
    record.PutU32(FlashRecordWord::kChipId, id == kNoChip ? 0 : id);
    record.PutU32(FlashRecordWord::kBlockSize, entry.U32(FlashIdEntry::kBlockSize));
    record.PutU32(FlashRecordWord::kLastBlock, entry.U32(FlashIdEntry::kLastBlock));
    *byteCount += LoaderMemoryMap::kFlashRecordSize;
  }
  return kSuccess;
}

// Copies the reply as it came and then rearranges it inside the caller's buffer if the first
// record's type word says chip. With another type word the bytes stay in the layout the device
// sent.
ResultCode BootImageInterface::GetFlashRegionsInfo(uint8_t* buffer, uint32_t size, uint32_t* byteCount) {
  if (!buffer || !byteCount) return Result::kBadParameters;
  notifier_->Message(MessageLevel::kStep, "Retrieving Flash Regions Info");
  ResultCode result =
      Run(Make(kCmdGetFlashRegionsInfo, kDoneGetFlashRegionsInfo, 0, longTimeoutMs_, "GET_FLASH_REGIONS_INFO failed"),
          nullptr);
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kStep, "Got Flash Regions Info");
  // A reply shorter than one record would otherwise leave old bytes in the tail of the first
  // record; the copy below overwrites the front part again.
  std::memset(buffer, 0, std::min(size, LoaderMemoryMap::kFlashRecordSize));
  const uint32_t n = std::min(size, replyLength_);
  std::memcpy(buffer, ReplyPayload(), n);
  *byteCount = n;
  // The test for 4 bytes comes first because the type word may be read only when it was copied.
  if (n >= 4 && ByteView(buffer, n).U32(FlashRecordWord::kType) == kRecordChip) {
    // Compact 16-byte chip entries follow the first: spread them on the
    // 188-byte stride, last first so that none is overwritten before it moves.
    for (uint32_t k = LoaderMemoryMap::kFlashConfigSize / LoaderMemoryMap::kFlashRecordSize - 1; k >= 1; --k) {
      // Entry 1 moves from offset 16 to 188 and entry 2 from 32 to 376. Going upwards, writing
      // entry 1 at 188..203 would destroy the sources of entries 11 and 12, which lie at 176..207.
      const uint32_t from = k * kCompactEntrySize;
      const uint32_t to = k * LoaderMemoryMap::kFlashRecordSize;
      // Skips records whose head would not fit in the buffer. Smaller k may still fit, so the loop
      // goes on instead of stopping.
      if (to + kCompactEntrySize > size) continue;
      uint8_t entry[kCompactEntrySize] = {};
      // An entry that lies past the copied bytes stays zero, and one cut off by the end of the
      // reply is filled up with zeros.
      if (from < n) std::memcpy(entry, buffer + from, std::min(kCompactEntrySize, n - from));
      // The source place is cleared before the entry is written to its target, since it lies
      // inside a record whose tail must not show leftovers. Here from is below size, because the
      // larger target offset has already passed the check.
      std::memset(buffer + from, 0, std::min(kCompactEntrySize, size - from));
      std::memcpy(buffer + to, entry, kCompactEntrySize);
    }
  }
  return kSuccess;
}

ResultCode BootImageInterface::GetOSMetrics(uint8_t* buffer, uint32_t size, uint32_t* length) {
  return CopyQuery(kCmdGetMetrics, kDoneGetMetrics, "Retrieving OS Metrics", "GET_METRICS failed", "Got OS Metrics",
                   buffer, size, length);
}

ResultCode BootImageInterface::GetInstallerMetrics(uint8_t* buffer, uint32_t size, uint32_t* length) {
  return CopyQuery(kCmdGetInstallerMetrics, kDoneGetInstallerMetrics, "Retrieving Installer Metrics",
                   "GET_INSTALLER_METRICS failed", "Got Installer Metrics", buffer, size, length);
}

// Differs from the other metrics queries by the handler it gives to Run, which ignores its byte
// and adds a warning for the user.
ResultCode BootImageInterface::GetDSPOSMetrics(uint8_t* buffer, uint32_t size, uint32_t* length) {
  return CopyQuery(kCmdGetDspOsMetrics, kDoneGetDspOsMetrics, "Retrieving DSP OS Metrics", "GET_DSPOSMETRICS failed",
                   "Got DSP OS Metrics", buffer, size, length,
                   [this](uint8_t) { notifier_->Message(MessageLevel::kWarning, "Failure retrieving metrics."); });
}

ResultCode BootImageInterface::GetAppMetrics(uint8_t* buffer, uint32_t size, uint32_t* length) {
  return CopyQuery(kCmdGetAppMetrics, kDoneGetAppMetrics, "Retrieving App Metrics", "GET_APPMETRICS failed",
                   "Got App Metrics", buffer, size, length);
}

ResultCode BootImageInterface::GetKernelMetrics(uint8_t* buffer, uint32_t size, uint32_t* length) {
  return CopyQuery(kCmdGetKernelMetrics, kDoneGetKernelMetrics, "Retrieving Kernel Metrics", "GET_KERNELMETRICS failed",
                   "Got Kernel Metrics", buffer, size, length);
}

ResultCode BootImageInterface::GetSVN(uint8_t* buffer, uint32_t size, uint32_t* length) {
  return CopyQuery(kCmdGetSvn, kDoneGetSvn, "Retrieving SVN", "GET_SVN failed", "Got SVN", buffer, size, length);
}

ResultCode BootImageInterface::GetMemCfgTable(uint8_t* buffer, uint32_t size, uint32_t* length) {
  return CopyQuery(kCmdGetMemCfgTable, kDoneGetMemCfgTable, "Retrieving MCT", "GET_MEMCFGTABLE failed",
                   "Got MemCfgTable", buffer, size, length);
}

// Passes no length pointer, so the caller does not learn how many bytes were copied; GetDDRInfo
// and GetDRAMInfo work the same way.
ResultCode BootImageInterface::GetFlashInfo(uint8_t* buffer, uint32_t size) {
  return CopyQuery(kCmdGetFlashInfo, kDoneGetFlashInfo, "Retrieving Flash Info", "GET_FLASH_INFO failed - timeout",
                   "Got Flash Info", buffer, size, nullptr);
}

ResultCode BootImageInterface::GetDDRInfo(uint8_t* buffer, uint32_t size) {
  return CopyQuery(kCmdGetDdrInfo, kDoneGetDdrInfo, "Retrieving DDR Info", "GET_DDR_INFO failed - timeout",
                   "Got DDR Info", buffer, size, nullptr);
}

// Takes no size: the buffer must have room for kDramInfoSize bytes.
ResultCode BootImageInterface::GetDRAMInfo(uint8_t* buffer) {
  return CopyQuery(kCmdGetDramInfo, kDoneGetDramInfo, "Retrieving DRAM Info", "GET_DRAM_INFO failed - timeout",
                   "Got DRAM Info", buffer, boot_image_internal::kDramInfoSize, nullptr);
}

ResultCode BootImageInterface::GetHardwareIDOverride(uint32_t* first, uint32_t* second) {
  if (!first || !second) return Result::kBadParameters;
  notifier_->Message(MessageLevel::kStep, "Retrieving Hardware Override ID");
  ResultCode result = Run(
      Make(kCmdGetHardwareIdOverride, kDoneGetHardwareIdOverride, 0, longTimeoutMs_, "GET_HARDWARE_ID_OVERRIDE failed"),
      nullptr);
  if (result != kSuccess) return result;
  // Run's success says nothing about the payload size, so the two words are read only after the
  // reply is known to hold 8 bytes. On a short reply both outputs stay untouched.
  if (!ReplyHolds(8, kCmdGetHardwareIdOverride)) return Result::kInternalError;
  notifier_->Message(MessageLevel::kStep, "Got Hardware Override ID");
  *first = ReplyWord(0);
  *second = ReplyWord(4);
  return kSuccess;
}

ResultCode BootImageInterface::SetHardwareIDOverride(uint32_t first, uint32_t second) {
  notifier_->Message(MessageLevel::kStep, "Setting Hardware Override ID");
  PutWord(0, second);
  PutWord(4, first);
  ResultCode result = Run(
      Make(kCmdSetHardwareIdOverride, kDoneSetHardwareIdOverride, 8, longTimeoutMs_, "SET_HARDWARE_ID_OVERRIDE failed"),
      nullptr);
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kStep, "Set Hardware Override ID");
  // An answered request is not enough for success: the device has to confirm with 1 in the first
  // reply byte, and another value or an empty reply gives kInternalError.
  return ReplyByte(0) == 1 && replyLength_ >= 1 ? kSuccess : Result::kInternalError;
}

ResultCode BootImageInterface::GetDeviceBSN(uint32_t* bsn) {
  if (!bsn) return Result::kBadParameters;
  notifier_->Message(MessageLevel::kStep, "Getting the Device BSN");
  ResultCode result =
      Run(Make(kCmdGetDeviceBsn, kDoneGetDeviceBsn, 0, longTimeoutMs_, "GET_DEVICE_BSN failed"), nullptr);
  if (result != kSuccess) return result;
  if (!ReplyHolds(4, kCmdGetDeviceBsn)) return Result::kInternalError;
  notifier_->Message(MessageLevel::kStep, "Got Device BSN");
  *bsn = ReplyWord(0);
  return kSuccess;
}

ResultCode BootImageInterface::GetDevicePIN(uint32_t* pin) {
  if (!pin) return Result::kBadParameters;
  notifier_->Message(MessageLevel::kStep, "Getting the Device PIN");
  ResultCode result =
      Run(Make(kCmdGetDevicePin, kDoneGetDevicePin, 0, longTimeoutMs_, "GET_DEVICE_PIN failed"), nullptr);
  if (result != kSuccess) return result;
  if (!ReplyHolds(4, kCmdGetDevicePin)) return Result::kInternalError;
  notifier_->Message(MessageLevel::kStep, "Got Device PIN");
  *pin = ReplyWord(0);
  return kSuccess;
}

ResultCode BootImageInterface::GetVendorID(uint16_t* vendorId, bool* flag) {
  if (!vendorId || !flag) return Result::kBadParameters;
  notifier_->Message(MessageLevel::kStep, "Retrieving Vendor ID");
  ResultCode result = Run(Make(kCmdVendorId, kDoneVendorId, 0, longTimeoutMs_, "VendorID failed"), nullptr);
  if (result != kSuccess) return result;
  // Both half-words together take 4 bytes. For reply bytes whose half-word at 0 is nonzero, flag
  // becomes true and the id comes from offset 2.
  if (!ReplyHolds(4, kCmdVendorId)) return Result::kInternalError;
  notifier_->Message(MessageLevel::kStep, "Got VendorID");
  const ByteView reply(ReplyPayload(), replyLength_);
  *vendorId = reply.U16(kVendorIdOffset);
  *flag = reply.U16(kVendorFlagOffset) != 0;
  return kSuccess;
}

// Reply layout: a count word at offset 0, then the range table from offset 4.
ResultCode BootImageInterface::BlockedList(uint8_t command, uint8_t reply, const char* start, const char* failText,
                                           const char* done, BlockedOSList* list) {
  if (!list) return Result::kBadParameters;
  notifier_->Message(MessageLevel::kStep, start);
  ResultCode result = Run(Make(command, reply, 0, longTimeoutMs_, failText), nullptr);
  if (result != kSuccess) return result;
  // The minimum covers the count word and a full table; it also keeps replyLength_ - 4 below from
  // wrapping round.
  if (!ReplyHolds(4 + BlockedOSList::kRangesSize, command)) return Result::kInternalError;
  notifier_->Message(MessageLevel::kStep, done);
  // The ranges go in first and the count follows only when they were accepted, so a refused table
  // does not change the list's count.
  result = list->SetRanges(ReplyPayload() + 4, replyLength_ - 4);
  if (result != kSuccess) return result;
  list->SetCount(ReplyWord(0));
  return kSuccess;
}

ResultCode BootImageInterface::GetDeviceBlockedOSnPXK(BlockedOSList* list) {
  return BlockedList(kCmdBlockedOsList, kDoneBlockedOsList, "Retrieving Blocked OS PXK",
                     "GetDeviceBlockedOSnPXK failed", "Got Blocked OS PXK", list);
}

ResultCode BootImageInterface::GetDeviceBlockedRadioOSnPXK(BlockedOSList* list) {
  return BlockedList(kCmdBlockedRadioOsList, kDoneBlockedRadioOsList, "Retrieving Blocked Radio OS PXK",
                     "GetDeviceBlockedRadioOSnPXK failed", "Got Blocked Radio OS PXK", list);
}

ResultCode BootImageInterface::GetTrustzoneInformation(TrustzoneInfo* record) {
  if (!record) return Result::kBadParameters;
  notifier_->Message(MessageLevel::kStep, "Retrieving Trustzone Information");
  ResultCode result =
      Run(Make(kCmdTrustzoneInfo, kDoneTrustzoneInfo, 0, longTimeoutMs_, "GetTrustzoneInformation failed"), nullptr);
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kStep, "Got Trustzone information");
  // No length check is made here: the record receives the reply with its length, and its verdict
  // becomes the result of the query.
  return record->Set(ReplyPayload(), replyLength_);
}

ResultCode BootImageInterface::HashBootrom(uint8_t* digest) {
  if (!digest) return Result::kBadParameters;
  // The request carries one zero word, which must be written because the payload buffer may still
  // hold words of an earlier request.
  PutWord(0, 0);
  ResultCode result =
      Run(Make(kCmdHashBootrom, kDoneHashBootrom, 4, longTimeoutMs_, "HASH_BOOTROM_RESPONSE failed"), nullptr);
  if (result != kSuccess) return result;
  if (!ReplyHolds(20, kCmdHashBootrom)) return Result::kInternalError;
  notifier_->Message(MessageLevel::kProtocol, "Received HASH_BOOTROM_RESPONSE");
  // The digest buffer must have room for 20 bytes; extra reply bytes are ignored.
  std::memcpy(digest, ReplyPayload(), 20);
  return kSuccess;
}

ResultCode BootImageInterface::GetPersistentData(uint8_t* buffer) {
  if (!buffer) return Result::kBadParameters;
  notifier_->Message(MessageLevel::kStep, "Retrieving persistent data struct");
  ResultCode result =
      Run(Make(kCmdGetPersistData, kDoneGetPersistData, kPersistentDataSize, longTimeoutMs_, "GET_PERSIST_DATA failed"),
          nullptr, [this](uint8_t) {
            notifier_->Print("GET_PERSIST_DATA encountered error %d\n", static_cast<int>(kUnexpectedFrame));
          });
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kStep, "Got persistent data struct");
  // The reply states its own size in the word at offset 8, and the smallest of the three limits
  // wins. A 600-byte reply that states 512 copies 512 bytes; one that states 4096 copies 600.
  const uint32_t n = std::min({kPersistentDataSize, ReplyWord(8), replyLength_});
  std::memcpy(buffer, ReplyPayload(), n);
  return kSuccess;
}
}  // namespace VTX_PXK
