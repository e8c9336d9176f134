/*
 * Plays one device in memory, optionally backed by a description file and a flash file. The host
 * reaches it through SimDeviceHandle and SimChannel: Write hands a packet to the channel's
 * handler, the handler's answer passes through Reply, where faults may delay, damage or drop it,
 * into the channel's queue, and a posted task tells the host to call Read. One mutex, mu_, guards
 * the state; the Locked methods and those that handlers call while a packet is processed expect it
 * to be held, and host callbacks run with it released. BindService has to come before PowerOn,
 * because without a service the device does not attach. An arrival raises generation_, which makes
 * channel opens and resets through an older handle fail.
 */
#include "sim/sim_device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include <unistd.h>

#include "sim/bootrom_handler.h"
#include "sim/corvel_channel_handler.h"
#include "sim/nvram_signing.h"
#include "sim/ram_loader_handler.h"
#include "sim/sim_service.h"

namespace VTX_PXK {
namespace sim {
namespace {

// Twelve characters without a terminating zero, so sizeof gives exactly the bytes that start a
// challenge.
constexpr char kChallengeMagic[12] = {'P', 'X', 'K', 'S', 'I', 'M', '-', 'A', 'U', 'T', 'H', '1'};
// Upper bound for one host packet: Write accepts 65536 bytes and answers 65537 with
// kServiceInvalidArg.
constexpr uint32_t kMaxWrite = 65536;
// How long a mode change waits for the host to read the last reply.
constexpr uint32_t kDrainWaitMs = 1000;

// One byte becomes one wide character with no decoding, so a two-byte UTF-8 character turns into
// two.
std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The position in kChannelNames is the index used for channels_, handlers_ and faults. The match
// is exact, including case; a null or unknown name gives -1, which OpenChannel refuses before it
// draws a fault.
int ChannelIndex(const wchar_t* name) {
  if (!name) return -1;
  for (uint32_t i = 0; i < kChannelCount; ++i)
    if (std::wcscmp(name, kChannelNames[i]) == 0) return static_cast<int>(i);
  return -1;
}

// Null means that nothing here answers on that channel in that mode: the channel can still be
// open, and Write then counts the packet without a reply. The "corvel" handler depends on the
// device's state, so OpenChannel installs it itself.
std::unique_ptr<ChannelHandler> MakeHandler(DeviceMode mode, uint32_t index) {
  if (mode == DeviceMode::kBootrom && index == kChannelBootLoader) return std::make_unique<BootromHandler>();
  if (mode == DeviceMode::kRamLoader && index == kChannelRamLoader) return std::make_unique<RamLoaderHandler>();
  return nullptr;
}

// Any text other than "os", the empty one included, starts the device in the bootrom.
DeviceMode StartMode(const SimDeviceFile& s) { return s.startMode == "os" ? DeviceMode::kOs : DeviceMode::kBootrom; }

// Rewrites the check word of a reply after a field was changed on purpose.
void Reseal(Bytes& p, FrameShape shape) {
  // The bootrom frame carries its check word in front: in a 12-byte packet it sits in bytes 0 to 3
  // and covers 4 to 11. The loader frame has it at the end: bytes 8 to 11, covering 0 to 7.
  // Packets of other shapes, or shorter than 8 bytes, stay as they are.
  if (shape == FrameShape::kBootrom && p.size() >= 8) {
    WriteLe32(p, 0, CheckWord(p.data() + 4, p.size() - 4));
  } else if (shape == FrameShape::kLoader && p.size() >= 8) {
    WriteLe32(p, p.size() - 4, CheckWord(p.data(), p.size() - 4));
  }
}

}  // namespace

const char* DeviceModeName(DeviceMode mode) {
  switch (mode) {
    case DeviceMode::kOs:
      return "os";
    case DeviceMode::kBootrom:
      return "bootrom";
    case DeviceMode::kRamLoader:
      return "ramloader";
  }
  return "?";
}

// A fault line or link text that does not parse is reported on stderr and left out; the device is
// still built.
SimDevice::SimDevice(SimDeviceFile state, std::string path) : state_(std::move(state)), path_(std::move(path)) {
  std::string error;
  for (const std::string& line : state_.faults) {
    if (!faults_.Add(line, &error)) fprintf(stderr, "pxk-sim: %s: fault ignored: %s\n", path_.c_str(), error.c_str());
  }
  // Two 32-bit draws form a 64-bit starting point, so challenges do not repeat the same sequence
  // from one run to the next.
  std::random_device rd;
  nonce_ = (static_cast<uint64_t>(rd()) << 32) | rd();
  if (!state_.link.empty() && !LinkModel::Parse(state_.link, &linkModel_, &error))
    fprintf(stderr, "pxk-sim: %s: %s\n", path_.c_str(), error.c_str());
  // An empty path means a device without files. Otherwise baseline_ remembers the description as
  // this object knows it, and RefreshFromFileLocked later compares the file with it to notice
  // another program's changes.
  if (!path_.empty()) {
    baseline_ = state_.Format();
    TellLocked(state_.contents.DroppedTailNotice(SimDeviceFile::ContentsPath(path_)));
  }
}

LinkTotals SimDevice::LinkCounters() {
  std::lock_guard<std::mutex> lock(mu_);
  return meter_.Totals();
}

SimDevice::~SimDevice() {
  if (lockFd_ >= 0) close(lockFd_);
}

// ---------------------------------------------------------------- test API

bool SimDevice::AddFault(const std::string& line, std::string* error) {
  std::lock_guard<std::mutex> lock(mu_);
  return faults_.Add(line, error);
}

SimDeviceFile SimDevice::Snapshot() {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

DeviceMode SimDevice::Mode() {
  std::lock_guard<std::mutex> lock(mu_);
  return mode_;
}

bool SimDevice::IsAttached() {
  std::lock_guard<std::mutex> lock(mu_);
  return attached_;
}

uint64_t SimDevice::RequestsSeen() {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Taking the file lock may replace state_ with the file's newer contents, so it has to happen
// before fn runs. Where a session already holds the lock, or the device has no file, nothing is
// borrowed and nothing is given back.
void SimDevice::Modify(const std::function<void(SimDeviceFile&)>& fn) {
  std::lock_guard<std::mutex> lock(mu_);
  // Brought up to date first, so that the change applies to what the file holds.
  const bool borrowed = lockFd_ < 0 && TakeFileLockLocked(nullptr) && lockFd_ >= 0;
  fn(state_);
  // fn may have touched either part, so both are marked. PersistLocked writes the description now;
  // the flash waits for a write that includes contents.
  dirty_ = contentsDirty_ = true;
  PersistLocked();
  if (borrowed && !sessionLock_) DropFileLockLocked();
}

// A negative reattachMs keeps the device away until Attach is called.
void SimDevice::Detach(bool closedFirst, int32_t reattachMs) {
  std::lock_guard<std::mutex> lock(mu_);
  DepartLocked(closedFirst, reattachMs, StartMode(state_));
}

// Comes back in the mode that the last departure chose, unlike PowerOn, which goes by the start
// mode.
void SimDevice::Attach() {
  std::lock_guard<std::mutex> lock(mu_);
  ArriveLocked();
}

bool SimDevice::Persist(std::string* error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (path_.empty()) return true;
  // Writes both files whether or not anything is marked as changed.
  if (!WriteFileLocked(true, error)) {
    // A failure without a message means that the file lock is held elsewhere; real write errors
    // bring their own text.
    if (error->empty()) *error = path_ + " is in use by another program";
    return false;
  }
  dirty_ = contentsDirty_ = false;
  return true;
}

// ------------------------------------------------------------ for handlers

std::vector<Fault> SimDevice::ReplyFaults(uint32_t channel, int32_t cmd) {
  return faults_.OnEvent(FaultEvent::kReply, cmd, static_cast<int32_t>(channel));
}

void SimDevice::Reply(uint32_t channel, Bytes packet, FrameShape shape, const std::vector<Fault>& faults) {
  std::vector<Bytes> packets;
  packets.push_back(std::move(packet));
  Reply(channel, std::move(packets), shape, faults);
}

// Damages one packet of a reply as a firing fault says.
void SimDevice::Damage(Bytes& packet, FrameShape shape, const Fault& f) {
  // Kinds that act on the whole reply, such as a drop or a delay, are dealt with in Reply and do
  // not get here.
  switch (f.kind) {
    case FaultKind::kCorruptCrc:
      // Flips bits in the check word itself, which is at the front in a bootrom frame and at the
      // end in a loader frame. There is no Reseal here, since it would undo the damage.
      if (shape == FrameShape::kBootrom && packet.size() >= 4)
        packet[0] ^= 0x5A;
      else if (!packet.empty())
        packet.back() ^= 0x5A;
      break;
    case FaultKind::kCorruptLength:
      // The length field differs by shape: 32 bits at offset 4 for the bootrom, 16 bits at offset
      // 2 for the tunnel, 16 bits at offset 0 for the loader. It is made to claim four bytes more
      // than before, so 12 becomes 16.
      if (shape == FrameShape::kBootrom && packet.size() >= 8) {
        uint32_t len = 0;
        ReadLe32(packet.data(), packet.size(), 4, &len);
        WriteLe32(packet, 4, len + 4);
      } else if (shape == FrameShape::kTunnel && packet.size() >= 4) {
        uint16_t len = 0;
        ReadLe16(packet.data(), packet.size(), 2, &len);
        WriteLe16(packet, 2, static_cast<uint16_t>(len + 4));
      } else if (packet.size() >= 2) {
        uint16_t len = 0;
        ReadLe16(packet.data(), packet.size(), 0, &len);
        WriteLe16(packet, 0, static_cast<uint16_t>(len + 4));
      }
      // With the check word made valid again, the length is the one thing wrong, and a host cannot
      // reject the packet on its check word instead.
      Reseal(packet, shape);
      break;
    case FaultKind::kWrongSequence:
      // The 16-bit sequence number at offset 8 moves by 0x100, so 0x0005 goes out as 0x0105,
      // wrapping at 16 bits. Other shapes pass unchanged.
      if (shape == FrameShape::kBootrom && packet.size() >= 10) {
        uint16_t seq = 0;
        ReadLe16(packet.data(), packet.size(), 8, &seq);
        WriteLe16(packet, 8, static_cast<uint16_t>(seq + 0x100));
        Reseal(packet, shape);
      }
      break;
    case FaultKind::kWrongCode:
      // Toggles one bit of the code byte, for example 0x01 to 0x41, at the offset where the shape
      // keeps it.
      if (shape == FrameShape::kBootrom && packet.size() >= 12) {
        packet[10] ^= 0x40;
      } else if (shape == FrameShape::kLoader && packet.size() >= 3) {
        packet[2] ^= 0x40;
      } else if (shape == FrameShape::kTunnel && !packet.empty()) {
        packet[0] ^= 0x40;
      }
      Reseal(packet, shape);
      break;
    default:
      break;
  }
}

// Faults are applied in list order. A drop or a detach ends the reply at once, so faults listed
// after it have no effect, while busy reads counted before it remain. The caller holds mu_; a
// closed channel gets nothing.
void SimDevice::Reply(uint32_t channel, std::vector<Bytes> packets, FrameShape shape,
                      const std::vector<Fault>& faults) {
  if (channel >= kChannelCount) return;
  std::shared_ptr<ChannelState> ch = channels_[channel];
  if (!ch || !ch->open) return;
  uint32_t delay = 0;
  std::string until;
  for (const Fault& f : faults) {
    switch (f.kind) {
      case FaultKind::kDropReply:
        Record("fault: reply dropped (" + f.text + ")");
        return;
      case FaultKind::kDetach:
        Record("fault: detach (" + f.text + ")");
        if (f.ms > 0 && service_) {
          // Departs later, while the host waits for the reply it never gets.
          std::weak_ptr<SimDevice> weak = shared_from_this();
          // The task acts only if this is still the same attachment. A device that left and came
          // back in the meantime has a higher generation and is not sent away a second time.
          const uint64_t generation = generation_;
          service_->Post(f.ms, [weak, generation, f]() {
            std::shared_ptr<SimDevice> self = weak.lock();
            if (!self) return;
            std::lock_guard<std::mutex> lock(self->mu_);
            if (self->generation_ == generation)
              self->DepartLocked(f.closedFirst, f.reattachMs, StartMode(self->state_));
          });
          return;
        }
        // Without a wait, or with no service to run one, the device leaves now and the reply is
        // lost with the channel.
        DepartLocked(f.closedFirst, f.reattachMs, StartMode(state_));
        return;
      case FaultKind::kDelayReply:
        // Several delays add up: 50 ms and 20 ms deliver the reply after 70 ms.
        delay += f.ms;
        break;
      case FaultKind::kHoldReply:
        Record("fault: reply held until " + f.until + " exists");
        // With more than one hold, the last file named is the one waited for.
        until = f.until;
        break;
      case FaultKind::kBusyRead:
        // The count belongs to the device, not to this channel: Read uses it up on whichever
        // channel is read next.
        busyReads_ += f.burst;
        break;
      default:
        for (Bytes& packet : packets) Damage(packet, shape, f);
        break;
    }
  }
  if (packets.empty()) return;
  // Counted when the reply is made, even if a delay or a hold delivers it later or the channel
  // closes first.
  for (const Bytes& packet : packets) meter_.OnReply(packet.size());
  if (delay == 0 && until.empty()) {
    // A reply to the packet being written is there before the write returns,
    // and the host reads before it waits: its data-ready may come a little
    // later, with those of the packets after it, instead of waking the
    // service thread for each one.
    for (Bytes& packet : packets) {
      ch->replies.push_back(std::move(packet));
      ScheduleDataReady(ch, inHostWrite_ ? 1 : 0);
    }
    return;
  }
  DeliverLater(ch, std::move(packets), delay, until);
}

// Queues the packets from a service task after the delay. While the file named by until is
// missing, the task posts itself again: with a delay of 100 ms it looks at about 100, 105, 110 ms
// and so on. Without a service the packets are discarded.
void SimDevice::DeliverLater(const std::shared_ptr<ChannelState>& ch, std::vector<Bytes> packets, uint32_t delayMs,
                             const std::string& until) {
  constexpr uint32_t kHoldLookMs = 5;
  if (!service_) return;
  std::weak_ptr<SimDevice> weak = shared_from_this();
  service_->Post(delayMs, [weak, ch, packets, until]() mutable {
    std::shared_ptr<SimDevice> self = weak.lock();
    if (!self) return;
    // The file is looked for before the device is locked: no I/O under its lock.
    const bool held = !until.empty() && access(until.c_str(), F_OK) != 0;
    std::lock_guard<std::mutex> lock(self->mu_);
    // The task holds this channel's own state, not its index, so after a close and a new open on
    // the same index a late reply cannot land in the new channel.
    if (!ch->open) return;
    if (held) {
      self->DeliverLater(ch, std::move(packets), kHoldLookMs, until);
      return;
    }
    for (Bytes& packet : packets) {
      ch->replies.push_back(std::move(packet));
      self->ScheduleDataReady(ch, 0);
    }
  });
}

// The caller keeps *previous between calls. It receives the packets before Reply applies faults,
// so a repeated answer is an undamaged one.
void SimDevice::Answer(uint32_t channel, std::vector<Bytes> packets, FrameShape shape, const std::vector<Fault>& faults,
                       std::vector<Bytes>* previous) {
  const bool stale =
      std::any_of(faults.begin(), faults.end(), [](const Fault& f) { return f.kind == FaultKind::kWrongSequence; });
  // The first answer has nothing before it to repeat. It falls through to Reply, where Damage
  // alters its sequence number instead.
  if (stale && !previous->empty()) {
    // Out of sequence: the previous answer goes out again instead.
    Record("fault: previous reply sent again");
    // The wrong-sequence fault is taken out because the old answer already carries an old number;
    // the other faults still apply to it.
    std::vector<Fault> rest;
    for (const Fault& f : faults)
      if (f.kind != FaultKind::kWrongSequence) rest.push_back(f);
    // Copied out before the new answer takes its place. The answer withheld here is the one that a
    // further wrong-sequence fault would send.
    std::vector<Bytes> again = *previous;
    *previous = std::move(packets);
    Reply(channel, std::move(again), shape, rest);
    return;
  }
  *previous = packets;
  Reply(channel, std::move(packets), shape, faults);
}

std::vector<Fault> SimDevice::StoreFaults(uint32_t channel, int32_t cmd) {
  return faults_.OnEvent(FaultEvent::kFlashStore, cmd, static_cast<int32_t>(channel));
}

DeviceMode SimDevice::RestartMode() const { return StartMode(state_); }

// Leaves after a fixed time whether or not the host has read its replies; ChangeModeAfterReply is
// the variant that waits for them.
void SimDevice::LeaveAfter(uint32_t ms, DeviceMode mode) {
  pendingMode_ = mode;
  modeChangePending_ = true;
  // Each request for a mode change raises the token. A timer from an earlier request finds a
  // different number and does nothing, so only the newest request takes effect.
  uint64_t token = ++modeChangeToken_;
  if (!service_) return;
  std::weak_ptr<SimDevice> weak = shared_from_this();
  service_->Post(ms, [weak, token]() {
    std::shared_ptr<SimDevice> self = weak.lock();
    if (!self) return;
    std::lock_guard<std::mutex> lock(self->mu_);
    if (self->modeChangePending_ && self->modeChangeToken_ == token) self->RunModeChangeLocked();
  });
}

void SimDevice::MarkDirty(bool contents) {
  // Flash changes are written when the device leaves its session, so a
  // stream of data packets does not rewrite the description each time.
  if (contents)
    contentsDirty_ = true;
  else
    dirty_ = true;
}

// Writes pending changes at once and tells whether they are on disk, for callers that must not
// confirm what was not kept. On failure state_ goes back to what the files hold, so changes made
// in memory may be gone when it returns false.
bool SimDevice::KeepStateLocked() {
  if (path_.empty() || (!dirty_ && !contentsDirty_)) return true;
  std::string error;
  // The description is written again only where it changed.
  if (!(dirty_ ? WriteFileLocked(contentsDirty_, &error) : WriteContentsLocked(&error))) {
    TellLocked(error);
    // What it could not keep it does not have: it goes on from its files
    // (or, where they cannot be read, does not try to write it again).
    if (!ReloadFromFileLocked()) contentsDirty_ = false;
    return false;
  }
  dirty_ = contentsDirty_ = false;
  return true;
}

void SimDevice::Record(const std::string& line) {
  // Line breaks become spaces so that one entry stays one line.
  std::string clean = line;
  for (char& c : clean)
    if (c == '\n' || c == '\r') c = ' ';
  state_.AddHistory(clean);
  // Lines not yet in the file are also kept apart, because ReloadFromFileLocked replaces state_
  // and has to add them again. Beyond kMaxHistory the oldest goes first.
  if (!path_.empty()) {
    unsavedHistory_.push_back(clean);
    if (unsavedHistory_.size() > SimDeviceFile::kMaxHistory) unsavedHistory_.erase(unsavedHistory_.begin());
  }
  // A history line alone is enough to make the next PersistLocked write the description.
  dirty_ = true;
}

// Two things can start the change: Read taking the last queued reply, or the timer after 1000 ms.
// Whichever comes first clears modeChangePending_, and the other then does nothing. Read tests the
// flag only after removing a packet, so an empty queue does not trigger it.
void SimDevice::ChangeModeAfterReply(uint32_t channel, DeviceMode mode) {
  if (channel >= kChannelCount || !channels_[channel]) return;
  channels_[channel]->closeWhenDrained = true;
  pendingMode_ = mode;
  modeChangePending_ = true;
  uint64_t token = ++modeChangeToken_;
  if (!service_) return;
  // Fallback when the host never reads the reply.
  std::weak_ptr<SimDevice> weak = shared_from_this();
  service_->Post(kDrainWaitMs, [weak, token]() {
    std::shared_ptr<SimDevice> self = weak.lock();
    if (!self) return;
    std::lock_guard<std::mutex> lock(self->mu_);
    if (self->modeChangePending_ && self->modeChangeToken_ == token) self->RunModeChangeLocked();
  });
}

void SimDevice::RunModeChangeLocked() {
  if (!modeChangePending_) return;
  modeChangePending_ = false;
  DepartLocked(true, static_cast<int32_t>(state_.resetDelayMs), pendingMode_);
}

// Wipes the state in memory only; the caller has to write it. With the password gone, the tries go
// back to the full count.
void SimDevice::NukeLocked() {
  state_.contents.EraseAll();
  state_.passwordDigest.clear();
  state_.passwordTriesLeft = SimDeviceFile::kMaxPasswordTries;
  state_.actionLog.clear();
  unlocked_ = false;
  Record("nuke: flash erased, password cleared");
  // Record has already marked the description, so now both files are due.
  MarkDirty(true);
}

// A device without a password accepts any digest, and unlocked_ is then left alone. Otherwise
// digest must point to kPasswordDigestSize bytes.
bool SimDevice::CheckPasswordLocked(const uint8_t* digest, uint32_t* triesLeft) {
  if (state_.passwordDigest.empty()) {
    *triesLeft = SimDeviceFile::kMaxPasswordTries;
    return true;
  }
  // A firing password fault refuses even the right digest, and that refusal costs a try like a
  // real one.
  bool rejected = !faults_.OnEvent(FaultEvent::kPassword, -1, -1).empty();
  if (!rejected && memcmp(digest, state_.passwordDigest.data(), kPasswordDigestSize) == 0) {
    unlocked_ = true;
    state_.passwordTriesLeft = SimDeviceFile::kMaxPasswordTries;
    *triesLeft = state_.passwordTriesLeft;
    Record("password accepted");
    return true;
  }
  if (state_.passwordTriesLeft > 0) --state_.passwordTriesLeft;
  *triesLeft = state_.passwordTriesLeft;
  Record("password refused, tries left " + std::to_string(state_.passwordTriesLeft));
  // With one try left, a wrong digest brings the count to 0 and wipes the device. NukeLocked puts
  // the stored count back to the maximum, so the caller is told 0 explicitly; PasswordDialogue
  // recognises the wipe by that 0.
  if (state_.passwordTriesLeft == 0) {
    NukeLocked();
    *triesLeft = 0;
  }
  return false;
}

// ------------------------------------------------------------- for service

void SimDevice::BindService(SimService* service) {
  std::lock_guard<std::mutex> lock(mu_);
  service_ = service;
}

std::shared_ptr<SimDeviceHandle> SimDevice::CurrentHandle() {
  std::lock_guard<std::mutex> lock(mu_);
  return attached_ ? handle_ : nullptr;
}

// A handle made at generation 3 fails here once the device has returned as generation 4, although
// it is attached again.
bool SimDevice::CurrentLocked(uint64_t generation) const { return service_ && attached_ && generation == generation_; }

void SimDevice::PowerOn() {
  std::lock_guard<std::mutex> lock(mu_);
  mode_ = StartMode(state_);
  ArriveLocked();
}

// Channels close first, since closing adds history lines that the final write should include, and
// the file lock is released after that write. With service_ cleared, later host calls are answered
// as disconnected.
void SimDevice::Shutdown() {
  std::lock_guard<std::mutex> lock(mu_);
  CloseAllChannelsLocked(false);
  if (!path_.empty() && (dirty_ || contentsDirty_)) {
    std::string error;
    if (!WriteFileLocked(contentsDirty_, &error)) TellLocked(error);
  }
  dirty_ = contentsDirty_ = false;
  DropFileLockLocked();
  attached_ = false;
  handle_.reset();
  service_ = nullptr;
}

ServiceResult SimDevice::Properties(uint64_t /*generation*/, std::vector<DeviceProperty>* out) {
  if (!out) return kServicePointer;
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Fault> firing = faults_.OnEvent(FaultEvent::kProperties, -1, -1);
  // A fault without a result code of its own is reported as kServiceFail.
  if (!firing.empty()) return firing.front().code ? firing.front().code : kServiceFail;
  out->clear();
  out->push_back({kPropertyGuid, PropertyValue::Text(Widen(state_.guid))});
  out->push_back({kPropertyDeviceName, PropertyValue::Text(Widen(state_.deviceName))});
  out->push_back({kPropertyNetworkType, PropertyValue::Integer(state_.networkType)});
  out->push_back({kPropertySkpin, PropertyValue::Integer(state_.skpin)});
  out->push_back({kPropertyHubAddress, PropertyValue::Text(Widen(state_.hubAddress))});
  return kServiceOk;
}

// Called and left with lock held. It asks again until the digest is right, the host declines, the
// device goes away or the tries run out.
ServiceResult SimDevice::PasswordDialogue(std::unique_lock<std::mutex>& lock, ChannelEvents* sink,
                                          uint64_t generation) {
  SimService* service = service_;
  for (;;) {
    // Copied while the mutex is held, because the callback reads it after the release.
    uint32_t tries = state_.passwordTriesLeft;
    uint8_t digest[kPasswordDigestSize] = {};
    ServiceResult answer = kServiceFail;
    // The host may call back into the device from its callback, and with mu_ still held that call
    // would deadlock.
    lock.unlock();
    bool ran = service->RunOnServiceThread([&] { answer = sink->PasswordRequest(tries, digest); });
    lock.lock();
    // While the mutex was free the device may have left or been shut down, so nothing in state_ is
    // used before this check.
    if (!ran || !CurrentLocked(generation)) return kServiceDisconnected;
    if (answer != kServiceOk) {
      Record("password request refused by the host");
      return kServiceAccessDenied;
    }
    uint32_t left = 0;
    if (CheckPasswordLocked(digest, &left)) return kServiceOk;
    if (left == 0) {
      // The last try failed and the device wiped itself; the host hears of
      // it through a request with no attempts left.
      lock.unlock();
      service->RunOnServiceThread([&] { sink->PasswordRequest(0, digest); });
      lock.lock();
      return kServiceAccessDenied;
    }
  }
}

// The nonce is raised before use, so successive challenges from one device differ.
Bytes SimDevice::MakeChallengeLocked() { return MakeDeviceChallenge(state_.guid, ++nonce_); }

// Layout: 12 magic bytes, one length byte, the guid, then the nonce in two 32-bit halves, low half
// first. A 36-character guid gives 12 + 1 + 36 + 8 = 57 bytes.
Bytes MakeDeviceChallenge(const std::string& guid, uint64_t nonce) {
  Bytes c(kChallengeMagic, kChallengeMagic + sizeof(kChallengeMagic));
  LeWriter w{c};
  w.U8(static_cast<uint8_t>(guid.size()));
  // Masked the same way as the length byte, so the two agree even for a long guid: 300 characters
  // are announced and written as 44.
  w.Raw(guid.data(), guid.size() & 0xFF);
  w.U32(static_cast<uint32_t>(nonce));
  w.U32(static_cast<uint32_t>(nonce >> 32));
  return c;
}

// Here the device proves itself with clientKey; AuthDialogue is the other direction, where the
// host's answer is checked against authKey. When a fault fires, the result is false and *fault
// says which one, while *answer is not written.
bool SimDevice::AnswerChallenge(const uint8_t* challenge, size_t n, Bytes* answer, Fault* fault) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Fault> firing = faults_.OnEvent(FaultEvent::kAuth, -1, -1);
  if (!firing.empty()) {
    *fault = firing.front();
    return false;
  }
  *answer = IsNvramChallenge(challenge, n) ? NvramSigningAnswer(state_.clientKey, challenge, n)
                                           : HmacSha256(state_.clientKey, challenge, n);
  return true;
}

// Reads the front of what MakeDeviceChallenge builds. The nonce is not needed, so a buffer that
// ends right after the guid is accepted.
bool ParseChallengeGuid(const uint8_t* c, size_t n, std::string* guid) {
  if (!c || n < sizeof(kChallengeMagic) + 1 || memcmp(c, kChallengeMagic, sizeof(kChallengeMagic)) != 0) return false;
  size_t len = c[sizeof(kChallengeMagic)];
  // The length byte comes from the input and is checked before the guid is copied: a length of 36
  // needs at least 12 + 1 + 36 = 49 bytes.
  if (n < sizeof(kChallengeMagic) + 1 + len) return false;
  guid->assign(reinterpret_cast<const char*>(c + sizeof(kChallengeMagic) + 1), len);
  return true;
}

ServiceResult SimDevice::AuthDialogue(std::unique_lock<std::mutex>& lock, uint32_t index, ChannelEvents* sink,
                                      uint64_t generation) {
  SimService* service = service_;
  Bytes challenge = MakeChallengeLocked();
  // Worked out before the mutex is released, so the comparison does not depend on state_ staying
  // the same during the callback.
  Bytes expected = HmacSha256(state_.authKey, challenge.data(), challenge.size());
  // Its size is also the capacity passed to the host.
  std::vector<uint8_t> answer(1024);
  uint32_t answerLength = 0;
  ServiceResult result = kServiceFail;
  lock.unlock();
  bool ran = service->RunOnServiceThread([&] {
    result = sink->AuthenticationRequest(challenge.data(), static_cast<uint32_t>(challenge.size()), answer.data(),
                                         static_cast<uint32_t>(answer.size()), &answerLength);
  });
  lock.lock();
  if (!ran || !CurrentLocked(generation)) return kServiceDisconnected;
  if (ServiceFailed(result)) {
    Record("authentication for channel " + std::to_string(index) + " failed on the host");
    return kChannelRejected;
  }
  // The length is compared first. An HMAC-SHA-256 value has 32 bytes, so memcmp then stays well
  // inside the 1024-byte buffer.
  if (answerLength != expected.size() || memcmp(answer.data(), expected.data(), expected.size()) != 0) {
    Record("authentication for channel " + std::to_string(index) + " refused: wrong answer");
    return kChannelRejected;
  }
  Record("authentication for channel " + std::to_string(index) + " granted");
  return kServiceOk;
}

// Refusals come in a fixed order: stale handle, unknown name, fault, file lock, mode, channel in
// use, authentication, password. The mutex is held throughout except inside the two dialogues.
ServiceResult SimDevice::OpenChannel(uint64_t generation, const wchar_t* name, ChannelEvents* sink,
                                     std::shared_ptr<Channel>* channel) {
  if (!channel || !sink) return kServicePointer;
  // Cleared before the first check that can fail on device state, so a refused open leaves no old
  // channel behind.
  channel->reset();
  std::unique_lock<std::mutex> lock(mu_);
  if (!CurrentLocked(generation)) return kServiceDisconnected;
  int found = ChannelIndex(name);
  if (found < 0) return kChannelUnexpected;
  uint32_t index = static_cast<uint32_t>(found);
  std::vector<Fault> firing = faults_.OnEvent(FaultEvent::kOpen, -1, found);
  if (!firing.empty()) {
    Record("fault: open of channel " + std::to_string(index) + " failed (" + firing.front().text + ")");
    return firing.front().code ? firing.front().code : kServiceFail;
  }
  // Another program has the device (its channel is open there), or the lock
  // that keeps others away cannot be taken: refused alike.
  std::string lockTrouble;
  // Taking the lock can reload state_ from the file, so it comes before the keys, the password and
  // the channel lists are looked at.
  if (!TakeFileLockLocked(&lockTrouble)) {
    Record("open of channel " + std::to_string(index) +
           " refused: " + (lockTrouble.empty() ? "another program has the device" : lockTrouble));
    if (!lockTrouble.empty()) TellLocked(lockTrouble);
    return kChannelAlreadyOpen;
  }
  // From here on the lock stays until Shutdown, even if this open is refused further down; Modify
  // and the write helpers give back only a lock they took themselves. A device without a file has
  // no descriptor, and the flag stays false.
  sessionLock_ = lockFd_ >= 0;
  switch (mode_) {
    case DeviceMode::kOs:
      return kChannelNotSupported;
    case DeviceMode::kBootrom:
      if (index == kChannelBootNuke) {
        // Kept before it is answered: a nuke the device cannot write to its
        // files is answered as a write fault, and the device stays as it was.
        NukeLocked();
        if (!KeepStateLocked()) {
          Record("nuke refused: the device files cannot be written");
          PersistLocked();
          return kServiceWriteFault;
        }
        DepartLocked(true, static_cast<int32_t>(state_.resetDelayMs), DeviceMode::kBootrom);
        return kChannelUnexpected;  // a nuke is under way
      }
      if (index != kChannelBootLoader) return kChannelNotSupported;
      break;
    case DeviceMode::kRamLoader:
      // In this mode the boot loader channel is reported as already open, not as unsupported.
      if (index == kChannelBootLoader) return kChannelAlreadyOpen;
      // The secondary processor's own loader (image type 8) bridges the radio
      // on the "corvel" channel and speaks no flash-loader protocol; a flash
      // loader offers no "corvel" channel.
      if (loader_.traits.imageType == kSecondaryProcessorImageType) {
        if (index != kChannelCorvel) return kChannelNotSupported;
      } else if (index != kChannelRamLoader) {
        return kChannelNotSupported;
      }
      break;
  }
  if (channels_[index]) return kChannelAlreadyOpen;

  for (uint32_t c : state_.authChannels) {
    // The loop stops at the first match, so an index listed twice is authenticated once.
    if (c != index) continue;
    ServiceResult r = AuthDialogue(lock, index, sink, generation);
    // Saves the history lines of the dialogue even when it ends in a refusal.
    PersistLocked();
    if (r != kServiceOk) return r;
    break;
  }
  // Asked once per attachment: unlocked_ lasts until the device departs or arrives again.
  if (index == kChannelBootLoader && !state_.passwordDigest.empty() && state_.passwordOnOpen && !unlocked_) {
    ServiceResult r = PasswordDialogue(lock, sink, generation);
    PersistLocked();
    if (r != kServiceOk) return r;
  }
  // Tested a second time because the dialogues release the mutex, and another open of the same
  // channel may have finished meanwhile.
  if (channels_[index]) return kChannelAlreadyOpen;

  // Shared because the SimChannel and posted tasks hold it too and can outlive the slot in
  // channels_.
  auto ch = std::make_shared<ChannelState>();
  ch->index = index;
  ch->sink = sink;
  channels_[index] = ch;
  // A new handler for each open, so protocol state from an earlier session does not carry over.
  handlers_[index] = MakeHandler(mode_, index);
  // A device with a secondary processor has its bridge on the "corvel" channel.
  if (mode_ == DeviceMode::kRamLoader && index == kChannelCorvel && HasCorvelRadio(state_))
    handlers_[index] = std::make_unique<CorvelChannelHandler>();
  // Runs after the slot is filled, since Reply drops packets for a channel that is not in
  // channels_.
  if (handlers_[index]) handlers_[index]->OnOpen(*this, index);
  Record(std::string("channel ") + std::to_string(index) + " opened in " + DeviceModeName(mode_) + " mode");
  PersistLocked();
  *channel = std::make_shared<SimChannel>(shared_from_this(), ch);
  return kServiceOk;
}

ServiceResult SimDevice::Reset(uint64_t generation) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!CurrentLocked(generation)) return kServiceDisconnected;
  Record("reset");
  // A reset leads to the bootrom even where the start mode is "os".
  DepartLocked(true, static_cast<int32_t>(state_.resetDelayMs), DeviceMode::kBootrom);
  return kServiceOk;
}

// Hands over at most one packet per call. An empty queue is a success with length 0, and a packet
// longer than capacity is cut, its remainder discarded.
ServiceResult SimDevice::Read(const std::shared_ptr<ChannelState>& ch, uint8_t* buffer, uint32_t capacity,
                              uint32_t* length) {
  if (!length || (!buffer && capacity)) return kServicePointer;
  // Metered from before the lock to after its release: waiting for the lock
  // and waking the service thread on release are the simulator's work too.
  // The link model is fixed at construction, so it is read unlocked.
  const SimCpuMeter cpu(linkModel_.Enabled() ? &meter_ : nullptr);
  std::lock_guard<std::mutex> lock(mu_);
  *length = 0;
  if (!service_ || !ch->open) return kServiceDisconnected;
  if (busyReads_ > 0) {
    // One busy answer is used up per call, and the packet stays queued for a later read.
    --busyReads_;
    // Tell the host again once the burst is over.
    if (!ch->replies.empty()) ScheduleDataReady(ch, 1);
    return kServiceBusy;
  }
  if (ch->replies.empty()) return kServiceOk;
  Bytes packet = std::move(ch->replies.front());
  ch->replies.pop_front();
  uint32_t n = static_cast<uint32_t>(std::min<size_t>(packet.size(), capacity));
  if (n) memcpy(buffer, packet.data(), n);
  *length = n;
  // Packets that remain get another notice, so a host that reads once per data-ready still empties
  // the queue.
  if (!ch->replies.empty()) {
    ScheduleDataReady(ch, 0);
  } else if (ch->closeWhenDrained) {
    // The last reply has already been copied to the host's buffer, so closing the channel as the
    // device departs cannot lose it.
    ch->closeWhenDrained = false;
    RunModeChangeLocked();
  }
  return kServiceOk;
}

ServiceResult SimDevice::Write(const std::shared_ptr<ChannelState>& ch, const uint8_t* data, uint32_t length) {
  if (!data && length) return kServicePointer;
  const SimCpuMeter cpu(linkModel_.Enabled() ? &meter_ : nullptr);  // as in Read
  std::lock_guard<std::mutex> lock(mu_);
  if (!service_ || !ch->open) return kServiceDisconnected;
  // A write fault is reported as busy before the length is looked at, and the handler does not see
  // the packet.
  if (!faults_.OnEvent(FaultEvent::kWrite, -1, static_cast<int32_t>(ch->index)).empty()) return kServiceBusy;
  if (length == 0 || length > kMaxWrite) return kServiceInvalidArg;
  ++requests_;
  meter_.OnRequest(length);
  // Set just around the handler, so that Reply can tell an answer made during this write from one
  // made by a later task.
  inHostWrite_ = true;
  ch->bytesFromHost += length;
  if (handlers_[ch->index]) handlers_[ch->index]->OnPacket(*this, ch->index, data, length);
  inHostWrite_ = false;
  PersistLocked();
  return kServiceOk;
}

// Called when the host drops its SimChannel. Clearing sink under the mutex keeps tasks that have
// not yet fetched it from calling the host.
void SimDevice::ReleaseChannel(const std::shared_ptr<ChannelState>& ch) {
  SimService* service = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ch->sink = nullptr;
    // Remembered because the close clears it. A channel that a departure has already closed must
    // not cause another restart.
    bool wasOpen = ch->open;
    CloseChannelLocked(ch, false);
    // Releasing the RAM loader's channel ends the loader: the device restarts.
    if (wasOpen && ch->index == kChannelRamLoader && mode_ == DeviceMode::kRamLoader && attached_) {
      Record("RAM loader channel released: device restarts");
      DepartLocked(true, static_cast<int32_t>(state_.resetDelayMs), StartMode(state_));
    }
    if (contentsDirty_) dirty_ = true;
    PersistLocked();
    service = service_;
  }
  // Waits for whoever holds the callback gate, and does so after mu_ is released: a holder that
  // needs mu_ could not finish otherwise. The gate is recursive, so a thread that already holds it
  // passes through.
  if (service) std::lock_guard<std::recursive_mutex> gate(service->CallbackGate());
}

