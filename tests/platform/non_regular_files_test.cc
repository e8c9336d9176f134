// Names that are no regular files (FIFOs, devices, directories) given as
// input or as the registry: refused before anything is read, so nothing
// blocks and nothing grows without end.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "platform/input_file.h"
#include "platform/registry.h"
#include "support/captured_file.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::TempDir;
using test_support::WriteWholeFile;

TEST(InputFileTest, OpensRegularFilesAndRefusesEverythingElse) {
  TempDir dir;
  const std::string file = dir.File("plain");
  ASSERT_TRUE(WriteWholeFile(file, "abc"));
  FILE* f = OpenInputFile(file.c_str());
  ASSERT_NE(f, nullptr);
  uint64_t size = 0;
  EXPECT_TRUE(IsRegularStream(f, &size));
  EXPECT_EQ(size, 3u);
  char buffer[4] = {};
  EXPECT_EQ(fread(buffer, 1, sizeof(buffer), f), 3u);  // reads block again after the open
  fclose(f);

  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // No writer: a plain open would wait here for ever.
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir.path(), dir.File("missing")})
    EXPECT_EQ(OpenInputFile(path.c_str()), nullptr) << path;
  EXPECT_EQ(OpenInputFile(nullptr), nullptr);
}

TEST(RegistrySpecialFileTest, FifoDeviceAndOversizeAreNoStoreAfterAWarning) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir.File("big");
  ASSERT_TRUE(WriteWholeFile(big, "PXKREGISTRY 1\n"));
  ASSERT_EQ(truncate(big.c_str(), 17 << 20), 0);  // past the limit, sparse
  for (const std::string& path : {fifo, std::string("/dev/zero"), dir.path(), big}) {
    Registry store;
    std::string warning;
    EXPECT_FALSE(store.Load(path, &warning)) << path;
    EXPECT_NE(warning.find(path), std::string::npos) << warning;
    EXPECT_FALSE(store.HasKey("SOFTWARE"));
  }
  // A store that does not exist is still an empty one, without a warning.
  Registry none;
  std::string warning;
  EXPECT_TRUE(none.Load(dir.File("missing"), &warning));
  EXPECT_TRUE(warning.empty());
}

// Many values in one key: the duplicate check must not compare each value
// with every earlier one. 300000 values parse in well under the test's
// time-out this way; the quadratic scan took minutes.
TEST(RegistrySpecialFileTest, ManyValuesParseAndDuplicatesAreStillFound) {
  std::string text = "PXKREGISTRY 1\n[SOFTWARE]\n";
  const int count = 300000;
  for (int i = 0; i < count; ++i) text += "dword Hub" + std::to_string(i) + "=" + std::to_string(i % 9) + "\n";
  Registry store;
  ASSERT_TRUE(store.Parse(text));
  RegistryValue v;
  ASSERT_EQ(store.EnumValue("SOFTWARE", count - 1, &v), RegistryStatus::kOk);
  EXPECT_EQ(v.name, "Hub" + std::to_string(count - 1));
  // Names compare without case, in values and in keys.
  EXPECT_FALSE(store.Parse(text + "dword hub17=1\n"));
  EXPECT_FALSE(store.Parse(text + "[software]\n"));
  EXPECT_TRUE(store.Parse(text + "[OTHER]\ndword hub17=1\n"));  // another key may reuse the name
}

}  // namespace
}  // namespace VTX_PXK
