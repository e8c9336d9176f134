#pragma once
#include "device/corvel.h"

namespace VTX_PXK {

/// The radio layer's factory: the tunnel transport over the loader framing,
/// the Corvel driver and the flash file.
CorvelFactory* RadioCorvelFactory();
/// Installs RadioCorvelFactory into the engine (SetCorvelFactory).
void InstallRadioCorvelFactory();

}  // namespace VTX_PXK
