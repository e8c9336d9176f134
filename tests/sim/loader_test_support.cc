#include "loader_test_support.h"

namespace VTX_PXK {
namespace simtest {

Bytes PlaceholderLoaderImage(uint32_t loadAddress, uint32_t protocolVersion, uint32_t imageType) {
  Bytes b(512, 0);
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put(0, 0xEAFFFFFEu);
  put(4, 0xD7D32D1Fu);
  put(8, loadAddress);
  put(12, loadAddress + 0x40);
  put(0x40, 0x00010009u);
  put(0x44, 128);
  put(0x48, protocolVersion);
  put(0x4C, imageType);
  return b;
}

void LoaderFixture::Create(const std::string& profile, const std::function<void(sim::SimDeviceFile&)>& edit) {
  // A service still running holds the device file: it goes before the file is made anew.
  Stop();
  path_ = dir_.File("device.pxksim");
  WriteProfileDevice(path_, profile, [&](sim::SimDeviceFile& d) {
    d.resetDelayMs = 5;
    if (edit) edit(d);
  });
}

void LoaderFixture::Boot(uint32_t protocolVersion) {
  OpenService();
  std::shared_ptr<VTX_PXK::Device> device = FirstDevice(*service_);
  ASSERT_TRUE(device);
  RecordingChannelSink bootSink;
  std::shared_ptr<Channel> boot;
  ASSERT_EQ(kServiceOk, device->OpenChannel(kChannelNames[kChannelBootLoader], &bootSink, &boot));
  uint32_t base = State().ramBase;
  Bytes image = PlaceholderLoaderImage(base, protocolVersion);
  uint16_t seq = 1;
  auto send = [&](uint16_t command, const Bytes& payload) {
    Bytes reply;
    ASSERT_TRUE(Exchange(*boot, bootSink, BootromRequest(seq++, command, payload), &reply)) << std::hex << command;
    ASSERT_EQ(6u, ParseBootromReply(reply).response) << std::hex << command;
  };
  send(0xF009, LeWords({base, static_cast<uint32_t>(image.size())}));
  Bytes data = LeWords({base, static_cast<uint32_t>(image.size())});
  data.insert(data.end(), image.begin(), image.end());
  send(0xF004, data);
  send(0xF00A, {});
  events_.connected.Reset();
  // EXECUTE: the device leaves for its loader once its reply is read, or a
  // while after it is sent. A test thread that the machine's load holds up
  // for that while finds the channel closed instead of the reply; the
  // device's return is what counts.
  const Bytes execute = BootromRequest(seq++, 0xF005, LeWords({base}));
  ASSERT_EQ(kServiceOk, boot->WritePacket(execute.data(), static_cast<uint32_t>(execute.size())));
  Bytes reply;
  if (ReadOne(*boot, bootSink, &reply)) {
    ASSERT_EQ(6u, ParseBootromReply(reply).response);
  }
  ASSERT_TRUE(events_.connected.Wait(kWaitMs));
  ASSERT_EQ(sim::DeviceMode::kRamLoader, Device().Mode());
  boot.reset();
  sink_.reset(new RecordingChannelSink());
  ASSERT_EQ(kServiceOk, events_.Last()->OpenChannel(kChannelNames[kChannelRamLoader], sink_.get(), &channel_));
}

void LoaderFixture::Stop() {
  channel_.reset();
  StopService();
}

bool LoaderFixture::Write(const Bytes& raw) {
  return channel_ && channel_->WritePacket(raw.data(), static_cast<uint32_t>(raw.size())) == kServiceOk;
}

LoaderFrame LoaderFixture::Next() {
  Bytes reply;
  LoaderFrame f;
  if (!channel_ || !ReadOne(*channel_, *sink_, &reply)) return f;
  return ParseLoaderFrame(reply);
}

LoaderFrame LoaderFixture::Send(uint8_t code, const Bytes& payload, uint8_t argument) {
  if (!Write(LoaderRequest(code, payload, argument))) return LoaderFrame();
  return Next();
}

std::string LoaderFixture::History() {
  std::string h;
  for (const std::string& line : State().history) h += line + "\n";
  return h;
}

}  // namespace simtest
}  // namespace VTX_PXK
