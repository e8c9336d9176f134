#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/notifier.h"

namespace VTX_PXK {

/// A notifier that records everything printed, for tests of report output:
/// `printed` gathers Print text, `messages` the leveled messages.
class PrintRecorder : public Notifier {
 public:
  void Progress(ProgressPhase, uint32_t, int32_t) override {}
  const char* GetPassword(int32_t) override { return nullptr; }
  void Tick() override {}
  void Message(int32_t level, const char* text) override;
  void MessageF(int32_t level, const char* format, ...) override __attribute__((format(printf, 3, 4)));
  void Print(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void Log(const char* text) override { logged += text; }

  struct LeveledMessage {
    int32_t level;
    std::string text;
  };
  std::string printed;
  std::vector<LeveledMessage> messages;
  std::string logged;
};

}  // namespace VTX_PXK
