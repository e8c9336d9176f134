#include "app/cmd_line_notifier.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/message_table.h"
#include "platform/secure_wipe.h"
#include "platform/version.h"

using VTX_PXK::ProgressPhase;

namespace {

constexpr char kEmptyBar[] = "[                                 ]";
constexpr int kBarCells = 33;
constexpr int kBarStampOffset = 15;  // the bar's 16th character, its 15th cell
constexpr size_t kPasswordMax = 255;
constexpr long kStatsMarkOffset = 10;  // after "PXKSTATS, "

// Process-wide preset password (-w), handed out once.
std::mutex g_presetMutex;
std::string g_presetPassword;
bool g_presetSet = false;

void WipeString(std::string* s) {
  if (!s->empty()) VTX_PXK::SecureWipe(&(*s)[0], s->size());
  s->clear();
}

// Takes the preset password into `out` (at most `max` characters) and forgets
// it. False when none is set.
bool TakePresetPassword(char* out, size_t max) {
  std::lock_guard<std::mutex> lock(g_presetMutex);
  if (!g_presetSet) return false;
  size_t n = g_presetPassword.size() < max ? g_presetPassword.size() : max;
  std::memcpy(out, g_presetPassword.data(), n);
  out[n] = '\0';
  WipeString(&g_presetPassword);
  g_presetSet = false;
  return true;
}

// Separators that would break a statistics line apart.
bool IsStatSeparator(char c) { return c == '\r' || c == '\n' || c == '\t' || c == ','; }

std::string SanitiseStat(const char* text) {
  std::string s(text);
  for (char& c : s) {
    if (IsStatSeparator(c)) c = '_';
  }
  return s;
}

// A global option word carrying the device password: '-' or '/', then 'w'.
bool IsPasswordWord(const char* word) {
  return word && (word[0] == '-' || word[0] == '/') && (word[1] == 'w' || word[1] == 'W');
}

FILE* OpenForWriting(const char* path) { return std::fopen(path, "wb"); }

}  // namespace

void SetPresetPassword(const char* password) {
  std::lock_guard<std::mutex> lock(g_presetMutex);
  WipeString(&g_presetPassword);
  g_presetSet = password && *password;
  if (g_presetSet) g_presetPassword = password;
}

bool HasPresetPassword() {
  std::lock_guard<std::mutex> lock(g_presetMutex);
  return g_presetSet;
}

PresetPasswordAside::PresetPasswordAside() {
  std::lock_guard<std::mutex> lock(g_presetMutex);
  set_ = g_presetSet;
  if (set_) password_ = g_presetPassword;
}

PresetPasswordAside::~PresetPasswordAside() { WipeString(&password_); }

void PresetPasswordAside::PutBack() const { SetPresetPassword(set_ ? password_.c_str() : nullptr); }

CmdLineNotifier::CmdLineNotifier() : CmdLineNotifier(stdout, stderr, &VTX_PXK::GetConsole(), nullptr) {
  // Console text never lands in a file or pipe the program opens later.
  VTX_PXK::KeepStandardStreamsOpen();
  VTX_PXK::SetStdoutUnbuffered();
  // A console that has gone (a closed pipe) only loses what is shown on it.
  VTX_PXK::IgnoreBrokenPipes();
  // Neither does a file grown past its size limit: that write fails.
  VTX_PXK::IgnoreFileSizeLimitSignal();
}

CmdLineNotifier::CmdLineNotifier(FILE* out, FILE* err, VTX_PXK::KeySource* keys, TimeSource time)
    : out_(out),
      err_(err),
      keys_(keys),
      time_(time ? std::move(time) : TimeSource(VTX_PXK::GetLocalTime)),
      statsOpener_(OpenForWriting),
      logFile_(out) {
  std::memcpy(bar_, kEmptyBar, sizeof(kEmptyBar));
  std::memset(password_, 0, sizeof(password_));
}

CmdLineNotifier::~CmdLineNotifier() {
  Lock lock(mutex_);
  FinishStatsFile();
  if (logToFile_ && logFile_) std::fclose(logFile_);
  WipePassword();
}

