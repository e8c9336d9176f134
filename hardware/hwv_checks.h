#pragma once
#include <cstdint>

#include "core/notifier.h"
#include "core/result_code.h"
#include "hardware/bootrom.h"
#include "hardware/dsp_os.h"
#include "hardware/hwv_rules.h"
#include "hardware/memory_config_table.h"
#include "hardware/os_metrics.h"
#include "hardware/ram_image_metrics.h"

namespace VTX_PXK {

// Hardware-version compatibility checks of images against a bootrom. Each
// reads the bootrom's HWV pairs (MCT pairs first; the embedded MCT when
// `mct` is null) and sends its messages at level 1 when a notifier is given.

/// Compares a rule list with the bootrom's pairs: 0, 2 (a null list or one
/// that ends early), 55/122 a class that is not allowed, 66 a required class
/// missing, 67 below every range, 68 above, 130 between ranges.
[[nodiscard]] ResultCode CheckHWV(const Bootrom& bootrom, const HWVInterface* rules, const MemoryConfigTable* mct,
                                  Notifier* notifier);

/// The hardware id, bands and HWV rules of an OS against the bootrom.
[[nodiscard]] ResultCode CheckOSCompatibility(const Bootrom& bootrom, const OS* os, const MemoryConfigTable* mct,
                                              bool skipClassCheck, Notifier* notifier);

/// The RAM loader's rules of classes 1 and 14 against the bootrom; its codes
/// are the RAM-loader forms 119-122 and 131.
[[nodiscard]] ResultCode CheckRamImageHWV(const Bootrom& bootrom, const RamImageMetrics* metrics,
                                          const MemoryConfigTable* mct, Notifier* notifier);

/// Bytes 0, 1 and 3 of the DSP OS kernel's hardware id against the bootrom's.
[[nodiscard]] ResultCode CheckDSPOSHardwareID(const Bootrom& bootrom, const DSPOS* dspos);

/// Rules of data/model_rules (device data, empty as shipped): the hardware
/// id exempt from "OS too old" (54), and the (bands mask, OS hardware id)
/// pairs accepted for OS metrics older than 3.0 (index i of both lists).
extern const char kOldOSExemptRule[];
extern const char kLegacyOSBandsRule[];
extern const char kLegacyOSHardwareIdRule[];

}  // namespace VTX_PXK
