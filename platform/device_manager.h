#pragma once
// Portable interfaces of the device-manager service: the service that owns
// the attached devices, lists them with their properties, reports attach and
// detach, and opens named packet channels to them. Every operation answers a
// 32-bit code with the service's own values (ServiceResult), so callers can
// branch on them exactly. Callbacks arrive on the service's own threads.
//
// References are shared pointers: dropping the last reference to a channel
// releases it (the service then closes it on its side).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace VTX_PXK {

/// A 32-bit result of the service (negative = failure).
using ServiceResult = int32_t;

constexpr ServiceResult ServiceCode(uint32_t code) { return static_cast<ServiceResult>(code); }
constexpr bool ServiceFailed(ServiceResult r) { return r < 0; }
constexpr bool ServiceSucceeded(ServiceResult r) { return r >= 0; }
/// The low 16 bits of a code (the system error number of a wrapped error).
constexpr uint32_t ServiceCodeLow16(ServiceResult r) { return static_cast<uint32_t>(r) & 0xFFFFu; }

// General codes.
constexpr ServiceResult kServiceOk = 0;
constexpr ServiceResult kServiceFalse = 1;
constexpr ServiceResult kServiceFail = ServiceCode(0x80004005u);     // unspecified failure
constexpr ServiceResult kServicePointer = ServiceCode(0x80004003u);  // null argument
constexpr ServiceResult kServiceNotImpl = ServiceCode(0x80004001u);
constexpr ServiceResult kServiceOutOfMemory = ServiceCode(0x8007000Eu);
constexpr ServiceResult kServiceInvalidArg = ServiceCode(0x80070057u);
constexpr ServiceResult kServiceAccessDenied = ServiceCode(0x80070005u);
constexpr ServiceResult kServiceHandle = ServiceCode(0x80070006u);        // object no longer valid
constexpr ServiceResult kServiceDisconnected = ServiceCode(0x80010108u);  // server object gone
/// The component is not installed on this machine ("class not registered").
constexpr ServiceResult kServiceClassNotRegistered = ServiceCode(0x80040154u);
/// Property reads: an index outside the list, and the "expected" failure.
constexpr ServiceResult kPropertyExpected = ServiceCode(0x8005000Au);
/// ReadPacket / WritePacket: the service is busy (low 16 bits 1723); try again.
constexpr uint32_t kServiceBusyLow16 = 1723;
constexpr ServiceResult kServiceBusy = ServiceCode(0x80070000u | kServiceBusyLow16);

// OpenChannel failures.
constexpr ServiceResult kChannelReserved = ServiceCode(0x80040000u);
constexpr ServiceResult kChannelNotSupported = ServiceCode(0x80040001u);  // not in the present mode
constexpr ServiceResult kChannelAlreadyOpen = ServiceCode(0x80040002u);
constexpr ServiceResult kChannelExceeded = ServiceCode(0x80040003u);
constexpr ServiceResult kChannelRejected = ServiceCode(0x80040004u);
constexpr ServiceResult kChannelUnexpected = ServiceCode(0x80040005u);
/// The device could not write its flash ("write fault"): the nuke channel's
/// answer when the device cannot carry out the nuke.
constexpr ServiceResult kServiceWriteFault = ServiceCode(0x8007001Du);

/// Answer of a channel sink's PasswordRequest that refuses to give a password.
constexpr ServiceResult kPasswordRefused = ServiceCode(0xFFFFFFFFu);

// Device property names.
constexpr const wchar_t* kPropertyGuid = L"GUID";
constexpr const wchar_t* kPropertyDeviceName = L"DeviceName";
constexpr const wchar_t* kPropertyNetworkType = L"NetworkType";
constexpr const wchar_t* kPropertySkpin = L"SKPIN";
constexpr const wchar_t* kPropertyHubAddress = L"HubAddress";
/// "NetworkType" of a security appliance (never a device to program).
constexpr int32_t kNetworkTypeSecurityAppliance = 9;

/// Channel names by channel index.
constexpr uint32_t kChannelCount = 5;
constexpr const wchar_t* kChannelNames[kChannelCount] = {L"VTX-BootLoader", L"VTX-RAMLoader", L"VTX-BootNUKE",
                                                         L"corvel", L"VTX UPL"};
constexpr uint32_t kChannelBootLoader = 0;
constexpr uint32_t kChannelRamLoader = 1;
constexpr uint32_t kChannelBootNuke = 2;
constexpr uint32_t kChannelCorvel = 3;
constexpr uint32_t kChannelUpl = 4;

/// Size of the password digest a channel sink hands back (SHA-1).
constexpr uint32_t kPasswordDigestSize = 20;

/// The value of one device property: a text or an integer.
struct PropertyValue {
  enum class Type { kEmpty, kText, kInteger };
  Type type = Type::kEmpty;
  std::wstring text;
  int32_t integer = 0;

  static PropertyValue Text(std::wstring t);
  static PropertyValue Integer(int32_t i);
  /// The value converted to text (integers in decimal), as comparisons use it.
  std::wstring ToText() const;
};

/// One named property of a device ("GUID", "DeviceName", ...).
struct DeviceProperty {
  std::wstring name;
  PropertyValue value;
};

class Device;
class Channel;

