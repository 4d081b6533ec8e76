/*
 * Finds the application's module among the installed ones by identifier and judges its state by
 * where it lies and whether it is switched on.
 */
#include "module_registration.h"

#include "identifiers.h"
#include "url_path.h"

namespace varno {

std::string moduleIdentifier() {
  return std::string(shared::kApplicationIdentifier) + std::string(kModuleIdentifierSuffix);
}

ExtensionState extensionStateFromModules(const std::vector<fsregistry::FSModuleIdentity>& modules,
                                         const std::filesystem::path& bundleURL) {
  const std::string identifier = moduleIdentifier();
  for (const auto& module : modules) {
    if (module.bundleIdentifier != identifier) continue;
    std::string location = standardizedPath(module.url).string();
    std::string bundlePrefix = standardizedPath(bundleURL).string();
    // The slash ends the prefix at a whole path component; without it
    // "/Applications/VarnoNTFS.app2/x" would count as inside "/Applications/VarnoNTFS.app".
    if (!bundlePrefix.ends_with('/')) bundlePrefix += '/';
    if (location.starts_with(bundlePrefix)) {
      return module.isEnabled ? ExtensionState::enabled() : ExtensionState::disabled();
    }
    // The first module with the identifier decides, and later ones are not examined.
    return ExtensionState::elsewhere(module.url.string());
  }
  return ExtensionState::missing();
}

}  // namespace varno
