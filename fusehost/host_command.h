// The host's command line:
//   varnontfs-fuse [-w|--allow-writing] [-f|--foreground] [-o OPTIONS]
//                  [--log FILE] SOURCE MOUNTPOINT
// SOURCE is an image file or a block device. "-o ro" serves it read-only;
// other -o options go to libfuse's mount as they are.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.h"

namespace fusehost {

inline constexpr std::string_view kUsage =
    "usage: varnontfs-fuse [-w|--allow-writing] [-f|--foreground] [-o OPTIONS] [--log FILE] SOURCE MOUNTPOINT\n"
    "  -w, --allow-writing  allow writing to this volume (this time), as the application would, before loading\n"
    "  -f, --foreground     stay in the foreground and log to standard error\n"
    "  -o OPTIONS           mount options (comma-separated); ro serves the volume read-only\n"
    "  --log FILE           where the host logs once it runs in the background\n";

struct HostCommand {
  std::string source;
  std::string mountPoint;
  bool allowWriting = false;
  bool foreground = false;
  bool readOnly = false;
  std::vector<std::string> mountOptions;  // without "ro"
  std::optional<std::string> logFile;
  bool help = false;
};

// The command, or the text of what is wrong with it.
tl::expected<HostCommand, std::string> parseHostCommand(const std::vector<std::string>& arguments);

}  // namespace fusehost
