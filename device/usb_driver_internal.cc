/*
 * Carries packets between a device protocol and one USB device through the device-manager service.
 * Open or ReattachAnyDevice notes which device is wanted and registers for attach events; Connect
 * then finds the device and opens a channel, on which SendFrame and ReceiveFrame work until
 * CloseChannel or Detach. Service threads call back into the same object, directly for attach and
 * departure and through a ChannelSink for channel events, and wake the calling thread through
 * events. `mutex_` guards the manager, device, channel and wanted values, and `resetMutex_` guards
 * the hand-over when the device resets and returns.
 */
#include "device/usb_driver_internal.h"

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>

#include "core/notifier.h"
#include "core/progress_phase.h"
#include "core/result_code.h"
#include "crypto/sha1.h"
#include "device/com_dalk_support.h"
#include "platform/clock.h"

namespace VTX_PXK {
namespace {

// Limits on retrying: a send makes at most 1000 writes while the service is busy, and a receive
// gives up on the 1000th busy answer in a row.
constexpr uint32_t kMaxWriteAttempts = 1000;
constexpr int kReadBusyBudget = 1000;
constexpr int kConnectAttempts = 9;
constexpr uint32_t kDrainBufferSize = 2048;
const wchar_t* const kIgnoreGuid = L"IGNORE_GUID";

// Passing a null string to a %ls format is undefined, so unset text is shown as "(null)". The
// pointer borrows from the argument and is valid only as long as that lives.
const wchar_t* Show(const std::optional<std::wstring>& text) { return text ? text->c_str() : L"(null)"; }
const wchar_t* Show(const wchar_t* text) { return text ? text : L"(null)"; }
unsigned Hex(ServiceResult hr) { return static_cast<unsigned>(hr); }

// Only the low 16 bits are compared, so a busy code is recognised whatever its upper half holds.
// The failure test keeps out a success code with the same low bits.
bool IsBusy(ServiceResult hr) { return ServiceFailed(hr) && ServiceCodeLow16(hr) == kServiceBusyLow16; }
// The channel or the device behind it no longer exists.
bool IsGone(ServiceResult hr) { return hr == kServiceDisconnected || hr == kServiceHandle; }

// The system's text for a service code, as the write-failure message shows it.
std::string ServiceResultText(ServiceResult hr) {
  switch (static_cast<uint32_t>(hr)) {
    case 0x80004005u:
      return "Unspecified error";
    case 0x80070057u:
      return "The parameter is incorrect.";
    case 0x80070006u:
      return "The handle is invalid.";
    case 0x80010108u:
      return "The object invoked has disconnected from its clients.";
    default:
      break;
  }
  // Tested after the switch because busy is recognised by its low word and not by one full value.
  if (IsBusy(hr)) return "The RPC server is too busy to complete this operation.";
  char text[32];
  snprintf(text, sizeof(text), "Error 0x%08X", Hex(hr));
  return text;
}

// Text is read with base 0, so "0x10" gives 16, "010" gives 8 and text without a leading number
// gives 0. A value of another type also gives 0, which callers can't tell from a real zero.
int32_t IntegerOf(const PropertyValue& value) {
  if (value.type == PropertyValue::Type::kInteger) return value.integer;
  if (value.type == PropertyValue::Type::kText)
    return static_cast<int32_t>(std::wcstol(value.text.c_str(), nullptr, 0));
  return 0;
}

// A device that reports no network type counts as an ordinary one.
bool IsSecurityAppliance(const std::vector<DeviceProperty>& properties) {
  for (auto& p : properties)
    if (p.name == kPropertyNetworkType && IntegerOf(p.value) == kNetworkTypeSecurityAppliance) return true;
  return false;
}

}  // namespace

// Receives the events of one channel open. Data-ready and close events are passed on with the
// generation of that open, so the owner can drop late ones from an earlier channel. Password and
// authentication requests carry no generation and are answered whichever open they belong to.
class USBDriverInternal::ChannelSink : public ChannelEvents {
 public:
  ChannelSink(USBDriverInternal* owner, uint64_t generation) : owner_(owner), generation_(generation) {}
  ServiceResult PasswordRequest(uint32_t attemptsLeft, uint8_t digest[kPasswordDigestSize]) override {
    return owner_->PasswordRequest(attemptsLeft, digest);
  }
  ServiceResult DataReady() override {
    owner_->DataReady(generation_);
    return kServiceOk;
  }
  ServiceResult ChannelClosed() override {
    owner_->ChannelClosed(generation_);
    return kServiceOk;
  }
  ServiceResult AuthenticationRequest(const uint8_t* challenge, uint32_t challengeLength, uint8_t* answer,
                                      uint32_t capacity, uint32_t* answerLength) override {
    return owner_->AuthenticationRequest(challenge, challengeLength, answer, capacity, answerLength);
  }

 private:
  // Not owned: the driver must outlive every call the service can still make on this sink.
  USBDriverInternal* owner_;
  const uint64_t generation_;
};

USBDriver* CreateUSBDriver(Notifier* notifier) { return CreateUSBDriver(notifier, DefaultProtocolTimings()); }

// Gives null instead of throwing when there is no memory for the driver, so the result must be
// checked before use.
USBDriver* CreateUSBDriver(Notifier* notifier, const ProtocolTimings& timings) {
  return new (std::nothrow) USBDriverInternal(notifier, timings);
}

USBDriverInternal::USBDriverInternal(Notifier* notifier, const ProtocolTimings& timings)
    : notifier_(notifier), timings_(timings) {}

// Detach comes first, so that the service is told to stop reporting while the members its
// callbacks use still exist. The notifier is used here too and must therefore outlive the driver.
USBDriverInternal::~USBDriverInternal() {
  Detach();
  FreeWanted();
  notifier_->Message(MessageLevel::kDetail, "USBDriver: Closing handles.");
  // CloseChannel returns early on an abort or a time-out and leaves the channel held, so Detach
  // may not have dropped it; this does.
  SetChannel(nullptr);
}

// --- References, under the lock -------------------------------------------

USBDriverInternal::Wanted USBDriverInternal::GetWanted() {
  // Hands out a copy, so that callers can compare properties without the lock while a service
  // thread rewrites the values in RecordDeviceInfo.
  std::lock_guard<std::mutex> lock(mutex_);
  return wanted_;
}

void USBDriverInternal::FreeWanted() {
  std::lock_guard<std::mutex> lock(mutex_);
  wanted_ = Wanted();
}

std::shared_ptr<Device> USBDriverInternal::GetDevice() {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_;
}

std::shared_ptr<Channel> USBDriverInternal::GetChannel() {
  // The returned reference keeps the channel alive through a read or write even when another
  // thread drops it with SetChannel in the meantime.
  std::lock_guard<std::mutex> lock(mutex_);
  return channel_;
}

void USBDriverInternal::SetChannel(std::shared_ptr<Channel> channel) {
  std::shared_ptr<Channel> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = std::move(channel_);
    channel_ = std::move(channel);
  }
  // `old` is released here, outside the lock: the service may call back.
}

