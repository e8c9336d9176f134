/*
 * Binds the radio layer's own transport, driver and flash file classes to the abstract factory
 * interface, and hands the engine that factory through SetCorvelFactory.
 */
#include "radio/corvel_factory.h"

#include "device/boot_image_framing.h"
#include "radio/corvel_driver.h"
#include "radio/corvel_file_image.h"
#include "radio/corvel_transport.h"

namespace VTX_PXK {
namespace {

class RadioFactory : public CorvelFactory {
 public:
  std::unique_ptr<Transport> NewCorvelTransport(Transport* wrapped, Notifier* notifier) override {
    return MakeCorvelTransport<BootImageFraming>(wrapped, notifier);
  }
  std::unique_ptr<Corvel> NewCorvel(PXK* owner, Transport* transport, Notifier* notifier) override {
    return std::unique_ptr<Corvel>(new CorvelDriver(owner, transport, notifier));
  }
  std::unique_ptr<CorvelFlashFile> NewCorvelFlashFile() override {
    return std::unique_ptr<CorvelFlashFile>(new CorvelFileImage());
  }
};

}  // namespace

CorvelFactory* RadioCorvelFactory() {
  // Built on the first call and kept until the program ends, so the pointer returned stays valid
  // and callers must not delete it.
  static RadioFactory factory;
  return &factory;
}

void InstallRadioCorvelFactory() { SetCorvelFactory(RadioCorvelFactory()); }

}  // namespace VTX_PXK
