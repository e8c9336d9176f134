#include "platform/tool_auth.h"

#include <mutex>

#include "platform/device_manager_module.h"

namespace VTX_PXK {
namespace {

std::mutex g_factoryMutex;
ToolAuthClientFactory g_factory;

}  // namespace

ServiceResult CreateToolAuthClient(std::shared_ptr<ToolAuthClient>* client) {
  if (!client) return kServicePointer;
  client->reset();
  ToolAuthClientFactory factory;
  {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    factory = g_factory;
  }
  if (factory) return factory(client);
  return CreateFromServiceModule(ServiceObject::kToolAuthClient, client);
}

ToolAuthClientFactory SetToolAuthClientFactory(ToolAuthClientFactory factory) {
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  ToolAuthClientFactory previous = std::move(g_factory);
  g_factory = std::move(factory);
  return previous;
}

}  // namespace VTX_PXK
