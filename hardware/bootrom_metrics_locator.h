#pragma once
#include <cstddef>
#include <cstdint>

namespace VTX_PXK {

/// Magic words of the boot containers the locator recognises.
constexpr uint32_t kTimHeaderId = 0x54494D48;  ///< "TIMH"
constexpr uint32_t kTimImageIdOBMI = 0x4F424D49;
constexpr uint32_t kTimImageIdOBMP = 0x4F424D50;
constexpr uint32_t kSignedHeaderMagic0 = 0x844BDCD1;
constexpr uint32_t kSignedHeaderMagic1 = 0x73D71034;
constexpr uint32_t kSignedHeaderLegacy = 22;
constexpr uint32_t kGptSignatureWord = 0x20494645;  ///< "EFI "
constexpr uint32_t kAttributeHeaderMagic0 = 0x060D0B26;
constexpr uint32_t kAttributeHeaderMagic1 = 0x73D71034;
constexpr uint32_t kAttributeSecondMagic0 = 0x5FE85DDF;
constexpr uint32_t kAttributeSecondMagic1 = 0x5264CEBC;
constexpr uint32_t kBootromWordMarker = 0xB1000000;
constexpr uint32_t kBootromWordOffset = 260;

/// Finds where the bootrom proper begins inside a bootrom image file by
/// probing its container (TIM header, configuration-header table of
/// contents, signed header behind a partition table, attribute table,
/// mini-bootrom tag, bootrom-word marker). True with offset 0 when no
/// container is recognised; false when a recognised container's locator
/// fails. Every read stays inside the `size` bytes.
bool LocateBootromMetrics(const uint8_t* bytes, uint64_t size, uint32_t* offset);

/// The first bytes that a container probe looks at to claim a file.
constexpr size_t kBootromContainerHeadSize = 1024;

/// Whether any container probe claims a file of `fileSize` bytes that
/// begins with the `headSize` bytes at `head` (so that its locator would
/// look further into the file). True also when the head is too short to tell.
bool ClaimsBootromContainer(const uint8_t* head, size_t headSize, uint64_t fileSize);

}  // namespace VTX_PXK
