/*
 * Fills the parts of a plant image either from one container of typed segments or one at a time
 * through the setters. LoadImageFile picks a road: a whole file whose first segment is not of the
 * compressed type is walked on disk by ParseFile, while the rest is loaded into memory and walked
 * by Parse. Both hand payloads to LoadSegment, which copies them into the member parts, and both
 * accept the result only after the CRC in the end segment matches. The setters instead check a new
 * part against the parts already present before replacing the old one. The corvel reader is a
 * pointer shared by all images and has to be set before a corvel part can be checked against
 * platforms.
 */
#include "images/plant_file_image.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/byte_view.h"
#include "core/file_head.h"
#include "crypto/crc32.h"
#include "data/ram_image_library.h"
#include "hardware/hwv_checks.h"
#include "images/api_table.h"
#include "images/signed_ump_file_image.h"
#include "platform/input_file.h"

namespace VTX_PXK {

namespace {

// Null until SetCorvelFileReader is called. Loading a corvel segment works without it, but
// CheckCorvelPlatforms then returns kFileNotValid and Print passes the part over. The pointer is
// not owned, so the reader must outlive its use here.
const CorvelFileReader* gCorvelReader = nullptr;

/// The hardware specifics of a plant image: no library rows, only the
/// memory map's source.
HardwareStruct gNoRows[1] = {};

// Room for the platform IDs that ReadPlatforms fills in. A reported count above this is treated as
// an empty list, so a platform check that was asked for then fails.
constexpr uint32_t kCorvelPlatformCapacity = 10;

/// Copies `length` bytes into a plain image sized to them.
[[nodiscard]] ResultCode CopyInto(FileImage* part, const uint8_t* bytes, uint64_t length) {
  // The part is resized before the bytes are read, so `bytes` must not point into the part itself.
  // SetCorvelImage makes a separate copy first for that reason.
  ResultCode rc = part->SetSize(length, DataStorage::kAllocate);
  if (rc == kSuccess) rc = part->WriteData(0, length, bytes);
  if (rc != kSuccess)
    (void)part->SetSize(0, DataStorage::kAllocate);  // only emptying a failed part; the first failure is returned
  return rc;
}

}  // namespace

void SetCorvelFileReader(const CorvelFileReader* reader) { gCorvelReader = reader; }
const CorvelFileReader* GetCorvelFileReader() { return gCorvelReader; }

// Either test is enough: the low byte of the hardware ID is 4, or the radio code is 10 or 15. A
// hardware ID of 0x1204 passes whatever its radio code, since 0x1204 & 0xFF is 4. SetOS uses this
// to refuse other systems while a QCNV part is present.
bool IsQualcommRadioOS(const OS& os) {
  const uint32_t radio = os.GetRadioCode();
  return (os.GetHardwareID() & 0xFF) == 4 || radio == 10 || radio == 15;
}

// Members are initialised in the order of their declaration, so specifics_ has to be declared
// ahead of memoryMap_, which takes the raw pointer from it and depends on it staying alive.
PlantFileImage::PlantFileImage()
    : specifics_(new HardwareSpecifics(0, 0, gNoRows, 0, kRamImageLibraryVersion)), memoryMap_(specifics_.get()) {}

PlantFileImage::~PlantFileImage() { body_.reset(); }

// True only when the head is able to decide and its first four bytes are missing or differ from
// the magic. A head that cannot rule anything out gives false, which leaves the decision and the
// error code to the real load.
bool PlantFileImage::RulesOut(const FileHead& head) {
  uint32_t magic = 0;
  return head.CanRuleOut() && (!head.Head().ReadU32(0, &magic) || magic != kPlantMagic);
}

ResultCode PlantFileImage::LoadImageFile(const char* path, Notifier* notifier, uint64_t offset, uint64_t length) {
  // Cleared before anything can fail, so a failed load leaves hasContent_ false even if the image
  // had content before.
  hasContent_ = false;
  otpPresent_ = false;
  // A whole file that does not begin with the magic is refused as the parse
  // would refuse it, without loading it.
  if (offset == 0 && length == 0 && RulesOut(FileHead::Read(path))) return Result::kFileNotValid;
  // A whole uncompressed file is read where it lies: its parts are read
  // from it as they are met, the file system left in it as a region.
  if (offset == 0 && length == 0) {
    // If the file cannot be opened here, is shorter than the header plus one type word, or begins
    // with a compressed segment, control falls through to the road through memory, which then
    // gives the result.
    std::shared_ptr<SharedInputFile> file = SharedInputFile::Open(path);
    uint8_t head[kPlantHeaderSize + 4] = {};
    // Only the type word is tested, not the compressed flag. A first segment of the compressed
    // type whose flag is clear therefore also goes through memory, where Parse skips it by its
    // length.
    if (file && file->Size() >= sizeof(head) && file->ReadAt(0, sizeof(head), head) &&
        ByteView(head, sizeof(head)).U32(kPlantHeaderSize) != kPlantSegmentCompressed) {
      std::unique_ptr<FileImage> body(new (std::nothrow) FileImage);
      if (!body) return Result::kOutOfMemory;
      // The body becomes a region over the whole open file instead of a copy, and shares the
      // handle that ParseFile reads from.
      ResultCode rc = body->SetFileRegion(file, 0, file->Size());
      if (rc != kSuccess) return rc;
      body_ = std::move(body);
      notifier = OrNullNotifier(notifier);
      notifier->Progress(kPhaseReadingFile, 0, 0);
      rc = ParseFile(file, notifier);
      if (rc == kSuccess) {
        notifier->Progress(kPhaseReadingFile, 100, 0);
        hasContent_ = true;
      }
      return rc;
    }
  }
  if (!body_) {
    body_.reset(new (std::nothrow) FileImage);
    if (!body_) return Result::kOutOfMemory;
  }
  ResultCode rc;
  // With a stated length the body is sized first and kKeep holds that size, so just that slice is
  // read from `offset`. With length 0 the body takes its size from the file.
  if (length != 0) {
    rc = body_->SetSize(length, DataStorage::kAllocate);
    if (rc == kSuccess) rc = body_->LoadFile(path, notifier, ImageSize::kKeep, offset, 0);
  } else {
    rc = body_->LoadFile(path, notifier, ImageSize::kFitFile, offset, 0);
  }
  if (rc != kSuccess) return rc;
  // Parse may replace the body with its decompressed form; the bytes being
  // parsed stay alive meanwhile in this handle.
  std::unique_ptr<FileImage> held = std::move(body_);
  // body_ has to be empty during the parse, because the test after it uses that to tell whether
  // Parse stored an inflated body. If it did not, the bytes as loaded become the body again.
  body_.reset();
  rc = Parse(held->GetData(), held->GetSize(), InflatedBody::kKeep);
  if (!body_) body_ = std::move(held);
  if (rc == kSuccess) hasContent_ = true;
  return rc;
}

ResultCode PlantFileImage::LoadImageFileQuiet(const char* path, uint64_t offset, uint64_t length) {
  return LoadImageFile(path, SilentNotifier(), offset, length);
}

// Parses the caller's bytes in place and leaves body_ alone: with kDrop an inflated body lives
// only as long as the Parse call, which is enough because LoadSegment copies what it keeps.
ResultCode PlantFileImage::LoadImageBuffer(const uint8_t* data, uint64_t size) {
  hasContent_ = false;
  otpPresent_ = false;
  if (data == nullptr) return Result::kInternalError;
  ResultCode rc = Parse(data, size, InflatedBody::kDrop);
  hasContent_ = rc == kSuccess;
  return rc;
}

// Expands a compressed body into a new image laid out like an uncompressed file. `segment` is the
// offset of the compressed segment; the caller must have checked that its first 20 bytes lie
// inside `data`, or the stream length below would wrap. `out` is set only on success.
ResultCode PlantFileImage::Inflate(const uint8_t* data, uint64_t size, uint64_t segment,
                                   std::unique_ptr<FileImage>* out) {
  ByteView file(data, size);
  const uint32_t stated = file.U32(segment + 16);
  // The stated size counts the header too, so anything smaller is impossible. Refusing it here
  // also keeps the later subtractions of kPlantHeaderSize from wrapping.
  if (stated < kPlantHeaderSize) return Result::kFileNotValid;
  const uint64_t streamAt = segment + 20;
  // The stream is taken to run to the end of the data, not to the end of the segment's own length.
  const uint64_t streamLength = size - streamAt;
  // A stated size no zlib stream of this length can produce is a lie: refuse
  // it before allocating anything.
  if (stated - kPlantHeaderSize > streamLength * kPlantMaxInflateRatio + 64) return Result::kFileNotValid;
  std::unique_ptr<FileImage> image(new (std::nothrow) FileImage);
  if (!image || image->SetSize(stated, DataStorage::kAllocate) != kSuccess || image->GetData() == nullptr)
    return Result::kOutOfMemory;
  uint8_t* bytes = image->GetData();
  // The header is stored uncompressed and is copied in front of the output, so segments start at
  // kPlantHeaderSize in the inflated image as well and the CRC covers the header.
  std::memcpy(bytes, data, kPlantHeaderSize);
  // In and out value for zlib: the room available going in, the bytes really written coming out.
  uLongf produced = static_cast<uLongf>(stated - kPlantHeaderSize);
  const int z = uncompress(bytes + kPlantHeaderSize, &produced, data + streamAt, static_cast<uLong>(streamLength));
  // The body must be exactly the stated size: a shorter stream would leave
  // bytes that were never part of the file.
  if (z != Z_OK || produced != stated - kPlantHeaderSize) return Result::kFileNotValid;
  *out = std::move(image);
  return kSuccess;
}

// Walks the segments in memory until the end segment, whose CRC decides the result. Data that runs
// out before an end segment gives kFileNotValid. Parts are filled as their segments are met,
// before the CRC is known, so callers must go by the result and not by which parts are present.
// ParseFile follows the same segment rules on disk, so a change to them belongs in both.
ResultCode PlantFileImage::Parse(const uint8_t* data, uint64_t size, InflatedBody body) {
  if (data == nullptr) return Result::kInternalError;
  ByteView file(data, size);
  uint32_t magic = 0, version = 0;
  if (!file.ReadU32(0, &magic) || magic != kPlantMagic) return Result::kFileNotValid;
  if (!file.ReadU32(4, &version)) return Result::kFileNotValid;
  if (version > kPlantMaxVersion) return Result::kLoaderTooOld;

  const uint8_t* base = data;
  uint64_t limit = size;
  // Declared outside the loop because `base` points into it for the rest of the walk once a body
  // has been inflated with kDrop.
  std::unique_ptr<FileImage> inflated;  // a decompressed body not kept
  uint64_t at = kPlantHeaderSize;
  bool first = true;
  bool decompressed = false;
  for (;;) {
    // Rebuilt on each turn, since `base` and `limit` change when a compressed body is swapped in.
    ByteView view(base, limit);
    uint32_t type = 0, length = 0;
    if (!view.ReadU32(at, &type) || !view.ReadU32(at + 4, &length)) return Result::kFileNotValid;
    if (length < kPlantEndSegmentSize || !view.Has(at, static_cast<uint64_t>(length) - 4)) return Result::kFileNotValid;
    // The stored length is 4 more than the space the segment takes. A segment at offset 500 with
    // length 1004 occupies 1000 bytes, and the next one starts at 1500.
    const uint64_t occupied = static_cast<uint64_t>(length) - 4;
    if (type == kPlantSegmentCompressed) {
      // Inflate reads the stated size at offset 16 of the segment, so 20 bytes must be there.
      if (occupied < 20) return Result::kFileNotValid;
      const uint32_t flags = view.U32(at + 12);
      if ((flags & 1) != 0) {
        // A compressed body may only be the first segment and is expanded once; one found inside
        // an inflated body is refused, which rules out nesting.
        if (!first || decompressed) return Result::kFileNotValid;
        std::unique_ptr<FileImage> image;
        ResultCode rc = Inflate(base, limit, at, &image);
        if (rc != kSuccess) return rc;
        decompressed = true;
        base = image->GetData();
        limit = image->GetSize();
        if (body == InflatedBody::kKeep) {
          // Moving the pointer does not move the bytes, so `base` stays valid. The old bytes
          // belong to the caller, which is why LoadImageFile keeps them in a separate handle.
          body_ = std::move(image);
        } else {
          inflated = std::move(image);
        }
        // The walk starts again at the first segment of the inflated image.
        at = kPlantHeaderSize;
        first = false;
        continue;
      }
      // A compressed segment that says it is not compressed is skipped by its length.
    } else if (type == kPlantSegmentEnd) {
      if (occupied < kPlantEndSegmentSize || limit < kPlantEndSegmentSize) return Result::kFileNotValid;
      const uint32_t expected = view.U32(at + 12);
      // The sum covers everything but the last kPlantEndSegmentSize bytes, starts from 0xFFFFFFFF
      // and is compared without a final inversion. For a compressed file it runs over the inflated
      // form, not over the bytes as stored.
      const uint32_t reg = Crc32Update(0xFFFFFFFFu, base, limit - kPlantEndSegmentSize);
      if (reg != expected) return Result::kBadFileCrc;
      if (app_.IsValid()) appImageMissing_ = false;
      return kSuccess;
    } else if (type != kPlantSegmentSkip && type != kPlantSegmentSkipAll) {
      // LDRAppend is the highest type number accepted. A new segment type above it needs this
      // bound raised here and in ParseFile, besides a case in LoadSegment.
      if (type == kPlantSegmentRefused || type > kPlantSegmentLDRAppend) return Result::kUnknownFileType;
      ResultCode rc = LoadSegment(type, base + at + kPlantSegmentHeadSize, occupied - kPlantSegmentHeadSize);
      if (rc != kSuccess) return rc;
    }
    first = false;
    at += occupied;
  }
}

// The on-disk counterpart of Parse. Ordinary payloads are read one at a time into a reused buffer,
// the file system is only recorded as a region of the file, and the CRC needs a separate pass at
// the end because the walk never holds the whole file.
ResultCode PlantFileImage::ParseFile(const std::shared_ptr<SharedInputFile>& file, Notifier* notifier) {
  const uint64_t size = file->Size();
  // The parse's reads are checked against the file's CRC pass at its end.
  file->NoteReads();
  // Takes the noted reads on the way out of the function, so the early returns do not leave them
  // behind in the shared file.
  struct StopNoting {
    const SharedInputFile& file;
    ~StopNoting() { (void)file.TakeNotedReads(); }
  } stopNoting{*file};
  uint8_t word[8];
  auto read32 = [&](uint64_t at, uint32_t* out) {
    // `at > size` is tested first so that `size - at` cannot wrap.
    if (at > size || size - at < 4 || !file->ReadAt(at, 4, word)) return false;
    *out = ByteView(word, 4).U32(0);
    return true;
  };
  uint32_t magic = 0, version = 0;
  if (!read32(0, &magic) || magic != kPlantMagic) return Result::kFileNotValid;
  if (!read32(4, &version)) return Result::kFileNotValid;
  if (version > kPlantMaxVersion) return Result::kLoaderTooOld;
  std::vector<uint8_t> payload;
  for (uint64_t at = kPlantHeaderSize;;) {
    uint32_t type = 0, length = 0;
    if (!read32(at, &type) || !read32(at + 4, &length)) return Result::kFileNotValid;
    // A length below 4 makes this wrap, which does no harm: the next line tests the length first
    // and refuses it before `occupied` is looked at.
    const uint64_t occupied = static_cast<uint64_t>(length) - 4;
    if (length < kPlantEndSegmentSize || at > size || size - at < occupied) return Result::kFileNotValid;
    if (type == kPlantSegmentCompressed) {
      uint32_t flags = 0;
      if (occupied < 20 || !read32(at + 12, &flags)) return Result::kFileNotValid;
      // A compressed body stands only first, and a first one takes the road through memory.
      if ((flags & 1) != 0) return Result::kFileNotValid;
    } else if (type == kPlantSegmentEnd) {
      uint32_t expected = 0;
      if (occupied < kPlantEndSegmentSize || size < kPlantEndSegmentSize || !read32(at + 12, &expected))
        return Result::kFileNotValid;
      // The file system is read where it lies when it is sent: its bytes
      // are held to those this check passed.
      std::shared_ptr<CheckedWindows> windows;
      // The region has to end before the end segment. Otherwise the CRC pass would not reach all
      // of it and the windows would stay partly unfed.
      if (fileSystem_.IsFileRegion()) {
        windows = std::make_shared<CheckedWindows>(fileSystem_.GetSize());
        if (fileSystem_.GetFileRegionOffset() + fileSystem_.GetSize() > size - kPlantEndSegmentSize)
          return Result::kFileNotValid;
      }
      // Taken before the CRC pass starts, so the list holds the reads of the walk and not those of
      // the pass itself.
      const std::vector<SharedInputFile::NotedRead> parsed = file->TakeNotedReads();
      uint32_t reg = 0;
      ResultCode rc = CrcOfFile(*file, size - kPlantEndSegmentSize, notifier, parsed, windows.get(),
                                fileSystem_.GetFileRegionOffset(), &reg);
      if (rc != kSuccess) return rc;
      if (reg != expected) return Result::kBadFileCrc;
      // The windows are attached only once the CRC has matched, so later reads of the file system
      // are compared with bytes that belonged to an accepted file.
      if (windows) {
        rc = fileSystem_.SetCheckedWindows(std::move(windows));
        if (rc != kSuccess) return rc;
      }
      if (app_.IsValid()) appImageMissing_ = false;
      return kSuccess;
    } else if (type != kPlantSegmentSkip && type != kPlantSegmentSkipAll) {
      if (type == kPlantSegmentRefused || type > kPlantSegmentLDRAppend) return Result::kUnknownFileType;
      const uint64_t bytes = occupied - kPlantSegmentHeadSize;
      ResultCode rc;
      if (type == kPlantSegmentFileSystem) {
        rc = fileSystem_.LoadImageRegion(file, at + kPlantSegmentHeadSize, bytes);
      } else {
        // The segment is already known to fit in the file, so a false length cannot ask for more
        // than the file's size. A failed allocation still becomes a result code instead of an
        // exception leaving the loader.
        try {
          payload.resize(static_cast<size_t>(bytes));
        } catch (const std::bad_alloc&) {
          return Result::kOutOfMemory;
        }
        if (!file->ReadAt(at + kPlantSegmentHeadSize, bytes, payload.data())) return Result::kReadFailed;
        rc = LoadSegment(type, payload.data(), bytes);
      }
      if (rc != kSuccess) return rc;
    }
    at += occupied;
  }
}

// One pass over the first `length` bytes does three jobs: it computes the CRC of the whole range,
// recomputes the CRC of each range in `parsed`, and feeds the file system's bytes to `windows`, if
// given, in file order. `reg` is written only on success.
ResultCode PlantFileImage::CrcOfFile(const SharedInputFile& file, uint64_t length, Notifier* notifier,
                                     const std::vector<SharedInputFile::NotedRead>& parsed, CheckedWindows* windows,
                                     uint64_t windowsAt, uint32_t* reg) {
  // Progress is told after steps of 1 MiB; each is read in chunks small
  // enough to stay in the core's cache for the CRC.
  constexpr uint64_t kStep = 1u << 20, kChunk = 256u << 10;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[kChunk]);
  if (!buffer) return Result::kOutOfMemory;
  // The CRC, in this pass, of each range the parse read inside the checked bytes.
  std::vector<uint32_t> again(parsed.size(), 0xFFFFFFFFu);
  const uint64_t windowsEnd = windows != nullptr ? windowsAt + windows->Size() : 0;
  uint32_t r = 0xFFFFFFFFu;
  for (uint64_t done = 0; done < length;) {
    // Comparing what is left, instead of done + kStep, avoids overflow. For 2.5 MiB the steps end
    // at 1, 2 and 2.5 MiB, and a full step takes four chunks of 256 KiB.
    const uint64_t stepEnd = length - done < kStep ? length : done + kStep;
    for (; done < stepEnd;) {
      const uint64_t n = stepEnd - done < kChunk ? stepEnd - done : kChunk;
      if (!file.ReadAt(done, n, buffer.get())) return Result::kReadFailed;
      r = Crc32Update(r, buffer.get(), static_cast<size_t>(n));
      for (size_t i = 0; i < parsed.size(); ++i) {
        // The overlap of the chunk with a noted read. For the chunk from 262144 to 524288 and a
        // read of 100 bytes at 300000, it is 300000 to 300100, which starts 37856 bytes into the
        // buffer. A read that spans chunks is continued in order, so its CRC comes out as if taken
        // in one piece.
        const uint64_t from = std::max(done, parsed[i].offset);
        const uint64_t to = std::min(done + n, parsed[i].offset + parsed[i].length);
        if (from < to) again[i] = Crc32Update(again[i], buffer.get() + (from - done), static_cast<size_t>(to - from));
      }
      if (windows != nullptr) {
        const uint64_t from = std::max(done, windowsAt), to = std::min(done + n, windowsEnd);
        if (from < to) windows->Feed(buffer.get() + (from - done), to - from);
      }
      done += n;
    }
    // After a full step the remainder is below kStep just when that step reached or crossed a
    // multiple of kFileImageTransferChunk, so the other full steps pass without a report.
    if (done % kFileImageTransferChunk < kStep) notifier->Progress(kPhaseReadingFile, ProgressPercent(done, length), 0);
  }
  // A difference means the file gave other bytes to the walk than to this pass, so the parts may
  // not match what the CRC covers. Reads that reach past `length`, such as those in the end
  // segment, are not fully seen here and are left out. The noted CRCs must use the same start
  // value and no final inversion.
  for (size_t i = 0; i < parsed.size(); ++i)
    if (parsed[i].offset + parsed[i].length <= length && again[i] != parsed[i].crc) return Result::kFileNotValid;
  *reg = r;
  return kSuccess;
}

