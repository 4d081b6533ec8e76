// Test access to a Volume without mounting: a Volume around a hand-made
// geometry (no boot sector on disk), and an assertion on error kind and text.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "volume/core/volume.h"

namespace ntfs_core::volume {
struct VolumeAccess {
  static std::unique_ptr<Volume> make(BlockDevice& device, const boot::BootSector& boot) {
    return std::unique_ptr<Volume>(new Volume(device, boot));
  }
};
}  // namespace ntfs_core::volume

namespace ntfs_test {

// Succeeds when `r` failed with `kind` and exactly `message` ("" for kinds
// without one).
template <class T>
::testing::AssertionResult is_error(const ntfs_core::Result<T>& r, ntfs_core::ErrorKind kind,
                                    const char* message = "") {
  if (r) return ::testing::AssertionFailure() << "succeeded";
  if (r.error().is(kind, message)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << r.error().text();
}

}  // namespace ntfs_test
