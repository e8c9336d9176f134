#pragma once
// The secondary radio processor of a simulated device and the serial bridge
// in front of it, spoken from the tunnel-message and flash-kernel rules:
// typed bridge messages and their replies, the radio's serial stream (AT
// monitor, Dobbet monitor, the boot prompts of the third platform), the
// radio bootrom with its kernel upload, the three flash kernels over a NOR
// flash (programming only clears bits) and the memory-test kernel's menu.
// What lasts (flash, digest, load flag, configuration, faults) lives in the
// device file's loader map under "corvel.*".
#include <cstdint>
#include <string>
#include <vector>

#include "sim/le_bytes.h"

namespace VTX_PXK {
namespace sim {

struct SimDeviceFile;

/// The radio platforms: variant 0 (first kernel), 1 (second), 2 (third).
struct CorvelPlatformInfo {
  const char* name;
  uint32_t hardwareId;
  int variant;
  uint32_t flashSize;
};
/// Null for a name the simulator does not know.
const CorvelPlatformInfo* FindCorvelPlatform(const std::string& name);

/// Puts a radio of `platform` into a device file (fresh erased flash, a
/// loaded application, a good battery); false for an unknown platform.
bool AddCorvelRadio(SimDeviceFile& device, const std::string& platform);
/// True when the device file has a radio.
bool HasCorvelRadio(const SimDeviceFile& device);

/// Flash of the radio in a device file, by address (0xFF where never written).
Bytes ReadCorvelFlash(const SimDeviceFile& device, uint32_t address, uint32_t length);
void WriteCorvelFlash(SimDeviceFile& device, uint32_t address, const Bytes& bytes);

/// One session of the bridge (from the tunnel's open to the end of the
/// channel). Faults are read from "corvel.fault.<name>" = remaining count
/// (-1: every time): reject_hwid, drop_reply, bad_checksum, erase_nak,
/// erase_error, write_error, verify_error, double_buffer, wrong_baud,
/// silent_monitor, boot_silent.
class SimCorvelRadio {
 public:
  /// One tunnel message from the host; returns the messages the bridge sends
  /// back, in order. `records` gets lines for the device history.
  std::vector<Bytes> OnMessage(SimDeviceFile& device, const uint8_t* message, size_t size,
                               std::vector<std::string>* records);
  /// The channel of a direct connection opened: the bridge reports the
  /// radio booted, as it does to the tunnel's open message.
  std::vector<Bytes> OnOpen(SimDeviceFile& device, std::vector<std::string>* records);
  /// True when the last message changed what the device file keeps.
  bool Changed() const { return changed_; }

 private:
  enum class Mode { kOff, kAt, kDobbet, kFennetPrompt, kBootrom, kUploadHeader, kUpload, kKernel, kMemTest };

  void Start(SimDeviceFile& device);
  void OnData(const uint8_t* bytes, size_t n);
  void OnRadioByte(uint8_t byte);
  void OnLine(const std::string& raw);
  void OnKernelFrame(const Bytes& frame);
  void OnKernelFrameFirst(const Bytes& frame);
  void OnKernelFrameSecond(const Bytes& frame);
  void OnMemTestByte(uint8_t byte);
  void Boot(uint8_t mode);
  void FinishUpload();
  /// Serial output of the radio (lost when the bridge runs at another rate).
  void Emit(const std::string& text);
  void EmitBytes(const Bytes& bytes);
  void EmitFrame(Bytes frame);
  void Reply(uint8_t type, const Bytes& payload = Bytes());
  bool Fault(const std::string& name);
  int32_t Number(const std::string& key, int32_t fallback) const;
  void SetNumber(const std::string& key, int32_t value);
  void Record(const std::string& line);
  bool Program(uint32_t address, const uint8_t* data, size_t n);
  void EraseSector(uint32_t sector);

  SimDeviceFile* device_ = nullptr;
  std::vector<std::string>* records_ = nullptr;
  std::vector<Bytes> out_;
  bool started_ = false;
  bool changed_ = false;
  const CorvelPlatformInfo* platform_ = nullptr;
  Mode mode_ = Mode::kOff;
  uint32_t bridgeBaud_ = 19200;
  uint32_t radioBaud_ = 115200;
  uint32_t signals_ = 0;
  bool dobbetOnReset_ = false;
  bool wvmodePending_ = false;
  bool executeBoot_ = false;
  std::string line_;
  Bytes input_;
  Bytes header_;
  uint32_t uploadAddress_ = 0;
  uint32_t uploadLength_ = 0;
  bool braskoSawA_ = false;
  bool buffered_ = false;
  uint32_t bufferedAddress_ = 0;
  Bytes bufferedData_;
  uint16_t lastError_ = 0;
  int memTestStep_ = 0;
  std::string memTestInput_;
};

}  // namespace sim
}  // namespace VTX_PXK
