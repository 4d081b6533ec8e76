// What the host leaves for the platform while it serves a volume: the
// kernel lists the mount with the volume's UUID string as its source and
// "fuse.varnontfs" as its type, and the host records, for that mount, which
// device it serves, the volume's label and which process it is.
// DiskArbitration's backend of this machine finds the device of a mount
// there and mounts it again by running the host; the mount table reads the
// label there and whether the host still runs.
//
// One record per mount: copies of one volume (images made in the same
// second share a serial number, and so a UUID) mounted at once keep a
// record each.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "diskarb/host_backend.h"
#include "mounts/fuse_servers.h"
#include "mounts/mount_entry.h"

namespace fusehost {

// $VARNO_FUSE_RUNTIME, else /run/varnontfs for root, else
// $XDG_RUNTIME_DIR/varnontfs (or the temporary directory's varnontfs-UID).
inline constexpr const char* kRuntimeEnvironment = "VARNO_FUSE_RUNTIME";
std::filesystem::path runtimeDirectory();

struct MountRecord {
  std::string device;
  std::string mountPoint;
  std::string label;      // the volume's name as the module reported it
  pid_t pid = 0;          // the host serving it
  uint64_t started = 0;   // when that process started (clock ticks since boot)

  bool operator==(const MountRecord&) const = default;
};

// This process serving `device` at `mountPoint`.
MountRecord recordOfThisHost(std::string device, std::string mountPoint, std::string label);

// Written once the volume is mounted, removed when the host ends (or, after
// a host ended without removing it, when its mount is detached).
bool writeMountRecord(const std::string& uuid, const MountRecord& record);
void removeMountRecord(const std::string& uuid, const std::string& mountPoint);
std::optional<MountRecord> readMountRecord(const std::string& uuid, const std::string& mountPoint);

// The record of this mount; none for mounts of others.
std::optional<MountRecord> recordOfMount(const mounts::MountEntry& entry);
// The device a host serves at this mount; none for mounts of others.
std::optional<std::string> deviceOfMount(const mounts::MountEntry& entry);
// The recorded process still runs (the same process, not a later one that
// was given its number).
bool hostRunning(const MountRecord& record);

// The mount table's view of the hosts: the label each recorded and whether
// it still runs.
class HostRecords : public mounts::FuseServers {
 public:
  std::optional<mounts::FuseServer> serverOf(const mounts::MountEntry& entry) override;
  void forget(const mounts::MountEntry& entry) override;
};

// DiskArbitration's backend settings for mounts of the host program: mount
// runs `host {device} {mountpoint}` (which returns once mounted), unmount
// is "fusermount3 -u".
diskarb::HostBackend::Configuration diskArbitrationConfiguration(const std::string& hostProgram);

}  // namespace fusehost
