/*
 * Simulates a radio processor behind a message tunnel: OnMessage takes one framed message and
 * returns the replies collected in out_. Boot messages choose the starting mode_, and data bytes
 * then drive a per-byte state machine through monitor command lines, a kernel upload and framed
 * kernel requests or a memory-test dialogue. Flash pages, flags and fault counters are text
 * entries in the device's loader map, while modes and partial input live in the object. Data
 * crosses the tunnel only while bridgeBaud_ equals radioBaud_, so the host has to follow every
 * rate change.
 */
#include "sim/corvel_radio.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/device_file.h"
#include "sim/protocol_codes.h"

namespace VTX_PXK {
namespace sim {

using namespace tunnel;

namespace {

// Flash is stored in units of this size, one loader entry per page, so changing it makes stored
// pages unreadable.
constexpr uint32_t kPageSize = 4096;
constexpr uint32_t kDobbetSignal = 0x10000;

// Kernels the radio bootrom accepts: {load address, size, kind} (kind 0..2
// flash kernel of that variant, 3 memory test).
struct KernelSlot {
  uint32_t address;
  uint32_t size;
  int kind;
};
// An upload has to match both address and size of an entry; FinishUpload then checks the kind
// against the platform's variant.
const KernelSlot kKernels[] = {
    {0x100400, 0x4300, 0}, {0x101150, 0x51B0, 1}, {0x100A90, 0x5660, 2}, {0x100070, 0x3420, 3}};

// The third value is the variant, which selects the boot sequence, monitor replies and kernel
// frame format. The last is the flash size that bounds programming and erasing.
const CorvelPlatformInfo kPlatforms[] = {
    {"ostrel", 0x7C0E0001u, 0, 0x400000},          {"ostrel2plus", 0x7C0E0002u, 0, 0x400000},
    {"ostrel2plusagps", 0x7C0E0003u, 0, 0x400000}, {"pellam", 0x7C0E0004u, 1, 0x800000},
    {"fennet", 0x7C0E0005u, 2, 0x800000},
};

// Takes a page number, not an address: address 0x12345 lies in page 0x12, stored under
// "corvel.flash.000012".
std::string PageKey(uint32_t page) {
  char key[32];
  std::snprintf(key, sizeof(key), "corvel.flash.%06X", page);
  return key;
}

// Inverted low byte of the sum. For F1 86 the sum is 0x177, so the checksum is 0x88, and all bytes
// of a complete frame add up to 0xFF modulo 256.
uint8_t FrameChecksum(const uint8_t* bytes, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += bytes[i];
  return static_cast<uint8_t>(~sum);
}

// Reads n big-endian bytes, at most 4 without losing the top ones; the caller guarantees that they
// exist. Kernel frames are big-endian, unlike the tunnel messages around them.
uint32_t Be(const uint8_t* p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Eight 8 KB sectors come first, then 64 KB ones. Sector 7 starts at 0xE000 and sector 8 at
// 0x10000, so the two ranges meet without a gap.
uint32_t SectorStart(uint32_t sector) { return sector < 8 ? sector * 0x2000 : (sector - 7) * 0x10000; }
uint32_t SectorLength(uint32_t sector) { return sector < 8 ? 0x2000 : 0x10000; }

// Baud codes of the kernels' rate request.
uint32_t RateOfCode(uint8_t code) {
  switch (code) {
    case 0:
      return 115200;
    case 1:
      return 230400;
    case 2:
      return 460800;
    case 3:
      return 57600;
    case 4:
      return 921600;
    // Zero marks an unknown code; the kernel handlers then keep the current rate.
    default:
      return 0;
  }
}

}  // namespace

const CorvelPlatformInfo* FindCorvelPlatform(const std::string& name) {
  for (const CorvelPlatformInfo& p : kPlatforms)
    if (name == p.name) return &p;
  return nullptr;
}

// An unknown platform name returns false before anything is written, so the device stays
// unchanged.
bool AddCorvelRadio(SimDeviceFile& device, const std::string& platform) {
  if (FindCorvelPlatform(platform) == nullptr) return false;
  device.loader["corvel.platform"] = platform;
  device.loader["corvel.battery"] = "4100";
  device.loader["corvel.loadflag"] = "0";
  device.loader["corvel.app"] = "A01.02.03";
  device.loader["corvel.grelling"] = "G03.02.01";
  return true;
}

bool HasCorvelRadio(const SimDeviceFile& device) { return device.loader.count("corvel.platform") != 0; }

// Works page by page: reading 0x20 bytes at 0x1FF0 takes 0x10 bytes from page 1 and 0x10 from page
// 2. The buffer starts as 0xFF, the erased state, so absent pages need no handling.
Bytes ReadCorvelFlash(const SimDeviceFile& device, uint32_t address, uint32_t length) {
  Bytes out(length, 0xFF);
  uint32_t done = 0;
  while (done < length) {
    const uint32_t a = address + done;
    const uint32_t page = a / kPageSize;
    const uint32_t offset = a % kPageSize;
    const uint32_t n = std::min(kPageSize - offset, length - done);
    auto it = device.loader.find(PageKey(page));
    Bytes bytes;
    // An entry that is not valid hex or not exactly one page long is ignored as a whole and reads
    // as erased.
    if (it != device.loader.end() && FromHex(it->second, &bytes) && bytes.size() == kPageSize)
      std::memcpy(out.data() + done, bytes.data() + offset, n);
    done += n;
  }
  return out;
}

// Replaces bytes outright, in either bit direction. The rule that programming only clears bits
// lives in Program, which lets EraseSector use this function to write 0xFF.
void WriteCorvelFlash(SimDeviceFile& device, uint32_t address, const Bytes& bytes) {
  uint32_t done = 0;
  const uint32_t length = static_cast<uint32_t>(bytes.size());
  while (done < length) {
    const uint32_t a = address + done;
    const uint32_t page = a / kPageSize;
    const uint32_t offset = a % kPageSize;
    const uint32_t n = std::min(kPageSize - offset, length - done);
    // Read the whole page first so that the bytes around a partial write survive.
    Bytes content = ReadCorvelFlash(device, page * kPageSize, kPageSize);
    std::memcpy(content.data() + offset, bytes.data() + done, n);
    bool blank = true;
    for (uint8_t b : content) blank = blank && b == 0xFF;
    // A page that is all 0xFF is dropped from the map, since ReadCorvelFlash returns the same
    // content for a missing entry.
    if (blank)
      device.loader.erase(PageKey(page));
    else
      device.loader[PageKey(page)] = ToHex(content);
    done += n;
  }
}

void SimCorvelRadio::Record(const std::string& line) {
  if (records_ != nullptr) records_->push_back("corvel: " + line);
}

// Base 0 accepts decimal and 0x-prefixed hex, and reads a leading 0 as octal. The fallback applies
// only to a missing key; text that is no number gives 0.
int32_t SimCorvelRadio::Number(const std::string& key, int32_t fallback) const {
  auto it = device_->loader.find(key);
  if (it == device_->loader.end()) return fallback;
  return static_cast<int32_t>(std::strtol(it->second.c_str(), nullptr, 0));
}

void SimCorvelRadio::SetNumber(const std::string& key, int32_t value) {
  device_->loader[key] = std::to_string(value);
  changed_ = true;
}

// Asking uses up a count, so call this only where the fault would take effect. A value of 2 fires
// twice and the entry is then erased; a negative value fires on every call; zero or a missing
// entry does not fire.
bool SimCorvelRadio::Fault(const std::string& name) {
  const std::string key = "corvel.fault." + name;
  const int32_t left = Number(key, 0);
  if (left == 0) return false;
  if (left > 0) {
    if (left == 1)
      device_->loader.erase(key);
    else
      device_->loader[key] = std::to_string(left - 1);
    changed_ = true;
  }
  Record("fault " + name);
  return true;
}

// The platform is looked up once per object, so later edits of the entry have no effect here. An
// unknown name leaves platform_ null, which OnMessage must catch before the handlers use it.
void SimCorvelRadio::Start(SimDeviceFile& device) {
  if (started_) return;
  started_ = true;
  platform_ = FindCorvelPlatform(device.loader["corvel.platform"]);
}

void SimCorvelRadio::Reply(uint8_t type, const Bytes& payload) {
  Bytes m(4);
  m[0] = type;
  m[1] = 0;
  // The little-endian length counts the 4 header bytes too: a 21-byte payload gives 25.
  const size_t length = payload.size() + 4;
  m[2] = static_cast<uint8_t>(length);
  m[3] = static_cast<uint8_t>(length >> 8);
  m.insert(m.end(), payload.begin(), payload.end());
  out_.push_back(m);
}

void SimCorvelRadio::EmitBytes(const Bytes& bytes) {
  if (bytes.empty()) return;
  // Bytes sent at one rate and read at another never arrive as sent.
  if (bridgeBaud_ != radioBaud_) return;
  // With its header a full chunk makes a 2048-byte message. A text of 5000 bytes leaves as 2044,
  // 2044 and 912.
  for (size_t at = 0; at < bytes.size(); at += 2044) {
    const size_t n = std::min<size_t>(2044, bytes.size() - at);
    Reply(kData, Bytes(bytes.begin() + at, bytes.begin() + at + n));
  }
}

void SimCorvelRadio::Emit(const std::string& text) { EmitBytes(Bytes(text.begin(), text.end())); }

// The caller supplies a placeholder as the last byte, which is overwritten by the checksum; an
// empty frame is not allowed.
void SimCorvelRadio::EmitFrame(Bytes frame) {
  frame.back() = FrameChecksum(frame.data(), frame.size() - 1);
  if (Fault("bad_checksum")) frame.back() = static_cast<uint8_t>(frame.back() ^ 0x5A);
  // The second kernel may put 'P' bytes before a reply.
  if (platform_ != nullptr && platform_->variant == 1) frame.insert(frame.begin(), {'P', 'P'});
  EmitBytes(frame);
}

// Opening the channel is handled as if the host had sent an open-tunnel message, so both take the
// same path and give the same replies.
std::vector<Bytes> SimCorvelRadio::OnOpen(SimDeviceFile& device, std::vector<std::string>* records) {
  const uint8_t open[5] = {kBootCorvel, 0, 5, 0, kBootOpenTunnel};
  return OnMessage(device, open, sizeof(open), records);
}

// Replies, the changed flag and the device and log pointers belong to one message. The caller has
// to pick up a change before sending the next one, because changed_ is cleared here.
std::vector<Bytes> SimCorvelRadio::OnMessage(SimDeviceFile& device, const uint8_t* message, size_t size,
                                             std::vector<std::string>* records) {
  device_ = &device;
  records_ = records;
  out_.clear();
  changed_ = false;
  Start(device);
  // The length field has to equal the received size exactly. A mismatch is logged and gets no
  // reply at all, not even a reject.
  if (size < 4 || static_cast<size_t>(message[2] | (message[3] << 8)) != size) {
    Record("badly framed tunnel message of " + std::to_string(size) + " bytes");
    return out_;
  }
  const uint8_t type = message[0];
  const uint8_t* p = message + 4;
  const size_t n = size - 4;
  if (platform_ == nullptr) {
    Reply(kCodeReject);
    return out_;
  }
  switch (type) {
    case kBootCorvel:
      if (n < 1) break;
      if (p[0] == kBootOpenTunnel) {
        Record("tunnel opened");
        Reply(kBootCorvelComplete);
      } else {
        Boot(p[0]);
      }
      break;
    case kHardwareIdRequest:
      if (Fault("reject_hwid")) {
        Reply(kCodeReject);
        break;
      }
      {
        Bytes id(4);
        // A "corvel.hwid" entry overrides the platform's own ID.
        WriteLe32(id, 0, static_cast<uint32_t>(Number("corvel.hwid", static_cast<int32_t>(platform_->hardwareId))));
        Reply(kHardwareIdResponse, id);
      }
      break;
    case kInfoRequest: {
      Bytes v(4);
      WriteLe32(v, 0, 0x02010003u);
      Reply(kInfoResponse, v);
      break;
    }
    case kBatteryVoltageRequest: {
      Bytes v(4);
      WriteLe32(v, 0, static_cast<uint32_t>(Number("corvel.battery", 4100)));
      Reply(kBatteryVoltageResponse, v);
      break;
    }
    case kSetLoadStatus:
      if (n < 1) break;
      // Any other value leaves the flag alone, which turns the request into a query: the reply
      // carries the stored flag in each case.
      if (p[0] == 0 || p[0] == 1) {
        SetNumber("corvel.loadflag", p[0]);
        Record(p[0] == 1 ? "loader flag set" : "loader flag cleared");
      }
      Reply(kLoadStatusReturn, {static_cast<uint8_t>(Number("corvel.loadflag", 0))});
      break;
    case kControlTimings:
      break;
    case kControlSignalsOut: {
      uint32_t values = 0, mask = 0, baud = 0;
      if (!ReadLe32(p, n, 0, &values) || !ReadLe32(p, n, 4, &mask) || !ReadLe32(p, n, 8, &baud)) {
        Reply(kCodeReject);
        break;
      }
      // Only bits set in the mask change. With signals 0x3, mask 0x2 and values 0 the result is
      // 0x1. A baud of 0 keeps the current bridge rate.
      signals_ = (signals_ & ~mask) | (values & mask);
      if (baud != 0) bridgeBaud_ = baud;
      // Second half of a two-step switch: AT+WVMODE=4 on variant 1 only arms it, and raising this
      // signal enters the monitor.
      if ((mask & kDobbetSignal) != 0 && (values & kDobbetSignal) != 0 && wvmodePending_) {
        wvmodePending_ = false;
        mode_ = Mode::kDobbet;
        Record("Dobbet monitor on");
      }
      Bytes in(8);
      WriteLe32(in, 0, signals_);
      WriteLe32(in, 4, bridgeBaud_);
      Reply(kControlSignalsIn, in);
      break;
    }
    case kDigestRequest:
      if (platform_->variant != 2 || n < 1) {
        Reply(kCodeReject);
        break;
      }
      if (p[0] == 0) {
        device.loader.erase("corvel.digest");
        changed_ = true;
        Record("digest erased");
      } else if (p[0] == 1 && n >= 21) {
        device.loader["corvel.digest"] = ToHex(p + 1, 20);
        changed_ = true;
        Record("digest stored");
      }
      {
        // One zero byte, then 20 digest bytes that stay 0xFF when none is stored. This answer also
        // follows an erase or a store, so the host sees the resulting state.
        Bytes digest(21, 0xFF);
        digest[0] = 0;
        Bytes stored;
        auto it = device.loader.find("corvel.digest");
        if (it != device.loader.end() && FromHex(it->second, &stored) && stored.size() == 20)
          std::memcpy(digest.data() + 1, stored.data(), 20);
        Reply(kDigestResponse, digest);
      }
      break;
    case kData:
      // The acknowledgement is queued before the bytes are processed, so it precedes any data they
      // trigger.
      Reply(kDataSent);
      OnData(p, n);
      break;
    default:
      Reply(kCodeReject);
      break;
  }
  // Testing out_ first keeps the fault count from being used up by a message without replies. Only
  // the last reply is lost; earlier ones still go out.
  if (!out_.empty() && Fault("drop_reply")) out_.pop_back();
  return out_;
}

// Partial input and a buffered write block do not survive a reset. What follows depends on the
// requested mode and on the variant.
void SimCorvelRadio::Boot(uint8_t mode) {
  line_.clear();
  input_.clear();
  buffered_ = false;
  // A reset puts the bridge back to the radio's boot rate.
  bridgeBaud_ = 115200;
  // Leaves without a completion reply and keeps the previous mode_ and radio rate, although the
  // bridge rate is already reset.
  if (Fault("boot_silent")) return;
  if (mode == kBootExecute) {
    Record("radio reset in execute mode");
    // At 57600 the radio no longer matches the bridge's 115200, so data is lost both ways until
    // the host changes the bridge rate.
    radioBaud_ = Fault("wrong_baud") ? 57600 : 115200;
    Reply(kBootCorvelComplete);
    if (platform_->variant == 2) {
      executeBoot_ = true;
      mode_ = Mode::kFennetPrompt;
      Emit("Corlith\r\n");
    } else {
      // An AT+MTEST command before the reset selects the Dobbet monitor for this boot only; the
      // next one is back to AT.
      mode_ = dobbetOnReset_ ? Mode::kDobbet : Mode::kAt;
      dobbetOnReset_ = false;
    }
  } else if (mode == kBootDownload) {
    Record("radio reset in download mode");
    Reply(kBootCorvelComplete);
    if (platform_->variant == 2) {
      executeBoot_ = false;
      radioBaud_ = 115200;
      mode_ = Mode::kFennetPrompt;
      Emit("Corlith\r\n");
    } else if (platform_->variant == 0) {
      // The bridge was just set to 115200, so the host must lower it to 19200 before the bootrom
      // sees any byte.
      radioBaud_ = 19200;
      braskoSawA_ = false;
      mode_ = Mode::kBootrom;
    } else {
      radioBaud_ = 115200;
      header_.clear();
      mode_ = Mode::kUploadHeader;
    }
  } else {
    Reply(kCodeReject);
  }
}

void SimCorvelRadio::OnData(const uint8_t* bytes, size_t n) {
  // Bytes written at a rate the radio does not run at are lost.
  if (bridgeBaud_ != radioBaud_) return;
  // The rate is compared once per message, so bytes behind a rate request in the same message are
  // still processed.
  for (size_t i = 0; i < n; ++i) OnRadioByte(bytes[i]);
}

void SimCorvelRadio::OnRadioByte(uint8_t byte) {
  switch (mode_) {
    case Mode::kOff:
      return;
    case Mode::kAt:
    case Mode::kDobbet:
    case Mode::kFennetPrompt:
      // Lines end at the carriage return; dropping the line feed keeps a CR LF pair from starting
      // the next line with a stray character.
      if (byte == '\n') {
        if (platform_->variant == 2 || mode_ == Mode::kFennetPrompt) return;
        return;
      }
      if (byte == '\r') {
        const std::string line = line_;
        line_.clear();
        OnLine(line);
        return;
      }
      line_.push_back(static_cast<char>(byte));
      return;
    case Mode::kBootrom:
      // The handshake is 'a' directly followed by 'A', answered with "Z". A repeated 'a' keeps it
      // armed, any other byte starts it over.
      if (byte == 'a') {
        braskoSawA_ = true;
      } else if (byte == 'A' && braskoSawA_) {
        Emit("Z");
        header_.clear();
        mode_ = Mode::kUploadHeader;
      } else {
        braskoSawA_ = false;
      }
      return;
    case Mode::kUploadHeader:
      // The line end of the command that opened the bootrom.
      if (header_.empty() && byte == '\n') return;
      header_.push_back(byte);
      // Header layout: 4 sync bytes, 4 address bytes, 2 length bytes, 2 zeros. After a bad header
      // the mode stays the same and the next 12 bytes are tried; there is no search for the sync
      // inside the rejected ones.
      if (header_.size() == 12) {
        const uint8_t sync[4] = {0x55, 0x55, 0x55, 0xAA};
        if (std::memcmp(header_.data(), sync, 4) != 0 || header_[10] != 0 || header_[11] != 0) {
          Record("radio bootrom: bad upload header");
          header_.clear();
          return;
        }
        uploadAddress_ = Be(header_.data() + 4, 4);
        uploadLength_ = Be(header_.data() + 8, 2);
        input_.clear();
        mode_ = Mode::kUpload;
      }
      return;
    case Mode::kUpload:
      input_.push_back(byte);
      // One byte more than the image, for its checksum: a 0x4300-byte kernel is complete at byte
      // 0x4301.
      if (input_.size() == uploadLength_ + 1) FinishUpload();
      return;
    case Mode::kKernel: {
      input_.push_back(byte);
      // The frame length by the variant's header rules.
      size_t need = 0;
      // The low nibble counts the bytes after the header, checksum included, and first bytes from
      // 0xF0 up add an operation byte. So 0xF4 means 6 bytes in total and 0x51 means 2. A nibble
      // of 0xF says that a 16-bit count follows instead.
      if (platform_->variant == 0) {
        const uint8_t b0 = input_[0];
        const bool group = b0 >= 0xF0;
        const uint8_t nibble = b0 & 0x0F;
        if (nibble != 0x0F) {
          need = group ? nibble + 2u : nibble + 1u;
        } else {
          const size_t at = group ? 2 : 1;
          if (input_.size() < at + 2) return;
          need = Be(input_.data() + at, 2) + (group ? 4u : 3u);
        }
      } else {
        // Each frame starts with 0xFF. Other bytes are dropped singly, which brings the parser
        // back in step after noise.
        if (input_[0] != 0xFF) {
          input_.clear();
          return;
        }
        if (input_.size() < 4) return;
        // The count in bytes 2 and 3 covers all that follows it, checksum included: a count of 4
        // makes an 8-byte frame.
        need = 4u + Be(input_.data() + 2, 2);
      }
      if (input_.size() < need) return;
      Bytes frame;
      // Swapping empties input_ before the handler runs, so the next byte starts a new frame.
      frame.swap(input_);
      OnKernelFrame(frame);
      return;
    }
    case Mode::kMemTest:
      OnMemTestByte(byte);
      return;
  }
}

void SimCorvelRadio::OnLine(const std::string& raw) {
  std::string line = raw;
  while (!line.empty() && line[0] == '\n') line.erase(0, 1);
  if (mode_ == Mode::kFennetPrompt) {
    if (line == "FSST") {
      const bool app = device_->loader.count("corvel.app") != 0;
      // Only an execute boot without an application entry reports an error; a download boot
      // answers OK regardless.
      Emit(executeBoot_ && !app ? "FSERR\r\n" : "FSOK\r\n");
    } else if (line == "FSPU") {
      if (Fault("silent_monitor")) {
        // Mode kOff ignores all bytes until the next boot message.
        mode_ = Mode::kOff;
        return;
      }
      Emit("FSOK\r\n");
      mode_ = Mode::kAt;
    } else if (line == "FSUBBS") {
      auto app = device_->loader.find("corvel.app");
      Emit("\r\n" + device_->loader["corvel.grelling"] + "\r\n" +
           (app != device_->loader.end() ? app->second : std::string("no SU version")) +
           "\r\nReady To Program UARTB\r\n");
      // Variant 2 reaches the upload from its prompt by this command, without the 'a', 'A'
      // handshake of variant 0.
      header_.clear();
      mode_ = Mode::kUploadHeader;
    }
    return;
  }
  if (mode_ == Mode::kDobbet) {
    if (line.empty()) {
      Emit("DOBBET> ");
      return;
    }
    Record("Dobbet command: " + line);
    Emit(line + " : PASSED\r\nDOBBET> ");
    return;
  }
  // The AT monitor.
  if (Fault("silent_monitor")) return;
  const std::string ok = platform_->variant == 0 ? "OK\r" : "0\r";
  if (line == "AT") {
    Emit(ok);
  } else if (line == "AT+FREV?") {
    auto app = device_->loader.find("corvel.app");
    Emit("\r\n" + (app != device_->loader.end() ? app->second : std::string()) + "\r\n" + ok);
  } else if (line == "AT+MTEST=CPW,14,1,188,82" && platform_->variant == 0) {
    // Takes effect at the next execute boot, where Boot reads and clears the flag; the AT monitor
    // stays active until then.
    dobbetOnReset_ = true;
    Emit("OK\r");
  } else if (line == "AT+WVMODE=4" && platform_->variant != 0) {
    if (platform_->variant == 2) {
      mode_ = Mode::kDobbet;
      Record("Dobbet monitor on");
    } else {
      wvmodePending_ = true;
    }
    Emit(ok);
  } else {
    Emit("ERROR\r");
  }
}

// The checksum covers the address and length from the header plus the image, but not the sync
// bytes or the trailing zeros.
void SimCorvelRadio::FinishUpload() {
  uint8_t sum = 0;
  for (int i = 4; i < 10; ++i) sum = static_cast<uint8_t>(sum + header_[i]);
  for (uint32_t i = 0; i < uploadLength_; ++i) sum = static_cast<uint8_t>(sum + input_[i]);
  const uint8_t check = input_[uploadLength_];
  input_.clear();
  int kind = -1;
  for (const KernelSlot& k : kKernels)
    if (k.address == uploadAddress_ && k.size == uploadLength_) kind = k.kind;
  // Kind -1 means no table entry matched. The memory test (3) runs on every variant, a flash
  // kernel only on its own. A refusal sends nothing and leaves the radio off until it is booted
  // again.
  if (static_cast<uint8_t>(~sum) != check || (kind != 3 && kind != platform_->variant) || kind < 0) {
    char text[96];
    std::snprintf(text, sizeof(text), "radio bootrom: refused image at 0x%X of 0x%X bytes", uploadAddress_,
                  uploadLength_);
    Record(text);
    mode_ = Mode::kOff;
    return;
  }
  Record(kind == 3 ? "memory-test kernel started" : "flash kernel started");
  // The kernel answers at the rate the radio ran at during the upload.
  Emit(std::string(1, 'K'));
  // The kernels talk at 115200 until told otherwise.
  radioBaud_ = 115200;
  buffered_ = false;
  mode_ = kind == 3 ? Mode::kMemTest : Mode::kKernel;
  memTestStep_ = 0;
  memTestInput_.clear();
}

// A damaged frame is logged but not answered, so the host sees only silence.
void SimCorvelRadio::OnKernelFrame(const Bytes& frame) {
  if (FrameChecksum(frame.data(), frame.size() - 1) != frame.back()) {
    Record("flash kernel: frame with a bad checksum");
    return;
  }
  if (platform_->variant == 0)
    OnKernelFrameFirst(frame);
  else
    OnKernelFrameSecond(frame);
}

// Returns false for a range past the chip's end, with nothing written, or when a bit would have to
// go from 0 to 1. In that second case the result is still stored: 0xF0 programmed with 0x0F leaves
// 0x00.
bool SimCorvelRadio::Program(uint32_t address, const uint8_t* data, size_t n) {
  if (address + n > platform_->flashSize) return false;
  Bytes old = ReadCorvelFlash(*device_, address, static_cast<uint32_t>(n));
  Bytes now(n);
  bool ok = true;
  for (size_t i = 0; i < n; ++i) {
    now[i] = static_cast<uint8_t>(old[i] & data[i]);  // programming only clears bits
    ok = ok && now[i] == data[i];
  }
  WriteCorvelFlash(*device_, address, now);
  changed_ = true;
  char text[64];
  std::snprintf(text, sizeof(text), "programmed 0x%zX bytes at 0x%06X", n, address);
  Record(text);
  return ok;
}

void SimCorvelRadio::EraseSector(uint32_t sector) {
  const uint32_t start = SectorStart(sector);
  char text[64];
  if (start >= platform_->flashSize) {
    // The chip has no such sector: the kernel answers and nothing changes.
    std::snprintf(text, sizeof(text), "erase of sector %u past the chip's end", sector);
    Record(text);
    return;
  }
  WriteCorvelFlash(*device_, start, Bytes(SectorLength(sector), 0xFF));
  changed_ = true;
  std::snprintf(text, sizeof(text), "erased sector %u at 0x%06X", sector, start);
  Record(text);
}

// Handler for variant 0. Most operations send a short acknowledgement first and a separate result
// frame when done; the order matters to a host waiting for both.
void SimCorvelRadio::OnKernelFrameFirst(const Bytes& f) {
  const Bytes ack = {0x51, 0};
  if (f[0] < 0xF0) return;
  const uint8_t op = f[1];
  switch (op) {
    case 0x26:  // baud rate
      // Acknowledge before switching, or the reply would be lost at the new rate. Code 4 is
      // acknowledged as well, but this kernel keeps its rate.
      EmitFrame(ack);
      if (f.size() >= 6 && RateOfCode(f[4]) != 0 && f[4] != 4) radioBaud_ = RateOfCode(f[4]);
      return;
    case 0x13:
      EmitFrame({0xF1, 0x86, 0});
      return;
    case 0x11: {  // read
      const uint32_t length = f[2];
      const uint32_t address = Be(f.data() + 3, 3);
      // The count covers 3 address bytes, the data and the checksum: a read of 0x80 bytes
      // announces 0x84.
      Bytes reply = {0xFF, 0x80, static_cast<uint8_t>((length + 4) >> 8), static_cast<uint8_t>(length + 4), f[3],
                     f[4], f[5]};
      Bytes data = ReadCorvelFlash(*device_, address, length);
      reply.insert(reply.end(), data.begin(), data.end());
      reply.push_back(0);
      EmitFrame(reply);
      return;
    }
    case 0x15: {  // erase one sector
      if (Fault("erase_nak")) {
        EmitFrame({0x61, 0});
        return;
      }
      EmitFrame(ack);
      EraseSector(Be(f.data() + 2, 2));
      EmitFrame({0xF1, 0x84, 0});
      return;
    }
    case 0x17: {  // write: the kernel keeps one block buffered
      const uint32_t count = Be(f.data() + 2, 2);
      const uint32_t address = Be(f.data() + 4, 3);
      // The count includes 3 address bytes and the checksum, so 0x84 stands for 128 data bytes.
      const size_t dataLength = count >= 4 ? count - 4 : 0;
      Bytes data(f.begin() + 7, f.begin() + 7 + dataLength);
      EmitFrame(ack);
      // Each write programs the block before it and reports that block's address. Sending A, B and
      // an empty write yields 0xFFFFFF, A and B, so the empty write is needed to flush the last
      // block.
      uint32_t location = 0xFFFFFF;
      bool ok = true;
      if (buffered_) {
        ok = Program(bufferedAddress_, bufferedData_.data(), bufferedData_.size());
        location = bufferedAddress_;
        buffered_ = false;
      } else if (dataLength == 0) {
        location = address;
      }
      if (dataLength != 0) {
        buffered_ = true;
        bufferedAddress_ = address;
        bufferedData_ = data;
      }
      // Reports that nothing was programmed although the buffered block has already been written.
      if (Fault("double_buffer")) location = 0xFFFFFF;
      if (!ok || Fault("write_error")) {
        EmitFrame({0xF1, 0x85, 0});
        return;
      }
      EmitFrame({0xF4, 0x84, static_cast<uint8_t>(location >> 16), static_cast<uint8_t>(location >> 8),
                 static_cast<uint8_t>(location), 0});
      return;
    }
    case 0x40:
      EmitFrame(ack);
      Record("Grelling library initialised");
      EmitFrame({0xF1, 0x90, 0});
      return;
    case 0x41:
      EmitFrame(ack);
      Record("magic key programmed");
      EmitFrame({0xF1, 0x91, 0});
      return;
    case 0x51:
      EmitFrame(ack);
      EmitFrame({0xF2, 0xA1, static_cast<uint8_t>(Number("corvel.lock", 0)), 0});
      return;
    default:
      EmitFrame({0x61, 0});
      return;
  }
}

// Handler for variants 1 and 2. Requests carry 0x22 and replies 0x23, with the command's top bit
// set; a status of 0 means success. Frames that are too short or of another type get no answer.
void SimCorvelRadio::OnKernelFrameSecond(const Bytes& f) {
  if (f.size() < 7 || f[1] != 0x22) return;
  const uint8_t group = f[4], command = f[5];
  auto status = [&](uint8_t cls, uint8_t cmd, uint8_t value) {
    EmitFrame({0xFF, 0x23, 0x00, 0x04, cls, cmd, value, 0});
  };
  if (group == 0x05 && command == 0x00 && f.size() >= 9) {  // baud rate
    // The status has to leave at the old rate, which the host is still using.
    status(0x05, 0x80, 0);
    if (RateOfCode(f[7]) != 0) radioBaud_ = RateOfCode(f[7]);
    return;
  }
  if (group == 0x03 && command == 0x03) {  // status query
    // lastError_ is not cleared by reading it or by a later success, so it holds the latest
    // recorded failure.
    EmitFrame({0xFF, 0x23, 0x00, 0x06, 0x03, 0x83, 0x00, static_cast<uint8_t>(lastError_ >> 8),
               static_cast<uint8_t>(lastError_), 0});
    return;
  }
  if (group != 0x01) {
    status(group, static_cast<uint8_t>(command | 0x80), 1);
    return;
  }
  if (command == 0x01 && f.size() >= 13) {  // read
    const uint32_t address = Be(f.data() + 6, 4) & 0x0FFFFFFF;
    const uint32_t length = Be(f.data() + 10, 2);
    Bytes reply = {0xFF,
                   0x23,
                   static_cast<uint8_t>((length + 10) >> 8),
                   static_cast<uint8_t>(length + 10),
                   0x01,
                   0x81,
                   f[6],
                   f[7],
                   f[8],
                   f[9],
                   0x00,
                   f[10],
                   f[11]};
    Bytes data = ReadCorvelFlash(*device_, address, length);
    reply.insert(reply.end(), data.begin(), data.end());
    reply.push_back(0);
    EmitFrame(reply);
    return;
  }
  if (command == 0x02 && f.size() >= 11) {  // erase
    const uint32_t first = Be(f.data() + 6, 2), last = Be(f.data() + 8, 2);
    if (Fault("erase_error")) {
      lastError_ = 0x020A;
      status(0x01, 0x82, 1);
      return;
    }
    // The range is inclusive, and one status answers all of it. The cap of 200 bounds the loop for
    // a large last sector while still covering an 8 MB chip, whose final sector is 134.
    for (uint32_t s = first; s <= last && s < 200; ++s) EraseSector(s);
    status(0x01, 0x82, 0);
    return;
  }
  if (command == 0x00 && f.size() >= 13) {  // write
    const uint32_t address = Be(f.data() + 6, 4) & 0x0FFFFFFF;
    const uint32_t length = Be(f.data() + 10, 2);
    if (f.size() < 13u + length) {
      status(0x01, 0x80, 1);
      return;
    }
    // Data is programmed before the scripted faults are tested, so a reported failure can leave
    // the new content in flash.
    const bool ok = Program(address, f.data() + 12, length);
    if (Fault("verify_error")) {
      lastError_ = 0x0202;
      status(0x01, 0x80, 1);
      return;
    }
    if (!ok || Fault("write_error")) {
      lastError_ = 0x2005;
      status(0x01, 0x80, 1);
      return;
    }
    status(0x01, 0x80, 0);
    return;
  }
  status(0x01, static_cast<uint8_t>(command | 0x80), 1);
}

// Plays the memory-test menu. 'k' starts three questions, each answered by a line ending in a
// carriage return, and memTestStep_ tells which answer is due. Answers are not checked and no
// flash content changes.
void SimCorvelRadio::OnMemTestByte(uint8_t byte) {
  switch (memTestStep_) {
    case 0:
      if (byte == 'k') {
        Emit("Erase sectors in flash\r\nEnable flash burst (y/n)? [y] ");
        memTestStep_ = 1;
        memTestInput_.clear();
      } else if (byte >= '1' && byte <= '9') {
        Emit(std::string("Memory test ") + static_cast<char>(byte) + "\r\nPASS\r\n");
      } else {
        Emit(std::string(1, static_cast<char>(byte)));
      }
      return;
    default:
      if (byte != '\r') {
        memTestInput_.push_back(static_cast<char>(byte));
        return;
      }
      if (memTestStep_ == 1) {
        Emit("Enter starting sector offset: ");
        memTestStep_ = 2;
      } else if (memTestStep_ == 2) {
        Emit("Number of sectors to erase: ");
        memTestStep_ = 3;
      } else {
        // The input is cleared after each answer, so the log shows only the last one, the number
        // of sectors.
        Record("over-erase repair: " + memTestInput_);
        Emit("PASS\r\n");
        memTestStep_ = 0;
      }
      memTestInput_.clear();
      return;
  }
}

}  // namespace sim
}  // namespace VTX_PXK
