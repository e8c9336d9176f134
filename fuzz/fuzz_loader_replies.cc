// Fuzzes the RAM-loader client's handling of loader replies: the send and
// receive routine with its log lines and resend requests, the reply mapping
// and every command method that reads a reply payload.
//
// Input: one mode byte, then replies, each a reply code, a u16 little-endian
// payload length and that many payload bytes. Mode bit 0 sends the replies
// framed with a correct CRC; otherwise every second reply is passed raw
// (its bytes as the whole packet). Mode bit 1 turns the loader features on.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/file_image.h"
#include "crypto/crc32.h"
#include "device/boot_image_interface.h"
#include "device/transport.h"
#include "fuzz/fuzz_sink.h"
#include "hardware/blocked_os_list.h"
#include "hardware/trustzone_info.h"
#include "platform/clock.h"
#include "platform/temp_file.h"
#include "tests/support/virtual_clock.h"

namespace VTX_PXK {
namespace {

/// Hands out the input's replies, one per receive; none left is a time-out.
class ReplyTransport : public Transport {
 public:
  ReplyTransport(const uint8_t* data, size_t size, bool framed)
      : Transport(kTransportKindUsb), data_(data), size_(size), framed_(framed) {}
  void Abort() override {}
  ResultCode Connect(uint32_t, uint32_t) override { return 0; }
  ResultCode CloseChannel(bool) override { return 0; }
  void Detach() override {}
  ResultCode SendFrame(const uint8_t*, uint32_t) override { return 0; }
  ResultCode ReceiveFrame(uint8_t* buffer, int32_t* length, uint32_t capacity, uint32_t) override {
    if (size_ - at_ < 3 || ++receives_ > 4000) {
      *length = -1;
      return 0;
    }
    const uint8_t code = data_[at_];
    size_t n = data_[at_ + 1] | (data_[at_ + 2] << 8);
    at_ += 3;
    if (n > size_ - at_) n = size_ - at_;
    const uint8_t* payload = data_ + at_;
    at_ += n;
    const bool raw = !framed_ && (receives_ & 1);
    if (raw) {
      const size_t copied = n < capacity ? n : capacity;
      std::memcpy(buffer, payload, copied);
      *length = static_cast<int32_t>(copied);
      return 0;
    }
    if (n + 8 > capacity) n = capacity - 8;
    const uint32_t total = static_cast<uint32_t>(n + 8);
    buffer[0] = static_cast<uint8_t>(total);
    buffer[1] = static_cast<uint8_t>(total >> 8);
    buffer[2] = code;
    buffer[3] = 0;
    std::memcpy(buffer + 4, payload, n);
    Crc32 crc;
    crc.Update(buffer, total - 4);
    const uint32_t value = ~crc.GetValue();
    for (int i = 0; i < 4; ++i) buffer[total - 4 + i] = static_cast<uint8_t>(value >> (8 * i));
    *length = static_cast<int32_t>(total);
    return 0;
  }
  uint32_t GetTransferTimeout(uint32_t, uint32_t floorMs) override { return floorMs; }
  ResultCode DrainInput(DrainWait, int32_t, uint32_t) override { return 0; }
  uint32_t GetMaxPacketSize() override { return 0x210; }
  bool IsDevicePresent() override { return true; }
  bool Done() const { return size_ - at_ < 3 || receives_ > 4000; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
  bool framed_;
  uint32_t receives_ = 0;
};

class SmallMap : public LoaderMemoryMap {
 public:
  uint32_t GetSectorSize(uint32_t address) const override { return address < 0x100000 ? 0x200 : 0; }
  uint32_t AlignToSector(uint32_t address) const override { return address & ~0x1FFu; }
  bool IsNAND() const override { return false; }
  uint32_t GetFlashConfigType() const override { return 2; }
  uint32_t GetEraseGroupSize() const override { return 0x800; }
  ResultCode GetMMCPartitionForAddress(uint32_t address, uint32_t* offset, uint32_t* partition) const override {
    *offset = address;
    *partition = 1;
    return 0;
  }
  bool SetFlashConfig(const void* record, uint32_t length) override {
    std::memcpy(config_, record, length < sizeof(config_) ? length : sizeof(config_));
    return true;
  }
  bool IsFlashConfigured() const override { return true; }
  const uint8_t* GetFlashConfig() const override { return config_; }
  uint32_t GetBlockSize() const override { return 0x200; }
  ResultCode GetDYRRegion(int32_t, MemoryRegion*) const override { return 43; }

 private:
  uint8_t config_[LoaderMemoryMap::kFlashConfigSize] = {};
};

class AllFeatures : public LoaderFeatures {
 public:
  explicit AllFeatures(bool on) : on_(on) {}
  bool SupportsFeature(uint32_t) const override { return on_; }

