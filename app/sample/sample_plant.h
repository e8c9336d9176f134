#pragma once
// The plant-image half of pxk-sample: a small plant image for a simulated
// device (an OS with its metrics and a file system), written from the
// format rules so that LOAD has real input without any firmware at hand.

/// `pxk-sample --plant <output file> [nor|nand|emmc] [--ump]`: the process
/// exit code. With --ump (NAND only) the OS names its NDK ABI version and
/// two UMP packages come with it.
int RunPlantSample(int argc, char** argv);