// Makes `device` the one that later opens, departures and returns are matched against.
// DevicePresent turns true only after the reference is stored; DeviceDisconnect and Detach turn it
// false again.
void USBDriverInternal::SelectDevice(const std::shared_ptr<Device>& device) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    device_ = device;
  }
  DevicePresent = true;
}

// --- Transport ----------------------------------------------------------

void USBDriverInternal::Abort() {
  notifier_->Message(MessageLevel::kWarning, "USBDriver::Abort() called");
  // Every event wait of this class includes this event, so a blocked call on another thread ends.
  // Besides outside callers, DeviceDisconnect comes here when the device leaves with a channel
  // open.
  m_Abort.Set();
}

ResultCode USBDriverInternal::Open(const wchar_t* property, const wchar_t* fullSpeedValue,
                                   const wchar_t* highSpeedValue) {
  UseAnyDevice = false;
  if (!property) return Result::kBadParameters;
  if (std::wcscmp(property, kIgnoreGuid) == 0) {
    // Both flags are needed. No property is recorded for this choice, so Connect goes through
    // FindADevice, which requires UseAnyDevice; IgnoreGuid then lets ChooseByProperties accept a
    // device whose values do not match.
    IgnoreGuid = true;
    UseAnyDevice = true;
  }
  // Past this check the values are non-null unless IgnoreGuid is set, which the string
  // constructions below depend on.
  if (!IgnoreGuid && (!fullSpeedValue || !highSpeedValue)) return Result::kBadParameters;
  notifier_->MessageF(MessageLevel::kStep, "USBDriver::Open called with '%ls' '%ls' '%ls'.", Show(property),
                      Show(fullSpeedValue), Show(highSpeedValue));
  FreeWanted();
  if (!IgnoreGuid) {
    std::lock_guard<std::mutex> lock(mutex_);
    wanted_.property = std::wstring(property);
    wanted_.fullSpeed = std::wstring(fullSpeedValue);
    wanted_.highSpeed = std::wstring(highSpeedValue);
    // A GUID choice is known at once. With another property, such as the hub address, the GUID
    // stays unset until RecordDeviceInfo reads it from the device, and until then
    // ExpectRamImageReset does nothing.
    if (std::wcscmp(property, kPropertyGuid) == 0) wanted_.guid = std::wstring(fullSpeedValue);
  }
  return Attach();
}

ResultCode USBDriverInternal::ReattachAnyDevice() {
  // The wanted values are left as they are. Connect searches with FindADevice only while no
  // property is recorded; once a find has recorded the GUID, later connects look for that same
  // device.
  UseAnyDevice = true;
  return Attach();
}

// Replaces the manager in steps: the old one is taken out under the lock, but the service is
// called without it, because callbacks take the same lock. When a step fails, `deviceManager_`
// stays empty and Connect answers kNoDeviceManager.
ResultCode USBDriverInternal::Attach() {
  std::shared_ptr<DeviceManager> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::move(deviceManager_);
  }
  // A manager replaced by a new attach no longer reports to this transport.
  if (previous) previous->Unadvise(adviseCookie_);
  previous.reset();

  std::shared_ptr<DeviceManager> manager;
  std::string problem;
  ServiceResult hr = CreateDeviceManagerService(&manager, &problem);
  if (ServiceFailed(hr) || !manager) {
    // A module that is there but was not loaded: the screen says why.
    if (!problem.empty()) notifier_->Message(MessageLevel::kError, problem.c_str());
    return Result::kNoDeviceManager;
  }
  notifier_->Message(MessageLevel::kDetail, "calling SKDevMgr::Advise()");
  uint32_t cookie = 0;
  hr = manager->Advise(this, &cookie);
  if (ServiceFailed(hr)) {
    notifier_->MessageF(MessageLevel::kError, "COM error: Advise() == 0x%X", Hex(hr));
    return Result::kNoDeviceManager;
  }
  // Callbacks may arrive from the moment Advise succeeds, before the manager is stored here. That
  // is harmless as long as DeviceConnect and DeviceDisconnect do not use `deviceManager_`; keep it
  // so when changing them.
  std::lock_guard<std::mutex> lock(mutex_);
  deviceManager_ = std::move(manager);
  adviseCookie_ = cookie;
  return kSuccess;
}

// Closes the old channel, settles which device is wanted, then makes up to nine rounds of
// WaitForDevice and OpenChannel. An error from either ends the call, while a round that succeeds
// without leaving a usable channel leads to the next. `timeoutMs` applies to each wait separately,
// so the whole call can take several times as long.
ResultCode USBDriverInternal::Connect(uint32_t channelIndex, uint32_t timeoutMs) {
  ResultCode result = CloseChannel(true);
  if (result != kSuccess) return result;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!deviceManager_) return Result::kNoDeviceManager;
  }
  if (!GetWanted().property) {
    if (!UseAnyDevice) {
      notifier_->Message(MessageLevel::kError, "No device property name and not set to UseAnyDevice");
      return Result::kInternalError;
    }
    result = FindADevice(timeoutMs);
    if (result != kSuccess) return result;
  }
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    result = WaitForDevice(timeoutMs);
    if (result != kSuccess) return result;
    notifier_->Message(MessageLevel::kDetail, "WaitForDevice returned -- opening channel");
    result = OpenChannel(channelIndex);
    if (result != kSuccess) return result;
    // OpenChannel also answers kSuccess when it opened nothing but another try makes sense, so its
    // result alone proves nothing. The event catches a channel that the device closed right after
    // the open.
    if (GetChannel() && !m_ChannelClosed.IsSet()) return kSuccess;
    notifier_->Message(MessageLevel::kDetail, "ChannelOpen failed -- waiting for device again");
    // Set by PasswordRequest when no password was given or no attempt was left. Another round
    // would open the channel again and ask once more, so the connect ends here.
    if (PasswordNuke) {
      notifier_->Message(MessageLevel::kDetail, "Password Nuke or Abort. Exiting");
      return Result::kAborted;
    }
  }
  return Result::kCouldNotConnect;
}

