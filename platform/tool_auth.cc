/*
 * Creates clients through one factory slot shared by the process; replacing the factory returns
 * the previous one, so a caller can put it back.
 */
#include "platform/tool_auth.h"

#include "platform/device_manager_module.h"

namespace VTX_PXK {
namespace {

ServiceFactorySlot<ToolAuthClient> g_factory;

}  // namespace

ServiceResult CreateToolAuthClient(std::shared_ptr<ToolAuthClient>* client) {
  return g_factory.Create(ServiceObject::kToolAuthClient, client);
}

ToolAuthClientFactory SetToolAuthClientFactory(ToolAuthClientFactory factory) {
  return g_factory.Replace(std::move(factory));
}

}  // namespace VTX_PXK
