/*
 * Builds the engine and ends its sessions. The state word picks which protocol object handles an
 * exit or a seal: bootrom states go to the bootrom protocol, LoaderConnected to the loader. Abort
 * leaves that state alone; it sets the shared signal, then aborts the driver and the transport.
 */
#include "device/pxk_imp.h"

#include <cstring>
#include <new>
#include <stdexcept>

#include "core/notifier.h"
#include "device/transport.h"

namespace VTX_PXK {

// Members initialise in declaration order, so specifics_ exists before the memory map and the
// loader that take its address.
PXK_Imp::PXK_Imp(Transport* transport, Notifier* notifier, uint32_t imageType, HardwareStruct* table, uint32_t rowCount)
    : state_(Idle),
      notifier_(OrNullNotifier(notifier)),
      transport_(transport),
      specifics_(transport != nullptr ? transport->GetKind() : 0, imageType, table, rowCount),
      memoryMap_(&specifics_),
      umpPartitions_(new UMPPartitionList()),
      bootromProtocol_(transport, notifier_),
      loader_(transport, &memoryMap_, notifier_, &specifics_) {
  actionLog_.reset(new (std::nothrow) char[MAX_PXK_LAL_LENGTH]);
  if (!actionLog_) throw std::runtime_error("PXK_Imp failed to allocate MAX_PXK_LAL_LENGTH bytes for the action log.");
  std::memset(actionLog_.get(), 0, MAX_PXK_LAL_LENGTH);
  actionLogLength_ = 0;
  loader_.WatchAbort(&abort_);
}

PXK_Imp::~PXK_Imp() {
  (void)Disconnect();  // nothing is left to report a failed exit to
}

bool PXK_Imp::HasRamImages() const { return specifics_.GetImageCount() != 0; }

void PXK_Imp::Abort() {
  abort_.Set();
  notifier_->Message(MessageLevel::kWarning, "PXK_Imp::Abort() called");
  if (corvel_) corvel_->Abort();
  if (transport_ != nullptr) transport_->Abort();
}

ResultCode PXK_Imp::Disconnect() {
  ResultCode result = kSuccess;
  switch (state_) {
    case BootromConnected:
    case BootromSession:
      result = bootromProtocol_.ExitBootrom();
      break;
    case LoaderConnected:
      result = loader_.Exit();
      break;
    default:
      // States 4 and 5 send no exit and succeed; a corrupted 7 gives kInternalError.
      if (static_cast<uint32_t>(state_) > 6) result = Result::kInternalError;
      break;
  }
  // Idle even after a failed exit, so the destructor does not send it again.
  state_ = Idle;
  return result;
}

ResultCode PXK_Imp::Nuke() {
  if (transport_ != nullptr && transport_->GetKind() == kTransportKindUsb) {
    // Over USB only Idle passes; other links need BootromConnected, and BootromSession is refused.
    if (state_ != Idle) return Result::kNukeWhileConnected;
  } else if (state_ != BootromConnected) {
    return Result::kNotConnected;
  }
  const ResultCode result = bootromProtocol_.NukeDevice();
  // A failed nuke keeps the state, so Disconnect still exits an open bootrom.
  if (result == kSuccess) state_ = Idle;
  return result;
}

ResultCode PXK_Imp::FreshnessSeal() {
  // Tested before the state, so a missing feature answers kNotSupported even when Idle.
  if (!Supports(kFeatureFreshnessSeal)) return Result::kNotSupported;
  ResultCode result;
  if (state_ == BootromConnected) {
    result = bootromProtocol_.FreshnessSeal();
  } else if (state_ == LoaderConnected) {
    result = loader_.FreshnessSeal();
  } else {
    return Result::kNotConnected;
  }
  state_ = Idle;
  return result;
}

PXK* CreatePXK(Transport* transport, Notifier* notifier, uint32_t imageType, HardwareStruct* table, uint32_t rowCount) {
  return new (std::nothrow) PXK_Imp(transport, notifier, imageType, table, rowCount);
}

PXK* CreatePXK(Transport* transport, Notifier* notifier, uint32_t imageType, HardwareStruct* table, uint32_t rowCount,
               PXKRoadOperations** roadOperations) {
  // A failed allocation leaves both the return value and *roadOperations null; constructor
  // exceptions still reach the caller.
  PXK_Imp* engine = new (std::nothrow) PXK_Imp(transport, notifier, imageType, table, rowCount);
  *roadOperations = engine;
  return engine;
}

}  // namespace VTX_PXK
