/*
 * Collects a dump and a key in separate scratch files and writes them out as one tagged container
 * with big-endian lengths. Both appends share one helper, which creates a scratch file on first
 * use and keeps each stream within a 32-bit length. A write measures both streams first, so
 * missing or oversized data is refused before a byte goes out; then it emits the header and copies
 * the dump, then the key, through one buffer. Failures during the copy travel as exceptions and
 * are turned into result codes before they leave the class.
 */
#include "core/file_image_encryption.h"

#include <cstring>
#include <stdexcept>
#include <vector>

#include "core/scratch_file.h"

namespace VTX_PXK {
namespace {

constexpr uint64_t kLimit32 = 0xFFFFFFFFull;
constexpr size_t kCopyChunk = 1048576;

void PutBigEndian32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// 4 (form type) + both sections, each with tag, length, bytes and pad byte.
uint64_t ContainerBodyLength(uint64_t d, uint64_t k) { return 4 + (8 + d + d % 2) + (8 + k + k % 2); }

// Thrown when the abort stops a section's copy.
struct SectionAborted {};

// The length goes out ahead of the bytes, so it must match what the scratch file holds. An odd
// section ends with a zero byte that its length field does not count: 5 bytes give a field of 5
// but take 8 + 5 + 1 = 14 bytes in the file.
void WriteSection(FILE* file, const char* tag, ScratchFile* scratch, uint64_t length, std::vector<uint8_t>* buffer,
                  const AbortSignal* abort) {
  if (std::strlen(tag) != 4) throw std::runtime_error("Unexpected section tag length");
  if (fwrite(tag, 1, 4, file) != 4) throw std::runtime_error("Failed to write section tag");
  uint8_t field[4];
  PutBigEndian32(field, static_cast<uint32_t>(length));
  if (fwrite(field, 1, 4, file) != 4) throw std::runtime_error("Failed to write section length");
  scratch->Rewind();
  uint64_t left = length;
  while (left > 0) {
    if (IsAborted(abort)) throw SectionAborted();
    size_t chunk = left < kCopyChunk ? static_cast<size_t>(left) : kCopyChunk;
    if (scratch->Read(buffer->data(), chunk) != chunk) throw std::runtime_error("Failed to read scratch buffer chunk");
    if (fwrite(buffer->data(), 1, chunk, file) != chunk)
      throw std::runtime_error("Failed to write scratch buffer chunk");
    left -= chunk;
  }
  if (length % 2 != 0) {
    uint8_t pad = 0;
    if (fwrite(&pad, 1, 1, file) != 1) throw std::runtime_error("Failed to write section padding");
  }
}

}  // namespace

FileImageEncryption::FileImageEncryption() {}

FileImageEncryption::~FileImageEncryption() {}

ResultCode FileImageEncryption::AppendDump(const uint8_t* bytes, uint32_t length) {
  return Append(&dumpScratch_, bytes, length);
}

ResultCode FileImageEncryption::AppendKey(const uint8_t* bytes, uint32_t length) {
  return Append(&keyScratch_, bytes, length);
}

// A zero-length append accepts null bytes and still creates the scratch file, which is enough for
// MeasureContainer to treat that stream as present.
ResultCode FileImageEncryption::Append(std::unique_ptr<ScratchFile>* scratch, const uint8_t* bytes, uint32_t length) {
  if (bytes == nullptr && length != 0) return Result::kBadParameters;
  if (!*scratch) {
    try {
      scratch->reset(new ScratchFile());
    } catch (const std::exception&) {
      return Result::kOutOfMemory;
    }
  }
  try {
    // The container holds 32-bit lengths: refuse what it could not describe.
    if ((*scratch)->Measure() + length > kLimit32) return Result::kDumpOverflow;
    (*scratch)->Append(bytes, length);
  } catch (const std::exception&) {
    return Result::kWriteFailed;
  }
  return kSuccess;
}

ResultCode FileImageEncryption::MeasureContainer(uint64_t* dumpLength, uint64_t* keyLength) const {
  if (!dumpScratch_ || !keyScratch_) return Result::kInternalError;
  try {
    *dumpLength = dumpScratch_->Measure();
    *keyLength = keyScratch_->Measure();
  } catch (const std::exception&) {
    return Result::kWriteFailed;
  }
  // Each stream can fit 32 bits while their sum does not. For 5 dump bytes and 4 key bytes the
  // body is 4 + 14 + 12 = 30.
  if (ContainerBodyLength(*dumpLength, *keyLength) > kLimit32) return Result::kDumpOverflow;
  return kSuccess;
}

ResultCode FileImageEncryption::CheckContainer() const {
  uint64_t d = 0, k = 0;
  return MeasureContainer(&d, &k);
}

ResultCode FileImageEncryption::WriteContainer(FILE* file) {
  if (file == nullptr) return Result::kBadParameters;
  uint64_t d = 0, k = 0;
  ResultCode rc = MeasureContainer(&d, &k);
  if (rc != kSuccess) return rc;
  uint8_t header[12];
  std::memcpy(header, "FORM", 4);
  // Excludes the tag and this field itself, 8 bytes together: a body of 30 makes a file of 38.
  PutBigEndian32(header + 4, static_cast<uint32_t>(ContainerBodyLength(d, k)));
  std::memcpy(header + 8, "VXDM", 4);
  if (fwrite(header, 1, sizeof(header), file) != sizeof(header)) return Result::kWriteFailed;
  try {
    std::vector<uint8_t> buffer(kCopyChunk);
    WriteSection(file, "EDMP", dumpScratch_.get(), d, &buffer, abort_);
    WriteSection(file, "EKEY", keyScratch_.get(), k, &buffer, abort_);
  } catch (const SectionAborted&) {
    // SectionAborted does not derive from std::exception, so an abort keeps its own code. Bytes
    // already written stay in the stream for the caller to deal with.
    return Result::kAborted;
  } catch (const std::exception&) {
    return Result::kWriteFailed;
  }
  return kSuccess;
}

}  // namespace VTX_PXK
