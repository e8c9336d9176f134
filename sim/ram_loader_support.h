#pragma once
// What the files of the RAM loader's handler share: building replies,
// payload words, the loader values a device file keeps, flash ranges.
#include <cstdint>
#include <initializer_list>
#include <string>

#include "sim/ram_loader_handler.h"

namespace VTX_PXK {
namespace sim {

class SimDevice;
struct SimDeviceFile;

namespace ram_loader {

std::string Hex(uint32_t v);
/// Payload word `index`, or `fallback` where the payload ends before it.
uint32_t W(const Bytes& p, size_t index, uint32_t fallback = 0);
Bytes Words(std::initializer_list<uint32_t> words);
RamLoaderHandler::Answer Reply(uint8_t code, Bytes payload = {});
/// A NAK with its reason word.
RamLoaderHandler::Answer Nak(uint32_t reason);

// Typed access to the loader's persisted values.
uint32_t GetWord(const SimDeviceFile& s, const std::string& key, uint32_t fallback);
void SetWord(SimDevice& device, const std::string& key, uint32_t v);
Bytes GetBlob(const SimDeviceFile& s, const std::string& key);

/// Whether the flash is unit-addressed (NAND, eMMC) rather than by NOR byte address.
bool Unit(const SimDeviceFile& s);
/// Flash offset of a NOR byte address range; false outside the flash.
bool NorOffset(const SimDeviceFile& s, uint64_t address, uint64_t n, uint64_t* offset);
bool InFlash(const SimDeviceFile& s, uint64_t offset, uint64_t n);
/// A flash range [offset, offset + n) of one MCT entry of `type` (words
/// first, last: addresses on NOR, blocks otherwise).
bool MctRange(const SimDeviceFile& s, uint8_t type, uint64_t* offset, uint64_t* n);

}  // namespace ram_loader
}  // namespace sim
}  // namespace VTX_PXK
