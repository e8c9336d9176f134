// Replies of the serial bridge and the radio's flash kernels: the input is
// cut into tunnel messages (u16 length prefix each) that a transport hands
// out one per receive; the tunnel and each SBEP variant read and check them.
// The link runs on a virtual clock: its waits and time-outs pass at once.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "device/transport.h"
#include "fuzz/fuzz_sink.h"
#include "platform/clock.h"
#include "radio/corvel_sbep_interface_brasko.h"
#include "radio/corvel_sbep_interface_dulmar.h"
#include "radio/corvel_tmp_interface.h"
#include "tests/support/virtual_clock.h"

namespace {

using namespace VTX_PXK;

/// Hands out the fuzz input as received messages; sends always succeed.
class ReplayTransport : public Transport {
 public:
  ReplayTransport(const uint8_t* data, size_t size) : Transport(2), data_(data), size_(size) {}
  void Abort() override {}
  ResultCode Connect(uint32_t, uint32_t) override { return 0; }
  ResultCode CloseChannel(bool) override { return 0; }
  void Detach() override {}
  ResultCode SendFrame(const uint8_t*, uint32_t) override { return 0; }
  ResultCode ReceiveFrame(uint8_t* buffer, int32_t* length, uint32_t capacity, uint32_t) override {
    if (pos_ + 2 > size_) {
      *length = -1;
      return 0;
    }
    size_t n = data_[pos_] | (data_[pos_ + 1] << 8);
    pos_ += 2;
    if (n > size_ - pos_) n = size_ - pos_;
    std::memcpy(buffer, data_ + pos_, n < capacity ? n : capacity);
    pos_ += n;
    // Claim the full length, as a careless direct transport might.
    *length = static_cast<int32_t>(n);
    return 0;
  }
  uint32_t GetTransferTimeout(uint32_t, uint32_t) override { return 0; }
  ResultCode DrainInput(DrainWait, int32_t, uint32_t) override { return 0; }
  uint32_t GetMaxPacketSize() override { return 2048; }
  bool IsDevicePresent() override { return true; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

// Every result is discarded: any outcome will do; the target only needs each call to return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 3;
  // Time moves a little at each look, so that every wait for a reply the
  // input lacks ends by its time-out.
  VirtualClock clock;
  clock.msPerLook = 5;
  ScopedClock scoped(&clock);
  ReplayTransport transport(data + 1, size - 1);
  FuzzSink sink;
  CorvelTMPInterface tunnel(&transport, &sink);
  tunnel.SetTimeout(0);
  uint32_t sum = 0;
  if (mode == 0) {
    uint32_t value = 0;
    uint8_t digest[20];
    uint8_t signals[64];
    (void)tunnel.ReadHardwareId(&value);
    (void)tunnel.ReadInfo(&value);
    (void)tunnel.ReadDigest(digest);
    (void)tunnel.ReadControlSignals(signals, sizeof(signals));
    const char* texts[] = {"OK\r", "DOBBET> ", "0\r"};
    int32_t index = 0;
    (void)tunnel.WaitForAnyString(texts, 3, &index, 1000);
    char transcript[300];
    tunnel.GetTranscript(transcript, sizeof(transcript));
    sum += value + static_cast<uint32_t>(index);
  } else {
    CorvelSBEPInterface_Brasko brasko(&tunnel);
    CorvelSBEPInterface_Dulmar dulmar(&tunnel);
    CorvelSBEPInterface* sbep =
        mode == 1 ? static_cast<CorvelSBEPInterface*>(&brasko) : static_cast<CorvelSBEPInterface*>(&dulmar);
    std::vector<uint8_t> out(1024);
    for (int i = 0; i < 64; ++i) {
      uint32_t kind = 0;
      if (sbep->Receive(&kind) != 0) break;
      uint32_t length = 0;
      (void)sbep->ReadData(out.data(), static_cast<uint32_t>(out.size()), &length);
      bool ok = false;
      uint16_t code = 0;
      if (mode == 2 && (kind == kSbepWriteReply || kind == kSbepEraseReply)) (void)sbep->GetStatus(&ok, &code);
      sum += kind + length + sbep->GetReplyValue24() + CorvelSBEPErrorName(code)[0];
    }
  }
  return sum == 0xFFFFFFFFu ? 0 : 0;
}
