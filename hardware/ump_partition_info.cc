/*
 * Turns a device's partition reply into a block region, a header, a data offset and a total
 * extent. The reply is checked in a temporary header first, and members other than valid_ change
 * only once those checks pass.
 */
#include "hardware/ump_partition_info.h"

#include <algorithm>

#include "core/notifier.h"

namespace VTX_PXK {

UMPPartitionInfo::UMPPartitionInfo() {}

ResultCode UMPPartitionInfo::Parse(const uint32_t words[3], const uint8_t* header, size_t headerBytes) {
  // Cleared first, so after any failure IsParsed is false even if older fields remain.
  valid_ = 0;
  if (words == nullptr || header == nullptr) return Result::kBadParameters;
  UMPHeader received;
  received.Set(header, headerBytes);
  ResultCode rc = received.CheckMagicAndVersion();
  if (rc != kSuccess) return rc;
  rc = received.CheckHeaderLength();
  if (rc != kSuccess) return rc;
  const uint32_t headerLength = received.GetHeaderLength();
  const size_t kept = std::min<uint32_t>(headerLength, kUMPHeaderSize);
  // A reply shorter than the header it describes is refused rather than
  // read as zeros.
  if (headerBytes < kept) return Result::kInternalError;
  // Summed in 64 bits so that overflow is seen. Data of 1000, a header of 52 and a trailer of 256
  // give 1052 here and 1308 below.
  const uint64_t extent = static_cast<uint64_t>(received.GetDataSize()) + headerLength;
  if (extent > UINT32_MAX) return Result::kInternalError;

  header_.Set(header, kept);
  static_cast<MemoryRegion&>(*this) = MemoryRegion::FromStartEnd(words[0], words[1], true);
  offset_ = words[2];
  extent_ = static_cast<uint32_t>(extent);
  // The extent set so far leaves out the trailer.
  if (header_.GetVersion() < 0x10002) return Result::kUmpHeaderTooOld;
  const uint64_t full = extent + header_.GetAdditionalLength();
  if (full > UINT32_MAX) return Result::kInternalError;
  extent_ = static_cast<uint32_t>(full);
  valid_ = 1;
  return kSuccess;
}

void UMPPartitionInfo::Print(Notifier* notifier) const {
  if (notifier == nullptr || !valid_) return;
  notifier->Print("    Name:              %.32s\n", header_.GetNameField());
  // The base class GetEnd is named because this class's own returns the extent in bytes.
  notifier->Print("    Size:              %d bytes, blocks %d-%d, offset %d\n\n",
                  static_cast<int>(header_.GetDataSize()), static_cast<int>(GetStart()),
                  static_cast<int>(MemoryRegion::GetEnd()), static_cast<int>(offset_));
}

}  // namespace VTX_PXK
