#pragma once
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/notifier.h"
#include "platform/console.h"
#include "platform/event.h"
#include "platform/local_time.h"

/// The console notifier the program runs with: progress bar, device password
/// prompt, leveled messages, prints, yes/no questions, an optional
/// time-stamped log file and an optional statistics file. Every entry point
/// may be called from any thread (the device-manager service calls it from
/// its own): each formats into its own buffer and writes under one lock.
class CmdLineNotifier : public VTX_PXK::Notifier {
 public:
  typedef std::function<VTX_PXK::LocalTime()> TimeSource;
  /// Opens the statistics file for writing ("wb"); null when it cannot.
  typedef std::function<FILE*(const char* path)> StatsFileOpener;

  /// The program's notifier: standard output and error, the console's keys,
  /// the local time. Opens /dev/null in place of a standard stream the
  /// process lacks, switches standard output to unbuffered, and makes a
  /// write to a closed output pipe fail instead of ending the process.
  CmdLineNotifier();
  /// A notifier over the given streams and key source (tests). `out` is the
  /// console output and the default log stream, `err` takes the password
  /// prompt. A null time source means the local time.
  CmdLineNotifier(FILE* out, FILE* err, VTX_PXK::KeySource* keys, TimeSource time = nullptr);
  ~CmdLineNotifier() override;
  CmdLineNotifier(const CmdLineNotifier&) = delete;
  CmdLineNotifier& operator=(const CmdLineNotifier&) = delete;

  // Notifier.
  void Progress(VTX_PXK::ProgressPhase phase, uint32_t percent, int32_t value) override;
  const char* GetPassword(int32_t attemptsLeft) override;
  void Tick() override;
  void Message(int32_t level, const char* text) override;
  void MessageF(int32_t level, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void Print(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  bool Confirm(const char* question) override;
  void StatUInt(const char* name, uint32_t value, bool hex) override;
  void StatInt(const char* name, int32_t value) override;
  void StatUInt64(const char* name, uint64_t value) override;
  void StatString(const char* name, const char* value) override;
  void Log(const char* text) override;

  // Setters of the option parser.
  /// -1 shows nothing, 0 progress and prints only, 1 to 6 messages up to that level.
  void SetVerbosity(int32_t verbosity) { verbosity_ = verbosity; }
  int32_t GetVerbosity() const { return verbosity_; }
  /// Sends log lines and file copies to `file` (made unbuffered); the notifier
  /// owns it from now on and closes it when destroyed. Null is ignored.
  /// `name`, the file's name, is what the warning of a failed write names.
  /// The first write to it that fails is reported once on standard error;
  /// the run goes on.
  void SetLogFile(FILE* file, const char* name = nullptr);
  /// Creates `path` as the log file ("w"); false when it cannot be created.
  bool OpenLogFile(const char* path);
  bool IsLoggingToFile() const { return logToFile_; }
  /// -np: every password request is answered with null.
  void SetNoPassword(bool noPassword) { noPassword_ = noPassword; }
  /// -sp: no progress is shown.
  void SetNoProgress(bool noProgress) { noProgress_ = noProgress; }
  /// Finishes any open statistics file, then, with a path, creates a new one
  /// and writes its header. False when the new file cannot be written.
  bool OpenStatsFile(const char* path);
  bool HasStatsFile() const { return statsFile_ != nullptr; }
  /// Writes the information header to the log stream. `words` are the
  /// command-line words after the program name; a password option
  /// ("-w<password>") appears as "-w".
  void PrintInfoDump(int count, const char* const* words);

  /// The manual-reset event signalled exactly while a password is typed
  /// (main's promptActive). Not owned; may be null.
  void SetPromptActiveEvent(VTX_PXK::Event* promptActive) { promptActive_ = promptActive; }
  /// True once a password request has come.
  bool PasswordAsked() const { return passwordAsked_; }
  /// Ends a password prompt in progress as an empty entry does, and every
  /// later one before it reads a key: the run is being stopped. May be
  /// called from any thread.
  void EndPrompts();
  /// Replaces how the statistics file is opened (tests).
  void SetStatsFileOpener(StatsFileOpener opener) { statsOpener_ = std::move(opener); }

 private:
  typedef std::lock_guard<std::recursive_mutex> Lock;
  std::string VPrint(const char* format, va_list args);
  void ConsoleWrite(const char* text);
  /// Writes to the log stream; the first failure of a log file is reported.
  void LogWrite(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void FinishStatsFile();
  void AbandonStatsFile();
  bool StatsWrite(const char* text);
  void WipePassword();

  // Borrowed: the output streams and the key source (null: the console).
  FILE* out_;
  FILE* err_;
  VTX_PXK::KeySource* keys_;
  TimeSource time_;
  StatsFileOpener statsOpener_;
  VTX_PXK::Event* promptActive_ = nullptr;  // borrowed, null when unset

  /// Guards the streams' state below: log file, statistics file, pending
  /// newline and progress bar. Recursive: Message and MessageF end in Log.
  std::recursive_mutex mutex_;
  /// Serialises password dialogues (password_).
  std::mutex passwordMutex_;
  std::atomic<int32_t> verbosity_{1};
  FILE* logFile_;  // owned (closed here) while logToFile_ is set
  std::string logFileName_;
  bool logFailureShown_ = false;  // a failed write to the log file was reported
  std::atomic<bool> logToFile_{false};
  std::atomic<bool> noPassword_{false};
  std::atomic<bool> passwordAsked_{false};
  std::atomic<bool> promptsEnded_{false};
  std::atomic<bool> noProgress_{false};
  bool newlinePending_ = false;
  std::atomic<FILE*> statsFile_{nullptr};

  // Progress state: the last phase, percent and value shown, and the bar.
  VTX_PXK::ProgressPhase lastPhase_ = -1;
  uint32_t lastPercent_ = 0;
  int32_t lastValue_ = 0;
  char bar_[36];

  char password_[256];
};

/// Sets the process-wide preset password (-w), handed out by the next
/// password request instead of a prompt. The text is copied; null or empty
/// clears it. The copy is wiped once handed out or replaced.
void SetPresetPassword(const char* password);
/// True while a preset password waits to be handed out.
bool HasPresetPassword();

/// The preset password as it stood when made, kept across a connection that
/// takes it so that a later connection can have it again. The copy is wiped
/// when this goes.
class PresetPasswordAside {
 public:
  PresetPasswordAside();
  ~PresetPasswordAside();
  PresetPasswordAside(const PresetPasswordAside&) = delete;
  PresetPasswordAside& operator=(const PresetPasswordAside&) = delete;
  /// Makes the preset password what it was when this was made (none when none).
  void PutBack() const;

 private:
  std::string password_;
  bool set_ = false;
};

/// The program's one console notifier, created during static initialisation.
CmdLineNotifier& GetCmdLineNotifier();
