#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/notifier.h"

namespace VTX_PXK {

/// A notifier that records what it is told: the text of every Print call
/// (concatenated) and every leveled message, for checking report output.
class NotifierRecorder : public Notifier {
 public:
  void Progress(ProgressPhase, uint32_t, int32_t) override {}
  const char* GetPassword(int32_t) override { return nullptr; }
  void Tick() override {}
  void Message(int32_t level, const char* text) override;
  void MessageF(int32_t level, const char* format, ...) override
      __attribute__((format(printf, 3, 4)));
  void Print(const char* format, ...) override __attribute__((format(printf, 2, 3)));
  void Log(const char* text) override;

  /// Everything printed so far, in order.
  const std::string& printed() const { return printed_; }
  /// Leveled messages so far as (level, text).
  const std::vector<std::pair<int32_t, std::string>>& messages() const { return messages_; }
  void Reset() {
    printed_.clear();
    messages_.clear();
  }

 private:
  std::string printed_;
  std::vector<std::pair<int32_t, std::string>> messages_;
};

}  // namespace VTX_PXK
