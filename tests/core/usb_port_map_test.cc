/*
 * Checks reading and editing of the USB port map, which lives in a text store file named by
 * PXK_REGISTRY. Each hub address is a dword value name under the mappings key, with its port as
 * the number; the default port is a string under a subkey. The fixture points the variable at a
 * path in its own temporary directory, where no file exists until Prepare or CreatePortMappingKeys
 * writes one. Tests then call the port map functions and compare either their results or the whole
 * stored text.
 */
#include "core/usb_port_map.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/captured_file.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::ReadWholeFile;
using test_support::TempDir;
using test_support::WriteWholeFile;

/// Points PXK_REGISTRY at a prepared store file for one test.
class PortMapTest : public ::testing::Test {
 protected:
  PortMapTest() : path_(dir_.File("registry")) {
    const char* saved = std::getenv("PXK_REGISTRY");
    hadSaved_ = saved != nullptr;
    // The text is copied before setenv runs, since the pointer from getenv may not stay valid
    // after the variable changes.
    if (saved) saved_ = saved;
    setenv("PXK_REGISTRY", path_.c_str(), 1);
  }
  ~PortMapTest() override {
    if (hadSaved_)
      setenv("PXK_REGISTRY", saved_.c_str(), 1);
    else
      unsetenv("PXK_REGISTRY");
  }
  // Adds the header line that a well-formed store begins with; the malformed case writes its file
  // directly instead. A failed write leaves only this helper, not the calling test.
  void Prepare(const std::string& body) { ASSERT_TRUE(WriteWholeFile(path_, "PXKREGISTRY 1\n" + body)); }
  std::string Stored() { return ReadWholeFile(path_); }

  // Must stay declared before path_, which is built from it: members are initialised in
  // declaration order.
  TempDir dir_;
  std::string path_;
  std::string saved_;
  // Keeps a variable that was unset apart from one that was set but empty, so that the destructor
  // restores the right state.
  bool hadSaved_ = false;
};

// The order matters. Port 3 has three addresses to show that only the first two are returned, and
// the string "note" stands before hub-4 to cut the search by port short. The highest port, 4,
// decides the number a new hub gets.
const char kMappings[] =
    "[SOFTWARE\\Vantrex\\USB Port Mappings]\n"
    "dword hub-1-fs=1\n"
    "dword hub-3-fs=3\n"
    "dword hub-2=2\n"
    "dword hub-3-hs=3\n"
    "dword hub-3-third=3\n"
    "string note=not a port\n"
    "dword hub-4=4\n"
    "[SOFTWARE\\Vantrex\\USB Port Mappings\\Default Port]\n"
    "string Default Port=-u4%00\n";

TEST_F(PortMapTest, FindsTheFirstTwoHubAddressesOfAPort) {
  Prepare(kMappings);
  std::optional<std::string> first, second;
  FindHubAddressesForPort(3, &first, &second);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, "hub-3-fs");
  EXPECT_EQ(*second, "hub-3-hs");
  FindHubAddressesForPort(1, &first, &second);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "hub-1-fs");
  // This still held "hub-3-hs" from the call before, so a lookup has to clear outputs it does not
  // fill.
  EXPECT_FALSE(second);
  FindHubAddressesForPort(9, &first, &second);
  EXPECT_FALSE(first || second);
}

TEST_F(PortMapTest, AStringValueEndsTheEnumeration) {
  Prepare(kMappings);
  std::optional<std::string> first, second;
  FindHubAddressesForPort(4, &first, &second);  // hub-4 stands after "note"
  EXPECT_FALSE(first || second);
  EXPECT_EQ(GetPortForHub("hub-4"), 4);  // a direct lookup still finds it
}

// The wide forms must find the same entries as the narrow ones, and the default port loses its
// stored zero byte here too.
TEST_F(PortMapTest, WideFormsConvertTheNames) {
  Prepare(kMappings);
  std::optional<std::wstring> first, second;
  FindHubAddressesForPortWide(3, &first, &second);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, L"hub-3-fs");
  EXPECT_EQ(*second, L"hub-3-hs");
  std::optional<std::wstring> port = GetDefaultPortWide();
  ASSERT_TRUE(port);
  EXPECT_EQ(*port, L"-u4");
}

