// Black-box runs of pxk-sample: its command line and the file it writes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "core/result_code.h"
#include "images/plant_file_image.h"
#include "support/captured_file.h"
#include "support/shell_command.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace {

using test_support::ReadWholeFile;
using test_support::TempDir;

/// Runs pxk-sample in `dir` with `args`; exit code, standard output and error.
int RunSample(const TempDir& dir, const std::string& args, std::string* out, std::string* err) {
  // Standard error goes to a file in the test's own folder, which each run overwrites, so `err`
  // holds the text of the latest run only.
  const std::string errPath = dir.File(".stderr");
  // The shell enters `dir` first, so relative output names land there. `args` is left unquoted for
  // the shell to split: "a.hwv b.hwv" becomes two arguments and "" none.
  const std::string command = "cd '" + dir.path() + "' && '" + PXK_SAMPLE_EXE + "' " + args + " 2>" + errPath;
  const int code = test_support::RunShellCommand(command, out);
  *err = ReadWholeFile(errPath);
  return code;
}

// Asked-for help ends with 0 and prints on standard output; a usage mistake ends with 2, its text
// on standard error and standard output empty.
TEST(PxkSampleTool, HelpAndUnknownOptionsWriteNoFile) {
  TempDir dir;
  std::string out, err;
  for (const char* help : {"--help", "-h"}) {
    EXPECT_EQ(0, RunSample(dir, help, &out, &err)) << help;
    EXPECT_NE(std::string::npos, out.find("usage: pxk-sample")) << out;
    // An option mistaken for the output name would leave a file called "--help" or "-h".
    EXPECT_EQ(access(dir.File(help).c_str(), F_OK), -1) << "no file named " << help;
  }
  struct Case {
    const char* args;
    const char* text;
  };
  for (const Case& c : {Case{"--frobnicate out.hwv", "unknown option --frobnicate"}, Case{"-x", "unknown option -x"},
                        Case{"", "usage: pxk-sample"}, Case{"a.hwv b.hwv", "usage: pxk-sample"}}) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(2, RunSample(dir, c.args, &out, &err));
    EXPECT_NE(std::string::npos, err.find(c.text)) << err;
    EXPECT_TRUE(out.empty());
  }
  EXPECT_EQ(access(dir.File("out.hwv").c_str(), F_OK), -1);
  EXPECT_EQ(access(dir.File("a.hwv").c_str(), F_OK), -1);
}

TEST(PxkSampleTool, WritesTheSampleFileEvenUnderANameWithADash) {
  TempDir dir;
  std::string out, err;
  ASSERT_EQ(0, RunSample(dir, "sample.hwv", &out, &err)) << err;
  // `rfind` from position 0 can match only at the very start, so a result of 0 means the file
  // begins with these two lines.
  EXPECT_EQ(ReadWholeFile(dir.File("sample.hwv")).rfind("# sample NOR board\nHARDWARE_VERSION_INFORMATION\n", 0), 0u);
  // "--" ends the options, so the name after it may start with a dash.
  ASSERT_EQ(0, RunSample(dir, "-- -dash.hwv", &out, &err)) << err;
  EXPECT_EQ(ReadWholeFile(dir.File("-dash.hwv")), ReadWholeFile(dir.File("sample.hwv")));
}

TEST(PxkSampleTool, AnUnknownProfileIsRefusedWithTheListOfProfiles) {
  TempDir dir;
  std::string out, err;
  EXPECT_EQ(2, RunSample(dir, "--plant x.sfi floppy", &out, &err));
  EXPECT_NE(std::string::npos, err.find("unknown profile 'floppy'; the profiles: nor nor-fs128")) << err;
  EXPECT_NE(std::string::npos, err.find("corvel-type8")) << err;
  for (const char* args : {"--plant x.sfi emmc --ump", "--plant x.sfi nor --dsp", "--plant x.sfi nor nand"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(2, RunSample(dir, args, &out, &err));
  }
  // All four refused commands name the same x.sfi, so one check after them covers each.
  EXPECT_EQ(access(dir.File("x.sfi").c_str(), F_OK), -1);
}

// --fs-size makes the file system hold that many bytes: whole sectors of the
// profile's, the blank ones left as holes where the erased byte is 0 (eMMC),
// and the image parses to that file system.
TEST(PxkSampleTool, AFileSystemSizeGivesThatManyBytesWithBlankSectorsAsHoles) {
  TempDir dir;
  std::string out, err;
  constexpr uint64_t kFsBytes = 64ull << 20;
  ASSERT_EQ(0, RunSample(dir, "--plant big.sfi emmc --fs-size 0x4000000", &out, &err)) << err;
  const std::string path = dir.File("big.sfi");
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_GT(static_cast<uint64_t>(st.st_size), kFsBytes);
  // Everything in the image besides the file system must take less than 64 KiB.
  EXPECT_LT(static_cast<uint64_t>(st.st_size), kFsBytes + 0x10000);
  // `st_blocks` counts units of 512 bytes, so this is the space really allocated: under 4 MiB for
  // a file longer than 64 MiB.
  EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 4ull << 20) << "the blank sectors are holes";
  PlantFileImage plant;
  ASSERT_EQ(plant.LoadImageFileQuiet(path.c_str(), 0, 0), kSuccess);
  ASSERT_TRUE(plant.HasFileSystem());
  // 0x4000000 / 0x80000 gives 128 sectors.
  EXPECT_EQ(plant.GetFileSystemImage().GetSectorCount(), kFsBytes / 0x80000);
  EXPECT_EQ(plant.GetFileSystemImage().GetSectorSize(), 0x80000u);
  EXPECT_EQ(plant.GetFileSystemImage().GetSize(), kFsBytes);
  EXPECT_TRUE(plant.GetOSImage().IsValid());
  // A NOR image's blank is 0xFF: written out, of the size asked for.
  ASSERT_EQ(0, RunSample(dir, "--plant nor.sfi nor --fs-size 0x100000", &out, &err)) << err;
  PlantFileImage nor;
  ASSERT_EQ(nor.LoadImageFileQuiet(dir.File("nor.sfi").c_str(), 0, 0), kSuccess);
  // 0x100000 bytes in 16 sectors makes each 0x10000 bytes, the NOR profile's sector size.
  EXPECT_EQ(nor.GetFileSystemImage().GetSectorCount(), 16u);
  // In turn: one byte more than 128 whole sectors, no bytes at all, 4 GiB (one more than 32 bits
  // can hold), and text that is no number.
  for (const char* size : {"0x4000001", "0", "0x100000000", "many"}) {
    SCOPED_TRACE(size);
    EXPECT_EQ(2, RunSample(dir, std::string("--plant bad.sfi emmc --fs-size ") + size, &out, &err));
    EXPECT_NE(std::string::npos, err.find("--fs-size")) << err;
    EXPECT_EQ(access(dir.File("bad.sfi").c_str(), F_OK), -1);
  }
}

}  // namespace
}  // namespace VTX_PXK
