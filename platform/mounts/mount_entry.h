// One line of the kernel's mount table (/proc/self/mountinfo), unescaped.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mounts {

struct MountEntry {
  int mountId = 0;        // stable for the mount's life, also across a move
  int parentId = 0;
  std::string device;     // "major:minor"
  std::string root;       // the mounted directory within its file system
  std::string mountPoint;
  std::string options;    // per-mount options ("rw,nosuid,...")
  std::string fsType;     // "ext4", "fuse.varnontfs", ...
  std::string source;     // "/dev/sdb1", a FUSE host's volume UUID, ...
  std::string superOptions;

  bool operator==(const MountEntry&) const = default;

  // The mount or its file system is read-only: "ro" among the per-mount or
  // the super options.
  bool readOnly() const;
  // The type name the platform reports for the mount: a FUSE mount's subtype
  // ("fuse.varnontfs" and "fuseblk.varnontfs" give "varnontfs"), otherwise the
  // type as the kernel lists it.
  std::string typeName() const;
};

// Parses the whole table. Fields are unescaped (the kernel writes space, tab,
// newline and backslash in paths as \ooo); a line without every field is
// skipped.
std::vector<MountEntry> parseMountinfo(std::string_view text);

// The entry mounted at exactly `path`; the last one when mounts are stacked.
const MountEntry* findMountAt(const std::vector<MountEntry>& entries, std::string_view path);

}  // namespace mounts
