#pragma once
#include "radio/corvel_sbep_interface.h"

namespace VTX_PXK {

/// The first link-protocol variant (ostrel platforms): short and group
/// frames, 24-bit addresses, 128-byte reads.
class CorvelSBEPInterface_Brasko : public CorvelSBEPInterface {
 public:
  explicit CorvelSBEPInterface_Brasko(CorvelTMPInterface* tunnel) : CorvelSBEPInterface(tunnel) {}

  uint32_t GetMaxBlockSize() override { return 128; }
  [[nodiscard]] ResultCode SendRead(uint32_t address, uint32_t length) override;
  /// Erases one sector; 2 unless both sectors are equal.
  [[nodiscard]] ResultCode SendErase(uint32_t firstSector, uint32_t lastSector) override;
  [[nodiscard]] ResultCode SendWrite(uint32_t address, const uint8_t* data, uint32_t length) override;
  [[nodiscard]] ResultCode SendControl(uint8_t value) override;
  [[nodiscard]] ResultCode SetBaudRate(uint32_t baud) override;
  [[nodiscard]] ResultCode ReadData(uint8_t* out, uint32_t capacity, uint32_t* length) override;
  [[nodiscard]] ResultCode GetStatus(bool* ok, uint16_t* errorCode) override;
  [[nodiscard]] ResultCode Receive(uint32_t* kind) override;
  uint32_t GetKernelLoadAddress() override;
  uint32_t GetKernelSize() override;
  const uint8_t* GetKernelImage() override;
  uint32_t GetMessageLength(const uint8_t* frame) override { return ShortGroupMessageLength(frame); }
};

}  // namespace VTX_PXK
