// DiskArbitration on this machine: the volumes the FUSE host serves are the
// disks, found through the records the host leaves; an unmount runs
// "fusermount3 -u" and a mount runs the host again on the same device, which
// loads the volume afresh (and so decides its writability again).
#pragma once

#include <memory>

#include "diskarb/da_backend.h"
#include "mounts/mount_table.h"

namespace varno {

// The host program: $VARNO_FUSE_HOST, else the one built beside the
// application, else "varnontfs-fuse" on the PATH.
inline constexpr const char* kFuseHostEnvironment = "VARNO_FUSE_HOST";
// Replace the mount and unmount commands (words with {device},
// {mountpoint}, {source}).
inline constexpr const char* kMountCommandEnvironment = "VARNO_MOUNT_COMMAND";
inline constexpr const char* kUnmountCommandEnvironment = "VARNO_UNMOUNT_COMMAND";

std::shared_ptr<diskarb::DABackend> hostDiskArbitration(mounts::MountTable& table);

}  // namespace varno
