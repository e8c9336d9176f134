/*
 * Checks which bytes the TESK parser accepts, what it reports for them and what state a refusal
 * leaves behind. A fixture builds a container and notes where its parts lie; the tests then patch
 * or cut the bytes at those offsets, open them and compare result code, messages and loaded state.
 * The first tests run over a file, a memory block and a stream alike, later ones mostly over
 * memory. The header validator, the run lookup and the in-memory stream buffer are also called
 * directly, and the last test can write its containers out as fuzzing seeds.
 */
#include "images/tesk_file_image.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>

#include "core/byte_view.h"
#include "fixtures/metrics_fixtures.h"
#include "fixtures/tesk_fixtures.h"
#include "images/in_memory_stream_buf.h"
#include "support/recording_notifier.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using fixtures::BuildTesk;
using fixtures::TeskDesc;
using fixtures::TeskLayout;
using test_support::OpenDescriptors;
using test_support::TempDir;
using test_support::WriteFileBytes;
typedef std::vector<uint8_t> Bytes;

// Stores the value low byte first: 0x00030000 becomes 00 00 03 00. It overwrites four existing
// bytes and does not grow the vector, so the offset has to lie at least four bytes before the end.
void Put32(Bytes* b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A fragment is enough, so the tests need not repeat numbers or wording that vary with the input.
bool HasMessage(const RecordingNotifier& r, const std::string& part) {
  for (const auto& m : r.leveled)
    if (m.text.find(part) != std::string::npos) return true;
  return false;
}

/// The three ways a container is opened, all over the same bytes.
enum class Via { kFile, kMemory, kStream };

struct Opened {
  ResultCode rc;
  RecordingNotifier rec;
};

// Runs every test below once per source, since the same bytes have to give the same record however
// they arrive.
class TeskOpenTest : public ::testing::TestWithParam<Via> {
 protected:
  ResultCode Open(const Bytes& bytes, TESKFileImage* image, RecordingNotifier* rec) {
    // The copy lives as long as the fixture, so an image opened over memory keeps valid bytes
    // behind it after this function returns.
    held_ = bytes;
    switch (GetParam()) {
      case Via::kFile:
        WriteFileBytes(dir_.File("c.tesk"), held_);
        return image->OpenFile(dir_.File("c.tesk").c_str(), rec);
      case Via::kMemory:
        return image->OpenMemory(held_.data(), held_.size(), rec);
      case Via::kStream:
        // The stream is a member for the same reason: it outlives the call that opens the image.
        stream_.str(std::string(held_.begin(), held_.end()));
        return image->OpenStream(stream_, rec);
    }
    // No listed source reaches this line; it gives the function a value on every path.
    return -1;
  }
  TempDir dir_;
  Bytes held_;
  std::istringstream stream_;
};

TEST_P(TeskOpenTest, HybridContainerYieldsItsRecordFlagsMetricsAndTrailer) {
  TeskLayout lay;
  const TeskDesc desc = fixtures::HybridTeskDesc(0x4101, 0x4101);
  const Bytes bytes = BuildTesk(desc, &lay);
  TESKFileImage image;
  RecordingNotifier rec;
  ASSERT_EQ(Open(bytes, &image, &rec), 0);
  EXPECT_TRUE(image.IsLoaded());
  // Two of the three sources have no path, so the name is null there.
  EXPECT_EQ(image.GetFileName() != nullptr, GetParam() == Via::kFile);
  EXPECT_EQ(image.GetPayloadOffset(), 0u);
  // The payload ends where the trailer begins; the signature bytes are not part of it.
  EXPECT_EQ(image.GetPayloadSize(), lay.payloadEnd);
  EXPECT_EQ(image.GetHeadersLength(), lay.headersLength);
  EXPECT_EQ(image.GetRegionCount(), 4u);  // the empty file-system run does not count
  EXPECT_EQ(image.GetHeaderVersion(), 0x00020000u);
  EXPECT_FALSE(image.IsVersion1());
  EXPECT_TRUE(image.ContainsIFS());
  EXPECT_TRUE(image.ContainsOS());
  EXPECT_TRUE(image.ContainsRadio());
  EXPECT_TRUE(image.ContainsUserFileSystem());
  // The metrics are handed out as a block of 464 bytes, compared here with the ones the fixture
  // put in.
  EXPECT_EQ(memcmp(image.GetOSMetrics(), desc.osMetrics.data(), 464), 0);

  const TESKRecord& r = image.GetRecord();
  ASSERT_EQ(r.v2Chunks.size(), 3u);
  EXPECT_EQ(r.v2Chunks[2].type, 11u);
  ASSERT_EQ(r.v2Chunks[2].mappings.size(), 2u);
  EXPECT_EQ(r.v2Chunks[2].mappings[1].id, 0x4101u);
  ASSERT_EQ(r.v2Chunks[2].mappings[1].entries.size(), 1u);  // stride 8
  EXPECT_EQ(r.v2Chunks[2].mappings[1].entries[0].maximum, 9);
  ASSERT_EQ(r.v2Chunks[0].mappings[0].entries.size(), 2u);
  EXPECT_EQ(r.v2Chunks[0].mappings[0].entries[1].classId, 7);
  EXPECT_EQ(r.v2Chunks[0].mappings[0].entries[1].minimum, 1);
  ASSERT_EQ(r.v1Chunks.size(), 1u);
  EXPECT_EQ(r.v1Chunks[0].partNumber, 2u);

  // The trailer handed to the device is the file's tail, and its signatures
  // cover everything before their own trailer.
  EXPECT_TRUE(image.HasSignatureTrailer());
  uint16_t length = 0;
  const uint8_t* trailer = image.GetSignatureTrailer(&length);
  ASSERT_NE(trailer, nullptr);
  // The trailer takes up everything after the payload. Its length is reported in 16 bits, which is
  // enough for the upper limit of 8192 bytes tested below.
  ASSERT_EQ(length, bytes.size() - lay.payloadEnd);
  EXPECT_EQ(memcmp(trailer, bytes.data() + lay.payloadEnd, length), 0);
  const size_t block = lay.signatureBlockOffset;
  // The first signature starts at the block and covers all bytes before it. The second starts 188
  // bytes later and covers the first one too, so they have to be made in this order.
  EXPECT_TRUE(fixtures::TeskVerifyEc(bytes.data() + block, bytes.data(), block, true));
  EXPECT_TRUE(fixtures::TeskVerifyEc(bytes.data() + block + 188, bytes.data(), block + 188, false));
  // Opening from memory or from a stream records a deprecation notice and opening by path does
  // not. The comparison fails if the notice is missing or if it is misplaced.
  EXPECT_EQ(HasMessage(rec, "deprecated"), GetParam() != Via::kFile);
}

TEST_P(TeskOpenTest, LegacyContainerKeepsFlagsClearAndMetricsZero) {
  TeskDesc desc = fixtures::LegacyTeskDesc();
  desc.zeroHeadersLength = true;  // the computed version-1 length serves
  TeskLayout lay;
  const Bytes bytes = BuildTesk(desc, &lay);
  TESKFileImage image;
  RecordingNotifier rec;
  ASSERT_EQ(Open(bytes, &image, &rec), 0);
  EXPECT_TRUE(image.IsVersion1());
  // 32 bytes of main header, then a chunk of 40 bytes with three runs of 8 and a chunk of 40 with
  // one run, 144 in all.
  EXPECT_EQ(image.GetHeadersLength(), 32u + 40 + 3 * 8 + 40 + 8);
  EXPECT_EQ(image.GetPayloadSize(), lay.payloadEnd);
  // Four runs are stored and three count as regions, because an empty run is left out.
  EXPECT_EQ(image.GetRegionCount(), 3u);
  EXPECT_FALSE(image.ContainsIFS() || image.ContainsOS() || image.ContainsRadio() || image.ContainsUserFileSystem());
  // A container without metrics still returns a readable block, filled with zeros, and not a null
  // pointer.
  EXPECT_EQ(Bytes(image.GetOSMetrics(), image.GetOSMetrics() + 464), Bytes(464, 0));
  EXPECT_TRUE(image.HasSignatureTrailer());
}

INSTANTIATE_TEST_SUITE_P(AllSources, TeskOpenTest, ::testing::Values(Via::kFile, Via::kMemory, Via::kStream));

// A caller that does not care about messages gets a local recorder, so the notifier code runs in
// those tests too.
ResultCode ParseMemory(const Bytes& bytes, TESKFileImage* image, RecordingNotifier* rec = nullptr) {
  RecordingNotifier local;
  return image->OpenMemory(bytes.data(), bytes.size(), rec ? rec : &local);
}

TEST(TeskFileImageTest, ContainerInsideALargerFile) {
  TempDir dir;
  TeskLayout lay;
  const Bytes tesk = BuildTesk(fixtures::HybridTeskDesc(), &lay);
  Bytes file(1000 + tesk.size() + 300, 0xAB);
  std::copy(tesk.begin(), tesk.end(), file.begin() + 1000);
  // Cuts the 300 extra bytes off again, so the container ends the file and the length can be left
  // at zero.
  file.resize(1000 + tesk.size());
  WriteFileBytes(dir.File("big"), file);
  TESKFileImage image;
  EXPECT_EQ(image.OpenFile(dir.File("big").c_str(), nullptr, 1000, 0), 0);
  EXPECT_EQ(image.GetPayloadOffset(), 1000u);
  EXPECT_TRUE(image.HasSignatureTrailer());
  // With bytes behind it the length must be given.
  file.resize(1000 + tesk.size() + 300, 0xCD);
  WriteFileBytes(dir.File("big"), file);
  // The given length shuts out the 300 bytes behind the container, so its own signature block is
  // the tail again.
  EXPECT_EQ(image.OpenFile(dir.File("big").c_str(), nullptr, 1000, tesk.size()), 0);
  // With a length of zero the foreign bytes count as trailer. The last 560 bytes are then no
  // signature block, which gives 132.
  EXPECT_EQ(image.OpenFile(dir.File("big").c_str(), nullptr, 1000, 0), 132);  // 300 foreign bytes end it
  // The image had been loaded successfully just before; the failed open takes that back.
  EXPECT_FALSE(image.IsLoaded());
}

// The total trailer is the prefix plus 560 for a block. Below 560 bytes it is accepted as
// unsigned, from 560 on it must end in a block, and above 8192 it is refused. So 7632 plus 560
// passes and 7633 plus 560 does not.
TEST(TeskFileImageTest, TrailerLengthsAndSignatureBlocks) {
  struct Case {
    const char* name;
    size_t prefix;
    bool block;
    // Switching a signature off leaves a block that is well formed but does not count as signed.
    // The container loads and no trailer is handed out.
    bool sign512;
    bool sign256;
    ResultCode rc;
    bool isSigned;
  } cases[] = {
      {"no trailer", 0, false, true, true, 0, false},
      {"one byte", 1, false, true, true, 0, false},
      {"559 bytes", 559, false, true, true, 0, false},
      {"560 bytes but no block", 560, false, true, true, 132, false},
      {"8193 bytes", 8193 - 560, true, true, true, 132, false},
      {"8192 bytes", 8192 - 560, true, true, true, 0, true},
      {"SHA-512 all 0xFF", 0, true, false, true, 0, false},
      {"SHA-256 all 0xFF", 0, true, true, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TeskDesc desc = fixtures::HybridTeskDesc();
    desc.trailerPrefix.assign(c.prefix, 0x5A);
    desc.signatureBlock = c.block;
    desc.signEc512 = c.sign512;
    desc.signEc256 = c.sign256;
    TESKFileImage image;
    RecordingNotifier rec;
    EXPECT_EQ(ParseMemory(BuildTesk(desc), &image, &rec), c.rc);
    EXPECT_EQ(image.HasSignatureTrailer(), c.isSigned);
    uint16_t length = 1;
    EXPECT_EQ(image.GetSignatureTrailer(&length) != nullptr, c.isSigned);
    // The size message is expected only for the case above the limit; the other refusal has a
    // fitting size but no block.
    if (c.prefix + (c.block ? 560 : 0) > 8192) {
      EXPECT_TRUE(HasMessage(rec, "Max Size: 8192"));
    }
  }
}

TEST(TeskFileImageTest, BadSignatureBlockFieldsGive132) {
  TeskLayout lay;
  const Bytes good = BuildTesk(fixtures::HybridTeskDesc(), &lay);
  // The block has two parts, the second starting at 188. Offsets 36 and 184 lie in the first, and
  // 224 and 372 are the same two places in the second, so both parts are checked alike.
  for (size_t field : {size_t(184), size_t(36), size_t(372), size_t(224)}) {
    SCOPED_TRACE(field);
    Bytes bytes = good;
    // One flipped bit is enough. These fields have to match exactly, and a mismatch refuses the
    // container instead of treating it as unsigned.
    bytes[lay.signatureBlockOffset + field] ^= 1;
    TESKFileImage image;
    EXPECT_EQ(ParseMemory(bytes, &image), 132);
    EXPECT_FALSE(image.IsLoaded());
    EXPECT_FALSE(image.HasSignatureTrailer());
  }
}

// Damages one place per case. The codes sort the faults: 128 for broken structure, 129 for an
// unsupported version and 19 for bytes that end too early.
TEST(TeskFileImageTest, StructuralFaults) {
  TeskLayout lay;
  const Bytes good = BuildTesk(fixtures::HybridTeskDesc(), &lay);
  struct Case {
    const char* name;
    // Works on a fresh copy of the good container, so the cases do not influence one another.
    std::function<void(Bytes*)> patch;
    ResultCode rc;
    // Null where the case pins the code and not the text.
    const char* message;
  } cases[] = {
      {"main magic", [](Bytes* b) { (*b)[0] ^= 1; }, 128, nullptr},
      {"main version 2", [](Bytes* b) { Put32(b, 8, 2); }, 129,
       "TESK MH version unsupported. Expected at most: 0x00000001. Found: 0x00000002"},
      {"v2 offset one past the headers", [&](Bytes* b) { Put32(b, 16, lay.v2Offset - 1); }, 128,
       "point to an offset past the header data area"},
      {"v2 main magic", [&](Bytes* b) { (*b)[lay.v2Offset] ^= 1; }, 128, "TESK V2 MH magic value is incorrect"},
      {"v2 main major 3", [&](Bytes* b) { Put32(b, lay.v2Offset + 8, 0x00030000); }, 129,
       "TESK V2 MH version MAJOR value is unsupported. Expected: 2 Found: 3"},
      {"v2 chunk magic", [&](Bytes* b) { (*b)[lay.v2ChunkOffsets[1]] ^= 1; }, 128,
       "TESK V2 CH magic value is incorrect"},
      {"v2 chunk major 3", [&](Bytes* b) { Put32(b, lay.v2ChunkOffsets[2] + 4, 0x00030001); }, 129,
       "TESK V2 CH version MAJOR value is unsupported"},
      {"run record magic", [&](Bytes* b) { (*b)[lay.runOffsets[2][0]] ^= 1; }, 128,
       "TESK V2 RR magic value is incorrect"},
      {"v1 chunk magic (validation only)", [&](Bytes* b) { (*b)[lay.v1ChunkOffsets[0]] ^= 1; }, 128,
       "TESK validate failed. Returned: -1"},
      {"one byte short", [&](Bytes* b) { b->resize(lay.payloadEnd - 1); }, 128,
       "TESK: total size of data payload mismatch"},
      {"truncated main header", [](Bytes* b) { b->resize(31); }, 19, "Failed to read main TESK header"},
      {"forged run count", [&](Bytes* b) { Put32(b, lay.v2ChunkOffsets[0] + 20, 0xFFFFFFFF); }, 128,
       "more records than the header area holds"},
      {"forged entry count", [&](Bytes* b) { Put32(b, lay.mappingOffsets[0][0] + 8, 0x40000000); }, 128,
       "more records than the header area holds"},
      {"forged mapping count behind a forged headers length",
       [&](Bytes* b) {
         // Makes the header area look about one gigabyte large, so the small real size of the
         // headers is not what stops the count.
         Put32(b, 16, 0x3F000000);
         // Even in that area the count cannot fit: 0x10000000 mappings of at least 12 bytes each
         // need 0xC0000000 bytes, more than 0x3F000000.
         Put32(b, lay.v2ChunkOffsets[0] + 28, 0x10000000);
         // A length of zero would keep a walk from moving on, so it would not run out of the area
         // by itself. The count has to be refused up front.
         Put32(b, lay.mappingOffsets[0][0], 0);  // every mapping at the same place
       },
       128, "more records than the header area holds"},
      {"forged headers length", [](Bytes* b) { Put32(b, 16, 0xFFFFFFF0); }, 19, "Failed to read header for validation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = good;
    c.patch(&bytes);
    TESKFileImage image;
    RecordingNotifier rec;
    EXPECT_EQ(ParseMemory(bytes, &image, &rec), c.rc);
    EXPECT_FALSE(image.IsLoaded());
    // A refused container offers no regions, whatever part of it had been read.
    EXPECT_EQ(image.GetRegionCount(), 0u);
    if (c.message) {
      EXPECT_TRUE(HasMessage(rec, c.message));
    }
  }
}

TEST(TeskFileImageTest, V2OffsetAtTheHeadersEndPassesTheOffsetCheck) {
  TeskLayout lay;
  Bytes bytes = BuildTesk(fixtures::HybridTeskDesc(), &lay);
  // The counterpart to the table's case with the headers ending one byte earlier: here the version
  // 2 offset equals the headers length, which is still allowed.
  Put32(&bytes, 16, lay.v2Offset);
  TESKFileImage image;
  RecordingNotifier rec;
  // The result is ignored because the shortened headers may fail for another reason. What counts
  // is that the offset message stays away.
  ParseMemory(bytes, &image, &rec);
  EXPECT_FALSE(HasMessage(rec, "past the header data area"));
}

TEST(TeskFileImageTest, FailedValidationKeepsTheRecordAndBeatsAGoodSignature) {
  TeskLayout lay;
  Bytes bytes = BuildTesk(fixtures::HybridTeskDesc(), &lay);
  // The version 2 part reads without trouble, and the damaged version 1 chunk is found by the
  // validation that follows. The record is therefore complete although the open fails.
  bytes[lay.v1ChunkOffsets[0]] ^= 1;
  TESKFileImage image;
  EXPECT_EQ(ParseMemory(bytes, &image), 128);
  EXPECT_EQ(image.GetRecord().v2Chunks.size(), 3u);
  EXPECT_EQ(image.GetPayloadSize(), lay.payloadEnd);
  // The flipped byte lies within the signed range, so this flag tells that a well-formed block is
  // present, not that its signatures match the bytes.
  EXPECT_TRUE(image.HasSignatureTrailer());  // the block itself was good
  EXPECT_FALSE(image.IsLoaded());
}

TEST(TeskFileImageTest, MetricsComeOnlyFromAChunkOfTypeExactly8) {
  TeskDesc desc = fixtures::HybridTeskDesc();
  // The low bits still say 8 and the chunk counts as OS content. With 0x80 set, though, it gives
  // neither the IFS flag nor the metrics.
  desc.v2Chunks[0].type = 0x88;
  TESKFileImage image;
  ASSERT_EQ(ParseMemory(BuildTesk(desc), &image), 0);
  EXPECT_FALSE(image.ContainsIFS());
  EXPECT_TRUE(image.ContainsOS());
  EXPECT_EQ(image.GetOSMetrics()[0], 0);

  // A later chunk of type 8 after an empty one: the metrics sit in its first
  // non-empty run, whose data follows the earlier chunks' data.
  desc = fixtures::HybridTeskDesc();
  // Moves the type 8 chunk to the end, so finding its data means adding up the data sizes of the
  // chunks before it.
  std::swap(desc.v2Chunks[0], desc.v2Chunks[2]);
  desc.v2Chunks[2].runs.insert(desc.v2Chunks[2].runs.begin(), {7, 0});
  TESKFileImage later;
  ASSERT_EQ(ParseMemory(BuildTesk(desc), &later), 0);
  EXPECT_TRUE(later.ContainsIFS());
  EXPECT_EQ(memcmp(later.GetOSMetrics(), desc.osMetrics.data(), 464), 0);
}

// The 0x80 bit makes no difference in these cases: 0x85 marks the file system just as 5 does, and
// 0x8B marks the radio. Types 1 and 6 set no flag.
TEST(TeskFileImageTest, ChunkTypesSetTheirContentFlags) {
  struct Case {
    uint32_t type;
    bool ifs, os, radio, fs;
  } cases[] = {{5, 0, 0, 0, 1},  {0x85, 0, 0, 0, 1}, {7, 0, 1, 0, 0}, {9, 0, 1, 0, 0},
               {12, 0, 0, 1, 0}, {0x8B, 0, 0, 1, 0}, {1, 0, 0, 0, 0}, {6, 0, 0, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    TeskDesc desc;
    desc.withV2 = true;
    fixtures::TeskChunk chunk;
    chunk.type = c.type;
    chunk.runs = {{0, 1}};
    desc.v2Chunks = {chunk, chunk};
    // The second chunk would mark the file system if its run held blocks. In the rows for other
    // types it shows that the type alone does not set a flag.
    desc.v2Chunks[1].type = 5;
    desc.v2Chunks[1].runs = {{9, 0}};  // an empty run marks nothing
    TESKFileImage image;
    ASSERT_EQ(ParseMemory(BuildTesk(desc), &image), 0);
    EXPECT_EQ(image.ContainsIFS(), c.ifs);
    EXPECT_EQ(image.ContainsOS(), c.os);
    EXPECT_EQ(image.ContainsRadio(), c.radio);
    EXPECT_EQ(image.ContainsUserFileSystem(), c.fs);
  }
}

TEST(TeskFileImageTest, EveryTruncationIsHandled) {
  TeskLayout lay;
  const Bytes good = BuildTesk(fixtures::HybridTeskDesc(), &lay);
  // Tries every length up to 8 bytes past the payload, where the headers and run data are parsed,
  // and then moves in steps of 37 through the trailer to save time.
  for (size_t cut = 0; cut < good.size(); cut += (cut < lay.payloadEnd + 8 ? 1 : 37)) {
    // For a cut of zero the vector is empty and its pointer may be null, so the parser has to cope
    // with that as well.
    const Bytes bytes(good.begin(), good.begin() + cut);
    TESKFileImage image;
    const ResultCode rc = image.OpenMemory(bytes.data(), bytes.size(), nullptr);
    // Loaded and a zero result have to go together at every length.
    EXPECT_EQ(image.IsLoaded(), rc == 0) << cut;
    // Past the payload both outcomes are possible: a short rest counts as an unsigned trailer, and
    // a longer one without a complete block is refused.
    if (cut < lay.payloadEnd) {
      EXPECT_NE(rc, 0) << cut;
    }
  }
}

TEST(TeskFileImageTest, FailedReloadClearsLoaded) {
  const Bytes good = BuildTesk(fixtures::HybridTeskDesc());
  TESKFileImage image;
  ASSERT_EQ(ParseMemory(good, &image), 0);
  // 40 bytes hold the 32-byte main header and little more, so the failure comes after parsing has
  // started. No state from the first open may remain.
  const Bytes bad(good.begin(), good.begin() + 40);
  EXPECT_NE(ParseMemory(bad, &image), 0);
  EXPECT_FALSE(image.IsLoaded());
  EXPECT_EQ(image.GetRegionCount(), 0u);
  EXPECT_FALSE(image.HasSignatureTrailer());
}

TEST(TeskFileImageTest, OpenFileLeavesNoFileOpen) {
  TempDir dir;
  const Bytes good = BuildTesk(fixtures::HybridTeskDesc());
  WriteFileBytes(dir.File("good"), good);
  WriteFileBytes(dir.File("bad"), Bytes(good.begin(), good.begin() + 100));
  // Counted before the first open, so a descriptor left behind by a success, a parse failure or a
  // missing path shows up at the end.
  const int before = OpenDescriptors();
  TESKFileImage image;
  RecordingNotifier rec;
  EXPECT_EQ(image.OpenFile(dir.File("good").c_str(), &rec), 0);
  EXPECT_NE(image.OpenFile(dir.File("bad").c_str(), &rec), 0);
  EXPECT_EQ(image.OpenFile(dir.File("missing").c_str(), &rec), 17);
  EXPECT_TRUE(HasMessage(rec, "Can't open file. Path or filename are probably incorrect."));
  EXPECT_EQ(image.OpenFile(nullptr, &rec), 17);
  EXPECT_EQ(OpenDescriptors(), before);
}

// The result has three meanings: a positive number is the length of the headers, 0 means too few
// bytes to judge, and -1 means the headers are bad.
TEST(TeskFileImageTest, ValidateHeadersCases) {
  TeskLayout lay;
  const Bytes hybrid = BuildTesk(fixtures::HybridTeskDesc(), &lay);
  // Holds the headers alone, without payload, which is all the validator needs.
  const Bytes area(hybrid.begin(), hybrid.begin() + lay.headersLength);
  uint32_t version = 0;
  EXPECT_EQ(ValidateHeaders(nullptr, 10, &version), -1);
  EXPECT_EQ(ValidateHeaders(area.data(), 31, &version), 0);
  EXPECT_EQ(ValidateHeaders(area.data(), 32 + 47, &version), 0);  // too short for one chunk
  EXPECT_GT(ValidateHeaders(area.data(), area.size(), &version), 0);
  EXPECT_EQ(version, 0x00020000u);

  Bytes legacy = BuildTesk(fixtures::LegacyTeskDesc(), &lay);
  // A chunk needs 44 + 16 per run bytes ahead of it to be judged, so an area
  // that ends right after the last run record is "too short" (0), not bad.
  EXPECT_EQ(ValidateHeaders(legacy.data(), lay.headersLength, &version), 0);
  // The last chunk has one run and needs 44 plus 16, or 60 bytes, where it really takes 40 plus 8,
  // or 48. The 12 bytes of difference are just enough to have it judged.
  legacy.resize(lay.headersLength + 12);
  // The result is the real end of the headers and does not include the 12 bytes behind them.
  EXPECT_EQ(ValidateHeaders(legacy.data(), legacy.size(), &version), int64_t(lay.headersLength));
  EXPECT_EQ(version, 1u);
  Bytes swapped = legacy;
  Put32(&swapped, lay.v1ChunkOffsets[1], 0x71736574);  // "tesq" the other way round
  EXPECT_EQ(ValidateHeaders(swapped.data(), swapped.size(), &version), int64_t(lay.headersLength));
  Bytes v2chunk = legacy;
  // Raises the chunk's version to 2, which is judged as bad and not as too short.
  Put32(&v2chunk, lay.v1ChunkOffsets[0] + 8, 2);
  EXPECT_EQ(ValidateHeaders(v2chunk.data(), v2chunk.size(), &version), -1);
  Bytes badMain = legacy;
  Put32(&badMain, 8, 2);
  EXPECT_EQ(ValidateHeaders(badMain.data(), badMain.size(), &version), -1);

  // A run record reached past the area.
  Bytes runOut = area;
  TeskLayout hl;
  // Builds the hybrid once more for its offsets, because the legacy build above has overwritten
  // the first layout.
  BuildTesk(fixtures::HybridTeskDesc(), &hl);
  Put32(&runOut, hl.v2ChunkOffsets[2] + 16, 0x10000);
  EXPECT_EQ(ValidateHeaders(runOut.data(), runOut.size(), &version), -1);
  Bytes mapOut = area;
  Put32(&mapOut, hl.mappingOffsets[2][0], 0x10000);  // first mapping's length skips the second past the end
  EXPECT_EQ(ValidateHeaders(mapOut.data(), mapOut.size(), &version), -1);
}

TEST(TeskFileImageTest, FindV1RunRecordCountsRunsAcrossChunks) {
  TeskLayout lay;
  Bytes bytes = BuildTesk(fixtures::LegacyTeskDesc(), &lay);
  std::vector<uint8_t> out;
  // Indexes run on across chunks and include empty runs. The first chunk has runs 0 to 2, so 3 is
  // the first run of the second chunk.
  ASSERT_EQ(TESKFileImage::FindV1RunRecord(bytes.data(), lay.headersLength, 3, &out), 0);
  // The result is a 40-byte chunk header followed by the one 8-byte run asked for, whose block and
  // count lie at 40 and 44.
  ASSERT_EQ(out.size(), 48u);
  ByteView v(out.data(), out.size());
  EXPECT_EQ(v.U32(12), 1u);    // run count
  EXPECT_EQ(v.U32(16), 256u);  // second chunk's block size
  EXPECT_EQ(v.U32(40), 100u);
  EXPECT_EQ(v.U32(44), 4u);
  ASSERT_EQ(TESKFileImage::FindV1RunRecord(bytes.data(), lay.headersLength, 2, &out), 0);
  EXPECT_EQ(ByteView(out.data(), out.size()).U32(40), 8u);
  // The two chunks hold four runs together, so index 4 is one too many.
  EXPECT_EQ(TESKFileImage::FindV1RunRecord(bytes.data(), lay.headersLength, 4, &out), -1);
  // 60 bytes leave 28 after the main header, less than the 40 a chunk header takes.
  EXPECT_EQ(TESKFileImage::FindV1RunRecord(bytes.data(), 60, 0, &out), -1);  // chunk cut off
}

TEST(InMemoryStreamBufTest, SeeksInsideTheBlockOnly) {
  const char data[] = "0123456789";
  // The length leaves out the terminating zero of the literal, so the end lies at 10.
  InMemoryStreamBuf buf(data, 10);
  std::istream in(&buf);
  in.seekg(0, std::ios_base::end);
  EXPECT_EQ(in.tellg(), std::streampos(10));
  in.seekg(4);
  EXPECT_EQ(in.get(), '4');
  // Reading the '4' moved the position to 5, and two steps back lead to the '3'.
  in.seekg(-2, std::ios_base::cur);
  EXPECT_EQ(in.get(), '3');
  // Position 10, the end itself, was allowed above; 11 is the first one outside.
  in.seekg(11);
  EXPECT_TRUE(in.fail());
  // Without this the failure from the last seek would remain, and the next check would pass
  // whatever the seek did.
  in.clear();
  in.seekg(-1, std::ios_base::beg);
  EXPECT_TRUE(in.fail());
}

}  // namespace
}  // namespace VTX_PXK

namespace VTX_PXK {
namespace {

// Writes the seed corpus of fuzz/fuzz_tesk when PXK_WRITE_TESK_SEEDS names
// a directory; otherwise it only checks that every seed parses.
TEST(TeskSeedCorpus, SeedsParse) {
  std::vector<std::pair<std::string, Bytes>> seeds;
  seeds.push_back({"hybrid_signed", BuildTesk(fixtures::HybridTeskDesc())});
  TeskDesc legacy = fixtures::LegacyTeskDesc();
  legacy.zeroHeadersLength = true;
  seeds.push_back({"legacy_signed", BuildTesk(legacy)});
  // Changes the same description again, so the zero headers length set above also applies to this
  // seed.
  legacy.signatureBlock = false;
  // 17 bytes are too few for a signature block, so the container parses as unsigned.
  legacy.trailerPrefix.assign(17, 0x33);
  seeds.push_back({"legacy_short_trailer", BuildTesk(legacy)});
  TeskDesc withMct = fixtures::HybridTeskDesc();
  withMct.signatureBlock = false;
  // Puts a config table where the trailer goes. Without a signature block it has to stay under 560
  // bytes, or the container would be refused with 132.
  withMct.trailerPrefix = fixtures::BuildMct({fixtures::MctWords(57, {0, 0, 0, 100, 199}, 8, 0x40),
                                              fixtures::MctWords(57, {0, 0, 0, 200, 299}, 5, 0),
                                              fixtures::MctWords(52, {50, 59}), fixtures::MctWords(27, {60, 99})});
  seeds.push_back({"hybrid_with_mct", BuildTesk(withMct)});
  TeskDesc type88 = fixtures::HybridTeskDesc();
  type88.v2Chunks[0].type = 0x88;
  // Combines two variants in one seed: a first chunk that yields no metrics, and a block that does
  // not count as signed.
  type88.signEc512 = false;
  seeds.push_back({"hybrid_type88_unsigned", BuildTesk(type88)});
  // Null when the variable is not set, and then nothing is written.
  const char* dir = getenv("PXK_WRITE_TESK_SEEDS");
  for (const auto& seed : seeds) {
    SCOPED_TRACE(seed.first);
    TESKFileImage image;
    EXPECT_EQ(image.OpenMemory(seed.second.data(), seed.second.size(), nullptr), 0);
    // The seed's name becomes the file name. The check above is not fatal, so a seed that fails to
    // parse is reported and still written.
    if (dir) WriteFileBytes(std::string(dir) + "/" + seed.first, seed.second);
  }
}

}  // namespace
}  // namespace VTX_PXK
