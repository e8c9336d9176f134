#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "core/memory_region.h"
#include "core/notifier.h"
#include "core/result_code.h"
#include "hardware/hwv_class_table.h"
#include "hardware/hwv_rules.h"
#include "hardware/os_metrics.h"

namespace VTX_PXK {

class Bootrom;
class MemoryConfigTable;
class MemoryMap;

/// Magic words of the container: each letter group read as a word whose top
/// byte is the first letter.
constexpr uint32_t kTESKMagic = 0x7465736Bu;  ///< "tesk"
constexpr uint32_t kTESQMagic = 0x74657371u;  ///< "tesq"
constexpr uint32_t kTESQMagicSwapped = 0x71736574u;
constexpr uint32_t kTESRMagic = 0x74657372u;  ///< "tesr"

constexpr uint32_t kTESKV1MainHeaderSize = 32;
constexpr uint32_t kTESKV1ChunkHeaderSize = 40;
constexpr uint32_t kTESKV1RunRecordSize = 8;
constexpr uint32_t kTESKV2MainHeaderSize = 28;
constexpr uint32_t kTESKV2ChunkHeaderSize = 44;
constexpr uint32_t kTESKHWVMappingSize = 20;
constexpr uint32_t kTESKHWVEntrySize = 4;
constexpr uint32_t kTESKV2RunRecordSize = 16;
constexpr uint32_t kTESKMaxTrailerSize = 8192;
constexpr uint32_t kTESKSignatureBlockSize = 560;
/// Where the OS metrics lie in the data of the OS chunk's first run.
constexpr uint32_t kTESKOSMetricsOffset = 44;
/// Chunk type whose first run carries the OS metrics (the IFS and the OS).
constexpr uint32_t kTESKChunkTypeIFS = 8;

/// One block run of a version-1 chunk.
struct TESKV1RunRecord {
  uint32_t startBlock = 0;
  uint32_t blockCount = 0;
};

/// A version-1 chunk header with the run records that follow it.
struct TESKV1Chunk {
  uint32_t magic = 0;
  uint32_t version = 0;
  uint32_t runCount = 0;
  uint32_t blockSize = 0;
  uint32_t deviceNumber = 0;
  uint32_t partNumber = 0;
  uint32_t checksum = 0;
  uint32_t flags = 0;
  std::vector<TESKV1RunRecord> runs;
};

/// The version-1 main header at the container start.
struct TESKV1MainHeader {
  uint32_t magic = 0;
  uint32_t version = 0;
  uint32_t chunkCount = 0;
  uint32_t headersLength = 0;
  uint32_t dataChecksum = 0;
  uint32_t v2Offset = 0;
};

/// A version-2 HWV mapping: the rules under which a chunk may be loaded on
/// one hardware id.
struct TESKHWVMapping {
  uint32_t length = 0;
  uint32_t id = 0;
  uint32_t entryCount = 0;
  uint32_t entryStride = 0;
  uint32_t entryOffset = 0;
  std::vector<HWVRule> entries;
};

/// One block run of a version-2 chunk.
struct TESKV2RunRecord {
  uint32_t magic = 0;
  uint32_t length = 0;
  uint32_t startBlock = 0;
  uint32_t blockCount = 0;
};

/// A version-2 chunk header with its HWV mappings and run records; the base
/// block is set when the device's partition for the chunk type is known.
struct TESKV2Chunk {
  uint32_t magic = 0;
  uint32_t version = 0;
  uint32_t headerLength = 0;
  uint32_t type = 0;
  uint32_t runOffset = 0;
  uint32_t runCount = 0;
  uint32_t mappingOffset = 0;
  uint32_t mappingCount = 0;
  uint32_t blockSize = 0;
  std::vector<TESKHWVMapping> mappings;
  std::vector<TESKV2RunRecord> runs;
  uint32_t baseBlock = 0;
};

/// The version-2 main header.
struct TESKV2MainHeader {
  uint32_t magic = 0;
  uint32_t version = 0;
  uint32_t headerSize = 0;
  uint32_t chunkCount = 0;
  uint32_t headersLength = 0;
};

/// Everything a parse of a container keeps: where it came from, its sizes,
/// both header sets and its trailer.
struct TESKRecord {
  std::string path;
  uint64_t offset = 0;
  std::unique_ptr<std::streambuf> ownedBuffer;
  std::unique_ptr<std::istream> ownedStream;
  bool loaded = false;
  bool isSigned = false;
  uint64_t payloadSize = 0;
  uint64_t containerLength = 0;
  uint32_t headersLength = 0;
  uint32_t regionCount = 0;
  uint32_t v1BaseBlock = 0;
  uint32_t headerVersion = 0;
  uint32_t targetPartition = 0;
  TESKV1MainHeader v1;
  std::vector<TESKV1Chunk> v1Chunks;
  bool hasV2 = false;
  TESKV2MainHeader v2;
  std::vector<TESKV2Chunk> v2Chunks;
  uint8_t signatureBlock[kTESKSignatureBlockSize] = {};
  std::vector<uint8_t> trailer;
};

/// What the container's memory check needs of the device memory map: whether
/// the flash is configured, its MCT and the file-system partitions.
class TESKMemoryLayout {
 public:
  virtual ~TESKMemoryLayout() {}
  virtual bool IsFlashConfigured() const = 0;
  virtual const MemoryConfigTable& GetMCT() const = 0;
  [[nodiscard]] virtual ResultCode GetFSPartitionRegion(int32_t n, MemoryRegion* region) const = 0;
};

/// How the container's device check compares one mapping's rules with what
/// the bootrom reports; a seam for tests.
class TESKHWVChecker {
 public:
  virtual ~TESKHWVChecker() {}
  [[nodiscard]] virtual ResultCode CheckHWV(const Bootrom& bootrom, const TESKHWVMapping& mapping,
                                            const MemoryConfigTable* mct, Notifier* notifier) const = 0;
};

/// The bootrom's own check (CheckHWV) over a mapping's rules.
class BootromTESKHWVChecker : public TESKHWVChecker {
 public:
  [[nodiscard]] ResultCode CheckHWV(const Bootrom& bootrom, const TESKHWVMapping& mapping, const MemoryConfigTable* mct,
                                    Notifier* notifier) const override;
};

/// A signed flash-image container: a list of chunks of block runs for the
/// partitions of a NAND or eMMC device, with HWV mappings, the OS metrics of
/// its OS chunk and a signature trailer the device checks.
class TESKFileImage {
 public:
  TESKFileImage();
  virtual ~TESKFileImage();
  TESKFileImage(const TESKFileImage&) = delete;
  TESKFileImage& operator=(const TESKFileImage&) = delete;
  /// Exchanges everything the two images hold: parse results, path and stream.
  void Swap(TESKFileImage& other) noexcept;

