// Changes through the C interface on the volume ntfs-3g made with attributes
// in extension records (extension_records_changes.h). Then the volume is
// marked clean, our check finds nothing, and ntfs-3g reads every file and
// stream equal to the expected tree, libfsntfs lists it and sleuthkit reads
// it. A second session removes every one of those items, and the readers
// agree again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extension_records_changes.h"
#include "ffi_support.h"
#include "ntfs_tools.h"
#include "peer_check.h"
#include "volume/check/check.h"
#include "volume_patch.h"

namespace {

using namespace ntfs_test::extension_records;

// A copy of the volume through the C interface, and what it should hold.
class ExtensionRecordsVolume : public testing::Test {
 protected:
  void SetUp() override {
    if (!ntfs_test::has_fixture(kVolume)) NTFS_FIXTURE_MISSING("extension-records.img");
    if (!ntfs_test::fuse_present() || !ntfs_test::ntfs_tools_present() || !ntfs_test::on_path("fls") ||
        !ntfs_test::on_path("fsntfsinfo")) {
      if (ntfs_test::running_under_ci()) FAIL() << "ntfs-3g, FUSE, sleuthkit or libfsntfs missing";
      GTEST_SKIP() << "ntfs-3g, FUSE, sleuthkit or libfsntfs missing";
    }
    device_.image = ntfs_test::read_image(kVolume);
    open();
  }

  void open() {
    handle_.reset();
    VolumeHandle* raw = nullptr;
    ASSERT_EQ(ntfs_volume_open(&device_, ffi_test::ImageDevice::read, ffi_test::ImageDevice::write,
                               ffi_test::ImageDevice::flush, &raw),
              0)
        << ffi_test::last_error();
    handle_.reset(raw);
    ASSERT_EQ(ntfs_enable_writes(h()), 0) << ffi_test::last_error();
    ASSERT_EQ(ntfs_enable_journal(h()), 0) << ffi_test::last_error();
  }

  // Marks the volume clean and closes it; our check, then the peers (with
  // the attribute lists of the items at `examine`).
  void check(const std::vector<std::string>& examine) {
    ASSERT_EQ(ntfs_mark_clean(h()), 0) << ffi_test::last_error();
    handle_.reset();
    ntfs_test::TempImage file(device_.image);
    {
      auto m = ntfs_test::mount(std::make_unique<ntfs_test::FileDevice>(file.path()));
      ASSERT_TRUE(m) << m.error().text();
      auto checked = m->volume->check();
      ASSERT_TRUE(checked) << checked.error().text();
      EXPECT_TRUE(checked->first.is_clean()) << ntfs_test::describe(checked->first);
    }
    auto lists = ntfs_test::attribute_lists(file.path(), examine);
    ASSERT_TRUE(lists) << lists.error().text();
    EXPECT_EQ(ntfs_test::peers_differ(file.path(), want_, want_.changed(), *lists), "");
  }

  VolumeHandle* h() { return handle_.get(); }

 public:

  // The record of a path from the root; 0 (and a failure) when missing.
  uint64_t at(const std::string& path) {
    uint64_t record = ntfs_root_record();
    for (size_t start = 0; start < path.size();) {
      const size_t slash = std::min(path.find('/', start), path.size());
      NtfsStat st{};
      const int32_t rc = ntfs_lookup(h(), record, path.data() + start, slash - start, &st);
      EXPECT_EQ(rc, 0) << path << ": " << ffi_test::last_error();
      if (rc != 0) return 0;
      record = st.record;
      start = slash + 1;
    }
    return record;
  }
  static std::pair<std::string, std::string> split(const std::string& path) {
    const size_t slash = path.rfind('/');
    return {path.substr(0, slash), path.substr(slash + 1)};
  }
  void ok(int32_t rc, const std::string& what) { EXPECT_EQ(rc, 0) << what << ": " << ffi_test::last_error(); }

  std::vector<uint8_t> contents(const std::string& path) {
    const uint64_t r = at(path);
    NtfsStat st{};
    ok(ntfs_stat(h(), r, &st), "stat " + path);
    std::vector<uint8_t> out(st.size);
    if (out.empty()) return out;  // no buffer to read into
    size_t got = 0;
    ok(ntfs_read(h(), r, 0, out.data(), out.size(), &got), "read " + path);
    out.resize(got);
    return out;
  }

  void create_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    if (HasFailure()) return;  // the first refusal is the one to read
    const auto [dir, name] = split(path);
    NtfsStat st{};
    ok(ntfs_create(h(), at(dir), name.data(), name.size(), 0, &st), "create " + path);
    if (!bytes.empty()) ok(ntfs_write(h(), st.record, 0, bytes.data(), bytes.size()), "write " + path);
    want_.add_file(path, bytes);
  }
  void append(const std::string& path, const std::vector<uint8_t>& bytes) {
    if (HasFailure()) return;  // the first refusal is the one to read
    auto now = contents(path);
    ok(ntfs_write(h(), at(path), now.size(), bytes.data(), bytes.size()), "append to " + path);
    now.insert(now.end(), bytes.begin(), bytes.end());
    want_.set_contents(path, now);
  }
  void truncate(const std::string& path, uint64_t size) {
    if (HasFailure()) return;  // the first refusal is the one to read
    auto now = contents(path);
    ok(ntfs_set_size(h(), at(path), size), "truncate " + path);
    now.resize(size, 0);
    want_.set_contents(path, now);
  }
  void set_stream(const std::string& path, const std::string& name, const std::vector<uint8_t>& bytes) {
    if (HasFailure()) return;  // the first refusal is the one to read
    ok(ntfs_set_stream(h(), at(path), name.data(), name.size(), bytes.data(), bytes.size()),
       "set stream " + name + " of " + path);
    want_.set_stream(path, name, bytes);
  }
  void remove_stream(const std::string& path, const std::string& name) {
    if (HasFailure()) return;  // the first refusal is the one to read
    ok(ntfs_remove_stream(h(), at(path), name.data(), name.size()), "remove stream " + name + " of " + path);
    want_.remove_stream(path, name);
  }
  void rename(const std::string& from, const std::string& to) {
    if (HasFailure()) return;  // the first refusal is the one to read
    const auto [a, an] = split(from);
    const auto [b, bn] = split(to);
    ok(ntfs_rename(h(), at(a), an.data(), an.size(), at(b), bn.data(), bn.size()), "rename " + from + " to " + to);
    want_.rename(from, to);
  }
  void remove(const std::string& path) {
    if (HasFailure()) return;  // the first refusal is the one to read
    const auto [dir, name] = split(path);
    ok(ntfs_remove(h(), at(dir), name.data(), name.size()), "remove " + path);
    want_.remove(path);
  }
  ntfs_test::ExpectedTree& want() { return want_; }

 protected:
  ffi_test::ImageDevice device_;
  ffi_test::Handle handle_;
  ntfs_test::ExpectedTree want_{ntfs_test::load_manifest(kVolume)};
};

TEST_F(ExtensionRecordsVolume, EveryChangeOnEverySpecialItemThenEveryReaderAgrees) {
  change_every_special_item(*this);
  ASSERT_FALSE(HasFailure());
  check(kChanged);
  if (HasFailure()) return;

  // The second session removes them all.
  open();
  remove_every_special_item(*this);
  ASSERT_FALSE(HasFailure());
  check({});
}

}  // namespace
