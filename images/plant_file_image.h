#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "core/file_image.h"
#include "core/notifier.h"
#include "core/result_code.h"
#include "hardware/bootrom_file_image.h"
#include "hardware/hardware_details.h"
#include "hardware/mapping.h"
#include "hardware/memory_map.h"
#include "images/app_file_image.h"
#include "images/dsp_os_file_image.h"
#include "images/file_system_image.h"
#include "images/label_file_image.h"
#include "images/ldr_file_image.h"
#include "images/os_ext_file_image.h"
#include "images/os_file_image.h"
#include "images/qcnv_file_image.h"
#include "images/sw_part_list_file_image.h"
#include "images/tesk_file_image.h"
#include "images/ump_file_image.h"
#include "images/ump_file_partition.h"

namespace VTX_PXK {

struct FileHead;

constexpr uint32_t kPlantMagic = 0x59AB797Du;
constexpr uint32_t kPlantMaxVersion = 0x10008u;
constexpr uint32_t kPlantHeaderSize = 8;
constexpr uint32_t kPlantSegmentHeadSize = 12;
constexpr uint32_t kPlantEndSegmentSize = 16;
/// The most a zlib stream can expand (deflate's limit is about 1032:1), used
/// to refuse a compressed body whose stated size its stream cannot produce.
constexpr uint64_t kPlantMaxInflateRatio = 1032;

/// Segment types of a plant file.
enum PlantSegmentType : uint32_t {
  kPlantSegmentSkip = 0,
  kPlantSegmentBootrom = 1,
  kPlantSegmentOS = 2,
  kPlantSegmentFileSystem = 3,
  kPlantSegmentCorvel = 4,
  kPlantSegmentSwPartList = 5,
  kPlantSegmentEnd = 6,
  kPlantSegmentQCNV = 7,
  kPlantSegmentRefused = 8,
  kPlantSegmentLabels = 9,
  kPlantSegmentApp = 10,
  kPlantSegmentImportTable = 11,
  kPlantSegmentExportTable = 12,
  kPlantSegmentFailureTable = 13,
  kPlantSegmentDSPOS = 14,
  kPlantSegmentOSExt = 15,
  kPlantSegmentCompressed = 16,
  kPlantSegmentUMP = 17,
  kPlantSegmentLDRAppend = 18,
  kPlantSegmentSkipAll = 0xFFFFFFFFu,
};

/// Reads a secondary-processor flash file for the plant image, which lies
/// below the layer that owns that format: its platform ids and its printout.
class CorvelFileReader {
 public:
  virtual ~CorvelFileReader() {}
  /// Parses `data`; on success copies up to `capacity` platform ids into
  /// `ids` and sets `*count` (0 when the file lists more than `capacity`).
  [[nodiscard]] virtual ResultCode ReadPlatforms(const uint8_t* data, uint64_t size, uint32_t* ids, uint32_t capacity,
                                                 uint32_t* count) const = 0;
  /// Parses `data` and prints it; nothing when it does not parse.
  virtual void Print(const uint8_t* data, uint64_t size, Notifier* notifier, int32_t level) const = 0;
  /// Parses `data` and gives its code version (16 when there is no parser).
  [[nodiscard]] virtual ResultCode ReadCodeVersion(const uint8_t* /*data*/, uint64_t /*size*/,
                                                   uint32_t* /*version*/) const {
    return Result::kFileNotValid;
  }
  /// Parses `data` and gives the SHA-1 of its code block.
  [[nodiscard]] virtual ResultCode ReadCodeDigest(const uint8_t* /*data*/, uint64_t /*size*/,
                                                  uint8_t* /*digest20*/) const {
    return Result::kFileNotValid;
  }
  /// Parses `data` and writes its code digest file to `path`.
  [[nodiscard]] virtual ResultCode WriteDigestFile(const uint8_t* /*data*/, uint64_t /*size*/,
                                                   const char* /*path*/) const {
    return Result::kFileNotValid;
  }
  /// Parses `data` and writes its raw flash binary to `path`.
  [[nodiscard]] virtual ResultCode WriteFlashBinary(const uint8_t* /*data*/, uint64_t /*size*/, const char* /*path*/,
                                                    bool /*swapBytes*/) const {
    return Result::kFileNotValid;
  }
};

class HWVersioning;

/// The process-wide reader of secondary-processor flash files (null: none,
/// and a plant image then refuses its Corvel checks with 16). A hook because
/// the reader lives in radio/, above the images and the engine that make
/// plant images.
void SetCorvelFileReader(const CorvelFileReader* reader);
const CorvelFileReader* GetCorvelFileReader();

/// True when the OS is a Qualcomm radio OS: hardware id low byte 4, or radio code 10 or 15.
bool IsQualcommRadioOS(const OS& os);

/// Whether a plant file is written plain (kPlain) or with its body
/// compressed (kCompressed).
enum class PlantFileForm : bool { kPlain = false, kCompressed = true };

/// Whether Parse makes a decompressed body the image's own body (kKeep), as
/// a load from a file does, or drops it once the segments are read.
enum class InflatedBody : bool { kDrop = false, kKeep = true };

/// How ExportParts writes the parts: each as its own file (kFiles), or as
/// the bytes the device holds (kRaw): the OS with its LDR append data, the
/// radio's flash binary and the UMP parts in one file.
enum class PartExport : bool { kFiles = false, kRaw = true };

/// How BuildFlashImages writes a NAND package: with the spare bytes of each
/// page (kWithSpare) or the data bytes alone (kRaw).
enum class FlashImageForm : bool { kWithSpare = false, kRaw = true };

/// Where a NAND package's spare bytes go: after each page's data
/// (kAfterPage) or after each sector of it (kAfterEachSector).
enum class SpareLayout : bool { kAfterPage = false, kAfterEachSector = true };

/// The parts a device is programmed with, read from a plant file or
/// gathered one by one through setters that check each part against the
/// parts already present and against a bootrom image.
class PlantFileImage {
 public:
  PlantFileImage();
  virtual ~PlantFileImage();
  PlantFileImage(const PlantFileImage&) = delete;
  PlantFileImage& operator=(const PlantFileImage&) = delete;

