/*
 * Supplies two valid HWV texts as lists of lines and the edits that tests make to them. The edits
 * find lines by their first token and return the object, so calls can be chained before Text joins
 * the result. Drop and Add keep NUM_MCT_ENTRIES in step with the MCT_ lines, but Set and Prepend
 * do not, so a deliberately wrong count has to be set last.
 */
#include "hwv_fixtures.h"

#include <sstream>

namespace VTX_PXK {
namespace fixtures {

namespace {

// Leading blanks are skipped, and a blank line gives an empty key.
std::string KeyOf(const std::string& line) {
  std::istringstream in(line);
  std::string key;
  in >> key;
  return key;
}

// NUM_MCT_ENTRIES does not start with MCT_ and so is not counted as an entry itself.
bool IsMctLine(const std::string& line) { return KeyOf(line).compare(0, 4, "MCT_") == 0; }

}  // namespace

HwvText HwvText::NorBase() {
  HwvText t;
  t.lines = {
      "# test variant",
      "HARDWARE_VERSION_INFORMATION",
      "FILE_VERSION 1.2.0.3",
      "FORMAT_VERSION 0.12.0.0",
      "HARDWAREID 0x84000F03",
      "BOOTROMID 0x00000001",
      "POP_NUMBER POP-12345-001-1",
      "PCB_NUMBER PCB-12345-001-1",
      "NUM_PRG_NAMES 1",
      "PRG_NAME 0 STK-12345-001",
      "NUM_ENTRIES 2",
      "ENTRY 2 0x05",
      "ENTRY 1 3",
      "NUM_MCT_ENTRIES 6",
      "MCT_FLASH_CHIP 0 0 0x01000000 0x01FFFFFF 0x7E200001",
      "MCT_OS_FIXED 0x01010000 0x017FFFFF",
      "MCT_FS_FIXED 0x10000 0x01800000 0x01FDFFFF 0x10000",
      "MCT_OS_NV 0x2000 0x01FF0000 0x01FF3FFF 0x2000",
      "MCT_PASSWORD 0x01FF4000",
      "MCT_HWV_ENTRY 0x0111",
  };
  return t;
}

HwvText HwvText::NandBase() {
  HwvText t;
  t.lines = {
      "HARDWARE_VERSION_INFORMATION",
      "FILE_VERSION 1.0.0.0",
      "FORMAT_VERSION 0.12.0.0",
      "HARDWAREID 0x85001203",
      "BOOTROMID 0x00000002",
      "ODM_NUMBER ODM-54321-002-7",
      "NUM_PRG_NAMES 1",
      "PRG_NAME 0 DIG-54321-002",
      "NUM_ENTRIES 1",
      "ENTRY 2 0x20",
      "NUM_MCT_ENTRIES 5",
      "MCT_FLASH_CHIP_NAND 0 0 0 2047 0x40EC",
      "MCT_BOOTROM_NAND 0 3",
      "MCT_HWV_NAND 0 4",
      "MCT_OS_FIXED_NAND 5 200",
      "MCT_FS_FIXED_NAND 201 2047",
  };
  return t;
}

// Where a key repeats, as ENTRY does in NorBase, only the first line changes, whereas Drop removes
// them all.
HwvText& HwvText::Set(const std::string& key, const std::string& line) {
  for (std::string& l : lines) {
    if (KeyOf(l) == key) {
      l = line;
      return *this;
    }
  }
  lines.push_back(line);
  return *this;
}

HwvText& HwvText::Drop(const std::string& key) {
  std::vector<std::string> kept;
  for (const std::string& l : lines) {
    if (KeyOf(l) != key) kept.push_back(l);
  }
  lines = kept;
  // Only the MCT count is renewed; after dropping ENTRY or PRG_NAME lines, their own counts keep
  // the old number.
  return FixMctCount();
}

HwvText& HwvText::Add(const std::string& line) {
  lines.push_back(line);
  if (IsMctLine(line)) FixMctCount();
  return *this;
}

HwvText& HwvText::Prepend(const std::string& line) {
  lines.insert(lines.begin(), line);
  return *this;
}

HwvText& HwvText::FixMctCount() {
  int n = 0;
  for (const std::string& l : lines) n += IsMctLine(l) ? 1 : 0;
  // If the count line itself was dropped, nothing matches here and it stays absent.
  for (std::string& l : lines) {
    if (KeyOf(l) == "NUM_MCT_ENTRIES") l = "NUM_MCT_ENTRIES " + std::to_string(n);
  }
  return *this;
}

std::string HwvText::Text(const std::string& lineEnd) const {
  std::string s;
  for (const std::string& l : lines) s += l + lineEnd;
  return s;
}

}  // namespace fixtures
}  // namespace VTX_PXK
