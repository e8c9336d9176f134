#pragma once
// Hardware-version (HWV) text files for tests: a valid base file for a NOR
// device and helpers to change, add or drop its lines.
#include <string>
#include <vector>

namespace VTX_PXK {
namespace fixtures {

/// The lines of an HWV file, edited by key (the first token of a line).
class HwvText {
 public:
  /// A valid 0.12.0.0 NOR file: one 16 MiB chip 0x7E200001 at 0x01000000 with an OS,
  /// a fixed file system, OS NV and a password sector.
  static HwvText NorBase();
  /// A valid 0.12.0.0 NAND file: a 2048-block NAND chip 0x40EC (vendor 0xEC,
  /// device 0x40; 128 KiB blocks).
  static HwvText NandBase();

  /// Replaces the first line with this key, or appends when there is none.
  HwvText& Set(const std::string& key, const std::string& line);
  /// Removes every line with this key.
  HwvText& Drop(const std::string& key);
  /// Appends a line (MCT lines also raise NUM_MCT_ENTRIES).
  HwvText& Add(const std::string& line);
  /// Inserts a line first.
  HwvText& Prepend(const std::string& line);
  /// Sets NUM_MCT_ENTRIES to the number of MCT_ lines.
  HwvText& FixMctCount();

  /// The text, each line ended by `lineEnd`.
  std::string Text(const std::string& lineEnd = "\n") const;

  std::vector<std::string> lines;
};

}  // namespace fixtures
}  // namespace VTX_PXK
