// Power cuts over a short script of namespace changes: for every device write
// of the script, power is lost there (in order, torn, with a volatile cache);
// after recovery the tree reads as it stood at the last acknowledged commit
// or at the commit under way, never anything between. The journal commits of
// itself between operations once it is half full, so a script whose steps
// outgrow it may also recover to the end of any step in between; never to
// the middle of one. A second, shorter
// script saves a file as editors do (renamed over the old one) and is cut at
// every write: the name always holds the old or the new contents.
//
// Scripts that move attributes out to extension records and back: a file
// gains streams until its attribute list is non-resident, then loses them
// all; a file and a directory whose records are full are renamed to long
// names (the directory then takes new entries); on the volume that ntfs-3g
// made with attributes in extension records, creates, removals and renames
// in directories whose index root lies in an extension record, a stream set
// on one of them and a fragmented file appended to.
//
// NTFS_POWERCUT_SEEDS sets the seeds of the torn and cached modes (default 1);
// NTFS_NAMESPACE_CUT_STRIDE cuts the scripts at every n-th write only (by
// default every 3rd for the first script, about 24 cuts for each script that
// moves attributes; 1 for all).
#include <gtest/gtest.h>

#include <functional>

#include "crowded_image.h"
#include "fixture.h"
#include "namespace_model.h"
#include "powercut_device.h"
#include "powercut_script.h"
#include "volume_access.h"
#include "writable_volume.h"

