#pragma once

namespace VTX_PXK {

/// What the Tovlib hash routines answer: done, or refused (a null context,
/// null data or digest, or a negative length).
constexpr int kTovlibDone = 1;
constexpr int kTovlibRefused = 0;

}  // namespace VTX_PXK