ResultCode PlantFileImage::LoadSegment(uint32_t type, const uint8_t* payload, uint64_t length) {
  // Every part takes a copy of its bytes, so the payload may lie in memory
  // that is released after the parse.
  switch (type) {
    case kPlantSegmentBootrom:
      // The loader takes a 32-bit length. Without this test 0x100000010 would be cut to 0x10 and a
      // fragment would be loaded.
      if (length > 0xFFFFFFFFull) return Result::kFileNotValid;
      return bootrom_.LoadBuffer(const_cast<uint8_t*>(payload), static_cast<uint32_t>(length), false);
    case kPlantSegmentOS:
      return os_.LoadImageBuffer(payload, length, false);
    case kPlantSegmentFileSystem:
      // Reached only from Parse, because ParseFile keeps the file system as a region and does not
      // send it here.
      return fileSystem_.LoadImageBuffer(payload, length, false, false);
    case kPlantSegmentCorvel:
      return CopyInto(&corvel_, payload, length);
    case kPlantSegmentSwPartList:
      return swPartList_.LoadImageBuffer(payload, length);
    case kPlantSegmentQCNV:
      return qcnv_.LoadImageBuffer(payload, length);
    case kPlantSegmentLabels:
      return labels_.LoadImageBuffer(payload, length);
    case kPlantSegmentApp:
      return app_.LoadImageBuffer(payload, length, false);
    case kPlantSegmentImportTable:
      return CopyInto(&importTable_, payload, length);
    case kPlantSegmentExportTable:
      return CopyInto(&exportTable_, payload, length);
    case kPlantSegmentFailureTable:
      return CopyInto(&failureTable_, payload, length);
    case kPlantSegmentDSPOS:
      return dspos_.LoadImageBuffer(payload, length, false);
    case kPlantSegmentOSExt:
      return osExt_.LoadImageBuffer(payload, length, false);
    case kPlantSegmentUMP: {
      // The signed form is tried first, and any failure to load it falls back to the plain form,
      // whose error is the one returned. Both objects are locals, so AddPart must not keep their
      // addresses.
      SignedUMPFileImage signedPart;
      if (signedPart.LoadImageBuffer(payload, length) == kSuccess) return umps_.AddPart(&signedPart, true);
      UMPFileImage part;
      ResultCode rc = part.LoadImageBuffer(payload, length);
      if (rc != kSuccess) return rc;
      return umps_.AddPart(&part, true);
    }
    case kPlantSegmentLDRAppend:
      return ldr_.LoadImageBuffer(payload, length);
    default:
      return Result::kUnknownFileType;
  }
}

