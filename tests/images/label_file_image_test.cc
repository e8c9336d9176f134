/*
 * Checks that LabelFileImage keeps its labels as a packed list in one 8192-byte body of eight
 * 1024-byte slots. Loading closes up empty slots, and removing a label moves the later ones down.
 * An image without labels is not valid.
 */
#include "images/label_file_image.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/recording_notifier.h"
#include "tests/fixtures/small_image_fixtures.h"

namespace VTX_PXK {
namespace {

TEST(LabelFileImageTest, LoadPacksLabelsToTheFront) {
  std::vector<uint8_t> body = fixtures::BuildLabelBody({"FIRST", "", "THIRD"});
  LabelFileImage labels;
  ASSERT_EQ(labels.LoadImageBuffer(body.data(), body.size()), 0);
  EXPECT_EQ(labels.GetCount(), 2u);
  EXPECT_STREQ(labels.GetLabel(1), "THIRD");
  EXPECT_EQ(labels.GetLabel(2), nullptr);
  EXPECT_EQ(labels.GetLabel(-1), nullptr);
  EXPECT_EQ(labels.GetSize(), 8192u);
  // THIRD came from slot 2, offset 2048, and must now sit at 1024, so the bytes are repacked along
  // with the index.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(labels.GetData()) + 1024), "THIRD");
  RecordingNotifier r;
  labels.Print(&r, 2);
  EXPECT_EQ(r.printed,
            "SFI Labels:\n"
            "    (01):              FIRST\n"
            "    (02):              THIRD\n"
            "\n");
  RecordingNotifier quiet;
  labels.Print(&quiet, 1);
  EXPECT_EQ(quiet.printed, "");
  // Reloading from its own body keeps the labels.
  ASSERT_EQ(labels.LoadImageBuffer(labels.GetData(), labels.GetSize()), 0);
  EXPECT_EQ(labels.GetCount(), 2u);
}

TEST(LabelFileImageTest, LoadRefusals) {
  LabelFileImage labels;
  std::vector<uint8_t> body = fixtures::BuildLabelBody({"A"});
  EXPECT_EQ(labels.LoadImageBuffer(body.data(), 8191), 4);
  EXPECT_EQ(labels.LoadImageBuffer(nullptr, 8192), 4);
  // A slot's text must end in a NUL within its own 1024 bytes. Offsets 2048 to 3071 now hold none,
  // and the whole load is refused.
  std::fill(body.begin() + 2048, body.begin() + 3072, 'x');  // slot 2 without a NUL
  EXPECT_EQ(labels.LoadImageBuffer(body.data(), body.size()), 4);
  EXPECT_FALSE(labels.IsValid());
}

TEST(LabelFileImageTest, AddAndRemove) {
  LabelFileImage labels;
  EXPECT_FALSE(labels.IsValid());
  // An empty label is accepted but not stored, so the image stays invalid.
  EXPECT_EQ(labels.AddLabel(""), 0);
  EXPECT_EQ(labels.GetCount(), 0u);
  EXPECT_FALSE(labels.IsValid());
  for (int i = 0; i < 8; ++i) ASSERT_EQ(labels.AddLabel(("L" + std::to_string(i)).c_str()), 0);
  EXPECT_TRUE(labels.IsValid());
  EXPECT_EQ(labels.AddLabel("ninth"), 4);
  EXPECT_EQ(labels.AddLabel(nullptr), 4);
  ASSERT_EQ(labels.RemoveLabel(0), 0);
  EXPECT_STREQ(labels.GetLabel(0), "L1");
  EXPECT_EQ(labels.GetData()[7 * 1024], 0);  // the freed last slot is zeroed
  // The removal has left a free slot, so this refusal is due to length alone: 1024 characters
  // leave no byte for the NUL, 1023 do.
  EXPECT_EQ(labels.AddLabel(std::string(1024, 'y').c_str()), 4);
  EXPECT_EQ(labels.AddLabel(std::string(1023, 'y').c_str()), 0);
  EXPECT_EQ(labels.RemoveLabel(8), 4);
  while (labels.GetCount() > 0) ASSERT_EQ(labels.RemoveLabel(0), 0);
  EXPECT_FALSE(labels.IsValid());
  (void)labels.AddLabel("again");  // only what the label list keeps is checked
  labels.Clear();
  EXPECT_EQ(labels.GetCount(), 0u);
  EXPECT_FALSE(labels.IsValid());
}

}  // namespace
}  // namespace VTX_PXK
