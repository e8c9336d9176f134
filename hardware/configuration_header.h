#pragma once
#include <cstdint>

#include "core/result_code.h"

namespace VTX_PXK {

class FileImage;
class Notifier;

/// A boot configuration header that collects register settings by name,
/// renders them as the binary block a boot ROM reads and prints them.
/// The base operations do nothing and answer 2.
class ConfigurationHeader {
 public:
  [[nodiscard]] virtual ResultCode Clear() { return Result::kInternalError; }
  [[nodiscard]] virtual ResultCode AddSetting(Notifier* /*notifier*/, const char* /*name*/, uint32_t /*value*/) {
    return Result::kInternalError;
  }
  [[nodiscard]] virtual ResultCode Generate(Notifier* /*notifier*/, uint8_t* /*buffer*/, uint32_t /*size*/,
                                            uint32_t* length) {
    if (length != nullptr) *length = 0;
    return Result::kInternalError;
  }
  [[nodiscard]] virtual ResultCode InsertIntoBootrom(Notifier* /*notifier*/, FileImage* /*image*/) {
    return Result::kInternalError;
  }
  [[nodiscard]] virtual ResultCode Print(Notifier* /*notifier*/) { return Result::kInternalError; }
  virtual ~ConfigurationHeader() {}
};

}  // namespace VTX_PXK
