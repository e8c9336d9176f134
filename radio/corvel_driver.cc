/*
 * Drives a device's radio module through a tunnel: it connects, resets the radio into execute or
 * download mode, exchanges text commands with it and uploads RAM images to its bootrom. Connect
 * comes first; with its start flag set it also picks the kernel protocol for the platform, without
 * which StartGrelling refuses. linkState_ records how far the link has come, and tunnel_ holds one
 * time-out shared by all calls, which several methods change for a while and put back. Script
 * commands depend on FindBaudRate, which tells an AT monitor from a Dobbet one.
 */
#include "radio/corvel_driver.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "core/byte_view.h"
#include "data/corvel_kernels.h"
#include "platform/clock.h"
#include "platform/input_file.h"
#include "radio/corvel_sbep_interface_brasko.h"
#include "radio/corvel_sbep_interface_dulmar.h"
#include "radio/corvel_sbep_interface_fennet.h"
#include "radio/corvel_version.h"

namespace VTX_PXK {

namespace {

// The radio link's waits and pauses (the transport's and the loader's are in
// device/protocol_timings.h, the connect's in device/corvel.h): the wait for
// a prompt, the radio bootrom's reply time-out, the pause between reset
// attempts, the settling pause after a mode or monitor change, the pause
// after a baud-rate change, and the wait for the codeplug writes of a
// finished load.
constexpr uint32_t kPromptWaitMs = 1000;
constexpr uint32_t kBootromTimeoutMs = 100;
constexpr uint32_t kResetRetryPauseMs = 500;
constexpr uint32_t kSettlePauseMs = 100;
constexpr uint32_t kMonitorSwitchPauseMs = 500;
constexpr uint32_t kBaudChangePauseMs = 50;
constexpr uint32_t kCodeplugFlushMs = 500;
constexpr uint32_t kUploadChunk = 512;
constexpr uint32_t kFennetLinkRate = 921600;
constexpr uint32_t kOtherLinkRate = 460800;
constexpr uint32_t kMemTestLoadAddress = 0x100070;
constexpr uint32_t kMemTestSize = 0x3420;
const char kBaudRateFailure[] = "Could not change baud rate to the radio module.";

// The order matters: FennetBootPrompts takes index 3 of these as the answer of a radio without an
// application.
const char* const kFennetBootAnswers[4] = {"FSOK\r\n", "FSBAT\r\n", "FSBC\r\n", "FSERR\r\n"};

// Flushes after each character, because terminal output without a line end would otherwise sit in
// the stdio buffer.
void StdoutPut(void*, char c) {
  std::fputc(c, stdout);
  std::fflush(stdout);
}

}  // namespace

CorvelDriver::CorvelDriver(PXK* owner, Transport* transport, Notifier* notifier)
    : owner_(owner), notifier_(notifier), transport_(transport), tunnel_(new CorvelTMPInterface(transport, notifier)) {}

CorvelDriver::~CorvelDriver() {
  if (transport_ != nullptr && transport_->CloseChannel(false) == kSuccess) linkState_ = kLinkClosed;
}

void CorvelDriver::Abort() {
  if (transport_ != nullptr) transport_->Abort();
}

ResultCode CorvelDriver::CloseTunnel() {
  const ResultCode result = transport_->CloseChannel(false);
  if (result == kSuccess) linkState_ = kLinkClosed;
  return result;
}

// Sets the signal, then asks for the signals again and compares, so success means the device
// reported the wanted state and did not merely accept the request.
ResultCode CorvelDriver::SetTristate(Tristate tristate) {
  if (!IsConnected()) return Result::kNotConnected;
  const bool on = tristate == Tristate::kOn;
  // The first argument holds the new values and the second the mask of signals to change;
  // switching off sends value 0 under the same mask.
  ResultCode result = tunnel_->SendControlSignals(on ? kCorvelSignalTristate : 0, kCorvelSignalTristate, 0);
  if (result == kSuccess) result = tunnel_->ReadControlSignals();
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Could not set tristate mode.");
    return result;
  }
  uint8_t reply[CorvelTMPInterface::kMaxMessage];
  uint32_t length = 0;
  // An empty mask changes nothing; the request is sent for its reply, which carries the current
  // signals.
  result = tunnel_->SendControlSignals(0, 0, 0);
  if (result == kSuccess) result = tunnel_->ReadControlSignals(reply, sizeof(reply), &length);
  // A short reply is refused here, before the signal word is taken from the buffer.
  if (result == kSuccess && length < 8) result = Result::kCommunicationsError;
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Could not retrieve tristate mode.");
    return result;
  }
  // The signal values are the reply's first payload word.
  const uint32_t signals = ByteView(reply, sizeof(reply)).U32(CorvelTMPInterface::kHeaderSize);
  return ((signals & kCorvelSignalTristate) != 0) == on ? kSuccess : Result::kCommunicationsError;
}

// Finds out by resetting the radio into execute mode and probing it with FindBaudRate, so whatever
// the radio was doing is interrupted. The answer stays false when a step fails.
ResultCode CorvelDriver::IsInDobbetMode(bool* dobbet) {
  *dobbet = false;
  if (!IsConnected()) return Result::kNotConnected;
  ResultCode result = ResetRadioWithRetries(0);
  if (result != kSuccess) return result;
  result = tunnel_->SendControlTimings(1024, 0);
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Could not control the USB data rate.");
    return result;
  }
  uint32_t baud = 0;
  int32_t monitor = 0;
  result = FindBaudRate(&baud, &monitor);
  if (result != kSuccess) return result;
  *dobbet = monitor == kMonitorDobbet;
  return kSuccess;
}

// Waits for a prompt, sends the command and collects bytes until the next prompt, which is cut
// off. The buffer must have room for the prompt and a NUL as well: a reply of "OK\r\n" needs 4 + 8
// + 1 = 13 bytes. After a failure it may hold a partial reply.
ResultCode CorvelDriver::RunDobbetCommand(const char* command, char* response, uint32_t size, uint32_t timeoutMs) {
  if (!IsConnected()) return Result::kNotConnected;
  if (command == nullptr || response == nullptr || size == 0) return Result::kBadParameters;
  response[0] = '\0';
  const char* lineEnd = IsFennet() ? "\r\n" : "\r";
  // Leftover input could contain an old prompt and satisfy the wait below too early.
  ResultCode result = tunnel_->FlushInput();
  if (result == kSuccess) result = SendText(lineEnd, DataSent::kDontWait);
  if (result == kSuccess) result = tunnel_->WaitForString("DOBBET> ", kPromptWaitMs);
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Timed out waiting for SK prompt.");
    return result;
  }
  std::string line(command);
  line += lineEnd;
  result = SendText(line.c_str(), DataSent::kDontWait);
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, "SendPktData() failed to send command.");
    return result;
  }
  static const char kPrompt[] = "DOBBET> ";
  const size_t promptLength = sizeof(kPrompt) - 1;
  const uint64_t start = GetClock().NowMs();
  uint32_t n = 0;
  for (;;) {
    // A time-out of 0 sets no limit on the whole reply; then the first byte that fails to come in
    // the tunnel's own time-out ends the call.
    if (timeoutMs != 0 && GetClock().NowMs() - start > timeoutMs) {
      notifier_->Message(MessageLevel::kWarning, "Timed out waiting for response");
      return Result::kTimedOut;
    }
    uint8_t byte = 0;
    result = tunnel_->GetByte(&byte);
    // With an overall limit, a silent spell is no failure: the loop returns to the clock test
    // above.
    if (result == Result::kTimedOut && timeoutMs != 0) continue;
    if (result != kSuccess) {
      if (result == Result::kTimedOut) notifier_->Message(MessageLevel::kWarning, "Timed out waiting for response");
      return result;
    }
    if (n + 1 >= size) {
      notifier_->Message(MessageLevel::kError, "maxResponseSize is too small for the response");
      return Result::kBadParameters;
    }
    response[n++] = static_cast<char>(byte);
    response[n] = '\0';
    // Compares the tail after every byte, because the prompt has no line end to wait for.
    if (n >= promptLength && std::memcmp(response + n - promptLength, kPrompt, promptLength) == 0) {
      response[n - promptLength] = '\0';
      return kSuccess;
    }
  }
}

