/*
 * Converts file-system header values to and from their 40-byte record. BuildHeader writes the
 * current version, while TakeHeaderFields also accepts older ones, reading further fields as the
 * version rises. The sector count is left to the caller.
 */
#include "images/file_system_header.h"

#include <cstring>

#include "core/byte_view.h"

namespace VTX_PXK {

void FileSystemHeader::BuildHeader(uint8_t out[kFileSystemHeaderSize]) const {
  MutableByteView v(out, kFileSystemHeaderSize);
  v.PutU32(0, kFileSystemHeaderMagic);
  v.PutU32(4, kFileSystemHeaderVersion);
  v.PutU32(8, kFileSystemHeaderSize);
  v.PutU32(12, sectorCount_);
  v.PutU32(16, sectorSize_);
  v.PutU32(20, fsCodeVersion_);
  v.PutU32(24, appFsCodeVersion_);
  // The eight bytes fill 28 to 35, just before the hardware id at 36.
  std::memcpy(out + 28, compat_, kFileSystemCompatBytes);
  v.PutU32(36, hardwareId_);
}

void FileSystemHeader::TakeHeaderFields(const uint8_t* record, uint32_t version) {
  ByteView v(record, kFileSystemHeaderSize);
  std::memset(compat_, 0, sizeof(compat_));
  appFsCodeVersion_ = 0;
  // These headers carry no sector size, so 64 KiB is assumed.
  if (version < 0x10001) {
    sectorSize_ = 0x10000;
    fsCodeVersion_ = 0x0200000E;
    compat_[0] = 2;
    return;
  }
  sectorSize_ = v.U32(16);
  if (version == 0x10001) {
    fsCodeVersion_ = 0x03000000;
    compat_[0] = 3;
    return;
  }
  fsCodeVersion_ = v.U32(20);
  // 0x0300000A gives family 3; from version 0x10004 the stored bytes replace this.
  compat_[0] = static_cast<uint8_t>(fsCodeVersion_ >> 24);
  if (version >= 0x10003) appFsCodeVersion_ = v.U32(24);
  if (version >= 0x10004) std::memcpy(compat_, record + 28, kFileSystemCompatBytes);
  if (version >= 0x10005) hardwareId_ = v.U32(36);
}

}  // namespace VTX_PXK
