#pragma once

namespace VTX_PXK {

/// Whether a save replaces the output file (kReplace) or adds to its end
/// (kAppend).
enum class OutputFileMode : bool { kReplace = false, kAppend = true };

}  // namespace VTX_PXK
