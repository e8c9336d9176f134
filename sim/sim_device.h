#pragma once
// One simulated device: its persisted state, its mode (running its OS, in
// the bootrom, or running an uploaded RAM loader), its open channels with
// a protocol handler each, and its scripted faults.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/device_manager.h"
#include "sim/channel_handler.h"
#include "sim/device_file.h"
#include "sim/fault_script.h"
#include "sim/link_model.h"
#include "sim/loader_catalog.h"

namespace VTX_PXK {
namespace sim {

class SimService;
class SimDeviceHandle;

/// What the device is running.
enum class DeviceMode { kOs, kBootrom, kRamLoader };
const char* DeviceModeName(DeviceMode mode);

/// Layout of a reply, so that faults can alter it and keep or break its check word.
enum class FrameShape {
  kBootrom,  ///< u32 check word, u32 length, u16 sequence, u16 code, ...
  kLoader,   ///< u16 length, code byte, argument byte, payload, u32 check word
  kTunnel,   ///< a tunnel message: type byte, 0, u16 length, payload (no check word)
  kRaw       ///< no known layout
};

/// The loader the device runs after a successful EXECUTE.
struct RunningLoader {
  uint32_t base = 0;
  uint32_t length = 0;
  Bytes sha1;
  Bytes image;          ///< the bytes in RAM (what RAM reads see there)
  LoaderTraits traits;  ///< how it behaves
};

/// The open end of one channel inside the device.
struct ChannelState {
  uint32_t index = 0;
  ChannelEvents* sink = nullptr;
  bool open = true;
  std::deque<Bytes> replies;
  bool closeWhenDrained = false;
  uint32_t readyOwed = 0;      ///< data-ready callbacks that the task on its way delivers
  uint64_t bytesFromHost = 0;  ///< what the host wrote on this channel
};

/// One simulated device (see the file comment).
class SimDevice : public std::enable_shared_from_this<SimDevice> {
 public:
  /// `path` is the device file it persists to (empty: in memory only).
  SimDevice(SimDeviceFile state, std::string path);
  ~SimDevice();

  // ---- Test and tool API (takes the lock) ----
  /// Adds a fault line (FaultScript syntax); false with a reason if bad.
  bool AddFault(const std::string& line, std::string* error);
  /// A copy of the persisted state as it stands.
  SimDeviceFile Snapshot();
  DeviceMode Mode();
  bool IsAttached();
  /// Runs `fn` on the state under the lock and persists it afterwards.
  void Modify(const std::function<void(SimDeviceFile&)>& fn);
  /// The device departs (its channels close first or after the departure
  /// event) and, unless `reattachMs` is -1, returns after that many ms.
  void Detach(bool closedFirst, int32_t reattachMs);
  /// An absent device attaches again (as after a reset).
  void Attach();
  /// Writes the state (and the flash when it changed) to the device file.
  bool Persist(std::string* error);
  const std::string& Path() const { return path_; }
  /// Request and reply counters (all channels).
  uint64_t RequestsSeen();
  /// The link model from the device file (disabled without one) and what
  /// the device moved and did so far.
  const LinkModel& Link() const { return linkModel_; }
  LinkTotals LinkCounters();

