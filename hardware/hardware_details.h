#pragma once
#include <cstdint>
#include <exception>
#include <memory>

#include "core/notifier.h"
#include "core/result_code.h"
#include "data/ram_image_library.h"
#include "hardware/loader_image_parser.h"

namespace VTX_PXK {

constexpr uint32_t kRamImageLibraryVersionFamily = 0x0007;
constexpr uint32_t kRamImageLibraryVersion = 0x00070000u;
constexpr uint32_t kInflateBufferSize = 0x80000;  ///< 512 KiB
constexpr uint32_t kAnyBootrom = 0xFF000000u;

/// Thrown when the RAM-loader library has the wrong version or cannot be
/// unpacked.
class CIncompatibleRamImageLib : public std::exception {
 public:
  const char* what() const noexcept override { return "RAMIMAGE_LIB_VERSION mismatch or decompression failure"; }
  uint32_t word = 0;
};

/// The RAM-loader library and the loader chosen for the device: selection by
/// image type, hardware id and bootrom id, the loader's bytes, its allowed
/// RAM ranges and the protocol features it offers.
class HardwareSpecifics {
 public:
  /// A null table means the built-in library (and its version; `version`
  /// applies to a given table). Unpacks the table in place;
  /// throws CIncompatibleRamImageLib on a wrong version or a failed unpack.
  HardwareSpecifics(uint32_t transportKind, uint32_t imageType, HardwareStruct* table = nullptr, uint32_t rowCount = 0,
                    uint32_t version = kRamImageLibraryVersion);
  virtual ~HardwareSpecifics();
  HardwareSpecifics(const HardwareSpecifics&) = delete;
  HardwareSpecifics& operator=(const HardwareSpecifics&) = delete;

  /// Installs another table after checking its version and unpacking it:
  /// 92 wrong version, 24 no table or a failed unpack (the table in use is
  /// then kept), else 0.
  [[nodiscard]] ResultCode SetLibrary(HardwareStruct* table, uint32_t rowCount, uint32_t version);
  /// Replaces the image parser. The default one reads RAM-loader images
  /// itself and OS images through the installed OSImageReader.
  void SetImageParser(std::unique_ptr<LoaderImageParser> parser);
  void SetAllowFallback(bool allow) { fallback_ = allow; }
  bool GetAllowFallback() const { return fallback_; }

  [[nodiscard]] ResultCode SelectForDevice(uint32_t hardwareId, bool securityEnabled, uint32_t bootromId);
  [[nodiscard]] ResultCode SelectImage(uint32_t imageType, const uint8_t** data, uint32_t* size,
                                       uint32_t* transportKind, uint32_t* loadAddress);
  [[nodiscard]] ResultCode GetSelectedImage(const uint8_t** data, uint32_t* size, uint32_t* loadAddress,
                                            uint32_t* transportKind, LoaderImageParser** image = nullptr);
  bool HasSelectedImage() const;
  uint32_t GetImageCount() const;
  uint32_t GetSelectedImageType() const;
  int32_t GetSelectedIndex() const { return selectedIndex_; }
  bool IsOSImage() const { return osFormat_; }
  bool IsInsecureImage() const;
  bool HasCorvelTunnel() const;

  uint32_t GetAllowedRangeStart() const;
  uint32_t GetAllowedRangeEnd() const;
  uint32_t GetAllowedRange2Start() const;
  uint32_t GetAllowedRange2End() const;

  bool SupportsFeature(uint32_t bit) const;

  /// The rows in use (for reports and tests).
  const HardwareStruct* GetRows() const { return rows_; }
  uint32_t GetRowCount() const { return rowCount_; }

  /// Unpacks every gzip row of a table in place; false when an image does
  /// not inflate within the work buffer or memory runs out.
  static bool InflateLibrary(HardwareStruct* rows, uint32_t rowCount);

 private:
  void ComputeRamRangeEnds();
  bool FindRow(uint32_t type, uint32_t hardwareId, uint32_t bootromId, int32_t* index) const;
  bool MatchRow(int32_t row, uint32_t type, int32_t* slot) const;
  [[nodiscard]] ResultCode FindImage(uint32_t type, int32_t* index, uint32_t hardwareId, uint32_t bootromId,
                                     bool secure);
  [[nodiscard]] ResultCode ImageOfRow(int32_t index, const uint8_t** data, uint32_t* size, uint32_t* loadAddress,
                                      uint32_t* transportKind, bool* isRamImage);
  const HardwareStruct* SelectedRow() const;

  uint32_t hardwareId_ = 0xFFFFFFFFu;
  uint32_t bootromId_ = kAnyBootrom;
  bool secure_ = true;
  uint32_t requestedType_;
  bool selected_ = false;
  int32_t selectedIndex_ = -1;
  bool refused_ = false;
  bool osFormat_ = true;
  uint32_t transportKind_;
  uint32_t rowCount_ = 0;
  HardwareStruct* rows_ = nullptr;
  std::unique_ptr<LoaderImageParser> parser_;
  bool fallback_ = true;
};

/// Prints a DDR register record ({kind, words...}) of `length` bytes; words
/// the record does not hold are not printed.
void PrintDDRRegisters(const void* record, uint32_t length, Notifier* notifier);

}  // namespace VTX_PXK