// Finds a device when no property is wanted yet and records its GUID as the wanted property.
// Security appliances are passed over: an appliance and one ordinary device give the ordinary one,
// while two ordinary devices give kMoreThanOneDevice. Setting `count` to 0 sends the loop back to
// waiting for an attach.
ResultCode USBDriverInternal::FindADevice(uint32_t timeoutMs) {
  notifier_->Message(MessageLevel::kDetail, "In FindADevice");
  // Cleared before the devices are counted, so that an attach between the count and the wait still
  // wakes the wait.
  m_DeviceAttached.Reset();
  std::shared_ptr<DeviceManager> manager;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    manager = deviceManager_;
  }
  std::shared_ptr<DeviceList> list;
  int32_t count = 0;
  ServiceResult hr = manager->Devices(&list);
  if (ServiceSucceeded(hr) && list) hr = list->Count(&count);
  if (ServiceFailed(hr) || !list) {
    notifier_->MessageF(MessageLevel::kError, "COM error: get devices == 0x%X",
                        Hex(ServiceFailed(hr) ? hr : kServiceFail));
    return Result::kNoDeviceManager;
  }
  for (;;) {
    while (count < 1) {
      notifier_->Message(MessageLevel::kDetail, "FindADevice: Waiting for attach");
      const int woken = Event::WaitAny({&m_Abort, &m_DeviceAttached}, timeoutMs);
      if (woken == 0) {
        notifier_->Message(MessageLevel::kWarning, "FindADevice aborted");
        return Result::kAborted;
      }
      if (woken == kWaitTimeout) {
        notifier_->Message(MessageLevel::kError, "FindADevice timed out");
        return Result::kCouldNotConnect;
      }
      // A failed re-read counts as no device: the next attach is awaited.
      if (ServiceFailed(list->Count(&count))) count = 0;
      notifier_->Message(MessageLevel::kDetail, "FindADevice device connected");
    }
    std::shared_ptr<Device> choice;
    for (int32_t i = 0; i < count; ++i) {
      std::shared_ptr<Device> device;
      std::vector<DeviceProperty> properties;
      hr = list->Item(i, &device);
      if (ServiceSucceeded(hr) && device) hr = device->Properties(&properties);
      if (ServiceFailed(hr) || !device) {
        notifier_->MessageF(MessageLevel::kDetail, "FindADevice: failure during device filtering (0x%X)",
                            Hex(ServiceFailed(hr) ? hr : kServiceFail));
        count = 0;
        break;
      }
      if (IsSecurityAppliance(properties)) {
        notifier_->Message(MessageLevel::kWarning, "FindADevice: security appliance detected...ignoring");
        continue;
      }
      if (choice) return Result::kMoreThanOneDevice;
      choice = device;
    }
    if (!choice) {
      count = 0;
      continue;
    }
    ServiceResult failure = 0;
    const ResultCode recorded = RecordDeviceInfo(choice.get(), RecordForm::kFull, &failure);
    // kInternalError means the device answered but has no GUID, and waiting would not change that.
    // Only a failed read of its properties leads to another round.
    if (recorded == kSuccess || recorded == Result::kInternalError) return recorded;
    // Recording failed: drop the choice and wait for the next attach, so
    // the rescan does not meet the same device as a second one.
    notifier_->MessageF(MessageLevel::kDetail, "FindADevice: Could not record info (0x%X)", Hex(failure));
    count = 0;
  }
}

// Works in two ways. With a reset pending it does not look at the device list but waits for
// DeviceConnect to confirm that the same device is back. Otherwise it lists the attached devices,
// picks a match, and after each miss waits for another attach.
ResultCode USBDriverInternal::WaitForDevice(uint32_t timeoutMs) {
  notifier_->Message(MessageLevel::kDetail, "Waiting for device");
  // A reset stays pending until this wait takes the device back, also when
  // the device came back (clearing m_ResetExpected) before the wait began.
  bool pending = false;
  {
    std::lock_guard<std::mutex> lock(resetMutex_);
    pending = resetPending_;
  }
  if (pending) {
    const int woken = Event::WaitAny({&m_Abort, &m_SpecificDeviceAttached}, timeoutMs);
    if (woken == 0) {
      notifier_->Message(MessageLevel::kWarning, "WaitForDevice aborted");
      return Result::kAborted;
    }
    if (woken == kWaitTimeout) {
      notifier_->Message(MessageLevel::kError, "WaitForDevice timed out");
      return Result::kCouldNotConnect;
    }
    {
      // Taken back only on success: after an abort or a time-out the reset stays pending, and the
      // next call waits for the returning device again.
      std::lock_guard<std::mutex> lock(resetMutex_);
      resetPending_ = false;
    }
    notifier_->Message(MessageLevel::kDetail, "::SpecificDeviceAttached!");
    return kSuccess;
  }
  // Cleared before the first listing. Done after it, a device attached in between would be missed
  // and the wait would run to its time-out.
  m_DeviceAttached.Reset();
  notifier_->Message(MessageLevel::kDetail, "Reset m_DeviceAttached");
  {
    std::lock_guard<std::mutex> lock(resetMutex_);
    returnedEarly_.reset();  // a device chosen here is no early return
  }
  for (;;) {
    std::shared_ptr<DeviceList> list;
    int32_t count = 0;
    ResultCode result = ListDevices(&list, &count);
    if (result != kSuccess) return result;
    if (count > 0) {
      bool chosen = false;
      result = ChooseListedDevice(list.get(), count, &chosen);
      // Success with `chosen` still false means that no listed device matched, and only then is
      // the next attach awaited.
      if (result != kSuccess || chosen) return result;
    }
    const int woken = Event::WaitAny({&m_Abort, &m_DeviceAttached}, timeoutMs);
    if (woken == 0) return Result::kAborted;
    if (woken == kWaitTimeout) {
      notifier_->Message(MessageLevel::kError, "WaitForDevice timed out");
      return Result::kCouldNotConnect;
    }
  }
}

// A missing manager, a service failure and a success without a list all end as kNoDeviceManager.
// An empty list is no error: it gives kSuccess with *count at 0.
ResultCode USBDriverInternal::ListDevices(std::shared_ptr<DeviceList>* list, int32_t* count) {
  std::shared_ptr<DeviceManager> manager;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    manager = deviceManager_;
  }
  ServiceResult hr = manager ? manager->Devices(list) : kServiceFail;
  if (ServiceSucceeded(hr) && *list) hr = (*list)->Count(count);
  if (ServiceFailed(hr) || !*list) {
    notifier_->MessageF(MessageLevel::kError, "COM error: get device == 0x%X",
                        Hex(ServiceFailed(hr) ? hr : kServiceFail));
    return Result::kNoDeviceManager;
  }
  notifier_->MessageF(MessageLevel::kStep, "deviceCount = %d", *count);
  return kSuccess;
}

