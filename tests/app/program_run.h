#pragma once
// Runs a built program in a directory with a clean environment, standard
// input from /dev/null and its output captured (black-box tests).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "captured_file.h"

extern char** environ;

namespace VTX_PXK {
namespace testing {

struct ProgramOutput {
  std::string out;
  int exitCode = -1;
};

/// Starts `program` as RunProgramIn does and returns its process id; its
/// output goes to dir/.stdout.
inline pid_t StartProgramIn(const TempDir& dir, const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& extraEnv) {
  const std::string outPath = dir.File(".stdout");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("PXK_REGISTRY=", 0) == 0 || entry.rfind("PXK_SIM_DEVICES=", 0) == 0) continue;
    env.push_back(entry);
  }
  env.push_back("PXK_REGISTRY=" + dir.File("registry"));
  for (const std::string& e : extraEnv) env.push_back(e);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || chdir(dir.path().c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

/// Waits for a program StartProgramIn started.
inline ProgramOutput FinishProgram(const TempDir& dir, pid_t pid) {
  const std::string outPath = dir.File(".stdout");
  ProgramOutput result;
  int status = 0;
  waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = ReadWholeFile(outPath);
  return result;
}

inline ProgramOutput RunProgramIn(const TempDir& dir, const std::string& program,
                                  const std::vector<std::string>& args, const std::vector<std::string>& extraEnv) {
  return FinishProgram(dir, StartProgramIn(dir, program, args, extraEnv));
}

}  // namespace testing
}  // namespace VTX_PXK