// Resets the radio into download mode for the text it prints on the way and takes both versions
// from the tunnel's transcript. Both buffers must hold `size` bytes.
ResultCode CorvelDriver::ReadDownloadVersions(char* code, char* grelling, uint32_t size) {
  if (!IsConnected()) return Result::kNotConnected;
  const ResultCode result = ResetRadio(1);
  if (result != kSuccess) return result;
  ParseVersionReply(code, grelling, size);
  return kSuccess;
}

int32_t CorvelDriver::SelectProtocolVariant() const { return CorvelPlatformVariant(Platform()); }

bool CorvelDriver::IsDulmarOrFennet() const {
  const CorvelPlatform platform = Platform();
  return platform == kCorvelPlatformPellam || platform == kCorvelPlatformFennet;
}

bool CorvelDriver::IsFennet() const { return Platform() == kCorvelPlatformFennet; }

ResultCode CorvelDriver::SendText(const char* text, DataSent sent) { return tunnel_->SendPktData(text, sent); }

// Opens the channel, waits for the radio to boot and reads its hardware id. With startFlag it also
// creates the protocol object for the variant, prepares that variant's kernel in kernelImage_ and
// sets the link's baud rate. The caller's baud counts for the default variant alone; the other two
// replace it with 115200.
ResultCode CorvelDriver::Connect(uint32_t tunnelTimeoutMs, int32_t bootTimeoutMs, uint32_t baud, bool startFlag) {
  // The value is kept for later resets, which wait for a boot with the same limit; a negative one
  // means 4000 ms.
  bootTimeoutMs_ = bootTimeoutMs < 0 ? 4000u : static_cast<uint32_t>(bootTimeoutMs);
  tunnel_->SetTimeout(tunnelTimeoutMs);
  notifier_->Message(MessageLevel::kStep, "Connecting to corvel tunnel...");
  // The tunnel time-out also bounds the channel open on a direct transport.
  ResultCode result = transport_->Connect(3, tunnelTimeoutMs);
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Transport could not open tunnel.");
    return result;
  }
  result = tunnel_->WaitForBootComplete(bootTimeoutMs_);
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Corvel failed to boot.");
    return result;
  }
  result = tunnel_->SendHardwareIdRequest();
  if (result != kSuccess) return result;
  result = tunnel_->ReadHardwareId(&hardwareId_);
  if (result != kSuccess) return result;
  // Stops here without a protocol object: queries and resets work, while EnterDownloadMode refuses
  // a kernel upload because sbep_ is not set.
  if (!startFlag) {
    linkState_ = kLinkBooted;
    return kSuccess;
  }
  sbep_.reset();
  switch (SelectProtocolVariant()) {
    case kCorvelVariantDulmar:
      sbep_.reset(new CorvelSBEPInterface_Dulmar(tunnel_.get()));
      baud = 115200;
      break;
    case kCorvelVariantFennet:
      sbep_.reset(new CorvelSBEPInterface_Fennet(tunnel_.get()));
      baud = 115200;
      break;
    default:
      sbep_.reset(new CorvelSBEPInterface_Brasko(tunnel_.get()));
      break;
  }
  const uint32_t size = sbep_->GetKernelSize();
  (void)kernelImage_.SetNumRegions(1);  // one region always fits
  result = kernelImage_.SetSize(size, DataStorage::kAllocate);
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Could not set Corvel ramimage length.");
    return result;
  }
  (void)kernelImage_.SetRegion(
      0, MemoryRegion(sbep_->GetKernelLoadAddress(), size, false));  // region 0 exists after SetNumRegions(1)
  result = kernelImage_.WriteData(0, size, sbep_->GetKernelImage());
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Could not set Corvel ramimage length.");
    return result;
  }
  result = tunnel_->SendControlSignals(0, 0, baud);
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Could not set Corvel link baud rate.");
    return result;
  }
  // The request has an answer of its own, which is taken off the tunnel before other traffic
  // starts.
  result = tunnel_->ReadControlSignals();
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Did not receive control signal response.");
    return result;
  }
  linkState_ = kLinkBooted;
  return kSuccess;
}

// Takes the second and third lines of the transcript: "x\r\nG1\r\nC2\r\n" gives "G1" for grelling
// and "C2" for code. Both start out empty, so a transcript without a second line end leaves both
// empty, and one without a third leaves just the code empty.
void CorvelDriver::ParseVersionReply(char* code, char* grelling, uint32_t size) {
  if (size == 0) return;
  code[0] = '\0';
  grelling[0] = '\0';
  char transcript[257];
  tunnel_->GetTranscript(transcript, sizeof(transcript));
  const char* first = std::strstr(transcript, "\r\n");
  if (first == nullptr) return;
  first += 2;
  const char* second = std::strstr(first, "\r\n");
  if (second == nullptr) return;
  auto copy = [size](char* out, const char* from, const char* to) {
    size_t n = static_cast<size_t>(to - from);
    // Longer text is cut to leave room for the NUL; size is not 0 here, so size - 1 cannot wrap.
    if (n > size - 1) n = size - 1;
    std::memcpy(out, from, n);
    out[n] = '\0';
  };
  copy(grelling, first, second);
  const char* codeStart = second + 2;
  const char* third = std::strstr(codeStart, "\r\n");
  if (third == nullptr) return;
  copy(code, codeStart, third);
}

// Carries on the boot dialogue that this platform needs after a reset. Execute mode ends when an
// "AT" is answered, download mode when the radio reports that it is ready to program; a time-out
// or tunnel error ends either early.
ResultCode CorvelDriver::FennetBootPrompts(uint32_t mode) {
  ResultCode result = tunnel_->WaitForString("Corlith\r\n", kPromptWaitMs);
  if (result != kSuccess) return result;
  result = SendText("FSST\r\n", DataSent::kAwait);
  if (result != kSuccess) return result;
  int32_t index = -1;
  result = tunnel_->WaitForAnyString(kFennetBootAnswers, 4, &index, kPromptWaitMs);
  if (result != kSuccess) return result;
  if (mode == 0) {
    // The error answer matters in execute mode, where an application must start; download mode
    // goes on with any of the four.
    if (index == 3) return Result::kNoCorvelApplication;
    result = SendText("FSPU\r\n", DataSent::kAwait);
    if (result != kSuccess) return result;
    result = tunnel_->WaitForAnyString(kFennetBootAnswers, 4, &index, kPromptWaitMs);
    // Silence after the start command gets its own code, so a caller can tell a radio that hangs
    // from a broken tunnel.
    if (result == Result::kTimedOut) return Result::kCorvelUnresponsive;
    if (result != kSuccess) return result;
    // The application may need a while before it answers, so the probe is repeated up to ten times
    // at up to a second each. An abort ends the loop at once, since further tries would fail as
    // well.
    for (int attempt = 0; attempt < 10; ++attempt) {
      result = SendText("AT\r\n", DataSent::kAwait);
      if (result == kSuccess) result = tunnel_->WaitForString("0\r", kPromptWaitMs);
      if (result == kSuccess || result == Result::kAborted) break;
    }
    return result;
  }
  result = SendText("FSUBBS\r\n", DataSent::kAwait);
  if (result != kSuccess) return result;
  result = tunnel_->WaitForString("Ready To Program UARTB\r\n", kPromptWaitMs);
  if (result != kSuccess) return result;
  // Must follow the wait directly: the versions come from the transcript, which further traffic
  // would change. One size serves both members, so they have to be equally large.
  ParseVersionReply(codeVersion_, grellingVersion_, sizeof(codeVersion_));
  if (std::strcmp(codeVersion_, "no SU version") == 0) std::snprintf(codeVersion_, sizeof(codeVersion_), "Not Loaded");
  notifier_->MessageF(MessageLevel::kStep, "Corvel Grelling version %s", grellingVersion_);
  notifier_->MessageF(MessageLevel::kStep, "Corvel code version %s", codeVersion_);
  return kSuccess;
}