void CmdLineNotifier::SetLogFile(FILE* file, const char* name) {
  if (!file) return;
  Lock lock(mutex_);
  if (logToFile_ && logFile_ && logFile_ != file) std::fclose(logFile_);
  std::setvbuf(file, nullptr, _IONBF, 0);
  logFile_ = file;
  logFileName_ = name ? name : "";
  logFailureShown_ = false;
  logToFile_ = true;
}

bool CmdLineNotifier::OpenLogFile(const char* path) {
  FILE* file = path ? std::fopen(path, "w") : nullptr;
  if (!file) return false;
  SetLogFile(file, path);
  return true;
}

void CmdLineNotifier::LogWrite(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int written = std::vfprintf(logFile_, format, args);
  const int cause = errno;
  va_end(args);
  if (written >= 0 || !logToFile_ || logFailureShown_) return;
  // A log that stops silently would pass for a complete one: say so once.
  logFailureShown_ = true;
  if (logFileName_.empty()) {
    std::fprintf(err_, "WARNING: cannot write the log file: %s\n", std::strerror(cause));
  } else {
    std::fprintf(err_, "WARNING: cannot write the log file %s: %s\n", logFileName_.c_str(), std::strerror(cause));
  }
  std::fflush(err_);
}

void CmdLineNotifier::Progress(ProgressPhase phase, uint32_t percent, int32_t value) {
  if (noProgress_ || verbosity_ < 0) return;
  Lock lock(mutex_);
  if (phase == lastPhase_ && percent == lastPercent_ && value == lastValue_) return;
  const char* name = VTX_PXK::GetPhaseName(phase);
  if (!name) name = "";
  if (value == -1) {
    std::fputs(name, out_);
    if (logToFile_) LogWrite("%s\n", name);
    newlinePending_ = true;
    return;
  }
  lastPhase_ = phase;
  lastPercent_ = percent;
  lastValue_ = value;
  uint32_t cells = percent / 3;
  if (cells > static_cast<uint32_t>(kBarCells)) cells = kBarCells;
  for (int i = 0; i < kBarCells; ++i) bar_[1 + i] = i < static_cast<int>(cells) ? '#' : ' ';
  char stamp[16];
  int n = std::snprintf(stamp, sizeof(stamp), " %u ", percent);
  // Over the bar without its terminating zero; the closing bracket stays.
  int room = kBarCells + 1 - kBarStampOffset;
  std::memcpy(bar_ + kBarStampOffset, stamp, static_cast<size_t>(n < room ? n : room));
  std::fprintf(out_, "[ %25s 0x%08X ] %30s\r", name, static_cast<uint32_t>(value), bar_);
  if (logToFile_) {
    LogWrite("[ %25s 0x%08X ] %30s\n", name, static_cast<uint32_t>(value), bar_);
  }
  newlinePending_ = true;
}

void CmdLineNotifier::WipePassword() { VTX_PXK::SecureWipe(password_, sizeof(password_)); }

const char* CmdLineNotifier::GetPassword(int32_t attemptsLeft) {
  // One dialogue at a time; the console's messages go on meanwhile.
  std::lock_guard<std::mutex> dialogue(passwordMutex_);
  passwordAsked_ = true;
  // The previous answer has been used by now.
  WipePassword();
  if (noPassword_) {
    std::fputs("returning null password", err_);
    return nullptr;
  }
  if (attemptsLeft == 1) {
    // The last attempt erases the device when it is wrong: only a person who
    // has read the warning may spend it, never a preset password or keys
    // that come from a script.
    SetPresetPassword(nullptr);
    std::fputs("\a\a\nThis is your last attempt.  If you enter an incorrect password,\n", err_);
    std::fputs("the contents of your device will be erased.  Use Ctrl-Break to quit.\n", err_);
    std::fputs("Enter password: ", err_);
    if (!keys_->IsInteractive()) {
      std::fputs("\n", err_);  // as a cancelled entry ends
      return nullptr;
    }
  } else if (TakePresetPassword(password_, kPasswordMax)) {
    return password_;
  } else if (attemptsLeft == 0) {
    std::fputs("\nYour device is likely being erased right now.  Please wait.\n", err_);
    return nullptr;
  } else {
    std::fprintf(err_, "\a\a\nEnter password (%d left): ", attemptsLeft);
  }
  std::fflush(err_);
  if (promptActive_) promptActive_->Set();
  keys_->FlushKeys();
  size_t length = 0;
  for (;;) {
    if (promptsEnded_) break;  // the length is cleared below
    int key = keys_->ReadKey();
    if (key == 13 || key == 10) break;
    if (key == 27 || key == 3 || key == VTX_PXK::kKeyEndOfInput) {
      length = 0;
      break;
    }
    if (key == 8 || key == 127) {
      if (length > 0) {
        password_[--length] = '\0';
        std::fputs("\b \b", err_);
      }
      continue;
    }
    if (key <= 0 || key > 255) continue;  // escape sequences are no characters
    if (length < kPasswordMax) {
      password_[length++] = static_cast<char>(key);
      std::fputc('*', err_);
    } else {
      password_[kPasswordMax - 1] = static_cast<char>(key);
    }
    std::fflush(err_);
  }
  if (promptActive_) promptActive_->Reset();
  // Looked at once the prompt is over: a stop request that found it still
  // active ends it here, one that did not aborts the run instead.
  if (promptsEnded_) length = 0;
  password_[length] = '\0';
  std::fputs("\n", err_);
  if (length == 0) {
    WipePassword();
    return nullptr;
  }
  return password_;
}

