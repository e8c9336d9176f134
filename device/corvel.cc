/*
 * Keeps the process-wide factory pointer in an atomic, so threads can swap and read it without a
 * lock.
 */
#include "device/corvel.h"

#include <atomic>

namespace VTX_PXK {

namespace {
std::atomic<CorvelFactory*> g_corvelFactory{nullptr};
}  // namespace

void SetCorvelFactory(CorvelFactory* factory) { g_corvelFactory.store(factory); }

CorvelFactory* GetCorvelFactory() { return g_corvelFactory.load(); }

}  // namespace VTX_PXK