// Mode 0 starts the application and mode 1 the download mode; other values are refused before
// anything is sent. Success means that the boot was seen, including the extra dialogue on the
// Fennet platform.
ResultCode CorvelDriver::ResetRadio(uint32_t mode) {
  if (mode > 1) {
    notifier_->Message(MessageLevel::kError, "Could not reset radio.");
    return Result::kInternalError;
  }
  notifier_->Message(MessageLevel::kProtocol,
                     mode == 0 ? "Resetting radio chip in execute mode." : "Resetting radio chip in download mode.");
  ResultCode result = tunnel_->SendBoot(mode == 0 ? kCorvelBootExecute : kCorvelBootDownload);
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Could not reset radio.");
    return result;
  }
  result = tunnel_->WaitForBootComplete(bootTimeoutMs_);
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Radio failed to boot.");
    return result;
  }
  if (IsFennet()) {
    result = FennetBootPrompts(mode);
    if (result != kSuccess) return result;
  }
  notifier_->Message(MessageLevel::kStep, "Finished waiting for corvel to boot.");
  return kSuccess;
}

ResultCode CorvelDriver::ResetRadioWithRetries(uint32_t mode) {
  ResultCode result = kSuccess;
  for (int attempt = 0; attempt < 3; ++attempt) {
    result = ResetRadio(mode);
    // An abort is one-way: a retry would only fail again.
    if (result == kSuccess || result == Result::kAborted) return result;
    notifier_->Message(MessageLevel::kError, "Retrying...");
    // There is no pause after the third failure, as no attempt follows.
    if (attempt < 2) GetClock().SleepMs(kResetRetryPauseMs);
  }
  return result;
}

// Sends "AT" at one rate after the other until something readable comes back, and tells the
// monitor by which prompt it was. The link stays at the rate found, so the caller can talk on
// directly. The outputs are written on success alone.
ResultCode CorvelDriver::FindBaudRate(uint32_t* baud, int32_t* monitor) {
  static const uint32_t kBraskoRates[] = {115200, 19200, 38400, 1200, 2400, 4800, 9600, 57600};
  static const uint32_t kSecondRates[] = {115200};
  // The default variant has eight candidate rates, tried three times for up to a second, about 24
  // s in the worst case; the others have one rate and need about 3 s.
  const bool second = SelectProtocolVariant() != kCorvelVariantBrasko;
  const uint32_t* rates = second ? kSecondRates : kBraskoRates;
  const uint32_t count =
      second ? sizeof(kSecondRates) / sizeof(kSecondRates[0]) : sizeof(kBraskoRates) / sizeof(kBraskoRates[0]);
  // The position is the result: index 0 is the AT answer, index 1 the Dobbet prompt. The variants
  // differ in how they acknowledge an AT command.
  const char* prompts[2] = {second ? "0\r" : "OK\r", "DOBBET>"};
  notifier_->Message(MessageLevel::kStep, "Trying to find Corvel's baud rate...");
  GetClock().SleepMs(kSettlePauseMs);
  ResultCode result = tunnel_->FlushInput();
  if (result != kSuccess) return result;
  for (uint32_t i = 0; i < count; ++i) {
    notifier_->MessageF(MessageLevel::kStep, "Trying %d bps", static_cast<int>(rates[i]));
    result = tunnel_->SendControlSignals(0, 0, rates[i]);
    if (result != kSuccess) {
      notifier_->Message(MessageLevel::kError, "Could not set the baud rate for SK.");
      return result;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
      result = SendText("AT\r\n", DataSent::kDontWait);
      if (result != kSuccess) return result;
      int32_t index = -1;
      result = tunnel_->WaitForAnyString(prompts, 2, &index, kPromptWaitMs);
      // Silence suggests a wrong rate or a slow start, so it is tried again; other failures end
      // the search.
      if (result == Result::kTimedOut) continue;
      if (result != kSuccess) return result;
      *baud = rates[i];
      *monitor = index == 0 ? kMonitorAT : kMonitorDobbet;
      notifier_->MessageF(MessageLevel::kStep, "Corvel baud rate is %d in %s mode", static_cast<int>(rates[i]),
                          index == 0 ? "AT" : "Dobbet");
      return kSuccess;
    }
  }
  notifier_->Message(MessageLevel::kStep, "Can't find Corvel's baud rate.");
  return Result::kCommunicationsError;
}

// Resets the radio into execute mode, asks for its version and scans the answer for version text.
// Version 0 together with success means that the last load failed and the radio was not asked.
ResultCode CorvelDriver::GetVersion(uint32_t* version) {
  *version = 0;
  if (!IsConnected()) return Result::kNotConnected;
  bool loaded = false;
  ResultCode result = GetLoadStatus(&loaded);
  if (result != kSuccess) return result;
  // An incomplete load may have left no application that could answer.
  if (!loaded) return kSuccess;
  result = ResetRadioWithRetries(0);
  if (result != kSuccess) return result;
  result = tunnel_->SendControlTimings(1024, 20);
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Could not control the USB data rate.");
    return result;
  }
  // The Fennet boot dialogue has already seen an "AT" answered, so no search for rate and monitor
  // is needed there.
  if (!IsFennet()) {
    uint32_t baud = 0;
    int32_t monitor = 0;
    result = FindBaudRate(&baud, &monitor);
    if (result != kSuccess) return result;
    if (monitor != kMonitorAT) {
      notifier_->Message(MessageLevel::kError, "Device is not in AT mode.");
      return Result::kInternalError;
    }
  }
  notifier_->Message(MessageLevel::kStep, "Retrieving version number from Corvel.");
  tunnel_->SetTimeout(1000);
  uint32_t word = 0;
  bool found = false;
  for (int attempt = 0; attempt < 5 && !found; ++attempt) {
    notifier_->MessageF(MessageLevel::kStep, "Try no. %d.", attempt);
    result = tunnel_->FlushInput();
    if (result != kSuccess) return result;
    result = SendText("AT+FREV?\r", DataSent::kAwait);
    if (result != kSuccess) return result;
    char bytes[81] = {};
    uint32_t n = 0;
    while (n < 80) {
      uint8_t byte = 0;
      const ResultCode got = tunnel_->GetByte(&byte);
      if (got == Result::kAborted) return got;  // one-way: the next try would fail too
      if (got != kSuccess) break;
      bytes[n++] = static_cast<char>(byte);
      // Tests the latest 9 characters after each byte, so the version is found wherever it starts
      // in the reply. With n at 12 the window is bytes 3 to 11.
      if (n >= 9) {
        char text[10];
        std::memcpy(text, bytes + n - 9, 9);
        text[9] = '\0';
        if (ParseCorvelVersion(text, &word) == 0) {
          found = true;
          break;
        }
      }
    }
    if (found) break;
    bytes[n] = '\0';
    // The radio acknowledged the command but sent nothing that parses as a version; asking again
    // is not expected to help, unlike after a lost or garbled reply.
    if (std::strstr(bytes, "OK\r") != nullptr) return Result::kInternalError;
  }
  if (!found) return Result::kCommunicationsError;
  const CorvelPlatform platform = Platform();
  // These platforms, and devices that report hardware id 0, count in an older decimal form, which
  // is converted so that callers see one format.
  if (hardwareId_ == 0 || platform == kCorvelPlatformOstrel || platform == kCorvelPlatformOstrel2Plus) {
    notifier_->Message(MessageLevel::kStep, "Converting old-style decimal HardwareID");
    word = ConvertOldDecimalVersion(word);
  }
  notifier_->Message(MessageLevel::kStep, "Got version #");
  *version = word;
  return kSuccess;
}

