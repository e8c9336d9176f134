#pragma once
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/usb_driver.h"
#include "platform/device_manager.h"
#include "platform/event.h"

namespace VTX_PXK {

/// The USB transport: a client of the device-manager service that picks the
/// wanted device, opens its named channels, moves packets, and receives the
/// service's callbacks (attach, detach, data ready, channel closed, password
/// and permission requests) on the service's threads.
class USBDriverInternal : public USBDriver, private DeviceManagerEvents {
 public:
  USBDriverInternal(Notifier* notifier, const ProtocolTimings& timings);
  ~USBDriverInternal() override;

  // Transport
  void Abort() override;
  [[nodiscard]] ResultCode Connect(uint32_t channelIndex, uint32_t timeoutMs) override;
  [[nodiscard]] ResultCode CloseChannel(bool wait) override;
  void Detach() override;
  [[nodiscard]] ResultCode SendFrame(const uint8_t* data, uint32_t length) override;
  [[nodiscard]] ResultCode ReceiveFrame(uint8_t* buffer, int32_t* length, uint32_t capacity,
                                        uint32_t timeoutMs) override;
  uint32_t GetTransferTimeout(uint32_t length, uint32_t minimumMs) override;
  [[nodiscard]] ResultCode DrainInput(DrainWait wait, int32_t ignored, uint32_t timeoutMs) override;
  uint32_t GetMaxPacketSize() override;
  bool IsDevicePresent() override;

  // USBDriver
  [[nodiscard]] ResultCode Open(const wchar_t* property, const wchar_t* fullSpeedValue,
                                const wchar_t* highSpeedValue) override;
  [[nodiscard]] ResultCode ReattachAnyDevice() override;
  bool WaitForAbortOrClose(uint32_t ms) override;
  void ExpectRamImageReset() override;

 private:
  typedef std::optional<std::wstring> WideText;
  /// The wanted device, copied out under the lock for use without it.
  struct Wanted {
    WideText property, fullSpeed, highSpeed, guid;
  };

  /// The events of one opened channel. Each open gets a sink of its own, so
  /// a late event of an earlier channel never touches the present one.
  class ChannelSink;
  friend class ChannelSink;

  // Channel events, forwarded by the sink of channel `generation`.
  ServiceResult PasswordRequest(uint32_t attemptsLeft, uint8_t digest[kPasswordDigestSize]);
  void DataReady(uint64_t generation);
  void ChannelClosed(uint64_t generation);
  ServiceResult AuthenticationRequest(const uint8_t* challenge, uint32_t challengeLength, uint8_t* answer,
                                      uint32_t capacity, uint32_t* answerLength);
  // DeviceManagerEvents
  ServiceResult DeviceConnect(const std::shared_ptr<Device>& device) override;
  ServiceResult DeviceDisconnect(const std::shared_ptr<Device>& device) override;

