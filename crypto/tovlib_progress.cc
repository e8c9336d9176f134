/*
 * Keeps one library-wide callback in an atomic pointer; reporting loads it once, so the null test
 * and the call use the same value.
 */
#include "crypto/tovlib_progress.h"

#include <atomic>

namespace VTX_PXK {
namespace {
std::atomic<Tovlib_ProgressCallback> g_callback{nullptr};
}  // namespace

void Tovlib_setProgressCallback(Tovlib_ProgressCallback callback) { g_callback.store(callback); }

void Tovlib_reportProgress() {
  Tovlib_ProgressCallback callback = g_callback.load();
  if (callback != nullptr) callback();
}

}  // namespace VTX_PXK