void SimDevice::PacketSizes(uint16_t* first, uint16_t* second) {
  std::lock_guard<std::mutex> lock(mu_);
  *first = state_.channelPacketSizes[0];
  *second = state_.channelPacketSizes[1];
  // A packet size set in the link model replaces both sizes from the description; 0 leaves them.
  if (linkModel_.packetSize != 0) *first = *second = linkModel_.packetSize;
}

// ---------------------------------------------------------------- internal

void SimDevice::PersistLocked() {
  // Only dirty_ counts here: a change to flash alone sets contentsDirty_ and causes no write.
  if (!dirty_) return;
  if (path_.empty()) {
    dirty_ = contentsDirty_ = false;
    return;
  }
  // The flash side file is written when the device leaves a session (see
  // DepartLocked, ReleaseChannel, Shutdown); the description after each change.
  std::string error;
  // If another program holds the lock, the message is empty, TellLocked prints nothing and dirty_
  // stays set, so the next call tries again.
  if (WriteFileLocked(false, &error))
    dirty_ = false;
  else
    TellLocked(error);
}

template <typename Body>
bool SimDevice::UnderFileLockLocked(std::string* error, Body write) {
  const bool borrowed = lockFd_ < 0;
  // Another program has the device (no reason): its run writes the file.
  if (borrowed && !TakeFileLockLocked(error)) return false;
  // Taking the lock above may have replaced state_ with newer file contents, so write has to read
  // state_ itself and not rely on text prepared earlier.
  const bool ok = write();
  if (borrowed && !sessionLock_) DropFileLockLocked();
  return ok;
}