  [[nodiscard]] ResultCode Attach();
  [[nodiscard]] ResultCode FindADevice(uint32_t timeoutMs);
  [[nodiscard]] ResultCode WaitForDevice(uint32_t timeoutMs);
  [[nodiscard]] ResultCode OpenChannel(uint32_t index);
  bool IsCorrectDevice(Device* device);
  enum class RecordForm { kFull, kGuidOnly };
  /// Remembers `device`'s GUID for finding it again. A failure is shown
  /// here and leaves the earlier record; callers that go on without the new
  /// one (the device is already chosen) drop the result.
  [[nodiscard]] ResultCode RecordDeviceInfo(Device* device, RecordForm form, ServiceResult* failure = nullptr);
  // WaitForDevice in its steps: list the devices, then look for the wanted one.
  [[nodiscard]] ResultCode ListDevices(std::shared_ptr<DeviceList>* list, int32_t* count);
  /// `*chosen` set: a listed device is selected.
  [[nodiscard]] ResultCode ChooseListedDevice(DeviceList* list, int32_t count, bool* chosen);
  /// Selects `device` when its properties name the wanted device.
  bool ChooseByProperties(const std::shared_ptr<Device>& device, const std::vector<DeviceProperty>& properties,
                          const Wanted& wanted);
  /// Whether the service says `device` is the selected device.
  bool IsSelectedDevice(Device* device);
  /// Opens channel `index` on `device` with a fresh sink.
  ServiceResult OpenWithSink(Device* device, uint32_t index, std::shared_ptr<Channel>* channel);
  void DumpUSBInfo(Device* device, int32_t level);
  /// Selects `device` as the one the transport talks to.
  void SelectDevice(const std::shared_ptr<Device>& device);
  /// Announces a reset: only an attach after this counts as the return.
  void BeginExpectedReset();
  void BeginExpectedResetLocked();
  void FreeWanted();
  Wanted GetWanted();
  std::shared_ptr<Device> GetDevice();
  std::shared_ptr<Channel> GetChannel();
  void SetChannel(std::shared_ptr<Channel> channel);
  /// The result of a send whose channel vanished: the abort or close that
  /// the service reports within the close wait, else `otherwise`.
  [[nodiscard]] ResultCode WhyGone(ResultCode otherwise);
  /// The result of a receive whose channel vanished before a packet came:
  /// 1 on an abort within `timeoutMs`, else a time-out (0) after the
  /// announced close, or the read's failure without one.
  [[nodiscard]] ResultCode AwaitAbortWhenGone(uint32_t timeoutMs);
  /// Whether a set m_ChannelClosed is a close the device made after the
  /// last request went out, which no wait has yet run out on.
  bool CloseFollowsTheRequest() const;
  /// ReceiveFrame's reads and waits, once the channel is taken as open.
  [[nodiscard]] ResultCode ReadOrWait(uint8_t* buffer, int32_t* length, uint32_t capacity, uint32_t timeoutMs);
  /// One ReadPacket of the held channel: its service result.
  ServiceResult ReadOnce(uint8_t* buffer, uint32_t capacity, uint32_t* length);

  Notifier* notifier_;
  const ProtocolTimings timings_;

  std::mutex mutex_;  // guards the references and the wanted texts
  std::shared_ptr<DeviceManager> deviceManager_;
  std::shared_ptr<Device> device_;
  std::shared_ptr<Channel> channel_;
  uint32_t adviseCookie_ = 0;
  std::vector<std::shared_ptr<ChannelSink>> sinks_;  // every sink handed out, kept for the channels' lives
  std::atomic<uint64_t> generation_{0};

  Event m_Abort{true, false};
  Event m_DeviceAttached{false, false};
  Event m_DataReady{false, false};
  Event m_ChannelClosed{true, true};
  /// The device's closes of the current channels, counted by the callback
  /// before it sets m_ChannelClosed.
  std::atomic<uint64_t> deviceCloses_{0};
  /// Main thread only: a request went out on the open channel and no wait
  /// has yet run out on a close that came after it...
  bool requestOpen_ = false;
  /// ...and the count of closes when that request went out.
  uint64_t closesAtRequest_ = 0;
  Event m_ResetExpected{true, false};
  Event m_SpecificDeviceAttached{false, false};

  std::atomic<bool> PasswordNuke{false};
  uint16_t packetSizes_[2] = {0, 0};
  std::atomic<bool> AuthFailed{false};
  std::atomic<ServiceResult> AuthError{0};
  std::atomic<bool> DevicePresent{false};
  std::atomic<bool> UseAnyDevice{false};
  std::atomic<bool> IgnoreGuid{false};
  Wanted wanted_;
  std::atomic<bool> AuthRequested{false};
  /// Orders the reset hand-over: an attach deciding whether it is expected
  /// against ExpectRamImageReset announcing it.
  std::mutex resetMutex_;
  /// The selected device, back from a departure before its reset was
  /// announced (guarded by resetMutex_).
  std::shared_ptr<Device> returnedEarly_;
  /// A reset was expected and its device has not yet been taken back by
  /// WaitForDevice (guarded by resetMutex_).
  bool resetPending_ = false;
};

}  // namespace VTX_PXK