// Brings the radio into its Dobbet monitor. It resets first and looks which monitor answers; the
// switching commands are sent if that is the AT one. monitorMode_ then lets DobbetCommands skip
// this step.
ResultCode CorvelDriver::DobbetBegin() {
  if (!IsConnected()) return Result::kNotConnected;
  ResultCode result = ResetRadioWithRetries(0);
  if (result != kSuccess) return result;
  uint32_t baud = 0;
  int32_t monitor = 0;
  result = FindBaudRate(&baud, &monitor);
  if (result != kSuccess) return result;
  result = tunnel_->SendControlTimings(1024, 0);
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Could not control the USB data rate.");
    return result;
  }
  const int32_t variant = SelectProtocolVariant();
  if (monitor == kMonitorAT) {
    if (variant == kCorvelVariantBrasko) {
      result = SendText("AT+MTEST=CPW,14,1,188,82\r\n", DataSent::kDontWait);
      if (result != kSuccess) return result;
      if (tunnel_->WaitForString("OK\r", kPromptWaitMs) != kSuccess) return kSuccess;
    } else if (variant == kCorvelVariantDulmar) {
      // This variant needs both the text command and a control signal to change monitors.
      result = SendText("AT+WVMODE=4\r\n", DataSent::kDontWait);
      if (result != kSuccess) return result;
      result = tunnel_->SendControlSignals(kCorvelSignalDobbetMonitor, kCorvelSignalDobbetMonitor, 0);
      if (result != kSuccess) return result;
      result = tunnel_->ReadControlSignals();
      if (result != kSuccess) return result;
    } else {
      result = SendText("AT+WVMODE=4\r\n", DataSent::kDontWait);
      if (result != kSuccess) return result;
      GetClock().SleepMs(kSettlePauseMs);
      // Drops whatever the radio printed during the switch, so that it is not taken for a later
      // reply.
      result = tunnel_->FlushInput();
      if (result != kSuccess) return result;
    }
    GetClock().SleepMs(kMonitorSwitchPauseMs);
    if (variant == kCorvelVariantBrasko) {
      // The default variant is restarted after the switching command; the others get a second
      // pause of 500 ms instead.
      result = ResetRadioWithRetries(0);
      if (result != kSuccess) return result;
    } else {
      GetClock().SleepMs(kMonitorSwitchPauseMs);
    }
  }
  if (variant == kCorvelVariantDulmar) {
    // Probes again to prove that the switch took effect; this search also leaves the link at the
    // rate on which the monitor answers.
    result = FindBaudRate(&baud, &monitor);
    if (result != kSuccess) return result;
    if (monitor != kMonitorDobbet) return Result::kInternalError;
  }
  monitorMode_ = kMonitorDobbet;
  return kSuccess;
}

// Runs a list that ends with a null command, switching the radio to the Dobbet monitor first if
// needed. The first pair that fails ends the run, and the effects of earlier commands remain. A
// command may be sent up to five times when its response does not come, so it has to bear
// repetition.
ResultCode CorvelDriver::DobbetCommands(const DobbetPair* pairs) {
  if (!IsConnected()) return Result::kNotConnected;
  ResultCode result = kSuccess;
  if (monitorMode_ != kMonitorDobbet) {
    notifier_->Message(MessageLevel::kWarning, "Putting Corvel in Dobbet mode - trying at 115200");
    result = DobbetBegin();
    if (result != kSuccess) return result;
  }
  uint32_t count = 0;
  while (pairs[count].command != nullptr) ++count;
  const char* lineEnd = IsFennet() ? "\r\n" : "\r";
  notifier_->Progress(kPhaseFinishingLoad, 0, 0);
  for (uint32_t i = 0; i < count; ++i) {
    const DobbetPair& pair = pairs[i];
    // SplitDobbetScript yields null rather than empty strings, so this guards lists built
    // elsewhere. An empty text would send a bare line end, or wait for nothing.
    if (pair.command[0] == '\0') {
      notifier_->Message(MessageLevel::kError, "Zero-length command encountered.");
      return Result::kAborted;
    }
    if (pair.response != nullptr && pair.response[0] == '\0') {
      notifier_->Message(MessageLevel::kError, "Zero-length response encountered.");
      return Result::kAborted;
    }
    bool done = false;
    // One try is: empty the input, ask for a prompt, send the command, wait up to 2 s for its
    // response. Just a missing response leads to another try; a missing prompt or a send error
    // returns.
    for (int attempt = 0; attempt < 5 && !done; ++attempt) {
      result = tunnel_->FlushInput();
      if (result != kSuccess) return result;
      result = SendText(lineEnd, DataSent::kDontWait);
      if (result != kSuccess) return result;
      result = tunnel_->WaitForString("DOBBET> ", kPromptWaitMs);
      if (result != kSuccess) {
        notifier_->Message(MessageLevel::kError, "Timed out waiting for SK prompt.");
        return result;
      }
      notifier_->MessageF(MessageLevel::kProtocol, "Attempting DOBBET command: %s", pair.command);
      std::string line(pair.command);
      line += lineEnd;
      result = SendText(line.c_str(), DataSent::kDontWait);
      if (result != kSuccess) {
        notifier_->Message(MessageLevel::kError, "SendPktData() failed to send command.");
        return result;
      }
      // Without an expected response the command is sent once and counts as done; its output is
      // not examined.
      if (pair.response == nullptr) {
        result = tunnel_->FlushInput();
        if (result != kSuccess) return result;
        done = true;
        break;
      }
      result = tunnel_->WaitForString(pair.response, 2000);
      if (result == kSuccess) {
        notifier_->MessageF(MessageLevel::kStep, "Got desired response: %s", pair.response);
        done = true;
      } else if (result == Result::kTimedOut) {
        char transcript[256];
        // Shows what came instead of the response, which is the best clue to a mistyped script.
        tunnel_->GetTranscript(transcript, sizeof(transcript));
        notifier_->MessageF(MessageLevel::kError, "Unexpected response: %s", transcript);
      } else {
        notifier_->Message(MessageLevel::kError, "Failed while waiting for response...");
        return result;
      }
    }
    if (!done) {
      notifier_->Message(MessageLevel::kError, "Timed out waiting for response...");
      return Result::kTimedOut;
    }
    // Counts finished pairs: after the first of four, i + 1 is 1 of 4.
    notifier_->Progress(kPhaseFinishingLoad, ProgressPercent(i + 1, count), 0);
  }
  notifier_->Progress(kPhaseFinishingLoad, 100, 0);
  notifier_->Message(MessageLevel::kStep, "Delaying for 500 ms to flush codeplug writes.");
  GetClock().SleepMs(kCodeplugFlushMs);
  return kSuccess;
}

// Gives an upper bound for the pairs of a script plus the closing entry. "A\nOK\nB" has two line
// ends, so 1 + 2 + 1 = 4 entries are reserved, of which 2 pairs and the end mark are used.
uint32_t CountDobbetLines(const char* text) {
  uint32_t lines = 1;
  for (const char* p = text; *p != '\0'; ++p)
    if (*p == '\n') ++lines;
  return lines + 1;
}

