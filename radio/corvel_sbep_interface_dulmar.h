#pragma once
#include "radio/corvel_sbep_interface.h"

namespace VTX_PXK {

/// The second link-protocol variant (pellam platform): 0xFF 0x22/0x23
/// frames with a 16-bit count, 32-bit addresses, 1024-byte blocks, and
/// error codes queried after a failed write or erase.
class CorvelSBEPInterface_Dulmar : public CorvelSBEPInterface {
 public:
  explicit CorvelSBEPInterface_Dulmar(CorvelTMPInterface* tunnel) : CorvelSBEPInterface(tunnel) {}

  uint32_t GetMaxBlockSize() override { return 1024; }
  [[nodiscard]] ResultCode SendRead(uint32_t address, uint32_t length) override;
  /// 101 when the range touches the Grelling's sectors 0 to 2.
  [[nodiscard]] ResultCode SendErase(uint32_t firstSector, uint32_t lastSector) override;
  /// 2 below address 0x6000 (the Grelling's region).
  [[nodiscard]] ResultCode SendWrite(uint32_t address, const uint8_t* data, uint32_t length) override;
  [[nodiscard]] ResultCode SendControl(uint8_t value) override;
  [[nodiscard]] ResultCode SetBaudRate(uint32_t baud) override;
  [[nodiscard]] ResultCode ReadData(uint8_t* out, uint32_t capacity, uint32_t* length) override;
  [[nodiscard]] ResultCode GetStatus(bool* ok, uint16_t* errorCode) override;
  [[nodiscard]] ResultCode Receive(uint32_t* kind) override;
  uint32_t GetKernelLoadAddress() override;
  uint32_t GetKernelSize() override;
  const uint8_t* GetKernelImage() override;
  uint32_t GetMessageLength(const uint8_t* frame) override {
    return 4 + ((static_cast<uint32_t>(frame[2]) << 8) | frame[3]);
  }

  [[nodiscard]] ResultCode SendStatusQuery();
};

}  // namespace VTX_PXK