ResultCode USBDriverInternal::ChooseListedDevice(DeviceList* list, int32_t count, bool* chosen) {
  // Any device, but more than one attached: the abort code, so that the
  // caller's connect attempts end here instead of asking again.
  if (IgnoreGuid && count > 1) {
    notifier_->MessageF(MessageLevel::kError, "Expected only one connected device, have %d devices", count);
    return Result::kAborted;
  }
  const Wanted wanted = GetWanted();
  notifier_->MessageF(MessageLevel::kStep,
                      "Looking for device with %ls property having a FS Value = %ls or HS Value = %ls or GUID %ls",
                      Show(wanted.property), Show(wanted.fullSpeed), Show(wanted.highSpeed), Show(wanted.guid));
  // Takes the first device that matches. One whose properties can't be read is skipped rather than
  // ending the search, so a device that is just leaving does not hide the wanted one behind it.
  for (int32_t i = 0; i < count; ++i) {
    notifier_->MessageF(MessageLevel::kStep, "Checking connected device (%i of %i)", i + 1, count);
    std::shared_ptr<Device> device;
    std::vector<DeviceProperty> properties;
    ServiceResult hr = list->Item(i, &device);
    if (ServiceSucceeded(hr) && device) {
      DumpUSBInfo(device.get(), MessageLevel::kStep);
      hr = device->Properties(&properties);
    }
    if (ServiceFailed(hr) || !device) {
      // A success code without a device is turned into a failure, so that the message does not
      // show a success code for a device that was skipped.
      if (!device && ServiceSucceeded(hr)) hr = kServiceFail;
      const bool expected = hr == kServiceInvalidArg || hr == kPropertyExpected;
      notifier_->MessageF(expected ? MessageLevel::kDetail : MessageLevel::kError, "COM Warning: get properties 0x%X",
                          Hex(hr));
      notifier_->Message(MessageLevel::kDetail, "COM Warning while browsing devices...");
      continue;
    }
    if (ChooseByProperties(device, properties, wanted)) {
      *chosen = true;
      return kSuccess;
    }
  }
  return kSuccess;
}

// Goes through the properties in the device's order, and the first test that holds decides. The
// recorded GUID counts beside the wanted property: a device chosen by hub address and later
// plugged in elsewhere is still found by its GUID. With IgnoreGuid the first property is enough,
// whatever it is, but a device reporting no properties is not chosen.
bool USBDriverInternal::ChooseByProperties(const std::shared_ptr<Device>& device,
                                           const std::vector<DeviceProperty>& properties, const Wanted& wanted) {
  for (auto& p : properties) {
    const std::wstring value = p.value.ToText();
    if (wanted.property && p.name == *wanted.property &&
        ((wanted.fullSpeed && value == *wanted.fullSpeed) || (wanted.highSpeed && value == *wanted.highSpeed))) {
      SelectDevice(device);
      (void)RecordDeviceInfo(device.get(), RecordForm::kGuidOnly);  // failure shown; the earlier record stays
      notifier_->MessageF(MessageLevel::kStep, "Selected this device with property : %ls and value : %ls. Returning.",
                          p.name.c_str(), value.c_str());
      return true;
    }
    if (p.name == kPropertyGuid && wanted.guid && value == *wanted.guid) {
      SelectDevice(device);
      notifier_->Message(MessageLevel::kStep, "Selected this device based on GUID. Returning.");
      return true;
    }
    if (IgnoreGuid) {
      notifier_->Message(MessageLevel::kStep, "Ignore guid set, picking connected device");
      SelectDevice(device);
      (void)RecordDeviceInfo(device.get(), RecordForm::kFull);  // failure shown; the earlier record stays
      return true;
    }
  }
  return false;
}

// Opens channel `index` with a sink of its own. Raising the generation first makes data and close
// events of earlier sinks stale before the new channel can report any. The caller must have
// checked `index` against kChannelCount, since it indexes the name table directly.
ServiceResult USBDriverInternal::OpenWithSink(Device* device, uint32_t index, std::shared_ptr<Channel>* channel) {
  const uint64_t generation = ++generation_;
  auto sink = std::make_shared<ChannelSink>(this, generation);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The service gets only a raw pointer to the sink, so this list is what keeps the object
    // alive, including for events that arrive late.
    sinks_.push_back(sink);
  }
  return device->OpenChannel(kChannelNames[index], sink.get(), channel);
}