  /// True when the file's head shows it is not of this kind: its load would refuse it with 16.
  static bool RulesOut(const FileHead& head);
  /// Reads `length` bytes from `offset` of the file (0: to its end) and parses them.
  [[nodiscard]] ResultCode LoadImageFile(const char* path, Notifier* notifier, uint64_t offset, uint64_t length);
  [[nodiscard]] ResultCode LoadImageFileQuiet(const char* path, uint64_t offset, uint64_t length);
  /// Parses caller memory; every part keeps its own copy of its bytes.
  [[nodiscard]] ResultCode LoadImageBuffer(const uint8_t* data, uint64_t size);
  /// Reads the segments of `data`; with `body` kKeep a decompressed body replaces the body.
  [[nodiscard]] ResultCode Parse(const uint8_t* data, uint64_t size, InflatedBody body);
  void Print(Notifier* notifier, int32_t level);

  // Setters: a null argument empties the part.
  [[nodiscard]] ResultCode SetOS(OSFileImage* image);
  [[nodiscard]] ResultCode SetCorvelImage(FileImage* image);
  [[nodiscard]] ResultCode SetDSPOS(DSPOSFileImage* image);
  [[nodiscard]] ResultCode SetOSExt(OSExtFileImage* image);
  [[nodiscard]] ResultCode SetFileSystem(FileSystemImage* image);
  [[nodiscard]] ResultCode SetCompanionBinary(FileImage* image);
  /// Takes over a loaded signed flash-image container as container `index`
  /// (0 or 1), for the factory flash images; `image` is left empty. Null
  /// empties the container. 4 for another index, 16 when `image` is not loaded.
  [[nodiscard]] ResultCode SetTESKImage(uint32_t index, TESKFileImage* image);

  // Writing plant files (plant_file_writer.cc).
  /// The plant file of the present parts into `out`, in the form given.
  [[nodiscard]] ResultCode Serialize(FileImage* out, PlantFileForm form);
  [[nodiscard]] ResultCode SaveImageFile(const char* path, PlantFileForm form);
  [[nodiscard]] ResultCode WriteStream(FILE* file, PlantFileForm form);
  /// The format version a write of the present parts gives.
  uint32_t GetWriteVersion(PlantFileForm form);

