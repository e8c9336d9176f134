// End to end: the container load through the real USB transport against
// the simulated device.
#include "loader_sim_fixture.h"

namespace VTX_PXK {
namespace {

class ContainerSimTest : public TenfoldLoaderSimTest {};

/// A version-1 container of one chunk of `blocks` blocks of `blockSize` at
/// `startBlock`, written from the layout rules.
Bytes V1Container(uint32_t startBlock, uint32_t blocks, uint32_t blockSize, const Bytes& data) {
  Bytes c;
  auto word = [&](uint32_t w) { LoaderPackets::Append(&c, w); };
  // Eight words, ten words and the two-word run make 80 bytes, the offset at which the data
  // begins. Adding a word below means changing this sum.
  const uint32_t headers = 32 + 40 + 8;
  word(0x7465736Bu);
  word(0x00010000u);
  word(0);
  word(1);
  word(headers);
  word(0);
  word(0);
  word(0);
  word(0x74657371u);
  word(1);
  word(0);
  word(1);
  word(blockSize);
  for (int i = 0; i < 5; ++i) word(0);
  word(startBlock);
  word(blocks);
  c.insert(c.end(), data.begin(), data.end());
  return c;
}

// Payload offset 0 presents the file as a container from its first byte. An empty trailer is
// answered with null and length 0.
class ViewOfContainer : public LoaderContainer {
 public:
  const char* GetFileName() const override { return path.c_str(); }
  uint64_t GetPayloadOffset() const override { return 0; }
  uint64_t GetPayloadSize() const override { return size; }
  uint32_t GetTargetPartition() const override { return 0; }
  const uint8_t* GetSignatureTrailer(uint32_t* length) const override {
    *length = static_cast<uint32_t>(trailer.size());
    return trailer.empty() ? nullptr : trailer.data();
  }
  std::string path;
  uint64_t size = 0;
  Bytes trailer;
};

TEST_F(ContainerSimTest, ContainerLoadWritesItsRuns) {
  map.nand = true;
  map.sectorSize = 0x20000;
  Connect("nand");
  const Bytes data = Pattern(0x40000, 8);
  // Two blocks of 0x20000 match the 0x40000 data bytes. The run starts at block 50, so the data is
  // expected at flash address 50 * 0x20000 = 0x640000, without the 80 header bytes.
  const Bytes container = V1Container(50, 2, 0x20000, data);
  ViewOfContainer view;
  view.path = log.File("c.tesk");
  test_support::WriteFileBytes(view.path, container);
  view.size = container.size();
  ASSERT_EQ(loader->LoadTESK(&view, TESKRegion::kPrimary), kSuccess);
  EXPECT_TRUE(HistoryHas("container loaded into partition 0"));
  EXPECT_EQ(Flash(50ull * 0x20000, data.size()), data);
  // With no trailer the load goes from the data to a single completion packet.
  EXPECT_EQ(recorder->Count(0xF9), 0u);
  EXPECT_EQ(recorder->Count(0xC0), 1u);
}

}  // namespace
}  // namespace VTX_PXK
