#pragma once
// Runs a built program in a directory with a clean environment, standard
// input from /dev/null and its output captured (black-box tests), and the
// fixture of the tests that run pxk against device files pxk-sim makes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/device_file.h"
#include "support/captured_file.h"
#include "support/temp_dir.h"

namespace VTX_PXK {
namespace test_support {

struct ProgramOutput {
  /// What the program printed, without the device events' lines (see
  /// SplitDeviceEvents).
  std::string out;
  /// The lines the device-manager service's attach and detach callbacks
  /// printed, in order.
  std::string events;
  std::string err;         // empty unless ProgramOptions::errApart
  int exitCode = -1;       // -1: ended by a signal
  long maxResidentKb = 0;  // peak resident memory of the program
};

/// How StartProgramIn runs a program, beyond its arguments.
struct ProgramOptions {
  /// Standard error to dir/.stderr (ProgramOutput::err) instead of mixed
  /// into the output.
  bool errApart = false;
  /// Runs in the child, after the redirections, just before the program
  /// starts (limits, alarms); it may _exit on failure.
  std::function<void()> setUp;
};

/// Starts `program` as RunProgramIn does and returns its process id; its
/// output goes to dir/.stdout. `extraEnv` is added to the environment and
/// replaces inherited variables of its names; a PXK_REGISTRY= entry there
/// replaces the default registry in the directory.
inline pid_t StartProgramIn(const test_support::TempDir& dir, const std::string& program,
                            const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                            const ProgramOptions& options = ProgramOptions()) {
  const std::string outPath = dir.File(".stdout"), errPath = dir.File(".stderr");
  // An inherited variable that `extraEnv` sets again is left out: the
  // program would read the first of two entries of one name.
  auto setAgain = [&extraEnv](const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('=') + 1);
    for (const std::string& e : extraEnv)
      if (e.rfind(name, 0) == 0) return true;
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("PXK_REGISTRY=", 0) == 0 || entry.rfind("PXK_SIM_DEVICES=", 0) == 0 || setAgain(entry)) continue;
    env.push_back(entry);
  }
  bool registry = false;
  for (const std::string& e : extraEnv) registry |= e.rfind("PXK_REGISTRY=", 0) == 0;
  if (!registry) env.push_back("PXK_REGISTRY=" + dir.File("registry"));
  for (const std::string& e : extraEnv) env.push_back(e);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  // A mixed run leaves no error file of an earlier run to be read back.
  if (!options.errApart) unlink(errPath.c_str());
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = options.errApart ? open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : out;
    if (in < 0 || out < 0 || err < 0 || chdir(dir.path().c_str()) != 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (options.setUp) options.setUp();
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

/// `text` split into what pxk's device-manager callbacks print for an
/// attach or a detach (`*events`) and the rest (`*own`). The service
/// delivers these events on its own thread, so at -v5 their lines may fall
/// between any two lines of the run's own, even into a line the run has
/// begun ("Resetting Device: "), and the count, order and neighbours of the
/// run's own lines would depend on that timing.
///
/// Each message line ("--> text\n") is written whole. A callback's lines are
/// a block in a fixed order, one block at a time: an attach is "Device
/// Attached." and the device's properties, then the verdict (the device
/// taken back after a reset also records its GUID); a detach is "Device
/// Detached", for the selected device during a transfer also "Transfer
/// killed, aborting" and the abort. A property line is the event's only
/// inside an attach block (the device search lists the same properties).
inline void SplitDeviceEvents(const std::string& text, std::string* own, std::string* events) {
  enum class Expect { kNothing, kProperties, kGuidRecord, kRecordFailure, kKilled, kAbort };
  static const char* const kLoneEvents[] = {"Device Attached: security appliance detected...ignoring",
                                            "raw_DeviceConnect: failure during device filtering"};
  static const char* const kProperties[] = {
      "SKPIN = ", "Hub Address = ", "GUID = ", "Device Name = ", "** THIS DEVICE IS A SECURITY APPLIANCE **"};
  static const char* const kVerdicts[] = {"... don't care -- not looking for specific device",
                                          "... not correct device"};
  own->clear();
  events->clear();
  Expect expect = Expect::kNothing;
  for (size_t at = 0; at < text.size();) {
    const size_t start = text.find("--> ", at);
    if (start == std::string::npos) {
      *own += text.substr(at);
      break;
    }
    *own += text.substr(at, start - at);
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(start, end - start);
    at = end;
    auto is = [&line](const char* message) { return line.compare(4, std::strlen(message), message) == 0; };
    auto isAny = [&is](const auto& messages) {
      for (const char* m : messages)
        if (is(m)) return true;
      return false;
    };
    bool event = true;
    if (is("Device Attached.")) {
      expect = Expect::kProperties;
    } else if (is("Device Detached")) {
      expect = Expect::kKilled;
    } else if (isAny(kLoneEvents)) {
    } else if (expect == Expect::kProperties && isAny(kProperties)) {
    } else if (expect == Expect::kProperties && is("COM error dumping device info.")) {
      if (at < text.size() && text[at] == '\n') {  // the message ends with a line break of its own
        *events += line;
        events->push_back('\n');
        ++at;
        continue;
      }
    } else if (expect == Expect::kProperties && isAny(kVerdicts)) {
      expect = Expect::kNothing;
    } else if (expect == Expect::kProperties && is("Device we are waiting for connected.")) {
      expect = Expect::kGuidRecord;
    } else if (expect == Expect::kGuidRecord && is("In RecordDeviceInfo")) {
      expect = Expect::kRecordFailure;
    } else if (expect == Expect::kRecordFailure && is("RecordDeviceInfo: ")) {
      expect = Expect::kNothing;
    } else if (expect == Expect::kKilled && is("Transfer killed, aborting")) {
      expect = Expect::kAbort;
    } else if (expect == Expect::kAbort && is("USBDriver::Abort() called")) {
      expect = Expect::kNothing;
    } else {
      event = false;
    }
    *(event ? events : own) += line;
  }
}

/// Waits for a program StartProgramIn started.
inline ProgramOutput FinishProgram(const test_support::TempDir& dir, pid_t pid) {
  ProgramOutput result;
  int status = 0;
  struct rusage usage = {};
  wait4(pid, &status, 0, &usage);
  result.maxResidentKb = usage.ru_maxrss;
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  SplitDeviceEvents(ReadWholeFile(dir.File(".stdout")), &result.out, &result.events);
  result.err = ReadWholeFile(dir.File(".stderr"));
  return result;
}

inline ProgramOutput RunProgramIn(const test_support::TempDir& dir, const std::string& program,
                                  const std::vector<std::string>& args, const std::vector<std::string>& extraEnv,
                                  const ProgramOptions& options = ProgramOptions()) {
  return FinishProgram(dir, StartProgramIn(dir, program, args, extraEnv, options));
}

/// Waits until `done` holds, looking `looks` times `pollMs` apart: a count
/// of looks, not a deadline, so that a loaded machine only makes it longer.
/// False when it never held.
inline bool WaitUntil(const std::function<bool()>& done, int pollMs, int looks = 1200) {
  for (int i = 0; i < looks; ++i) {
    if (done()) return true;
    usleep(pollMs * 1000);
  }
  return false;
}
/// Whether the process `pid` StartProgramIn started has ended; it is left
/// to be waited for (FinishProgram).
inline bool HasEnded(pid_t pid) {
  siginfo_t info = {};
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

/// A started run that is killed when the object goes while it still runs,
/// so that a test failing midway leaves no process behind.
class RunningProgram {
 public:
  explicit RunningProgram(pid_t pid) : pid_(pid) {}
  ~RunningProgram() {
    if (pid_ > 0 && kill(pid_, SIGKILL) == 0) waitpid(pid_, nullptr, 0);
  }
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;
  pid_t pid() const { return pid_; }
  /// Waits for the run's end (FinishProgram); the object then has no run.
  ProgramOutput Finish(const test_support::TempDir& dir) {
    const pid_t pid = pid_;
    pid_ = -1;
    return FinishProgram(dir, pid);
  }

 private:
  pid_t pid_;
};

/// Waits as WaitUntil does for `text` to appear in the file `path`.
inline bool WaitForTextInFile(const std::string& path, const std::string& text, int pollMs) {
  return WaitUntil([&] { return ReadWholeFile(path).find(text) != std::string::npos; }, pollMs);
}
/// Waits as WaitForTextInFile does, 50 ms apart, for `text` in the output
/// of a run StartProgramIn started in `dir`.
inline bool WaitForOutputIn(const test_support::TempDir& dir, const std::string& text) {
  return WaitForTextInFile(dir.File(".stdout"), text, 50);
}

/// Sets `reset_delay_ms = 0` in a device file pxk-sim made, so that the
/// device comes back from a reset at once instead of after 200 ms; false when
/// the file has no such line. A run's start saves nothing by it (pxk pauses
/// 500 ms before the loader handshake, which covers the 200 ms); it saves the
/// wait of a step that needs the device again sooner after a reset than that.
inline bool ClearResetDelay(const std::string& path) {
  std::string text = ReadWholeFile(path);
  const std::string key = "reset_delay_ms = ";
  const size_t at = text.find(key);
  if (at != std::string::npos) text.replace(at, text.find('\n', at) - at, key + "0");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  return at != std::string::npos;
}

/// The value of the line `key = VALUE` of the device file `path`; empty
/// when the file has no such line.
inline std::string DeviceFileValue(const std::string& path, const std::string& key) {
  const std::string text = ReadWholeFile(path);
  const size_t at = text.find("\n" + key + " = ");
  if (at == std::string::npos) return std::string();
  const size_t from = at + key.size() + 4;
  return text.substr(from, text.find('\n', from) - from);
}

/// Sets the line `key = ...` of the device file `path` to `value`; false
/// when the file has no such line or cannot be written.
inline bool SetDeviceFileValue(const std::string& path, const std::string& key, const std::string& value) {
  std::string text = ReadWholeFile(path);
  const size_t at = text.find("\n" + key + " = ");
  if (at == std::string::npos) return false;
  text.replace(at + 1, text.find('\n', at + 1) - at - 1, key + " = " + value);
  return WriteWholeFile(path, text);
}

/// `text` (a case's fault line, say) as the name of a parameterised test's
/// case: each run of characters other than letters and digits becomes '_'.
inline std::string TestCaseName(const std::string& text) {
  std::string name;
  for (const char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)))
      name.push_back(c);
    else if (!name.empty() && name.back() != '_')
      name.push_back('_');
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  return name.empty() ? "none" : name;
}

/// `n` bytes of a pattern that repeats only after 64 KiB, different for
/// each `seed`.
inline std::string Pattern(size_t n, uint8_t seed) {
  std::string b(n, '\0');
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(seed + i * 13 + (i >> 8));
  return b;
}

/// How many times `part` stands in `text` (overlapping ones counted).
inline size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

#ifdef PXK_EXE
/// The pxk-sim tool of the build that made the pxk under test.
inline std::string SimToolPath() {
  const std::string exe = PXK_EXE;
  return exe.substr(0, exe.rfind('/')) + "/../sim/pxk-sim";
}

/// The pxk-sample tool of the same build (present when it was built).
inline std::string SampleToolPath() {
  const std::string exe = PXK_EXE;
  return exe.substr(0, exe.rfind('/')) + "/sample/pxk-sample";
}

/// Makes the device file `path` of pxk-sim's `profile`, with `options`
/// (further arguments of pxk-sim create) and without reset delays; a
/// failure says which step failed, with pxk-sim's output.
inline ::testing::AssertionResult CreateSimDevice(const test_support::TempDir& dir, const std::string& path,
                                                  const std::string& profile,
                                                  const std::vector<std::string>& options = {}) {
  std::vector<std::string> args{"create", path, profile};
  args.insert(args.end(), options.begin(), options.end());
  const ProgramOutput made = RunProgramIn(dir, SimToolPath(), args, {});
  if (made.exitCode != 0) return ::testing::AssertionFailure() << "pxk-sim create " << path << ":\n" << made.out;
  if (!ClearResetDelay(path)) return ::testing::AssertionFailure() << path << " has no reset delay line";
  return ::testing::AssertionSuccess();
}

/// `lead` followed by `args` (the options every run of a test starts with).
inline std::vector<std::string> Joined(std::vector<std::string> lead, const std::vector<std::string>& args) {
  lead.insert(lead.end(), args.begin(), args.end());
  return lead;
}

/// Whether this build runs under the address sanitizer.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif
/// Whether this build runs under the thread sanitizer.
#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif
#else
constexpr bool kThreadSanitizer = false;
#endif
/// Whether a program of this build can run under an address-space limit:
/// the sanitizers reserve far more address space than any limit of a test.
constexpr bool kCanLimitAddressSpace = !kAddressSanitizer && !kThreadSanitizer;

/// Run options that cap the program's address space at `bytes` (none for 0).
inline ProgramOptions AddressSpaceLimit(rlim_t bytes) {
  ProgramOptions options;
  if (bytes != 0) {
    options.setUp = [bytes] {
      const struct rlimit limit = {bytes, bytes};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    };
  }
  return options;
}

/// A black-box test with a directory of its own for simulated device files
/// and the pxk and pxk-sim runs on them; skipped when pxk-sim is not built.
class SimRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(SimToolPath().c_str(), X_OK) != 0) GTEST_SKIP() << "pxk-sim not built";
  }
  /// pxk-sim with `args`, run in the test directory.
  ProgramOutput RunSim(const std::vector<std::string>& args) const {
    return RunProgramIn(dir, SimToolPath(), args, {});
  }
  /// pxk-sim with `args`; a failure with its output.
  ::testing::AssertionResult SimSucceeds(const std::vector<std::string>& args) const {
    const ProgramOutput run = RunSim(args);
    if (run.exitCode == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pxk-sim exit " << run.exitCode << ":\n" << run.out;
  }
  /// Sets `key` to `value` in the device file `device` (pxk-sim set).
  ::testing::AssertionResult SimSet(const std::string& device, const std::string& key, const std::string& value) const {
    return SimSucceeds({"set", device, key, value});
  }
  /// The device's own account of the runs, as pxk-sim show prints it.
  std::string SimHistory(const std::string& device) const { return RunSim({"show", device, "--history"}).out; }
  /// Makes the device file `path` as CreateSimDevice does.
  ::testing::AssertionResult MakeSimDevice(const std::string& path, const std::string& profile,
                                           const std::vector<std::string>& options = {}) const {
    return CreateSimDevice(dir, path, profile, options);
  }
  /// A new device file name in the test directory: `profile`, the next
  /// running number, ".pxksim".
  std::string NextDevicePath(const std::string& profile) {
    return dir.File(profile + std::to_string(++devicesMade) + ".pxksim");
  }
  /// Makes a device file of `profile` under the next such name, as
  /// MakeSimDevice does; its path.
  std::string NewSimDevice(const std::string& profile, const std::vector<std::string>& options = {}) {
    const std::string path = NextDevicePath(profile);
    EXPECT_TRUE(MakeSimDevice(path, profile, options));
    return path;
  }
  /// pxk with `args`, offered the device files `devices` (colon-separated)
  /// through PXK_SIM_DEVICES, with `env` added.
  ProgramOutput RunPxk(const std::vector<std::string>& args, const std::string& devices,
                       const std::vector<std::string>& env = {},
                       const ProgramOptions& options = ProgramOptions()) const {
    std::vector<std::string> all{"PXK_SIM_DEVICES=" + devices};
    all.insert(all.end(), env.begin(), env.end());
    return RunProgramIn(dir, PXK_EXE, args, all, options);
  }
  /// Makes a device file of `profile` under the next NextDevicePath name,
  /// with the fixture's serial number (see `serial`), `options` (further
  /// arguments of pxk-sim create) and without reset delays unless
  /// `keepResetDelays`; `edit`, when given, then changes it. Later Pxk runs
  /// use it. Its path.
  std::string MakeDevice(const std::string& profile, const std::vector<std::string>& options = {},
                         const std::function<void(sim::SimDeviceFile&)>& edit = nullptr) {
    device_ = NextDevicePath(profile);
    std::vector<std::string> all;
    if (serial != 0 || ownSerials) all = {"--serial", std::to_string(serial + (ownSerials ? devicesMade : 0))};
    all.insert(all.end(), options.begin(), options.end());
    EXPECT_TRUE(keepResetDelays ? SimSucceeds(Joined({"create", device_, profile}, all))
                                : MakeSimDevice(device_, profile, all));
    if (edit) EditSimDevice(device_, edit);
    return device_;
  }
  /// The pxk-sim create option that gives a device serial number `n`.
  static std::vector<std::string> Serial(uint32_t n) { return {"--serial", std::to_string(n)}; }
  /// pxk-sim create options that script each of `faults`.
  static std::vector<std::string> Faults(const std::vector<std::string>& faults) {
    std::vector<std::string> options;
    for (const std::string& f : faults) options.insert(options.end(), {"--fault", f});
    return options;
  }
  /// `args` after the options every Pxk run starts with: -nologo unless
  /// `banner`, then `pxkOptions`.
  std::vector<std::string> PxkArgs(const std::vector<std::string>& args) const {
    std::vector<std::string> all;
    if (!banner) all.push_back("-nologo");
    all.insert(all.end(), pxkOptions.begin(), pxkOptions.end());
    return Joined(all, args);
  }
  /// pxk with PxkArgs(args) on the device MakeDevice made last.
  ProgramOutput Pxk(const std::vector<std::string>& args) const { return Pxk(args, device_); }
  /// pxk with PxkArgs(args), offered the device files `devices`
  /// (colon-separated; none: no device-manager service exists).
  ProgramOutput Pxk(const std::vector<std::string>& args, const std::string& devices,
                    const ProgramOptions& options = ProgramOptions()) const {
    return RunPxk(PxkArgs(args), devices, pxkEnv, options);
  }
  /// Starts pxk as Pxk(args) does; FinishProgram(dir, pid) waits for it.
  pid_t StartPxk(const std::vector<std::string>& args, const ProgramOptions& options = ProgramOptions()) const {
    return StartProgramIn(dir, PXK_EXE, PxkArgs(args), Joined({"PXK_SIM_DEVICES=" + device_}, pxkEnv), options);
  }
  /// Waits for `text` in the output of a started run, as WaitForOutputIn.
  bool WaitForOutput(const std::string& text) const { return WaitForOutputIn(dir, text); }
  /// Waits as WaitForTextInFile does, 10 ms apart, for `text` in the device
  /// file `path` (its history, as the device writes it after each packet).
  static bool WaitForDeviceFile(const std::string& path, const std::string& text) {
    return WaitForTextInFile(path, text, 10);
  }
  /// Whether the run's output ends with pxk's last line on success.
  static bool EndsDone(const ProgramOutput& run) {
    const std::string done = "\nDone.\n\n";
    return run.out.size() >= done.size() && run.out.compare(run.out.size() - done.size(), done.size(), done) == 0;
  }

  /// The file `name` in the test directory holding `bytes`; its name (pxk
  /// runs in that directory).
  std::string Put(const std::string& name, const std::vector<uint8_t>& bytes) const {
    dir.Write(name, bytes);
    return name;
  }
  /// The file `name` in the test directory holding `text`; its path.
  std::string Write(const std::string& name, const std::string& text) const {
    EXPECT_TRUE(WriteWholeFile(dir.File(name), text));
    return dir.File(name);
  }
  /// The path of `name` in the test directory.
  std::string Path(const std::string& name) const { return dir.File(name); }

  /// Scripts the fault `line` on the device (pxk-sim fault).
  void Fault(const std::string& line) const { ASSERT_TRUE(SimSucceeds({"fault", device_, line})); }
  /// Removes the device's scripted faults (pxk-sim clear-faults).
  void ClearFaults() const { ASSERT_TRUE(SimSucceeds({"clear-faults", device_})); }
  /// Sets the device's loader value `name` (pxk-sim set loader.NAME).
  void SetLoader(const std::string& name, const std::string& value) const {
    ASSERT_TRUE(SimSet(device_, "loader." + name, value));
  }
  /// The device hands `text` over as its debug log at the next connection.
  void SetDebugLog(const std::string& device, const std::string& text) const {
    ASSERT_TRUE(WriteWholeFile(dir.File("given.log"), text));
    ASSERT_TRUE(SimSucceeds({"debug-log", device, dir.File("given.log")}));
  }
  /// The device's account of the runs, as pxk-sim show prints it.
  std::string History() const { return SimHistory(device_); }
  /// The device file's history lines (one per device event) as one text.
  std::string HistoryLines() const {
    std::string lines;
    for (const std::string& line : LoadSimDevice(device_).history) lines += line + "\n";
    return lines;
  }
  /// How many of the device file `path`'s history lines hold `part`.
  static size_t HistoryCount(const std::string& path, const std::string& part) {
    size_t n = 0;
    for (const std::string& line : LoadSimDevice(path).history) n += line.find(part) != std::string::npos;
    return n;
  }

  /// The device file `path` as it stands.
  static sim::SimDeviceFile LoadSimDevice(const std::string& path) {
    sim::SimDeviceFile d;
    std::string error;
    EXPECT_TRUE(d.Load(path, &error)) << error;
    return d;
  }
  /// The flash of the device file `path` from its first used byte to its
  /// last (empty when erased).
  static std::string UsedFlash(const std::string& path) {
    const sim::SimDeviceFile d = LoadSimDevice(path);
    const std::map<uint64_t, uint64_t> used = d.contents.UsedRanges();
    if (used.empty()) return std::string();
    std::string bytes(used.rbegin()->second - used.begin()->first, '\0');
    d.contents.Read(used.begin()->first, reinterpret_cast<uint8_t*>(&bytes[0]), bytes.size());
    return bytes;
  }
  /// Changes the device file `path` in place (its flash contents included).
  static void EditSimDevice(const std::string& path, const std::function<void(sim::SimDeviceFile&)>& edit) {
    sim::SimDeviceFile d;
    std::string error;
    ASSERT_TRUE(d.Load(path, &error)) << error;
    edit(d);
    ASSERT_TRUE(d.Save(path, true, &error)) << error;
  }

  test_support::TempDir dir;
  int devicesMade = 0;  // names NextDevicePath gave so far
  /// The device MakeDevice made last.
  std::string device_;
  /// The serial number of each device MakeDevice makes (0: pxk-sim picks
  /// one at random); with `ownSerials`, the number of devices made so far,
  /// that one included, is added, so that each has its own.
  int serial = 0;
  bool ownSerials = false;
  /// MakeDevice keeps the profile's reset delays.
  bool keepResetDelays = false;
  /// The options every Pxk run takes after -nologo, and whether it shows the
  /// banner (no -nologo).
  std::vector<std::string> pxkOptions;
  bool banner = false;
  /// Environment settings every Pxk and StartPxk run takes besides the
  /// device files.
  std::vector<std::string> pxkEnv;
};
#endif

}  // namespace test_support
}  // namespace VTX_PXK
