#include "form_container_fixture.h"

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

}  // namespace test_support
}  // namespace VTX_PXK
