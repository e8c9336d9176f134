#pragma once
// The command, reply and status codes of the protocols the simulated device
// answers: the bootrom's frames, the RAM loader's packets and the tunnel
// messages to the secondary processor's bridge. They are written from the
// protocol rules and kept apart from the program's own client code, so that
// the simulator stays a check of that code rather than a copy of it.
#include <cstdint>

namespace VTX_PXK {
namespace sim {

/// The bootrom protocol: request code 0xF0nn, reply code 0xFFnn.
namespace bootrom {
/// Response words.
constexpr uint32_t kAck = 6;
constexpr uint32_t kNak = 21;
constexpr uint32_t kPasswordRequired = 511;
/// Status words.
constexpr uint32_t kOk = 0x80000000u;
constexpr uint32_t kUnknownCommand = 0x80000001u;
constexpr uint32_t kBadCrc = 0x80000002u;
constexpr uint32_t kBadPacket = 0x80000003u;
constexpr uint32_t kBadLength = 0x80000004u;
constexpr uint32_t kBadAddress = 0x80000005u;
constexpr uint32_t kMissingSetup = 0x80000007u;
constexpr uint32_t kMissingVerify = 0x80000008u;
constexpr uint32_t kOutsideRange = 0x80000009u;
constexpr uint32_t kInvalidImage = 0x8000000Au;
constexpr uint32_t kNotSupported = 0x8000000Bu;
constexpr uint32_t kNoSecondary = 0x8000000Du;
constexpr uint32_t kNoInactiveMetrics = 0x8000000Eu;

/// Commands.
constexpr uint16_t kPing = 0xF000;
constexpr uint16_t kReadMetrics = 0xF001;
constexpr uint16_t kExit = 0xF002;
constexpr uint16_t kFreshnessSeal = 0xF003;
constexpr uint16_t kWriteRam = 0xF004;
constexpr uint16_t kExecuteRam = 0xF005;
constexpr uint16_t kPassword = 0xF006;
constexpr uint16_t kChangeBps = 0xF007;
constexpr uint16_t kDeviceNuke = 0xF008;
constexpr uint16_t kWriteRamSetup = 0xF009;
constexpr uint16_t kWriteRamVerify = 0xF00A;
constexpr uint16_t kGetHwidOverride = 0xF00B;
constexpr uint16_t kGetMaxPacketSize = 0xF00D;
constexpr uint16_t kReadInactiveMetrics = 0xF00E;
constexpr uint16_t kGetStatuses = 0xF00F;

/// The high byte of every command, and of every reply.
constexpr uint16_t kCommandBase = 0xF000;
constexpr uint16_t kReplyBase = 0xFF00;
/// The ping is no frame: this byte twice.
constexpr uint8_t kPingByte = 0x06;

/// The reply code to `command`: the reply base with the command's low byte.
constexpr uint16_t ReplyCode(uint16_t command) { return static_cast<uint16_t>(kReplyBase | (command & 0xFF)); }
}  // namespace bootrom

/// The RAM-loader protocol: the command byte of a request, the reply code of
/// an answer.
namespace loader {

/// Requests, by their names in the protocol.
namespace command {
constexpr uint8_t kGetPersistData = 0x20;
constexpr uint8_t kCryptedRawDumpStart = 0x30;
constexpr uint8_t kCryptedRawFlashDump = 0x31;
constexpr uint8_t kCryptedRawDumpFinish = 0x32;
constexpr uint8_t kCryptedRawDumpGetKey = 0x33;
constexpr uint8_t kCryptedMmcLog = 0x39;
constexpr uint8_t kSetTestMode = 0xAF;
constexpr uint8_t kHandshake = 0xB0;
constexpr uint8_t kGetFlashId = 0xB1;
constexpr uint8_t kGetDspOsMetrics = 0xB2;
constexpr uint8_t kLal = 0xB3;  ///< the loader action log
constexpr uint8_t kGetFlashRegionsInfo = 0xB4;
constexpr uint8_t kGetFlashInfo = 0xB5;
constexpr uint8_t kUsbms = 0xB6;
constexpr uint8_t kHashBootrom = 0xB7;
constexpr uint8_t kCorvelTunnel = 0xB8;  ///< one message to the secondary processor's bridge
constexpr uint8_t kExtraHandshake = 0xBA;
constexpr uint8_t kSetBootRegion = 0xBB;
constexpr uint8_t kWholeImageSize = 0xBC;
constexpr uint8_t kGetHardwareIdOverride = 0xBD;
constexpr uint8_t kSetHardwareIdOverride = 0xBE;
constexpr uint8_t kGetDramInfo = 0xBF;
constexpr uint8_t kComplete = 0xC0;
constexpr uint8_t kSetAuthKey = 0xC1;
constexpr uint8_t kGetTrustzoneInfo = 0xC2;
constexpr uint8_t kSetTriColourLed = 0xC3;
constexpr uint8_t kReadVerify = 0xC4;
constexpr uint8_t kGetSvn = 0xD1;
constexpr uint8_t kGetKernelMetrics = 0xD2;
constexpr uint8_t kGetAppMetrics = 0xD3;
constexpr uint8_t kAppstoreNuke = 0xD4;
constexpr uint8_t kSuperNuke = 0xD5;
constexpr uint8_t kRamDump = 0xD6;
constexpr uint8_t kSetActiveMct = 0xD7;
constexpr uint8_t kGetMetrics = 0xD8;
constexpr uint8_t kGetMemCfgTable = 0xD9;
constexpr uint8_t kHis = 0xDA;
constexpr uint8_t kVendorId = 0xDB;
constexpr uint8_t kDoCrcVerify = 0xDC;
constexpr uint8_t kFlashDump = 0xDD;
constexpr uint8_t kBootMode = 0xDE;
constexpr uint8_t kFreshnessSeal = 0xDF;
constexpr uint8_t kRemoveInstaller = 0xE0;
constexpr uint8_t kGetInstallerMetrics = 0xE1;
constexpr uint8_t kFixMisc = 0xE2;
constexpr uint8_t kAddOsExtended = 0xE3;
constexpr uint8_t kCryptedDumpStart = 0xE4;
constexpr uint8_t kCryptedFlashDump = 0xE5;
constexpr uint8_t kCryptedDumpFinish = 0xE6;
constexpr uint8_t kGetDevicePin = 0xE7;
constexpr uint8_t kWipeSecurity = 0xE8;
constexpr uint8_t kBootCountCommand = 0xE9;
constexpr uint8_t kGetDeviceBsn = 0xEA;
constexpr uint8_t kCryptedDumpGetKey = 0xEB;
constexpr uint8_t kBlockedOsList = 0xEC;
constexpr uint8_t kBlockedRadioOsList = 0xED;
constexpr uint8_t kEraseSector = 0xEE;
constexpr uint8_t kExit = 0xEF;
constexpr uint8_t kStoreNvramRecord = 0xF0;
constexpr uint8_t kUpgradeMctToResizable = 0xF1;
constexpr uint8_t kResizeMctPartition = 0xF2;
constexpr uint8_t kEraseAllMct = 0xF3;
constexpr uint8_t kGetNumUmps = 0xF4;
constexpr uint8_t kGetUmpInfo = 0xF5;
constexpr uint8_t kDowngradeMctFromResizable = 0xF6;
constexpr uint8_t kContainerData = 0xF7;                ///< into target partition 0
constexpr uint8_t kContainerDataOtherPartition = 0xF8;  ///< into the other target partition
constexpr uint8_t kSignatureTrailer = 0xF9;
constexpr uint8_t kGetNvsigDalkChallenge = 0xFA;
constexpr uint8_t kStoreNvsigDalk = 0xFB;
constexpr uint8_t kVerifyNvsigDalk = 0xFC;
constexpr uint8_t kFlashData = 0xFD;
constexpr uint8_t kFlashDataWithoutErase = 0xFE;
constexpr uint8_t kGetDdrInfo = 0xFF;
}  // namespace command

/// The reply that completes a request, named after the request; a reply
/// that several requests share is named for all of them.
namespace response {
constexpr uint8_t kReadVerify = 0x28;
constexpr uint8_t kSetTestMode = 0x29;
constexpr uint8_t kCryptedRawDumpStart = 0x34;
constexpr uint8_t kCryptedRawFlashDump = 0x35;
constexpr uint8_t kCryptedRawDumpFinish = 0x36;
constexpr uint8_t kCryptedRawDumpGetKey = 0x37;
constexpr uint8_t kCryptedMmcLog = 0x38;
constexpr uint8_t kGetPersistData = 0x39;
constexpr uint8_t kSetAuthKey = 0x40;
constexpr uint8_t kLal = 0xB4;
constexpr uint8_t kWholeImageSize = 0xBB;
constexpr uint8_t kGetHardwareIdOverride = 0xBE;
constexpr uint8_t kSetHardwareIdOverride = 0xBF;
constexpr uint8_t kGetTrustzoneInfo = 0xC2;
constexpr uint8_t kRemoveInstaller = 0xC3;
constexpr uint8_t kAppstoreNuke = 0xC4;
constexpr uint8_t kBootModeSwitch = 0xC5;  ///< BOOT_MODE with the switch action
constexpr uint8_t kSuperNuke = 0xC5;
constexpr uint8_t kRamDump = 0xC6;
/// GET_FLASH_ID and every metrics request: GET_METRICS, GET_DSPOSMETRICS,
/// GET_INSTALLER_METRICS, GET_APPMETRICS, GET_KERNELMETRICS, GET_SVN.
constexpr uint8_t kMetrics = 0xC8;
constexpr uint8_t kGetMemCfgTable = 0xC9;
constexpr uint8_t kHis = 0xCA;
constexpr uint8_t kVendorId = 0xCB;
constexpr uint8_t kDoCrcVerify = 0xCC;
constexpr uint8_t kFlashDump = 0xCD;
constexpr uint8_t kHandshake = 0xD0;
constexpr uint8_t kGetDevicePin = 0xD1;
constexpr uint8_t kGetFlashRegionsInfo = 0xD2;
constexpr uint8_t kGetFlashInfo = 0xD3;
constexpr uint8_t kGetDramInfo = 0xD9;
constexpr uint8_t kEraseSector = 0xDE;
/// Every data packet: FLASH_DATA with and without erase, container data.
constexpr uint8_t kFlashData = 0xDF;
constexpr uint8_t kCryptedDumpStart = 0xE8;
constexpr uint8_t kCryptedFlashDump = 0xE9;
constexpr uint8_t kCryptedDumpFinish = 0xEA;
constexpr uint8_t kStoreNvramRecord = 0xEB;
constexpr uint8_t kCryptedDumpGetKey = 0xEC;
constexpr uint8_t kFixMisc = 0xED;
constexpr uint8_t kGetNvsigDalkChallenge = 0xEE;
constexpr uint8_t kStoreNvsigDalk = 0xEF;
constexpr uint8_t kVerifyNvsigDalk = 0xF0;
constexpr uint8_t kAddOsExtended = 0xF1;
constexpr uint8_t kUsbms = 0xF2;
constexpr uint8_t kHashBootrom = 0xF3;
constexpr uint8_t kEraseAllMct = 0xF4;
constexpr uint8_t kResizeMctPartition = 0xF5;
constexpr uint8_t kUpgradeMctToResizable = 0xF6;
constexpr uint8_t kGetNumUmps = 0xF7;
constexpr uint8_t kGetUmpInfo = 0xF8;
constexpr uint8_t kDowngradeMctFromResizable = 0xF9;
constexpr uint8_t kBootMode = 0xFA;   ///< BOOT_MODE's query and count actions
constexpr uint8_t kBootCount = 0xFB;  ///< BOOT_COUNT_COMMAND and SET_BOOT_REGION
constexpr uint8_t kGetDeviceBsn = 0xFC;
constexpr uint8_t kBlockedOsList = 0xFD;
constexpr uint8_t kBlockedRadioOsList = 0xFE;
constexpr uint8_t kGetDdrInfo = 0xFF;
}  // namespace response

/// Replies that answer no request of their own: acknowledgement and refusal,
/// and what comes before the answer (log lines, a resend request, idle, a
/// held debug log instead of the handshake's reply).
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kOverflow = 0x11;
constexpr uint8_t kNak = 0x15;
constexpr uint8_t kLogLine = 0x18;
constexpr uint8_t kResendRequest = 0x19;
constexpr uint8_t kIdle = 0x1A;
constexpr uint8_t kDebugLog = 0xB5;
constexpr uint8_t kOutOfRange = 0xCE;
constexpr uint8_t kMisaligned = 0xCF;
constexpr uint8_t kWriteProtected = 0xD4;
constexpr uint8_t kDumpError = 0xE7;
/// The argument byte of every tunnel packet, both ways.
constexpr uint8_t kTunnelArgument = 0x80;
/// NAK reasons (payload word).
constexpr uint32_t kNakFailed = 1;
constexpr uint32_t kNakFlash = 3;
constexpr uint32_t kNakNotSupported = 4;
/// Container-load NAK words.
constexpr uint32_t kTeskHeader = 5;
constexpr uint32_t kTeskPayload = 7;
constexpr uint32_t kTeskFlash = 8;
constexpr uint32_t kTeskSignature = 10;
constexpr uint32_t kTeskUnexpected = 11;
constexpr uint32_t kTeskWriteProtected = 12;
}  // namespace loader

/// The tunnel to the secondary processor's bridge: message types.
namespace tunnel {
constexpr uint8_t kInfoRequest = 1;
constexpr uint8_t kInfoResponse = 2;
constexpr uint8_t kData = 3;
constexpr uint8_t kControlTimings = 4;
constexpr uint8_t kControlSignalsIn = 5;
constexpr uint8_t kControlSignalsOut = 6;
constexpr uint8_t kCodeReject = 7;
constexpr uint8_t kDataSent = 8;
constexpr uint8_t kSetLoadStatus = 9;
constexpr uint8_t kLoadStatusReturn = 10;
constexpr uint8_t kBootCorvel = 11;
constexpr uint8_t kBootCorvelComplete = 12;
constexpr uint8_t kBatteryVoltageRequest = 13;
constexpr uint8_t kBatteryVoltageResponse = 14;
constexpr uint8_t kHardwareIdRequest = 16;
constexpr uint8_t kHardwareIdResponse = 17;
constexpr uint8_t kDigestRequest = 18;
constexpr uint8_t kDigestResponse = 19;
/// BOOT_CORVEL's modes.
constexpr uint8_t kBootExecute = 1;
constexpr uint8_t kBootDownload = 2;
constexpr uint8_t kBootOpenTunnel = 3;
}  // namespace tunnel

}  // namespace sim
}  // namespace VTX_PXK
