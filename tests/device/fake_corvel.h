#pragma once
// A stand-in secondary-processor driver whose connect, erase, load and
// repair answer from scripts, and the factory that hands it to the engine,
// for the wipe and load retries.
#include <cstring>
#include <deque>
#include <memory>

#include "device/corvel.h"
#include "fake_transport.h"

namespace VTX_PXK {

class FakeCorvel : public Corvel {
 public:
  /// Results of the next calls; when a script runs out the call succeeds.
  std::deque<ResultCode> connectResults;
  std::deque<ResultCode> eraseResults;
  std::deque<ResultCode> loadResults;
  std::deque<ResultCode> repairResults;
  /// What GetDigest answers (32: the platform keeps none) and the digest it gives.
  ResultCode digestResult = 32;
  uint8_t digest[kCorvelDigestSize] = {};
  ResultCode batteryResult = 0;
  int connects = 0;
  int erases = 0;
  int loads = 0;
  int repairs = 0;

  void Abort() override {}
  ResultCode Connect(uint32_t tunnelTimeoutMs, int32_t bootTimeoutMs, uint32_t baud, bool startFlag) override {
    ++connects;
    lastConnect = {tunnelTimeoutMs, bootTimeoutMs, baud, startFlag};
    return Next(connectResults);
  }
  ResultCode GetDigest(uint8_t* out) override {
    std::memcpy(out, digest, kCorvelDigestSize);
    return digestResult;
  }
  ResultCode CheckBatteryVoltage() override { return batteryResult; }
  ResultCode Load(CorvelFlashFile*, CorvelLoad) override {
    ++loads;
    return Next(loadResults);
  }
  ResultCode EraseFlash() override {
    ++erases;
    return Next(eraseResults);
  }
  ResultCode RepairOverErase() override {
    ++repairs;
    return Next(repairResults);
  }
  ResultCode PrintInfo() override { return 109; }
  ResultCode EraseRegion(const MemoryRegion&, uint32_t, uint32_t) override { return 109; }
  bool LiesInFlash(const MemoryRegion&) const override { return true; }
  ResultCode WriteFlash(FileImage*, uint32_t, uint32_t) override { return 109; }
  ResultCode ReadFlash(FileImage*) override { return 109; }
  ResultCode PrintResetLog() override { return 109; }
  ResultCode RunDobbetScriptFile(const char*) override { return 109; }
  ResultCode GetLockStatus(uint16_t, bool*) override { return 109; }
  ResultCode MemTest(const char*) override { return 109; }

  struct ConnectArguments {
    uint32_t tunnelTimeoutMs = 0;
    int32_t bootTimeoutMs = 0;
    uint32_t baud = 0;
    bool startFlag = false;
  } lastConnect;

 private:
  static ResultCode Next(std::deque<ResultCode>& script) {
    if (script.empty()) return 0;
    const ResultCode r = script.front();
    script.pop_front();
    return r;
  }
};

/// Installs itself as the engine's Corvel factory for its lifetime and
/// hands out one FakeCorvel, which it keeps a pointer to.
class FakeCorvelFactory : public CorvelFactory {
 public:
  FakeCorvelFactory() : previous_(GetCorvelFactory()) { SetCorvelFactory(this); }
  ~FakeCorvelFactory() override { SetCorvelFactory(previous_); }
  FakeCorvelFactory(const FakeCorvelFactory&) = delete;
  FakeCorvelFactory& operator=(const FakeCorvelFactory&) = delete;

  std::unique_ptr<Transport> NewCorvelTransport(Transport*, Notifier*) override {
    return std::unique_ptr<Transport>(new FakeTransport);
  }
  std::unique_ptr<Corvel> NewCorvel(PXK*, Transport*, Notifier*) override {
    std::unique_ptr<FakeCorvel> made(new FakeCorvel(script));
    made->connects = 0;
    made->erases = 0;
    made->loads = 0;
    made->repairs = 0;
    last = made.get();
    return made;
  }
  std::unique_ptr<CorvelFlashFile> NewCorvelFlashFile() override { return nullptr; }

  /// The scripts every driver made starts with.
  FakeCorvel script;
  /// The driver made last (owned by the engine).
  FakeCorvel* last = nullptr;

 private:
  CorvelFactory* previous_;
};

}  // namespace VTX_PXK