// Shared by the OS, DSPOS and OSExt setters, so an unsigned part of any of these kinds is reported
// as kOSNotSigned.
ResultCode PlantFileImage::CheckSigned(SignedFileImage* image) {
  if (!image->IsSigned(kSignatureBest)) return Result::kOSNotSigned;
  return image->VerifySignature(kSignatureBest, false);
}

// The OS hardware ID is a parameter because SetOS asks about a system that is not yet in os_. With
// both checks off, the call still requires a reader and a platform list it can read.
ResultCode PlantFileImage::CheckCorvelPlatforms(const uint8_t* bytes, uint64_t size, bool checkBootrom, bool checkOS,
                                                uint32_t osHardwareId) {
  const CorvelFileReader* reader = gCorvelReader;
  if (reader == nullptr) return Result::kFileNotValid;
  uint32_t ids[kCorvelPlatformCapacity] = {};
  uint32_t count = 0;
  ResultCode rc = reader->ReadPlatforms(bytes, size, ids, kCorvelPlatformCapacity, &count);
  if (rc != kSuccess) return rc;
  if (count > kCorvelPlatformCapacity) count = 0;
  auto listed = [&](uint32_t id) {
    // An ID must end in byte 5 and also be in the list: 0x1105 passes if listed, while 0x1104 is
    // refused even then.
    if ((id & 0xFF) != 5) return false;
    for (uint32_t i = 0; i < count; ++i)
      if (ids[i] == id) return true;
    return false;
  };
  if (checkBootrom && !listed(bootrom_.GetBootrom().GetHardwareID())) return Result::kIdenBinaryUnsupported;
  if (checkOS && !listed(osHardwareId)) return Result::kIdenBinaryUnsupported;
  return kSuccess;
}