bool SimDevice::WriteFileLocked(bool withContents, std::string* error) {
  if (path_.empty()) return true;
  return UnderFileLockLocked(error, [&] { return WriteDescriptionLocked(withContents, error); });
}

bool SimDevice::WriteDescriptionLocked(bool withContents, std::string* error) {
  const std::string text = state_.Format();
  // The description is written out before the flash and takes its name
  // after it, so that a description that cannot be written leaves the
  // flash file as it was too. The flash file takes only the chunks changed
  // since it was last written.
  PendingFile description;
  bool ok = description.Open(path_, error) && description.Append(text.data(), text.size(), error);
  // Each step runs only if the one before succeeded, so a failed flash write leaves the old
  // description in place.
  ok = ok && (!withContents || state_.contents.SaveChanges(SimDeviceFile::ContentsPath(path_), error));
  ok = ok && description.Commit(error);
  if (ok) {
    // Remembering the text just written keeps RefreshFromFileLocked from taking it for another
    // program's change.
    baseline_ = text;
    unsavedHistory_.clear();
  } else {
    dirty_ = false;  // a file that cannot be written is not retried after every packet
  }
  return ok;
}

bool SimDevice::WriteContentsLocked(std::string* error) {
  return UnderFileLockLocked(error,
                             [&] { return state_.contents.SaveChanges(SimDeviceFile::ContentsPath(path_), error); });
}

