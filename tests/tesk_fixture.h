#pragma once
// Generator of signed flash-image containers (version 1 and hybrid version
// 1/2) from the format rules, apart from the product's parser. Signature
// blocks carry real signatures made with OpenSSL test keys; check words are
// computed with zlib.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace VTX_PXK {
namespace fixtures {

/// One block run: start block and block count.
struct TeskRun {
  uint32_t start = 0;
  uint32_t count = 0;
};

/// A hardware-version mapping: the hardware id and its 4-byte rules
/// {class, flags, minimum, maximum}, laid out `stride` bytes apart.
struct TeskMapping {
  uint32_t id = 0;
  std::vector<std::array<uint8_t, 4>> entries;
  uint32_t stride = 4;
};

/// A chunk of either header version; the version-1 header takes the device,
/// part, checksum and flags fields, the version-2 one the type and mappings.
struct TeskChunk {
  uint32_t type = 0;
  uint32_t blockSize = 512;
  std::vector<TeskRun> runs;
  std::vector<TeskMapping> mappings;
  uint32_t version = 0;  ///< 0: 1 for a version-1 chunk, 0x00020000 for version 2
  uint32_t device = 0, part = 0, checksum = 0, flags = 0;
};

/// Everything a container is built from.
struct TeskDesc {
  std::vector<TeskChunk> v1Chunks;
  bool withV2 = false;
  std::vector<TeskChunk> v2Chunks;
  uint32_t v1Version = 1;
  uint32_t v2Version = 0x00020000;
  bool zeroHeadersLength = false;  ///< store 0: the computed version-1 length
  uint32_t dataChecksum = 0;
  /// Written at byte 44 of the first non-empty run of the first chunk of
  /// type exactly 8 (the payload chunks: version 2 when present).
  std::vector<uint8_t> osMetrics;
  /// Opaque trailer bytes before the signature block.
  std::vector<uint8_t> trailerPrefix;
  bool signatureBlock = true;
  bool signEc512 = true;  ///< false: the signature field is all 0xFF
  bool signEc256 = true;
  std::string signer512 = "Test EC521-512 signer";
  std::string signer256 = "Test EC521-256 signer";
  uint32_t signerId512 = 0x4845534F;  ///< "OSEH"
  uint32_t signerId256 = 0x4C45534F;  ///< "OSEL"
};

/// Where things went in a built container, for tests that patch it.
struct TeskLayout {
  uint32_t headersLength = 0;
  uint32_t v2Offset = 0;
  std::vector<uint32_t> v1ChunkOffsets;
  std::vector<uint32_t> v2ChunkOffsets;
  std::vector<std::vector<uint32_t>> mappingOffsets;  ///< per version-2 chunk
  std::vector<std::vector<uint32_t>> runOffsets;      ///< per version-2 chunk
  /// Payload offset and length of every non-empty run, in payload order.
  std::vector<std::pair<uint64_t, uint64_t>> runData;
  uint64_t payloadEnd = 0;            ///< headers length plus all run data
  uint64_t signatureBlockOffset = 0;  ///< 0 without a signature block
};

/// The container described by `desc`. Run data byte i of the k-th
/// non-empty run is TeskDataByte(k, i) unless the OS metrics cover it.
std::vector<uint8_t> BuildTesk(const TeskDesc& desc, TeskLayout* layout = nullptr);
uint8_t TeskDataByte(uint32_t run, uint64_t index);

/// Sets the data checksum word (offset 20) so that the CRC-32 register over
/// the whole container plus that word is 0xFFFFFFFF. False when no such
/// word exists for these bytes.
bool FixTeskDataChecksum(std::vector<uint8_t>* container);

/// The public test keys the signatures were made with: the 133-byte
/// uncompressed P-521 point, and the RSA-1024 modulus (exponent 3).
const std::vector<uint8_t>& TeskEcPublicKey();
const std::vector<uint8_t>& TeskRsaModulus();
/// Verifies with OpenSSL an EC trailer's stored signature (r, s as 68-byte
/// little-endian numbers) over `data` with SHA-512 or SHA-256.
bool TeskVerifyEc(const uint8_t* trailer, const uint8_t* data, size_t length, bool sha512);

/// A small hybrid container: an IFS chunk (type 8) carrying OS metrics with
/// `osHardwareId`, a user file-system chunk (type 5) and a radio chunk
/// (type 11), each with one HWV mapping for `hardwareId`.
TeskDesc HybridTeskDesc(uint32_t hardwareId = 0x00004101, uint32_t osHardwareId = 0x00004101);
/// A hybrid container of one user file-system chunk (type 5) of four
/// 512-byte blocks from block 0, mapped to `hardwareId` without rules; its
/// version-1 part holds the same run.
TeskDesc FileSystemTeskDesc(uint32_t hardwareId);
/// A version-1-only container of two chunks.
TeskDesc LegacyTeskDesc();

}  // namespace fixtures
}  // namespace VTX_PXK
