// The loader action log: entries bracketing flash-changing operations, and
// the dump of the log read with the device state.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/message_table.h"
#include "core/notifier.h"
#include "device/pxk_imp.h"

namespace VTX_PXK {

namespace {

constexpr size_t kDumpLineSize = 1024;
// The time field of an entry: eight hexadecimal digits.
constexpr size_t kTimeDigits = 8;

// The entry with its time field shown as a date, and a known result code
// shown with its message.
std::string FormatEntry(const char* entry) {
  char* end = nullptr;
  errno = 0;
  const unsigned long long stamp = std::strtoull(entry, &end, 16);
  const bool hasNumber = end != entry && errno == 0;
  if (!hasNumber || stamp <= 16 || (*end != '\0' && end[1] == ':')) return entry;

  char line[kDumpLineSize] = {};
  const std::time_t when = static_cast<std::time_t>(stamp);
  if (ctime_r(&when, line) == nullptr) return entry;
  size_t n = std::strlen(line);
  if (n > 0 && line[n - 1] == '\n') line[--n] = '\0';
  std::string out(line);
  // The eight time digits are replaced by the date; the entry follows from
  // its ninth character (nothing of an entry shorter than that).
  const size_t length = std::strlen(entry);
  const size_t rest = length < kTimeDigits ? length : kTimeDigits;
  out += entry + rest;

  const char* dashes = std::strstr(entry, "--");
  if (dashes == nullptr) return out;
  const char* digits = dashes + 2;
  // Only code digits that the line shows can be replaced.
  if (*digits == '\0' || static_cast<size_t>(digits - entry) < rest) return out;
  char* codeEnd = nullptr;
  errno = 0;
  const long code = std::strtol(digits, &codeEnd, 10);
  if (codeEnd == digits || *codeEnd != '\0' || errno != 0 || code < 0 || code >= kOperationStarted) return out;
  out.resize(out.size() - std::strlen(digits));
  char text[kDumpLineSize];
  std::snprintf(text, sizeof(text), "ErrorCode:%d-%s", static_cast<int>(code),
                GetResultMessage(static_cast<ResultCode>(code)));
  out += text;
  if (out.size() > kDumpLineSize - 1) out.resize(kDumpLineSize - 1);
  return out;
}

}  // namespace

ResultCode PXK_Imp::SetActionLogText(const char* text) { return loader_.SetActionLogText(text); }

ResultCode PXK_Imp::AppendActionLog(const char* tag, ResultCode code) {
  if (!Supports(kFeatureActionLog)) return kSuccess;
  if (RunsRadioLoader()) {
    // No loader runs to keep the entry; sending it would only time out and
    // fail the operation it records.
    notifier_->MessageF(MessageLevel::kWarning,
                        "The action-log entry \"%s\" is left out: the running loader keeps no action log.", tag);
    return kSuccess;
  }
  return loader_.WriteLoaderActionLog(tag, code);
}

ResultCode PXK_Imp::BracketActionLog(const char* tag, const std::function<ResultCode()>& operation) {
  ResultCode result = AppendActionLog(tag, kOperationStarted);
  if (result != kSuccess) return result;
  const ResultCode outcome = operation();
  const std::string done = std::string("DONE:") + tag;
  result = AppendActionLog(done.c_str(), outcome);
  return outcome != kSuccess ? outcome : result;
}

void PXK_Imp::DumpActionLog() {
  const uint32_t used = actionLogLength_ < MAX_PXK_LAL_LENGTH ? actionLogLength_ : MAX_PXK_LAL_LENGTH;
  if (used == 0) return;
  notifier_->Message(MessageLevel::kProtocol, "Dumping the Loader Action Log:");
  uint32_t position = 0;
  while (position < used) {
    const char* entry = actionLog_.get() + position;
    const size_t length = strnlen(entry, used - position);
    // An entry that runs to the end of the buffer unterminated is cut there.
    const std::string text(entry, length);
    notifier_->Message(MessageLevel::kProtocol, FormatEntry(text.c_str()).c_str());
    position += static_cast<uint32_t>(length) + 1;
  }
}

}  // namespace VTX_PXK
