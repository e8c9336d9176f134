/*
 * Records what a driver reports and feeds it scripted password answers, so that a test can check
 * both sides of the exchange. Formatted, printed and logged text all goes through `Message` into
 * one list, told apart by level. Answers are queued before the call under test and used up in
 * order, one per prompt. One mutex guards all the state, and the list getters return copies, so a
 * test can read while other threads still report.
 */
#pragma once
#include <cstdarg>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/notifier.h"

namespace VTX_PXK {

/// A notifier that records messages, progress and ticks and answers password
/// prompts from a queue (a queued null answers "cancelled"). Thread-safe: the
/// device-manager callbacks call it from the service's threads.
class RecordingNotifier : public Notifier {
 public:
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
    // The attempt count is recorded before this check, so a prompt with no answer queued still
    // shows up in `PromptedWith`. It then gets null, the same as a queued cancel.
    if (passwords_.empty()) return nullptr;
    // The answer is kept in a member because the caller receives a pointer into it. That pointer
    // holds until the next queued answer overwrites `current_`.
    current_ = passwords_.front();
    passwords_.pop_front();
    return current_.first ? current_.second.c_str() : nullptr;
  }
  void Tick() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++ticks_;
  }
  void Message(int32_t level, const char* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.emplace_back(level, text);
  }
  // Text past 2047 characters is cut off, as vsnprintf keeps the last byte for the terminator.
  // Locking is left to `Message`: the mutex is not recursive, so holding it here too would
  // deadlock.
  void MessageF(int32_t level, const char* format, ...) override {
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    Message(level, text);
  }
  void Print(const char* format, ...) override {
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    Message(0, text);
  }
  void Log(const char* text) override { Message(-1, text); }

  /// Queues the answer of the next prompt.
  void QueuePassword(const std::string& password) {
    std::lock_guard<std::mutex> lock(mutex_);
    passwords_.emplace_back(true, password);
  }
  void QueueCancel() {
    std::lock_guard<std::mutex> lock(mutex_);
    passwords_.emplace_back(false, std::string());
  }

  // The whole text must match, and the default level of -100 accepts any level.
  bool HasMessage(const std::string& text, int level = -100) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& m : messages_)
      if (m.second == text && (level == -100 || m.first == level)) return true;
    return false;
  }
  /// True when any recorded text contains `part`.
  bool AnyMessageContains(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& m : messages_)
      if (m.second.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<std::pair<int, std::string>> Messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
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

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<int, std::string>> messages_;
  std::vector<ProgressCall> progress_;
  std::deque<std::pair<bool, std::string>> passwords_;
  std::pair<bool, std::string> current_;
  std::vector<int32_t> promptedWith_;
  int ticks_ = 0;
};

}  // namespace VTX_PXK