  // Exporting the parts (plant_file_export.cc); every output lies in the base's folder.
  [[nodiscard]] ResultCode ExportParts(const char* base, PartExport form);
  [[nodiscard]] ResultCode WriteHashFiles(const char* base);

  // Merging and the setters LOAD never uses (plant_file_merge.cc).
  [[nodiscard]] ResultCode Merge(PlantFileImage* other);
  [[nodiscard]] ResultCode SetBootromImage(BootromFileImage* image, uint32_t allocationSize);
  [[nodiscard]] ResultCode AddSwPart(const char* name);
  [[nodiscard]] ResultCode RemoveSwPart(int32_t index);
  [[nodiscard]] ResultCode AddLabel(const char* text);
  [[nodiscard]] ResultCode RemoveLabel(int32_t index);
  [[nodiscard]] ResultCode SetQCNV(QCNVFileImage* image, const HWVersioning* hwv);
  [[nodiscard]] ResultCode SetApp(AppFileImage* image);
  [[nodiscard]] ResultCode SetImportTable(FileImage* image);
  [[nodiscard]] ResultCode SetExportTable(FileImage* image);
  [[nodiscard]] ResultCode SetFailureTable(FileImage* image);
  /// 32 characters ('0', '1' or another), or null to clear the OTP block.
  [[nodiscard]] ResultCode SetOTPBlock(const char* bits);
  const char* GetOTPBlock() const { return otpBlock_; }
  void SetOSSpanning(bool spanning) { osSpanning_ = spanning; }
  [[nodiscard]] ResultCode SetRegionsFromMap(const MemoryMap& map);

  // NVRAM records and the OTP block (plant_nvram.cc). Builders never write at
  // or past `end`.
  [[nodiscard]] ResultCode AppendNVRAMRecord(uint32_t tag, uint8_t** cursor, const uint8_t* end, const uint8_t* data,
                                             uint32_t length, uint32_t hardwareId);
  /// Appends the default records at buffer + *length; `capacity` bytes in all.
  [[nodiscard]] ResultCode BuildDefaultNVRAM(uint8_t* buffer, uint64_t capacity, uint32_t* length);
  [[nodiscard]] ResultCode WriteNVRAMRecordToFile(uint32_t tag, FILE* file, const uint8_t* data, uint32_t length,
                                                  uint32_t hardwareId);
  [[nodiscard]] ResultCode WriteDefaultNVRAMToFile(FILE* file, uint32_t* length);
  [[nodiscard]] ResultCode WriteDefaultNVRAM(FileImage* image, uint64_t offset, uint32_t* length);
  [[nodiscard]] ResultCode WriteOSNVMarkers(FileImage* image, uint64_t offset);
  uint32_t GetOTPBlockSize() const { return 50 * memoryMap_.GetPageSize(); }
  [[nodiscard]] ResultCode AppendOTPBlock(const char* dumpPath, const HWVersioning* hwv, Notifier* notifier);
  uint32_t GetNVRAMPageCount() const { return nvramPages_; }
  void SetNVRAMPageCount(uint32_t pages) { nvramPages_ = pages; }
  /// The code digest written as NVRAM record 0x2815 (null: none).
  void SetCodeDigest(const uint8_t* digest20);