void CmdLineNotifier::EndPrompts() {
  promptsEnded_ = true;
  if (keys_ != nullptr) keys_->CancelRead();
}

void CmdLineNotifier::Tick() {}

void CmdLineNotifier::Message(int32_t level, const char* text) {
  if (verbosity_ >= level) Log(text);
}

// Each call formats into a buffer of its own: calls from several threads
// never share one.
std::string CmdLineNotifier::VPrint(const char* format, va_list args) {
  char small[2048];
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof(small), format, args);
  std::string text;
  if (n < 0) {
    // An encoding error: show nothing rather than garbage.
  } else if (static_cast<size_t>(n) < sizeof(small)) {
    text.assign(small, static_cast<size_t>(n));
  } else {
    std::vector<char> large(static_cast<size_t>(n) + 1);
    std::vsnprintf(large.data(), large.size(), format, again);
    text.assign(large.data(), static_cast<size_t>(n));
  }
  va_end(again);
  return text;
}

void CmdLineNotifier::MessageF(int32_t level, const char* format, ...) {
  if (verbosity_ < level) return;
  va_list args;
  va_start(args, format);
  const std::string text = VPrint(format, args);
  va_end(args);
  Log(text.c_str());
}

void CmdLineNotifier::Print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = VPrint(format, args);
  va_end(args);
  Lock lock(mutex_);
  if (logToFile_) LogWrite("%s", text.c_str());
  if (verbosity_ >= 0) std::fprintf(out_, "%s%s", newlinePending_ ? "\n" : "", text.c_str());
  newlinePending_ = false;
}

// The key reading holds no lock: messages from other threads go on while
// the question waits.
bool CmdLineNotifier::Confirm(const char* question) {
  {
    Lock lock(mutex_);
    std::fprintf(out_, "\n-> %s\n->Are you sure you want to continue(y/n)?\n", question ? question : "");
    std::fflush(out_);
  }
  for (;;) {
    int key = keys_->ReadKey();
    if (key == VTX_PXK::kKeyEndOfInput) return false;
    if (key <= 0 || key > 255) continue;  // escape sequences are no answer
    Lock lock(mutex_);
    std::fputc(key, out_);
    if (key == 'y' || key == 'Y') return true;
    if (key == 'n' || key == 'N' || key == 27 || key == 3) return false;
    std::fprintf(out_, "\n-> %c is not valid response\n->please enter 'Y' or 'N' as response\n", key);
    std::fflush(out_);
  }
}

void CmdLineNotifier::Log(const char* text) {
  if (!text) text = "";
  Lock lock(mutex_);
  if (logToFile_) {
    std::string stamp = VTX_PXK::FormatTimeStamp(time_());
    LogWrite("--> %s %s\n", stamp.c_str(), text);
    return;
  }
  // Verbosity -1 shows nothing on the console, a direct Log included.
  if (verbosity_ < 0) return;
  std::fprintf(out_, "%s--> %s\n", newlinePending_ ? "\n" : "", text);
  newlinePending_ = false;
}

void CmdLineNotifier::StatUInt(const char* name, uint32_t value, bool hex) {
  if (!statsFile_.load() || !name) return;  // StatString checks again under the lock
  char text[16];
  std::snprintf(text, sizeof(text), hex ? "%x" : "%u", value);
  StatString(name, text);
}

