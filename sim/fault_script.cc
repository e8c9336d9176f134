#include "sim/fault_script.h"

#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace VTX_PXK {
namespace sim {
namespace {

struct KindName {
  const char* name;
  FaultKind kind;
};

const KindName kKinds[] = {
    {"drop", FaultKind::kDropReply},
    {"delay", FaultKind::kDelayReply},
    {"corrupt_crc", FaultKind::kCorruptCrc},
    {"corrupt_length", FaultKind::kCorruptLength},
    {"wrong_sequence", FaultKind::kWrongSequence},
    {"wrong_code", FaultKind::kWrongCode},
    {"nak", FaultKind::kNak},
    {"detach", FaultKind::kDetach},
    {"busy_read", FaultKind::kBusyRead},
    {"busy_write", FaultKind::kBusyWrite},
    {"open_fail", FaultKind::kOpenFail},
    {"password_reject", FaultKind::kPasswordReject},
    {"auth_fail", FaultKind::kAuthFail},
    {"auth_wrong_answer", FaultKind::kAuthWrongAnswer},
    {"auth_refuse", FaultKind::kAuthRefuse},
    {"properties_fail", FaultKind::kPropertiesFail},
    {"resend", FaultKind::kResendRequest},
    {"log", FaultKind::kLogFirst},
    {"idle", FaultKind::kIdleFirst},
    {"log_endless", FaultKind::kLogEndless},
    {"store_wrong", FaultKind::kStoreWrong},
};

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

bool FaultScript::Add(const std::string& line, std::string* error) {
  std::istringstream in(line);
  std::string word;
  if (!(in >> word)) {
    *error = "empty fault";
    return false;
  }
  Fault f;
  f.text = line;
  bool known = false;
  for (const KindName& k : kKinds) {
    if (word == k.name) {
      f.kind = k.kind;
      known = true;
    }
  }
  if (!known) {
    *error = "unknown fault '" + word + "'";
    return false;
  }
  while (in >> word) {
    size_t eq = word.find('=');
    if (eq == std::string::npos) {
      *error = "expected key=value in fault, got '" + word + "'";
      return false;
    }
    std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    int64_t v = 0;
    bool numeric = Number(value, &v);
    bool ok = true;
    if (key == "order") {
      ok = value == "closed_first" || value == "disconnect_first";
      f.closedFirst = value == "closed_first";
    } else if (!numeric) {
      ok = false;
    } else if (key == "n") {
      ok = v >= 1 && v <= UINT32_MAX;
      f.n = static_cast<uint32_t>(v);
    } else if (key == "count") {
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
      f.code = static_cast<int32_t>(static_cast<uint32_t>(v));
    } else if (key == "reattach") {
      ok = v >= -1 && v <= INT32_MAX;
      f.reattachMs = static_cast<int32_t>(v);
    } else {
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

std::vector<Fault> FaultScript::OnEvent(FaultEvent event, int32_t cmd, int32_t channel) {
  std::vector<Fault> firing;
  for (Fault& f : faults_) {
    if (EventOf(f.kind) != event) continue;
    if (f.cmd >= 0 && f.cmd != cmd) continue;
    if (f.channel >= 0 && f.channel != channel) continue;
    ++f.seen;
    if (f.seen >= f.n && (f.count == 0 || f.seen - f.n < f.count)) firing.push_back(f);
  }
  return firing;
}

}  // namespace sim
}  // namespace VTX_PXK