// All checks come before the load, so a refused image leaves the present OS as it was. Null
// empties the part without checks. A signature is demanded only when a bootrom is present and has
// security enabled.
ResultCode PlantFileImage::SetOS(OSFileImage* image) {
  if (image == nullptr) return os_.SetSize(0, DataStorage::kAllocate);
  const OS& os = image->GetOS();
  ResultCode rc = os.GetStatus();
  if (rc != kSuccess) return rc;
  if (HasFileSystem()) {
    rc = os.CheckFileSystemCompatibility(fileSystem_);
    if (rc != kSuccess) return rc;
  }
  if (HasBootrom()) {
    const Bootrom& bootrom = bootrom_.GetBootrom();
    rc = CheckOSCompatibility(bootrom, &os, nullptr, true, nullptr);
    if (rc != kSuccess) return rc;
    if (bootrom.IsSecurityEnabled()) {
      rc = CheckSigned(image);
      if (rc != kSuccess) return rc;
    }
  }
  if (HasQCNV() && !IsQualcommRadioOS(os)) return Result::kQcnvOnlyForQct;
  if (HasDSPOS() && dspos_.GetHardwareID() != os.GetHardwareID()) return Result::kOSDeviceMismatch;
  if (HasCorvel()) {
    rc = CheckCorvelPlatforms(corvel_.GetData(), corvel_.GetSize(), false, true, os.GetHardwareID());
    if (rc != kSuccess) return rc;
  }
  if (image->GetData() == nullptr) return Result::kInternalError;
  rc = os_.LoadImageBuffer(image->GetData(), image->GetSize(), false);
  if (rc == kSuccess) {
    hasContent_ = true;
    osSpanning_ = false;
  }
  return rc;
}

