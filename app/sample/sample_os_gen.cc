// pxk-sample-os: writes the unsigned sample OS of one profile, which the
// build then signs for pxk-sample (see signed_sample_os.h).
//
//   pxk-sample-os <profile> <output file>
#include <cstdio>
#include <string>
#include <vector>

#include "app/sample/sample_plant.h"
#include "app/sample/signed_sample_os.h"

// The generator itself carries no signed images.
bool SignedSampleOS(const std::string&, std::vector<uint8_t>*) { return false; }

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pxk-sample-os <profile> <output file>\n");
    return 2;
  }
  const std::vector<uint8_t> os = BuildUnsignedSampleOS(argv[1]);
  if (os.empty()) {
    std::fprintf(stderr, "pxk-sample-os: unknown profile '%s'\n", argv[1]);
    return 2;
  }
  const std::string temp = std::string(argv[2]) + ".tmp";
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (f == nullptr) return 1;
  const bool ok = std::fwrite(os.data(), 1, os.size(), f) == os.size();
  if (std::fclose(f) != 0 || !ok || std::rename(temp.c_str(), argv[2]) != 0) {
    std::remove(temp.c_str());
    std::fprintf(stderr, "pxk-sample-os: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
