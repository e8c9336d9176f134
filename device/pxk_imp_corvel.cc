/*
 * Creates the driver that suits the selected loader image, using the installed factory. An image
 * with a tunnel gets a transport of its own beneath the driver, a secondary image uses the device
 * transport directly, and other images succeed without a driver.
 */
#include <new>

#include "device/corvel.h"
#include "device/pxk_imp.h"
#include "device/transport.h"

namespace VTX_PXK {

ResultCode PXK_Imp::CreateCorvel() {
  // The driver goes before its transport, since it was built on a raw pointer to it.
  corvel_.reset();
  corvelTransport_.reset();
  CorvelFactory* factory = GetCorvelFactory();
  // Without the radio layer installed the engine runs without a driver.
  if (factory == nullptr) return kSuccess;
  try {
    if (specifics_.HasCorvelTunnel()) {
      corvelTransport_ = factory->NewCorvelTransport(transport_, notifier_);
      if (!corvelTransport_) return Result::kOutOfMemory;
      corvel_ = factory->NewCorvel(this, corvelTransport_.get(), notifier_);
      if (!corvel_) {
        corvelTransport_.reset();
        return Result::kOutOfMemory;
      }
    } else if (specifics_.GetSelectedImageType() == RAMIMAGE_SECONDARY) {
      corvel_ = factory->NewCorvel(this, transport_, notifier_);
      if (!corvel_) return Result::kOutOfMemory;
    }
  } catch (const std::bad_alloc&) {
    corvel_.reset();
    corvelTransport_.reset();
    return Result::kOutOfMemory;
  }
  return kSuccess;
}

}  // namespace VTX_PXK