ResultCode PlantFileImage::SetCorvelImage(FileImage* image) {
  if (image == nullptr) return corvel_.SetSize(0, DataStorage::kAllocate);
  const uint8_t* bytes = image->GetData();
  if (bytes == nullptr) return Result::kInternalError;
  // The OS hardware ID is passed even when there is no OS; the HasOS flag then keeps it from being
  // used.
  ResultCode rc = CheckCorvelPlatforms(bytes, image->GetSize(), HasBootrom(), HasOS(), os_.GetOS().GetHardwareID());
  if (rc != kSuccess) return rc;
  // The detour through a copy keeps the bytes alive if `image` is this object's own corvel part,
  // which CopyInto resizes before writing.
  FileImage copy;
  if (CopyInto(&copy, bytes, image->GetSize()) != kSuccess) return Result::kInternalError;
  if (CopyInto(&corvel_, copy.GetData(), copy.GetSize()) != kSuccess) return Result::kInternalError;
  hasContent_ = true;
  return kSuccess;
}

ResultCode PlantFileImage::SetDSPOS(DSPOSFileImage* image) {
  if (image == nullptr) return dspos_.SetSize(0, DataStorage::kAllocate);
  // The mirror of the test in SetOS: whichever of the two parts arrives second is compared with
  // the one already there.
  if (HasOS() && image->GetHardwareID() != os_.GetOS().GetHardwareID()) return Result::kOSDeviceMismatch;
  if (HasBootrom()) {
    const Bootrom& bootrom = bootrom_.GetBootrom();
    ResultCode rc = CheckDSPOSHardwareID(bootrom, &image->GetDSPOS());
    if (rc != kSuccess) return rc;
    if (bootrom.IsSecurityEnabled()) {
      rc = CheckSigned(image);
      if (rc != kSuccess) return rc;
    }
  }
  if (image->GetData() == nullptr) return Result::kInternalError;
  ResultCode rc = dspos_.LoadImageBuffer(image->GetData(), image->GetSize(), false);
  if (rc == kSuccess) hasContent_ = true;
  return rc;
}

