/*
 * Each method parses the caller's bytes into a fresh CorvelFileImage on the stack and then asks
 * that image for one thing. Nothing is kept between calls, so they can come in any order, and each
 * one pays for a full load. A null buffer is turned away before parsing, and a load failure is
 * handed back unchanged except in Print, which has no result to give.
 */
#include "radio/corvel_plant_reader.h"

#include "radio/corvel_file_image.h"

namespace VTX_PXK {

ResultCode CorvelPlantReader::ReadPlatforms(const uint8_t* data, uint64_t size, uint32_t* ids, uint32_t capacity,
                                            uint32_t* count) const {
  if (data == nullptr || count == nullptr) return Result::kInternalError;
  CorvelFileImage image;
  ResultCode result = image.LoadFromMemory(data, size);
  if (result != kSuccess) return result;
  // Carries the capacity in and the number of ids out, since the image gets its address.
  uint32_t n = capacity;
  // A list longer than the capacity comes back as none.
  if (image.GetSupportedPlatforms(&n, ids) != kSuccess) n = 0;
  *count = n;
  // An unreadable list still counts as success with a count of 0; only a null pointer or a failed
  // load gives an error.
  return kSuccess;
}

void CorvelPlantReader::Print(const uint8_t* data, uint64_t size, Notifier* notifier, int32_t level) const {
  if (data == nullptr) return;
  CorvelFileImage image;
  if (image.LoadFromMemory(data, size) == kSuccess) image.Print(notifier, level);
}

ResultCode CorvelPlantReader::ReadCodeVersion(const uint8_t* data, uint64_t size, uint32_t* version) const {
  if (data == nullptr || version == nullptr) return Result::kInternalError;
  CorvelFileImage image;
  ResultCode result = image.LoadFromMemory(data, size);
  // Written only after a good load, so on failure the caller's value stays as it was.
  if (result == kSuccess) *version = image.GetCodeVersion();
  return result;
}

ResultCode CorvelPlantReader::ReadCodeDigest(const uint8_t* data, uint64_t size, uint8_t* digest20) const {
  if (data == nullptr || digest20 == nullptr) return Result::kInternalError;
  CorvelFileImage image;
  ResultCode result = image.LoadFromMemory(data, size);
  return result != kSuccess ? result : image.GetCodeDigest(digest20);
}

ResultCode CorvelPlantReader::WriteDigestFile(const uint8_t* data, uint64_t size, const char* path) const {
  if (data == nullptr) return Result::kInternalError;
  CorvelFileImage image;
  ResultCode result = image.LoadFromMemory(data, size);
  return result != kSuccess ? result : image.WriteDigestFile(path);
}

ResultCode CorvelPlantReader::WriteFlashBinary(const uint8_t* data, uint64_t size, const char* path,
                                               bool swapBytes) const {
  if (data == nullptr) return Result::kInternalError;
  CorvelFileImage image;
  ResultCode result = image.LoadFromMemory(data, size);
  return result != kSuccess ? result : image.WriteFlashBinary(path, swapBytes);
}

const CorvelPlantReader& CorvelPlantReader::Instance() {
  // Built on the first call and shared from then on; the language makes that first construction
  // thread-safe.
  static const CorvelPlantReader reader;
  return reader;
}

}  // namespace VTX_PXK
