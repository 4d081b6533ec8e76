/*
 * Runs unmount and mount requests away from the caller and delivers each result as a callback on
 * the session's main loop. A request goes through request() to DASession::submit(), which puts it
 * on the serial queue of the disk's device; there the backend is called and the callback is then
 * posted. The session's mutex guards the main loop pointer and the map of queues, and is not held
 * while the backend blocks. Each disk holds a reference to its session.
 */
#include "diskarb/disk_arbitration.h"

#include <functional>
#include <map>
#include <mutex>

#include "dispatch/queue.h"

namespace diskarb {

class DASession {
 public:
  explicit DASession(std::shared_ptr<DABackend> backend) : backend_(std::move(backend)) {}
  DABackend& backend() { return *backend_; }

  void setQueue(mainloop::MainLoop* queue) {
    std::lock_guard lock(mutex_);
    queue_ = queue;
  }

  // Runs `request` on the device's serial queue, then posts `deliver` with
  // its status to the session's queue.
  void submit(const std::string& device, std::function<DAReturn()> request,
              std::function<void(DAReturn)> deliver) {
    std::lock_guard lock(mutex_);
    auto found = devices_.find(device);
    if (found == devices_.end()) found = devices_.emplace(device, dispatch::Queue("diskarb " + device)).first;
    found->second.async([this, request = std::move(request), deliver = std::move(deliver)] {
      DAReturn status = request();
      mainloop::MainLoop* queue;
      {
        // Read only after the request has run, so a queue set in the meantime is the one that gets
        // the callback.
        std::lock_guard lock(mutex_);
        queue = queue_;
      }
      if (queue) queue->post([deliver, status] { deliver(status); });
    });
  }

  void waitIdle() {
    // The queues are copied and drained without the mutex: each job takes it after its request, so
    // draining under it would deadlock.
    std::vector<dispatch::Queue> queues;
    {
      std::lock_guard lock(mutex_);
      for (auto& [device, queue] : devices_) queues.push_back(queue);
    }
    for (auto& queue : queues) queue.drain();
  }

 private:
  std::shared_ptr<DABackend> backend_;
  std::mutex mutex_;
  mainloop::MainLoop* queue_ = nullptr;
  std::map<std::string, dispatch::Queue> devices_;  // one serial queue per device
};

class DADisk {
 public:
  DADisk(DASessionRef session, DiskDescription description)
      : session_(std::move(session)), description_(std::move(description)) {}

  DASession& session() { return *session_; }
  const DiskDescription& description() const { return description_; }

 private:
  DASessionRef session_;
  DiskDescription description_;
};

namespace {

using Callback = void (*)(DADiskRef, DADissenterRef, void*);

// Runs the request and calls back on the queue with a dissenter unless it
// succeeded.
void request(const DADiskRef& disk, DAReturn (DABackend::*operation)(const DiskDescription&), Callback callback,
             void* context) {
  // A plain reference is enough because both closures below hold the disk, and the disk holds the
  // session; the same keeps `this` valid in submit()'s job.
  DASession& session = disk->session();
  session.submit(
      disk->description().device,
      [&session, disk, operation] { return (session.backend().*operation)(disk->description()); },
      [disk, callback, context](DAReturn status) {
        if (!callback) return;
        if (status == kDAReturnSuccess) {
          callback(disk, nullptr, context);
        } else {
          // Lives on the stack for this call only, so a callback that needs the status later must
          // copy it.
          DADissenter dissenter{status};
          callback(disk, &dissenter, context);
        }
      });
}

}  // namespace

DASessionRef DASessionCreate(std::shared_ptr<DABackend> backend) {
  if (!backend) return nullptr;
  return std::make_shared<DASession>(std::move(backend));
}

void DASessionSetDispatchQueue(const DASessionRef& session, mainloop::MainLoop* queue) { session->setQueue(queue); }

DADiskRef DADiskCreateFromVolumePath(const DASessionRef& session, const std::string& path) {
  if (!session) return nullptr;
  auto description = session->backend().diskForVolumePath(path);
  if (!description) return nullptr;
  // The description is a snapshot. A disk that has been unmounted still carries it, so the same
  // object can be passed to DADiskMount.
  return std::make_shared<DADisk>(session, std::move(*description));
}

const DiskDescription& DADiskGetDescription(const DADiskRef& disk) { return disk->description(); }

void DADiskUnmount(const DADiskRef& disk, uint32_t, DADiskUnmountCallback callback, void* context) {
  request(disk, &DABackend::unmount, callback, context);
}

void DADiskMount(const DADiskRef& disk, const char*, uint32_t, DADiskMountCallback callback, void* context) {
  request(disk, &DABackend::mount, callback, context);
}

// Null stands for success, matching what request() passes to the callback.
DAReturn DADissenterGetStatus(DADissenterRef dissenter) { return dissenter ? dissenter->status : kDAReturnSuccess; }

void DASessionWaitIdle(const DASessionRef& session) { session->waitIdle(); }

}  // namespace diskarb
