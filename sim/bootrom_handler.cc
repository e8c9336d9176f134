/*
 * Plays the device end of the boot-loader protocol. OnPacket checks a frame, applies injected
 * faults and the command gates, then lets Handle fill in the response, status and payload of a
 * single reply. Mode changes wait until that reply has been handed over. The RAM upload commands
 * share base_, image_, written_, setup_ and verified_ across packets. With ramSetup on, the order
 * is set-up, write, verify, execute; with it off, the host writes and executes, and the image is
 * checked at execute.
 */
#include "sim/bootrom_handler.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "sim/loader_catalog.h"
#include "sim/sim_device.h"

namespace VTX_PXK {
namespace sim {
namespace bootrom {

Bytes MakeReply(uint16_t sequence, uint16_t code, uint32_t response, uint32_t status, const Bytes& payload) {
  Bytes r;
  LeWriter w{r};
  // Holds the place of the check word, which covers everything after itself and so can be computed
  // only at the end.
  w.U32(0);
  w.U32(static_cast<uint32_t>(kReplyHeader + payload.size()));
  w.U16(sequence);
  w.U16(code);
  w.U32(response);
  w.U32(status);
  w.Raw(payload.data(), payload.size());
  WriteLe32(r, 0, CheckWord(r.data() + 4, r.size() - 4));
  return r;
}

}  // namespace bootrom

using namespace bootrom;

namespace {

std::string Hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof(b), "0x%X", v);
  return b;
}

// The sum is made in 64 bits so that a region ending at 4 GiB does not wrap, and comparing n with
// the room left avoids a second sum. With RAM at 0x1000 of size 0x100, a start of 0x10F0 leaves
// room for 0x10 bytes.
bool InRam(const SimDeviceFile& s, uint64_t start, uint64_t n) {
  uint64_t end = static_cast<uint64_t>(s.ramBase) + s.ramSize;
  return start >= s.ramBase && start <= end && n <= end - start;
}

}  // namespace

// Empty images and sizes that are not whole words are refused before the digests are consulted, so
// acceptAnyRamImage does not let them through.
bool BootromHandler::ImageAcceptable(SimDevice& device, const Bytes& image) {
  const SimDeviceFile& s = device.State();
  if (image.empty() || image.size() % 4) return false;
  Bytes digest = Sha1(image.data(), image.size());
  for (const Bytes& d : s.ramImageDigests)
    if (d == digest) return true;
  // A secure bootrom runs only the images it knows.
  return s.acceptAnyRamImage && !s.secure;
}

void BootromHandler::OnPacket(SimDevice& device, uint32_t channel, const uint8_t* data, size_t size) {
  // The ping is two raw bytes; its reply is a normal frame.
  if (size == 2 && data[0] == kPingByte && data[1] == kPingByte) {
    std::vector<Fault> faults = device.ReplyFaults(channel, kPing);
    device.Reply(channel, MakeReply(0, ReplyCode(kPing), kAck, kOk, {}), FrameShape::kBootrom, faults);
    return;
  }
  uint32_t check = 0, length = 0;
  uint16_t sequence = 0, command = 0;
  // Read ahead of the size check because even the NAK for a short frame carries a sequence and a
  // reply code.
  ReadLe16(data, size, 8, &sequence);
  ReadLe16(data, size, 10, &command);
  uint16_t code = ReplyCode(command);
  if (size < kRequestHeader || !ReadLe32(data, size, 0, &check) || !ReadLe32(data, size, 4, &length)) {
    device.Reply(channel, MakeReply(sequence, code, kNak, kBadPacket, {}), FrameShape::kBootrom,
                 device.ReplyFaults(channel, command));
    return;
  }
  // The length field counts the whole frame, header included. It is compared before the check
  // word, so a truncated frame is answered with kBadLength rather than kBadCrc.
  if (length != size) {
    device.Reply(channel, MakeReply(sequence, code, kNak, kBadLength, {}), FrameShape::kBootrom,
                 device.ReplyFaults(channel, command));
    return;
  }
  if (check != CheckWord(data + 4, size - 4)) {
    device.Reply(channel, MakeReply(sequence, code, kNak, kBadCrc, {}), FrameShape::kBootrom,
                 device.ReplyFaults(channel, command));
    return;
  }
  std::vector<Fault> faults = device.ReplyFaults(channel, command);
  for (const Fault& f : faults) {
    // A NAK fault takes the place of the command: it returns before Handle, so neither the upload
    // state nor the device settings change.
    if (f.kind == FaultKind::kNak) {
      device.Record("fault: " + f.text);
      device.Reply(channel, MakeReply(sequence, code, kNak, f.status, {}), FrameShape::kBootrom, faults);
      return;
    }
  }
  uint32_t response = kAck, status = kOk;
  Bytes out;
  bool executed = false, exited = false;
  const SimDeviceFile& s = device.State();
  // The order of the gates decides the answer: a locked device still reports an unsupported
  // command as kNotSupported, and asks for the password only for commands it would otherwise
  // handle. kPassword itself passes the last gate, or the host could not unlock the device.
  if ((command & 0xFF00) != kCommandBase) {
    response = kNak;
    status = kUnknownCommand;
  } else if (std::find(s.unsupportedCommands.begin(), s.unsupportedCommands.end(), command) !=
             s.unsupportedCommands.end()) {
    response = kNak;
    status = kNotSupported;
  } else if (!s.passwordDigest.empty() && !device.PasswordUnlocked() && command != kPassword) {
    // Only the response word tells the host about the lock; the status stays kOk.
    response = kPasswordRequired;
  } else {
    Handle(device, command, data + kRequestHeader, size - kRequestHeader, &response, &status, &out, &executed, &exited);
  }
  device.Reply(channel, MakeReply(sequence, code, response, status, out), FrameShape::kBootrom, faults);
  // Done after Reply so that the answer to the execute or exit command is issued before the
  // channel changes mode.
  if (executed) device.ChangeModeAfterReply(channel, DeviceMode::kRamLoader);
  if (exited) device.ChangeModeAfterReply(channel, DeviceMode::kOs);
}

