// The journal file: made on volumes of several sizes with the size rule,
// hidden, contiguous and read by ntfs-3g as an ordinary file; an existing one
// kept at its size (only its first 8 MiB used) or refused when too small; a
// power cut while it is made loses nothing else.
#include <gtest/gtest.h>
#include <fcntl.h>

#include "fixture.h"
#include "namespace_model.h"
#include "ntfs_tools.h"
#include "powercut_device.h"
#include "synthetic_volume.h"
#include "volume/namespace/times.h"
#include "volume_access.h"
#include "writable_volume.h"

namespace {

using namespace ntfs_core;
using namespace ntfs_core::volume;
using ntfs_test::is_error;
using ntfs_test::ok;

constexpr uint64_t kNow = 0x01DA'2222'3333'4444ull;

// A writable device over a (sparse) file, for volumes too large to hold in
// memory.
class FileRwDevice : public BlockDevice {
 public:
  explicit FileRwDevice(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {}
  ~FileRwDevice() override {
    if (fd_ >= 0) ::close(fd_);
  }
  int32_t read(uint64_t offset, uint8_t* buffer, size_t length) override {
    return ::pread(fd_, buffer, length, off_t(offset)) == ssize_t(length) ? 0 : 5;
  }
  int32_t write(uint64_t offset, const uint8_t* bytes, size_t length) override {
    return ::pwrite(fd_, bytes, length, off_t(offset)) == ssize_t(length) ? 0 : 5;
  }
  bool can_write() const override { return true; }

 private:
  int fd_;
};

// A fresh volume made by mkntfs in a sparse temporary file, optionally with a
// journal file of `journal` bytes made by ntfscp.
struct MadeVolume {
  std::string path;
  ~MadeVolume() {
    if (!path.empty()) unlink(path.c_str());
  }
};

bool make_volume(MadeVolume& out, uint64_t bytes, uint32_t cluster, uint64_t journal = 0) {
  char name[] = "/tmp/varnontfs-vol-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return false;
  ::close(fd);
  out.path = name;
  auto r = ntfs_test::run_tool("truncate -s " + std::to_string(bytes) + " " + out.path +
                               " && mkntfs -F -Q -q -c " + std::to_string(cluster) + " " + out.path);
  if (r.status != 0 || journal == 0) return r.status == 0;
  char content[] = "/tmp/varnontfs-jnl-XXXXXX";
  const int cfd = mkstemp(content);
  if (cfd < 0) return false;
  ::close(cfd);
  r = ntfs_test::run_tool(std::string("truncate -s ") + std::to_string(journal) + " " + content +
                          " && ntfscp -f -q " + out.path + " " + content + " /.varnontfs-journal");
  unlink(content);
  return r.status == 0;
}

#define REQUIRE_TOOLS()                                                        \
  do {                                                                         \
    if (!ntfs_test::ntfs_tools_present() || !ntfs_test::on_path("mkntfs")) {   \
      if (ntfs_test::running_under_ci()) FAIL() << "ntfs-3g tools missing";    \
      GTEST_SKIP() << "ntfs-3g tools missing";                                 \
    }                                                                          \
  } while (0)

// Enables the journal on the volume and checks the file it made.
void check_made_journal(Volume& v, uint64_t expected_size) {
  ASSERT_TRUE(v.enable_writes());
  auto enabled = v.enable_journal(kNow);
  ASSERT_TRUE(enabled) << enabled.error().text();
  uint64_t record = 0;
  {
    std::shared_lock lock(v.writing.journal_lock);
    ASSERT_TRUE(v.writing.journal);
    record = v.writing.journal->file_record();
    EXPECT_EQ(v.writing.journal->capacity(), std::min<uint64_t>(expected_size, 8 << 20) / 4096 * 4096 - 4096);
    EXPECT_EQ(v.writing.journal->extents().size(), 1u) << "not contiguous";
  }
  const auto file = ok(v.read_record(record));
  const auto st = ok(v.stat(file));
  EXPECT_EQ(st.size, expected_size);
  EXPECT_EQ(st.allocated_size, expected_size);
  EXPECT_EQ(st.attributes & 0x26u, 0x26u);
  const auto found = ok(v.lookup_name(ok(v.read_record(kRootRecord)), kJournalFileName));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->record, record);
  EXPECT_EQ(found->file_name.data_size, expected_size);
  EXPECT_EQ(found->file_name.attributes & 0x26u, 0x26u);
  // A second call changes nothing.
  ASSERT_TRUE(v.enable_journal(kNow + 1));
  ASSERT_TRUE(v.mark_clean());
}

// ntfs-3g reads the journal file as an ordinary file of that size.
void check_with_ntfs3g(const std::string& path, uint64_t expected_size) {
  auto cat = ntfs_test::run_tool("ntfscat " + path + " /.varnontfs-journal | wc -c");
  EXPECT_EQ(cat.status, 0) << cat.output;
  EXPECT_EQ(std::stoull(cat.output), expected_size);
  auto fix = ntfs_test::run_tool("ntfsfix -n " + path);
  EXPECT_EQ(fix.status, 0) << fix.output;
  auto info = ntfs_test::run_tool("ntfsinfo -F /.varnontfs-journal " + path);
  EXPECT_NE(info.output.find("HIDDEN"), std::string::npos) << info.output;
  EXPECT_EQ(info.output.find("SPARSE"), std::string::npos) << info.output;
}

TEST(EnableJournal, SizeRuleOnVolumesOfSeveralSizes) {
  REQUIRE_TOOLS();
  struct Case {
    const char* what;
    uint64_t bytes;
    uint32_t cluster;
    uint64_t expected;
  };
  const Case cases[] = {
      {"1 GiB", uint64_t(1) << 30, 4096, 8388608},
      {"10 MiB", 10 << 20, 4096, 262144},
      {"64 KiB clusters", 40 << 20, 65536, 655360},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(journal_file_size((c.bytes - 512) / c.cluster, c.cluster), c.expected);
    MadeVolume made;
    ASSERT_TRUE(make_volume(made, c.bytes, c.cluster));
    {
      FileRwDevice device(made.path);
      auto v = Volume::open(device);
      ASSERT_TRUE(v) << v.error().text();
      check_made_journal(**v, c.expected);
    }
    check_with_ntfs3g(made.path, c.expected);
    // The first item of a fresh root has no neighbour to copy a descriptor
    // from: it carries the one ntfs-3g gives the files it makes.
    auto peer = ntfs_test::run_tool("echo x > " + made.path + ".peer && ntfscp -f -q " + made.path + " " +
                                    made.path + ".peer /peer && rm " + made.path + ".peer");
    ASSERT_EQ(peer.status, 0) << peer.output;
    auto descriptor = [&](const char* file) {
      return ntfs_test::run_tool("ntfscat -a 0x50 " + made.path + " " + file + " | od -An -tx1").output;
    };
    EXPECT_EQ(descriptor("/.varnontfs-journal").size(), 80 * 3 + 5);
    EXPECT_EQ(descriptor("/.varnontfs-journal"), descriptor("/peer"));
    // The next mount finds and attaches it as it is.
    FileRwDevice device(made.path);
    auto v = ok(Volume::open(device));
    ASSERT_TRUE(v->enable_writes());
    ASSERT_TRUE(v->enable_journal(kNow));
    EXPECT_TRUE(v->writing.journal);
  }
}

TEST(EnableJournal, ExistingFilesKeepTheirSize) {
  REQUIRE_TOOLS();
  {
    SCOPED_TRACE("32 MiB");
    MadeVolume made;
    ASSERT_TRUE(make_volume(made, 64 << 20, 4096, 32 << 20));
    FileRwDevice device(made.path);
    auto v = ok(Volume::open(device));
    ASSERT_TRUE(v->enable_writes());
    ASSERT_TRUE(v->enable_journal(kNow));
    std::shared_lock lock(v->writing.journal_lock);
    ASSERT_TRUE(v->writing.journal);
    EXPECT_EQ(v->writing.journal->capacity(), (8u << 20) - 4096);
    const auto st = ok(v->stat(ok(v->read_record(v->writing.journal->file_record()))));
    EXPECT_EQ(st.size, uint64_t(32) << 20);
  }
  {
    SCOPED_TRACE("60 KiB");
    const auto& image = ntfs_test::journaled_image("geom-512-4k", 60 << 10);
    ASSERT_FALSE(image.empty());
    auto m = ntfs_test::open_memory(image);
    ASSERT_TRUE(m->volume->enable_writes());
    EXPECT_TRUE(is_error(m->volume->enable_journal(kNow), ErrorKind::Unsupported, kJournalFileLayout));
    EXPECT_FALSE(m->volume->writing.journal);
  }
}

// The journal file is made without a journal: a cut leaves a dirty volume
// that recovery refuses for repair, and every other file as it was.
TEST(EnableJournal, PowerCutWhileMakingItLosesNothingElse) {
  const auto image = ntfs_test::read_image("geom-512-4k");
  if (image.empty()) GTEST_SKIP() << "fixture missing";
  ntfs_test::NamespaceModel before;
  {
    auto m = ntfs_test::open_memory(image);
    ASSERT_TRUE(before.load(*m->volume));
  }
  uint64_t cuts = 0;
  for (uint64_t n = 0;; ++n) {
    SCOPED_TRACE(testing::Message() << "cut after write " << n);
    auto m = ntfs_test::mount(std::make_unique<ntfs_test::PowerCutDevice>(image));
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->volume->enable_writes());
    m->device->cut_after(n);
    const bool done = bool(m->volume->enable_journal(kNow));
    if (!m->device->dead()) {
      ASSERT_TRUE(done);
      break;
    }
    ++cuts;
    auto crashed = ntfs_test::open_memory(m->device->persisted());
    ASSERT_TRUE(crashed);
    auto recovered = crashed->volume->recover();
    if (!recovered) {
      // Before or after the half-made file can be found: both ask for repair.
      EXPECT_TRUE(recovered.error().is(ErrorKind::NotSafeToWrite, kInterruptedWithoutJournal) ||
                  recovered.error().is(ErrorKind::NotSafeToWrite, kInterruptedOutsideSession) ||
                  recovered.error().is(ErrorKind::NotSafeToWrite, kLogFileUnreadable))
          << recovered.error().text();
    }
    ntfs_test::NamespaceModel after;
    ASSERT_TRUE(after.load(*crashed->volume));
    // Everything but a half-made journal file reads as before.
    for (auto it = after.items.begin(); it != after.items.end();) {
      if (it->second.parent == kRootRecord && it->second.name == kJournalFileName) {
        after.children[kRootRecord].erase(it->first);
        it = after.items.erase(it);
      } else {
        ++it;
      }
    }
    EXPECT_EQ(before.differences(*crashed->volume).find("contents"), std::string::npos);
    std::map<std::string, std::string> a, b;
    for (const auto& [r, item] : before.items) a[before.path(r)] = item.data;
    for (const auto& [r, item] : after.items) b[after.path(r)] = item.data;
    EXPECT_EQ(a, b);
  }
  EXPECT_GT(cuts, 5u);
}

}  // namespace
