// The simulated secondary processor on its own: messages built here from
// the tunnel and kernel rules, replies checked against the same rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/corvel_radio.h"
#include "sim/device_file.h"

namespace VTX_PXK {
namespace sim {
namespace {

// Built as a string first: GCC 12 misreads small vector inserts here.
Bytes Message(uint8_t type, const Bytes& payload = Bytes()) {
  std::string m(4, '\0');
  m[0] = static_cast<char>(type);
  m[2] = static_cast<char>((payload.size() + 4) & 0xFF);
  m[3] = static_cast<char>((payload.size() + 4) >> 8);
  m.append(payload.begin(), payload.end());
  return Bytes(m.begin(), m.end());
}

Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

uint8_t Check(const Bytes& b, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += b[i];
  return static_cast<uint8_t>(~sum);
}

class SimRadioTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(AddCorvelRadio(device, "pellam")); }
  std::vector<Bytes> Send(const Bytes& m) { return radio.OnMessage(device, m.data(), m.size(), &records); }
  std::string Serial(const std::vector<Bytes>& replies) {
    std::string s;
    for (const Bytes& r : replies)
      if (r[0] == 3) s.append(r.begin() + 4, r.end());
    return s;
  }
  bool Recorded(const std::string& part) const {
    for (const std::string& l : records)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  // Boots the pellam radio in download mode and uploads `size` bytes at
  // `address` with the given check byte (or the right one).
  std::vector<Bytes> Upload(uint32_t address, uint32_t size, int check = -1) {
    Send(Message(11, {2}));
    Bytes header = {0x55,
                    0x55,
                    0x55,
                    0xAA,
                    uint8_t(address >> 24),
                    uint8_t(address >> 16),
                    uint8_t(address >> 8),
                    uint8_t(address),
                    uint8_t(size >> 8),
                    uint8_t(size),
                    0,
                    0};
    Bytes image(size, 0x5A);
    uint8_t sum = 0;
    for (int i = 4; i < 10; ++i) sum = uint8_t(sum + header[i]);
    for (uint8_t b : image) sum = uint8_t(sum + b);
    std::string text(header.begin(), header.end());
    text.append(image.begin(), image.end());
    text.push_back(static_cast<char>(check < 0 ? uint8_t(~sum) : uint8_t(check)));
    const Bytes all(text.begin(), text.end());
    std::vector<Bytes> replies;
    for (size_t at = 0; at < all.size(); at += 2044) {
      const Bytes chunk(all.begin() + at, all.begin() + std::min(all.size(), at + 2044));
      for (const Bytes& r : Send(Message(3, chunk))) replies.push_back(r);
    }
    return replies;
  }

  SimDeviceFile device;
  SimCorvelRadio radio;
  std::vector<std::string> records;
};

TEST_F(SimRadioTest, TypedRequestsGetTheirReplies) {
  std::vector<Bytes> r = Send(Message(11, {3}));
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(12, r[0][0]);
  r = Send(Message(16));
  ASSERT_EQ(1u, r.size());
  EXPECT_EQ(Message(17, Le32(0x7C0E0004u)), r[0]);
  r = Send(Message(13));
  EXPECT_EQ(Message(14, Le32(4100)), r[0]);
  // Only the third kind keeps a digest.
  r = Send(Message(18, Bytes(21, 0)));
  EXPECT_EQ(7, r[0][0]);
  // A message whose length field disagrees is not answered.
  Bytes bad = Message(16);
  bad[2] = 9;
  EXPECT_TRUE(Send(bad).empty());
  EXPECT_TRUE(Recorded("badly framed"));
}

TEST_F(SimRadioTest, TheBootromChecksTheUploadAndTheKernelAnswersAtItsRate) {
  // A wrong check byte: no boot byte, nothing started.
  std::vector<Bytes> r = Upload(0x101150, 0x51B0, 0x00);
  EXPECT_EQ("", Serial(r));
  EXPECT_TRUE(Recorded("refused image"));
  // Another variant's kernel is refused too.
  records.clear();
  r = Upload(0x100A90, 0x5660);
  EXPECT_TRUE(Recorded("refused image"));
  // The right kernel boots and sends its byte.
  records.clear();
  r = Upload(0x101150, 0x51B0);
  EXPECT_EQ("K", Serial(r));
  EXPECT_TRUE(Recorded("flash kernel started"));
  // An erase request of sector 8 (the second kind's frame), checksum right.
  Bytes erase = {0xFF, 0x22, 0x00, 0x07, 0x01, 0x02, 0x00, 0x08, 0x00, 0x08, 0};
  erase.back() = Check(erase, erase.size() - 1);
  const std::string reply = Serial(Send(Message(3, erase)));
  const Bytes frame(reply.begin() + 2, reply.end());  // after the 'P' bytes
  ASSERT_EQ(8u, frame.size());
  EXPECT_EQ((Bytes{0xFF, 0x23, 0x00, 0x04, 0x01, 0x82, 0x00}), Bytes(frame.begin(), frame.begin() + 7));
  EXPECT_EQ(Check(frame, 7), frame[7]);
  EXPECT_TRUE(Recorded("erased sector 8 at 0x010000"));
  // A frame with a bad checksum is ignored.
  records.clear();
  erase.back() ^= 1;
  EXPECT_EQ("", Serial(Send(Message(3, erase))));
  EXPECT_TRUE(Recorded("bad checksum"));
  // The bridge at another rate than the radio: bytes are lost both ways.
  Send(Message(6, {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x96, 0x00, 0x00}));  // 38400
  erase.back() ^= 1;
  EXPECT_EQ("", Serial(Send(Message(3, erase))));
}

TEST_F(SimRadioTest, ProgrammingOnlyClearsBits) {
  WriteCorvelFlash(device, 0x20000, {0xF0, 0x0F});
  EXPECT_EQ((Bytes{0xF0, 0x0F, 0xFF}), ReadCorvelFlash(device, 0x20000, 3));
  Upload(0x101150, 0x51B0);
  Bytes write = {0xFF, 0x22, 0x00, 0x0B, 0x01, 0x00, 0x10, 0x02, 0x00, 0x00, 0x00, 0x02, 0x3C, 0xFF, 0};
  write.back() = Check(write, write.size() - 1);
  const std::string reply = Serial(Send(Message(3, write)));
  ASSERT_GE(reply.size(), 9u);
  EXPECT_EQ(1, static_cast<uint8_t>(reply[2 + 6])) << "0x3C over 0xF0 cannot be programmed";
  EXPECT_EQ((Bytes{0x30, 0x0F}), ReadCorvelFlash(device, 0x20000, 2));
}

}  // namespace
}  // namespace sim
}  // namespace VTX_PXK
