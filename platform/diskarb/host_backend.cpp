/*
 * Turns disk requests into commands: a path found in the mount table gives a description, its
 * values fill the placeholders of the configured command, and the exit code and error output
 * become a status. The constructor sets deviceOf when the configuration leaves it unset, so
 * lookups call it without a test.
 */
#include "diskarb/host_backend.h"

#include "process/run_command.h"

namespace diskarb {

std::string expandPlaceholders(const std::string& word, const DiskDescription& disk) {
  // One scan, so that a value holding a placeholder's text stays as it is.
  std::string out;
  for (size_t at = 0; at < word.size();) {
    bool replaced = false;
    for (auto [placeholder, value] : {std::pair<std::string_view, const std::string*>{"{device}", &disk.device},
                                      {"{mountpoint}", &disk.mountPoint},
                                      {"{source}", &disk.source}}) {
      // Near the end of the word compare() takes only what is left, so a cut-off placeholder such
      // as "{dev" doesn't match and is copied as text.
      if (word.compare(at, placeholder.size(), placeholder) == 0) {
        out += *value;
        at += placeholder.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(word[at++]);
  }
  return out;
}

HostBackend::HostBackend(mounts::MountTable& table, Configuration configuration)
    : table_(table), configuration_(std::move(configuration)) {
  if (!configuration_.deviceOf) {
    configuration_.deviceOf = [](const mounts::MountEntry& entry) -> std::optional<std::string> {
      if (entry.source.starts_with('/')) return entry.source;
      return std::nullopt;
    };
  }
}

std::optional<DiskDescription> HostBackend::diskForVolumePath(const std::string& path) {
  auto entries = table_.entries();
  const mounts::MountEntry* entry = mounts::findMountAt(entries, path);
  if (!entry) return std::nullopt;
  auto device = configuration_.deviceOf(*entry);
  // With the default deviceOf, a source that is no absolute path, such as a bare UUID, ends here.
  if (!device) return std::nullopt;
  return DiskDescription{*device, entry->mountPoint, entry->source, entry->fsType};
}

DAReturn HostBackend::run(const std::vector<std::string>& command, const DiskDescription& disk) {
  if (command.empty()) return kDAReturnError;
  std::vector<std::string> argv;
  for (const auto& word : command) argv.push_back(expandPlaceholders(word, disk));
  auto result = process::runCommand(argv);
  if (!result) return kDAReturnError;
  if (result->exitCode == 0) return kDAReturnSuccess;
  // Only the tool's words tell a busy volume from other failures; "Device or resource busy"
  // matches, in lower case only.
  return result->errorOutput.find("busy") != std::string::npos ? kDAReturnBusy : kDAReturnError;
}

DAReturn HostBackend::unmount(const DiskDescription& disk) { return run(configuration_.unmountCommand, disk); }

DAReturn HostBackend::mount(const DiskDescription& disk) { return run(configuration_.mountCommand, disk); }

}  // namespace diskarb