  /// Parses a seekable stream from its start; its end is the container end.
  [[nodiscard]] virtual ResultCode ExtractMetrics(std::istream& stream, Notifier* notifier);
  /// Parses the container at `offset` of an open file; `length` 0 means up
  /// to the end of the file.
  [[nodiscard]] virtual ResultCode ExtractMetricsFromFile(FILE* file, Notifier* notifier, uint64_t offset,
                                                          uint64_t length);
  /// Parses the caller's stream (not owned).
  [[nodiscard]] virtual ResultCode OpenStream(std::istream& stream, Notifier* notifier);
  /// Parses the caller's bytes, which must outlive the image.
  [[nodiscard]] virtual ResultCode OpenMemory(const void* data, size_t size, Notifier* notifier);
  /// Parses the container at `offset` of the file at `path` (`length` 0: to
  /// the end); the file is closed again whatever the outcome.
  [[nodiscard]] virtual ResultCode OpenFile(const char* path, Notifier* notifier, uint64_t offset = 0,
                                            uint64_t length = 0);
  /// The report FILEINFO prints; nothing when not loaded. `classNames`
  /// names the HWV classes of the mappings.
  virtual void Print(Notifier* notifier, int32_t level, HWVClassNamer classNames = GetHWVClassName) const;

  bool IsLoaded() const { return record_->loaded; }
  /// The path the container was opened from, or null.
  const char* GetFileName() const;
  uint64_t GetPayloadOffset() const { return record_->offset; }
  uint64_t GetPayloadSize() const { return record_->payloadSize; }
  uint32_t GetRegionCount() const { return record_->loaded ? record_->regionCount : 0; }
  bool HasSignatureTrailer() const { return record_->isSigned; }
  /// The whole trailer and its length, or null and 0 when not signed.
  const uint8_t* GetSignatureTrailer(uint16_t* length) const;
  void SetTargetPartition(uint32_t selector) { record_->targetPartition = selector; }
  uint32_t GetTargetPartition() const { return record_->targetPartition; }
  /// Header version below 2.0.
  bool IsVersion1() const { return record_->headerVersion < 0x00020000u; }
  uint32_t GetHeaderVersion() const { return record_->headerVersion; }
  uint32_t GetHeadersLength() const { return record_->headersLength; }
  const TESKRecord& GetRecord() const { return *record_; }