void CmdLineNotifier::StatInt(const char* name, int32_t value) {
  if (!statsFile_.load() || !name) return;  // StatString checks again under the lock
  char text[16];
  std::snprintf(text, sizeof(text), "%d", value);
  StatString(name, text);
}

void CmdLineNotifier::StatUInt64(const char* name, uint64_t value) {
  if (!statsFile_.load() || !name) return;  // StatString checks again under the lock
  char text[24];
  std::snprintf(text, sizeof(text), "0x%08X%08X", static_cast<uint32_t>(value >> 32), static_cast<uint32_t>(value));
  StatString(name, text);
}

void CmdLineNotifier::StatString(const char* name, const char* value) {
  Lock lock(mutex_);
  if (!statsFile_ || !name || !*name || !value) return;
  std::string n = SanitiseStat(name);
  std::string v = SanitiseStat(value);
  if (!StatsWrite(n.c_str()) || !StatsWrite(", ") || !StatsWrite(v.c_str()) || !StatsWrite("\r\n") ||
      std::fflush(statsFile_) != 0) {
    AbandonStatsFile();
  }
}

bool CmdLineNotifier::StatsWrite(const char* text) {
  size_t n = std::strlen(text);
  return std::fwrite(text, 1, n, statsFile_) == n;
}

void CmdLineNotifier::AbandonStatsFile() {
  if (!statsFile_) return;
  std::fclose(statsFile_);  // without its mark: the placeholder stays
  statsFile_ = nullptr;
}

void CmdLineNotifier::FinishStatsFile() {
  if (!statsFile_) return;
  if (std::fseek(statsFile_, kStatsMarkOffset, SEEK_SET) == 0) {
    std::fwrite("VALID", 1, 5, statsFile_);
  }
  std::fseek(statsFile_, 0, SEEK_END);
  std::fflush(statsFile_);
  std::fclose(statsFile_);
  statsFile_ = nullptr;
}

bool CmdLineNotifier::OpenStatsFile(const char* path) {
  Lock lock(mutex_);
  FinishStatsFile();
  if (!path) return true;
  statsFile_ = statsOpener_(path);
  if (!statsFile_) return false;
  char version[48];
  std::snprintf(version, sizeof(version), "%d.%d.%d.%d", VTX_PXK::kVersionMajor, VTX_PXK::kVersionMinor,
                VTX_PXK::kVersionPatch, VTX_PXK::kVersionBuild);
  const char* pieces[] = {"PXKSTATS", ", ", "_____", "\r\n", "PXK_VERSION", ", ", version, "\r\n"};
  for (const char* piece : pieces) {
    if (!StatsWrite(piece)) {
      AbandonStatsFile();
      return false;
    }
  }
  if (std::fflush(statsFile_) != 0) {
    AbandonStatsFile();
    return false;
  }
  return true;
}

void CmdLineNotifier::PrintInfoDump(int count, const char* const* words) {
  Lock lock(mutex_);
  LogWrite("************** Info Dump ********************\n");
  LogWrite("*** Version %d.%d.%d.%d \n", VTX_PXK::kVersionMajor, VTX_PXK::kVersionMinor, VTX_PXK::kVersionPatch,
           VTX_PXK::kVersionBuild);
  LogWrite("*** Build date: %s (%s) \n", VTX_PXK::BuildDate(), VTX_PXK::BuildTime());
  LogWrite("*** Compiler: %s \n", VTX_PXK::CompilerId());
  LogWrite("*** CMDLine: ");
  for (int i = 0; i < count && words; ++i) {
    const char* word = words[i] ? words[i] : "";
    // The device password never reaches the log: the word shows as "-w".
    LogWrite("%s ", IsPasswordWord(word) ? "-w" : word);
  }
  LogWrite("\n************ Info Dump END ******************\n\n");
}

CmdLineNotifier& GetCmdLineNotifier() {
  static CmdLineNotifier notifier;
  return notifier;
}

namespace {
// Creates the notifier during static initialisation, as the program expects
// (standard output becomes unbuffered before main runs).
CmdLineNotifier& g_createdEarly = GetCmdLineNotifier();
}  // namespace