  // Factory flash images and the Data I/O header (plant_flash_images.cc, plant_data_io.cc).
  // The factory-image writer (these, ExportParts, WriteHashFiles and the OTP
  // functions) writes images for a device programmer. It is not on the LOAD
  // road: no command of the program calls it, only its tests (tests/images/plant_*).
  [[nodiscard]] ResultCode BuildFlashImages(const char* base, const HWVersioning* hwv, FlashImageForm form,
                                            SpareLayout spare, Notifier* notifier);
  [[nodiscard]] ResultCode getImagePartitionOffset(uint32_t block, int64_t* offset, Notifier* notifier) const;
  [[nodiscard]] ResultCode BuildDataIOHeader(uint8_t* out, const HWVersioning* hwv, Notifier* notifier);
  [[nodiscard]] ResultCode BuildDataIOMultiVendorHeader(uint8_t* out, const HWVersioning* hwv, Notifier* notifier);
  [[nodiscard]] ResultCode BuildExtCSD(uint8_t* values, uint8_t* mask, const uint8_t* miscEntry, const uint8_t* wpEntry,
                                       const HWVersioning* hwv, Notifier* notifier);
  /// Reads the eMMC hardware partitions of `hwv`'s MCT into the partition table.
  [[nodiscard]] ResultCode BuildPartitionTable(const HWVersioning* hwv, Notifier* notifier);
  struct EMMCPartition {
    uint32_t firstBlock = 1;
    uint32_t lastBlock = 0;
    uint64_t size = 0;
    uint32_t active = 0;
    uint32_t second = 0;
    uint32_t type = 0;
  };
  static constexpr uint32_t kEMMCPartitions = 7;
  const EMMCPartition& GetEMMCPartition(uint32_t i) const { return partitions_[i < kEMMCPartitions ? i : 0]; }
  uint32_t GetEMMCBlockSize() const { return emmcBlockSize_; }
  bool IsPartitionTableBuilt() const { return partitionTableBuilt_; }
  /// The largest package the flash images keep in memory (256 MiB); a larger
  /// one lives in a temporary file.
  void SetPackageMemoryLimit(uint64_t bytes) { packageMemoryLimit_ = bytes; }

  // UMP partitions.
  [[nodiscard]] ResultCode AddUMPPartition(UMPFileImage* image, bool replace);
  UMPFileImage* FindUMPPartition(const char* name) const { return umps_.FindPart(name); }
  [[nodiscard]] ResultCode RemoveUMPPartition(const char* name) { return umps_.RemovePart(name); }
  uint32_t GetUMPPartitionCount() const { return umps_.GetPartCount(); }

  bool HasContent() const { return hasContent_; }
  bool IsAppImageMissing() const { return appImageMissing_; }
  bool IsOSSpanning() const { return osSpanning_; }
  bool IsOTPPresent() const { return otpPresent_; }

  // The parts.
  BootromFileImage& GetBootromImage() { return bootrom_; }
  OSFileImage& GetOSImage() { return os_; }
  DSPOSFileImage& GetDSPOSImage() { return dspos_; }
  FileSystemImage& GetFileSystemImage() { return fileSystem_; }
  SwPartListFileImage& GetSwPartListImage() { return swPartList_; }
  LabelFileImage& GetLabelImage() { return labels_; }
  QCNVFileImage& GetQCNVImage() { return qcnv_; }
  AppFileImage& GetAppImage() { return app_; }
  OSExtFileImage& GetOSExtImage() { return osExt_; }
  FileImage& GetCorvelImage() { return corvel_; }
  static constexpr uint32_t kTESKImages = 2;
  TESKFileImage& GetTESKImage(uint32_t index) { return tesk_[index < kTESKImages ? index : 0]; }
  FileImage& GetImportTable() { return importTable_; }
  FileImage& GetExportTable() { return exportTable_; }
  FileImage& GetFailureTable() { return failureTable_; }
  UMPFilePartition& GetUMPPartitions() { return umps_; }
  LDRFileImage& GetCompanionBinary() { return ldr_; }
  MemoryMap& GetMemoryMap() { return memoryMap_; }
  const SimpleShift& GetMapping() const { return mapping_; }
  /// The bytes of the last plant file read (or their decompressed form); null before.
  FileImage* GetBody() const { return body_.get(); }

  bool HasBootrom() const { return bootrom_.IsValid(); }
  bool HasOS() const { return os_.IsValid(); }
  bool HasDSPOS() const { return dspos_.IsValid(); }
  bool HasFileSystem() const { return fileSystem_.IsValid(); }
  bool HasCorvel() const { return corvel_.IsValid(); }
  bool HasQCNV() const { return qcnv_.IsValid(); }
  bool HasApp() const { return app_.IsValid(); }
  bool HasOSExt() const { return osExt_.IsValid(); }
  bool HasCompanionBinary() const { return ldr_.IsValid(); }
  bool HasTESKImage(uint32_t index) const { return index < kTESKImages && tesk_[index].IsLoaded(); }