// Cuts the text in place into commands and expected responses on alternating lines. The pairs
// point into `text`, which must be writable and outlive them. Blank lines before a command are
// skipped, but a blank line after one means "no response expected": "A\n\nB\nOK" gives A with null
// and B with "OK". A script without a command is an error.
[[nodiscard]] ResultCode SplitDobbetScript(char* text, DobbetPair* out, uint32_t capacity, uint32_t* count) {
  uint32_t n = 0;
  bool expectCommand = true;
  char* p = text;
  // Handles files with CR LF line ends, where the '\r' remains once the '\n' has been replaced.
  auto cutAtReturn = [](char* line) {
    char* carriageReturn = std::strchr(line, '\r');
    if (carriageReturn != nullptr) *carriageReturn = '\0';
  };
  while (*p != '\0') {
    char* end = std::strchr(p, '\n');
    char* next = nullptr;
    if (end != nullptr) {
      *end = '\0';
      next = end + 1;
    }
    while (*p == ' ' || *p == '\t' || *p == '\r') ++p;
    cutAtReturn(p);
    if (expectCommand) {
      if (*p != '\0') {
        // Keeps one entry free for the null pair written at the end: capacity 3 takes 2 pairs.
        if (n + 1 >= capacity) return Result::kBadParameters;
        out[n].command = p;
        out[n].response = nullptr;
        ++n;
        expectCommand = false;
      }
    } else {
      // expectCommand is false just after a command was stored, so n is at least 1 here.
      out[n - 1].response = *p != '\0' ? p : nullptr;
      expectCommand = true;
    }
    // The last line may lack a line end; a command standing there keeps its null response.
    if (next == nullptr) break;
    p = next;
  }
  if (n == 0) return Result::kInvalidDobbetScript;
  // DobbetCommands and NormalizeDobbetScript stop at this null command rather than use a count.
  out[n].command = nullptr;
  out[n].response = nullptr;
  if (count != nullptr) *count = n;
  return kSuccess;
}

// Rewrites a script as two lines for each pair, so that texts differing in indentation, trailing
// blanks, line ends or extra blank lines come out the same. Null text, and a script that cannot be
// split, give an empty string.
std::string NormalizeDobbetScript(const char* text) {
  if (text == nullptr) return std::string();
  // SplitDobbetScript overwrites line ends with NULs, so it works on a copy, closing NUL included.
  std::vector<char> copy(text, text + std::strlen(text) + 1);
  std::vector<DobbetPair> pairs(CountDobbetLines(copy.data()));
  if (SplitDobbetScript(copy.data(), pairs.data(), static_cast<uint32_t>(pairs.size()), nullptr) != kSuccess)
    return std::string();
  auto trimmed = [](const char* s) {
    std::string t = s != nullptr ? s : "";
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
    return t;
  };
  std::string out;
  for (const DobbetPair* p = pairs.data(); p->command != nullptr; ++p) {
    out += trimmed(p->command) + "\n";
    // A null response becomes an empty line, which SplitDobbetScript reads back as "no response
    // expected".
    out += trimmed(p->response) + "\n";
  }
  return out;
}

// The caller owns the driver and gets null when there is no memory for the object itself.
CorvelDriver* NewCorvel(PXK* owner, Transport* transport, Notifier* notifier) {
  return new (std::nothrow) CorvelDriver(owner, transport, notifier);
}

// Reads the script into memory, splits it and runs the pairs. The file is closed before the radio
// is touched, so a long run does not hold it open.
ResultCode CorvelDriver::RunDobbetScriptFile(const char* path) {
  // Only a regular file: a directory would report a size no buffer can
  // hold, and a FIFO or a device would never end.
  FILE* file = OpenInputFile(path);
  if (file == nullptr) {
    notifier_->Message(MessageLevel::kError, "Could not open Dobbet script file.");
    return Result::kOpenFailed;
  }
  long size = -1;
  // Seeking to the end and back shows that the stream has a valid size and is rewound; the reading
  // below does not rely on that size.
  if (std::fseek(file, 0, SEEK_END) == 0) size = std::ftell(file);
  if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) {
    std::fclose(file);
    notifier_->Message(MessageLevel::kError, "Invalid Dobbet script file.");
    return Result::kFileNotValid;
  }
  // The script is the text before the file's first NUL byte: the file is
  // read only that far, so that a file of another kind (binary data holds
  // NULs early) is refused without being read whole.
  std::vector<char> text;
  std::vector<DobbetPair> pairs;
  try {
    char chunk[4096];
    for (;;) {
      const size_t got = std::fread(chunk, 1, sizeof(chunk), file);
      const char* nul = static_cast<const char*>(std::memchr(chunk, '\0', got));
      text.insert(text.end(), static_cast<const char*>(chunk), nul != nullptr ? nul : chunk + got);
      // A short chunk is the end of the file: 5000 bytes arrive as 4096 and then 904.
      if (nul != nullptr || got < sizeof(chunk)) break;
    }
    // The splitter searches for line ends with strchr and so needs a terminated text.
    text.push_back('\0');
    pairs.resize(CountDobbetLines(text.data()));
  } catch (const std::exception&) {  // bad_alloc, or a size past what a vector can hold
    std::fclose(file);
    return Result::kOutOfMemory;
  }
  std::fclose(file);
  ResultCode result = SplitDobbetScript(text.data(), pairs.data(), static_cast<uint32_t>(pairs.size()), nullptr);
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Error parsing Dobbet strings.");
    return result;
  }
  // The pairs still point into text, so both vectors have to live until this returns.
  result = DobbetCommands(pairs.data());
  if (result != kSuccess) notifier_->Message(MessageLevel::kError, "Error running Dobbet commands.");
  return result;
}

// Changes the rate on the tunnel's side of the link and waits for the device to confirm it; the
// radio is not told. `failure` is the message shown for either step.
ResultCode CorvelDriver::SetLinkRate(uint32_t rate, const char* failure) {
  ResultCode result = tunnel_->SendControlSignals(0, 0, rate);
  if (result == kSuccess) result = tunnel_->ReadControlSignals();
  if (result != kSuccess) notifier_->Message(MessageLevel::kError, failure);
  return result;
}

// A kernel upload: the radio is reset into its bootrom, which each link
// variant contacts and feeds in its own way.
ResultCode CorvelDriver::StartGrelling(FileImage* kernel, KernelLinkRate rate) {
  const ResultCode result = EnterDownloadMode();
  if (result != kSuccess) return result;
  switch (SelectProtocolVariant()) {
    case kCorvelVariantDulmar:
      return StartGrellingSecondFamily(kernel, rate, kOtherLinkRate);
    case kCorvelVariantFennet:
      return StartGrellingSecondFamily(kernel, rate, kFennetLinkRate);
    // The default variant shares the link rate of the Dulmar one, which is chosen inside the
    // method.
    default:
      return StartGrellingBrasko(kernel, rate);
  }
}

// The first variant's bootrom must be found at 19200 bps before the upload;
// after it the kernel sends one optional byte and, at the raised rate,
// answers a sync.
ResultCode CorvelDriver::StartGrellingBrasko(FileImage* kernel, KernelLinkRate rate) {
  ResultCode result = ContactBraskoBootrom();
  if (result != kSuccess) return result;
  result = UploadKernel(kernel);
  if (result != kSuccess) return result;
  uint8_t bootByte = 0;
  // The result chooses the message and is then dropped. If no byte came, bootByte keeps its 0 and
  // is printed as 0x00.
  result = GetByteWithin(500, &bootByte);
  notifier_->Message(MessageLevel::kStep,
                     result == kSuccess ? "Got extra byte from Corvel." : "Didn't get extra byte from Corvel.");
  notifier_->MessageF(MessageLevel::kStep, "RAM image booted. Received 0x%02x on boot.", bootByte);
  // With kKeep neither the rate change nor the sync takes place, and the image counts as running
  // as soon as it was uploaded.
  if (rate == KernelLinkRate::kRaise) {
    result = RaiseLinkRate(kOtherLinkRate);
    if (result != kSuccess) return result;
    result = SyncBraskoKernel();
    if (result != kSuccess) return result;
  }
  return EnterKernel();
}