// Has three outcomes for Connect: an error ends the connect, kSuccess with a channel held is a
// connection, and kSuccess without one asks for another round. Password and authentication
// callbacks may run during the open and leave their verdict in flags that are read afterwards.
ResultCode USBDriverInternal::OpenChannel(uint32_t index) {
  notifier_->Message(MessageLevel::kDetail, "Attempting to open Channel");
  // Cleared before the open because AuthenticationRequest sets both during it; a failure left from
  // an earlier try would otherwise be reported for this one.
  AuthFailed = false;
  AuthRequested = false;
  if (index >= kChannelCount) {
    notifier_->Message(MessageLevel::kError, "OpenChannel: unknown channel specified");
    return Result::kInternalError;
  }
  SetChannel(nullptr);
  std::shared_ptr<Device> device = GetDevice();
  if (!device) return Result::kInternalError;

  // Cleared before the open, so that a close during the open (a refused
  // password) is not lost; events of earlier channels no longer count.
  m_ChannelClosed.Reset();
  requestOpen_ = false;
  std::shared_ptr<Channel> channel;
  ServiceResult hr = OpenWithSink(device.get(), index, &channel);
  if (ServiceSucceeded(hr) && channel) {
    // AuthenticationRequest switched the progress display to the permission phase, so it is moved
    // on now that the channel is open.
    if (AuthRequested) notifier_->Progress(kPhaseConnected, 0, 0);
    if (index == kChannelBootLoader)
      (void)RecordDeviceInfo(device.get(), RecordForm::kGuidOnly);  // failure shown; the earlier record stays
    uint16_t first = 0, second = 0;
    hr = channel->GetPacketSizes(&first, &second);
    if (ServiceFailed(hr)) {
      // Without its packet sizes the channel is of no use: try again.
      notifier_->MessageF(MessageLevel::kDetail, "OpenChannel COM Error: try again == 0x%X", Hex(hr));
      // The new channel was not stored and is released on return. With the event set, Connect sees
      // no usable channel and goes on to its next round.
      m_ChannelClosed.Set();
      return kSuccess;
    }
    packetSizes_[0] = first;
    packetSizes_[1] = second;
    SetChannel(std::move(channel));
    return kSuccess;
  }
  m_ChannelClosed.Set();
  if (ServiceSucceeded(hr)) hr = kServiceFail;  // success without a channel

  // Looked at before the service code, because the authentication step holds the more exact
  // reason. The abort comes first: the authentication client is given the abort event, so its
  // failure may be no more than the result of an abort.
  if (AuthFailed) {
    if (m_Abort.IsSet()) return Result::kAborted;
    notifier_->MessageF(MessageLevel::kError, "DALK error: 0x%X", Hex(AuthError));
    return AuthError == kServiceClassNotRegistered ? Result::kToolAuthNotInstalled : Result::kDalkError;
  }
  switch (hr) {
    case kChannelNotSupported:
      if (index == kChannelBootLoader || index == kChannelBootNuke) {
        notifier_->Message(MessageLevel::kDetail, "Not supported -- reset");
        notifier_->Progress(kPhaseResettingDevice, 0, -1);
        (void)RecordDeviceInfo(device.get(), RecordForm::kGuidOnly);  // failure shown; the earlier record stays
        // Must come before Reset. The device can leave and return while that call runs:
        // DeviceDisconnect would then abort the transport, and DeviceConnect would not take the
        // device back as the expected one.
        BeginExpectedReset();
        hr = device->Reset();
        if (ServiceFailed(hr)) notifier_->MessageF(MessageLevel::kWarning, "COM error: Reset() == 0x%X", Hex(hr));
        // Not a connection: Connect finds no channel, and its next WaitForDevice waits for the
        // reset to finish. A failed Reset takes the same path and ends at that wait's time-out
        // unless the device returns.
        return kSuccess;
      }
      notifier_->Message(MessageLevel::kDetail, "Not supported");
      return Result::kCouldNotConnect;
    case kChannelAlreadyOpen:
      notifier_->Message(MessageLevel::kDetail, "Already open");
      if (index == kChannelBootLoader) {
        notifier_->Message(MessageLevel::kDetail, "Checking if stuck in ramimage...");
        std::shared_ptr<Channel> loader;
        // The boot-loader channel is taken, so the RAM loader's channel is tried to learn whether
        // that loader is still running. If it opens, it is held only so that CloseChannel can drop
        // it. Whatever comes of this, the answer stays kLoaderChannelBusy and the caller has to
        // connect again.
        hr = OpenWithSink(device.get(), kChannelRamLoader, &loader);
        if (ServiceSucceeded(hr) && loader) {
          notifier_->Message(MessageLevel::kDetail, "Device in ramimage, attempting to reset by closing channel...");
          SetChannel(std::move(loader));
          if (CloseChannel(true) == kSuccess) notifier_->Message(MessageLevel::kDetail, "Channel closed");
        } else if (hr == kChannelNotSupported) {
          notifier_->Message(MessageLevel::kDetail, "ramimage channel not supported!");
        } else if (hr == kChannelAlreadyOpen) {
          notifier_->Message(MessageLevel::kDetail, "ramimage channel already open");
        } else {
          notifier_->MessageF(MessageLevel::kDetail, "got result: 0x%X", Hex(hr));
        }
      }
      return Result::kLoaderChannelBusy;
    case kChannelUnexpected:
      // On the nuke channel this code has a meaning of its own, an erase already running; on the
      // others it is an internal error.
      if (index == kChannelBootNuke) return Result::kNukeUnderway;
      notifier_->Message(MessageLevel::kError, "Unexpected transport channel.");
      return Result::kInternalError;
    case kChannelReserved:
    case kChannelExceeded:
    case kChannelRejected:
      notifier_->Message(MessageLevel::kDetail, "reserved, exceeded, rejected, etc.");
      return Result::kCouldNotConnect;
    case kServiceWriteFault:
      if (index == kChannelBootNuke) {
        notifier_->Message(MessageLevel::kWarning, "Command failed due to flash operation failure");
        return Result::kFlashFailure;
      }
      // On other channels a write fault is handled like an unknown code: it is logged and Connect
      // tries again.
      [[fallthrough]];
    default:
      notifier_->MessageF(MessageLevel::kDetail, "OpenChannel COM Error: try again == 0x%X", Hex(hr));
      return kSuccess;
  }
}

// With `wait`, gives the device up to closeChannelWaitMs to close the channel itself. On an abort
// or a time-out it returns before the channel is dropped, so the channel is then still held.
// Without `wait` the channel is dropped at once. A time-out is reported as kTimedOut while the
// device is attached and as kDeviceDisappeared once it has gone.
ResultCode USBDriverInternal::CloseChannel(bool wait) {
  // Cleared even when the close fails, and so at the start of each Connect, which begins by
  // calling this.
  PasswordNuke = false;
  if (wait) {
    const int woken = Event::WaitAny({&m_Abort, &m_ChannelClosed}, timings_.closeChannelWaitMs);
    if (woken == 0) return Result::kAborted;
    if (woken == kWaitTimeout) return IsDevicePresent() ? Result::kTimedOut : Result::kDeviceDisappeared;
  }
  SetChannel(nullptr);
  packetSizes_[0] = packetSizes_[1] = 0;
  // No channel is held any more: sends and receives refuse, and the next
  // Connect does not wait for a close that already happened on this side.
  m_ChannelClosed.Set();
  requestOpen_ = false;
  return kSuccess;
}

// Lets go of the channel, the manager and the device, and forgets the wanted values, so Open or
// ReattachAnyDevice must come before the next Connect. The references are moved out under the lock
// and the service is called without it. A second call finds no manager and skips Unadvise.
void USBDriverInternal::Detach() {
  (void)CloseChannel(true);  // the device is let go whether or not its channel closed cleanly
  std::shared_ptr<DeviceManager> manager;
  std::shared_ptr<Device> device;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    manager = std::move(deviceManager_);
    device = std::move(device_);
  }
  if (manager) {
    notifier_->Message(MessageLevel::kDetail, "calling SKDevMgr::Unadvise()");
    const ServiceResult hr = manager->Unadvise(adviseCookie_);
    if (ServiceFailed(hr)) notifier_->MessageF(MessageLevel::kError, "COM error: Unadvise() == 0x%X", Hex(hr));
  }
  device.reset();
  manager.reset();
  DevicePresent = false;
  notifier_->Message(MessageLevel::kDetail, "Detached from SKDevMgr. Cleaning up.");
  FreeWanted();
}

