/*
 * Takes seconds and microseconds from one gettimeofday call, so both parts of a stamp belong to
 * the same instant.
 */
#include "platform/local_time.h"

#include <sys/time.h>

#include <cstdio>

namespace VTX_PXK {

LocalTime GetLocalTime() {
  LocalTime now;
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time_t seconds = tv.tv_sec;
  localtime_r(&seconds, &now.fields);
  // Truncates: 42999 microseconds give 42, and the result stays below 1000.
  now.milliseconds = static_cast<int>(tv.tv_usec / 1000);
  return now;
}

std::string FormatTimeStamp(const LocalTime& time) {
  char text[64];
  size_t n = strftime(text, sizeof(text), "%Y/%m/%d %H:%M:%S", &time.fields);
  std::snprintf(text + n, sizeof(text) - n, ".%03d", time.milliseconds);
  return text;
}

}  // namespace VTX_PXK
