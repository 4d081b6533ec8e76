// A file system that serves one resource at a time: FSKit asks it to probe,
// load and unload resources, and to check or format them.
#pragma once

#include <memory>
#include <mutex>

#include "foundation/progress.h"
#include "fskit/container_status.h"
#include "fskit/probe_result.h"
#include "fskit/reply.h"
#include "fskit/resource.h"
#include "fskit/task.h"
#include "fskit/volume.h"

namespace fskit {

class UnaryFileSystem {
 public:
  virtual ~UnaryFileSystem() = default;

  ContainerStatus containerStatus() const {
    std::lock_guard lock(mutex_);
    return containerStatus_;
  }
  void setContainerStatus(ContainerStatus status) {
    std::lock_guard lock(mutex_);
    containerStatus_ = std::move(status);
  }

 private:
  mutable std::mutex mutex_;
  ContainerStatus containerStatus_;
};

class UnaryFileSystemOperations {
 public:
  virtual ~UnaryFileSystemOperations() = default;
  virtual void probeResource(std::shared_ptr<Resource> resource, Reply<ProbeResult> reply) = 0;
  virtual void loadResource(std::shared_ptr<Resource> resource, TaskOptions options,
                            Reply<std::shared_ptr<Volume>> reply) = 0;
  virtual void unloadResource(std::shared_ptr<Resource> resource, TaskOptions options,
                              Reply<void> reply) = 0;
};

class ManageableResourceMaintenanceOperations {
 public:
  virtual ~ManageableResourceMaintenanceOperations() = default;
  // Both answer at once: the progress of the started work, or an error.
  virtual foundation::Result<std::shared_ptr<foundation::Progress>> startCheck(
      std::shared_ptr<Task> task, TaskOptions options) = 0;
  virtual foundation::Result<std::shared_ptr<foundation::Progress>> startFormat(
      std::shared_ptr<Task> task, TaskOptions options) = 0;
};

}  // namespace fskit
