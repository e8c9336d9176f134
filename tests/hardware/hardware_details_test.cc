/*
 * Drives HardwareSpecifics through its whole cycle with small library tables and checks which row
 * it picks and what it then answers. The constructor checks the library version and unpacks the
 * gzip images in the caller's table; SelectForDevice then chooses a row by hardware id, security,
 * bootrom id and transport kind. The getters, SelectImage and SupportsFeature depend on that
 * selection and refuse or answer neutral values without it. SetLibrary swaps the table later, and
 * a parser can be injected to imitate OS images. The last test covers the separate printer for DDR
 * register records.
 */
#include "hardware/hardware_details.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fixtures/ram_image_fixtures.h"
#include "hardware/ram_image_parser.h"
#include "support/recording_notifier.h"

namespace VTX_PXK {
namespace {

using fixtures::BuildRamImage;
using fixtures::Gzip;
using fixtures::LibraryTable;
using fixtures::RamImageDesc;

constexpr uint32_t kHw = 0x7E0000A1;
constexpr uint32_t kOtherHw = 0x7E0000A2;

// The RAM size decides where the row's range ends after unpacking, and the protocol version
// decides the version-gated features. The default protocol is 1.16, as the minor number sits in
// the low half.
std::vector<uint8_t> Image(uint32_t type, uint32_t ramSize = 0x10000, uint32_t protocol = 0x00010010) {
  RamImageDesc desc;
  desc.imageType = type;
  desc.ramSize = ramSize;
  desc.protocolVersion = protocol;
  return Gzip(BuildRamImage(desc));
}

// A device with one row of each default-order type.
LibraryTable TypicalTable() {
  LibraryTable t;
  t.Add(kHw, kAnyBootrom, 1, 2, Image(1));                         // 0 insecure
  t.Add(kHw, kAnyBootrom, 2, 2, Image(2));                         // 1 secure
  t.Add(kHw, kAnyBootrom, 3, 0, {}, 0x80000000, 0x80FFFFFF);       // 2 no image
  t.Add(kOtherHw, kAnyBootrom, 1, 2, Image(1));                    // 3 insecure only
  t.Add(kOtherHw, kAnyBootrom, 3, 0, {}, 0x90000000, 0x90FFFFFF);  // 4 no image
  return t;
}

TEST(HardwareSpecificsSelection, DefaultOrderFollowsSecurity) {
  struct Case {
    uint32_t hw;
    bool secure;
    int32_t row;
  } cases[] = {
      {kHw, false, 0},  // insecure device takes the insecure loader
      {kHw, true, 1},   // secure device never gets type 1
      {kOtherHw, false, 3},
      {kOtherHw, true, 4},  // only type 1 exists: falls through to type 3
  };
  for (const Case& c : cases) {
    // The table is declared before the object and so outlives it. That matters because the object
    // works on the caller's rows instead of a copy.
    LibraryTable t = TypicalTable();
    HardwareSpecifics hs(2, 0, t.Rows(), t.Count());
    EXPECT_EQ(0, hs.SelectForDevice(c.hw, c.secure, kAnyBootrom)) << c.hw << " " << c.secure;
    EXPECT_EQ(c.row, hs.GetSelectedIndex()) << c.hw << " " << c.secure;
    // This holds for row 4 too, which carries no image: the answer means that a row is selected,
    // not that there are bytes to load.
    EXPECT_TRUE(hs.HasSelectedImage());
  }
}

TEST(HardwareSpecificsSelection, RowWithoutImageIsSelectableButHasNoImage) {
  LibraryTable t = TypicalTable();
  HardwareSpecifics hs(2, 0, t.Rows(), t.Count());
  ASSERT_EQ(0, hs.SelectForDevice(kOtherHw, true, kAnyBootrom));
  EXPECT_EQ(3u, hs.GetSelectedImageType());
  EXPECT_EQ(0x90000000u, hs.GetAllowedRangeStart());
  EXPECT_EQ(0x90FFFFFFu, hs.GetAllowedRangeEnd());
  const uint8_t* data = nullptr;
  uint32_t size = 0, load = 0, transport = 0;
  // Code 24 marks a selected row without an image, as opposed to 2 when nothing is selected.
  EXPECT_EQ(24, hs.GetSelectedImage(&data, &size, &load, &transport));
}

TEST(HardwareSpecificsSelection, UnknownHardwareIdAnswersNothing) {
  LibraryTable t = TypicalTable();
  HardwareSpecifics hs(2, 0, t.Rows(), t.Count());
  EXPECT_EQ(8, hs.SelectForDevice(0x7E0000FF, false, kAnyBootrom));
  EXPECT_FALSE(hs.HasSelectedImage());
  // Without a selection the range getters answer all ones, which a caller must not take for a real
  // address.
  EXPECT_EQ(0xFFFFFFFFu, hs.GetAllowedRangeStart());
  EXPECT_EQ(0xFFFFFFFFu, hs.GetAllowedRange2End());
  // Bit 2 depends on the row's mask and bit 0x10 on the protocol version, so both paths must
  // refuse when no row is selected.
  EXPECT_FALSE(hs.SupportsFeature(2));
  EXPECT_FALSE(hs.SupportsFeature(0x10));
  const uint8_t* data = nullptr;
  uint32_t size = 0, load = 0, transport = 0;
  EXPECT_EQ(2, hs.GetSelectedImage(&data, &size, &load, &transport));
  // SelectImage takes transport before load, while GetSelectedImage takes load before transport.
  // Both are uint32_t pointers, so swapped arguments would compile.
  EXPECT_EQ(2, hs.SelectImage(2, &data, &size, &transport, &load));
}

TEST(HardwareSpecificsSelection, RequestedTypeWithoutRowsGivesEight) {
  LibraryTable t = TypicalTable();
  HardwareSpecifics hs(2, 10, t.Rows(), t.Count());
  // The table has five rows but none of type 10, so this is not the plain row count. Construction
  // succeeds all the same, and the failure shows up at selection.
  EXPECT_EQ(0u, hs.GetImageCount());
  EXPECT_EQ(8, hs.SelectForDevice(kHw, true, kAnyBootrom));
}

TEST(HardwareSpecificsSelection, QualifiedBootromIdWins) {
  constexpr uint32_t kBootrom = 0xFF000042;
  // Matches are ranked: qualifier plus hardware id first, then the qualifier alone, then the
  // hardware id alone. Row 1 therefore wins for kBootrom although its hardware id belongs to
  // another device.
  LibraryTable t;
  t.Add(kHw, kAnyBootrom, 2, 2, Image(2));      // 0 plain match
  t.Add(0x7E0000B0, kBootrom, 2, 2, Image(2));  // 1 qualified, other hardware id
  t.Add(kHw, 0xFF000043, 2, 2, Image(2));       // 2 other qualifier, same hardware id
  struct Case {
    uint32_t bootrom;
    int32_t row;
  } cases[] = {
      {kBootrom, 1},     // bootrom slot beats the plain slot
      {kAnyBootrom, 0},  // any-bootrom device: hardware id only, whatever the qualifiers;
      {0xFF000099, 0},   // with fallback on the first accepted row stays
  };
  for (const Case& c : cases) {
    HardwareSpecifics hs(2, 0, t.Rows(), t.Count());
    EXPECT_EQ(0, hs.SelectForDevice(kHw, true, c.bootrom)) << std::hex << c.bootrom;
    EXPECT_EQ(c.row, hs.GetSelectedIndex()) << std::hex << c.bootrom;
  }
  // An exact match (qualifier and hardware id) beats the bootrom slot.
  t.Add(kHw, kBootrom, 2, 2, Image(2));  // 3
  // The first three rows have already been through the constructor in the loop and the new one has
  // not, so this instance also has to cope with a mixed table.
  HardwareSpecifics hs(2, 0, t.Rows(), t.Count());
  EXPECT_EQ(0, hs.SelectForDevice(kHw, true, kBootrom));
  EXPECT_EQ(3, hs.GetSelectedIndex());
}

TEST(HardwareSpecificsSelection, FallbackModeChoosesTransportKindThree) {
  // The two modes break ties in opposite directions. With two kind 2 rows, fallback keeps row 0
  // while no fallback ends on row 1, so appending a row can change the choice when fallback is
  // off.
  struct Case {
    uint32_t firstTransport, secondTransport;
    bool fallback;
    int32_t row;
  } cases[] = {
      {2, 3, true, 1},                    // kind 3 wins over a USB row placed before it
      {2, 3, false, 0},                   // off: a row of another transport kind is rejected
      {3, 2, true, 0},                    // kind 3 first, the USB row does not replace it
      {3, 2, false, 1}, {2, 2, true, 0},  // on: the first accepted row stays
      {2, 2, false, 1},                   // off: the last accepted row wins
  };
  for (const Case& c : cases) {
    LibraryTable t;
    t.Add(kHw, kAnyBootrom, 2, c.firstTransport, Image(2));
    t.Add(kHw, kAnyBootrom, 2, c.secondTransport, Image(2));
    HardwareSpecifics hs(2, 0, t.Rows(), t.Count());
    // The mode is read during selection, so it has to be set before SelectForDevice.
    hs.SetAllowFallback(c.fallback);
    EXPECT_EQ(0, hs.SelectForDevice(kHw, true, kAnyBootrom));
    EXPECT_EQ(c.row, hs.GetSelectedIndex())
        << c.firstTransport << "," << c.secondTransport << " fallback " << c.fallback;
  }
}

TEST(HardwareSpecificsSelection, TypeThreePairKeepsFirstWithFallbackAndSecondWithout) {
  // Both rows have transport kind 0 while the object was built for kind 2. They are still accepted
  // with fallback off, so the transport rule does not turn away these rows without images.
  LibraryTable t;
  t.Add(kHw, kAnyBootrom, 3, 0, {}, 0x80000000, 0x8000FFFF);
  t.Add(kHw, kAnyBootrom, 3, 0, {}, 0x81000000, 0x8100FFFF);
  for (bool fallback : {true, false}) {
    HardwareSpecifics hs(2, 0, t.Rows(), t.Count());
    hs.SetAllowFallback(fallback);
    ASSERT_EQ(0, hs.SelectForDevice(kHw, true, kAnyBootrom));
    EXPECT_EQ(fallback ? 0x80000000u : 0x81000000u, hs.GetAllowedRangeStart());
  }
}

TEST(HardwareSpecificsSelection, SelectImageLeavesSelectedRowAndGivesLoadAddress) {
  LibraryTable t = TypicalTable();
  HardwareSpecifics hs(2, 0, t.Rows(), t.Count());
  ASSERT_EQ(0, hs.SelectForDevice(kHw, false, kAnyBootrom));
  const uint8_t* data = nullptr;
  uint32_t size = 0, load = 0, transport = 0;
  EXPECT_EQ(0, hs.SelectImage(2, &data, &size, &transport, &load));
  EXPECT_EQ(0x80000000u, load);
  EXPECT_EQ(2u, transport);
  // The pointer leads into the table's own image, so it is good only as long as the table is.
  EXPECT_EQ(t[1].image, data);
  EXPECT_EQ(0, hs.GetSelectedIndex());
  LoaderImageParser* image = nullptr;
  EXPECT_EQ(0, hs.GetSelectedImage(&data, &size, &load, &transport, &image));
  EXPECT_EQ(t[0].image, data);
  ASSERT_NE(nullptr, image);
  // SelectImage looked at the type 2 image in between. The parser must describe row 0 again here,
  // or it would report a secure image.
  EXPECT_TRUE(image->IsInsecureImage());
  // With a selection in place, a type that has no row gives 8; the 2 seen earlier means that no
  // selection exists.
  EXPECT_EQ(8, hs.SelectImage(10, &data, &size, &transport, &load));
}

TEST(HardwareSpecificsFeatures, MaskAndProtocolVersion) {
  LibraryTable t;
  // The last argument is a restriction mask, so a set bit switches a feature off: 5 is binary 101
  // and removes bits 1 and 4. The image's protocol version is 1.8.
  t.Add(kHw, kAnyBootrom, 2, 2, Image(2, 0x10000, 0x00010008), 0x80000000, 0x8000FFFF, 0xFFFFFFFF, 0xFFFFFFFF, 5);
  HardwareSpecifics hs(2, 0, t.Rows(), t.Count());
  ASSERT_EQ(0, hs.SelectForDevice(kHw, true, kAnyBootrom));
  // Bits 0x10, 0x100 and 0x200 are reached by version 1.8, while 0x400, 0x1000, 0x2000 and 0x10000
  // need more than it offers. Bit 0x20000 passes because mask 5 does not contain it.
  struct Case {
    uint32_t bit;
    bool supported;
  } cases[] = {
      {1, false},      {2, true},       {4, false},      {8, true},  // restriction mask 5
      {0x10, true},    {0x100, true},   {0x200, true},               // v = 1.8
      {0x400, false},  {0x1000, false}, {0x2000, false}, {0x10000, false},
      {0x20000, true},  // not version-gated: the mask decides
  };
  for (const Case& c : cases) EXPECT_EQ(c.supported, hs.SupportsFeature(c.bit)) << std::hex << c.bit;
}

TEST(HardwareSpecificsFeatures, AnswersDescribeTheSelectedImageOnly) {
  LibraryTable t;
  RamImageDesc tunnel;
  tunnel.imageType = 1;
  tunnel.flags = 1;
  t.Add(kHw, kAnyBootrom, 1, 2, Gzip(BuildRamImage(tunnel)));
  HardwareSpecifics hs(2, 0, t.Rows(), t.Count());
  ASSERT_EQ(0, hs.SelectForDevice(kHw, false, kAnyBootrom));
  EXPECT_TRUE(hs.HasCorvelTunnel());
  EXPECT_TRUE(hs.IsInsecureImage());
  // A later selection that finds nothing must not keep the earlier answers.
  EXPECT_EQ(8, hs.SelectForDevice(kOtherHw, false, kAnyBootrom));
  EXPECT_FALSE(hs.HasCorvelTunnel());
  EXPECT_FALSE(hs.IsInsecureImage());
}

TEST(HardwareSpecificsLibrary, RamRangeEndFollowsTheImageRamSize) {
  LibraryTable t;
  RamImageDesc old;
  old.formatVersion = 0x00010003;
  old.ramSize = 0x4000;
  t.Add(kHw, kAnyBootrom, 2, 2, Image(2, 0x20000), 0x80000000, 0x8000FFFF);
  t.Add(kOtherHw, kAnyBootrom, 2, 2, Gzip(BuildRamImage(old)), 0x80000000, 0x8000FFFF);
  HardwareSpecifics hs(2, 0, t.Rows(), t.Count());
  // The end is start plus RAM size minus one: 0x80000000 + 0x20000 - 1 = 0x8001FFFF. It is set
  // during construction, before any selection. By the same sum the second row would end at
  // 0x80003FFF, but its older format leaves the table value alone.
  EXPECT_EQ(0x8001FFFFu, t[0].ramEnd);
  EXPECT_EQ(0x8000FFFFu, t[1].ramEnd);  // format 1.3: the table's end stays
}

// An image whose inflated size is exactly `size` bytes.
std::vector<uint8_t> PlainOfSize(uint32_t size) {
  RamImageDesc desc;
  desc.bodySize = size - 184;
  return BuildRamImage(desc);
}

TEST(HardwareSpecificsLibrary, InflatesUpToExactlyTheWorkBuffer) {
  LibraryTable t;
  t.Add(kHw, kAnyBootrom, 2, 2, Gzip(PlainOfSize(kInflateBufferSize)));
  const std::vector<uint8_t> expected = PlainOfSize(kInflateBufferSize);
  HardwareSpecifics hs(2, 0, t.Rows(), t.Count());
  // This has to be an ASSERT: the compare below reads expected.size() bytes and would overrun a
  // shorter image.
  ASSERT_EQ(kInflateBufferSize, t[0].imageSize);
  EXPECT_EQ(0, std::memcmp(expected.data(), t[0].image, expected.size()));
}

TEST(HardwareSpecificsLibrary, RefusesImagesItCannotUnpack) {
  std::vector<uint8_t> corrupt = Gzip(PlainOfSize(4096));
  // A gzip stream ends with a 4-byte CRC-32 and a 4-byte length, so the sixth byte from the end
  // lies in the CRC. The compressed data stays intact and only the checksum disagrees.
  corrupt[corrupt.size() - 6] ^= 0x01;  // the gzip CRC-32 in the trailer
  std::vector<uint8_t> truncated = Gzip(PlainOfSize(4096));
  // Dropping four bytes removes the length word. The data and CRC are complete, yet an unfinished
  // trailer must still count as a failure.
  truncated.resize(truncated.size() - 4);
  const std::vector<uint8_t> cases[] = {Gzip(PlainOfSize(kInflateBufferSize + 4)), corrupt, truncated};
  for (const std::vector<uint8_t>& image : cases) {
    LibraryTable t;
    t.Add(kHw, kAnyBootrom, 2, 2, image);
    // A hand-written try block is used because the message and the word field of the exception are
    // checked as well. Reaching ADD_FAILURE means that nothing was thrown.
    try {
      HardwareSpecifics hs(2, 0, t.Rows(), t.Count());
      ADD_FAILURE() << "no exception";
    } catch (const CIncompatibleRamImageLib& e) {
      EXPECT_STREQ("RAMIMAGE_LIB_VERSION mismatch or decompression failure", e.what());
      EXPECT_EQ(0u, e.word);
    }
  }
}

TEST(HardwareSpecificsLibrary, OneByteOverTheBufferFails) {
  LibraryTable t;
  std::vector<uint8_t> plain = PlainOfSize(kInflateBufferSize);
  plain.push_back(0);
  t.Add(kHw, kAnyBootrom, 2, 2, Gzip(plain));
  EXPECT_THROW(HardwareSpecifics(2, 0, t.Rows(), t.Count()), CIncompatibleRamImageLib);
  // The same table has just failed in the constructor. It must fail again here, so a refused table
  // may not pass as already unpacked.
  EXPECT_FALSE(HardwareSpecifics::InflateLibrary(t.Rows(), t.Count()));
}

TEST(HardwareSpecificsLibrary, WrongVersionThrowsAndSetLibraryKeepsTheTableInUse) {
  LibraryTable t = TypicalTable();
  // The high half of the version must be 7 and the low half is free: 0x00080000 throws, while
  // 0x0007FFFF is accepted on the next line.
  EXPECT_THROW(HardwareSpecifics(2, 0, t.Rows(), t.Count(), 0x00080000), CIncompatibleRamImageLib);
  HardwareSpecifics hs(2, 0, t.Rows(), t.Count(), 0x0007FFFF);
  ASSERT_EQ(0, hs.SelectForDevice(kHw, true, kAnyBootrom));
  LibraryTable bad;
  std::vector<uint8_t> corrupt = Gzip(PlainOfSize(2048));
  corrupt[corrupt.size() - 6] ^= 0x01;
  bad.Add(kHw, kAnyBootrom, 2, 2, corrupt);
  // The version is judged before the content: the same corrupt table gives 92 with major 6 and 24
  // with major 7.
  EXPECT_EQ(92, hs.SetLibrary(bad.Rows(), bad.Count(), 0x00060000));
  EXPECT_EQ(24, hs.SetLibrary(bad.Rows(), bad.Count(), 0x00070000));
  EXPECT_EQ(24, hs.SetLibrary(nullptr, 3, 0x00070000));
  // A refused table is never used: the table, its row count and the
  // selection made over it stay.
  EXPECT_EQ(t.Rows(), hs.GetRows());
  EXPECT_EQ(t.Count(), hs.GetRowCount());
  EXPECT_TRUE(hs.HasSelectedImage());
  EXPECT_EQ(1, hs.GetSelectedIndex());
  const uint8_t* data = nullptr;
  uint32_t size = 0, load = 0, transport = 0;
  ASSERT_EQ(0, hs.GetSelectedImage(&data, &size, &load, &transport));
  EXPECT_EQ(t[1].image, data);
  EXPECT_EQ(0, hs.SelectForDevice(kHw, true, kAnyBootrom));
  EXPECT_EQ(1, hs.GetSelectedIndex());
  LibraryTable good;
  good.Add(kOtherHw, kAnyBootrom, 2, 2, Image(2, 0x8000));
  EXPECT_EQ(0, hs.SetLibrary(good.Rows(), good.Count(), 0x00070001));
  EXPECT_EQ(0x80007FFFu, good[0].ramEnd);
  // A successful swap drops the selection, since its row index belonged to the old table.
  // SelectForDevice has to run again before any image is requested.
  EXPECT_FALSE(hs.HasSelectedImage());
  EXPECT_EQ(0, hs.SelectForDevice(kOtherHw, true, kAnyBootrom));
}

TEST(HardwareSpecificsLibrary, SecondInstanceFindsTheTableUnpacked) {
  LibraryTable t = TypicalTable();
  HardwareSpecifics first(2, 0, t.Rows(), t.Count());
  const uint8_t* inflated = t[1].image;
  const uint32_t size = t[1].imageSize;
  HardwareSpecifics second(2, 0, t.Rows(), t.Count());
  // An unchanged pointer and size show that the second instance did not unpack again, so pointers
  // handed out through the first remain usable.
  EXPECT_EQ(inflated, t[1].image);
  EXPECT_EQ(size, t[1].imageSize);
  EXPECT_EQ(0, second.SelectForDevice(kHw, true, kAnyBootrom));
}

TEST(HardwareSpecificsLibrary, BuiltInPlaceholdersServeTheSimulatedModels) {
  // Without table arguments the object works on the built-in library, which later instances share.
  HardwareSpecifics hs(2, 0);
  EXPECT_EQ(0x0007u, GetRamImageLibraryVersion() >> 16);
  ASSERT_GT(hs.GetImageCount(), 0u);
  HardwareSpecifics again(0, 0);  // over the already unpacked table
  for (uint32_t hw : {0x7E000100u, 0x7E000200u, 0x7E001100u, 0x7E001200u, 0x7E002100u, 0x7E002200u}) {
    for (bool secure : {false, true}) {
      ASSERT_EQ(0, hs.SelectForDevice(hw, secure, kAnyBootrom)) << std::hex << hw;
      EXPECT_EQ(secure ? 2u : 1u, hs.GetSelectedImageType());
      EXPECT_EQ(!secure, hs.IsInsecureImage());
      // The family digit is the fourth hex digit from the right: 0x7E002100 gives 2 and 0x7E001100
      // gives 1.
      EXPECT_EQ(((hw >> 12) & 0xF) == 2, hs.HasCorvelTunnel());  // the eMMC families
      const uint8_t* data = nullptr;
      uint32_t size = 0, load = 0, transport = 0;
      LoaderImageParser* image = nullptr;
      ASSERT_EQ(0, hs.GetSelectedImage(&data, &size, &load, &transport, &image));
      EXPECT_EQ(0x80000000u, load);
      EXPECT_EQ(0u, size % 4);
      ASSERT_NE(nullptr, image);
      // The same end rule as for hand-made tables, checked from the parsed image: start plus RAM
      // size minus one.
      EXPECT_EQ(hs.GetAllowedRangeStart() + image->GetRAMSize() - 1, hs.GetAllowedRangeEnd());
      ASSERT_NE(nullptr, image->GetRamImageMetrics());
      // The table is there but holds no entries, so having a table and having a count above zero
      // are different answers.
      EXPECT_TRUE(image->GetRamImageMetrics()->HasHWVTable());
      EXPECT_EQ(0, image->GetRamImageMetrics()->GetHWVCount());
    }
  }
}

/// A parser that reads no RAM images and answers OS images as told.
class OSOnlyParser : public RamImageParser {
 public:
  bool osParses = true;
  bool declaresLoader = false;
  // Reset runs before the refusal so that answers from an image parsed earlier do not linger.
  ResultCode ParseRamImage(const uint8_t*, uint32_t) override {
    Reset();
    return 16;
  }
  ResultCode ParseOSImage(const uint8_t*, uint32_t, uint32_t* start, bool* declares) override {
    Reset();
    // On failure the two outputs are left untouched, so a caller may read them only after a 0.
    if (!osParses) return 24;
    *start = 0x01010000;
    *declares = declaresLoader;
    return 0;
  }
};

TEST(HardwareSpecificsSelection, OSFormatRule) {
  // Types 4 and 9 are refused with 126 unless the image declares itself a loader, while types 5
  // and 6 pass without that. The OS format flag is the reverse of the declaration and stays set
  // after a refusal.
  struct Case {
    uint32_t type;
    bool declaresLoader;
    ResultCode rc;
    bool osFormat;
  } cases[] = {
      {4, false, 126, true}, {9, false, 126, true},  // refused: must declare itself
      {4, true, 0, false},   {5, false, 0, true},   {6, false, 0, true},
  };
  for (const Case& c : cases) {
    LibraryTable t;
    // These bytes are no gzip stream, yet the constructor accepts the row, unlike the damaged type
    // 2 images above.
    t.Add(kHw, kAnyBootrom, c.type, 2, std::vector<uint8_t>(64, 0x11));
    HardwareSpecifics hs(2, c.type, t.Rows(), t.Count());
    std::unique_ptr<OSOnlyParser> parser(new OSOnlyParser);
    // The switch must be set before the move, which leaves the local pointer empty.
    parser->declaresLoader = c.declaresLoader;
    hs.SetImageParser(std::move(parser));
    EXPECT_EQ(c.rc, hs.SelectForDevice(kHw, true, kAnyBootrom)) << c.type;
    EXPECT_EQ(c.osFormat, hs.IsOSImage()) << c.type;
    if (c.rc == 0) {
      const uint8_t* data = nullptr;
      uint32_t size = 0, load = 0, transport = 0;
      EXPECT_EQ(0, hs.GetSelectedImage(&data, &size, &load, &transport));
      // The load address is the one the parser reported, not the start of the row's range.
      EXPECT_EQ(0x01010000u, load);
    }
  }
}

TEST(HardwareSpecificsSelection, RefusedSelectionBlocksLaterRequests) {
  LibraryTable t;
  t.Add(kHw, kAnyBootrom, 2, 2, Image(2));
  t.Add(kHw, kAnyBootrom, 4, 2, std::vector<uint8_t>(64, 0x11));
  HardwareSpecifics hs(2, 0, t.Rows(), t.Count());
  hs.SetImageParser(std::unique_ptr<LoaderImageParser>(new OSOnlyParser));
  // The built-in parser is replaced: the secure row no longer parses, but it
  // is still selected by the default order.
  ASSERT_EQ(0, hs.SelectForDevice(kHw, true, kAnyBootrom));
  const uint8_t* data = nullptr;
  uint32_t size = 0, load = 0, transport = 0;
  // The parser does not declare a loader, so type 4 is refused. Unlike a request for a missing
  // type, this also drops the selection, and the next call gets 2 until the device is selected
  // again.
  EXPECT_EQ(126, hs.SelectImage(4, &data, &size, &transport, &load));
  EXPECT_EQ(2, hs.SelectImage(2, &data, &size, &transport, &load));  // selection lost by the failure
  ASSERT_EQ(0, hs.SelectForDevice(kHw, true, kAnyBootrom));
  // The injected parser answers 16 for each RAM image, yet this returns 0: for type 2 a failed
  // parse does not block handing out the bytes.
  EXPECT_EQ(0, hs.SelectImage(2, &data, &size, &transport, &load));
}

TEST(HardwareSpecificsSelection, RamImageDeclaringItselfIsNotOSFormat) {
  LibraryTable t;
  RamImageDesc desc;
  desc.imageType = 4;
  // This is what lets the image declare itself. Type 4 would otherwise be refused with 126, as in
  // the OS format cases.
  desc.authType = 1;
  t.Add(kHw, kAnyBootrom, 4, 2, Gzip(BuildRamImage(desc)));
  HardwareSpecifics hs(2, 4, t.Rows(), t.Count());
  EXPECT_EQ(0, hs.SelectForDevice(kHw, true, kAnyBootrom));
  EXPECT_FALSE(hs.IsOSImage());
}

TEST(PrintDDRRegisters, NamesEachWordOfBothKinds) {
  // A record is one kind word followed by 26 values, 108 bytes in all. Value i is 0x100 + i, so a
  // printed number tells which word it came from: 0x111 is word 17.
  std::vector<uint8_t> record(4 + 26 * 4, 0);
  for (uint32_t i = 0; i < 27; ++i) {
    const uint32_t v = i == 0 ? 32 : 0x100 + i;
    for (int b = 0; b < 4; ++b) record[4 * i + b] = static_cast<uint8_t>(v >> (8 * b));
  }
  RecordingNotifier omap;
  PrintDDRRegisters(record.data(), static_cast<uint32_t>(record.size()), &omap);
  // Position 0 means that the output starts with the first register, with no heading before it.
  EXPECT_EQ(0u, omap.printed.find(" LISA_MAP_REG(DMM_BASE, 0): 0x101\n"));
  EXPECT_NE(std::string::npos, omap.printed.find(" EMIF1_BASE + EMIF_SDRAM_TIM_3_SHDW: 0x111\n"));
  EXPECT_NE(std::string::npos, omap.printed.find(" CONTROL_LPDDR2IO2_3: 0x119\n"));

  // Kind 32 fits in the low byte, so changing that byte is enough to make it kind 7. The 26 values
  // now split into 13 per channel: words 1 to 13 for CH0, up to 0x10D, and 14 to 26 for CH1, from
  // 0x10E.
  record[0] = 7;
  RecordingNotifier channels;
  PrintDDRRegisters(record.data(), static_cast<uint32_t>(record.size()), &channels);
  EXPECT_EQ(0u, channels.printed.find(" CH0 DDR_DRAM_TIMING_0: 0x101\n"));
  EXPECT_NE(std::string::npos, channels.printed.find(" CH0 DDR_DRAM_TIMING_7_ALT: 0x10D\n"));
  EXPECT_NE(std::string::npos, channels.printed.find(" CH1 DDR_DRAM_TIMING_0: 0x10E\n"));
  EXPECT_NE(std::string::npos, channels.printed.find(" CH1 DDR_DRAM_TIMING_7_ALT: 0x11A\n"));

  RecordingNotifier shortRecord;  // a record shorter than its kind stops at its end
  // Twelve bytes hold the kind word and two values, so exactly two lines are expected.
  PrintDDRRegisters(record.data(), 12, &shortRecord);
  EXPECT_EQ(" CH0 DDR_DRAM_TIMING_0: 0x101\n CH0 DDR_DRAM_TIMING_1: 0x102\n", shortRecord.printed);
}

}  // namespace
}  // namespace VTX_PXK
