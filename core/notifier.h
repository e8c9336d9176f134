#pragma once
#include <cstdint>

#include "core/progress_phase.h"

namespace VTX_PXK {

/// Levels of Message and MessageF: a notifier shows a message when its
/// verbosity is at least the level.
struct MessageLevel {
  static constexpr int32_t kError = 1;
  static constexpr int32_t kWarning = 2;
  static constexpr int32_t kStep = 3;      // procedural steps
  static constexpr int32_t kProtocol = 4;  // protocol commands
  static constexpr int32_t kDetail = 5;    // everything else
};

/// The one channel for output and user interaction: progress, password
/// prompt, leveled messages, prints, confirmation, statistics and log lines.
class Notifier {
 public:
  virtual ~Notifier() {}
  virtual void Progress(ProgressPhase phase, uint32_t percent, int32_t value) = 0;
  virtual const char* GetPassword(int32_t attemptsLeft) = 0;
  virtual void Tick() = 0;
  virtual void Message(int32_t level, const char* text) = 0;
  virtual void MessageF(int32_t level, const char* format, ...) __attribute__((format(printf, 3, 4))) = 0;
  virtual void Print(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
  virtual bool Confirm(const char* /*question*/) { return false; }
  virtual void StatUInt(const char* /*name*/, uint32_t /*value*/, bool /*hex*/) {}
  virtual void StatInt(const char* /*name*/, int32_t /*value*/) {}
  virtual void StatUInt64(const char* /*name*/, uint64_t /*value*/) {}
  virtual void StatString(const char* /*name*/, const char* /*value*/) {}
  virtual void Log(const char* text) = 0;
};

/// A notifier that swallows everything; for operations that must run silently.
class NullNotifier : public Notifier {
 public:
  void Progress(ProgressPhase, uint32_t, int32_t) override {}
  const char* GetPassword(int32_t) override { return nullptr; }
  void Tick() override {}
  void Message(int32_t, const char*) override {}
  void MessageF(int32_t, const char*, ...) override {}
  void Print(const char*, ...) override {}
  void Log(const char*) override {}
};

/// The one way to run without a notifier: a shared NullNotifier.
inline Notifier* SilentNotifier() {
  static NullNotifier silent;
  return &silent;
}

/// `notifier` itself, or the silent one when it is null.
inline Notifier* OrNullNotifier(Notifier* notifier) { return notifier != nullptr ? notifier : SilentNotifier(); }

}  // namespace VTX_PXK
