// The programs that serve FUSE mounts, as they record themselves for the
// platform: the name of the volume each serves and whether it still runs.
// The kernel keeps the mount of a server that has ended until it is
// detached; every request on it then fails with ENOTCONN at once.
#pragma once

#include <optional>
#include <string>

#include "mounts/mount_entry.h"

namespace mounts {

struct FuseServer {
  std::optional<std::string> volumeName;  // the label of the volume it serves
  bool running = true;

  bool operator==(const FuseServer&) const = default;
};

class FuseServers {
 public:
  virtual ~FuseServers() = default;
  // The server of this mount; none when no server recorded itself for it.
  // Reads only what servers leave behind, never the mounted volume.
  virtual std::optional<FuseServer> serverOf(const MountEntry& entry) = 0;
  // The mount of a server that had ended was detached: what the server left
  // behind for it goes too.
  virtual void forget(const MountEntry& entry) = 0;
};

}  // namespace mounts