ResultCode USBDriverInternal::SendFrame(const uint8_t* data, uint32_t length) {
  // Counted before the check: every close from here on follows this request.
  const uint64_t closes = deviceCloses_.load();
  if (m_ChannelClosed.IsSet()) return Result::kChannelClosed;
  std::shared_ptr<Channel> channel = GetChannel();
  if (!channel) return Result::kChannelClosed;
  // Only a busy service is asked again, with a pause between tries: at most 1000 writes and 999
  // pauses. Any other failure ends the send at once.
  for (uint32_t attempt = 1; attempt <= kMaxWriteAttempts; ++attempt) {
    const ServiceResult hr = channel->WritePacket(data, length);
    if (ServiceSucceeded(hr)) {
      // Marks that a reply is now due. ReceiveFrame uses this with the close count taken on entry
      // to tell a close after the request from an older one.
      requestOpen_ = true;
      closesAtRequest_ = closes;
      return kSuccess;
    }
    notifier_->MessageF(MessageLevel::kError, "COM error: WritePacket() == %s", ServiceResultText(hr).c_str());
    if (IsGone(hr)) return WhyGone(Result::kTransmitFailed);
    if (!IsBusy(hr) || attempt == kMaxWriteAttempts) break;
    GetClock().SleepMs(timings_.busyRetryDelayMs);
  }
  return Result::kTransmitFailed;
}

// The channel's object is gone: the device closed it or departed, and the
// service's events telling which are on their way. They decide the result,
// as they would had they come first.
ResultCode USBDriverInternal::WhyGone(ResultCode otherwise) {
  const int woken = Event::WaitAny({&m_Abort, &m_ChannelClosed}, timings_.closeChannelWaitMs);
  // The abort is tested again because both events may be set: when the device leaves, the channel
  // closes and DeviceDisconnect may abort as well, and the abort is then the result to report.
  if (woken == 0 || m_Abort.IsSet()) return Result::kAborted;
  if (woken == 1) return Result::kChannelClosed;
  return otherwise;
}

// The channel's object is gone before a packet came: no data can come, and,
// as with a close during the wait, only the abort of a departure that found
// the channel open ends the receive before its time-out. A time-out after
// the announced close is a time-out (the protocol tells by the device's
// presence); without any announcement the read itself failed.
ResultCode USBDriverInternal::AwaitAbortWhenGone(uint32_t timeoutMs) {
  if (Event::WaitAny({&m_Abort}, timeoutMs) == 0) return Result::kAborted;
  return m_ChannelClosed.IsSet() ? kSuccess : Result::kReceiveFailed;
}

ServiceResult USBDriverInternal::ReadOnce(uint8_t* buffer, uint32_t capacity, uint32_t* length) {
  *length = 0;
  std::shared_ptr<Channel> channel = GetChannel();
  // With no channel held, the answer is a code that IsGone recognises, so a read after the channel
  // was dropped is treated like one whose channel object has vanished.
  if (!channel) return kServiceHandle;
  return channel->ReadPacket(buffer, capacity, length);
}

// Reads before every wait, and clears the data-ready event before every
// read: a packet that arrives during the read sets the event again, so no
// wake-up is lost. A busy service is asked again after a short pause rather
// than awaiting a data-ready that has already fired.
ResultCode USBDriverInternal::ReceiveFrame(uint8_t* buffer, int32_t* length, uint32_t capacity, uint32_t timeoutMs) {
  // Seen before any packet is handed back: a device that never stops
  // sending would otherwise keep an aborted operation running.
  if (m_Abort.IsSet()) return Result::kAborted;
  // A close the device made after the request went out is one during the
  // wait for its reply, however soon it came and whichever thread ran
  // first: it ends nothing, and the wait runs to its time-out. Any other
  // close refuses, a packet left before it included.
  if (m_ChannelClosed.IsSet() && !CloseFollowsTheRequest()) return Result::kChannelClosed;
  const ResultCode result = ReadOrWait(buffer, length, capacity, timeoutMs);
  // A wait that ran out on the close has answered for it: what follows is refused.
  if (result == kSuccess && *length < 0 && m_ChannelClosed.IsSet()) requestOpen_ = false;
  return result;
}

// Example: SendFrame notes a count of 3 and the device closes during the write, which makes it 4.
// The counts differ, so ReceiveFrame waits for the reply instead of refusing. A close counted
// before the request leaves both at 3 and is refused.
bool USBDriverInternal::CloseFollowsTheRequest() const {
  return requestOpen_ && deviceCloses_.load() != closesAtRequest_;
}

// Returns kSuccess both for a packet and for a time-out, told apart by *length: a byte count above
// 0, or -1. `timeoutMs` starts anew after each wake-up that brings no packet, so it limits one
// wait and not the whole call.
ResultCode USBDriverInternal::ReadOrWait(uint8_t* buffer, int32_t* length, uint32_t capacity, uint32_t timeoutMs) {
  uint32_t received = 0;
  int budget = kReadBusyBudget;
  for (;;) {
    m_DataReady.Reset();
    const ServiceResult hr = ReadOnce(buffer, capacity, &received);
    if (ServiceFailed(hr)) {
      *length = -1;
      notifier_->MessageF(MessageLevel::kError, "COM error: ReadPacket() == 0x%X", Hex(hr));
      if (IsGone(hr)) return AwaitAbortWhenGone(timeoutMs);
      // Busy answers share one budget and other failures end the receive at once. The 1000th busy
      // answer in a row fails without a further pause.
      if (!IsBusy(hr) || --budget <= 0) return Result::kReceiveFailed;
      GetClock().SleepMs(timings_.busyRetryDelayMs);
      continue;
    }
    // A read that worked, even one without data, restores the budget, so only consecutive busy
    // answers count.
    budget = kReadBusyBudget;
    if (received) {
      *length = static_cast<int32_t>(received);
      return kSuccess;
    }
    *length = -1;
    // A close during the wait wakes nothing: the time-out, or the abort of
    // a departure that finds the channel still open, ends it.
    const int woken = Event::WaitAny({&m_Abort, &m_DataReady}, timeoutMs);
    if (woken == 0) return Result::kAborted;
    if (woken == kWaitTimeout) return kSuccess;
  }
}

// Gives the configured time-out for every transfer; neither the length nor the minimum asked for
// has an influence.
uint32_t USBDriverInternal::GetTransferTimeout(uint32_t, uint32_t) { return timings_.transferTimeoutMs; }

// Receives one packet of at most 2048 bytes into a scratch buffer and drops it. kNoWait passes a
// time-out of 0, which still takes a packet that is already there because ReadOrWait reads before
// it waits. Finding nothing is a kSuccess too, so the result doesn't tell whether a packet was
// dropped.
ResultCode USBDriverInternal::DrainInput(DrainWait wait, int32_t, uint32_t timeoutMs) {
  uint8_t scratch[kDrainBufferSize];
  int32_t length = 0;
  return ReceiveFrame(scratch, &length, sizeof(scratch), wait == DrainWait::kTimeout ? timeoutMs : 0);
}