ResultCode PlantFileImage::SetOSExt(OSExtFileImage* image) {
  if (image == nullptr) return osExt_.SetSize(0, DataStorage::kAllocate);
  if (HasBootrom() && bootrom_.GetBootrom().IsSecurityEnabled()) {
    ResultCode rc = CheckSigned(image);
    if (rc != kSuccess) return rc;
  }
  if (image->GetData() == nullptr) return Result::kInternalError;
  ResultCode rc = osExt_.LoadImageBuffer(image->GetData(), image->GetSize(), false);
  if (rc == kSuccess) hasContent_ = true;
  return rc;
}

// Copies the descriptive fields but neither the contents nor the encrypted flag, which
// SetFileSystem sets itself after the contents are in place.
void PlantFileImage::CopyFileSystemHeader(const FileSystemImage& from) {
  FileSystemHeader& to = fileSystem_;
  to.SetFsCodeVersion(from.GetFsCodeVersion());
  to.appFsCodeVersion_ = from.GetAppFsCodeVersion();
  for (uint32_t i = 0; i < kFileSystemCompatBytes; ++i) to.compat_[i] = from.GetCompatInfo(i);
  to.sectorSize_ = from.GetSectorSize();
  to.sectorSizeSet_ = true;
  to.sectorCount_ = from.GetSectorCount();
}

