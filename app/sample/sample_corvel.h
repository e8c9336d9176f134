#pragma once
// The secondary-processor half of pxk-sample: a small flash file for the
// radios of the simulated devices, written from the format rules, so that
// CORVEL LOAD and LOAD of a plant image with a radio part have real input.
#include <cstdint>
#include <vector>

/// The sample flash file: its code version, a configuration that lists the
/// three radio kinds of the simulated devices on the 4 MiB chip (which every
/// radio holds), and a code block and a codeplug block to program. It has no
/// Grelling block (the radio's own kernel is never written) and no script.
std::vector<uint8_t> BuildSampleCorvelFile();

/// The code version word the sample carries.
constexpr uint32_t kSampleCorvelCodeVersion = 0x0C010203u;
