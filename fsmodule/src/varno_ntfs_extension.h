// The extension's entry: the platform creates one and asks its file system
// to probe, load and unload block devices for the life of the process.
#pragma once

#include <memory>

#include "ntfs_file_system.h"

namespace fsmodule {

struct VarnoNTFSExtension {
  std::shared_ptr<NTFSFileSystem> fileSystem = std::make_shared<NTFSFileSystem>();
};

}  // namespace fsmodule