namespace {

using namespace ntfs_core;
using namespace ntfs_core::volume;

constexpr const char* kVolume = "geom-512-4k";
constexpr uint64_t kMany = 72, kNow = 0x01DA'3333'4444'5555ull;

using Step = ntfs_test::PowerCutStep;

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

// Below a directory: paths with contents and streams.
Status walk(Volume& v, uint64_t directory, const std::string& path, Tree& out) {
  for (const auto& [r, name] : NTFS_TRY(ntfs_test::NamespaceModel::entries(v, directory))) {
    const std::string p = path + "/" + bytes::utf16_to_utf8(name);
    auto record = NTFS_TRY(v.read_record(r));
    if (record.is_directory()) {
      out[p] = "<dir>";
      NTFS_TRY_STATUS(walk(v, r, p, out));
    } else if (auto data = NTFS_TRY(v.open_data(record))) {
      auto bytes = NTFS_TRY(v.read_whole(*data, uint64_t(1) << 30, "data"));
      out[p] = std::string(bytes.begin(), bytes.end());
    } else {
      out[p] = "";
    }
    for (const auto& s : NTFS_TRY(v.list_streams(record))) {
      auto stream = NTFS_TRY(v.open_stream(record, attribute::kTypeData, s));
      auto bytes = NTFS_TRY(v.read_whole(*stream, uint64_t(1) << 30, "stream"));
      out[p + ":" + s] = std::string(bytes.begin(), bytes.end());
    }
  }
  return {};
}

// The tree below each of `roots` (paths from the root) only.
Tree tree_below(Volume& v, const std::vector<std::string>& roots) {
  Tree out;
  for (const auto& root : roots) {
    auto record = ntfs_test::resolve_path(v, root);
    auto walked = record ? walk(v, record->number, "/" + root, out) : Status(fail(record.error()));
    if (!walked) return {{"<error>", root + ": " + walked.error().text()}};
  }
  return out;
}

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

// Where a sweep runs and what it compares: the whole tree, or only below
// `roots`.
struct Scene {
  const char* volume = kVolume;
  std::vector<std::string> roots{};
  Tree read(Volume& v) const { return roots.empty() ? tree(v) : tree_below(v, roots); }
};

// The stride a sweep cuts at: NTFS_NAMESPACE_CUT_STRIDE, or `fallback`.
uint64_t stride_or(uint64_t fallback) {
  if (const char* knob = std::getenv("NTFS_NAMESPACE_CUT_STRIDE"))
    return std::max<uint64_t>(1, std::strtoull(knob, nullptr, 10));
  return fallback;
}

// Cuts a sweep of a script that moves attributes makes by default.
constexpr uint64_t kRoomCuts = 24;
uint64_t room_stride(uint64_t writes) { return stride_or(std::max<uint64_t>(1, writes / kRoomCuts)); }

// What `after` has that `before` lacks or holds otherwise, and the reverse: a
// line per path, contents cut short.
std::string difference(const Tree& before, const Tree& after) {
  auto shown = [](const std::string& s) { return s.size() <= 24 ? s : s.substr(0, 24) + "... (" + std::to_string(s.size()) + " bytes)"; };
  std::string out;
  for (const auto& [path, value] : before) {
    const auto it = after.find(path);
    if (it == after.end()) out += "\n  gone: " + path;
    else if (it->second != value) out += "\n  changed: " + path + ": " + shown(value) + " -> " + shown(it->second);
  }
  for (const auto& [path, value] : after)
    if (!before.contains(path)) out += "\n  new: " + path + " = " + shown(value);
  return out;
}

class NamespacePowerCut : public testing::TestWithParam<ntfs_test::PowerCutMode> {
 protected:
  // Runs the script whole (the tree at the start and after each step), then
  // again with power lost after every `stride`-th device write (`stride` of
  // the script's write count): each cut recovers to the tree after the last
  // acknowledged step, the next acknowledged one, or a step in between.
  void sweep(const std::vector<Step>& steps, const std::function<uint64_t(uint64_t)>& stride,
             const TreeCheck& also = {}, const Scene& scene = {}) {
    const auto& image = ntfs_test::journaled_image(scene.volume);
    if (image.empty()) {
      if (ntfs_test::running_under_ci()) FAIL() << "fixture or ntfs-3g tools missing";
      GTEST_SKIP() << "fixture or ntfs-3g tools missing";
    }
    // The tree after each step; where each acknowledged step's tree is.
    std::vector<Tree> states;
    std::vector<size_t> commits{0};
    uint64_t writes = 0;
    {
      auto m = ntfs_test::mount(std::make_unique<ntfs_test::PowerCutDevice>(image));
      ASSERT_TRUE(m);
      states.push_back(scene.read(*m->volume));
      ASSERT_TRUE(ntfs_test::enable_for_writing(*m->volume, true));
      for (const auto& step : steps) {
        auto r = step.run(*m->volume);
        ASSERT_TRUE(r) << step.name << ": " << r.error().text();
        states.push_back(scene.read(*m->volume));
        if (step.acknowledges) commits.push_back(states.size() - 1);
      }
      writes = m->device->writes;
    }
    const uint64_t every = stride(writes);
    uint64_t cuts = 0;
    for (uint64_t seed = 0; seed < ntfs_test::powercut_seeds(); ++seed) {
      for (uint64_t n = seed % every; n <= writes; n += every) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << ", cut after write " << n);
        auto options = GetParam().options;
        options.seed = seed * 1000 + n;
        std::optional<ntfs_test::RecoveredCut> cut;
        ASSERT_NO_FATAL_FAILURE(ntfs_test::cut_and_recover(image, options, n, steps, cut));
        if (!cut) continue;
        ++cuts;
        const size_t acknowledged = cut->acknowledged;
        const Tree after = scene.read(*cut->crashed.volume);
        const size_t from = commits[acknowledged];
        const size_t to = acknowledged + 1 < commits.size() ? commits[acknowledged + 1] : from;
        bool found = false;
        for (size_t i = from; i <= to && !found; ++i) found = after == states[i];
        EXPECT_TRUE(found) << "recovered to neither commit " << acknowledged << " nor the next"
                           << difference(states[from], after);
        if (also) also(after, acknowledged);
      }
    }
    EXPECT_GT(cuts, 10u);
  }
};

TEST_P(NamespacePowerCut, EveryCutRecoversToACommit) {
  sweep(script(), [](uint64_t) { return stride_or(3); });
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
  sweep(save_script(), [](uint64_t) { return uint64_t(1); }, [&](const Tree& after, size_t acknowledged) {
    if (acknowledged == 0) return;
    const auto it = after.find("/document.txt");
    ASSERT_NE(it, after.end()) << "the name is missing";
    EXPECT_TRUE(it->second == old_data || it->second == new_data);
  });
}

// ---- Attributes that move out to extension records and back ----

