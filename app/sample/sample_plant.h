#pragma once
// The plant-image half of pxk-sample: a small plant image for a simulated
// device (an OS with its metrics and a file system), written from the
// format rules so that LOAD has real input without any firmware at hand.
#include <cstdint>
#include <string>
#include <vector>

/// `pxk-sample --plant <output file> [nor|nand|emmc|nor-full] [--ump|--dsp]`:
/// the process exit code. With --ump (NAND only) the OS names its NDK ABI
/// version and two UMP packages come with it; with --dsp (nor-full only, the
/// model with a DSP OS region) a DSP OS part does.
int RunPlantSample(int argc, char** argv);

/// The plant image RunPlantSample writes for `kind` (nor, nand, emmc or nor-full),
/// with a file system of `fsSectors` sectors (0: the sample's own count),
/// whose sectors are filled with a byte pattern after their record when
/// `filled` (else blank, as the sample's); empty for an unknown kind, or for
/// UMP packages on another kind than NAND, or for a DSP OS on another than
/// nor-full.
std::vector<uint8_t> BuildSamplePlant(const std::string& kind, bool withUMP, uint32_t fsSectors = 0,
                                      bool filled = false, bool withDSPOS = false);
