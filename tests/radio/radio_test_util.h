#pragma once
#include <string>

#include "support/recording_notifier.h"

namespace VTX_PXK {

/// True when the recorder holds `text` at `level`.
inline bool Logged(const RecordingNotifier& n, int level, const std::string& text) {
  for (const auto& m : n.leveled)
    if (m.level == level && m.text == text) return true;
  return false;
}

inline int CountLogged(const RecordingNotifier& n, const std::string& text) {
  int count = 0;
  for (const auto& m : n.leveled)
    if (m.text == text) ++count;
  return count;
}

}  // namespace VTX_PXK
