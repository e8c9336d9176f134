#pragma once
// The action-log entries a simulated device file holds, for black-box tests
// that check what a run left on the device.
#include <string>
#include <vector>

#include "sim/device_file.h"

namespace VTX_PXK {
namespace test_support {

/// The entries of the action log in the device file `path`, oldest first,
/// each as stored: TIME:VERSION:TAG[:TEXT][--CODE]. Empty when the file does
/// not load (`*error` then says why).
inline std::vector<std::string> ActionLogEntries(const std::string& path, std::string* error) {
  sim::SimDeviceFile d;
  std::vector<std::string> entries;
  if (!d.Load(path, error)) return entries;
  std::string entry;
  for (uint8_t b : d.actionLog) {
    if (b != 0) {
      entry += static_cast<char>(b);
      continue;
    }
    entries.push_back(entry);
    entry.clear();
  }
  return entries;
}

/// `entry` from its tag on: the time and version fields left off (the
/// whole entry when it has fewer fields).
inline std::string EntryFromTag(const std::string& entry) {
  const size_t first = entry.find(':');
  const size_t second = first == std::string::npos ? first : entry.find(':', first + 1);
  return second == std::string::npos ? entry : entry.substr(second + 1);
}

/// An action log of exactly `size` bytes as a device keeps it: entries of
/// up to 99 characters, each ended by its NUL.
inline std::vector<uint8_t> ActionLogOfSize(size_t size) {
  std::vector<uint8_t> log;
  while (log.size() < size) {
    const size_t left = size - log.size();
    log.insert(log.end(), left > 100 ? 99 : left - 1, 'e');
    log.push_back(0);
  }
  return log;
}

}  // namespace test_support
}  // namespace VTX_PXK
