/*
 * Recognises NTFS on block devices and turns a usable one into a volume object. Probing and
 * loading both open an engine and read the volume information through it; probing lets that engine
 * go at once, while loading hands it on to the volume. Loading settles whether the volume is
 * writable, records the outcome in the shared status and only then starts a repair, so the order
 * of those steps matters. The callback methods for probe, load and unload run as tasks through
 * runRequest; check completes at once and format is refused.
 */
#include "ntfs_file_system.h"

#include <cerrno>

#include "background_repair.h"
#include "engine_error.h"
#include "foundation/date.h"
#include "fskit/errors.h"
#include "module_logger.h"
#include "request_task.h"
#include "shared_store.h"
#include "utf8.h"
#include "volume_uuid.h"
#include "write_policy.h"

namespace fsmodule {

namespace {

using foundation::failure;

// The engine fills a zeroed struct. Any code other than 0 becomes an error, and the struct is then
// not handed out.
foundation::Result<NtfsVolumeInfo> volumeInformation(Engine& engine) {
  NtfsVolumeInfo info{};
  if (const int32_t code = ntfs_volume_info(engine.handle(), &info); code != 0)
    return failure(engineError(code));
  return info;
}

}  // namespace

std::string volumeLabel(const NtfsVolumeInfo& info) {
  // The explicit size keeps the read inside the field: a name that fills it has no NUL to stop at.
  std::string label = decodeUtf8UpToNul(std::string_view(info.name, sizeof info.name));
  return label.empty() ? std::string(kDefaultVolumeName) : label;
}

// No failure leaves this method as an error. A resource that is no block device, an engine that
// does not open and unreadable volume information all come back as notRecognized; the last two are
// logged first.
fskit::ProbeResult NTFSFileSystem::probe(const std::shared_ptr<fskit::Resource>& resource) {
  auto device = std::dynamic_pointer_cast<fskit::BlockDeviceResource>(resource);
  if (!device) return fskit::ProbeResult::notRecognized();
  const std::string name = device->bsdName();
  // The lambda limits the engine's life to this expression, so only the copied information
  // outlives it and no handle is open when the result is built.
  foundation::Result<NtfsVolumeInfo> info = [&]() -> foundation::Result<NtfsVolumeInfo> {
    auto engine = Engine::open(device);
    if (!engine) return failure(engine.error());
    return volumeInformation(**engine);
    // The temporary engine closes its handle here.
  }();
  if (!info) {
    moduleLogger().info(kProbeNotUsableLog, name, info.error().localizedDescription());
    return fskit::ProbeResult::notRecognized();
  }
  moduleLogger().info(kProbeFoundLog, name, info->major_version, info->minor_version, info->dirty);
  // The identifier comes from the serial by the same function load uses, so a probe and a later
  // load name the same volume.
  return fskit::ProbeResult::usable(volumeLabel(*info),
                                    fskit::ContainerIdentifier{shared::volumeUUID(info->serial)});
}

foundation::Result<std::shared_ptr<NTFSVolume>> NTFSFileSystem::load(
    const std::shared_ptr<fskit::Resource>& resource, const fskit::TaskOptions& options) {
  auto device = std::dynamic_pointer_cast<fskit::BlockDeviceResource>(resource);
  if (!device) return failure(fskit::errorForPOSIXError(EINVAL));
  const std::string name = device->bsdName();
  auto engine = Engine::open(device);
  if (!engine) return failure(engine.error());
  auto info = volumeInformation(**engine);
  if (!info) return failure(info.error());
  // This one UUID keys the running repairs, the write decision, the shared status and the volume's
  // identifier.
  const foundation::UUID uuid = shared::volumeUUID(info->serial);

  // A repair of this volume still holds its own handle and writes through it:
  // a second handle must not start writing beside it.
  if (RunningRepairs::shared().isRunning(uuid)) {
    moduleLogger().error(kLoadRepairRunningLog, name);
    return failure(fskit::errorForPOSIXError(EBUSY));
  }

  const WriteDecision decision = decideWritability(*device, **engine, uuid);
  const std::string label = volumeLabel(*info);
  // A decision without a reason means writable; a reason says why the volume is read-only.
  const bool writable = !decision.reason.has_value();
  shared::VolumeStatus status{label, writable, decision.reason, decision.detail, std::nullopt,
                              foundation::Date::now()};
  bool repair = false;
  // shouldRepair is asked last, and only for a volume that needs repair on a device that can be
  // written.
  if (decision.reason == shared::ReadOnlyReason::needsRepair && device->isWritable() &&
      shouldRepair(**engine, uuid)) {
    status.repair = shared::RepairProgress::running;
    repair = true;
  }
  // Written before the repair starts, so that it cannot land on top of anything recorded once the
  // repair is under way.
  shared::writeStatus(status, uuid);
  if (repair) startBackgroundRepair(status, *engine, uuid, name);
  moduleLogger().info(kLoadLog, name, options.description(), writable);
  setContainerStatus(fskit::ContainerStatus::ready());
  auto volume = std::make_shared<NTFSVolume>(*engine, *info, writable, fskit::VolumeIdentifier{uuid},
                                             fskit::FileName(label));
  // Files a mount that ended (or crashed) left open lose their orphan names.
  volume->removeOrphans();
  return volume;
}

void NTFSFileSystem::probeResource(std::shared_ptr<fskit::Resource> resource,
                                   fskit::Reply<fskit::ProbeResult> reply) {
  // probe returns a plain ProbeResult, so the Result made from it never holds a failure.
  runRequest(std::move(reply), [this, resource = std::move(resource)]()
                                   -> foundation::Result<fskit::ProbeResult> { return probe(resource); });
}

void NTFSFileSystem::loadResource(std::shared_ptr<fskit::Resource> resource,
                                  fskit::TaskOptions options,
                                  fskit::Reply<std::shared_ptr<fskit::Volume>> reply) {
  runRequest(std::move(reply), [this, resource = std::move(resource), options = std::move(options)]()
                                   -> foundation::Result<std::shared_ptr<fskit::Volume>> {
    auto volume = load(resource, options);
    if (!volume) return failure(volume.error());
    // The two Result types differ, so the volume is taken out and wrapped again as its base class.
    return std::shared_ptr<fskit::Volume>(std::move(*volume));
  });
}

// Closes nothing: this class keeps no engine, since load passed it to the volume.
void NTFSFileSystem::unloadResource(std::shared_ptr<fskit::Resource>, fskit::TaskOptions,
                                    fskit::Reply<void> reply) {
  runRequest(std::move(reply), []() -> foundation::Status {
    moduleLogger().info(kUnloadLog);
    return {};
  });
}

// The task, if there is one, completes without error before the caller receives the progress,
// which already stands at 1 of 1.
foundation::Result<std::shared_ptr<foundation::Progress>> NTFSFileSystem::startCheck(
    std::shared_ptr<fskit::Task> task, fskit::TaskOptions options) {
  moduleLogger().info(kCheckLog, options.description());
  auto progress = std::make_shared<foundation::Progress>();
  progress->totalUnitCount = 1;
  progress->completedUnitCount = 1;
  if (task) task->didComplete(std::nullopt);
  return progress;
}

foundation::Result<std::shared_ptr<foundation::Progress>> NTFSFileSystem::startFormat(
    std::shared_ptr<fskit::Task>, fskit::TaskOptions) {
  return failure(fskit::errorForPOSIXError(ENOTSUP));
}

}  // namespace fsmodule