// True also covers a device without a file and a lock already held, so callers that need to know
// whether a descriptor exists look at lockFd_ as well.
bool SimDevice::TakeFileLockLocked(std::string* why) {
  if (why) why->clear();
  if (path_.empty() || lockFd_ >= 0) return true;
  // Without its lock two programs could share the device: it is not used.
  std::string trouble;
  const int fd = SimDeviceFile::TakeLock(path_, why ? why : &trouble);
  if (fd < 0) return false;
  lockFd_ = fd;
  // Read after the lock is obtained, so that another program that respects the lock cannot change
  // the file between the reading and its use.
  RefreshFromFileLocked();
  return true;
}

void SimDevice::TellLocked(const std::string& message) {
  // A trouble that recurs with every write is told once.
  if (message.empty() || !told_.insert(message).second) return;
  fprintf(stderr, "pxk-sim: %s\n", message.c_str());
}

void SimDevice::DropFileLockLocked() {
  if (lockFd_ < 0) return;
  close(lockFd_);
  lockFd_ = -1;
  sessionLock_ = false;
}

void SimDevice::RefreshFromFileLocked() {
  std::string text;
  // Text equal to baseline_ means nobody else wrote the file, and changes held only in memory are
  // kept.
  if (!ReadWholeFile(path_, &text) || text == baseline_) return;
  // Another program used the device since this one read it: go on from what
  // it left.
  (void)ReloadFromFileLocked(&text);  // a file it cannot read leaves what it has
}

