// Queries about the device and its maintenance requests.
#include <algorithm>
#include <cstring>

#include "core/notifier.h"
#include "device/boot_image_interface.h"
#include "device/device_result.h"
#include "device/le_bytes.h"

namespace VTX_PXK {
namespace {

constexpr uint32_t kFlashIdEntrySize = 12;
constexpr uint32_t kCompactEntrySize = 16;

}  // namespace

ResultCode BootImageInterface::CopyQuery(uint8_t command, uint8_t reply, const char* start, const char* failText,
                                         const char* done, uint8_t* buffer, uint32_t size, uint32_t* length,
                                         const std::function<void(uint8_t)>& after108) {
  if (!buffer) return DeviceResult::kBadParameters;
  notifier_->Message(3, start);
  ResultCode result = Run(Make(command, reply, 0, longTimeoutMs_, failText), nullptr, after108);
  if (result != kSuccess) return result;
  notifier_->Message(3, done);
  const uint32_t n = std::min(size, replyLength_);
  std::memcpy(buffer, ReplyPayload(), n);
  if (length) *length = n;
  return kSuccess;
}

ResultCode BootImageInterface::GetFlashID(uint8_t* buffer, uint32_t size, uint32_t* byteCount) {
  if (!buffer || !byteCount) return DeviceResult::kBadParameters;
  notifier_->Message(3, "Retrieving Flash IDs");
  ResultCode result = Run(Make(kCmdGetFlashId, 0xC8, 0, longTimeoutMs_, "GET_FLASH_ID failed"), nullptr);
  if (result != kSuccess) return result;
  notifier_->Message(3, "Got Flash ID");
  std::memset(buffer, 0, size);
  const uint32_t n = std::min(size / LoaderMemoryMap::kFlashRecordSize, replyLength_ / kFlashIdEntrySize);
  for (uint32_t k = 0; k < n; ++k) {
    const uint8_t* entry = ReplyPayload() + k * kFlashIdEntrySize;
    uint8_t* record = buffer + k * LoaderMemoryMap::kFlashRecordSize;
    const uint32_t id = LeBytes::GetU32(entry);
    LeBytes::PutU32(record, id == 0xFFFFFFFFu ? 1 : 0);
    LeBytes::PutU32(record + 4, id == 0xFFFFFFFFu ? 0 : id);
    LeBytes::PutU32(record + 8, LeBytes::GetU32(entry + 4));
    LeBytes::PutU32(record + 12, LeBytes::GetU32(entry + 8));
    *byteCount += LoaderMemoryMap::kFlashRecordSize;
  }
  return kSuccess;
}

ResultCode BootImageInterface::GetFlashRegionsInfo(uint8_t* buffer, uint32_t size, uint32_t* byteCount) {
  if (!buffer || !byteCount) return DeviceResult::kBadParameters;
  notifier_->Message(3, "Retrieving Flash Regions Info");
  ResultCode result =
      Run(Make(kCmdGetFlashRegionsInfo, 0xD2, 0, longTimeoutMs_, "GET_FLASH_REGIONS_INFO failed"), nullptr);
  if (result != kSuccess) return result;
  notifier_->Message(3, "Got Flash Regions Info");
  std::memset(buffer, 0, std::min(size, LoaderMemoryMap::kFlashRecordSize));
  const uint32_t n = std::min(size, replyLength_);
  std::memcpy(buffer, ReplyPayload(), n);
  *byteCount = n;
  if (n >= 4 && LeBytes::GetU32(buffer) == 0) {
    // Compact 16-byte chip entries follow the first: spread them on the
    // 188-byte stride, last first so that none is overwritten before it moves.
    for (uint32_t k = LoaderMemoryMap::kFlashConfigSize / LoaderMemoryMap::kFlashRecordSize - 1; k >= 1; --k) {
      const uint32_t from = k * kCompactEntrySize;
      const uint32_t to = k * LoaderMemoryMap::kFlashRecordSize;
      if (to + kCompactEntrySize > size) continue;
      uint8_t entry[kCompactEntrySize] = {};
      if (from < n) std::memcpy(entry, buffer + from, std::min(kCompactEntrySize, n - from));
      std::memset(buffer + from, 0, std::min(kCompactEntrySize, size - from));
      std::memcpy(buffer + to, entry, kCompactEntrySize);
    }
  }
  return kSuccess;
}

}  // namespace VTX_PXK
