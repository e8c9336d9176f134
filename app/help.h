#pragma once
#include <string>

namespace VTX_PXK {

/// One page of the built-in help; a part the page lacks is null.
struct HelpPage {
  const char* key;
  const char* title;
  const char* synopsis;
  const char* where;
  const char* description;
  const char* examples;
};

constexpr int kHelpPageCount = 35;

/// Row 0 is the general page; rows 1 to 34 are looked up by key. Keys of
/// CORVEL sub-commands are "CORVEL_" followed by the sub-command word.
extern const HelpPage HelpTable[kHelpPageCount];

/// The text PrintHelp writes for `key` (null: the general page).
std::string FormatHelp(const char* key);

/// Writes the help page of `key` (null: the general page) straight to
/// standard output, whatever the verbosity; an unknown key prints a
/// "not found" line.
void PrintHelp(const char* key);

}  // namespace VTX_PXK