TEST_F(PortMapTest, MissingStoreOrKeyGivesNothing) {
  std::optional<std::string> first, second;
  FindHubAddressesForPort(1, &first, &second);  // no store file at all
  EXPECT_FALSE(first || second);
  EXPECT_FALSE(GetDefaultPort());
  EXPECT_EQ(GetPortForHub("hub"), -2);
  // The store now exists but lacks the mappings key, which gives the same answers as having no
  // store.
  Prepare("[SOFTWARE\\Vantrex]\n");
  FindHubAddressesForPort(1, &first, &second);
  EXPECT_FALSE(first || second);
  EXPECT_EQ(GetPortForHub("hub"), -2);
  EXPECT_FALSE(GetDefaultPort());
}

TEST_F(PortMapTest, EmptyMappingsKeyGivesNoAddress) {
  Prepare("[SOFTWARE\\Vantrex\\USB Port Mappings]\n");
  std::optional<std::string> first, second;
  // Port 0 is tried as well: with no values to walk, not even a zero may count as a match.
  for (int port : {0, 1, 2}) {
    FindHubAddressesForPort(port, &first, &second);
    EXPECT_FALSE(first || second) << port;
  }
}

// The negative results tell the causes apart: -1 for a null name, -2 when the mappings key cannot
// be reached, and -3 when the key is there but holds no dword of that name.
TEST_F(PortMapTest, PortForHub) {
  Prepare(kMappings);
  EXPECT_EQ(GetPortForHub(nullptr), -1);
  EXPECT_EQ(GetPortForHub("hub-2"), 2);
  EXPECT_EQ(GetPortForHub("HUB-2"), 2);  // names compare without regard to case
  EXPECT_EQ(GetPortForHub("absent"), -3);
  EXPECT_EQ(GetPortForHub("note"), -3);  // not a DWORD
}

TEST_F(PortMapTest, DefaultPort) {
  struct Case {
    const char* body;
    const char* expected;  // null: none
  } cases[] = {
      {"string Default Port=-u4%00\n", "-u4"},
      {"string DEFAULT PORT=/U7\n", "/U7"},         // no terminating zero stored
      {"string Default Port=-u5%00junk\n", "-u5"},  // ends at the first zero byte
      {"string Default Port=\n", nullptr},          // empty
      {"dword Default Port=4\n", nullptr},          // not a string
      {"string Other=-u4\n", nullptr},              // value missing
  };
  for (const Case& c : cases) {
    Prepare(std::string("[SOFTWARE\\Vantrex\\USB Port Mappings\\Default Port]\n") + c.body);
    std::optional<std::string> port = GetDefaultPort();
    if (c.expected) {
      ASSERT_TRUE(port) << c.body;
      EXPECT_EQ(*port, c.expected);
    } else {
      EXPECT_FALSE(port) << c.body;
    }
  }
  // One 1025-character value is refused as a whole rather than cut to fit.
  Prepare("[SOFTWARE\\Vantrex\\USB Port Mappings\\Default Port]\nstring Default Port=" + std::string(1025, 'x') + "\n");
  EXPECT_FALSE(GetDefaultPort());  // longer than the value buffer
}

