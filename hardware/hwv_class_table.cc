/*
 * Holds the fixed list of hardware-version class ids with their padded names, and finds a name by
 * walking that list from the top. The table is constant, so a lookup keeps no state, and it hands
 * out pointers to string literals that the caller must not free.
 */
#include "hardware/hwv_class_table.h"

namespace VTX_PXK {

// The ids do not rise steadily (5 comes before 3, and 64 follows 82), so a binary search would
// miss rows. The row count is set in the header and must change together with the list.
const HWVClassEntry HWVClassTable[kHWVClassTableRows] = {
    {1, "Board Revision      "},  {2, "CPU Version         "},  {5, "CPU Family          "},
    {3, "SW Compatibility    "},  {4, "POP Revision        "},  {7, "Power Mgt Hardware  "},
    {8, "Audio Hardware      "},  {9, "Camera              "},  {10, "Battery Door        "},
    {11, "POP Security        "}, {12, "GPS                 "}, {13, "ROM MASK Version    "},
    {14, "RAMImage Compat     "}, {17, "LCD                 "}, {18, "Plastics Type       "},
    {20, "Smart Card Reader   "}, {21, "Trackball           "}, {22, "Touchscreen Dome    "},
    {23, "CDMA Hardware       "}, {24, "VClick Hardware     "}, {49, "DTR Hack            "},
    {50, "RF TX Level         "}, {51, "Backlight           "}, {52, "Bluetooth Test      "},
    {53, "Power Class 4       "}, {54, "Flash               "}, {55, "Hearing Aid Compat  "},
    {56, "WLAN Hardware       "}, {57, "DOCOMO              "}, {58, "Evolved EDGE        "},
    {59, "WCDMA Band supported"}, {60, "WTE supported       "}, {61, "GPS Antenna version "},
    {62, "GSM                 "}, {63, "AWS                 "}, {65, "BSIS support        "},
    {66, "Device variant      "}, {67, "Charger Hardware    "}, {68, "Power Seq Compat    "},
    {69, "WLAN FEM            "}, {70, "Extended temp       "}, {71, "CDMA FEM            "},
    {72, "SIM SLOT            "}, {73, "NFC                 "}, {74, "TavorMG 988MHz      "},
    {75, "CPU Extended        "}, {76, "Secondary CPU       "}, {77, "LTE                 "},
    {78, "ISP                 "}, {79, "MFG DDR Traceability"}, {81, "Holster Mag Sensor  "},
    {82, "Daughter Board      "}, {64, "RCT Band Supported  "}, {83, "DDR Frequency Config"},
    {84, "Thermal Miti Config "}, {85, "Keyboard Lang Var   "}, {86, "RF Sense IC Rev     "},
};

const char* GetHWVClassName(uint32_t classId) {
  for (const HWVClassEntry& row : HWVClassTable) {
    if (row.classId == classId) return row.name;
  }
  // An unknown id gets blanks instead of null, so a caller can print the result unchecked and its
  // columns still line up.
  return "                    ";
}

}  // namespace VTX_PXK