Status set_streams(Volume& v, uint64_t record, const std::string& prefix, int from, int to, size_t size) {
  for (int i = from; i < to; ++i)
    NTFS_TRY_STATUS(v.set_stream(record, prefix + std::to_string(i), std::vector<uint8_t>(size + i, uint8_t(i)), kNow));
  return {};
}

Status remove_streams(Volume& v, uint64_t record, const std::string& prefix, int from, int to) {
  for (int i = from; i < to; ++i) NTFS_TRY_STATUS(v.remove_stream(record, prefix + std::to_string(i), kNow));
  return {};
}

Result<uint64_t> at(Volume& v, std::string_view path) {
  return NTFS_TRY(ntfs_test::resolve_path(v, path)).number;
}

// A step per stream set on or removed from grown.txt: these outgrow the
// journal, which commits between them.
void set_stream_steps(std::vector<Step>& steps, const std::string& prefix, int from, int to, size_t size) {
  for (int i = from; i < to; ++i)
    steps.push_back({"set a stream", [=](Volume& v) -> Status {
                       return set_streams(v, NTFS_TRY(at(v, "grown.txt")), prefix, i, i + 1, size);
                     }, false});
}

void remove_stream_steps(std::vector<Step>& steps, const std::string& prefix, int from, int to) {
  for (int i = from; i < to; ++i)
    steps.push_back({"remove a stream", [=](Volume& v) -> Status {
                       return remove_streams(v, NTFS_TRY(at(v, "grown.txt")), prefix, i, i + 1);
                     }, false});
}

// A file gains 70 streams (its attribute list, 70 entries, cannot stay in
// the record), loses half while larger ones come, then loses them all.
const std::vector<Step>& streams_script() {
  static const std::vector<Step> steps = [] {
    const Step commit{"commit", [](Volume& v) { return v.commit(); }, true};
    std::vector<Step> s = {
        {"create", [](Volume& v) -> Status {
           const uint64_t r = NTFS_TRY(v.create(kRootRecord, "grown.txt", NodeKind::File, kNow));
           return v.write_file(r, 0, std::vector<uint8_t>(2000, 'g'), kNow);
         }, false},
        commit,
    };
    set_stream_steps(s, "stream-", 0, 70, 40);
    s.push_back(commit);
    remove_stream_steps(s, "stream-", 0, 35);
    set_stream_steps(s, "large-", 0, 10, 3000);
    s.push_back(commit);
    remove_stream_steps(s, "stream-", 35, 70);
    remove_stream_steps(s, "large-", 0, 10);
    s.push_back(commit);
    s.push_back({"clean", [](Volume& v) { return v.mark_clean(); }, true});
    return s;
  }();
  return steps;
}

TEST_P(NamespacePowerCut, StreamsMoveOutToExtensionRecordsAndBack) {
  sweep(streams_script(), room_stride, {}, Scene{kVolume, {}});
}

std::string long_name(const char16_t* prefix, size_t units, uint64_t seed) {
  return bytes::utf16_to_utf8(ntfs_test::mixed_name(prefix, units, seed));
}

// A file and a directory whose records streams have filled are renamed to
// names of 255 and 150 units; the directory then takes entries, and the file
// moves into it under another long name.
const std::vector<Step>& long_names_script() {
  static const std::vector<Step> steps = {
      {"fill", [](Volume& v) -> Status {
         const uint64_t f = NTFS_TRY(v.create(kRootRecord, "full.txt", NodeKind::File, kNow));
         NTFS_TRY_STATUS(set_streams(v, f, "s", 0, 6, 80));
         const uint64_t d = NTFS_TRY(v.create(kRootRecord, "fulldir", NodeKind::Directory, kNow));
         return set_streams(v, d, "s", 0, 6, 80);
       }, false},
      {"commit", [](Volume& v) { return v.commit(); }, true},
      {"rename the file", [](Volume& v) {
         return v.rename(kRootRecord, "full.txt", kRootRecord, long_name(u"file-", 255, 1), kNow);
       }, false},
      {"rename the directory", [](Volume& v) {
         return v.rename(kRootRecord, "fulldir", kRootRecord, long_name(u"dir-", 150, 2), kNow);
       }, false},
      {"commit", [](Volume& v) { return v.commit(); }, true},
      {"entries", [](Volume& v) -> Status {
         const uint64_t d = NTFS_TRY(at(v, long_name(u"dir-", 150, 2)));
         for (int i = 0; i < 12; ++i)
           NTFS_TRY_STATUS(create(v, d, long_name(u"entry-", 120, uint64_t(i) + 10).c_str(), NodeKind::File));
         return {};
       }, false},
      {"move the file in", [](Volume& v) -> Status {
         const uint64_t d = NTFS_TRY(at(v, long_name(u"dir-", 150, 2)));
         return v.rename(kRootRecord, long_name(u"file-", 255, 1), d, long_name(u"moved-", 255, 3), kNow);
       }, false},
      {"commit", [](Volume& v) { return v.commit(); }, true},
      {"clean", [](Volume& v) { return v.mark_clean(); }, true},
  };
  return steps;
}

