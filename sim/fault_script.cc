/*
 * Turns fault lines into rules and decides, event by event, which of them strike. Add looks up the
 * first word in the table, checks the key=value arguments and stores the rule; OnEvent later maps
 * each rule's kind to its event through EventOf, filters by command and channel, and advances the
 * rule's own counter. Those counters live in the stored rules, so the result depends on how many
 * matching events came before, and OnEvent must be called once per real event.
 */
#include "sim/fault_script.h"

#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <sstream>

namespace VTX_PXK {
namespace sim {
namespace {

// Every fault the device file takes, in the order the help lists them: the
// parser and `pxk-sim help faults` both read this table.
const FaultKindInfo kKinds[] = {
    {"drop", FaultKind::kDropReply, FaultGroup::kReply, "drop", "the reply is never sent"},
    {"delay", FaultKind::kDelayReply, FaultGroup::kReply, "delay ms=M", "the reply goes out M ms late"},
    {"hold", FaultKind::kHoldReply, FaultGroup::kReply, "hold until=PATH",
     "the reply goes out once the file PATH exists (a test lets it go)"},
    {"corrupt_crc", FaultKind::kCorruptCrc, FaultGroup::kReply, "corrupt_crc", "the reply's check word is wrong"},
    {"corrupt_length", FaultKind::kCorruptLength, FaultGroup::kReply, "corrupt_length",
     "the reply's length field disagrees with its size"},
    {"wrong_sequence", FaultKind::kWrongSequence, FaultGroup::kReply, "wrong_sequence",
     "another sequence number (a RAM loader resends its previous reply)"},
    {"wrong_code", FaultKind::kWrongCode, FaultGroup::kReply, "wrong_code",
     "another reply code, check word kept right"},
    {"nak", FaultKind::kNak, FaultGroup::kReply, "nak status=S", "the command is refused with NAK and status word S"},
    {"detach", FaultKind::kDetach, FaultGroup::kReply, "detach order=closed_first|disconnect_first reattach=M ms=D",
     "the device departs instead of replying (its channels close\n"
     "before or after the departure), D ms after the request\n"
     "(default at once), and returns after M ms\n"
     "(without reattach it stays away)"},
    {"busy_read", FaultKind::kBusyRead, FaultGroup::kReply, "busy_read burst=K",
     "the next K reads of the host answer busy"},
    {"resend", FaultKind::kResendRequest, FaultGroup::kLoaderReply, "resend",
     "the loader asks for the request again instead of acting on it"},
    {"log", FaultKind::kLogFirst, FaultGroup::kLoaderReply, "log burst=K",
     "K loader log lines go out before the reply"},
    {"idle", FaultKind::kIdleFirst, FaultGroup::kLoaderReply, "idle burst=K", "K idle packets go out before the reply"},
    {"log_endless", FaultKind::kLogEndless, FaultGroup::kLoaderReply, "log_endless",
     "loader log lines go out without end, never the reply"},
    {"busy_write", FaultKind::kBusyWrite, FaultGroup::kOther, "busy_write", "the host's writes answer busy"},
    {"open_fail", FaultKind::kOpenFail, FaultGroup::kOther, "open_fail code=H",
     "opening a channel answers the service code H"},
    {"properties_fail", FaultKind::kPropertiesFail, FaultGroup::kOther, "properties_fail code=H",
     "reading the device properties answers H"},
    {"password_reject", FaultKind::kPasswordReject, FaultGroup::kOther, "password_reject",
     "the right device password is refused too"},
    {"auth_fail", FaultKind::kAuthFail, FaultGroup::kOther, "auth_fail code=H",
     "the tool-authorization client reports failure H"},
    {"auth_wrong_answer", FaultKind::kAuthWrongAnswer, FaultGroup::kOther, "auth_wrong_answer",
     "the client answers the challenge with wrong bytes"},
    {"auth_refuse", FaultKind::kAuthRefuse, FaultGroup::kOther, "auth_refuse code=H",
     "the client refuses the request outright"},
    {"store_wrong", FaultKind::kStoreWrong, FaultGroup::kOther, "store_wrong cmd=C",
     "a flash write of loader command C stores wrong bytes"},
};

// Signed and 64 bits wide, so that Add can apply a different range to each key: a code may be
// negative, while a status may go up to 0xFFFFFFFF. Base 0 allows hex and octal too.
bool Number(const std::string& s, int64_t* v) {
  if (s.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long long r = strtoll(s.c_str(), &end, 0);
  if (errno || !end || *end) return false;
  *v = r;
  return true;
}

}  // namespace

// Hands out a copy, so callers cannot alter the table the parser matches against.
std::vector<FaultKindInfo> FaultKinds() { return std::vector<FaultKindInfo>(std::begin(kKinds), std::end(kKinds)); }

// A kind not named here counts as a reply fault, which covers the loader reply group and
// "busy_read" as well. A new kind that strikes at another moment needs its own case, or it would
// fire on replies.
FaultEvent FaultScript::EventOf(FaultKind kind) {
  switch (kind) {
    case FaultKind::kBusyWrite:
      return FaultEvent::kWrite;
    case FaultKind::kOpenFail:
      return FaultEvent::kOpen;
    case FaultKind::kPasswordReject:
      return FaultEvent::kPassword;
    case FaultKind::kAuthFail:
    case FaultKind::kAuthWrongAnswer:
    case FaultKind::kAuthRefuse:
      return FaultEvent::kAuth;
    case FaultKind::kPropertiesFail:
      return FaultEvent::kProperties;
    case FaultKind::kStoreWrong:
      return FaultEvent::kFlashStore;
    default:
      return FaultEvent::kReply;
  }
}

// The rule is stored only after its last argument has passed, so a refused line leaves the script
// as it was.
bool FaultScript::Add(const std::string& line, std::string* error) {
  std::istringstream in(line);
  std::string word;
  if (!(in >> word)) {
    *error = "empty fault";
    return false;
  }
  Fault f;
  // The whole line is kept, arguments included, not just the fault's name.
  f.text = line;
  bool known = false;
  for (const FaultKindInfo& k : kKinds) {
    if (word == k.name) {
      f.kind = k.kind;
      known = true;
    }
  }
  if (!known) {
    *error = "unknown fault '" + word + "'";
    return false;
  }
  // Arguments may come in any order, and of a repeated key the last one counts. Words end at white
  // space, so the path in "until" cannot contain a blank.
  while (in >> word) {
    // The first '=' splits, so a path may contain others.
    size_t eq = word.find('=');
    if (eq == std::string::npos) {
      *error = "expected key=value in fault, got '" + word + "'";
      return false;
    }
    std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    int64_t v = 0;
    // Tried before the key is known. "until" and "order" take text and so are tested ahead of the
    // branch that refuses values that are not numbers.
    bool numeric = Number(value, &v);
    bool ok = true;
    if (key == "until") {
      ok = !value.empty();
      f.until = value;
    } else if (key == "order") {
      ok = value == "closed_first" || value == "disconnect_first";
      f.closedFirst = value == "closed_first";
    } else if (!numeric) {
      ok = false;
    } else if (key == "n") {
      // Occurrences are counted from 1, so 0 would name none.
      ok = v >= 1 && v <= UINT32_MAX;
      f.n = static_cast<uint32_t>(v);
    } else if (key == "count") {
      // 0 is allowed and means no limit, see OnEvent.
      ok = v >= 0 && v <= UINT32_MAX;
      f.count = static_cast<uint32_t>(v);
    } else if (key == "burst") {
      ok = v >= 1 && v <= UINT32_MAX;
      f.burst = static_cast<uint32_t>(v);
    } else if (key == "cmd") {
      ok = v >= 0 && v <= 0xFFFF;
      f.cmd = static_cast<int32_t>(v);
    } else if (key == "channel") {
      ok = v >= 0 && v <= 4;
      f.channel = static_cast<int32_t>(v);
    } else if (key == "ms") {
      ok = v >= 0 && v <= UINT32_MAX;
      f.ms = static_cast<uint32_t>(v);
    } else if (key == "status") {
      ok = v >= 0 && v <= UINT32_MAX;
      f.status = static_cast<uint32_t>(v);
    } else if (key == "code") {
      ok = v >= INT32_MIN && v <= UINT32_MAX;
      // The double cast keeps the 32 bits, so a service code may be written either way: 0x80070005
      // and -2147024891 give the same value.
      f.code = static_cast<int32_t>(static_cast<uint32_t>(v));
    } else if (key == "reattach") {
      ok = v >= -1 && v <= INT32_MAX;
      f.reattachMs = static_cast<int32_t>(v);
    } else {
      // Only the key itself is checked, not whether the kind uses it: "drop ms=5" is accepted.
      ok = false;
    }
    if (!ok) {
      *error = "bad fault argument '" + word + "'";
      return false;
    }
  }
  faults_.push_back(f);
  return true;
}

// Returns copies in the order the rules were added, and several may fire on one event. Rules that
// do not fire can still have their counters advanced by the call.
std::vector<Fault> FaultScript::OnEvent(FaultEvent event, int32_t cmd, int32_t channel) {
  std::vector<Fault> firing;
  for (Fault& f : faults_) {
    if (EventOf(f.kind) != event) continue;
    // A negative command or channel in the rule matches any. These filters come before the
    // counting, so "nak cmd=7 n=2" waits for the second command 7, whatever other commands pass in
    // between.
    if (f.cmd >= 0 && f.cmd != cmd) continue;
    if (f.channel >= 0 && f.channel != channel) continue;
    ++f.seen;
    // Fires from the n-th match on, `count` times. With n=3 and count=2, matches 3 and 4 give
    // differences 0 and 1 and fire, while match 5 gives 2 and does not. Testing `seen >= n` first
    // keeps the subtraction from going below zero.
    if (f.seen >= f.n && (f.count == 0 || f.seen - f.n < f.count)) firing.push_back(f);
  }
  return firing;
}

}  // namespace sim
}  // namespace VTX_PXK