// The second and third variants' bootrom takes the upload at once; the
// kernel announces itself with one byte that must come.
ResultCode CorvelDriver::StartGrellingSecondFamily(FileImage* kernel, KernelLinkRate rate, uint32_t linkRate) {
  ResultCode result = UploadKernel(kernel);
  if (result != kSuccess) return result;
  uint8_t bootByte = 0;
  // Waits ten times as long as the default variant does, and here a missing byte fails the start.
  result = GetByteWithin(5000, &bootByte);
  if (result != kSuccess) return result;
  notifier_->MessageF(MessageLevel::kStep, "RAM image booted. Received 0x%02x on boot.", bootByte);
  if (rate == KernelLinkRate::kRaise) {
    result = RaiseLinkRate(linkRate);
    if (result != kSuccess) return result;
  }
  return EnterKernel();
}

// First step of an upload. It needs the protocol object that Connect creates when its start flag
// is set.
ResultCode CorvelDriver::EnterDownloadMode() {
  if (!IsConnected()) return Result::kNotConnected;
  if (!sbep_) return Result::kNotConnected;
  // Each upload begins a new load, so EraseDigest has to erase again and not rely on an earlier
  // one.
  digestErased_ = false;
  notifier_->Progress(kPhaseConnectingCorvelBootrom, 0, -1);
  notifier_->Message(MessageLevel::kProtocol, "Changing serial/USB data timings.");
  const ResultCode result = tunnel_->SendControlTimings(1024, 0);
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Could not control the serial/USB data rate.");
    return result;
  }
  // Mode 1 is the download mode, in which the radio waits for an image instead of starting its
  // application.
  return ResetRadioWithRetries(1);
}

ResultCode CorvelDriver::ContactBraskoBootrom() {
  notifier_->Message(MessageLevel::kProtocol, "Switching baudrate on ambrell to 19200.");
  ResultCode result = SetLinkRate(19200, kBaudRateFailure);
  if (result != kSuccess) return result;
  notifier_->Message(MessageLevel::kStep, "Trying to establish communication with bootrom.");
  result = tunnel_->FlushInput();
  if (result != kSuccess) return result;
  // "aA" until the bootrom answers 'Z', for the boot time-out in whole seconds.
  const uint32_t previous = tunnel_->GetTimeout();
  // A short wait for each byte lets the greeting be repeated about ten times a second; the
  // previous time-out is restored on every way out of the loop.
  tunnel_->SetTimeout(kBootromTimeoutMs);
  const uint64_t start = GetClock().NowMs();
  // Whole seconds are compared: 4000 ms gives 4 and the loop runs until 4 s have passed, while a
  // boot time-out below 1000 ms gives 0 and no greeting is sent.
  const uint64_t limitSeconds = bootTimeoutMs_ / 1000;
  bool answered = false;
  while ((GetClock().NowMs() - start) / 1000 < limitSeconds) {
    result = SendText("aA", DataSent::kAwait);
    if (result != kSuccess) break;
    uint8_t byte = 0;
    result = tunnel_->GetByte(&byte);
    if (result == Result::kTimedOut) {
      // No answer yet is normal, so the time-out must not remain as the result if the loop ends
      // next.
      result = kSuccess;
      continue;
    }
    if (result != kSuccess) break;
    // Any other byte is ignored and the greeting is sent again.
    if (byte == 'Z') {
      answered = true;
      break;
    }
  }
  tunnel_->SetTimeout(previous);
  if (result != kSuccess) return result;
  if (!answered) return Result::kTimedOut;
  return kSuccess;
}

// The upload every variant's bootrom takes: a header with the load address
// and length, the image in chunks and a checksum byte.
ResultCode CorvelDriver::UploadKernel(FileImage* kernel) {
  linkState_ = kLinkBootrom;
  notifier_->Progress(kPhaseConnectedBlank, 0, -1);
  notifier_->Message(MessageLevel::kStep, "Connected to bootrom, downloading RAM image.");

  MemoryRegion region;
  ResultCode result = kernel->GetRegion(0, &region);
  if (result != kSuccess) return result;
  const uint8_t* data = kernel->GetData();
  const uint32_t size = static_cast<uint32_t>(kernel->GetSize());
  if (data == nullptr || size == 0) return Result::kBadParameters;
  notifier_->Message(MessageLevel::kStep, "Transferring RAM image.");
  notifier_->Progress(kPhaseUploadingIfcKernel, 0, 0);
  if (tunnel_->GetTimeout() < 266)
    notifier_->Message(MessageLevel::kWarning, "Timeout is to short for serial data transfer rate.");
  const uint32_t start = region.GetStart();
  const uint32_t length = region.GetLength();
  // Address and length go out with the high byte first: 0x100070 and 0x3420 become 00 10 00 70 and
  // 34 20.
  const uint8_t header[12] = {0x55,
                              0x55,
                              0x55,
                              0xAA,
                              static_cast<uint8_t>(start >> 24),
                              static_cast<uint8_t>(start >> 16),
                              static_cast<uint8_t>(start >> 8),
                              static_cast<uint8_t>(start),
                              static_cast<uint8_t>(length >> 8),
                              static_cast<uint8_t>(length),
                              0x00,
                              0x00};
  result = tunnel_->SendPktData(header, sizeof(header), DataSent::kAwait);
  if (result != kSuccess) return result;
  uint8_t sum = 0;
  // The sum covers the address and length bytes, not the four leading bytes or the two zeros. For
  // 00 10 00 70 34 20 it starts the image at 0xD4.
  for (int i = 4; i < 10; ++i) sum = static_cast<uint8_t>(sum + header[i]);
  for (uint32_t sent = 0; sent < size;) {
    // The last chunk takes the rest: 0x3420 is 13344 bytes, sent as 26 chunks of 512 and one of
    // 32.
    const uint32_t chunk = size - sent < kUploadChunk ? size - sent : kUploadChunk;
    for (uint32_t i = 0; i < chunk; ++i) sum = static_cast<uint8_t>(sum + data[sent + i]);
    result = tunnel_->SendPktData(data + sent, chunk, DataSent::kAwait);
    if (result != kSuccess) return result;
    sent += chunk;
    notifier_->Progress(kPhaseUploadingIfcKernel, ProgressPercent(sent, size), static_cast<int32_t>(sent));
  }
  // The complement makes sum and check byte add up to 0xFF: a final sum of 0xD4 sends 0x2B.
  const uint8_t check = static_cast<uint8_t>(~sum);
  result = tunnel_->SendPktData(&check, 1, DataSent::kDontWait);
  if (result != kSuccess) return result;
  linkState_ = kLinkUploaded;
  notifier_->Message(MessageLevel::kStep, "RAM image uploaded.");
  return kSuccess;
}

// Borrows the tunnel's time-out for one byte and puts the old one back whether or not the byte
// came.
ResultCode CorvelDriver::GetByteWithin(uint32_t timeoutMs, uint8_t* byte) {
  const uint32_t previous = tunnel_->GetTimeout();
  tunnel_->SetTimeout(timeoutMs);
  const ResultCode result = tunnel_->GetByte(byte);
  tunnel_->SetTimeout(previous);
  return result;
}

