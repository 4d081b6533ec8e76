/*
 * Drives a volume's reply-based requests as plain calls that wait for their result. A mount loads
 * a temporary copy of a real image; mountFake then switches the seam to an in-memory namespace, so
 * the load itself still reads the image. Paths are resolved one lookup at a time from the
 * activated root.
 */
#include "volume_requests.h"

#include <sstream>

namespace module_test {

std::shared_ptr<fsmodule::NTFSVolume> VolumeRequests::mount(std::string_view fixture, bool writable) {
  copy.emplace(fixture);
  // Settings and scripted answers must be in place before the load, which decides whether the
  // volume is writable.
  if (writable) {
    shared::WriteSettings s;
    s.writeAll = true;
    container.writeSettings(s);
    for (auto f : {"ntfs_enable_writes", "ntfs_enable_journal", "ntfs_mark_clean", "ntfs_commit"})
      seam::answer(f, {0, ""});
  }
  fsmodule::NTFSFileSystem fs;
  auto v = fs.load(copy->device(writable), {});
  EXPECT_TRUE(v);
  if (!v) return nullptr;
  EXPECT_EQ((*v)->writable(), writable);
  return *v;
}

std::shared_ptr<fsmodule::NTFSVolume> VolumeRequests::mountFake(bool writable) {
  auto v = mount("populated", writable);
  // Kept in the fixture so that tests can add files and inspect names behind the volume's back.
  fake = std::make_shared<seam::FakeNamespace>();
  seam::useNamespace(fake);
  return v;
}

fskit::ItemPointer VolumeRequests::root(fsmodule::NTFSVolume& v) {
  auto r = await<fskit::ItemPointer>([&](auto reply) { v.activate({}, reply); });
  EXPECT_TRUE(r);
  return r ? *r : nullptr;
}

// For "d/x", "d" is looked up in the root and "x" in what that found; the first failing lookup
// ends the walk with its error.
foundation::Result<fskit::ItemPointer> VolumeRequests::walk(fsmodule::NTFSVolume& v, const std::string& path) {
  fskit::ItemPointer item = root(v);
  if (path == ".") return item;
  std::stringstream s(path);
  for (std::string part; std::getline(s, part, '/');) {
    auto found = await<fskit::ItemAndName>(
        [&](auto reply) { v.lookupItem(fskit::FileName(part), item, reply); });
    if (!found) return tl::unexpected(found.error());
    item = found->item;
  }
  return item;
}

fskit::DirectoryVerifier VolumeRequests::verifierOf(const fskit::ItemPointer& directory) {
  return fsmodule::asNTFSItem(directory)->verifier();
}

// Makes a single call, so only names that fit the packer are returned.
std::vector<std::string> VolumeRequests::enumerate(fsmodule::NTFSVolume& v, const fskit::ItemPointer& directory) {
  auto packer = std::make_shared<fskit::DirectoryEntryPacker>(1 << 16);
  auto r = await<fskit::DirectoryVerifier>([&](auto reply) {
    v.enumerateDirectory(directory, 0, fskit::kDirectoryVerifierInitial, std::nullopt, packer, reply);
  });
  EXPECT_TRUE(r);
  std::vector<std::string> names;
  for (const auto& e : packer->entries())
    if (e.name.data() != "." && e.name.data() != "..") names.push_back(e.name.data());
  return names;
}

}  // namespace module_test
