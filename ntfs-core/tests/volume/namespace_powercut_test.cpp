// Power cuts over a short script of namespace changes: for every device write
// of the script, power is lost there (in order, torn, with a volatile cache);
// after recovery the tree reads as it stood at the last acknowledged commit
// or at the commit under way, never anything between. A second, shorter
// script saves a file as editors do (renamed over the old one) and is cut at
// every write: the name always holds the old or the new contents.
//
// NTFS_POWERCUT_SEEDS sets the seeds of the torn and cached modes (default 1);
// NTFS_NAMESPACE_CUT_STRIDE cuts the first script at every n-th write only
// (default 3; 1 for all).
#include <gtest/gtest.h>

#include <functional>

#include "fixture.h"
#include "namespace_model.h"
#include "powercut_device.h"
#include "volume_access.h"
#include "writable_volume.h"

namespace {

using namespace ntfs_core;
using namespace ntfs_core::volume;

constexpr const char* kVolume = "geom-512-4k";
constexpr uint64_t kMany = 72, kNow = 0x01DA'3333'4444'5555ull;

struct Step {
  const char* name;
  std::function<Status(Volume&)> run;
  bool acknowledges;
};

Status create(Volume& v, uint64_t parent, const char* name, NodeKind kind) {
  return Status(v.create(parent, name, kind, kNow).map([](uint64_t) {}));
}

Result<uint64_t> record_of(Volume& v, uint64_t parent, std::u16string_view name) {
  auto found = NTFS_TRY(v.lookup_name(NTFS_TRY(v.read_record(parent)), name));
  if (!found) return fail(Error::not_found());
  return found->record;
}

const std::vector<Step>& script() {
  static const std::vector<Step> steps = {
      {"mkdir", [](Volume& v) { return create(v, kRootRecord, "folder", NodeKind::Directory); }, false},
      {"files", [](Volume& v) -> Status {
         const uint64_t d = NTFS_TRY(record_of(v, kRootRecord, u"folder"));
         for (const char* n : {"a.txt", "b.txt", "파일.txt"}) NTFS_TRY_STATUS(create(v, d, n, NodeKind::File));
         return {};
       }, false},
      {"commit", [](Volume& v) { return v.commit(); }, true},
      {"move", [](Volume& v) -> Status {
         const uint64_t d = NTFS_TRY(record_of(v, kRootRecord, u"folder"));
         return v.rename(kMany, "entry-010.txt", d, "moved.txt", kNow);
       }, false},
      {"case", [](Volume& v) { return v.rename(kRootRecord, "hello.txt", kRootRecord, "Hello.TXT", kNow); }, false},
      {"stream", [](Volume& v) -> Status {
         const uint64_t d = NTFS_TRY(record_of(v, kRootRecord, u"folder"));
         const uint64_t a = NTFS_TRY(record_of(v, d, u"a.txt"));
         return v.set_stream(a, "meta", std::vector<uint8_t>(5000, 0x42), kNow);
       }, false},
      {"remove", [](Volume& v) { return v.remove(kRootRecord, "data.bin", kNow); }, false},
      {"commit", [](Volume& v) { return v.commit(); }, true},
      {"remove many", [](Volume& v) -> Status {
         for (int i = 20; i < 40; ++i) {
           char n[32];
           std::snprintf(n, sizeof n, "entry-%03d.txt", i);
           NTFS_TRY_STATUS(v.remove(kMany, n, kNow));
         }
         return {};
       }, false},
      {"clean", [](Volume& v) { return v.mark_clean(); }, true},
  };
  return steps;
}

using Tree = std::map<std::string, std::string>;

// Paths with contents and streams, the journal file left out.
Tree tree(Volume& v) {
  ntfs_test::NamespaceModel m;
  if (auto loaded = m.load(v); !loaded) return {{"<error>", loaded.error().text()}};
  Tree out;
  for (const auto& [r, item] : m.items) {
    if (item.opaque) continue;
    out[m.path(r)] = item.directory ? "<dir>" : item.data;
    for (const auto& [name, value] : item.streams) out[m.path(r) + ":" + bytes::utf16_to_utf8(name)] = value;
  }
  return out;
}

// A recovered tree, checked beyond the sweep's own test; given how many
// steps had been acknowledged.
using TreeCheck = std::function<void(const Tree&, size_t acknowledged)>;

class NamespacePowerCut : public testing::TestWithParam<ntfs_test::PowerCutMode> {
 protected:
  // Runs the script whole (the tree at the start and at each acknowledged
  // step), then again with power lost after every `stride`-th device write:
  // each cut recovers to the tree of the last acknowledged step or the next.
  void sweep(const std::vector<Step>& steps, uint64_t stride, const TreeCheck& also = {}) {
    const auto& image = ntfs_test::journaled_image(kVolume);
    if (image.empty()) {
      if (ntfs_test::running_under_ci()) FAIL() << "fixture or ntfs-3g tools missing";
      GTEST_SKIP() << "fixture or ntfs-3g tools missing";
    }
    std::vector<Tree> states;
    uint64_t writes = 0;
    {
      auto m = ntfs_test::mount(std::make_unique<ntfs_test::PowerCutDevice>(image));
      ASSERT_TRUE(m);
      states.push_back(tree(*m->volume));
      ASSERT_TRUE(ntfs_test::enable_for_writing(*m->volume, true));
      for (const auto& step : steps) {
        auto r = step.run(*m->volume);
        ASSERT_TRUE(r) << step.name << ": " << r.error().text();
        if (step.acknowledges) states.push_back(tree(*m->volume));
      }
      writes = m->device->writes;
    }
    uint64_t cuts = 0;
    for (uint64_t seed = 0; seed < ntfs_test::powercut_seeds(); ++seed) {
      for (uint64_t n = seed % stride; n <= writes; n += stride) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", cut after write " << n);
        auto options = GetParam().options;
        options.seed = seed * 1000 + n;
        auto m = ntfs_test::mount(std::make_unique<ntfs_test::PowerCutDevice>(image, options));
        ASSERT_TRUE(m);
        ASSERT_TRUE(ntfs_test::enable_for_writing(*m->volume, true));
        m->device->cut_after(n);
        size_t acknowledged = 0;
        for (const auto& step : steps) {
          if (!step.run(*m->volume)) break;
          if (step.acknowledges) ++acknowledged;
        }
        if (!m->device->dead()) continue;
        ++cuts;
        auto crashed = ntfs_test::open_memory(m->device->persisted());
        ASSERT_TRUE(crashed);
        auto recovered = crashed->volume->recover();
        if (!recovered) {
          EXPECT_TRUE(recovered.error().is(ErrorKind::NotSafeToWrite, kLogFileUnreadable))
              << recovered.error().text();
          EXPECT_EQ(acknowledged, 0u);
        }
        const Tree after = tree(*crashed->volume);
        const bool last = after == states[acknowledged];
        const bool next = acknowledged + 1 < states.size() && after == states[acknowledged + 1];
        EXPECT_TRUE(last || next) << "recovered to neither commit " << acknowledged << " nor the next";
        if (also) also(after, acknowledged);
      }
    }
    EXPECT_GT(cuts, 10u);
  }
};