ResultCode PlantFileImage::SetFileSystem(FileSystemImage* image) {
  if (image == nullptr) return fileSystem_.SetSize(0, DataStorage::kAllocate);
  if (HasOS()) {
    ResultCode rc = os_.GetOS().CheckFileSystemCompatibility(*image);
    if (rc != kSuccess) return rc;
  }
  if (image->IsFileRegion()) {
    // A part read where it lies is handed over as its region, not copied.
    if (image == &fileSystem_) return kSuccess;
    CopyFileSystemHeader(*image);
    ResultCode rc = fileSystem_.ShareFileRegion(*image);
    if (rc != kSuccess || !fileSystem_.IsValid()) return Result::kInternalError;
    fileSystem_.SetEncrypted(image->IsEncrypted());
    hasContent_ = true;
    return kSuccess;
  }
  const uint64_t size = image->GetSize();
  // A null pointer is accepted only together with size 0, the case of a file system without
  // sectors.
  const uint8_t* bytes = image->GetData();
  if (bytes == nullptr && size != 0) return Result::kInternalError;
  // Copied before the part is touched, so the part is never sized over bytes it cannot take.
  std::string copy(size != 0 ? reinterpret_cast<const char*>(bytes) : "", static_cast<size_t>(size));
  CopyFileSystemHeader(*image);
  ResultCode rc = fileSystem_.SetSize(size, DataStorage::kAllocate);
  // A file system of no sectors is an empty image that is valid.
  if (rc == kSuccess && size == 0) rc = fileSystem_.Allocate();
  if (rc != kSuccess) return rc;
  if (size != 0) rc = fileSystem_.WriteData(0, size, reinterpret_cast<const uint8_t*>(copy.data()));
  if (rc != kSuccess || !fileSystem_.IsValid()) return Result::kInternalError;
  fileSystem_.SetEncrypted(image->IsEncrypted());
  hasContent_ = true;
  return kSuccess;
}

