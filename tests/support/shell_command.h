#pragma once
// Runs a command line through the shell and captures its standard output.
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace VTX_PXK {
namespace test_support {

/// Runs `command` with /bin/sh; its standard output in `*out`. Its exit
/// code, or -1 when it did not end normally or could not start.
inline int RunShellCommand(const std::string& command, std::string* out) {
  FILE* p = popen(command.c_str(), "r");
  if (!p) return -1;
  out->clear();
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out->append(buf, n);
  const int status = pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace test_support
}  // namespace VTX_PXK
