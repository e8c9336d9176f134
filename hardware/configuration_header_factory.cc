#include "hardware/configuration_header_factory.h"

#include "hardware/omap_configuration_header.h"

namespace VTX_PXK {

std::unique_ptr<ConfigurationHeader> CreateOMAP4ConfigurationHeader() {
  return CreateConfigurationHeader<OMAP4ConfigurationHeader>();
}

std::unique_ptr<ConfigurationHeader> CreateOMAP5ConfigurationHeader() {
  return CreateConfigurationHeader<OMAP5ConfigurationHeader>();
}

ConfigurationHeaderFactory::ConfigurationHeaderFactory() {
  // The built-in kinds are registered here rather than by static registrar
  // objects, which a static library's link would drop as unreferenced.
  RegisterCreator("OMAP4", &CreateOMAP4ConfigurationHeader);
  RegisterCreator("OMAP5", &CreateOMAP5ConfigurationHeader);
}

ConfigurationHeaderFactory& ConfigurationHeaderFactory::GetInstance() {
  static ConfigurationHeaderFactory* instance = new ConfigurationHeaderFactory();
  return *instance;
}

void ConfigurationHeaderFactory::RegisterCreator(const std::string& name, ConfigurationHeaderCreator creator) {
  creators_[name] = creator;
}

std::unique_ptr<ConfigurationHeader> ConfigurationHeaderFactory::Create(const std::string& name) const {
  auto it = creators_.find(name);
  if (it == creators_.end() || it->second == nullptr) return nullptr;
  return it->second();
}

std::unique_ptr<ConfigurationHeader> CreateDefaultConfigurationHeader() {
  return ConfigurationHeaderFactory::GetInstance().Create("OMAP4");
}

}  // namespace VTX_PXK
