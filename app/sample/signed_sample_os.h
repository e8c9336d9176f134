#pragma once
// The sample OS images of the secure profiles, signed at build time with the
// SYNTHETIC test key whose public half is the placeholder default RSA
// verification key (sim/data/). pxk-sample carries only the signed images,
// never the key.
#include <cstdint>
#include <string>
#include <vector>

/// The signed sample OS of `profile`; false when the build holds none.
bool SignedSampleOS(const std::string& profile, std::vector<uint8_t>* os);
