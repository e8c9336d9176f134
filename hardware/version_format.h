#pragma once
#include <cstddef>
#include <cstdint>

#include "core/result_code.h"

namespace VTX_PXK {

/// Room for any version text with its terminator: layout 8 of 0xFFFFFFFF,
/// "255.31.31.8191 PROD", takes 19 characters.
constexpr size_t kVersionTextSize = 20;

/// Writes a 32-bit version word as text in one of the version layouts (only
/// the low byte of `layout` counts). 2 when the text and its terminator do
/// not fit; the buffer then holds an empty text.
[[nodiscard]] ResultCode FormatVersion(uint32_t value, uint32_t layout, char* buffer, size_t size);

/// Name of an OS type (the low byte of `type`): "legacy OS" ... "untrusted OS".
const char* GetOSTypeName(uint32_t type);

/// Writes the name of one OS-type flag value ("NONE", "FACTORY_OS", ...,
/// "PXK" for any other value); 2 when it does not fit.
[[nodiscard]] ResultCode FormatOSTypeFlags(uint32_t flags, char* buffer, size_t size);

/// Name of a radio code linked into an OS or DSP OS; "Unknown" past the list.
const char* GetRadioCodeName(uint32_t code);

}  // namespace VTX_PXK