// Uses the given text, or reads the file when read is null. False means that state_ is untouched.
bool SimDevice::ReloadFromFileLocked(const std::string* read) {
  std::string text;
  if (read != nullptr)
    text = *read;
  else if (!ReadWholeFile(path_, &text))
    return false;
  // Loaded into a separate object, so a file that fails to parse cannot leave state_ half
  // replaced.
  SimDeviceFile fresh;
  std::string error;
  if (!fresh.LoadRead(path_, text, &error)) return false;
  // This program's history lines not written yet are kept.
  for (const std::string& line : unsavedHistory_) fresh.AddHistory(line);
  state_ = std::move(fresh);
  TellLocked(state_.contents.DroppedTailNotice(SimDeviceFile::ContentsPath(path_)));
  baseline_ = text;
  // Memory now matches the file except for the history lines added back, so these alone decide
  // whether a write is due.
  dirty_ = !unsavedHistory_.empty();
  contentsDirty_ = false;
  return true;
}

void SimDevice::ScheduleDataReady(const std::shared_ptr<ChannelState>& ch, uint32_t delayMs) {
  if (!service_) return;
  // One task on its way delivers the data-ready of every reply queued
  // before it runs: the service thread wakes once for a run of packets.
  if (ch->readyOwed++ > 0) return;
  std::weak_ptr<SimDevice> weak = shared_from_this();
  service_->Post(delayMs, [weak, ch]() {
    std::shared_ptr<SimDevice> self = weak.lock();
    if (!self) return;
    ChannelEvents* sink = nullptr;
    uint32_t owed = 0;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      // Taken and zeroed together under the mutex, so a reply queued after this point posts a task
      // of its own.
      owed = ch->readyOwed;
      ch->readyOwed = 0;
      if (ch->open) sink = ch->sink;
    }
    // Runs without mu_, because the host may call Read from inside DataReady.
    for (uint32_t i = 0; sink && i < owed; ++i) sink->DataReady();
  });
}

