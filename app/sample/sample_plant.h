#pragma once
// The plant-image half of pxk-sample: a small plant image for a simulated
// device (an OS with its metrics and a file system), written from the
// format rules so that LOAD has real input without any firmware at hand.
#include <cstdint>
#include <string>
#include <vector>

/// `pxk-sample --plant <output file> [nor|nand|emmc] [--ump]`: the process
/// exit code. With --ump (NAND only) the OS names its NDK ABI version and
/// two UMP packages come with it.
int RunPlantSample(int argc, char** argv);

/// The plant image RunPlantSample writes for `kind` (nor, nand or emmc),
/// with a file system of `fsSectors` sectors (0: the sample's own count),
/// whose sectors are filled with a byte pattern after their record when
/// `filled` (else blank, as the sample's); empty for an unknown kind, or for
/// UMP packages on another kind than NAND.
std::vector<uint8_t> BuildSamplePlant(const std::string& kind, bool withUMP, uint32_t fsSectors = 0,
                                      bool filled = false);
