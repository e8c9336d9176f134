#pragma once
#include <cstdint>

#include "core/progress_phase.h"
#include "core/result_code.h"

namespace VTX_PXK {

/// Phase names (slots 0-13), result messages (14 + code) and the
/// hardware-version parser's messages (184 + parser code); slot 249 is null.
extern const char* const MessageTable[250];

constexpr int kMessageTableResultBase = 14;
constexpr int kMessageTableParserBase = 184;

/// Message of a result code 0..169; null outside that range.
const char* GetResultMessage(ResultCode code);
/// Name of a progress phase 0..13; null outside that range.
const char* GetPhaseName(ProgressPhase phase);
/// Message of a hardware-version parser code 0..64; null outside that range.
const char* GetParserMessage(int32_t parserCode);

}  // namespace VTX_PXK
