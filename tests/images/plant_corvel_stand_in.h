/*
 * Builds, parses and saves a toy flash-file format, and installs the reader for it for the length
 * of a scope. StandInCorvelFile makes the bytes, StandInCorvelReader checks them and writes them
 * or their digest to disk, and ScopedStandInReader swaps the shared reader pointer and later puts
 * the old one back. The reader object must outlive the scope that installs it.
 */
#pragma once
// A stand-in reader of secondary-processor flash files for the plant-image
// tests (the real format lives in a layer above images/). Its "file" is
// {u32 count, count platform ids}; the code version is 0xC0DE0000 + size,
// the code digest the SHA-1 of the whole file.
#include <openssl/sha.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "core/output_file.h"
#include "images/plant_file_image.h"

namespace VTX_PXK {
namespace test_support {

class StandInCorvelReader : public CorvelFileReader {
 public:
  // Gives 16 when the data is null or shorter than its count needs; one id takes 8 bytes in all. A
  // list longer than capacity still returns 0, with *count set to 0 and ids untouched.
  ResultCode ReadPlatforms(const uint8_t* data, uint64_t size, uint32_t* ids, uint32_t capacity,
                           uint32_t* count) const override {
    if (data == nullptr || size < 4) return 16;
    const uint32_t n = data[0];
    if (size < 4 + 4ull * n) return 16;
    *count = n > capacity ? 0 : n;
    // Ids are little-endian. The top byte is cast before the shift, since a byte of 128 or more
    // shifted by 24 does not fit an int.
    for (uint32_t i = 0; i < *count; ++i)
      ids[i] =
          data[4 + 4 * i] | data[5 + 4 * i] << 8 | data[6 + 4 * i] << 16 | static_cast<uint32_t>(data[7 + 4 * i]) << 24;
    return 0;
  }
  void Print(const uint8_t*, uint64_t size, Notifier* notifier, int32_t) const override {
    notifier->Print("Corvel file of %u bytes\n", static_cast<unsigned>(size));
  }
  ResultCode ReadCodeVersion(const uint8_t* data, uint64_t size, uint32_t* version) const override {
    if (data == nullptr || size < 4) return 16;
    *version = 0xC0DE0000u + static_cast<uint32_t>(size);
    return 0;
  }
  ResultCode ReadCodeDigest(const uint8_t* data, uint64_t size, uint8_t* digest20) const override {
    if (data == nullptr || size < 4) return 16;
    SHA1(data, size, digest20);
    return 0;
  }
  // Saves the 20 raw digest bytes, not hex text.
  ResultCode WriteDigestFile(const uint8_t* data, uint64_t size, const char* path) const override {
    uint8_t digest[20];
    ResultCode rc = ReadCodeDigest(data, size, digest);
    if (rc != 0) return rc;
    return Write(path, digest, 20, false);
  }
  ResultCode WriteFlashBinary(const uint8_t* data, uint64_t size, const char* path, bool swap) const override {
    if (data == nullptr || size < 4) return 16;
    return Write(path, data, size, swap);
  }

 private:
  static ResultCode Write(const char* path, const uint8_t* data, uint64_t size, bool swap) {
    std::vector<uint8_t> bytes(data, data + size);
    // The swap works on a copy, so the input is unchanged; an odd last byte stays in place.
    if (swap)
      for (size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
    OutputFile out;
    if (!out.Open(path, false)) return 17;
    if (fwrite(bytes.data(), 1, bytes.size(), out.Stream()) != bytes.size()) return 20;
    return out.Commit() ? 0 : 20;
  }
};

class ScopedStandInReader {
 public:
  // old_ is read before the body installs r; nested scopes must therefore end in reverse order.
  explicit ScopedStandInReader(const CorvelFileReader* r) : old_(GetCorvelFileReader()) { SetCorvelFileReader(r); }
  ~ScopedStandInReader() { SetCorvelFileReader(old_); }

 private:
  const CorvelFileReader* old_;
};

/// A stand-in flash file listing `ids`.
inline std::vector<uint8_t> StandInCorvelFile(const std::vector<uint32_t>& ids) {
  // Fills just the low count byte, the one ReadPlatforms looks at, so ids may hold at most 255
  // entries.
  std::vector<uint8_t> b = {static_cast<uint8_t>(ids.size()), 0, 0, 0};
  for (uint32_t id : ids)
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(id >> (8 * i)));
  return b;
}

}  // namespace test_support
}  // namespace VTX_PXK
