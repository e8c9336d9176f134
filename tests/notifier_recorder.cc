/*
 * Keeps notifier output in memory: printed text grows one string, while messages and log lines
 * share one list in call order.
 */
#include "notifier_recorder.h"

#include <cstdarg>
#include <cstdio>

namespace VTX_PXK {
namespace {

// Measures first, then writes. The measuring pass uses up its argument list, hence the copy; an
// empty result or a format error gives an empty string.
std::string FormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(&out[0], out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

void NotifierRecorder::Message(int32_t level, const char* text) {
  messages_.emplace_back(level, text != nullptr ? text : "");
}

void NotifierRecorder::MessageF(int32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  messages_.emplace_back(level, FormatV(format, args));
  va_end(args);
}

void NotifierRecorder::Print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  printed_ += FormatV(format, args);
  va_end(args);
}

// Level -100 marks log lines among the leveled messages.
void NotifierRecorder::Log(const char* text) { messages_.emplace_back(-100, text ? text : ""); }

}  // namespace VTX_PXK
