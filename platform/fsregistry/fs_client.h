// The platform's list of installed file-system modules: a directory with one
// JSON entry per module ({"bundleIdentifier": ..., "path": ..., "enabled":
// ...}), listed in file-name order. A module's installation writes its entry;
// tests shape the directory. Asking can fail: a directory that cannot be
// listed or an entry that cannot be read fails the whole answer.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "foundation/error.h"

namespace fsregistry {

// Where FSClient::shared() looks, unless the environment names another
// directory.
inline constexpr const char* kRegistryEnvironment = "VARNO_FS_MODULES";
inline constexpr const char* kDefaultRegistry = "/var/lib/varnontfs/fsmodules";

struct FSModuleIdentity {
  std::string bundleIdentifier;
  std::filesystem::path url;  // the installed module's location, as registered
  bool isEnabled = false;

  bool operator==(const FSModuleIdentity&) const = default;
};

class FSClient {
 public:
  using Completion = std::function<void(foundation::Result<std::vector<FSModuleIdentity>>)>;

  explicit FSClient(std::filesystem::path registry);
  virtual ~FSClient() = default;

  // The client of the process's registry.
  static FSClient& shared();

  // Answers with the installed modules. The completion runs once, on the
  // calling thread, before this returns; callers must not rely on that.
  virtual void fetchInstalledExtensions(Completion completion);

  // The installer's side: writes (or replaces) the module's entry, named
  // after its identifier; removes it.
  foundation::Status install(const FSModuleIdentity& module);
  foundation::Status uninstall(const std::string& bundleIdentifier);

  const std::filesystem::path& registry() const { return registry_; }
  // The registry as it is now: the platform's own read (System Settings),
  // which no application's question holds back.
  foundation::Result<std::vector<FSModuleIdentity>> installedExtensions() const;

 private:
  std::filesystem::path registry_;
};

}  // namespace fsregistry
