#pragma once

namespace VTX_PXK {

/// What the Tovlib hash routines answer: done, or refused (a null context,
/// null digest, null data of a length above zero, or a negative length).
/// Zero bytes are the empty input whatever their pointer.
constexpr int kTovlibDone = 1;
constexpr int kTovlibRefused = 0;

}  // namespace VTX_PXK