TEST_P(NamespacePowerCut, FullRecordsTakeLongNames) {
  sweep(long_names_script(), room_stride, {}, Scene{kVolume, {}});
}

// On the volume ntfs-3g made (testdata/README.md): streams/dir and grown/big
// keep their index roots in extension records, frag/fragmented.bin its
// contents in four.
constexpr const char* kExtensionVolume = "extension-records";
constexpr const char* kStreamsDir = "streams/dir";
constexpr const char* kBig = "grown/big";
constexpr const char* kFragmented = "frag/fragmented.bin";

const std::vector<Step>& extension_script() {
  static const std::vector<Step> steps = {
      {"create in both", [](Volume& v) -> Status {
         const uint64_t s = NTFS_TRY(at(v, kStreamsDir)), b = NTFS_TRY(at(v, kBig));
         for (int i = 0; i < 5; ++i) {
           NTFS_TRY_STATUS(create(v, s, ("new-" + std::to_string(i)).c_str(), NodeKind::File));
           NTFS_TRY_STATUS(create(v, b, ("새 항목-" + std::to_string(i)).c_str(), NodeKind::File));
         }
         return {};
       }, false},
      {"commit", [](Volume& v) { return v.commit(); }, true},
      {"remove and move", [](Volume& v) -> Status {
         const uint64_t s = NTFS_TRY(at(v, kStreamsDir)), b = NTFS_TRY(at(v, kBig));
         NTFS_TRY_STATUS(v.remove(s, "entry-05-abcde", kNow));
         NTFS_TRY_STATUS(v.remove(b, "00004-entry-with-a-longish-name-abcdefghij", kNow));
         return v.rename(s, "entry-06-abcdef", b, "moved from streams", kNow);
       }, false},
      {"streams of the directory", [](Volume& v) -> Status {
         const uint64_t s = NTFS_TRY(at(v, kStreamsDir));
         NTFS_TRY_STATUS(v.set_stream(s, "d40", std::vector<uint8_t>(500, 0x40), kNow));
         return v.remove_stream(s, "d00", kNow);
       }, false},
      {"commit", [](Volume& v) { return v.commit(); }, true},
      {"append", [](Volume& v) -> Status {
         return v.write_file(NTFS_TRY(at(v, kFragmented)), 4915200, std::vector<uint8_t>(3000, 0x61), kNow);
       }, false},
      {"truncate", [](Volume& v) -> Status { return v.set_size(NTFS_TRY(at(v, kFragmented)), 4000000, kNow); }, false},
      {"commit", [](Volume& v) { return v.commit(); }, true},
      {"clean", [](Volume& v) { return v.mark_clean(); }, true},
  };
  return steps;
}

TEST_P(NamespacePowerCut, IndexRootsAndContentsInExtensionRecordsChange) {
  sweep(extension_script(), room_stride, {}, Scene{kExtensionVolume, {kStreamsDir, kBig, "frag"}});
}

INSTANTIATE_TEST_SUITE_P(
    Modes, NamespacePowerCut,
    testing::Values(ntfs_test::PowerCutMode{"in_order", {.flush_support = true}},
                    ntfs_test::PowerCutMode{"torn_without_flush", {.flush_support = false, .tear = true}},
                    ntfs_test::PowerCutMode{"volatile_cache_torn",
                                            {.flush_support = true, .volatile_cache = true, .tear = true}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
