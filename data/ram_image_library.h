#pragma once
#include <cstdint>

namespace VTX_PXK {

/// One row of the RAM-loader library: the loader for a hardware id (and,
/// when qualified, a bootrom id), image type and transport kind, with the RAM
/// ranges its commands may touch and the features it lacks.
struct HardwareStruct {
  uint32_t hardwareId;
  uint32_t bootromQualifier;  ///< 0xFF000000: any bootrom
  uint32_t imageType;         ///< RamImageType
  uint32_t transportKind;     ///< 2 USB, 3 preferred in fallback mode, 0 without an image
  const uint8_t* image;       ///< gzip member until inflated, then the loader bytes
  uint32_t imageSize;
  uint32_t ramStart;  ///< first allowed RAM range, inclusive end
  uint32_t ramEnd;
  uint32_t ram2Start;  ///< second allowed RAM range; 0xFFFFFFFF: none
  uint32_t ram2End;
  uint32_t classWord;
  uint32_t restrictionMask;  ///< a set bit: the feature of that bit is not available
};

/// The built-in library, generated at build time from data/ramimages/.
uint32_t GetRamImageLibraryVersion();
uint32_t GetRamImageLibraryRowCount();
HardwareStruct* GetRamImageLibrary();

}  // namespace VTX_PXK