// The kernel starts at 115200 bps; both ends then move to the link rate.
ResultCode CorvelDriver::RaiseLinkRate(uint32_t rate) {
  notifier_->Message(MessageLevel::kStep, "Setting Ambrell baud rate to 115200");
  // The order of the steps matters: the link must first meet the kernel at its present rate, since
  // the request for the new rate travels at the old one.
  ResultCode result = SetLinkRate(115200, kBaudRateFailure);
  if (result != kSuccess) return result;
  notifier_->MessageF(MessageLevel::kStep, "Updating Corvel baud rate to %d", static_cast<int>(rate));
  result = sbep_->SetBaudRate(rate);
  if (result != kSuccess) return result;
  // Gives the kernel time to switch. What arrives meanwhile was sent at a rate this side does not
  // match, so it is thrown away.
  GetClock().SleepMs(kBaudChangePauseMs);
  result = tunnel_->FlushInput();
  if (result != kSuccess) return result;
  notifier_->MessageF(MessageLevel::kStep, "Updating Ambrell baud rate to %d", static_cast<int>(rate));
  // Now this side follows; another pause and flush remove the garbage of its own change.
  result = SetLinkRate(rate, kBaudRateFailure);
  if (result != kSuccess) return result;
  GetClock().SleepMs(kBaudChangePauseMs);
  return tunnel_->FlushInput();
}

ResultCode CorvelDriver::SyncBraskoKernel() {
  ResultCode result = sbep_->SendSync();
  if (result != kSuccess) return result;
  uint32_t kind = kSbepUnknown;
  // Other message kinds that were still on their way are skipped; the loop ends with a sync answer
  // or when Receive fails.
  do {
    result = sbep_->Receive(&kind);
    if (result != kSuccess) return result;
  } while (kind != 12 && kind != kSbepSyncReply);
  return kSuccess;
}

ResultCode CorvelDriver::EnterKernel() {
  notifier_->Message(MessageLevel::kStep, "Connected to RAM image.");
  linkState_ = kLinkKernel;
  return kSuccess;
}

ResultCode CorvelDriver::GetBatteryVoltage(uint32_t* millivolts) {
  if (!IsConnected()) return Result::kNotConnected;
  ResultCode result = tunnel_->SendBatteryVoltageRequest();
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Could not retrieve voltage");
    return result;
  }
  return tunnel_->ReadBatteryVoltage(millivolts);
}

// 3000 and below and 5000 and above are invalid, 3001 to 3699 too low, 3700 to 4999 good. All bits
// set is the mark for an unknown voltage.
ResultCode CorvelDriver::ClassifyBatteryVoltage(uint32_t millivolts) {
  // Has to be tested first, or the mark would fall among the values above 4999 and be reported as
  // invalid.
  if (millivolts == 0xFFFFFFFFu) return Result::kBatteryVoltageUnknown;
  if (millivolts <= 3000 || millivolts > 4999) return Result::kBatteryVoltageInvalid;
  if (millivolts < 3700) return Result::kBatteryTooLow;
  return kSuccess;
}

// Guards an upload on the Fennet platform and passes at once on others, which are not asked for a
// voltage.
ResultCode CorvelDriver::CheckBatteryVoltage() {
  if (!IsFennet()) return kSuccess;
  uint32_t millivolts = 0;
  const ResultCode result = GetBatteryVoltage(&millivolts);
  if (result != kSuccess) return result;
  notifier_->MessageF(MessageLevel::kStep, "Voltage Level Check: %u", millivolts);
  if (millivolts == 0xFFFFFFFFu)
    notifier_->Message(MessageLevel::kStep, "Corvel Voltage unknown or no battery present");
  return ClassifyBatteryVoltage(millivolts);
}

ResultCode CorvelDriver::GetDigest(uint8_t digest[kCorvelDigestSize]) {
  if (!IsConnected()) return Result::kNotConnected;
  if (!IsFennet()) return Result::kNotSupported;
  // The first argument selects the operation: 2 reads the digest, 1 writes it and 0 erases it.
  const ResultCode result = tunnel_->SendDigestRequest(2, nullptr);
  if (result != kSuccess) return result;
  return tunnel_->ReadDigest(digest);
}

ResultCode CorvelDriver::EraseDigest() {
  if (!IsConnected()) return Result::kNotConnected;
  // Does nothing, successfully, on platforms without a digest and when it was already erased for
  // this load, so callers may call it repeatedly. EnterDownloadMode clears the flag.
  if (!IsFennet() || digestErased_) return kSuccess;
  notifier_->Message(MessageLevel::kStep, "Erasing digest.");
  ResultCode result = tunnel_->SendDigestRequest(0, nullptr);
  if (result == kSuccess) result = tunnel_->WaitForReply(kTmpDigestResponse);
  if (result != kSuccess) return result;
  // Set after the device has confirmed, so a failed erase is tried again by the next call.
  digestErased_ = true;
  notifier_->Message(MessageLevel::kStep, "Digest erased successfully.");
  return kSuccess;
}

// Success needs the device's reply, not just a sent request. Unlike EraseDigest, it reports a
// platform without a digest as an error.
ResultCode CorvelDriver::UpdateDigest(const uint8_t digest[kCorvelDigestSize]) {
  if (!IsConnected()) return Result::kNotConnected;
  if (!IsFennet()) return Result::kNotSupported;
  ResultCode result = tunnel_->SendDigestRequest(1, digest);
  if (result == kSuccess) result = tunnel_->WaitForReply(kTmpDigestResponse);
  if (result == kSuccess) notifier_->Message(MessageLevel::kStep, "Corvel digest updated");
  return result;
}

ResultCode CorvelDriver::GetTunnelVersion(uint32_t* version) {
  if (!IsConnected()) return Result::kNotConnected;
  const ResultCode result = tunnel_->SendInfoRequest();
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Could not switch corvel to execute mode");
    return result;
  }
  return tunnel_->ReadInfo(version);
}

ResultCode CorvelDriver::GetLoadStatus(bool* lastLoadSucceeded) {
  if (!IsConnected()) return Result::kNotConnected;
  // 2 asks for the stored status, which ReadLoadStatus then fetches.
  ResultCode result = tunnel_->SendSetLoadStatus(2);
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Could not query load state.");
    return result;
  }
  // Starts out as a failure, since 0 is the value that means a successful load.
  uint8_t status = 0xFF;
  result = tunnel_->ReadLoadStatus(&status);
  if (result != kSuccess) return result;
  *lastLoadSucceeded = status == 0;
  return kSuccess;
}

