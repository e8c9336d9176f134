#include "radio/corvel_sbep_interface_dulmar.h"

#include <cstring>

#include "core/result_code.h"
#include "data/corvel_kernels.h"

namespace VTX_PXK {
namespace {

constexpr uint32_t kAddressFlag = 0x10000000u;

void PutBE16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void PutBE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

/// Starts a request frame: 0xFF 0x22, the count of the bytes after byte 3.
void BeginRequest(uint8_t* frame, uint32_t count, uint8_t commandClass, uint8_t command) {
  frame[0] = 0xFF;
  frame[1] = 0x22;
  PutBE16(frame + 2, count);
  frame[4] = commandClass;
  frame[5] = command;
}

}  // namespace

ResultCode CorvelSBEPInterface_Dulmar::SendRead(uint32_t address, uint32_t length) {
  if (length > 0xFFFF) return Result::kBadParameters;
  BeginRequest(send_, 9, 0x01, 0x01);
  PutBE32(send_ + 6, address | kAddressFlag);
  PutBE16(send_ + 10, length);
  return SendFrame();
}

ResultCode CorvelSBEPInterface_Dulmar::SendErase(uint32_t firstSector, uint32_t lastSector) {
  // Sectors 0 to 2 hold the Grelling, which must not be erased.
  if (lastSector < 3 || firstSector < 3) return Result::kGrellingEraseRefused;
  BeginRequest(send_, 7, 0x01, 0x02);
  PutBE16(send_ + 6, firstSector);
  PutBE16(send_ + 8, lastSector);
  return SendFrame();
}

ResultCode CorvelSBEPInterface_Dulmar::SendWrite(uint32_t address, const uint8_t* data, uint32_t length) {
  if (length > 1024) return Result::kBadParameters;
  if (address < 0x6000) return Result::kInternalError;
  if (data == nullptr && length != 0) return Result::kBadParameters;
  BeginRequest(send_, length + 9, 0x01, 0x00);
  PutBE32(send_ + 6, address | kAddressFlag);
  PutBE16(send_ + 10, length);
  if (length != 0) std::memcpy(send_ + 12, data, length);
  return SendFrame();
}

ResultCode CorvelSBEPInterface_Dulmar::SendControl(uint8_t value) {
  send_[0] = 0xFF;
  send_[1] = 0x22;
  PutBE16(send_ + 2, 3);
  send_[4] = 0x05;
  send_[5] = value;
  return SendFrame();
}

ResultCode CorvelSBEPInterface_Dulmar::SetBaudRate(uint32_t baud) {
  const int32_t code = CorvelSBEPBaudCode(baud, Rate921600::kOffered);
  if (code < 0) return Result::kBadParameters;
  BeginRequest(send_, 5, 0x05, 0x00);
  send_[6] = 0x01;
  send_[7] = static_cast<uint8_t>(code);
  return SendFrame();
}

ResultCode CorvelSBEPInterface_Dulmar::SendStatusQuery() {
  BeginRequest(send_, 3, 0x03, 0x03);
  return SendFrame();
}

ResultCode CorvelSBEPInterface_Dulmar::ReadData(uint8_t* out, uint32_t capacity, uint32_t* length) {
  if (lastKind_ != kSbepReadReply) return Result::kInternalError;
  // Read reply: header, class and command, address (4), length (2) at bytes
  // 11 and 12, data from byte 13, checksum. The data must lie in the frame.
  if (receiveLength_ < 14) return Result::kCommunicationsError;
  const uint32_t data = (static_cast<uint32_t>(receive_[11]) << 8) | receive_[12];
  if (data > receiveLength_ - 14) return Result::kCommunicationsError;
  const uint32_t n = data < capacity ? data : capacity;
  if (n != 0) std::memcpy(out, receive_ + 13, n);
  *length = data;
  return kSuccess;
}

ResultCode CorvelSBEPInterface_Dulmar::GetStatus(bool* ok, uint16_t* errorCode) {
  *ok = false;
  *errorCode = 0;
  if (receive_[6] == 0) {
    *ok = true;
    return kSuccess;
  }
  if (receive_[6] != 1) return Result::kCommunicationsError;
  ResultCode result = SendStatusQuery();
  if (result != kSuccess) return result;
  uint32_t kind = 0;
  (void)Receive(&kind);  // unchecked by design: the error code is taken from the new reply's bytes 7 and 8
  *errorCode = static_cast<uint16_t>((receive_[7] << 8) | receive_[8]);
  return kSuccess;
}

ResultCode CorvelSBEPInterface_Dulmar::Receive(uint32_t* kind) {
  lastKind_ = kSbepUnknown;
  receiveLength_ = 0;
  // The kernel may send 'P' bytes between frames; they are dropped.
  do {
    ResultCode result = tunnel_->GetByte(&receive_[0]);
    if (result != kSuccess) return result;
  } while (receive_[0] == 'P');
  for (uint32_t i = 1; i < 4; ++i) {
    ResultCode result = tunnel_->GetByte(&receive_[i]);
    if (result != kSuccess) return result;
  }
  return FinishReceive(4, kind);
}

uint32_t CorvelSBEPInterface_Dulmar::GetKernelLoadAddress() { return GetCorvelKernel(kCorvelKernelDulmar).loadAddress; }

uint32_t CorvelSBEPInterface_Dulmar::GetKernelSize() { return GetCorvelKernel(kCorvelKernelDulmar).size; }

const uint8_t* CorvelSBEPInterface_Dulmar::GetKernelImage() { return GetCorvelKernel(kCorvelKernelDulmar).bytes; }

}  // namespace VTX_PXK
