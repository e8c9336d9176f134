/*
 * Writes and parses a tagged container with two sections, and undoes the XOR keystream on a dump.
 * The builder and the reader keep the same section order and padding, so one can check the other.
 * The keystream step is separate and works on the bytes of a section, not on the container.
 */
#include "form_container_fixture.h"

#include <openssl/sha.h>

#include <string>

namespace VTX_PXK {
namespace test_support {
namespace {

void AppendTag(std::vector<uint8_t>* out, const std::string& tag) { out->insert(out->end(), tag.begin(), tag.end()); }

void AppendBigEndian(std::vector<uint8_t>* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

std::vector<uint8_t> Chunk(const std::string& tag, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out;
  AppendTag(&out, tag);
  AppendBigEndian(&out, static_cast<uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  // The pad byte is not counted in the chunk's own length, but it does count in the outer FORM
  // length.
  if (body.size() % 2 == 1) out.push_back(0);
  return out;
}

}  // namespace

std::vector<uint8_t> BuildFormContainer(const std::vector<uint8_t>& dump, const std::vector<uint8_t>& key) {
  std::vector<uint8_t> form;
  AppendTag(&form, "VXDM");
  std::vector<uint8_t> edmp = Chunk("EDMP", dump);
  std::vector<uint8_t> ekey = Chunk("EKEY", key);
  form.insert(form.end(), edmp.begin(), edmp.end());
  form.insert(form.end(), ekey.begin(), ekey.end());
  std::vector<uint8_t> out;
  AppendTag(&out, "FORM");
  AppendBigEndian(&out, static_cast<uint32_t>(form.size()));
  out.insert(out.end(), form.begin(), form.end());
  return out;
}

bool ReadFormContainer(const std::vector<uint8_t>& c, std::vector<uint8_t>* dump, std::vector<uint8_t>* key) {
  auto be32 = [&](size_t at) {
    return (uint32_t(c[at]) << 24) | (uint32_t(c[at + 1]) << 16) | (uint32_t(c[at + 2]) << 8) | c[at + 3];
  };
  auto tagAt = [&](size_t at, const char* tag) { return std::string(c.begin() + at, c.begin() + at + 4) == tag; };
  // The size test comes first because the lambdas index without bounds checks.
  if (c.size() < 12 || !tagAt(0, "FORM") || be32(4) != c.size() - 8 || !tagAt(8, "VXDM")) return false;
  std::vector<uint8_t>* sections[] = {dump, key};
  const char* tags[] = {"EDMP", "EKEY"};
  size_t at = 12;
  for (int i = 0; i < 2; ++i) {
    if (at + 8 > c.size() || !tagAt(at, tags[i])) return false;
    const uint32_t n = be32(at + 4);
    // The check above ensures at + 8 fits, so this subtraction cannot wrap.
    if (n > c.size() - at - 8) return false;
    // Outputs are filled as sections pass, so a false return can still leave dump overwritten.
    sections[i]->assign(c.begin() + at + 8, c.begin() + at + 8 + n);
    // A 3-byte body advances 8 + 3 + 1 = 12. If its pad is missing, the position lands past the
    // end and the read fails.
    at += 8 + n + (n & 1);
  }
  return at == c.size();
}

std::vector<uint8_t> SimDumpPlain(const std::vector<uint8_t>& stream, const std::vector<uint8_t>& key) {
  std::vector<uint8_t> plain = stream;
  uint8_t keystream[SHA_DIGEST_LENGTH] = {};
  for (size_t p = 0; p < plain.size(); ++p) {
    // A fresh digest is needed every 20 bytes: position 45 uses byte 5 of block 2. XOR is its own
    // inverse, so the same call also encrypts.
    if (p % SHA_DIGEST_LENGTH == 0) {
      std::vector<uint8_t> seed = key;
      const uint64_t block = p / SHA_DIGEST_LENGTH;
      for (int k = 0; k < 8; ++k) seed.push_back(static_cast<uint8_t>(block >> (8 * k)));
      SHA1(seed.data(), seed.size(), keystream);
    }
    plain[p] ^= keystream[p % SHA_DIGEST_LENGTH];
  }
  return plain;
}

}  // namespace test_support
}  // namespace VTX_PXK