 private:
  /// BuildFlashImages in its steps (plant_flash_images.cc).
  class FlashImageBuilder;

  /// Parse over a whole uncompressed file, reading each part where it lies.
  [[nodiscard]] ResultCode ParseFile(const std::shared_ptr<SharedInputFile>& file, Notifier* notifier);
  /// The CRC register over the first `length` bytes of the file. The reads
  /// `parsed` (those of the parse) must find the same bytes in this pass,
  /// else 16: the file changed after the parse took them. `windows`, when
  /// given, takes the bytes of its range, which starts at `windowsAt`.
  [[nodiscard]] static ResultCode CrcOfFile(const SharedInputFile& file, uint64_t length, Notifier* notifier,
                                            const std::vector<SharedInputFile::NotedRead>& parsed,
                                            CheckedWindows* windows, uint64_t windowsAt, uint32_t* reg);
  /// One segment of `length` payload bytes of `type` to its part.
  [[nodiscard]] ResultCode LoadSegment(uint32_t type, const uint8_t* payload, uint64_t length);
  /// Inflates the compressed body of the file `data` into a new image.
  [[nodiscard]] ResultCode Inflate(const uint8_t* data, uint64_t size, uint64_t segment,
                                   std::unique_ptr<FileImage>* out);
  /// 0 when the platform list of `bytes` holds `hardwareId` (with low byte 5), else 72.
  [[nodiscard]] ResultCode CheckCorvelPlatforms(const uint8_t* bytes, uint64_t size, bool checkBootrom, bool checkOS,
                                                uint32_t osHardwareId);
  /// The signature rule on a secure bootrom: signed in the best kind and verified.
  [[nodiscard]] static ResultCode CheckSigned(SignedFileImage* image);
  /// The header values of `from` (all but the hardware id) into the file-system part.
  void CopyFileSystemHeader(const FileSystemImage& from);

  std::unique_ptr<HardwareSpecifics> specifics_;
  MemoryMap memoryMap_;
  BootromFileImage bootrom_;
  OSFileImage os_;
  DSPOSFileImage dspos_;
  FileSystemImage fileSystem_;
  SwPartListFileImage swPartList_;
  LabelFileImage labels_;
  QCNVFileImage qcnv_;
  AppFileImage app_;
  OSExtFileImage osExt_;
  bool otpPresent_ = false;
  char otpBlock_[33] = {};
  FileImage corvel_;
  TESKFileImage tesk_[kTESKImages];
  FileImage importTable_;
  FileImage exportTable_;
  FileImage failureTable_;
  UMPFilePartition umps_;
  LDRFileImage ldr_;
  std::unique_ptr<FileImage> body_;
  SimpleShift mapping_;
  bool hasContent_ = false;
  bool appImageMissing_ = true;
  bool osSpanning_ = false;
  uint32_t nvramPages_ = 0;
  uint8_t codeDigest_[20] = {};
  bool codeDigestSet_ = false;
  EMMCPartition partitions_[kEMMCPartitions];
  uint32_t emmcBlockSize_ = 0;
  bool partitionTableBuilt_ = false;
  uint64_t packageMemoryLimit_ = 0x10000000;
};

/// Sums the first length - 4 bytes of an app-store record as 16-bit words
/// and stores the sum at offset 8; 4 for a null record or fewer than 12 bytes.
[[nodiscard]] ResultCode ComputeAppStoreChecksum(uint8_t* record, uint32_t length);
/// Names the Data I/O header at the front of `buffer` and prints it; 16 when there is none.
[[nodiscard]] ResultCode IdentifyDataIOHeader(const uint8_t* buffer, uint64_t size, Notifier* notifier);
void PrintExtCSD(Notifier* notifier, const uint8_t* values);
void PrintDataIOMultiVendorHeader(Notifier* notifier, const uint8_t* header);
constexpr uint32_t kDataIOHeaderSize = 0x100000;

}  // namespace VTX_PXK