 private:
  bool on_;
};

/// The loader log's file, in a folder of this run's own in the temporary
/// directory. The file goes after each input, the folder when the run ends.
const std::string& LogPath() {
  static std::string folder;
  static const std::string path = [] {
    std::string pattern = GetTempDirectory() + "/fuzz_loader_replies.XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr) {
      std::perror("fuzz_loader_replies: mkdtemp");
      std::abort();
    }
    folder = pattern;
    std::atexit([] {
      (void)unlink((folder + "/loader.log").c_str());  // gone already unless the last input failed half-way
      (void)rmdir(folder.c_str());
    });
    return folder + "/loader.log";
  }();
  return path;
}

void RunCommands(BootImageInterface& loader, ReplyTransport& transport) {
  std::vector<uint8_t> buffer(8192);
  uint32_t length = 0, a = 0, b = 0;
  uint16_t vendor = 0;
  bool flag = false;
  BlockedOSList blocked;
  TrustzoneInfo trustzone;
  uint32_t words[3];
  uint8_t header[52], record[24], digest[20];
  char log[4000];

  (void)loader.Handshake(4, LoaderImageFormat::kOSImage, ExtraHandshake::kSend, LogPath().c_str());
  FileImage image;
  (void)image.SetSize(0x900, DataStorage::kAllocate);  // any outcome will do; the target only needs the call to return
  (void)image.Fill(0x5A);                              // any outcome will do; the target only needs the call to return
  (void)image.SetNumRegions(1);                        // any outcome will do; the target only needs the call to return
  (void)image.SetRegion(
      0, MemoryRegion(0x100, 0x900, false));  // any outcome will do; the target only needs the call to return
  for (int round = 0; round < 4 && !transport.Done(); ++round) {
    (void)loader.GetOSMetrics(buffer.data(), 4096, &length);
    (void)loader.GetDSPOSMetrics(buffer.data(), 16, &length);
    (void)loader.GetFlashInfo(buffer.data(), 100);
    (void)loader.GetDRAMInfo(buffer.data());
    (void)loader.GetHardwareIDOverride(&a, &b);
    (void)loader.GetVendorID(&vendor, &flag);
    (void)loader.GetDeviceBlockedOSnPXK(&blocked);
    (void)loader.GetTrustzoneInformation(&trustzone);
    (void)loader.HashBootrom(digest);
    (void)loader.GetPersistentData(buffer.data());
    length = 0;
    (void)loader.GetFlashID(buffer.data(), LoaderMemoryMap::kFlashConfigSize, &length);
    (void)loader.GetFlashRegionsInfo(buffer.data(), LoaderMemoryMap::kFlashConfigSize, &length);
    (void)loader.HIS(HISRequest::kSet, HISMode::kUser, &a);
    (void)loader.SuperNuke();
    (void)loader.AppstoreNuke();
    (void)loader.RemoveInstaller();
    (void)loader.AddOSExtended();
    (void)loader.GetNumUMPs(&a);
    (void)loader.GetUMPInfo(0, words, header);
    (void)loader.SetBootRegion(1, record);
    (void)loader.SetAuthKey();
    (void)loader.FixMisc(nullptr, 0);
    (void)loader.FixMisc(buffer.data(), 200);
    a = 1;
    b = 2;
    (void)loader.BootModeHandler(BootModeSwitch::kKeep, &a, &b, BootModeCount::kKeep);
    (void)loader.GetBootCount(record);
    length = sizeof(log);
    (void)loader.GetLoaderActionLog(log, &length);
    length = 0;
    uint8_t nv[64] = {};
    (void)loader.NVRAMStoreRecord(1, sizeof(nv), nv, &length);
    (void)loader.NVRAMGetChallenge(1, sizeof(nv), nv, &length);
    (void)loader.NVRAMVerifySig(1);
    bool differed = false;
    (void)loader.EraseSector(MemoryRegion(0x100, 0x1000, false), EraseProgress::kShown, 2, digest, &differed, 0x1000,
                             0);
    (void)loader.EraseAllMCT();
    (void)loader.CRCVerify(MemoryRegion(0x200, 0x400, false), 0xFFFFFFFFu, &a);
    (void)loader.ReadVerify(MemoryRegion(0x200, 0x200, false), 0xFF);
    (void)loader.FlashProgram(&image, (round & 1) != 0 ? UnchangedBlocks::kSkip : UnchangedBlocks::kWrite,
                              SectorErase::kErase);
  }
}

}  // namespace
}  // namespace VTX_PXK

// Every result is discarded: any outcome will do; the target only needs each call to return.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace VTX_PXK;
  if (size < 1) return 0;
  // Time moves a little at each look, so that every wait ends by its time-out.
  VirtualClock clock;
  clock.msPerLook = 5;
  ScopedClock scoped(&clock);
  ReplyTransport transport(data + 1, size - 1, (data[0] & 1) != 0);
  SmallMap map;
  AllFeatures features((data[0] & 2) != 0);
  FuzzSink sink;
  BootImageInterface loader(&transport, &map, &sink, &features);
  loader.SetRetryCount(data[0] & 4 ? 0 : 5);
  RunCommands(loader, transport);
  (void)unlink(LogPath().c_str());  // absent when the handshake wrote none
  return 0;
}
