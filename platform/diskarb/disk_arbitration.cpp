#include "diskarb/disk_arbitration.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace diskarb {

namespace {

// One device's requests, run in order on a thread of their own. The thread
// shares its state, so that the worker may be destroyed by the last request it
// runs (a request holds its disk, the disk its session, the session its
// workers); the thread is then left to end by itself.
class DeviceWorker {
 public:
  DeviceWorker() : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_] { run(*state); });
  }
  ~DeviceWorker() {
    {
      std::lock_guard lock(state_->mutex);
      state_->stop = true;
    }
    state_->wake.notify_all();
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void enqueue(std::function<void()> job) {
    {
      std::lock_guard lock(state_->mutex);
      state_->jobs.push_back(std::move(job));
    }
    state_->wake.notify_all();
  }

  void waitIdle() {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [&] { return state_->jobs.empty() && !state_->running; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<std::function<void()>> jobs;
    bool running = false;
    bool stop = false;
  };

  static void run(State& state) {
    std::unique_lock lock(state.mutex);
    while (true) {
      state.wake.wait(lock, [&] { return state.stop || !state.jobs.empty(); });
      if (state.jobs.empty()) return;  // stopping, with nothing left to run
      auto job = std::move(state.jobs.front());
      state.jobs.pop_front();
      state.running = true;
      lock.unlock();
      job();
      job = nullptr;  // may destroy the worker's owner; not under the lock
      lock.lock();
      state.running = false;
      state.idle.notify_all();
    }
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace

class DASession {
 public:
  explicit DASession(std::shared_ptr<DABackend> backend) : backend_(std::move(backend)) {}
  ~DASession() {
    std::map<std::string, std::unique_ptr<DeviceWorker>> workers;
    {
      std::lock_guard lock(mutex_);
      workers.swap(workers_);
    }
    workers.clear();  // each finishes its queued requests first
  }

  DABackend& backend() { return *backend_; }

  void setQueue(mainloop::MainLoop* queue) {
    std::lock_guard lock(mutex_);
    queue_ = queue;
  }

  // Runs `request` on the device's worker, then posts `deliver` with its
  // status to the session's queue.
  void submit(const std::string& device, std::function<DAReturn()> request,
              std::function<void(DAReturn)> deliver) {
    std::lock_guard lock(mutex_);
    auto& worker = workers_[device];
    if (!worker) worker = std::make_unique<DeviceWorker>();
    worker->enqueue([this, request = std::move(request), deliver = std::move(deliver)] {
      DAReturn status = request();
      mainloop::MainLoop* queue;
      {
        std::lock_guard lock(mutex_);
        queue = queue_;
      }
      if (queue) queue->post([deliver, status] { deliver(status); });
    });
  }

  void waitIdle() {
    std::vector<DeviceWorker*> workers;
    {
      std::lock_guard lock(mutex_);
      for (auto& [device, worker] : workers_) workers.push_back(worker.get());
    }
    for (auto* worker : workers) worker->waitIdle();
  }

 private:
  std::shared_ptr<DABackend> backend_;
  std::mutex mutex_;
  mainloop::MainLoop* queue_ = nullptr;
  std::map<std::string, std::unique_ptr<DeviceWorker>> workers_;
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
  DASession& session = disk->session();
  session.submit(
      disk->description().device,
      [&session, disk, operation] { return (session.backend().*operation)(disk->description()); },
      [disk, callback, context](DAReturn status) {
        if (!callback) return;
        if (status == kDAReturnSuccess) {
          callback(disk, nullptr, context);
        } else {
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
  return std::make_shared<DADisk>(session, std::move(*description));
}

const DiskDescription& DADiskGetDescription(const DADiskRef& disk) { return disk->description(); }

void DADiskUnmount(const DADiskRef& disk, uint32_t, DADiskUnmountCallback callback, void* context) {
  request(disk, &DABackend::unmount, callback, context);
}

void DADiskMount(const DADiskRef& disk, const char*, uint32_t, DADiskMountCallback callback, void* context) {
  request(disk, &DABackend::mount, callback, context);
}

DAReturn DADissenterGetStatus(DADissenterRef dissenter) { return dissenter ? dissenter->status : kDAReturnSuccess; }

void DASessionWaitIdle(const DASessionRef& session) { session->waitIdle(); }

}  // namespace diskarb