// Takes the smaller of the channel's two sizes and keeps the result off a multiple of 64: 512
// becomes 508, while 500 stays as it is.
uint32_t USBDriverInternal::GetMaxPacketSize() {
  uint32_t size = packetSizes_[0] < packetSizes_[1] ? packetSizes_[0] : packetSizes_[1];
  if (size == 0) return 0;  // no channel open
  if (size % 64 == 0) size -= 4;
  return size;
}

bool USBDriverInternal::IsDevicePresent() { return DevicePresent; }

bool USBDriverInternal::WaitForAbortOrClose(uint32_t ms) {
  return Event::WaitAny({&m_Abort, &m_ChannelClosed}, ms) == kWaitTimeout;
}

// For a reset this driver triggers itself. A device kept from an earlier early return is dropped,
// because the return to wait for is still to come.
void USBDriverInternal::BeginExpectedReset() {
  std::lock_guard<std::mutex> lock(resetMutex_);
  returnedEarly_.reset();
  BeginExpectedResetLocked();
}

void USBDriverInternal::BeginExpectedResetLocked() {
  // A return signalled for an earlier reset is no answer to this one.
  m_SpecificDeviceAttached.Reset();
  // The two marks end at different times: m_ResetExpected when DeviceConnect sees the device
  // return, `resetPending_` when WaitForDevice has taken note of it. The caller must hold
  // `resetMutex_`, so that DeviceConnect can't act on a half-made change.
  resetPending_ = true;
  m_ResetExpected.Set();
}

void USBDriverInternal::ExpectRamImageReset() {
  // Without a recorded GUID nothing is prepared, and the next Connect picks from the device list
  // as usual.
  if (!GetWanted().guid) return;
  notifier_->Message(MessageLevel::kDetail, "Expecting RAMimage to reset USB");
  std::shared_ptr<Device> returned;
  {
    std::lock_guard<std::mutex> lock(resetMutex_);
    // Checked and prepared under one lock: if DeviceConnect could run between the two, a return at
    // that moment would be kept as early while this side began to wait for it.
    returned = std::move(returnedEarly_);
    if (!returned) BeginExpectedResetLocked();
  }
  // The device has already reset and come back: take it as the expected one.
  if (returned) {
    notifier_->Message(MessageLevel::kDetail, "Device we are waiting for connected.");
    // Nothing is left pending on this path, so the next WaitForDevice lists the devices and does
    // not wait for a second return.
    SelectDevice(returned);
    (void)RecordDeviceInfo(returned.get(), RecordForm::kGuidOnly);  // failure shown; the earlier record stays
  }
}

// --- Device information -------------------------------------------------

bool USBDriverInternal::IsCorrectDevice(Device* device) {
  // Applies the tests of ChooseByProperties without the IgnoreGuid case and without selecting
  // anything. All three wanted values must be set, and values are compared as text. A device whose
  // properties can't be read counts as the wrong one.
  const Wanted wanted = GetWanted();
  if (!wanted.property || !wanted.fullSpeed || !wanted.highSpeed) return false;
  std::vector<DeviceProperty> properties;
  const ServiceResult hr = device->Properties(&properties);
  if (ServiceFailed(hr)) {
    notifier_->MessageF(MessageLevel::kWarning, "COM error: get properties == 0x%X", Hex(hr));
    notifier_->Message(MessageLevel::kDetail, "IsCorrectDevice -- COM error");
    return false;
  }
  for (auto& p : properties) {
    const std::wstring value = p.value.ToText();
    if (p.name == *wanted.property && (value == *wanted.fullSpeed || value == *wanted.highSpeed)) return true;
    if (p.name == kPropertyGuid && wanted.guid && value == *wanted.guid) {
      notifier_->MessageF(MessageLevel::kDetail, "Returning true for device with GUID : %ls", value.c_str());
      return true;
    }
    notifier_->MessageF(
        MessageLevel::kDetail, "looking for %ls property with values %ls or %ls, found property: %ls, value: %ls",
        wanted.property->c_str(), wanted.fullSpeed->c_str(), wanted.highSpeed->c_str(), p.name.c_str(), value.c_str());
  }
  return false;
}

// Reads the device's GUID into the wanted values. kFull also makes the GUID the wanted property,
// so later connects look for this very device; kGuidOnly keeps the caller's property, such as a
// hub address. Any failure leaves the earlier record untouched. An unreadable device gives
// kDeviceDisappeared and one without a GUID kInternalError, a difference FindADevice relies on.
// `failure` may be null.
ResultCode USBDriverInternal::RecordDeviceInfo(Device* device, RecordForm form, ServiceResult* failure) {
  notifier_->Message(MessageLevel::kDetail, "In RecordDeviceInfo");
  std::vector<DeviceProperty> properties;
  const ServiceResult hr = device->Properties(&properties);
  if (ServiceFailed(hr)) {
    if (failure) *failure = hr;
    notifier_->MessageF(MessageLevel::kWarning, "RecordDeviceInfo: failed trying to read info (0x%X)", Hex(hr));
    return Result::kDeviceDisappeared;
  }
  for (auto& p : properties) {
    if (p.name != kPropertyGuid) continue;
    const std::wstring guid = p.value.ToText();
    std::lock_guard<std::mutex> lock(mutex_);
    if (form == RecordForm::kFull) {
      wanted_.property = std::wstring(kPropertyGuid);
      wanted_.fullSpeed = guid;
      wanted_.highSpeed = guid;
    }
    wanted_.guid = guid;
    return kSuccess;
  }
  notifier_->Message(MessageLevel::kError, "RecordDeviceInfo: couldn't find GUID");
  return Result::kInternalError;
}

// Writes to the log only: when the properties can't be read, the dump is lost but the device can
// still be selected.
void USBDriverInternal::DumpUSBInfo(Device* device, int32_t level) {
  std::vector<DeviceProperty> properties;
  const ServiceResult hr = device->Properties(&properties);
  if (ServiceFailed(hr)) {
    notifier_->MessageF(MessageLevel::kWarning, "COM error dumping device info. DumpUSBInfo():properties == 0x%X\n",
                        Hex(hr));
    return;
  }
  for (auto& p : properties) {
    const std::wstring value = p.value.ToText();
    if (p.name == kPropertySkpin) {
      notifier_->MessageF(level, "SKPIN = %X", static_cast<unsigned>(IntegerOf(p.value)));
    } else if (p.name == kPropertyHubAddress) {
      notifier_->MessageF(level, "Hub Address = %ls", value.c_str());
    } else if (p.name == kPropertyGuid) {
      notifier_->MessageF(level, "GUID = %ls", value.c_str());
    } else if (p.name == kPropertyNetworkType) {
      if (IntegerOf(p.value) == kNetworkTypeSecurityAppliance)
        notifier_->Message(level, "** THIS DEVICE IS A SECURITY APPLIANCE **");
    } else if (p.name == kPropertyDeviceName) {
      notifier_->MessageF(level, "Device Name = %ls", value.c_str());
    }
  }
}

