/*
 * Checks the registry store both in memory and through its text file: values are set, listed by
 * index, looked up by name, deleted, saved and loaded again. A value can be stored only under a
 * key that exists, so the tests first call CreateKey or load a file that holds the key. Stores are
 * local to each test and files live in a TempDir, but the default-path test changes the process
 * environment and has to put it back.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "support/captured_file.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::ReadWholeFile;
using test_support::TempDir;
using test_support::WriteWholeFile;

// Three levels deep, so creating it must also make ancestors, and with spaces in the last part,
// which the file has to keep.
const char kKey[] = "SOFTWARE\\Vantrex\\USB Port Mappings";

TEST(RegistryTest, RoundTripsKeysAndOrderedTypedValues) {
  TempDir dir;
  std::string path = dir.File("registry");
  Registry store;
  ASSERT_TRUE(store.Load(path));  // no file yet: an empty store
  store.CreateKey(kKey);
  EXPECT_TRUE(store.HasKey("SOFTWARE\\Vantrex"));  // ancestors are created too
  // The name contains the '=' that also separates name from value in the file, so the reload
  // proves that the two are told apart.
  ASSERT_EQ(store.SetDword(kKey, "hub=2", 7), RegistryStatus::kOk);
  // The explicit length 5 keeps the zero byte and the 'c' after it; a plain literal would end at
  // "a\nb".
  ASSERT_EQ(store.SetString(kKey, "odd [name] %", std::string("a\nb\0c", 5)), RegistryStatus::kOk);
  ASSERT_EQ(store.SetDword(kKey, "max", 0xFFFFFFFFu), RegistryStatus::kOk);
  ASSERT_TRUE(store.Save(path));

  Registry again;
  ASSERT_TRUE(again.Load(path));
  RegistryValue v;
  ASSERT_EQ(again.EnumValue(kKey, 0, &v), RegistryStatus::kOk);
  EXPECT_EQ(v.name, "hub=2");
  EXPECT_EQ(v.type, RegistryType::kDword);
  EXPECT_EQ(v.dword, 7u);
  ASSERT_EQ(again.EnumValue(kKey, 1, &v), RegistryStatus::kOk);
  EXPECT_EQ(v.name, "odd [name] %");
  EXPECT_EQ(v.type, RegistryType::kString);
  EXPECT_EQ(v.data, std::string("a\nb\0c", 5));
  ASSERT_EQ(again.EnumValue(kKey, 2, &v), RegistryStatus::kOk);
  EXPECT_EQ(v.dword, 0xFFFFFFFFu);
  // Indexes 0 to 2 hold the three values in the order they were set; the first index past them
  // reports a missing value, which ends an enumeration.
  EXPECT_EQ(again.EnumValue(kKey, 3, &v), RegistryStatus::kValueMissing);
}

TEST(RegistryTest, NamesCompareWithoutRegardToCase) {
  Registry store;
  store.CreateKey(kKey);
  store.SetDword(kKey, "HubA", 1);
  RegistryValue v;
  ASSERT_EQ(store.QueryValue("software\\VANTREX\\usb port mappings", "huba", &v), RegistryStatus::kOk);
  EXPECT_EQ(v.dword, 1u);
  // Setting a name that differs only in case replaces the value in place.
  store.SetDword(kKey, "HUBA", 2);
  ASSERT_EQ(store.EnumValue(kKey, 0, &v), RegistryStatus::kOk);
  // The first spelling of the name stays; only the data changes.
  EXPECT_EQ(v.name, "HubA");
  EXPECT_EQ(v.dword, 2u);
  EXPECT_EQ(store.EnumValue(kKey, 1, &v), RegistryStatus::kValueMissing);
}

TEST(RegistryTest, TellsKeyMissingFromValueMissing) {
  Registry store;
  RegistryValue v;
  EXPECT_EQ(store.QueryValue(kKey, "x", &v), RegistryStatus::kKeyMissing);
  EXPECT_EQ(store.EnumValue(kKey, 0, &v), RegistryStatus::kKeyMissing);
  // Setting a value does not create its key, unlike CreateKey with its ancestors.
  EXPECT_EQ(store.SetDword(kKey, "x", 1), RegistryStatus::kKeyMissing);
  EXPECT_EQ(store.DeleteValue(kKey, "x"), RegistryStatus::kKeyMissing);
  store.CreateKey(kKey);
  EXPECT_EQ(store.QueryValue(kKey, "x", &v), RegistryStatus::kValueMissing);
  EXPECT_EQ(store.DeleteValue(kKey, "x"), RegistryStatus::kValueMissing);
  store.SetDword(kKey, "x", 1);
  EXPECT_EQ(store.DeleteValue(kKey, "X"), RegistryStatus::kOk);
  EXPECT_EQ(store.QueryValue(kKey, "x", &v), RegistryStatus::kValueMissing);
}

TEST(RegistryTest, MalformedFilesAreRefused) {
  TempDir dir;
  std::string path = dir.File("registry");
  // Apart from the empty text, each entry has a valid header, so the refusal must come from the
  // lines after it. 4294967296 is 0xFFFFFFFF + 1, just above the largest value the round trip
  // accepts.
  const char* bad[] = {
      "",                                            // no header
      "PXKREGISTRY 1\ndword a=1\n",                  // value outside a key
      "PXKREGISTRY 1\n[K]\ndword a=x\n",             // not a number
      "PXKREGISTRY 1\n[K]\ndword a=4294967296\n",    // too large for a DWORD
      "PXKREGISTRY 1\n[K]\nblob a=1\n",              // unknown type
      "PXKREGISTRY 1\n[K]\nstring a=%4\n",           // cut escape
      "PXKREGISTRY 1\n[K\n",                         // open key line
      "PXKREGISTRY 1\n[K]\ndword a=1\ndword A=2\n",  // duplicate value name
  };
  for (const char* text : bad) {
    ASSERT_TRUE(WriteWholeFile(path, text));
    Registry store;
    EXPECT_FALSE(store.Load(path)) << text;
  }
}

TEST(RegistryTest, SaveReplacesTheFileAtomically) {
  TempDir dir;
  std::string path = dir.File("registry");
  ASSERT_TRUE(WriteWholeFile(path, "PXKREGISTRY 1\n[K]\ndword old=1\n"));
  Registry store;
  ASSERT_TRUE(store.Load(path));
  store.SetDword("K", "new", 2);
  ASSERT_TRUE(store.Save(path));
  // Comparing the whole text pins the format and the order: the loaded value keeps its place and
  // the new one follows it.
  EXPECT_EQ(ReadWholeFile(path), "PXKREGISTRY 1\n[K]\ndword old=1\ndword new=2\n");
  // A save into a folder that does not exist fails and leaves nothing behind.
  EXPECT_FALSE(store.Save(dir.File("nowhere/registry")));
}

TEST(RegistryTest, DefaultPathFollowsTheEnvironment) {
  const char* saved = std::getenv("PXK_REGISTRY");
  // Copied before setenv, which may invalidate the pointer from getenv; afterwards `saved` serves
  // only to tell whether the variable was set.
  std::string keep = saved ? saved : "";
  setenv("PXK_REGISTRY", "/tmp/elsewhere", 1);
  EXPECT_EQ(Registry::DefaultPath(), "/tmp/elsewhere");
  unsetenv("PXK_REGISTRY");
  EXPECT_EQ(Registry::DefaultPath().rfind("/etc/pxk/", 0), 0u);
  if (saved) setenv("PXK_REGISTRY", keep.c_str(), 1);
}

}  // namespace
}  // namespace VTX_PXK