void SimDevice::CloseChannelLocked(const std::shared_ptr<ChannelState>& ch, bool notify) {
  if (!ch || !ch->open) return;
  Record("channel " + std::to_string(ch->index) + " closed, " + std::to_string(ch->bytesFromHost) +
         " bytes from the host");
  ch->open = false;
  ch->replies.clear();
  ch->closeWhenDrained = false;
  // The slot is cleared only if it still belongs to this channel.
  if (channels_[ch->index] == ch) {
    channels_[ch->index].reset();
    handlers_[ch->index].reset();
  }
  if (!notify || !service_) return;
  service_->Post(0, [weak = std::weak_ptr<SimDevice>(shared_from_this()), ch]() {
    std::shared_ptr<SimDevice> self = weak.lock();
    if (!self) return;
    ChannelEvents* sink = nullptr;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      // Fetched when the task runs, not when it is posted, so a host that has released the channel
      // by then is not called.
      sink = ch->sink;
    }
    if (sink) sink->ChannelClosed();
  });
}

void SimDevice::CloseAllChannelsLocked(bool notify) {
  for (uint32_t i = 0; i < kChannelCount; ++i) {
    // A copy of the pointer, because CloseChannelLocked resets the slot it came from while still
    // using the channel.
    std::shared_ptr<ChannelState> ch = channels_[i];
    CloseChannelLocked(ch, notify);
  }
}

