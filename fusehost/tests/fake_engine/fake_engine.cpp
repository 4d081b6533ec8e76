// The host for tests of its own requests: the engine's namespace, contents
// and named streams are the module tests' in-memory namespace, and writing
// is allowed, so the host's changing requests can be exercised through real
// mounts whatever the engine's write road can do yet. Nothing reaches the
// image but the reading of its volume information.
#include <memory>

#include "engine_seam.h"
#include "fake_namespace.h"

extern "C" void varno_fuse_prepare_engine() {
  for (auto f : {"ntfs_enable_writes", "ntfs_enable_journal", "ntfs_mark_clean", "ntfs_commit", "ntfs_sync",
                 "ntfs_set_times"})
    seam::answer(f, {0, ""});
  seam::useNamespace(std::make_shared<seam::FakeNamespace>());
}