// Runs the life of a map in order: the keys must exist before a mapping or default port can be
// written. Both addresses of one hub share a port, and numbering starts at 1 in an empty map.
TEST_F(PortMapTest, MaintenanceBuildsAMapFromNothing) {
  ASSERT_TRUE(CreatePortMappingKeys());
  uint32_t port = 0;
  ASSERT_TRUE(AddPortMapping("hub-a-fs", "hub-a-hs", &port));
  EXPECT_EQ(port, 1u);
  ASSERT_TRUE(AddPortMapping("hub-b", nullptr, &port));
  EXPECT_EQ(port, 2u);
  ASSERT_TRUE(SetDefaultPort("-u2"));
  // Comparing the whole file also pins down that the parent keys are created and that the default
  // port is stored with a terminating zero.
  EXPECT_EQ(Stored(),
            "PXKREGISTRY 1\n"
            "[SOFTWARE]\n"
            "[SOFTWARE\\Vantrex]\n"
            "[SOFTWARE\\Vantrex\\USB Port Mappings]\n"
            "dword hub-a-fs=1\n"
            "dword hub-a-hs=1\n"
            "dword hub-b=2\n"
            "[SOFTWARE\\Vantrex\\USB Port Mappings\\Default Port]\n"
            "string Default Port=-u2%00\n");
  std::optional<std::string> first, second;
  FindHubAddressesForPort(1, &first, &second);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*second, "hub-a-hs");
  ASSERT_TRUE(GetDefaultPort());
  EXPECT_EQ(*GetDefaultPort(), "-u2");

  ASSERT_TRUE(DeleteDefaultPort());
  EXPECT_FALSE(GetDefaultPort());
  EXPECT_FALSE(DeleteDefaultPort());  // already gone
  EXPECT_TRUE(DeletePortMapping("hub-a-fs", "hub-a-hs"));
  EXPECT_EQ(GetPortForHub("hub-a-fs"), -3);
  // Both names are tried even if one fails, so false does not mean that nothing was deleted: hub-b
  // is gone afterwards.
  EXPECT_FALSE(DeletePortMapping("hub-b", "absent"));  // one of two failed
  EXPECT_EQ(GetPortForHub("hub-b"), -3);
}

TEST_F(PortMapTest, AddingAnAlreadyMappedAddressFailsAndChangesNothing) {
  Prepare(kMappings);
  std::string before = Stored();
  uint32_t port = 99;
  // One mapped address is enough to refuse the pair, and the check comes before any write, so
  // new-hub is not stored and port keeps its 99.
  EXPECT_FALSE(AddPortMapping("new-hub", "hub-2", &port));
  EXPECT_FALSE(AddPortMapping("hub-4", nullptr, &port));
  EXPECT_EQ(port, 99u);
  EXPECT_EQ(Stored(), before);
  // A new address takes the highest port in use plus one.
  ASSERT_TRUE(AddPortMapping("new-hub", nullptr, &port));
  // The highest port is that of hub-4, which stands after the string "note"; unlike the search by
  // port, this scan does not end there.
  EXPECT_EQ(port, 5u);
}

// Hub addresses compare exactly, case included: one that differs only in
// case is not mapped yet. The store finds its value under either spelling,
// so the write replaces the old mapping.
TEST_F(PortMapTest, AnAddressDifferingOnlyInCaseIsAddedOverTheOldMapping) {
  Prepare(kMappings);
  uint32_t port = 0;
  ASSERT_TRUE(AddPortMapping("HUB-2", nullptr, &port));
  EXPECT_EQ(port, 5u);
  EXPECT_EQ(GetPortForHub("hub-2"), 5);
  // The highest port is now 5, so both names get 6. That overwrites hub-1-fs, the only address of
  // port 1, and the search below finds nothing.
  ASSERT_TRUE(AddPortMapping("another-hub", "HUB-1-FS", &port));
  EXPECT_EQ(port, 6u);
  EXPECT_EQ(GetPortForHub("another-hub"), 6);
  EXPECT_EQ(GetPortForHub("hub-1-fs"), 6);
  std::optional<std::string> first, second;
  FindHubAddressesForPort(1, &first, &second);
  EXPECT_FALSE(first);
}

// Writes do not create a missing key, and the failed calls leave the file as it was;
// CreatePortMappingKeys has to come first.
TEST_F(PortMapTest, WritesNeedTheirKeys) {
  Prepare("[SOFTWARE\\Vantrex]\n");
  uint32_t port = 0;
  EXPECT_FALSE(AddPortMapping("hub", nullptr, &port));
  EXPECT_FALSE(SetDefaultPort("-u1"));
  EXPECT_FALSE(DeleteDefaultPort());
  EXPECT_EQ(Stored(), "PXKREGISTRY 1\n[SOFTWARE\\Vantrex]\n");
}

// A store that cannot be parsed reads like a missing key (-2), but creating keys must fail instead
// of starting a new file over its contents.
TEST_F(PortMapTest, MalformedStoreIsNeverOverwritten) {
  ASSERT_TRUE(WriteWholeFile(path_, "garbage\n"));
  EXPECT_FALSE(CreatePortMappingKeys());
  EXPECT_EQ(GetPortForHub("hub"), -2);
  EXPECT_EQ(Stored(), "garbage\n");
}

}  // namespace
}  // namespace VTX_PXK
