// DiskArbitration: a session scheduled on the main loop, disks made from a
// volume path, and unmount and mount requests whose callbacks run on the main
// loop with a dissenter when the request was refused. Requests on one device
// run one at a time, in the order they were made; different devices do not
// wait for each other.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "diskarb/da_backend.h"
#include "diskarb/da_types.h"
#include "mainloop/main_loop.h"

namespace diskarb {

class DASession;
class DADisk;

// Why a request was refused.
struct DADissenter {
  DAReturn status;
};

using DASessionRef = std::shared_ptr<DASession>;
using DADiskRef = std::shared_ptr<DADisk>;
using DADissenterRef = const DADissenter*;  // valid during the callback; null: success

using DADiskUnmountCallback = void (*)(DADiskRef disk, DADissenterRef dissenter, void* context);
using DADiskMountCallback = void (*)(DADiskRef disk, DADissenterRef dissenter, void* context);

// None without a backend (the platform refused a session).
DASessionRef DASessionCreate(std::shared_ptr<DABackend> backend);
// Callbacks are delivered on `queue`; requests of a session that has no
// queue are carried out, but their callbacks are never delivered.
void DASessionSetDispatchQueue(const DASessionRef& session, mainloop::MainLoop* queue);

// None when nothing the backend can act on is mounted at `path`.
DADiskRef DADiskCreateFromVolumePath(const DASessionRef& session, const std::string& path);
const DiskDescription& DADiskGetDescription(const DADiskRef& disk);

void DADiskUnmount(const DADiskRef& disk, uint32_t options, DADiskUnmountCallback callback, void* context);
// `path` null: the platform chooses the mount point.
void DADiskMount(const DADiskRef& disk, const char* path, uint32_t options, DADiskMountCallback callback,
                 void* context);

DAReturn DADissenterGetStatus(DADissenterRef dissenter);

// Tests: blocks until every request made so far has run and its callback
// has been posted to the queue.
void DASessionWaitIdle(const DASessionRef& session);

}  // namespace diskarb
