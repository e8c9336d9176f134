#pragma once
// The plant-image half of pxk-sample: a small plant image for a simulated
// device (an OS with its metrics and a file system), written from the
// format rules so that LOAD has real input without any firmware at hand.
#include <cstdint>
#include <string>
#include <vector>

/// `pxk-sample --plant <output file> [PROFILE] [--ump|--dsp|--radio] [--fs-size BYTES]`:
/// the process exit code. PROFILE is one of pxk-sim's profiles (default
/// nor). With --ump (nand only) the OS names its NDK ABI version and two UMP
/// packages come with it; with --dsp (nor-full only, the model with a DSP OS
/// region) a DSP OS part does. --fs-size sets the file system's size. With
/// --radio (the profiles with a secondary processor) the image holds the
/// sample secondary-processor flash file alone.
int RunPlantSample(int argc, char** argv);

/// The sample OS of `profile` before it is signed (empty for an unknown
/// profile): the build signs the secure profiles' with the synthetic key.
std::vector<uint8_t> BuildUnsignedSampleOS(const std::string& profile);

/// The plant image RunPlantSample writes for `kind` (a profile name),
/// with a file system of `fsSectors` sectors (0: the sample's own count),
/// whose sectors are filled with a byte pattern after their record when
/// `filled` (else blank, as the sample's); empty for an unknown kind, or for
/// UMP packages on another kind than NAND, or for a DSP OS on another than
/// nor-full, or for a secure profile when the build holds no signed OS.
std::vector<uint8_t> BuildSamplePlant(const std::string& kind, bool withUMP, uint32_t fsSectors = 0,
                                      bool filled = false, bool withDSPOS = false);
