// Requests to a loaded volume from tests: loading a fixture copy (writable
// ones with scripted consent), waiting for replies, walking paths, and the
// fake namespace the changing requests run against until the engine's own
// changing functions are built.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine_seam.h"
#include "fake_namespace.h"
#include "fskit/errors.h"
#include "module_fixture.h"
#include "ntfs_file_system.h"

namespace module_test {

template <class T, class Call>
typename fskit::Reply<T>::Result await(Call call) {
  Awaited<T> awaited;
  call(awaited.reply());
  return awaited.get();
}

// The POSIX number of a failed reply, 0 for a success.
template <class R>
int errnoOf(const R& result) {
  return result ? 0 : fskit::posixErrorCode(result.error());
}

class VolumeRequests : public ::testing::Test {
 protected:
  void SetUp() override { seam::reset(); }
  void TearDown() override {
    seam::useNamespace(nullptr);
    seam::reset();
  }

  // Loads a copy of the fixture; a writable one gets scripted consent.
  std::shared_ptr<fsmodule::NTFSVolume> mount(std::string_view fixture, bool writable);
  // A writable volume whose namespace is the fake one.
  std::shared_ptr<fsmodule::NTFSVolume> mountFake(bool writable = true);

  fskit::ItemPointer root(fsmodule::NTFSVolume& v);
  // The item at a '/'-separated path from the root ("." is the root).
  foundation::Result<fskit::ItemPointer> walk(fsmodule::NTFSVolume& v, const std::string& path);
  // The directory's verifier: a change in it moves the verifier on.
  static fskit::DirectoryVerifier verifierOf(const fskit::ItemPointer& directory);
  // Enumerates the directory once from the start, so it holds a snapshot:
  // the names listed, without "." and "..".
  std::vector<std::string> enumerate(fsmodule::NTFSVolume& v, const fskit::ItemPointer& directory);

  TemporaryContainer container;
  std::optional<VolumeCopy> copy;
  std::shared_ptr<seam::FakeNamespace> fake;
};

}  // namespace module_test