  // ---- For protocol handlers (the lock is held) ----
  SimDeviceFile& State() { return state_; }
  /// Charges device-side flash work to the link model.
  void ChargeWork(LinkWork work, uint64_t bytes) { meter_.OnWork(work, bytes); }
  /// Counts one reply event for the faults and answers those that fire.
  std::vector<Fault> ReplyFaults(uint32_t channel, int32_t cmd);
  /// Queues a reply on `channel`, with the firing faults applied.
  void Reply(uint32_t channel, Bytes packet, FrameShape shape, const std::vector<Fault>& faults);
  /// Queues the packets that answer one request, in order, with the faults
  /// that fired on that request applied to the answer as a whole: dropped,
  /// delayed or detached at once, each packet damaged alike. A detach fires
  /// even when the request has no packet to answer with.
  void Reply(uint32_t channel, std::vector<Bytes> packets, FrameShape shape, const std::vector<Fault>& faults);
  /// Answers a request with `packets` as Reply does; a wrong-sequence fault
  /// sends the previous answer (`previous`, kept by the caller per channel)
  /// again instead, when there is one. `previous` becomes this answer.
  void Answer(uint32_t channel, std::vector<Bytes> packets, FrameShape shape, const std::vector<Fault>& faults,
              std::vector<Bytes>* previous);
  /// Queues `packet` on `channel` every `everyMs` until the channel closes
  /// (a few at most wait unread).
  void ReplyWithoutEnd(uint32_t channel, Bytes packet, uint32_t everyMs);
  /// State changed: the description is persisted after this packet; with
  /// `contents` only the flash changed, written when a flash write is
  /// acknowledged or the session ends.
  void MarkDirty(bool contents = false);
  /// Writes what changed (the description and the flash) now; false, the
  /// trouble printed once, when the device files cannot be written, so that
  /// the device refuses what it cannot keep.
  bool KeepStateLocked();
  void Record(const std::string& line);
  /// After the present replies have been read: the channel closes, the
  /// device re-enumerates in `mode` (a RAM loader starts, the bootrom is
  /// left for the OS, ...).
  void ChangeModeAfterReply(uint32_t channel, DeviceMode mode);
  /// Counts one flash store of the RAM loader and answers the store faults that fire.
  std::vector<Fault> StoreFaults(uint32_t channel, int32_t cmd);
  /// The device leaves its present session after `ms` (no reply pending)
  /// and re-enumerates in `mode`, as after a loader's exit.
  void LeaveAfter(uint32_t ms, DeviceMode mode);
  /// The mode a restart brings the device to.
  DeviceMode RestartMode() const;
  /// Erases everything the user stored: flash, password. Answers nothing.
  void NukeLocked();
  bool PasswordUnlocked() const { return unlocked_; }
  void SetPasswordUnlocked(bool v) { unlocked_ = v; }
  void SetRunningLoader(const RunningLoader& loader) { loader_ = loader; }
  const RunningLoader& Loader() const { return loader_; }
  /// Checks a password digest against the stored one (counting tries and
  /// nuking the device when they run out). Answers whether it is accepted.
  bool CheckPasswordLocked(const uint8_t* digest, uint32_t* triesLeft);

  // ---- For the service ----
  void BindService(SimService* service);
  std::shared_ptr<SimDeviceHandle> CurrentHandle();
  ServiceResult Properties(uint64_t generation, std::vector<DeviceProperty>* out);
  ServiceResult OpenChannel(uint64_t generation, const wchar_t* name, ChannelEvents* sink,
                            std::shared_ptr<Channel>* channel);
  ServiceResult Reset(uint64_t generation);
  ServiceResult Read(const std::shared_ptr<ChannelState>& ch, uint8_t* buffer, uint32_t capacity, uint32_t* length);
  ServiceResult Write(const std::shared_ptr<ChannelState>& ch, const uint8_t* data, uint32_t length);
  void ReleaseChannel(const std::shared_ptr<ChannelState>& ch);
  void PacketSizes(uint16_t* first, uint16_t* second);
  /// Starts the device in its start mode, attached (service start).
  void PowerOn();
  /// The service is going away: persist, drop every channel.
  void Shutdown();
  /// Answers a tool-authorization challenge issued by this device, as the
  /// simulated client would (applying the client-side faults). Returns the
  /// fault that decides the outcome, if any.
  bool AnswerChallenge(const uint8_t* challenge, size_t n, Bytes* answer, Fault* fault);
  const std::string& Guid() const { return state_.guid; }

 private:
  bool ServiceAlive() const { return service_ != nullptr; }
  bool CurrentLocked(uint64_t generation) const;
  void StartHandlersLocked();
  void CloseChannelLocked(const std::shared_ptr<ChannelState>& ch, bool notify);
  void CloseAllChannelsLocked(bool notify);
  void DepartLocked(bool closedFirst, int32_t reattachMs, DeviceMode nextMode);
  void ArriveLocked();
  void RunModeChangeLocked();
  void PersistLocked();
  /// Writes the device file when this program holds its lock or can take it
  /// for the write; false (nothing written) while another program holds it.
  bool WriteFileLocked(bool withContents, std::string* error);
  /// WriteFileLocked for the flash file alone.
  bool WriteContentsLocked(std::string* error);
  /// Runs `write` holding the device file's lock, taken for it (and let go
  /// after) when this program does not hold it; false without running it
  /// while another program does.
  template <typename Body>
  bool UnderFileLockLocked(std::string* error, Body write);
  /// The write of WriteFileLocked once the lock is held.
  bool WriteDescriptionLocked(bool withContents, std::string* error);
  /// Takes the device file's lock unless another program holds it (then
  /// false) or it cannot be made or taken (then false with the reason in
  /// `*why`); on taking it, re-reads the file when another program changed it.
  bool TakeFileLockLocked(std::string* why);
  void DropFileLockLocked();
  /// Prints `message` (a trouble with the device's files) unless it was
  /// printed before or is empty.
  void TellLocked(const std::string& message);
  void RefreshFromFileLocked();
  /// Takes up what the device files hold, dropping what was not kept;
  /// false (nothing changed) when they cannot be read. `read`: the
  /// description's text when the caller has just read it.
  bool ReloadFromFileLocked(const std::string* read = nullptr);
  static void Damage(Bytes& packet, FrameShape shape, const Fault& fault);
  void ScheduleDataReady(const std::shared_ptr<ChannelState>& ch, uint32_t delayMs);
  /// Queues `packets` on `ch` after `delayMs`, and then once the file `until`
  /// exists (looked for every few milliseconds; empty: at once).
  void DeliverLater(const std::shared_ptr<ChannelState>& ch, std::vector<Bytes> packets, uint32_t delayMs,
                    const std::string& until);
  void StreamLocked(const std::shared_ptr<ChannelState>& ch, const std::shared_ptr<const Bytes>& packet,
                    uint32_t everyMs);
  Bytes MakeChallengeLocked();
  ServiceResult PasswordDialogue(std::unique_lock<std::mutex>& lock, ChannelEvents* sink, uint64_t generation);
  ServiceResult AuthDialogue(std::unique_lock<std::mutex>& lock, uint32_t index, ChannelEvents* sink,
                             uint64_t generation);

