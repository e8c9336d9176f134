// Turns the secondary-processor kernel files into the program's kernel table,
// or writes the PLACEHOLDER kernels. Host tool, run by the build.
//
//   pxk-corvel-kernels <kernel folder> <table.cc>   the table from the .bin files
//   pxk-corvel-kernels --placeholder <kernel folder>  the synthetic .bin files
//
// The real flash kernels and the memory-test kernel are device code that
// comes with the secondary-processor data; we do not have them. The
// placeholders have the right sizes: a marker text, the Grelling name tag, a
// NUL, a version text, then bytes of SHA-256 in counter mode over a seed
// naming the kernel. They are never executed (the simulated device only
// checks what it received). Real kernel files of the same names and sizes
// drop in; the table then says they are not placeholders.
#include <openssl/sha.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

struct Kernel {
  const char* name;
  const char* ident;  // the array's name without the k- and -Kernel
  const char* file;
  uint32_t address;
  uint32_t size;
};

const Kernel kKernels[] = {
    {"brasko", "Brasko", "brasko_flash_kernel.bin", 0x100400, 0x4300},
    {"dulmar", "Dulmar", "dulmar_flash_kernel.bin", 0x101150, 0x51B0},
    {"fennet", "Fennet", "fennet_flash_kernel.bin", 0x100A90, 0x5660},
    {"memtest", "Memtest", "memtest_kernel.bin", 0x100070, 0x3420},
};

// The name tags that the kernels and the radio code carry (placeholders too).
const Bytes kGrellingTag = {'G', 'R', 'E', 'L', 'L', 'I', 'N', 'G', ':', 0x01};
const Bytes kCorlithTag = {'C', 'O', 'R', 'L', 'I', 'T', 'H', 'A', 'P', 'P', ':'};

void Append(Bytes* b, const std::string& text) { b->insert(b->end(), text.begin(), text.end()); }

Bytes Placeholder(const Kernel& k) {
  const std::string name = k.name;
  Bytes body;
  Append(&body, "PXK PLACEHOLDER CORVEL KERNEL " + name);
  body.push_back(0);
  body.insert(body.end(), kGrellingTag.begin(), kGrellingTag.end());
  body.push_back(0);
  Append(&body, "PH-" + name + "-1.0");
  body.push_back(0);
  for (uint32_t counter = 0; body.size() < k.size; ++counter) {
    Bytes seed;
    Append(&seed, "PXK placeholder corvel kernel " + name);
    for (int i = 0; i < 4; ++i) seed.push_back(static_cast<uint8_t>(counter >> (8 * i)));
    uint8_t digest[SHA256_DIGEST_LENGTH];
    SHA256(seed.data(), seed.size(), digest);
    body.insert(body.end(), digest, digest + sizeof(digest));
  }
  body.resize(k.size);
  return body;
}

bool ReadFile(const std::string& path, Bytes* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  uint8_t buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out->insert(out->end(), buf, buf + n);
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// Written beside the target and renamed, so a failed run leaves no half file.
bool WriteFile(const std::string& path, const std::string& data) {
  const std::string temp = path + ".tmp";
  FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  ok = std::fclose(f) == 0 && ok;
  if (ok && std::rename(temp.c_str(), path.c_str()) == 0) return true;
  std::remove(temp.c_str());
  return false;
}

std::string Format(const char* format, unsigned value) {
  char text[32];
  std::snprintf(text, sizeof(text), format, value);
  return text;
}

std::string CBytes(const uint8_t* b, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? ", " : "") + Format("0x%02x", b[i]);
  return out;
}

int WritePlaceholders(const std::string& dir) {
  for (const Kernel& k : kKernels) {
    const Bytes body = Placeholder(k);
    if (!WriteFile(dir + "/" + k.file, std::string(body.begin(), body.end()))) {
      std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), k.file);
      return 1;
    }
  }
  return 0;
}

int WriteTable(const std::string& dir, const std::string& out) {
  std::string arrays, rows;
  bool allPlaceholder = true;
  for (const Kernel& k : kKernels) {
    Bytes data;
    if (!ReadFile(dir + "/" + k.file, &data)) {
      std::fprintf(stderr, "cannot read %s/%s\n", dir.c_str(), k.file);
      return 1;
    }
    if (data.size() != k.size) {
      std::fprintf(stderr, "%s must hold %u bytes, not %zu\n", k.file, static_cast<unsigned>(k.size), data.size());
      return 1;
    }
    allPlaceholder = allPlaceholder && data == Placeholder(k);
    if (!arrays.empty()) arrays += "\n";
    arrays += std::string("const uint8_t k") + k.ident + "Kernel[" + Format("%u", k.size) + "] = {\n";
    for (size_t i = 0; i < data.size(); i += 16) {
      const size_t n = data.size() - i < 16 ? data.size() - i : 16;
      arrays += "    " + CBytes(data.data() + i, n) + ",\n";
    }
    arrays += "};\n";
    if (!rows.empty()) rows += "\n";
    rows += std::string("    {\"") + k.name + "\", " + Format("0x%06X", k.address) + ", " + Format("0x%04X", k.size) +
            ", k" + k.ident + "Kernel},";
  }
  std::string text = "// Generated by pxk-corvel-kernels from data/corvel/*.bin. Do not edit.\n";
  if (allPlaceholder) text += "// PLACEHOLDER: synthetic kernels, not the real secondary-processor code.\n";
  text +=
      "#include \"data/corvel_kernels.h\"\n\nnamespace VTX_PXK {\nnamespace {\n\n" + arrays +
      "\nconst CorvelKernel kKernels[kCorvelKernelCount] = {\n" + rows +
      "\n};\n\n}  // namespace\n\nconst bool kCorvelKernelsArePlaceholders = " + (allPlaceholder ? "true" : "false") +
      ";\n\nconst uint8_t kCorvelGrellingNameTag[kCorvelGrellingNameTagLength] = {" +
      CBytes(kGrellingTag.data(), kGrellingTag.size()) +
      "};\nconst uint8_t kCorvelCorlithNameTag[kCorvelCorlithNameTagLength] = {" +
      CBytes(kCorlithTag.data(), kCorlithTag.size()) +
      "};\n\nconst CorvelKernel& GetCorvelKernel(CorvelKernelId id) {\n"
      "  const int i = static_cast<int>(id);\n"
      "  return kKernels[i >= 0 && i < kCorvelKernelCount ? i : 0];\n"
      "}\n\n}  // namespace VTX_PXK\n";
  if (!WriteFile(out, text)) {
    std::fprintf(stderr, "cannot write %s\n", out.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--placeholder") return WritePlaceholders(argv[2]);
  if (argc == 3 && argv[1][0] != '-') return WriteTable(argv[1], argv[2]);
  std::fprintf(stderr,
               "usage: pxk-corvel-kernels <kernel folder> <table.cc>\n"
               "       pxk-corvel-kernels --placeholder <kernel folder>\n");
  return 2;
}
