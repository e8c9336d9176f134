#pragma once
#include <ctime>
#include <string>

namespace VTX_PXK {

/// A local wall-clock time with its milliseconds, for time stamps.
struct LocalTime {
  struct tm fields = {};
  int milliseconds = 0;
};

/// The current local time.
LocalTime GetLocalTime();

/// "%Y/%m/%d %H:%M:%S" followed by ".%03d" with the milliseconds,
/// for example "2026/12/15 08:05:09.042".
std::string FormatTimeStamp(const LocalTime& time);

}  // namespace VTX_PXK