// Does nothing when the device is already away. closedFirst decides whether the channel-closed
// notices are posted before or after the disconnect notice, and a negative reattachMs posts no
// return.
void SimDevice::DepartLocked(bool closedFirst, int32_t reattachMs, DeviceMode nextMode) {
  if (!attached_) return;
  // Cleared first, so that a dialogue waiting to take the mutex back finds its generation no
  // longer current.
  attached_ = false;
  modeChangePending_ = false;
  std::shared_ptr<SimDeviceHandle> old = std::move(handle_);
  mode_ = nextMode;
  unlocked_ = false;
  busyReads_ = 0;
  Record(std::string("departs; returns in ") + DeviceModeName(nextMode) + " mode" +
         (reattachMs < 0 ? " only when attached again" : ""));
  if (!path_.empty()) {
    std::string error;
    if (!WriteFileLocked(contentsDirty_, &error)) TellLocked(error);
    // Cleared even after a failed write, which is therefore reported but not tried again for the
    // same changes.
    dirty_ = contentsDirty_ = false;
  }
  if (!service_) {
    CloseAllChannelsLocked(false);
    return;
  }
  SimService* service = service_;
  if (closedFirst) CloseAllChannelsLocked(true);
  // The task keeps the old handle alive until the service has announced its departure.
  service->Post(0, [service, old]() { service->NotifyDisconnect(old); });
  if (!closedFirst) CloseAllChannelsLocked(true);
  if (reattachMs >= 0) {
    std::weak_ptr<SimDevice> weak = shared_from_this();
    service->Post(static_cast<uint32_t>(reattachMs), [weak]() {
      std::shared_ptr<SimDevice> self = weak.lock();
      if (!self) return;
      std::lock_guard<std::mutex> lock(self->mu_);
      self->ArriveLocked();
    });
  }
}

