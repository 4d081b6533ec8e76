// Finding the file-system module in the platform's list of installed modules.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "extension_state.h"
#include "fsregistry/fs_client.h"

namespace varno {

inline constexpr std::string_view kModuleIdentifierSuffix = ".fsmodule";

// The module's bundle identifier: the application identifier + ".fsmodule".
std::string moduleIdentifier();

// The state the list gives: the first module whose identifier is exactly the
// module identifier decides; it is ours when its standardized location lies
// inside the standardized bundle path (followed by "/"), else elsewhere with
// its location as registered.
ExtensionState extensionStateFromModules(const std::vector<fsregistry::FSModuleIdentity>& modules,
                                         const std::filesystem::path& bundleURL);

}  // namespace varno
