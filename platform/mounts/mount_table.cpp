/*
 * Builds the shared queries on top of what a concrete table supplies through entries() and
 * readVolumeValues().
 */
#include "mounts/mount_table.h"

#include <algorithm>
#include <cstring>

#include "foundation/uuid.h"

namespace mounts {

std::vector<std::string> MountTable::mountedVolumePaths() {
  std::vector<std::string> paths;
  for (auto& entry : entries()) paths.push_back(std::move(entry.mountPoint));
  return paths;
}

foundation::Result<VolumeValues> MountTable::volumeValues(const std::string& path) {
  auto values = readVolumeValues(path);
  if (values && values->uuidString) {
    // A string that does not parse as a UUID is passed on unchanged.
    if (auto uuid = foundation::UUID::fromString(*values->uuidString)) values->uuidString = uuid->uuidString();
  }
  return values;
}

void setTypeName(Statfs& out, const std::string& name) {
  std::memset(out.f_fstypename, 0, sizeof out.f_fstypename);
  // A name of 16 bytes or more fills the field and leaves no terminating NUL.
  std::memcpy(out.f_fstypename, name.data(), std::min(name.size(), sizeof out.f_fstypename));
}

}  // namespace mounts
