#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "sim/device_file.h"
#include "sim_test_support.h"

namespace VTX_PXK {
namespace {

using namespace simtest;

/// Runs pxk-sim with `args`; returns its exit code and output.
int RunTool(const std::string& args, std::string* output) {
  std::string command = std::string(PXK_BINARY_DIR) + "/sim/pxk-sim " + args + " 2>&1";
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  output->clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) output->append(buf, n);
  int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PxkSimTool, ListsItsProfiles) {
  std::string out;
  ASSERT_EQ(0, RunTool("profiles", &out));
  for (const char* name : {"nor ", "nor-password", "nor-secure", "nand ", "nand-secure", "emmc ", "emmc-secure"})
    EXPECT_NE(std::string::npos, out.find(name)) << name;
}

TEST(PxkSimTool, CreatesAndShowsDevices) {
  TempDir dir;
  std::string path = dir.File("nand.pxksim");
  std::string out;
  ASSERT_EQ(0, RunTool("create " + path + " nand --serial 7 --fault 'drop n=3'", &out)) << out;
  EXPECT_EQ(1, RunTool("create " + path + " nand", &out)) << "an existing file is kept";
  EXPECT_NE(std::string::npos, out.find("--force"));
  ASSERT_EQ(0, RunTool("show " + path + " --history", &out)) << out;
  sim::SimDeviceFile d;
  std::string error;
  ASSERT_TRUE(d.Load(path, &error)) << error;
  EXPECT_NE(std::string::npos, out.find("GUID:          " + d.guid));
  EXPECT_NE(std::string::npos, out.find("Hardware ID:   0x7E00"));
  EXPECT_NE(std::string::npos, out.find("Flash:         nand"));
  EXPECT_NE(std::string::npos, out.find("Fault:         drop n=3"));
  EXPECT_NE(std::string::npos, out.find("created from profile nand"));
  EXPECT_NE(std::string::npos, out.find("Flash in use:  0 bytes"));

  // Flash contents written by a device show up in the dump.
  const uint8_t bytes[4] = {0x12, 0x34, 0x56, 0x78};
  d.contents.Write(0x800, bytes, 4);
  ASSERT_TRUE(d.Save(path, true, &error)) << error;
  ASSERT_EQ(0, RunTool("show " + path + " --flash", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("0x00000800-0x00000803 (4 bytes)"));
  ASSERT_EQ(0, RunTool("show " + path + " --flash 0x800 16", &out)) << out;
  EXPECT_NE(std::string::npos, out.find("00000800  12 34 56 78 FF"));
}

TEST(PxkSimTool, PasswordProfilesNeedAPasswordAndKeepOnlyItsDigest) {
  TempDir dir;
  std::string path = dir.File("locked.pxksim");
  std::string out;
  EXPECT_NE(0, RunTool("create " + path + " nor-password", &out));
  EXPECT_NE(std::string::npos, out.find("needs a password"));
  ASSERT_EQ(0, RunTool("create " + path + " nor-password --password hunter2", &out)) << out;
  std::string file;
  ASSERT_TRUE(sim::ReadWholeFile(path, &file));
  EXPECT_EQ(std::string::npos, file.find("hunter2"));
  sim::SimDeviceFile d;
  std::string error;
  ASSERT_TRUE(d.Load(path, &error));
  EXPECT_EQ(Sha1Of("hunter2"), d.passwordDigest);
  ASSERT_EQ(0, RunTool("show " + path, &out));
  EXPECT_NE(std::string::npos, out.find("Password:      set, 10 tries left"));
}

TEST(PxkSimTool, EditsFaultsAndRefusesBadOnes) {
  TempDir dir;
  std::string path = dir.File("d.pxksim");
  std::string out;
  ASSERT_EQ(0, RunTool("create " + path + " emmc-secure", &out)) << out;
  ASSERT_EQ(0, RunTool("fault " + path + " 'nak cmd=0xF00A status=0x8000000A'", &out)) << out;
  EXPECT_NE(0, RunTool("fault " + path + " 'melt'", &out));
  ASSERT_EQ(0, RunTool("show " + path, &out));
  EXPECT_NE(std::string::npos, out.find("Fault:         nak cmd=0xF00A status=0x8000000A"));
  EXPECT_NE(std::string::npos, out.find("Security:      enabled"));
  ASSERT_EQ(0, RunTool("clear-faults " + path, &out));
  ASSERT_EQ(0, RunTool("show " + path, &out));
  EXPECT_EQ(std::string::npos, out.find("Fault:"));
  EXPECT_EQ(2, RunTool("frobnicate", &out));
  EXPECT_NE(0, RunTool("create " + dir.File("x") + " toaster", &out));
  EXPECT_NE(std::string::npos, out.find("unknown profile"));
}

TEST(PxkSimTool, ShowsWhatTheRamLoaderKeeps) {
  TempDir dir;
  std::string path = dir.File("nand.pxksim");
  std::string logFile = dir.File("debug.log");
  std::string out;
  ASSERT_EQ(0, RunTool("create " + path + " nand", &out)) << out;
  FILE* f = fopen(logFile.c_str(), "wb");
  ASSERT_TRUE(f);
  fputs("boot failed at 0x1234\n", f);
  fclose(f);
  ASSERT_EQ(0, RunTool("debug-log " + path + " " + logFile, &out)) << out;
  ASSERT_EQ(0, RunTool("add-ump " + path + " maps 216 219 4096", &out)) << out;
  ASSERT_EQ(0, RunTool("set " + path + " loader.his_mode 0x2", &out)) << out;
  EXPECT_EQ(2, RunTool("set " + path + " his_mode 2", &out)) << "only loader values";
  sim::SimDeviceFile d;
  std::string error;
  ASSERT_TRUE(d.Load(path, &error)) << error;
  EXPECT_EQ("0x2", d.loader["his_mode"]);
  EXPECT_EQ(22u, d.debugLog.size());
  std::string entries = std::string("693F7E00:3.10.0.15:LI") + '\0' + "693F7E10:3.10.0.15:DONE:LI--0" + '\0';
  d.actionLog.assign(entries.begin(), entries.end());
  ASSERT_TRUE(d.Save(path, false, &error)) << error;

  ASSERT_EQ(0, RunTool("show " + path, &out)) << out;
  EXPECT_NE(std::string::npos, out.find("Action log:    " + std::to_string(entries.size()) + " bytes, 2 entries"));
  EXPECT_NE(std::string::npos, out.find("  693F7E00:3.10.0.15:LI\n  693F7E10:3.10.0.15:DONE:LI--0\n"));
  EXPECT_NE(std::string::npos, out.find("Debug log:     22 bytes (handed over at the next handshake)"));
  EXPECT_NE(std::string::npos, out.find("UMP partition: maps             blocks 216-219, offset 0, 4096 bytes"));
  EXPECT_NE(std::string::npos, out.find("Loader:        his_mode = 0x2"));
  EXPECT_NE(std::string::npos, out.find("(sim_nand_insecure.bin.gz)")) << "the loaders it accepts";
  ASSERT_EQ(0, RunTool("set " + path + " loader.his_mode -", &out)) << out;
  ASSERT_EQ(0, RunTool("show " + path + " --debug-log", &out)) << out;
  EXPECT_EQ(std::string::npos, out.find("his_mode"));
  EXPECT_NE(std::string::npos, out.find("boot failed at 0"));
}

}  // namespace
}  // namespace VTX_PXK
