#pragma once
// Scripted faults of a simulated device. One fault per line:
//   <kind> [n=N] [count=K] [cmd=C] [channel=I] [ms=M] [status=S] [code=H]
//          [burst=K] [order=closed_first|disconnect_first] [reattach=M] [until=PATH]
// n is the 1-based index of the matching event at which the fault first
// fires (default 1), count how many matching events in a row it affects
// (default 1, 0 = every one from n on); cmd and channel narrow the events
// that match (the request's command code, the channel index).
#include <cstdint>
#include <string>
#include <vector>

namespace VTX_PXK {
namespace sim {

/// What a fault does.
enum class FaultKind {
  // On replies (counted per reply the device is about to send):
  kDropReply,      ///< "drop": the reply is never sent
  kDelayReply,     ///< "delay ms=M": sent M ms later
  kHoldReply,      ///< "hold until=PATH": sent once the file PATH exists
  kCorruptCrc,     ///< "corrupt_crc": the check word is wrong
  kCorruptLength,  ///< "corrupt_length": the length field disagrees with the size
  kWrongSequence,  ///< "wrong_sequence": another sequence number echoed (CRC kept right); a RAM
                   ///< loader answers with its previous reply instead

  kWrongCode,  ///< "wrong_code": another reply code (CRC kept right)
  kNak,        ///< "nak status=S": the command is refused with NAK and status S
  kDetach,     ///< "detach order=... reattach=M ms=D": the device departs instead of replying (D ms later)
  kBusyRead,   ///< "busy_read burst=K": the next K ReadPacket calls answer busy
  // RAM-loader replies only:
  kResendRequest,  ///< "resend": the loader asks for the request again instead of acting on it
  kLogFirst,       ///< "log burst=K": K loader log lines go out before the reply
  kIdleFirst,      ///< "idle burst=K": K loader idle packets go out before the reply
  kLogEndless,     ///< "log_endless": loader log lines go out without end, never the reply
  // On other events:
  kBusyWrite,        ///< "busy_write": the matching WritePacket calls answer busy
  kOpenFail,         ///< "open_fail code=H": OpenChannel answers H
  kPasswordReject,   ///< "password_reject": the right password is refused too
  kAuthFail,         ///< "auth_fail code=H": the tool-authorization client reports failure H
  kAuthWrongAnswer,  ///< "auth_wrong_answer": the client answers with wrong bytes
  kAuthRefuse,       ///< "auth_refuse code=H": the client refuses the request outright
  kPropertiesFail,   ///< "properties_fail code=H": reading the properties answers H
  kStoreWrong,       ///< "store_wrong": a flash write of the loader stores wrong bytes (cmd: the write command)
};

/// Where a fault acts, as the help groups them.
enum class FaultGroup { kReply, kLoaderReply, kOther };

/// One fault kind of the device file: its word, what it takes and does.
struct FaultKindInfo {
  const char* name;
  FaultKind kind;
  FaultGroup group;
  const char* usage;  ///< the word with the arguments it takes
  const char* help;   ///< what it does; its lines apart by '\n'
};

/// Every fault kind the parser takes, in the order the help lists them.
std::vector<FaultKindInfo> FaultKinds();

/// The event classes that faults are counted on.
enum class FaultEvent { kReply, kWrite, kOpen, kPassword, kAuth, kProperties, kFlashStore };

/// One scripted fault and its counters.
struct Fault {
  FaultKind kind = FaultKind::kDropReply;
  uint32_t n = 1;
  uint32_t count = 1;
  int32_t cmd = -1;
  int32_t channel = -1;
  uint32_t ms = 0;
  uint32_t burst = 1;  ///< busy_read: how many reads answer busy
  uint32_t status = 0;
  int32_t code = 0;
  bool closedFirst = true;
  int32_t reattachMs = -1;  ///< -1: the device stays away
  std::string until;        ///< hold: the file whose creation lets the reply go
  uint32_t seen = 0;
  std::string text;
};

/// The faults of one device, with their counters (not persisted).
class FaultScript {
 public:
  /// Parses one fault line; false with a reason when it is not understood.
  bool Add(const std::string& line, std::string* error);
  void Clear() { faults_.clear(); }
  bool Empty() const { return faults_.empty(); }

  /// Counts one event for every fault of its class that matches the
  /// command and channel, and answers the faults that fire on it.
  std::vector<Fault> OnEvent(FaultEvent event, int32_t cmd, int32_t channel);

  static FaultEvent EventOf(FaultKind kind);

 private:
  std::vector<Fault> faults_;
};

}  // namespace sim
}  // namespace VTX_PXK
