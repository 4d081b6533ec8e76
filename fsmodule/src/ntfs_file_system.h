// The module's file system: probes block devices for NTFS volumes, loads
// them as NTFSVolumes (deciding writability, writing the status file and
// starting a requested repair), unloads them, and answers check and format.
#pragma once

#include <memory>
#include <string_view>

#include "fskit/unary_file_system.h"
#include "ntfs_volume.h"

namespace fsmodule {

inline constexpr std::string_view kDefaultVolumeName = "NTFS";
inline constexpr std::string_view kProbeNotUsableLog = "probe %{public}s: not usable (%{public}s)";
inline constexpr std::string_view kProbeFoundLog = "probe %{public}s: NTFS %hhu.%hhu, dirty %hhu";
inline constexpr std::string_view kLoadLog = "load %{public}s options %{public}s writable %{bool}d";
inline constexpr std::string_view kLoadRepairRunningLog =
    "load %{public}s: a repair of this volume is still running";
inline constexpr std::string_view kUnloadLog = "unload";
inline constexpr std::string_view kCheckLog = "check options %{public}s";

class NTFSFileSystem final : public fskit::UnaryFileSystem,
                             public fskit::UnaryFileSystemOperations,
                             public fskit::ManageableResourceMaintenanceOperations {
 public:
  void probeResource(std::shared_ptr<fskit::Resource> resource,
                     fskit::Reply<fskit::ProbeResult> reply) override;
  void loadResource(std::shared_ptr<fskit::Resource> resource, fskit::TaskOptions options,
                    fskit::Reply<std::shared_ptr<fskit::Volume>> reply) override;
  void unloadResource(std::shared_ptr<fskit::Resource> resource, fskit::TaskOptions options,
                      fskit::Reply<void> reply) override;
  foundation::Result<std::shared_ptr<foundation::Progress>> startCheck(
      std::shared_ptr<fskit::Task> task, fskit::TaskOptions options) override;
  foundation::Result<std::shared_ptr<foundation::Progress>> startFormat(
      std::shared_ptr<fskit::Task> task, fskit::TaskOptions options) override;

  // The bodies of probe and load, run inside their tasks.
  fskit::ProbeResult probe(const std::shared_ptr<fskit::Resource>& resource);
  foundation::Result<std::shared_ptr<NTFSVolume>> load(const std::shared_ptr<fskit::Resource>& resource,
                                                       const fskit::TaskOptions& options);
};

// The label of the volume information's name field: the bytes up to the
// first NUL (all 128 when there is none), invalid UTF-8 replaced; "NTFS"
// when empty.
std::string volumeLabel(const NtfsVolumeInfo& info);

}  // namespace fsmodule