  std::mutex mu_;
  SimDeviceFile state_;
  std::string path_;
  FaultScript faults_;
  SimService* service_ = nullptr;
  DeviceMode mode_ = DeviceMode::kBootrom;
  bool attached_ = false;
  uint64_t generation_ = 0;
  std::shared_ptr<SimDeviceHandle> handle_;
  std::shared_ptr<ChannelState> channels_[kChannelCount];
  std::unique_ptr<ChannelHandler> handlers_[kChannelCount];
  bool unlocked_ = false;
  uint32_t busyReads_ = 0;
  RunningLoader loader_;
  bool dirty_ = false;
  bool contentsDirty_ = false;
  uint64_t requests_ = 0;
  LinkModel linkModel_;
  LinkMeter meter_;
  bool inHostWrite_ = false;  ///< a host packet is being answered on the host's thread
  uint64_t nonce_ = 0;
  DeviceMode pendingMode_ = DeviceMode::kBootrom;
  bool modeChangePending_ = false;
  uint64_t modeChangeToken_ = 0;
  // The device file is shared with other programs: only the one holding its
  // lock writes it. The lock is taken at the first channel open and held
  // until the service lets the device go; other writes take it only for the
  // write.
  int lockFd_ = -1;
  bool sessionLock_ = false;
  std::string baseline_;                     ///< the description as last read or written here
  std::vector<std::string> unsavedHistory_;  ///< history lines not written yet
  std::set<std::string> told_;               ///< the troubles printed so far
};

/// Reads the device GUID out of a challenge that a simulated device issued.
bool ParseChallengeGuid(const uint8_t* challenge, size_t n, std::string* guid);
/// A challenge of the device `guid`, in the form ParseChallengeGuid reads.
Bytes MakeDeviceChallenge(const std::string& guid, uint64_t nonce);

/// The service's view of one attach of a device (a new one after every
/// re-enumeration, as a real service hands out).
class SimDeviceHandle : public Device {
 public:
  SimDeviceHandle(std::shared_ptr<SimDevice> device, uint64_t generation)
      : device_(std::move(device)), generation_(generation) {}
  ServiceResult Properties(std::vector<DeviceProperty>* properties) override;
  ServiceResult OpenChannel(const wchar_t* name, ChannelEvents* sink, std::shared_ptr<Channel>* channel) override;
  ServiceResult Reset() override;
  ServiceResult IsSameDevice(Device* other, bool* same) override;
  SimDevice* Target() const { return device_.get(); }

 private:
  std::shared_ptr<SimDevice> device_;
  uint64_t generation_;
};

/// An open channel as the client holds it; releasing it closes the channel.
class SimChannel : public Channel {
 public:
  SimChannel(std::shared_ptr<SimDevice> device, std::shared_ptr<ChannelState> state)
      : device_(std::move(device)), state_(std::move(state)) {}
  ~SimChannel() override;
  ServiceResult GetPacketSizes(uint16_t* first, uint16_t* second) override;
  ServiceResult ReadPacket(uint8_t* buffer, uint32_t capacity, uint32_t* length) override;
  ServiceResult WritePacket(const uint8_t* buffer, uint32_t length) override;

 private:
  std::shared_ptr<SimDevice> device_;
  std::shared_ptr<ChannelState> state_;
};

}  // namespace sim
}  // namespace VTX_PXK
