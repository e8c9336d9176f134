#pragma once
#include <cstdint>

namespace VTX_PXK {

/// The outcome of every operation: 0 is success, 1..169 own a fixed
/// message in MessageTable, 170 marks a started operation in the action log.
typedef int32_t ResultCode;

constexpr ResultCode kSuccess = 0;
constexpr ResultCode kLastCodeWithMessage = 169;
constexpr ResultCode kOperationStarted = 170;

/// Every result code by name, each named after its message (quoted beside it
/// where it fits).
struct Result {
  static constexpr ResultCode kSuccess = VTX_PXK::kSuccess;
  static constexpr ResultCode kAborted = 1;        // "ABORTED"
  static constexpr ResultCode kInternalError = 2;  // "Internal Error."
  static constexpr ResultCode kOutOfMemory = 3;    // "Out of Windows memory"
  static constexpr ResultCode kBadParameters = 4;  // "Bad Parameters!"
  static constexpr ResultCode kInvalidObject = 5;  // "Internal: invalid object"
  static constexpr ResultCode kNotConnected = 6;   // "Internal: not connected"
  static constexpr ResultCode kHugeFrame = 7;      // "Bootrom: sent HUGE frame!"
  // "This device is unknown. Please use a newer version of the loader s..."
  static constexpr ResultCode kUnknownDevice = 8;
  // "Flash Chip unknown. Please use a newer version of the loader softw..."
  static constexpr ResultCode kUnknownFlashChip = 9;
  // "This loader software is too old for this device. Please use a newe..."
  static constexpr ResultCode kLoaderTooOld = 10;
  static constexpr ResultCode kOSTooNew = 11;  // "The OS is too new for this loader software."
  // "This loader software requires a more recent OS on the device."
  static constexpr ResultCode kOSTooOld = 12;
  static constexpr ResultCode kPortOpenFailed = 13;       // "COM Error. Unable to open/config port"
  static constexpr ResultCode kCommunicationsError = 14;  // "Communications error."
  static constexpr ResultCode kTimedOut = 15;             // "Communications timed out"
  static constexpr ResultCode kFileNotValid = 16;         // "File not valid"
  static constexpr ResultCode kOpenFailed = 17;           // "Can't open file/File not found"
  static constexpr ResultCode kSeekFailed = 18;           // "Can't seek in file"
  static constexpr ResultCode kReadFailed = 19;           // "Can't read file"
  static constexpr ResultCode kWriteFailed = 20;          // "Can't write file"
  static constexpr ResultCode kOSDeviceMismatch = 21;     // "This OS does not match this device!"
  // "Sorry, without an OS, I can't save or load the file system"
  static constexpr ResultCode kNoOSForFileSystem = 22;
  // "This filesystem is too large to fit on this device"
  static constexpr ResultCode kFileSystemTooLarge = 23;
  static constexpr ResultCode kRamImageInvalid = 24;        // "Internal Error: RAM Image invalid."
  static constexpr ResultCode kInvalidOnSecureDevice = 25;  // "Operation/parameters invalid on secure device!"
  static constexpr ResultCode kUnknownFileType = 26;        // "File type unknown"
  static constexpr ResultCode kOSNotSigned = 27;            // "OS is not crypto signed"
  static constexpr ResultCode kOSSignatureInvalid = 28;     // "OS signature is invalid"
  // "Connected to BootImage. Don't call ConnectToBootImage before makin..."
  static constexpr ResultCode kConnectedToBootImage = 29;
  // "Not connected to BootImage. Call  ConnectToBootImage before making..."
  static constexpr ResultCode kNotConnectedToBootImage = 30;
  static constexpr ResultCode kBootromCrcInvalid = 31;  // "Invalid CRC in the bootrom"
  static constexpr ResultCode kNotSupported = 32;       // "Command not supported on this device"
  static constexpr ResultCode kMoreThanOneDevice = 33;  // "More than one USB device connected, please choose"
  static constexpr ResultCode kCouldNotConnect = 34;    // "Could not connect to USB Device"
  // "USB loader channel busy -- if you aren't running another instance..."
  static constexpr ResultCode kLoaderChannelBusy = 35;
  static constexpr ResultCode kNoDeviceManager = 36;     // "Could not connect to Skerrow Device Manager"
  static constexpr ResultCode kChannelClosed = 37;       // "USB Channel closed unexpectedly"
  static constexpr ResultCode kTransmitFailed = 38;      // "Unable to transmit to USB device"
  static constexpr ResultCode kReceiveFailed = 39;       // "Unable to receive from USB device"
  static constexpr ResultCode kDeviceDisappeared = 40;   // "Internal Error: device disappeared"
  static constexpr ResultCode kNukeUnderway = 41;        // "NUKE underway"
  static constexpr ResultCode kNukeWhileConnected = 42;  // "NUKE error. Shouldn't be connected first"
  static constexpr ResultCode kMctCorrupt = 43;          // "This device's Memory Configuration Table is corrupt."
  // file system incompatible with this device
  static constexpr ResultCode kFileSystemIncompatible = 44;
  static constexpr ResultCode kBadFileCrc = 45;  // "The file has a bad CRC."
  // HWV file without useful MCT information
  static constexpr ResultCode kHwvWithoutMct = 46;
  static constexpr ResultCode kMctTooBig = 47;              // MCT too big for this bootrom
  static constexpr ResultCode kBootromDeviceMismatch = 48;  // "This bootrom does not match this device!"
  static constexpr ResultCode kQcnvOnlyForQct = 49;         // "Only QCT devices need the QCNV file!"
  static constexpr ResultCode kVerifyFailed = 50;           // "Flash verification error"
  static constexpr ResultCode kUncalibrated = 51;           // "Device uncalibrated -- missing band map"
  static constexpr ResultCode kBandMapMismatch = 52;        // "OS band map does not match device's"
  static constexpr ResultCode kOSVersionUnsupported = 53;   // "OS version no longer supported"
  // "The OSStore format expected by OS is incompatible with device"
  static constexpr ResultCode kOSStoreIncompatible = 54;
  // "This OS software does not support this hardware variant."
  static constexpr ResultCode kOSVariantUnsupported = 55;
  // "Battery level too low for loading. Please charge your device first."
  static constexpr ResultCode kBatteryTooLow = 56;
  static constexpr ResultCode kRegistryError = 57;          // "Error accessing the Registry"
  static constexpr ResultCode kBatteryVoltageInvalid = 58;  // "Battery voltage is invalid."
  static constexpr ResultCode kCorvelRamImageError = 59;    // "Corvel RAM image error."
  static constexpr ResultCode kNoBootrom = 60;              // no bootrom given
  static constexpr ResultCode kFatFsUnsupported = 61;       // "FAT FS is not supported by this OS."
  static constexpr ResultCode kPartListFull = 62;           // "SW Parts List is full."
  static constexpr ResultCode kPartListEmpty = 63;          // "SW Parts List is already empty."
  // "Expected OS address is not appropriate for this device."
  static constexpr ResultCode kOSAddressInvalid = 64;
  static constexpr ResultCode kNoRoomForLabels = 65;  // "No more room for labels in this SFI."
  // "This OS software does not support this version of hardware."
  static constexpr ResultCode kOSHardwareVersionUnsupported = 66;
  // "Support for this version of hardware has been dropped in the OS...."
  static constexpr ResultCode kOSHardwareVersionDropped = 67;
  // "This OS software has not been updated to support this version of h..."
  static constexpr ResultCode kOSHardwareVersionNotYet = 68;
  static constexpr ResultCode kRegionNotSectorAligned = 69;  // "Flash region is not sector aligned."
  static constexpr ResultCode kPasswordNotNuked = 70;        // "Password detected, this device was not nuked"
  // "Write must be sector aligned and a multiple of 2 bytes."
  static constexpr ResultCode kWriteNotAligned = 71;
  static constexpr ResultCode kIdenBinaryUnsupported = 72;  // "iDEN binary does not support this device."
  static constexpr ResultCode kSecurityError = 73;          // "Security error."
  static constexpr ResultCode kCorvelProgramFailed = 74;    // "Corvel flash program command failed."
  static constexpr ResultCode kS19UndefinedRegion = 75;     // "S19 file has records in undefined regions"
  static constexpr ResultCode kInvalidDobbetScript = 76;    // "Invalid Dobbet script."
  // file system incompatible: sector size mismatch
  static constexpr ResultCode kFsSectorSizeMismatch = 77;
  // file system incompatible: App FS version mismatch
  static constexpr ResultCode kFsAppVersionMismatch = 78;
  // file system incompatible: OS FS version mismatch
  static constexpr ResultCode kFsOSVersionMismatch = 79;
  static constexpr ResultCode kApiTableOSLinked = 80;           // "API table included, but OS already linked."
  static constexpr ResultCode kImportWithoutFailureTable = 81;  // "import table found, but no failure table."
  static constexpr ResultCode kExportWithoutOS = 82;            // "export table found, but no OS is present."
  static constexpr ResultCode kImportWithoutApp = 83;           // "import table found, but no App is present."
  static constexpr ResultCode kFailureTableWithoutApp = 84;     // "failure table found, but no App is present."
  static constexpr ResultCode kNoHwvFile = 85;                  // no HWV file given
  static constexpr ResultCode kOSTooBig = 86;                   // "OS file too big for this device"
  static constexpr ResultCode kOtaInProgress = 87;        // "An OTA update is in progress: complete it or do a WIPE"
  static constexpr ResultCode kLdrCorrupt = 88;           // "LDR section corrupt."
  static constexpr ResultCode kFixFailed = 89;            // "Fix failed."
  static constexpr ResultCode kFileNotUsed = 90;          // a given file was not used
  static constexpr ResultCode kEncryptedFileSystem = 91;  // "Cannot load encrypted file system"
  static constexpr ResultCode kRamImageLibVersionMismatch = 92;  // "RAMIMAGE_LIB_VERSION mismatch"
  static constexpr ResultCode kDalkError = 93;                   // "DALK error.  See SKToolAuth log for details."
  // "SKToolAuth is not installed.  See " PXK_URL_AUTH_CLIENT
  static constexpr ResultCode kToolAuthNotInstalled = 94;
  // "USB driver is too old to support DALK.  Upgrade to at least 4.0.1.1."
  static constexpr ResultCode kNoDalkSupport = 95;
  static constexpr ResultCode kBootromDowngrade = 96;  // "Cannot downgrade bootrom."
  // "This OS Build suffers from SDR178315.  See " PXK_URL_OS_DEFECT " f..."
  static constexpr ResultCode kOSBuildDefect = 97;
  static constexpr ResultCode kEfsNotContiguous = 98;       // "EFS partitions must be contiguous."
  static constexpr ResultCode kBatteryVoltageUnknown = 99;  // "Battery Voltage Unknown"
  static constexpr ResultCode kNoCorvelApplication = 100;   // "No Corvel application loaded"
  static constexpr ResultCode kGrellingEraseRefused = 101;  // "Not allowed to erase Corvel Grelling."
  static constexpr ResultCode kDumpOverflow = 102;          // "Flash dump buffer overflow."
  static constexpr ResultCode kDuplicateSections = 103;     // "Merged files have duplicate sections."
  static constexpr ResultCode kCorvelUnresponsive = 104;    // "Corvel unresponsive"
  static constexpr ResultCode kNandOnly = 105;              // "Command works only on NAND devices."
  static constexpr ResultCode kFlashDriversInvalid = 106;   // "Invalid or incompatible flash drivers."
  // "DALK permissions failure.  See " PXK_URL_PERMISSION
  static constexpr ResultCode kPermissionFailure = 107;
  static constexpr ResultCode kUnexpectedFrame = 108;           // "Unexpected frame returned by the device."
  static constexpr ResultCode kUnavailable = 109;               // "Value unavailable"
  static constexpr ResultCode kFileExists = 110;                // "File already exists."
  static constexpr ResultCode kNdkUnsupported = 111;            // "OS does not support NDK"
  static constexpr ResultCode kSignatureTypeUnsupported = 112;  // "File does not support this signature type"
  static constexpr ResultCode kUmpStoreInitFailed = 113;        // "The ramimage UMPStore failed to initialize."
  // "Error occurred when trying to read UMP file info from device."
  static constexpr ResultCode kUmpInfoReadFailed = 114;
  static constexpr ResultCode kUmpHeaderTooOld = 115;       // "The UMP header version is too old."
  static constexpr ResultCode kLdrAppendUnsupported = 116;  // "LDR Append data found but not supported by OS"
  static constexpr ResultCode kLdrAppendMissing = 117;      // "OS requires LDR Append data but none found"
  // "Hash of LDR append data does not match that in the OS."
  static constexpr ResultCode kLdrAppendHashMismatch = 118;
  // "The ramimage does not support this hardware variant."
  static constexpr ResultCode kRamImageVariantUnsupported = 119;
  // "The ramimage does not support this version of hardware."
  static constexpr ResultCode kRamImageHardwareVersionUnsupported = 120;
  // "Support for this version of hardware has been dropped in the ramim..."
  static constexpr ResultCode kRamImageHardwareVersionDropped = 121;
  // "The ramimage has not been updated to support this version of hardw..."
  static constexpr ResultCode kRamImageHardwareVersionNotYet = 122;
  // "The UMP file is probably corrupted, the file size does not match t..."
  static constexpr ResultCode kUmpSizeMismatch = 123;
  static constexpr ResultCode kUmpNotSigned = 124;         // "UMP is not crypto signed"
  static constexpr ResultCode kUmpSignatureInvalid = 125;  // "UMP signature is invalid"
  static constexpr ResultCode kDongleDeprecated = 126;     // "Required security dongle support is deprecated"
  static constexpr ResultCode kRamImageNotSigned = 127;    // "The ramimage is not crypto signed."
  static constexpr ResultCode kHeadersInvalid = 128;       // "TESQ file headers invalid"
  // "Unsupported TESK file version. Get a newer version of the tool."
  static constexpr ResultCode kVersionUnsupported = 129;
  // "This OS does not support this version of hardware. Try a version o..."
  static constexpr ResultCode kOSHardwareVersionMissing = 130;
  // "This ramimage does not support this version of hardware. Try a ver..."
  static constexpr ResultCode kRamImageHardwareVersionMissing = 131;
  static constexpr ResultCode kTrailerInvalid = 132;             // "TESK archive has unexpected trailer size/content"
  static constexpr ResultCode kEmbeddedSignatureMismatch = 133;  // "Imbedded signature does not match."
  static constexpr ResultCode kSignatureFileNotFound = 134;      // "Signature file not found."
  static constexpr ResultCode kRsaError = 135;                   // "RSA error."
  static constexpr ResultCode kBrwSignatureInvalid = 136;        // "BRW signature is invalid"
  static constexpr ResultCode kUmpPartitionNotFound = 137;       // "The UMP partition was not found on the device."
  static constexpr ResultCode kUmpCountIncorrect = 138;          // "The number of UMPs on the device is incorrect."
  static constexpr ResultCode kUmpVerifyFailed = 139;            // "Flash verification failed for the UMP partition."
  static constexpr ResultCode kUmpCrcInvalid = 140;              // "Invalid CRC in UMP data."
  // "Attempted to modify Write Protected area on the flash device"
  static constexpr ResultCode kWriteProtected = 141;
  static constexpr ResultCode kFlashFailure = 142;                   // "Flash Operation Failure."
  static constexpr ResultCode kWrongDevice = 143;                    // "This file does not match this device!"
  static constexpr ResultCode kHwvFileError = 144;                   // "Error reading/parsing HWV file"
  static constexpr ResultCode kFileRequired = 145;                   // "Command requires a file"
  static constexpr ResultCode kMissingCommand = 146;                 // "Missing Command"
  static constexpr ResultCode kUnknownCommand = 147;                 // "Unknown command"
  static constexpr ResultCode kInvalidOption = 148;                  // "Invalid option"
  static constexpr ResultCode kMissingCorvelCommand = 149;           // "Missing Corvel Command"
  static constexpr ResultCode kUnknownCorvelCommand = 150;           // "Unknown Corvel command"
  static constexpr ResultCode kInvalidCorvelOption = 151;            // "Invalid Corvel option"
  static constexpr ResultCode kMissingRange = 152;                   // "Missing Range"
  static constexpr ResultCode kMissingHisHosMode = 153;              // "Missing HIS/HOS Mode"
  static constexpr ResultCode kOptionConflict = 154;                 // "Option Conflict"
  static constexpr ResultCode kDuplicateOption = 155;                // "Duplicate Option"
  static constexpr ResultCode kEmptyPassword = 156;                  // "Password cannot be empty"
  static constexpr ResultCode kLogFileFailed = 157;                  // "Unable to create log file"
  static constexpr ResultCode kInvalidUsbPort = 158;                 // "Invalid USB port"
  static constexpr ResultCode kHardwareIdOverrideFailed = 159;       // "Failed to set Hardware ID Override."
  static constexpr ResultCode kHardwareIdOverrideUnsupported = 160;  // "Hardware ID Override not supported."
  static constexpr ResultCode kHardwareIdOverrideBadOSType = 161;    // "Invalid Hardware ID Override OS Type."
  static constexpr ResultCode kOSBlocked = 162;                      // "This OS version is blocked from device."
  static constexpr ResultCode kUnusedCode = 163;                     // no message: no operation returns it
  // "The Secondary Bootrom partition was not found on this device."
  static constexpr ResultCode kSecondaryBootromNotFound = 164;
  // "Secondary bootrom loading is not supported on this device."
  static constexpr ResultCode kSecondaryBootromUnsupported = 165;
  static constexpr ResultCode kSecondaryBootromError = 166;  // "Secondary bootrom region error detected."
  static constexpr ResultCode kInvalidQcnv = 167;            // "Invalid QCNV object."
  // "The bootrom version found on this device is too old. It doesn't su..."
  static constexpr ResultCode kDebugFlagsUnsupported = 168;
  // flash range failed verification against the value
  static constexpr ResultCode kVerifyMismatch = 169;
};

}  // namespace VTX_PXK
