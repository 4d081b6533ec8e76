// What the host leaves for DiskArbitration while it serves a volume: the
// kernel lists the mount with the volume's UUID string as its source and
// "fuse.varnontfs" as its type, and the host records, under that UUID, which
// device it serves at which mount point. DiskArbitration's backend of this
// machine finds the device of a mount there and mounts it again by running
// the host.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "diskarb/host_backend.h"
#include "mounts/mount_entry.h"

namespace fusehost {

// $VARNO_FUSE_RUNTIME, else /run/varnontfs for root, else
// $XDG_RUNTIME_DIR/varnontfs (or the temporary directory's varnontfs-UID).
inline constexpr const char* kRuntimeEnvironment = "VARNO_FUSE_RUNTIME";
std::filesystem::path runtimeDirectory();

struct MountRecord {
  std::string device;
  std::string mountPoint;
};

// Written once the volume is mounted, removed when the host ends.
bool writeMountRecord(const std::string& uuid, const MountRecord& record);
void removeMountRecord(const std::string& uuid);
std::optional<MountRecord> readMountRecord(const std::string& uuid);

// The device a host serves at this mount; none for mounts of others.
std::optional<std::string> deviceOfMount(const mounts::MountEntry& entry);

// DiskArbitration's backend settings for mounts of the host program: mount
// runs `host {device} {mountpoint}` (which returns once mounted), unmount
// is "fusermount3 -u".
diskarb::HostBackend::Configuration diskArbitrationConfiguration(const std::string& hostProgram);

}  // namespace fusehost
