/*
 * Turns printf-style calls into stored strings: each message becomes its own entry with its level,
 * while Print output is joined into one running text.
 */
#include "print_recorder.h"

#include <cstdarg>
#include <cstdio>

namespace VTX_PXK {
namespace {

// Measures first, then writes; the measuring pass uses a copy because vsnprintf consumes its
// argument list.
std::string Format(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n <= 0) return std::string();
  // The extra byte holds vsnprintf's terminator: "abc" needs 4, then shrinks to 3.
  std::string out(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(&out[0], out.size(), format, args);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

void PrintRecorder::Message(int32_t level, const char* text) { messages.push_back({level, text ? text : ""}); }

void PrintRecorder::MessageF(int32_t level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  messages.push_back({level, Format(format, args)});
  va_end(args);
}

void PrintRecorder::Print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  printed += Format(format, args);
  va_end(args);
}

}  // namespace VTX_PXK
