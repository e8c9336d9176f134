// Black-box runs of pxk-sample: its command line and the file it writes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "captured_file.h"
#include "temp_dir.h"

namespace VTX_PXK {
namespace {

using pxktest::ReadWholeFile;
using test_support::TempDir;

/// Runs pxk-sample in `dir` with `args`; exit code, standard output and error.
int RunSample(const TempDir& dir, const std::string& args, std::string* out, std::string* err) {
  const std::string errPath = dir.File(".stderr");
  const std::string command = "cd '" + dir.path() + "' && '" + PXK_SAMPLE_EXE + "' " + args + " 2>" + errPath;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  out->clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out->append(buf, n);
  const int status = pclose(p);
  *err = ReadWholeFile(errPath);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PxkSampleTool, HelpAndUnknownOptionsWriteNoFile) {
  TempDir dir;
  std::string out, err;
  for (const char* help : {"--help", "-h"}) {
    EXPECT_EQ(0, RunSample(dir, help, &out, &err)) << help;
    EXPECT_NE(std::string::npos, out.find("usage: pxk-sample")) << out;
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
  EXPECT_EQ(ReadWholeFile(dir.File("sample.hwv")).rfind("# sample NOR board\nHARDWARE_VERSION_INFORMATION\n", 0), 0u);
  ASSERT_EQ(0, RunSample(dir, "-- -dash.hwv", &out, &err)) << err;
  EXPECT_EQ(ReadWholeFile(dir.File("-dash.hwv")), ReadWholeFile(dir.File("sample.hwv")));
}

}  // namespace
}  // namespace VTX_PXK
