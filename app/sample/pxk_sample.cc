// pxk-sample: writes a small hardware-version (HWV) file for one NOR board,
// with its ids, part numbers, class values and memory configuration table, so
// that `pxk FILEINFO <file>` has something to explain without a device; with
// --plant a plant image for LOAD, with --corvel a secondary-processor flash
// file for CORVEL LOAD.
#include <cstdio>
#include <string>
#include <vector>

#include "app/sample/sample_corvel.h"
#include "app/sample/sample_file.h"
#include "app/sample/sample_plant.h"

namespace {

const char kSampleHwv[] =
    "# sample NOR board\n"
    "HARDWARE_VERSION_INFORMATION\n"
    "FILE_VERSION 1.2.0.3\n"
    "FORMAT_VERSION 0.12.0.0\n"
    "HARDWAREID 0x84000F03\n"
    "BOOTROMID 0x00000001\n"
    "POP_NUMBER POP-12345-001-1\n"
    "PCB_NUMBER PCB-12345-001-1\n"
    "NUM_PRG_NAMES 1\n"
    "PRG_NAME 0 STK-12345-001\n"
    "NUM_ENTRIES 2\n"
    "ENTRY 2 0x05\n"
    "ENTRY 1 3\n"
    "NUM_MCT_ENTRIES 6\n"
    "MCT_FLASH_CHIP 0 0 0x01000000 0x01FFFFFF 0x7E200001\n"
    "MCT_OS_FIXED 0x01010000 0x017FFFFF\n"
    "MCT_FS_FIXED 0x10000 0x01800000 0x01FDFFFF 0x10000\n"
    "MCT_OS_NV 0x2000 0x01FF0000 0x01FF3FFF 0x2000\n"
    "MCT_PASSWORD 0x01FF4000\n"
    "MCT_HWV_ENTRY 0x0111\n";

const char kUsage[] =
    "usage: pxk-sample [--] <output file>\n"
    "       pxk-sample --plant <output file> [PROFILE] [--ump|--dsp|--radio] [--fs-size BYTES]\n"
    "       pxk-sample --corvel <output file>\n"
    "Writes a sample hardware-version file (a NOR board) for pxk FILEINFO, or\n"
    "with --plant a sample for pxk LOAD on a simulated device of PROFILE (one of\n"
    "pxk-sim profiles; default nor): a plant image holding an OS and a file\n"
    "system (with --ump, on nand only, two UMP packages as well; with --dsp, on\n"
    "nor-full only, a DSP OS). --fs-size makes the file system hold BYTES bytes\n"
    "(whole file-system sectors), its blank sectors left as holes in the file\n"
    "where the device's erased byte is 0. With --radio, on the profiles with a\n"
    "secondary processor, the plant image holds the secondary-processor flash\n"
    "file alone. --corvel writes that flash file for CORVEL LOAD: every\n"
    "secondary processor of pxk-sim's profiles takes it.\n";

/// Writes `data` to `target` through a file beside it, so a failed write
/// leaves no half file; the process exit code.
int WriteBeside(const std::string& target, const void* data, size_t length) {
  if (sample_file::WriteBeside(target, [&](std::FILE* file) { return std::fwrite(data, 1, length, file) == length; }))
    return 0;
  std::fprintf(stderr, "pxk-sample: cannot write %s\n", target.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--plant") return RunPlantSample(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "--corvel") {
    if (argc != 3) {
      std::fputs(kUsage, stderr);
      return 2;
    }
    const std::vector<uint8_t> file = BuildSampleCorvelFile();
    return WriteBeside(argv[2], file.data(), file.size());
  }
  // Options first; "--" ends them, so a file name may begin with '-'.
  std::vector<std::string> files;
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (options && arg == "--") {
      options = false;
    } else if (options && (arg == "--help" || arg == "-h")) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (options && arg.size() > 1 && arg[0] == '-') {
      std::fprintf(stderr, "pxk-sample: unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    } else {
      files.push_back(arg);
    }
  }
  if (files.size() != 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  return WriteBeside(files[0], kSampleHwv, sizeof(kSampleHwv) - 1);
}