// The caller presets kAck, kOk and an empty payload, so a case sets only what differs. Here `p`
// and `n` describe the payload without the request header. `executed` and `exited` merely ask
// OnPacket for a mode change.
void BootromHandler::Handle(SimDevice& device, uint16_t command, const uint8_t* p, size_t n, uint32_t* response,
                            uint32_t* status, Bytes* out, bool* executed, bool* exited) {
  SimDeviceFile& s = device.State();
  LeWriter w{*out};
  auto nak = [&](uint32_t st) {
    *response = kNak;
    *status = st;
  };
  // The RAM upload commands answer kOk or the status of their NAK.
  auto upload = [&](uint32_t st) {
    if (st != kOk) nak(st);
    return st == kOk;
  };
  switch (command) {
    case kReadMetrics:
      *out = s.metrics;
      break;
    case kReadInactiveMetrics:
      if (s.inactiveMetrics.empty())
        nak(kNoSecondary);
      else
        *out = s.inactiveMetrics;
      break;
    case kExit:
      device.Record("bootrom: exit to the OS");
      *exited = true;
      break;
    case kFreshnessSeal:
      s.sealed = true;
      device.Record("bootrom: freshness seal applied");
      device.MarkDirty();
      break;
    case kDeviceNuke:
      device.NukeLocked();
      break;
    case kGetHwidOverride:
      w.U32(s.hwidOverride);
      break;
    // The size travels in the response word itself, in place of kAck, and the payload stays empty.
    case kGetMaxPacketSize:
      *response = s.bootromPacketSize;
      break;
    case kGetStatuses: {
      w.U32(s.bootromSelection);
      Bytes record = s.secureBoot;
      // The copy is padded with zeros or cut to 76 bytes, so with the selection word the payload
      // is 80 bytes whatever the state holds.
      record.resize(76, 0);
      w.Raw(record.data(), record.size());
      break;
    }
    case kPassword:
      // Password reads 20 bytes without knowing the size, so the length has to be checked here.
      if (n != 20)
        nak(kBadLength);
      else
        Password(device, p, response, &w);
      break;
    case kWriteRamSetup:
      upload(WriteRamSetup(device, p, n));
      break;
    case kWriteRam:
      upload(WriteRam(device, p, n));
      break;
    case kWriteRamVerify:
      upload(WriteRamVerify(device));
      break;
    case kExecuteRam:
      // A refused image leaves `executed` false, and the device stays in the bootrom.
      if (upload(ExecuteRam(device, p, n))) *executed = true;
      break;
    case kChangeBps:
    default:
      nak(kUnknownCommand);
      break;
  }
}

// The number of tries is sent on every path, also with a NAK. Without a password, or once
// unlocked, the answer is an ACK with the full count, even for the probe. While locked, the probe
// gets a NAK and the current count but skips CheckPasswordLocked, so asking does not use up a try.
void BootromHandler::Password(SimDevice& device, const uint8_t* p, uint32_t* response, LeWriter* w) {
  const SimDeviceFile& s = device.State();
  uint32_t tries = s.passwordTriesLeft;
  bool probe = std::all_of(p, p + 20, [](uint8_t b) { return b == 0xFF; });
  if (s.passwordDigest.empty() || device.PasswordUnlocked()) {
    tries = SimDeviceFile::kMaxPasswordTries;
  } else if (probe) {
    *response = kNak;
  } else if (!device.CheckPasswordLocked(p, &tries)) {
    *response = kNak;
  }
  w->U32(tries);
}

