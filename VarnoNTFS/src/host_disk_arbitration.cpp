/*
 * Assembles the DiskArbitration backend: it picks the host program, takes a configuration made for
 * it, and lets two environment variables replace the mount and unmount commands independently.
 */
#include "host_disk_arbitration.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "diskarb/host_backend.h"
#include "fusehost/mount_record.h"

namespace varno {

namespace {

// Splits at whitespace and knows no quoting, so "mount {device} {mountpoint}" gives three words
// and no word can hold a space. An unset or blank variable gives an empty list, which leaves the
// configured command in place.
std::vector<std::string> environmentWords(const char* name) {
  const char* value = std::getenv(name);
  std::istringstream in(value ? value : "");
  std::vector<std::string> split;
  for (std::string word; in >> word;) split.push_back(word);
  return split;
}

std::string hostProgram() {
  if (const char* set = std::getenv(kFuseHostEnvironment); set && *set) return set;
  std::error_code error;
  // With the error_code overload a failed lookup counts as not found instead of throwing.
  if (std::filesystem::exists(VARNO_BUILT_FUSE_HOST, error)) return VARNO_BUILT_FUSE_HOST;
  return "varnontfs-fuse";
}

}  // namespace

std::shared_ptr<diskarb::DABackend> hostDiskArbitration(mounts::MountTable& table) {
  auto configuration = fusehost::diskArbitrationConfiguration(hostProgram());
  if (auto words = environmentWords(kMountCommandEnvironment); !words.empty())
    configuration.mountCommand = std::move(words);
  if (auto words = environmentWords(kUnmountCommandEnvironment); !words.empty())
    configuration.unmountCommand = std::move(words);
  return std::make_shared<diskarb::HostBackend>(table, std::move(configuration));
}

}  // namespace varno
