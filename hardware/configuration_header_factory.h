#pragma once
#include <map>
#include <memory>
#include <string>

#include "hardware/configuration_header.h"

namespace VTX_PXK {

using ConfigurationHeaderCreator = std::unique_ptr<ConfigurationHeader> (*)();

std::unique_ptr<ConfigurationHeader> CreateOMAP4ConfigurationHeader();
std::unique_ptr<ConfigurationHeader> CreateOMAP5ConfigurationHeader();

/// Creator of a header class, for registration by type.
template <class T>
std::unique_ptr<ConfigurationHeader> CreateConfigurationHeader() {
  return std::unique_ptr<ConfigurationHeader>(new T());
}

/// Maps configuration-header kind names ("OMAP4", "OMAP5") to creators.
/// The built-in kinds are registered when the factory is first used, so
/// they cannot be lost when the library is linked statically.
class ConfigurationHeaderFactory {
 public:
  /// The one factory of the process, created on first use, never destroyed.
  static ConfigurationHeaderFactory& GetInstance();

  /// Maps a name to a creator; a second registration replaces the first.
  void RegisterCreator(const std::string& name, ConfigurationHeaderCreator creator);
  template <class T>
  void Register(const std::string& name) {
    RegisterCreator(name, &CreateConfigurationHeader<T>);
  }

  /// A new header of the named kind (exact, case-sensitive), or null.
  std::unique_ptr<ConfigurationHeader> Create(const std::string& name) const;

 private:
  ConfigurationHeaderFactory();
  std::map<std::string, ConfigurationHeaderCreator> creators_;
};

/// Registers a header kind when constructed; for kinds added outside this
/// library (the built-in kinds need none).
template <class T>
class ConfigurationHeaderRegistrar {
 public:
  explicit ConfigurationHeaderRegistrar(const std::string& name) {
    ConfigurationHeaderFactory::GetInstance().Register<T>(name);
  }
};

/// An "OMAP4" header made through the factory.
std::unique_ptr<ConfigurationHeader> CreateDefaultConfigurationHeader();

}  // namespace VTX_PXK
