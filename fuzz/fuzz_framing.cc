// Fuzzes the parsing of device replies: the loader packet framing and the
// bootrom protocol client, fed by a transport that hands out the input as
// a sequence of packets.
//
// Input: one mode byte, then packets, each a u16 little-endian length and
// that many bytes. Mode bit 0 picks the framing (0) or the bootrom client (1).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/notifier.h"
#include "device/boot_image_framing.h"
#include "device/bootrom_interface.h"
#include "device/transport.h"
#include "platform/clock.h"
#include "tests/support/virtual_clock.h"

namespace VTX_PXK {
namespace {

/// Answers every receive with the next packet of the input; none left is a time-out.
class InputTransport : public Transport {
 public:
  InputTransport(const uint8_t* data, size_t size) : Transport(kTransportKindUsb), data_(data), size_(size) {}
  void Abort() override {}
  ResultCode Connect(uint32_t, uint32_t) override { return 0; }
  ResultCode CloseChannel(bool) override { return 0; }
  void Detach() override {}
  ResultCode SendFrame(const uint8_t*, uint32_t) override { return 0; }
  ResultCode ReceiveFrame(uint8_t* buffer, int32_t* length, uint32_t capacity, uint32_t) override {
    if (size_ - at_ < 2) {
      *length = -1;
      return 0;
    }
    size_t n = data_[at_] | (data_[at_ + 1] << 8);
    at_ += 2;
    if (n > size_ - at_) n = size_ - at_;
    const size_t copied = n < capacity ? n : capacity;
    std::memcpy(buffer, data_ + at_, copied);
    at_ += n;
    *length = static_cast<int32_t>(copied);
    return 0;
  }
  uint32_t GetTransferTimeout(uint32_t, uint32_t) override { return 10000; }
  ResultCode DrainInput(DrainWait, int32_t, uint32_t) override { return 0; }
  uint32_t GetMaxPacketSize() override { return 2044; }
  bool IsDevicePresent() override { return true; }
  bool Done() const { return size_ - at_ < 2; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

/// Answers every prompt with a fixed text twice, then cancels.
class PromptNotifier : public NullNotifier {
 public:
  const char* GetPassword(int32_t) override { return prompts_++ < 2 ? "pw" : nullptr; }

 private:
  int prompts_ = 0;
};

void FuzzFraming(InputTransport& transport) {
  BootImageFraming framing;
  framing.SetTransport(&transport);
  std::vector<uint8_t> buffer(BootImageFraming::kMaxPacket);
  for (int i = 0; i < 64 && !transport.Done(); ++i) {
    uint8_t status = 0;
    if (framing.ReceivePacket(buffer.data(), &status, 100) != 0) break;
    BootImageFraming::VerifyCRC(buffer.data());
  }
}

void FuzzBootrom(InputTransport& transport) {
  PromptNotifier notifier;
  BootromInterface bootrom(&transport, &notifier);
  std::vector<uint8_t> metrics(5120);
  BootromStatuses statuses;
  uint32_t hwid = 0;
  static const uint8_t kImage[64] = {};
  RamImageView image;
  image.valid = true;
  image.base = 0x1000;
  image.length = sizeof(kImage);
  image.data = kImage;
  image.dataSize = sizeof(kImage);
  (void)bootrom.ConnectToBootrom(2000, 100, false, -1);
  (void)bootrom.RetrieveBootromMetrics(metrics.data(), static_cast<uint32_t>(metrics.size()), true);
  (void)bootrom.RetrieveBootromMetrics(metrics.data(), 508, false);
  (void)bootrom.RetrieveBootromStatuses(&statuses);
  (void)bootrom.RetrieveHardwareIDOverride(&hwid);
  bootrom.GetMaxPacketSize();
  (void)bootrom.UnlockPassword();
  (void)bootrom.UploadRamImage(image, true);
  (void)bootrom.FreshnessSeal();
  (void)bootrom.ExitBootrom();
}

}  // namespace
}  // namespace VTX_PXK

// Every result is discarded: any outcome will do; the target only needs each call to return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace VTX_PXK;
  if (size < 1) return 0;
  // Time moves on by itself, so that the ping loop's deadline always comes.
  VirtualClock clock;
  clock.msPerLook = 50;
  ScopedClock scoped(&clock);
  InputTransport transport(data + 1, size - 1);
  if (data[0] & 1)
    FuzzBootrom(transport);
  else
    FuzzFraming(transport);
  return 0;
}