uint32_t BootromHandler::WriteRamSetup(SimDevice& device, const uint8_t* p, size_t n) {
  const SimDeviceFile& s = device.State();
  uint32_t base = 0, length = 0;
  if (!s.ramSetup) return kUnknownCommand;
  if (!ReadLe32(p, n, 0, &base) || !ReadLe32(p, n, 4, &length) || n != 8) return kBadLength;
  // A zero length is refused here, so an image that has been set up is never empty and the
  // completeness test in WriteRamVerify has bytes to look at.
  if (base % 4 || length % 4 || length == 0 || !InRam(s, base, length)) return kBadAddress;
  // State changes only after all checks pass: a bad set-up leaves the earlier upload as it was,
  // while a good one discards its data and its verification.
  setup_ = true;
  verified_ = false;
  base_ = base;
  image_.assign(length, 0);
  written_.assign(length, false);
  device.Record("bootrom: RAM image set-up at " + Hex(base) + ", " + std::to_string(length) + " bytes");
  return kOk;
}

uint32_t BootromHandler::WriteRam(SimDevice& device, const uint8_t* p, size_t n) {
  const SimDeviceFile& s = device.State();
  uint32_t addr = 0, count = 0;
  // The reads come first, so n - 8 is evaluated only when both header words are present and cannot
  // wrap.
  if (!ReadLe32(p, n, 0, &addr) || !ReadLe32(p, n, 4, &count) || count != n - 8) return kBadLength;
  if (s.ramSetup) {
    if (!setup_) return kMissingSetup;
    // Comparing against the room left avoids overflow in addr + count. For an image of 0x100 bytes
    // at 0x2000, a write to 0x20F0 may bring at most 0x10 bytes.
    if (addr < base_ || addr - base_ > image_.size() || count > image_.size() - (addr - base_)) return kOutsideRange;
  } else {
    // Without a set-up the first data written fixes base_, and the image only grows upwards from
    // there, so a later write below it is refused.
    if (!InRam(s, addr, count) || (!image_.empty() && addr < base_)) return kOutsideRange;
    if (image_.empty()) base_ = addr;
    size_t need = static_cast<size_t>(addr - base_) + count;
    if (need > image_.size()) {
      // A write past the end may leave a gap. Its bytes are zero but stay marked as unwritten,
      // which makes ExecuteRam refuse the image until they are filled.
      image_.resize(need, 0);
      written_.resize(need, false);
    }
  }
  size_t at = addr - base_;
  if (count) memcpy(image_.data() + at, p + 8, count);
  std::fill(written_.begin() + at, written_.begin() + at + count, true);
  // Any accepted write cancels an earlier verification, so changed bytes cannot run without a new
  // verify.
  verified_ = false;
  return kOk;
}

uint32_t BootromHandler::WriteRamVerify(SimDevice& device) {
  if (!device.State().ramSetup) return kUnknownCommand;
  if (!setup_) return kMissingSetup;
  bool complete = std::all_of(written_.begin(), written_.end(), [](bool b) { return b; });
  // This digest serves the record texts only; ImageAcceptable computes its own.
  Bytes digest = Sha1(image_.data(), image_.size());
  if (!complete || !ImageAcceptable(device, image_)) {
    device.Record("bootrom: RAM image refused at verify (" + std::string(complete ? "unknown image" : "incomplete") +
                  ", sha1 " + ToHex(digest) + ")");
    return kInvalidImage;
  }
  verified_ = true;
  device.Record("bootrom: RAM image verified, " + std::to_string(image_.size()) + " bytes, crc " +
                Hex(CheckWord(image_.data(), image_.size())) + ", sha1 " + ToHex(digest));
  return kOk;
}

// The host must name the exact start of the image. With ramSetup on, the verify step has already
// judged the content; otherwise completeness and acceptance are tested here, just before the run.
uint32_t BootromHandler::ExecuteRam(SimDevice& device, const uint8_t* p, size_t n) {
  const SimDeviceFile& s = device.State();
  uint32_t base = 0;
  if (!ReadLe32(p, n, 0, &base) || n != 4) return kBadLength;
  if (s.ramSetup && !verified_) return kMissingVerify;
  if (image_.empty() || base != base_) return kBadAddress;
  if (!s.ramSetup) {
    bool complete = std::all_of(written_.begin(), written_.end(), [](bool b) { return b; });
    if (!complete || !ImageAcceptable(device, image_)) {
      device.Record("bootrom: RAM image refused at execute");
      return kInvalidImage;
    }
  }
  RunningLoader loader;
  loader.base = base_;
  loader.length = static_cast<uint32_t>(image_.size());
  loader.sha1 = Sha1(image_.data(), image_.size());
  loader.image = image_;
  loader.traits = DescribeLoaderImage(image_);
  device.SetRunningLoader(loader);
  device.Record("bootrom: executing RAM image at " + Hex(base_) + ", sha1 " + ToHex(loader.sha1) + " (" +
                loader.traits.name + ")");
  // With ramSetup on, another run needs a fresh set-up, as write and verify refuse without setup_
  // and execute refuses without verified_.
  setup_ = verified_ = false;
  return kOk;
}

}  // namespace sim
}  // namespace VTX_PXK
