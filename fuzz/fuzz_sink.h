#pragma once
// A notifier for fuzz targets: formats every print (so format arguments are
// exercised) and throws the text away.
#include <cstdarg>
#include <cstdio>

#include "core/notifier.h"

namespace VTX_PXK {

/// Formats and discards everything; lets fuzzers reach the print paths.
class FuzzSink : public Notifier {
 public:
  void Progress(ProgressPhase, uint32_t, int32_t) override {}
  const char* GetPassword(int32_t) override { return nullptr; }
  void Tick() override {}
  void Message(int32_t, const char*) override {}
  void MessageF(int32_t, const char* format, ...) override {
    va_list args;
    va_start(args, format);
    vsnprintf(buffer_, sizeof(buffer_), format, args);
    va_end(args);
  }
  void Print(const char* format, ...) override {
    va_list args;
    va_start(args, format);
    vsnprintf(buffer_, sizeof(buffer_), format, args);
    va_end(args);
  }
  void Log(const char*) override {}

 private:
  char buffer_[1024];
};

}  // namespace VTX_PXK
