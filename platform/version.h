#pragma once

// The program's version resource: version numbers, description and legal
// notice, fixed at build time. PXK_VERSION_MAJOR .. PXK_VERSION_BUILD come
// from the build (the project version).

#define PXK_STRINGIZE_INNER(x) #x
#define PXK_STRINGIZE(x) PXK_STRINGIZE_INNER(x)

namespace VTX_PXK {

constexpr int kVersionMajor = PXK_VERSION_MAJOR;
constexpr int kVersionMinor = PXK_VERSION_MINOR;
constexpr int kVersionPatch = PXK_VERSION_PATCH;
constexpr int kVersionBuild = PXK_VERSION_BUILD;

/// "FileVersion": the four numbers joined by dots (3.10.0.15).
constexpr char kFileVersion[] = PXK_STRINGIZE(PXK_VERSION_MAJOR) "." PXK_STRINGIZE(PXK_VERSION_MINOR) "." PXK_STRINGIZE(
    PXK_VERSION_PATCH) "." PXK_STRINGIZE(PXK_VERSION_BUILD);
/// "FileDescription": the first words of the banner.
constexpr char kFileDescription[] = "PXK Device Flash Programmer";
/// "LegalCopyright": the banner's second line.
constexpr char kLegalCopyright[] = "Copyright (C) Vantrex. All rights reserved.";

/// The build's date and time in the compiler's forms ("Mmm dd yyyy",
/// "hh:mm:ss"), and the compiler's identification.
const char* BuildDate();
const char* BuildTime();
const char* CompilerId();

}  // namespace VTX_PXK
