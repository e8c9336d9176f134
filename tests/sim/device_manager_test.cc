/*
 * Checks how a process obtains its DeviceManager and ToolAuthClient: from the service named by
 * PXK_SIM_DEVICES, or from a factory installed for a scope. The variable is process-wide, so each
 * factory test sets it through a guard that restores it. The outcomes covered are no service, a
 * handed-in service, a loaded one shared between calls, and a failed load. One last test covers
 * the text form of property values.
 */
#include "platform/device_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/tool_auth.h"
#include "sim_test_support.h"

namespace VTX_PXK {
namespace {

using namespace simtest;

/// Sets PXK_SIM_DEVICES for one test and restores it afterwards.
class ScopedDevicesVariable {
 public:
  // A null value unsets the variable, while an empty string leaves it set but empty; the two are
  // distinct states and both are tested.
  explicit ScopedDevicesVariable(const char* value) {
    const char* old = getenv("PXK_SIM_DEVICES");
    had_ = old != nullptr;
    // The text is copied because the pointer from getenv may become invalid once setenv changes
    // the variable.
    if (had_) old_ = old;
    if (value)
      setenv("PXK_SIM_DEVICES", value, 1);
    else
      unsetenv("PXK_SIM_DEVICES");
  }
  ~ScopedDevicesVariable() {
    if (had_)
      setenv("PXK_SIM_DEVICES", old_.c_str(), 1);
    else
      unsetenv("PXK_SIM_DEVICES");
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(DeviceManagerFactory, NoServiceWithoutSimulatedDevices) {
  // The cast gives both list elements the type const char*; a bare nullptr beside "" would not let
  // the loop deduce one element type.
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    ScopedDevicesVariable env(value);
    std::shared_ptr<DeviceManager> manager;
    EXPECT_EQ(kServiceClassNotRegistered, CreateDeviceManagerService(&manager));
    EXPECT_FALSE(manager);
    std::shared_ptr<ToolAuthClient> client;
    EXPECT_EQ(kServiceClassNotRegistered, CreateToolAuthClient(&client));
    EXPECT_FALSE(client);
  }
  // A missing output pointer is reported by its own code, whatever the variable holds after the
  // loop.
  EXPECT_EQ(kServicePointer, CreateDeviceManagerService(nullptr));
}

TEST(DeviceManagerFactory, TestsCanHandInTheirOwnService) {
  // With the variable unset the default lookup finds nothing, so a success below can only come
  // from the factories installed in the inner block.
  ScopedDevicesVariable env(nullptr);
  TempDir dir;
  std::string path = dir.File("d.pxksim");
  WriteProfileDevice(path, "nor");
  std::shared_ptr<sim::SimService> service;
  std::string error;
  ASSERT_EQ(kServiceOk, sim::SimService::Create({path}, &service, &error)) << error;
  {
    // The lambda refers to the local service, which is declared outside this block and so outlives
    // the factory.
    ScopedDeviceManagerFactory factory([&](std::shared_ptr<DeviceManager>* out) {
      *out = service;
      return kServiceOk;
    });
    ScopedToolAuthClientFactory auth([&](std::shared_ptr<ToolAuthClient>* out) {
      *out = service->CreateToolAuthClient();
      return kServiceOk;
    });
    std::shared_ptr<DeviceManager> manager;
    ASSERT_EQ(kServiceOk, CreateDeviceManagerService(&manager));
    EXPECT_EQ(service.get(), manager.get());
    std::shared_ptr<ToolAuthClient> client;
    ASSERT_EQ(kServiceOk, CreateToolAuthClient(&client));
    EXPECT_TRUE(client);
  }
  std::shared_ptr<DeviceManager> manager;
  EXPECT_EQ(kServiceClassNotRegistered, CreateDeviceManagerService(&manager)) << "default restored";
}

TEST(DeviceManagerFactory, LoadsTheServiceModuleBesideTheExecutable) {
  TempDir dir;
  std::string path = dir.File("d.pxksim");
  WriteProfileDevice(path, "emmc");
  ScopedDevicesVariable env(path.c_str());
  std::shared_ptr<DeviceManager> manager;
  ASSERT_EQ(kServiceOk, CreateDeviceManagerService(&manager));
  ASSERT_TRUE(manager);
  std::shared_ptr<DeviceManager> second;
  ASSERT_EQ(kServiceOk, CreateDeviceManagerService(&second));
  EXPECT_EQ(manager.get(), second.get()) << "one service per process";
  second.reset();

  std::shared_ptr<Device> device = FirstDevice(*manager);
  ASSERT_TRUE(device);
  std::vector<DeviceProperty> props;
  ASSERT_EQ(kServiceOk, device->Properties(&props));
  EXPECT_EQ(L"GUID", props[0].name);
  RecordingChannelSink sink;
  std::shared_ptr<Channel> channel;
  ASSERT_EQ(kServiceOk, device->OpenChannel(kChannelNames[0], &sink, &channel));
  Bytes reply;
  // The exchange shows that the loaded service really answers on a channel, beyond merely being
  // created.
  ASSERT_TRUE(Exchange(*channel, sink, BootromRequest(7, 0xF00D), &reply));
  BootromReply r = ParseBootromReply(reply);
  EXPECT_TRUE(r.sound);
  EXPECT_EQ(2048u, r.response);
  EXPECT_TRUE(sink.offThread);

  std::shared_ptr<ToolAuthClient> client;
  EXPECT_EQ(kServiceOk, CreateToolAuthClient(&client));
  EXPECT_TRUE(client);
  channel.reset();
  device.reset();
  manager.reset();
}

TEST(DeviceManagerFactory, ABrokenDeviceFileMeansNoService) {
  TempDir dir;
  std::string path = dir.File("missing.pxksim");
  // The variable is set, so this is not the case of having no devices: loading is tried and fails
  // on the absent file. Any failure code will do, as long as no manager is handed out.
  ScopedDevicesVariable env(path.c_str());
  std::shared_ptr<DeviceManager> manager;
  EXPECT_TRUE(ServiceFailed(CreateDeviceManagerService(&manager)));
  EXPECT_FALSE(manager);
}

TEST(PropertyValue, ConvertsToText) {
  EXPECT_EQ(L"-5", PropertyValue::Integer(-5).ToText());
  EXPECT_EQ(L"9", PropertyValue::Integer(9).ToText());
  EXPECT_EQ(L"abc", PropertyValue::Text(L"abc").ToText());
  // A value that was never given a type converts to empty text.
  EXPECT_EQ(L"", PropertyValue().ToText());
}

}  // namespace
}  // namespace VTX_PXK
