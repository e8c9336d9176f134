#include "radio/corvel_sbep_interface_brasko.h"

#include <cstring>

#include "core/result_code.h"
#include "data/corvel_kernels.h"

namespace VTX_PXK {
namespace {

void PutAddress24(uint8_t* p, uint32_t address) {
  p[0] = static_cast<uint8_t>(address >> 16);
  p[1] = static_cast<uint8_t>(address >> 8);
  p[2] = static_cast<uint8_t>(address);
}

}  // namespace

ResultCode CorvelSBEPInterface_Brasko::SendRead(uint32_t address, uint32_t length) {
  // The request carries the length in one byte.
  if (length > 0xFF) return Result::kBadParameters;
  send_[0] = 0xF5;
  send_[1] = 0x11;
  send_[2] = static_cast<uint8_t>(length);
  PutAddress24(send_ + 3, address);
  return SendFrame();
}

ResultCode CorvelSBEPInterface_Brasko::SendErase(uint32_t firstSector, uint32_t lastSector) {
  if (firstSector != lastSector) return Result::kInternalError;
  send_[0] = 0xF4;
  send_[1] = 0x15;
  send_[2] = static_cast<uint8_t>(firstSector >> 8);
  send_[3] = static_cast<uint8_t>(firstSector);
  send_[4] = 0x03;
  return SendFrame();
}

ResultCode CorvelSBEPInterface_Brasko::SendWrite(uint32_t address, const uint8_t* data, uint32_t length) {
  if (length > 1024) return Result::kBadParameters;
  if (data == nullptr && length != 0) return Result::kBadParameters;
  send_[0] = 0xFF;
  send_[1] = 0x17;
  send_[2] = static_cast<uint8_t>((length + 4) >> 8);
  send_[3] = static_cast<uint8_t>(length + 4);
  PutAddress24(send_ + 4, address);
  if (length != 0) std::memcpy(send_ + 7, data, length);
  return SendFrame();
}

ResultCode CorvelSBEPInterface_Brasko::SendControl(uint8_t /*value*/) { return Result::kInternalError; }

ResultCode CorvelSBEPInterface_Brasko::SetBaudRate(uint32_t baud) {
  const int32_t code = CorvelSBEPBaudCode(baud, Rate921600::kLacked);
  if (code < 0) return Result::kBadParameters;
  send_[0] = 0xF4;
  send_[1] = 0x26;
  send_[2] = 0x01;
  send_[3] = 0x00;
  send_[4] = static_cast<uint8_t>(code);
  return SendFrame();
}

ResultCode CorvelSBEPInterface_Brasko::ReadData(uint8_t* out, uint32_t capacity, uint32_t* length) {
  if (lastKind_ != kSbepReadData) return Result::kInternalError;
  // Read data: 0xF? 0x80, u16 count (address and data bytes plus checksum),
  // 3 address bytes, data from byte 7, checksum. The count must describe the
  // frame that arrived.
  const uint32_t count = (static_cast<uint32_t>(receive_[2]) << 8) | receive_[3];
  if ((receive_[0] & 0x0F) != 0x0F || count < 4 || count + 4 != receiveLength_) return Result::kCommunicationsError;
  const uint32_t data = count - 4;
  const uint32_t n = data < capacity ? data : capacity;
  if (n != 0) std::memcpy(out, receive_ + 7, n);
  *length = n;
  return kSuccess;
}

ResultCode CorvelSBEPInterface_Brasko::GetStatus(bool* /*ok*/, uint16_t* /*errorCode*/) {
  return Result::kInternalError;
}

ResultCode CorvelSBEPInterface_Brasko::Receive(uint32_t* kind) {
  lastKind_ = kSbepUnknown;
  receiveLength_ = 0;
  ResultCode result = tunnel_->GetByte(&receive_[0]);
  if (result != kSuccess) return result;
  uint32_t have = 1;
  if (receive_[0] >= 0xF0) {
    result = tunnel_->GetByte(&receive_[have++]);
    if (result != kSuccess) return result;
  }
  if ((receive_[0] & 0x0F) == 0x0F) {
    for (int i = 0; i < 2; ++i) {
      result = tunnel_->GetByte(&receive_[have++]);
      if (result != kSuccess) return result;
    }
  }
  return FinishReceive(have, kind);
}

uint32_t CorvelSBEPInterface_Brasko::GetKernelLoadAddress() { return GetCorvelKernel(kCorvelKernelBrasko).loadAddress; }

uint32_t CorvelSBEPInterface_Brasko::GetKernelSize() { return GetCorvelKernel(kCorvelKernelBrasko).size; }

const uint8_t* CorvelSBEPInterface_Brasko::GetKernelImage() { return GetCorvelKernel(kCorvelKernelBrasko).bytes; }

}  // namespace VTX_PXK