TEST_P(NamespacePowerCut, EveryCutRecoversToACommit) {
  const char* stride_knob = std::getenv("NTFS_NAMESPACE_CUT_STRIDE");
  sweep(script(), stride_knob ? std::max<uint64_t>(1, std::strtoull(stride_knob, nullptr, 10)) : 3);
}

// An editor's save: the new contents go to a temporary file, which is
// renamed over the old one; the replaced file's orphan name goes after. At
// every cut the name holds the old or the new contents, never nothing.
const std::vector<Step>& save_script() {
  static const auto write = [](Volume& v, const char* name, uint8_t fill, size_t size) -> Status {
    const uint64_t r = NTFS_TRY(v.create(kRootRecord, name, NodeKind::File, kNow));
    return v.write_file(r, 0, std::vector<uint8_t>(size, fill), kNow);
  };
  static const std::vector<Step> steps = {
      {"old", [](Volume& v) { return write(v, "document.txt", 'o', 3000); }, false},
      {"commit", [](Volume& v) { return v.commit(); }, true},
      {"new", [](Volume& v) { return write(v, "document.txt~", 'n', 70000); }, false},
      {"commit", [](Volume& v) { return v.commit(); }, true},
      {"replace", [](Volume& v) { return v.rename(kRootRecord, "document.txt~", kRootRecord, "document.txt", kNow); },
       false},
      {"commit", [](Volume& v) { return v.commit(); }, true},
      {"drop the orphan", [](Volume& v) -> Status {
         for (const auto& e : NTFS_TRY(v.list_directory(NTFS_TRY(v.read_record(kRootRecord)))))
           if (e.file_name.name.starts_with(kOrphanPrefix))
             return v.remove(kRootRecord, bytes::utf16_to_utf8(e.file_name.name), kNow);
         return fail(Error::not_found());
       }, false},
      {"clean", [](Volume& v) { return v.mark_clean(); }, true},
  };
  return steps;
}

TEST_P(NamespacePowerCut, RenameOverKeepsTheOldOrTheNewFileUnderTheName) {
  const std::string old_data(3000, 'o'), new_data(70000, 'n');
  sweep(save_script(), 1, [&](const Tree& after, size_t acknowledged) {
    if (acknowledged == 0) return;
    const auto it = after.find("/document.txt");
    ASSERT_NE(it, after.end()) << "the name is missing";
    EXPECT_TRUE(it->second == old_data || it->second == new_data);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Modes, NamespacePowerCut,
    testing::Values(ntfs_test::PowerCutMode{"in_order", {.flush_support = true}},
                    ntfs_test::PowerCutMode{"torn_without_flush", {.flush_support = false, .tear = true}},
                    ntfs_test::PowerCutMode{"volatile_cache_torn",
                                            {.flush_support = true, .volatile_cache = true, .tear = true}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
