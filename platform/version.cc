/*
 * Answers with string literals fixed when this source is compiled; rebuilding other sources alone
 * leaves date and time as they were.
 */
#include "platform/version.h"

namespace VTX_PXK {

const char* BuildDate() { return __DATE__; }
const char* BuildTime() { return __TIME__; }

const char* CompilerId() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown compiler";
#endif
}

}  // namespace VTX_PXK
