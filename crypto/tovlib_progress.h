#pragma once

namespace VTX_PXK {

/// The crypto library's progress callback: one library-wide function without
/// arguments, null unless set; the SHA-1 and SHA-224/256 updates call it.
typedef void (*Tovlib_ProgressCallback)();

void Tovlib_setProgressCallback(Tovlib_ProgressCallback callback);

/// Calls the callback when one is set.
void Tovlib_reportProgress();

}  // namespace VTX_PXK