void SimDevice::ArriveLocked() {
  // Attach may have brought the device back before the return posted by DepartLocked runs; the
  // second arrival then changes nothing.
  if (attached_ || !service_) return;
  attached_ = true;
  ++generation_;
  unlocked_ = false;
  busyReads_ = 0;
  // A new handle for each attachment, bound to its generation; older ones keep their own number
  // and stop matching.
  handle_ = std::make_shared<SimDeviceHandle>(shared_from_this(), generation_);
  Record(std::string("attached in ") + DeviceModeName(mode_) + " mode");
  PersistLocked();
  SimService* service = service_;
  std::shared_ptr<SimDeviceHandle> h = handle_;
  // Posted, not called directly, because the caller holds mu_ and the host may use the device as
  // soon as it hears of it.
  service->Post(0, [service, h]() { service->NotifyConnect(h); });
}

// ------------------------------------------------------------------ handle

ServiceResult SimDeviceHandle::Properties(std::vector<DeviceProperty>* properties) {
  return device_->Properties(generation_, properties);
}

ServiceResult SimDeviceHandle::OpenChannel(const wchar_t* name, ChannelEvents* sink,
                                           std::shared_ptr<Channel>* channel) {
  return device_->OpenChannel(generation_, name, sink, channel);
}

ServiceResult SimDeviceHandle::Reset() { return device_->Reset(generation_); }

ServiceResult SimDeviceHandle::IsSameDevice(Device* other, bool* same) {
  if (!same) return kServicePointer;
  SimDeviceHandle* h = dynamic_cast<SimDeviceHandle*>(other);
  *same = h && h->device_ == device_;
  return kServiceOk;
}

// Dropping the last reference closes the channel, and for the RAM loader's channel this also
// restarts the device.
SimChannel::~SimChannel() { device_->ReleaseChannel(state_); }

ServiceResult SimChannel::GetPacketSizes(uint16_t* first, uint16_t* second) {
  if (!first || !second) return kServicePointer;
  device_->PacketSizes(first, second);
  return kServiceOk;
}

ServiceResult SimChannel::ReadPacket(uint8_t* buffer, uint32_t capacity, uint32_t* length) {
  return device_->Read(state_, buffer, capacity, length);
}

ServiceResult SimChannel::WritePacket(const uint8_t* buffer, uint32_t length) {
  return device_->Write(state_, buffer, length);
}

}  // namespace sim
}  // namespace VTX_PXK
