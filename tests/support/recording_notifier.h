#pragma once
// The tests' notifier: it records what the code under test reports.
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/notifier.h"

namespace VTX_PXK {

/// A notifier that records messages, prints, log lines, progress and ticks,
/// and answers password prompts from a queue (a queued null answers
/// "cancelled"). Thread-safe: the device-manager callbacks call it from the
/// service's threads.
///
/// Messages() holds every report in order, each with its level (Print at 0,
/// Log at -1). For tests of report output, `printed` gathers the Print text,
/// `leveled` the Message and MessageF calls and `logged` the Log text; read
/// these when no other thread reports.
///
/// Given `isDeviceEvent`, the reports made while it answers true (an attach
/// or detach callback of the device-manager service, which runs on the
/// service's thread at any point of the run) are kept apart from the run's
/// own: Messages() holds only the run's own, so that counts and orders of
/// them do not depend on when the service delivers an event.
class RecordingNotifier : public Notifier {
 public:
  explicit RecordingNotifier(bool (*isDeviceEvent)() = nullptr) : isDeviceEvent_(isDeviceEvent) {}
  RecordingNotifier(const RecordingNotifier&) = delete;
  RecordingNotifier& operator=(const RecordingNotifier&) = delete;

  struct LeveledMessage {
    int32_t level;
    std::string text;
  };
  struct ProgressCall {
    ProgressPhase phase;
    uint32_t percent;
    int32_t value;
  };

  void Progress(ProgressPhase phase, uint32_t percent, int32_t value) override {
    std::lock_guard<std::mutex> lock(mutex_);
    progress_.push_back({phase, percent, value});
  }
  const char* GetPassword(int32_t attemptsLeft) override {
    std::lock_guard<std::mutex> lock(mutex_);
    promptedWith_.push_back(attemptsLeft);
    if (passwords_.empty()) return nullptr;
    current_ = passwords_.front();
    passwords_.pop_front();
    return current_.first ? current_.second.c_str() : nullptr;
  }
  void Tick() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++ticks_;
  }
  void Message(int32_t level, const char* text) override {
    const std::string line = text ? text : "";
    const bool event = IsDeviceEvent();
    std::lock_guard<std::mutex> lock(mutex_);
    leveled.push_back({level, line});
    (event ? events_ : messages_).emplace_back(level, line);
  }
  [[gnu::format(printf, 3, 4)]] void MessageF(int32_t level, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    const std::string text = Format(format, args);
    va_end(args);
    Message(level, text.c_str());
  }
  [[gnu::format(printf, 2, 3)]] void Print(const char* format, ...) override {
    va_list args;
    va_start(args, format);
    const std::string text = Format(format, args);
    va_end(args);
    const bool event = IsDeviceEvent();
    std::lock_guard<std::mutex> lock(mutex_);
    printed += text;
    (event ? events_ : messages_).emplace_back(0, text);
  }
  void Log(const char* text) override {
    const std::string line = text ? text : "";
    const bool event = IsDeviceEvent();
    std::lock_guard<std::mutex> lock(mutex_);
    logged += line;
    (event ? events_ : messages_).emplace_back(-1, line);
  }

  /// Queues the answer of the next prompt.
  void QueuePassword(const std::string& password) {
    std::lock_guard<std::mutex> lock(mutex_);
    passwords_.emplace_back(true, password);
  }
  void QueueCancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    passwords_.emplace_back(false, std::string());
  }

  /// True when the run or a device event recorded `text` (at `level`).
  bool HasMessage(const std::string& text, int level = -100) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto* list : {&messages_, &events_})
      for (auto& m : *list)
        if (m.second == text && (level == -100 || m.first == level)) return true;
    return false;
  }
  /// True when any text the run or a device event recorded contains `part`.
  bool AnyMessageContains(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto* list : {&messages_, &events_})
      for (auto& m : *list)
        if (m.second.find(part) != std::string::npos) return true;
    return false;
  }
  /// The run's own messages, in order (device events apart).
  std::vector<std::pair<int, std::string>> Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
  }
  /// The messages of the device events, in order.
  std::vector<std::pair<int, std::string>> EventMessages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<ProgressCall> ProgressCalls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_;
  }
  std::vector<int32_t> PromptedWith() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return promptedWith_;
  }
  int Ticks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ticks_;
  }
  /// Forgets everything recorded (queued passwords stay).
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    printed.clear();
    logged.clear();
    leveled.clear();
    messages_.clear();
    events_.clear();
    progress_.clear();
    promptedWith_.clear();
    ticks_ = 0;
  }

  std::string printed;
  std::vector<LeveledMessage> leveled;
  std::string logged;

 private:
  static std::string Format(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    const int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n <= 0) return std::string();
    std::string out(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(&out[0], out.size(), format, args);
    out.resize(static_cast<size_t>(n));
    return out;
  }
  bool IsDeviceEvent() const { return isDeviceEvent_ && isDeviceEvent_(); }

  bool (*const isDeviceEvent_)();
  mutable std::mutex mutex_;
  std::vector<std::pair<int, std::string>> messages_;
  std::vector<std::pair<int, std::string>> events_;
  std::vector<ProgressCall> progress_;
  std::deque<std::pair<bool, std::string>> passwords_;
  std::pair<bool, std::string> current_;
  std::vector<int32_t> promptedWith_;
  int ticks_ = 0;
};

}  // namespace VTX_PXK