// Prints the sections in order and returns at the first query that fails, so the output may stop
// partway. It resets the radio while gathering versions and should not run during other radio
// work.
ResultCode CorvelDriver::PrintInfo() {
  if (!IsConnected()) return Result::kNotConnected;
  notifier_->Print("\nCorvel loader version          : %d.%d.%d.%d\n", kCorvelLoaderVersion[0], kCorvelLoaderVersion[1],
                   kCorvelLoaderVersion[2], kCorvelLoaderVersion[3]);
  ResultCode result = kSuccess;
  bool printed = false;
  // On this platform the boot into download mode has already filled both version members; if that
  // reset fails, the code version is asked for as on the others.
  if (IsFennet() && ResetRadio(1) == kSuccess) {
    notifier_->Print("Corvel Grelling version      : ");
    notifier_->Print("%s\n", grellingVersion_);
    notifier_->Print("Corvel code version            : ");
    notifier_->Print("%s\n", codeVersion_);
    printed = true;
  }
  if (!printed) {
    uint32_t version = 0;
    result = GetVersion(&version);
    if (result != kSuccess) return result;
    char text[32];
    FormatCorvelVersion(version, text, sizeof(text));
    notifier_->Print("Corvel code version            : ");
    notifier_->Print("%s (0x%08X)\n", text, version);
  }
  uint32_t tunnelVersion = 0;
  result = GetTunnelVersion(&tunnelVersion);
  if (result != kSuccess) return result;
  // One byte for each part, highest first: 0x030A000F prints as 3.10.0.15.
  notifier_->Print("Device Corvel tunnel version   : %d.%d.%d.%d\n", static_cast<int>(tunnelVersion >> 24),
                   static_cast<int>((tunnelVersion >> 16) & 0xFF), static_cast<int>((tunnelVersion >> 8) & 0xFF),
                   static_cast<int>(tunnelVersion & 0xFF));
  bool loaded = false;
  result = GetLoadStatus(&loaded);
  if (result != kSuccess) return result;
  notifier_->Print("Device Corvel last load        : ");
  notifier_->Print(loaded ? "successful\n" : "unsuccessful\n");
  uint32_t millivolts = 0;
  result = GetBatteryVoltage(&millivolts);
  if (result != kSuccess) return result;
  const int mv = static_cast<int>(millivolts);
  switch (ClassifyBatteryVoltage(millivolts)) {
    case kSuccess:
      notifier_->Print("Battery Voltage                 : (%d mV) good\n", mv);
      break;
    case Result::kBatteryTooLow:
      notifier_->Print("Battery Voltage                 : (%d mV) too low to program flash\n", mv);
      break;
    case Result::kBatteryVoltageInvalid:
      notifier_->Print("Battery Voltage                 : (%d mV) invalid\n", mv);
      break;
    default:
      notifier_->Print("Battery Voltage                 : (%d mV) unknown\n", mv);
      break;
  }
  uint8_t digest[kCorvelDigestSize];
  // A digest that cannot be read is left out without failing the call, because most of the report
  // does not depend on it.
  if (GetDigest(digest) == kSuccess) {
    char hex[2 * kCorvelDigestSize + 1];
    // Writes two digits and a NUL each time; the next pair overwrites the NUL, and the last one
    // ends the string.
    for (uint32_t i = 0; i < kCorvelDigestSize; ++i) std::snprintf(hex + 2 * i, 3, "%02X", digest[i]);
    notifier_->Print("Digest                          : %s\n", hex);
  }
  notifier_->Print("\n");
  return kSuccess;
}

// Builds the memory-test image on the stack and uploads it like any other kernel, after checking
// the battery. It returns once the image has announced itself, with the link rate unchanged.
ResultCode CorvelDriver::LoadMemTestKernel() {
  if (!IsConnected()) return Result::kNotConnected;
  if (!IsFennet()) return Result::kOSVariantUnsupported;
  ResultCode result = CheckBatteryVoltage();
  if (result != kSuccess) return result;
  const CorvelKernel& kernel = GetCorvelKernel(kCorvelKernelMemTest);
  FileImage image;
  (void)image.SetNumRegions(1);  // one region always fits
  result = image.SetSize(kMemTestSize, DataStorage::kAllocate);
  if (result != kSuccess) {
    notifier_->Message(MessageLevel::kError, "Could not set corvel memtest flash image length.");
    return result;
  }
  (void)image.SetRegion(
      0, MemoryRegion(kMemTestLoadAddress, kMemTestSize, false));  // region 0 exists after SetNumRegions(1)
  // The image has a fixed size: a longer kernel is cut to it, and a shorter one fills just its
  // beginning.
  const uint32_t copy = kernel.size < kMemTestSize ? kernel.size : kMemTestSize;
  if (copy != 0) (void)image.WriteData(0, copy, kernel.bytes);  // the range lies inside the image sized just above
  return StartGrelling(&image, KernelLinkRate::kKeep);
}

void CorvelDriver::PutTerminalChar(char c) {
  if (putChar_ != nullptr)
    putChar_(putContext_, c);
  else
    StdoutPut(nullptr, c);
}

// Loads the test image, then sends each character of `tests` as a command of its own and prints
// what comes back. Null opens the interactive terminal instead, and an empty string loads the
// image without running a test.
ResultCode CorvelDriver::MemTest(const char* tests) {
  ResultCode result = LoadMemTestKernel();
  if (result != kSuccess) return result;
  if (tests == nullptr) return RunMemTestTerminal();
  notifier_->Print("\nStarting Corvel memory tests\n");
  notifier_->Print("\nNote: Each test will take 10 seconds\n");
  for (const char* p = tests; *p != '\0'; ++p) {
    const char command[2] = {*p, '\0'};
    notifier_->Print("Command: %s\n", command);
    result = tunnel_->SendPktData(reinterpret_cast<const uint8_t*>(command), 1, DataSent::kAwait);
    if (result != kSuccess) {
      notifier_->Message(MessageLevel::kError, "SendPktData() failed to send command.");
      return result;
    }
    notifier_->Print("Response:\n");
    const uint32_t previous = tunnel_->GetTimeout();
    // The wait applies to each byte, so a response ends 10 s after its last byte, however long it
    // is.
    tunnel_->SetTimeout(10000);
    char line[257];
    uint32_t n = 0;
    uint8_t byte = 0;
    ResultCode got = kSuccess;
    while ((got = tunnel_->GetByte(&byte)) == kSuccess) {
      line[n++] = static_cast<char>(byte);
      // Flushes full lines, or 256 characters without a line end, which leaves the last element
      // for the NUL.
      if (byte == '\n' || n == 256) {
        line[n] = '\0';
        notifier_->Print("%s", line);
        n = 0;
      }
    }
    tunnel_->SetTimeout(previous);
    // Prints the rest of a response that did not end with a line end.
    line[n] = '\0';
    if (n != 0) notifier_->Print("%s", line);
    // The radio falling silent ends a test; an abort or a broken tunnel ends them all.
    if (got != Result::kTimedOut) return got;
  }
  return kSuccess;
}

// Joins keyboard and radio in one loop: pending keys are sent, then at most one byte from the
// radio is shown. Esc or the end of the input finishes it with success.
ResultCode CorvelDriver::RunMemTestTerminal() {
  // keys_ replaces the console as the source when it is set; the claim below is still made on the
  // console.
  KeySource& keys = keys_ != nullptr ? *keys_ : static_cast<KeySource&>(GetConsole());
  // The terminal's keys, Esc among them, are its own while it runs.
  const ScopedKeyClaim claim(GetConsole());
  notifier_->Print("\nStarting Corvel memory tests\n");
  notifier_->Print("Hit Esc to finish.\n");
  const uint32_t previous = tunnel_->GetTimeout();
  // With 10 ms for a byte from the radio, the loop soon returns to the keys even when the radio is
  // silent.
  tunnel_->SetTimeout(10);
  ResultCode result = kSuccess;
  for (;;) {
    uint8_t typed[64];
    uint32_t count = 0;
    bool escape = false;
    // Keys from a pipe are read as they come; their end ends the test as Esc does.
    while (count < sizeof(typed) && keys.InputWaiting()) {
      const int key = keys.ReadKey();
      if (key == kKeyEscape || key == kKeyEndOfInput) {
        escape = true;
        break;
      }
      // Special keys with codes outside one byte, and 0, are dropped, as the radio takes plain
      // bytes.
      if (key > 0 && key < 256) typed[count++] = static_cast<uint8_t>(key);
    }
    if (count != 0) {
      result = tunnel_->SendPktData(typed, count, DataSent::kDontWait);
      if (result != kSuccess) {
        notifier_->Message(MessageLevel::kError, "SendPktData() failed.");
        break;
      }
    }
    // Tested after sending, so keys typed before Esc still reach the radio.
    if (escape) break;
    uint8_t byte = 0;
    const ResultCode got = tunnel_->GetByte(&byte);
    if (got == kSuccess) {
      PutTerminalChar(static_cast<char>(byte));
    } else if (got != Result::kTimedOut) {
      // An abort or a broken tunnel ends the terminal.
      result = got;
      break;
    }
  }
  tunnel_->SetTimeout(previous);
  return result;
}

}  // namespace VTX_PXK
