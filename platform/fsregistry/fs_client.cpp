/*
 * Keeps one JSON file per installed module and turns the directory into a list and back.
 * installedExtensions gathers the .json paths, sorts them and passes each to readEntry, which
 * checks the shape before it builds an identity; fetchInstalledExtensions hands the same result to
 * a completion. install and uninstall derive the file name from the identifier alone, so
 * installing a module twice leaves one file. No listing is cached: each call reads the disk.
 */
#include "fsregistry/fs_client.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include <nlohmann/json.hpp>

#include "foundation/files.h"

namespace fsregistry {

namespace {

namespace fs = std::filesystem;

constexpr const char* kIdentifierKey = "bundleIdentifier";
constexpr const char* kPathKey = "path";
constexpr const char* kEnabledKey = "enabled";

foundation::Error corruptEntry(const fs::path& entry) {
  return {std::string(foundation::kCocoaErrorDomain), foundation::kCoderReadCorrupt,
          "The module entry " + entry.filename().string() + " is not valid."};
}

foundation::Result<FSModuleIdentity> readEntry(const fs::path& entry) {
  auto bytes = foundation::readFile(entry);
  if (!bytes) return foundation::failure(bytes.error());
  // With exceptions turned off, malformed text gives a discarded value, which the is_object test
  // below turns away.
  auto json = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
  // is_object comes first because looking up a key in an array throws. In an object a missing key
  // is added as null and then fails its type test, so absent and mistyped keys end alike.
  if (!json.is_object() || !json[kIdentifierKey].is_string() || !json[kPathKey].is_string() ||
      !json[kEnabledKey].is_boolean()) {
    return foundation::failure(corruptEntry(entry));
  }
  return FSModuleIdentity{json[kIdentifierKey].get<std::string>(), json[kPathKey].get<std::string>(),
                          json[kEnabledKey].get<bool>()};
}

}  // namespace

FSClient::FSClient(std::filesystem::path registry) : registry_(std::move(registry)) {}

FSClient& FSClient::shared() {
  // Built on the first call and kept, so later changes to the environment variable have no effect.
  // An empty variable counts as unset.
  static FSClient client([] {
    const char* fromEnvironment = std::getenv(kRegistryEnvironment);
    return fs::path(fromEnvironment && *fromEnvironment ? fromEnvironment : kDefaultRegistry);
  }());
  return client;
}

foundation::Result<std::vector<FSModuleIdentity>> FSClient::installedExtensions() const {
  std::error_code error;
  // If the check itself fails, the code goes on to the iterator below instead of answering with an
  // empty list.
  if (!fs::exists(registry_, error) && !error) return std::vector<FSModuleIdentity>{};  // nothing installed
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(registry_, error)) {
    if (entry.path().extension() == ".json") entries.push_back(entry.path());
  }
  // A directory that cannot be opened gives an end iterator: the loop runs zero times and the
  // error surfaces here.
  if (error) return foundation::failure(foundation::Error::fileRead(error.value()));
  // Directory iteration has no set order, so the promised file-name order comes from this sort.
  std::sort(entries.begin(), entries.end());
  std::vector<FSModuleIdentity> modules;
  for (const auto& entry : entries) {
    auto module = readEntry(entry);
    if (!module) return foundation::failure(module.error());
    modules.push_back(std::move(*module));
  }
  return modules;
}

void FSClient::fetchInstalledExtensions(Completion completion) { completion(installedExtensions()); }

foundation::Status FSClient::install(const FSModuleIdentity& module) {
  if (auto made = foundation::createDirectories(registry_); !made) return made;
  nlohmann::json json = {{kIdentifierKey, module.bundleIdentifier},
                         {kPathKey, module.url.string()},
                         {kEnabledKey, module.isEnabled}};
  std::string text = json.dump();
  return foundation::writeFileAtomically(registry_ / (module.bundleIdentifier + ".json"),
                                         {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

foundation::Status FSClient::uninstall(const std::string& bundleIdentifier) {
  std::error_code error;
  // remove answers false without an error when the file is missing; that is made an error here, so
  // a second uninstall fails.
  if (!fs::remove(registry_ / (bundleIdentifier + ".json"), error) && !error) error = std::make_error_code(std::errc::no_such_file_or_directory);
  if (error) return foundation::failure(foundation::Error::fileWrite(error.value()));
  return {};
}

}  // namespace fsregistry