// The service may describe one device through different objects, so unequal pointers are settled
// by asking it. A failed query counts as a different device, and so does having none selected.
bool USBDriverInternal::IsSelectedDevice(Device* device) {
  std::shared_ptr<Device> selected = GetDevice();
  if (!selected || !device) return false;
  if (selected.get() == device) return true;
  bool same = false;
  return ServiceSucceeded(device->IsSameDevice(selected.get(), &same)) && same;
}

// --- Callbacks (service threads) ----------------------------------------

ServiceResult USBDriverInternal::PasswordRequest(uint32_t attemptsLeft, uint8_t digest[kPasswordDigestSize]) {
  // With no attempts left the user is still asked, but whatever is entered is refused below and no
  // digest is written. The flag also stops Connect from opening the channel again.
  if (attemptsLeft == 0) PasswordNuke = true;
  const char* text = nullptr;
  // Empty text asks again; null means that the user gave none and refuses the request.
  do {
    text = notifier_->GetPassword(static_cast<int32_t>(attemptsLeft));
  } while (text && !*text);
  if (!text) {
    PasswordNuke = true;
    return kPasswordRefused;
  }
  if (PasswordNuke) return kPasswordRefused;
  // Only the digest reaches the service.
  Sha1Digest(text, static_cast<int32_t>(std::strlen(text)), digest);
  return kServiceOk;
}

void USBDriverInternal::DataReady(uint64_t generation) {
  // Example: once open number 5 has begun, an event from sink 4 no longer matches and is dropped,
  // so it can't wake a read on the new channel.
  if (generation == generation_) m_DataReady.Set();
}

void USBDriverInternal::ChannelClosed(uint64_t generation) {
  if (generation != generation_) return;
  ++deviceCloses_;  // before the event: whoever sees the close sees it counted
  m_ChannelClosed.Set();
}

ServiceResult USBDriverInternal::AuthenticationRequest(const uint8_t* challenge, uint32_t challengeLength,
                                                       uint8_t* answer, uint32_t capacity, uint32_t* answerLength) {
  // Runs while OpenChannel is inside the service's open call, which reads these members
  // afterwards. The client gets the abort event and its own time-out.
  AuthRequested = true;
  notifier_->Progress(kPhaseRequestingPermission, 0, 0);
  COMDALKSupport client(&m_Abort, timings_.toolAuthTimeoutMs);
  const ServiceResult hr = client.Request(challenge, challengeLength, answer, capacity, answerLength);
  if (ServiceFailed(hr)) {
    // The code is stored before the flag, because OpenChannel looks at the flag first and then
    // uses the code.
    AuthError = hr;
    AuthFailed = true;
  }
  // Reported after a failure as well; the outcome is carried by AuthFailed and the returned code,
  // not by the progress.
  notifier_->Progress(kPhaseRequestingPermission, 100, 0);
  return hr;
}

// Handles each attach in two steps. Any readable device that is no security appliance wakes the
// waits of FindADevice and WaitForDevice. Then, if a reset is expected, the device is checked as
// the one returning from it. The service gets kServiceOk on every path, as a device that is not
// wanted is no error.
ServiceResult USBDriverInternal::DeviceConnect(const std::shared_ptr<Device>& device) {
  if (!device) return kServiceOk;
  std::vector<DeviceProperty> properties;
  const ServiceResult hr = device->Properties(&properties);
  if (ServiceFailed(hr)) {
    notifier_->MessageF(MessageLevel::kDetail, "raw_DeviceConnect: failure during device filtering (0x%X)", Hex(hr));
    return kServiceOk;
  }
  if (IsSecurityAppliance(properties)) {
    notifier_->Message(MessageLevel::kWarning, "Device Attached: security appliance detected...ignoring");
    return kServiceOk;
  }
  m_DeviceAttached.Set();
  notifier_->Message(MessageLevel::kDetail, "Device Attached.");
  DumpUSBInfo(device.get(), MessageLevel::kDetail);
  // Held to the end, so that ExpectRamImageReset sees this attach either wholly handled or not at
  // all. The calls below take `mutex_` while this lock is held; taking the two in the opposite
  // order elsewhere could deadlock.
  std::unique_lock<std::mutex> resetLock(resetMutex_);
  if (!m_ResetExpected.IsSet()) {
    // The selected device back before its reset was announced: kept for
    // ExpectRamImageReset, which would otherwise wait for it in vain.
    if (!DevicePresent && IsSelectedDevice(device.get())) returnedEarly_ = device;
    notifier_->Message(MessageLevel::kDetail, "... don't care -- not looking for specific device");
    return kServiceOk;
  }
  // Only the device that went away for the reset is taken back, only once
  // it has gone (an attach from before the reset does not count), and only
  // when the service confirms it is the same one.
  if ((IsCorrectDevice(device.get()) || IgnoreGuid) && !DevicePresent && IsSelectedDevice(device.get())) {
    notifier_->Message(MessageLevel::kDetail, "Device we are waiting for connected.");
    // The new device object and its GUID are stored before the event is set, because the woken
    // WaitForDevice returns straight to Connect, which opens a channel on the selected device.
    // With m_ResetExpected cleared, a further departure counts as a real loss again.
    SelectDevice(device);
    (void)RecordDeviceInfo(device.get(), RecordForm::kGuidOnly);  // failure shown; the earlier record stays
    m_ResetExpected.Reset();
    m_SpecificDeviceAttached.Set();
  } else {
    notifier_->Message(MessageLevel::kDetail, "... not correct device");
  }
  return kServiceOk;
}

ServiceResult USBDriverInternal::DeviceDisconnect(const std::shared_ptr<Device>& device) {
  notifier_->Message(MessageLevel::kDetail, "Device Detached");
  // The departure of any other device changes nothing here.
  if (!IsSelectedDevice(device.get())) return kServiceOk;
  {
    std::lock_guard<std::mutex> lock(resetMutex_);
    // A device that came back early and has now left again must not be handed to
    // ExpectRamImageReset as the returned one.
    returnedEarly_.reset();
  }
  // Cleared before the abort, so that a call ended by it already finds the device gone. It is also
  // what allows DeviceConnect to accept the same device as having returned.
  DevicePresent = false;
  // The departure that an expected reset brings is no reason to abort.
  if (GetChannel() && !m_ChannelClosed.IsSet() && !m_ResetExpected.IsSet()) {
    notifier_->Message(MessageLevel::kDetail, "Transfer killed, aborting");
    Abort();
  }
  return kServiceOk;
}

}  // namespace VTX_PXK