  const uint8_t* GetOSMetrics() const { return osMetrics_; }
  bool ContainsIFS() const { return hasIFS_; }
  bool ContainsOS() const { return hasOS_; }
  bool ContainsRadio() const { return hasRadio_; }
  bool ContainsUserFileSystem() const { return hasUserFS_; }

  /// The version-1 chunk header that holds run `index` (counted across
  /// chunks) followed by that one run record, its run count set to 1: 0, or
  /// -1 past the last run or when the area is malformed.
  static int32_t FindV1RunRecord(const uint8_t* area, size_t length, uint32_t index, std::vector<uint8_t>* out);

  // Checks against the device, regions and extraction.

  /// 0 when the container may be loaded on the bootrom's hardware: 5, 143
  /// or the code of the HWV check otherwise.
  [[nodiscard]] ResultCode IsDeviceAppropriate(const Bootrom& bootrom, const MemoryConfigTable* mct,
                                               Notifier* notifier);
  /// The same with the rule comparison given.
  [[nodiscard]] ResultCode IsDeviceAppropriate(const Bootrom& bootrom, const MemoryConfigTable* mct, Notifier* notifier,
                                               const TESKHWVChecker& checker);
  /// 0 when every run lies inside its partition of the device: 2, 43 or 128
  /// otherwise. Sets the base block of each version-2 chunk.
  [[nodiscard]] ResultCode CheckMemoryConfiguration(const TESKMemoryLayout& map, Notifier* notifier);
  /// The same check that also keeps the version-1 base block.
  [[nodiscard]] ResultCode ApplyMemoryConfiguration(const TESKMemoryLayout& map, Notifier* notifier);
  /// Both checks against the device's memory map.
  [[nodiscard]] ResultCode CheckMemoryConfiguration(const MemoryMap& map, Notifier* notifier);
  [[nodiscard]] ResultCode ApplyMemoryConfiguration(const MemoryMap& map, Notifier* notifier);
  /// The n-th non-empty run as a region in blocks: 0, or 2 when there is none.
  [[nodiscard]] ResultCode GetRegion(uint32_t n, MemoryRegion* region) const;
  /// The number of data bytes of the n-th non-empty run (its blocks times
  /// its chunk's block size), 0 when there is none.
  uint64_t GetRegionDataSize(uint32_t n) const;
  /// Copies the data of the n-th non-empty run into `dest` at `offset`.
  [[nodiscard]] ResultCode WriteRegionToFile(FILE* dest, uint64_t offset, uint32_t n, Notifier* notifier) const;
  /// Writes the data of the n-th non-empty run as the file `path`, which is
  /// complete or absent afterwards.
  [[nodiscard]] ResultCode ExtractRegionToFile(const std::string& path, uint32_t n, Notifier* notifier) const;
  /// A stream over the container's file again: over the owned buffer,
  /// rewound, or over the stored path. 17 when there is neither.
  [[nodiscard]] ResultCode ReopenStream(std::unique_ptr<std::istream>* stream) const;
  /// 0 when the data checksum matches the whole container (header version
  /// 2.0 or later; version 1 always passes), 128 when not.
  [[nodiscard]] ResultCode CheckPayloadCrc() const;

 private:
  [[nodiscard]] ResultCode Parse(class TESKSource& source, Notifier* notifier);
  [[nodiscard]] ResultCode CheckMemory(const TESKMemoryLayout& map, Notifier* notifier, uint32_t* v1Base);
  void ClearContents();
  void PrintV2(Notifier* n, int32_t level, HWVClassNamer classNames) const;
  void PrintV1(Notifier* n, int32_t level) const;

  std::unique_ptr<TESKRecord> record_;
  uint8_t osMetrics_[kOSMetricsSize] = {};
  bool hasIFS_ = false;
  bool hasOS_ = false;
  bool hasRadio_ = false;
  bool hasUserFS_ = false;
};

/// Checks a container's header area: negative when malformed, 0 when
/// `length` is too short to judge, else the number of bytes checked.
int64_t ValidateHeaders(const uint8_t* area, uint64_t length, uint32_t* version);

}  // namespace VTX_PXK