// The support test needs an OS to ask, so without one the binary is taken as it comes.
ResultCode PlantFileImage::SetCompanionBinary(FileImage* image) {
  if (HasOS() && os_.GetOS().GetCompanionBinary() == 0) return Result::kLdrAppendUnsupported;
  if (image == nullptr) return ldr_.SetSize(0, DataStorage::kAllocate);
  if (image->GetData() == nullptr) return Result::kInternalError;
  return ldr_.LoadImageBuffer(image->GetData(), image->GetSize());
}

// Takes the contents over by swapping, so on success the caller's object is left empty. A null
// image swaps an empty container in and so clears the slot. A bad index or an image that is not
// loaded changes nothing.
ResultCode PlantFileImage::SetTESKImage(uint32_t index, TESKFileImage* image) {
  if (index >= kTESKImages) return Result::kBadParameters;
  TESKFileImage taken;
  if (image != nullptr) {
    if (!image->IsLoaded()) return Result::kFileNotValid;
    taken.Swap(*image);
  }
  // The previous container goes with `taken`.
  tesk_[index].Swap(taken);
  if (image != nullptr) hasContent_ = true;
  return kSuccess;
}

ResultCode PlantFileImage::AddUMPPartition(UMPFileImage* image, bool replace) {
  ResultCode rc = umps_.AddPart(image, replace);
  if (rc == kSuccess) hasContent_ = true;
  return rc;
}

void PlantFileImage::Print(Notifier* notifier, int32_t level) {
  bootrom_.PrintInfo(notifier, level);
  memoryMap_.Print(notifier, level, nullptr);
  os_.Print(notifier, level);
  dspos_.Print(notifier, level);
  osExt_.Print(notifier, level);
  app_.Print(notifier, level);
  qcnv_.Print(notifier, level);
  fileSystem_.Print(notifier, level);
  swPartList_.Print(notifier, level);
  labels_.Print(notifier, level);
  if (level >= 2) {
    // The position in this array is the kind given to ApiTable: 0 import, 1 export, 2 failure.
    // Reordering it would print the tables under the wrong kind.
    FileImage* tables[3] = {&importTable_, &exportTable_, &failureTable_};
    for (int32_t kind = 0; kind < 3; ++kind) {
      FileImage* text = tables[kind];
      if (!text->IsValid() || text->GetData() == nullptr) continue;
      ApiTable table(kind);
      // The text is passed with its size because nothing here terminates it. A table that does not
      // parse is left out and the printing goes on.
      if (table.Parse(reinterpret_cast<const char*>(text->GetData()), static_cast<size_t>(text->GetSize())) == kSuccess)
        table.Print(notifier, level);
    }
  }
  if (HasCorvel() && gCorvelReader != nullptr && corvel_.GetData() != nullptr)
    gCorvelReader->Print(corvel_.GetData(), corvel_.GetSize(), notifier, level);
  umps_.Print(notifier, level);
  ldr_.Print(notifier, level);
}

}  // namespace VTX_PXK
