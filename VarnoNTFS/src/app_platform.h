// The platform pieces the application's model stands on. All of them outlive
// the model; everything runs on mainLoop.
#pragma once

#include <filesystem>
#include <memory>

#include "diskarb/da_backend.h"
#include "fsregistry/fs_client.h"
#include "mainloop/main_loop.h"
#include "mounts/mount_table.h"
#include "mounts/workspace.h"

namespace varno {

struct AppPlatform {
  mainloop::MainLoop& mainLoop;
  mounts::MountTable& mountTable;  // the file manager's mounted volumes, statfs, volume names and UUIDs
  mounts::Workspace& workspace;    // mount notifications, eject, opening URLs
  fsregistry::FSClient& fsClient;  // the installed file-system modules
  // Carries out DiskArbitration's requests; none: no session can be made.
  std::shared_ptr<diskarb::DABackend> diskArbitration;
  std::filesystem::path bundleURL;  // this application's bundle
};

}  // namespace varno