/// Sink of a channel's events; the caller of OpenChannel implements it.
/// Called on the service's threads, possibly while OpenChannel is running.
class ChannelEvents {
 public:
  virtual ~ChannelEvents() {}
  /// The device asks for its password: write the SHA-1 digest of the
  /// password to `digest` and answer kServiceOk, or answer kPasswordRefused.
  /// The password itself never reaches the service.
  virtual ServiceResult PasswordRequest(uint32_t attemptsLeft, uint8_t digest[kPasswordDigestSize]) = 0;
  /// At least one packet waits to be read (fired after each arrival).
  virtual ServiceResult DataReady() = 0;
  /// The device side closed the channel (reset, detach, bad password).
  virtual ServiceResult ChannelClosed() = 0;
  /// The device asks permission to open the channel: answer `challenge`
  /// into `answer` (at most `capacity` bytes) and store its length.
  virtual ServiceResult AuthenticationRequest(const uint8_t* challenge, uint32_t challengeLength, uint8_t* answer,
                                              uint32_t capacity, uint32_t* answerLength) = 0;
};

/// An open packet channel to a device.
class Channel {
 public:
  virtual ~Channel() {}
  /// The channel's two packet sizes (full speed, high speed), in bytes.
  virtual ServiceResult GetPacketSizes(uint16_t* first, uint16_t* second) = 0;
  /// Returns at once: copies the oldest waiting packet (at most `capacity`
  /// bytes; a longer packet is cut) and stores its length, or 0 when none waits.
  virtual ServiceResult ReadPacket(uint8_t* buffer, uint32_t capacity, uint32_t* length) = 0;
  /// Sends one packet. Answers kServiceBusy when the service cannot take it now.
  virtual ServiceResult WritePacket(const uint8_t* buffer, uint32_t length) = 0;
};

/// One attached device.
class Device {
 public:
  virtual ~Device() {}
  /// The device's properties, in the service's order.
  virtual ServiceResult Properties(std::vector<DeviceProperty>* properties) = 0;
  /// Opens the channel named `name` (kChannelNames); events go to `sink`,
  /// which must outlive the channel.
  virtual ServiceResult OpenChannel(const wchar_t* name, ChannelEvents* sink, std::shared_ptr<Channel>* channel) = 0;
  /// Resets the device: its channels close, it departs and attaches again
  /// with the same "GUID".
  virtual ServiceResult Reset() = 0;
  /// Whether `other` stands for the same physical device as this one.
  virtual ServiceResult IsSameDevice(Device* other, bool* same) = 0;
};

/// The live list of attached devices: Count grows as devices attach.
class DeviceList {
 public:
  virtual ~DeviceList() {}
  virtual ServiceResult Count(int32_t* count) = 0;
  /// The device at `index` (from 0).
  virtual ServiceResult Item(int32_t index, std::shared_ptr<Device>* device) = 0;
};

/// Sink of attach and detach events; called on the service's threads.
class DeviceManagerEvents {
 public:
  virtual ~DeviceManagerEvents() {}
  virtual ServiceResult DeviceConnect(const std::shared_ptr<Device>& device) = 0;
  virtual ServiceResult DeviceDisconnect(const std::shared_ptr<Device>& device) = 0;
};

/// The device-manager service.
class DeviceManager {
 public:
  virtual ~DeviceManager() {}
  virtual ServiceResult Devices(std::shared_ptr<DeviceList>* devices) = 0;
  /// Registers `sink` for attach and detach events until Unadvise(cookie).
  virtual ServiceResult Advise(DeviceManagerEvents* sink, uint32_t* cookie) = 0;
  virtual ServiceResult Unadvise(uint32_t cookie) = 0;
};

/// Creates (or connects to) the device-manager service of this machine.
/// Without a service it answers kServiceClassNotRegistered. The service is
/// the simulated one of sim/, offered only when the environment variable
/// PXK_SIM_DEVICES names device files; it is loaded from a fixed place
/// beside the running executable. When a module is there but cannot be
/// loaded (too few descriptors) or is refused (others may write to it),
/// `problem` (may be null) gets one line saying so, for the screen.
ServiceResult CreateDeviceManagerService(std::shared_ptr<DeviceManager>* manager, std::string* problem = nullptr);

/// Replaces how CreateDeviceManagerService finds the service (tests hand
/// an in-process service here); an empty function restores the default.
using DeviceManagerFactory = std::function<ServiceResult(std::shared_ptr<DeviceManager>*)>;
DeviceManagerFactory SetDeviceManagerFactory(DeviceManagerFactory factory);

/// Scoped replacement of the service factory for a test.
class ScopedDeviceManagerFactory {
 public:
  explicit ScopedDeviceManagerFactory(DeviceManagerFactory factory)
      : previous_(SetDeviceManagerFactory(std::move(factory))) {}
  ~ScopedDeviceManagerFactory() { SetDeviceManagerFactory(std::move(previous_)); }
  ScopedDeviceManagerFactory(const ScopedDeviceManagerFactory&) = delete;
  ScopedDeviceManagerFactory& operator=(const ScopedDeviceManagerFactory&) = delete;

 private:
  DeviceManagerFactory previous_;
};

}  // namespace VTX_PXK
