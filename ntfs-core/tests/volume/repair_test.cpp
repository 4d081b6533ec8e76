// The repair on patched fixture images: each repairable finding fixed to a
// clean volume that the check, ntfs-3g and the manifest accept; refusals
// that write nothing; and power cut at every device write of a repair.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <functional>
#include <optional>
#include <sstream>

#include "base/bytes.h"
#include "fixture.h"
#include "format/attribute_type.h"
#include "format/filename.h"
#include "format/index_block.h"
#include "format/index_node.h"
#include "memory_device.h"
#include "ntfs_tools.h"
#include "powercut_device.h"
#include "recording_device.h"
#include "volume/check/check.h"
#include "volume/check/repair.h"
#include "volume/core/volume.h"
#include "volume_access.h"
#include "volume_patch.h"
#include "writable_volume.h"

namespace {

using ntfs_test::describe;
using ntfs_test::first_leaf;
using ntfs_test::free_record;

using namespace ntfs_core;
using ntfs_test::VolumePatch;
using record::FileRecord;
using volume::Volume;
namespace chk = volume::check;

constexpr uint64_t kDataBin = 66;  // geom-512-4k
constexpr uint64_t kHello = 64;
constexpr uint64_t kMany = 72;
constexpr const char* kVolumeName = "geom-512-4k";


VolumePatch geom() {
  auto image = ntfs_test::read_image(kVolumeName);
  EXPECT_FALSE(image.empty());
  return VolumePatch(std::move(image));
}



void set_dirty(VolumePatch& p) {
  auto r = p.record(3);
  auto info = **r.find(attribute::kTypeVolumeInformation, "");
  r.data[info.resident_range()->first + 10] |= 1;
  p.put_record(r);
  auto m = p.view();
  const uint64_t mirror = m.volume->boot().mftmirr_lcn * m.volume->cluster_size();
  auto disk = r.to_disk_same_sequence();
  std::copy(disk->begin(), disk->end(), p.image().begin() + ptrdiff_t(mirror + 3 * 1024));
}

// Every file of the manifest reads back equal through the engine, and by
// its path unless it was renamed.
void expect_manifest(Volume& v, const std::string& name, std::optional<uint64_t> renamed = {}) {
  const auto manifest = ntfs_test::load_manifest(name);
  ASSERT_FALSE(manifest.rows.empty());
  for (const auto& row : manifest.rows) {
    if (row.kind != "file" || row.fnv1a64 == "-") continue;
    auto r = v.read_record(row.mft);
    ASSERT_TRUE(r && r->is_in_use()) << row.path;
    auto data = v.open_data(*r);
    ASSERT_TRUE(data) << row.path;
    std::vector<uint8_t> bytes;
    if (*data) bytes = *v.read_whole(**data, uint64_t(1) << 30, "file");
    EXPECT_EQ(ntfs_test::fnv1a64(bytes), row.fnv1a64) << row.path;
    if (renamed == row.mft) continue;
    uint64_t at = volume::kRootRecord;
    std::string_view path = row.path;
    while (!path.empty()) {
      const auto slash = path.find('/');
      auto found = v.find_entry(*v.read_record(at), path.substr(0, slash));
      ASSERT_TRUE(found && *found) << row.path;
      at = (*found)->record;
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    }
    EXPECT_EQ(at, row.mft) << row.path;
  }
}

// ntfs-3g mounts the image read-write, reads every file of the manifest (but
// a renamed one) equal to it by its path, and takes a new file.
void expect_ntfs3g_accepts(const std::vector<uint8_t>& image, std::optional<uint64_t> renamed = {}) {
  if (!ntfs_test::ntfs_tools_present() || !ntfs_test::fuse_present()) return;
  ntfs_test::TempImage file(image);
  char dir[] = "/tmp/varnontfs-repaired-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string copy = dir;
  auto out = ntfs_test::with_ntfs3g_mount(
      file.path(), "cp -r \"$MNT\"/. " + copy + "/ && touch \"$MNT/after-repair\"");
  EXPECT_EQ(out.status, 0) << out.output;
  for (const auto& row : ntfs_test::load_manifest(kVolumeName).rows) {
    if (row.kind != "file" || row.fnv1a64 == "-" || renamed == row.mft) continue;
    std::ifstream in(copy + "/" + row.path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(ntfs_test::fnv1a64(bytes), row.fnv1a64) << row.path << " through ntfs-3g";
  }
  ntfs_test::run_tool("rm -rf " + copy);
}

struct Repaired {
  Result<chk::CheckReport> result;
  std::vector<uint8_t> image;
};

Repaired repair(std::vector<uint8_t> image) {
  auto m = ntfs_test::open_memory(std::move(image));
  EXPECT_TRUE(m) << m.error().text();
  auto result = m->volume->repair();
  EXPECT_FALSE(m->volume->writing.writes_enabled) << "writes left enabled";
  return {std::move(result), m->device->image()};
}

// The image after a repair: the check is clean, the volume is not dirty, the
// manifest reads back and ntfs-3g accepts it.
void expect_sound(const std::vector<uint8_t>& image, std::optional<uint64_t> renamed = {}) {
  auto m = ntfs_test::open_memory(image, false);
  ASSERT_TRUE(m) << m.error().text();
  auto checked = m->volume->check();
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_TRUE(checked->first.is_clean()) << describe(checked->first);
  EXPECT_FALSE(m->volume->volume_information()->flags & volume::kVolumeDirty);
  expect_manifest(*m->volume, kVolumeName, renamed);
  expect_ntfs3g_accepts(image, renamed);
}

// ---- Repairable findings, one patch each ----

struct Case {
  const char* what;
  std::function<void(VolumePatch&)> patch;
  std::optional<uint64_t> renamed{};  // a file the repair leaves under another name
};

std::vector<Case> repairable_cases() {
  return {
      {"leaked clusters",
       [](VolumePatch& p) {
         auto bitmap = p.attribute_bytes(6, attribute::kTypeData, "");
         uint64_t byte = 0;
         for (uint64_t b = 0; b < 4096 / 8; ++b)
           if (bitmap[b] == 0) byte = b;
         const uint8_t all = 0xFF;
         p.put_attribute_bytes(6, attribute::kTypeData, "", byte, std::span(&all, 1));
       }},
      {"a free record marked used",
       [](VolumePatch& p) { p.set_record_bit(free_record(p), true); }},
      {"a renamed file name: a stale and a missing name",
       [](VolumePatch& p) {
         auto r = p.record(kDataBin);
         auto name = **r.find(attribute::kTypeFileName, "");
         r.data[name.resident_range()->first + filename::kNameOffset + 2] = 'x';
         p.put_record(r);
       },
       kDataBin},
      {"an emptied leaf block",
       [](VolumePatch& p) {
         const uint64_t vcn = first_leaf(p, kMany);
         auto block = p.index_block(kMany, vcn);
         uint8_t* node = block.data() + index::kBlockNodeOffset;
         const uint32_t first = bytes::load_u32(node + index::kNodeFirstEntryOffset);
         bytes::store_u32(node + index::kNodeIndexLengthOffset, first + 16);
         std::memset(node + first, 0, 16);
         bytes::store_u16(node + first + index::kEntryLengthOffset, 16);
         bytes::store_u16(node + first + index::kEntryFlagsOffset, index::kEntryLast);
         p.put_index_block(kMany, vcn, block);
       }},
      {"an orphan extension record",
       [](VolumePatch& p) {
         const uint64_t n = free_record(p);
         auto r = p.record(kHello);
         r.number = n;
         bytes::store_u32(r.data.data() + record::kRecordNumberOffset, uint32_t(n));
         r.make_extension(p.record(kDataBin).reference());
         p.put_record(r);
         p.set_record_bit(n, true);
       }},
      {"an exact duplicate in a leaf block",
       [](VolumePatch& p) {
         const uint64_t vcn = first_leaf(p, kMany);
         auto block = p.index_block(kMany, vcn);
         auto node = std::span(block).subspan(index::kBlockNodeOffset);
         const uint32_t first = bytes::load_u32(node.data() + index::kNodeFirstEntryOffset);
         const size_t length = bytes::load_u16(node.data() + first + index::kEntryLengthOffset);
         const std::vector<uint8_t> entry(node.begin() + first, node.begin() + first + ptrdiff_t(length));
         ASSERT_TRUE(*index::insert_into_node(node, first + length, entry));
         p.put_index_block(kMany, vcn, block);
       }},
      {"a mirror that differs on a volume left dirty without a journal",
       [](VolumePatch& p) {
         set_dirty(p);
         auto m = p.view();
         const uint64_t mirror = m.volume->boot().mftmirr_lcn * m.volume->cluster_size();
         p.image()[mirror + 1 * 1024 + 200] ^= 1;
       }},
  };
}

TEST(Repair, CleanVolumeStaysAsItWas) {
  auto p = geom();
  auto m = ntfs_test::open_memory(p.image());
  ASSERT_TRUE(m);
  m->volume->writing.writes_enabled = true;  // the caller's setting comes back
  auto result = m->volume->repair();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->is_clean());
  EXPECT_TRUE(m->volume->writing.writes_enabled);
  EXPECT_FALSE(m->volume->writing.session_open);
  EXPECT_EQ(m->device->image(), p.image());
}

TEST(Repair, EachFindingIsRepaired) {
  for (const auto& c : repairable_cases()) {
    SCOPED_TRACE(c.what);
    auto p = geom();
    c.patch(p);
    auto repaired = repair(p.image());
    ASSERT_TRUE(repaired.result) << repaired.result.error().text();
    EXPECT_TRUE(repaired.result->is_clean());
    expect_sound(repaired.image, c.renamed);
  }
}

TEST(Repair, LeakedClustersLeaveTheOriginalImage) {
  auto p = geom();
  const auto original = p.image();
  repairable_cases()[0].patch(p);
  ASSERT_NE(p.image(), original);
  auto repaired = repair(p.image());
  ASSERT_TRUE(repaired.result) << repaired.result.error().text();
  EXPECT_EQ(repaired.image, original);
}

// A volume with problems is refused before anything is written.
TEST(Repair, ProblemsAreRefusedWithoutAWrite) {
  const std::vector<Case> cases = {
      {"a file's cluster marked free",
       [](VolumePatch& p) {
         auto data = **p.record(kDataBin).find(attribute::kTypeData, "");
         p.set_cluster_bit(uint64_t(*data.non_resident()->runs.front().lcn), false);
       }},
      {"a mirror that differs on a clean volume",
       [](VolumePatch& p) {
         auto m = p.view();
         const uint64_t mirror = m.volume->boot().mftmirr_lcn * m.volume->cluster_size();
         p.image()[mirror + 1 * 1024 + 200] ^= 1;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = geom();
    c.patch(p);
    auto device = std::make_unique<ntfs_test::RecordingDevice<ntfs_test::MemoryDevice>>(
        std::make_unique<ntfs_test::MemoryDevice>(p.image()), true);
    auto m = ntfs_test::mount(std::move(device));
    ASSERT_TRUE(m);
    auto result = m->volume->repair();
    EXPECT_TRUE(ntfs_test::is_error(result, ErrorKind::NotSafeToWrite, chk::kNeedsChkdsk));
    EXPECT_TRUE(m->device->events().empty());
    EXPECT_FALSE(m->volume->writing.writes_enabled);
  }
}

// A file with 150 names keeps most of them in extension records: one of
// those whose entry is gone is put back from there, and no other name of the
// file counts as stale.
TEST(Repair, MissingNameHeldInAnExtensionRecordIsPutBack) {
  constexpr const char* kPopulated = "populated";
  auto image = ntfs_test::read_image(kPopulated);
  if (image.empty()) {
    if (ntfs_test::running_under_ci()) FAIL() << "fixture missing";
    GTEST_SKIP() << "fixture missing";
  }
  const auto manifest = ntfs_test::load_manifest(kPopulated);
  const auto* row = manifest.find("hardlinks/a/another-name-for-the-same-file-001");
  ASSERT_NE(row, nullptr);
  const uint64_t many = row->mft;
  auto m = ntfs_test::open_memory(std::move(image));
  ASSERT_TRUE(m);
  Volume& v = *m->volume;
  std::optional<filename::FileName> held;
  {
    auto view = v.view(*v.read_record(many));
    ASSERT_TRUE(view && view->list());
    for (const auto& e : *view->list()) {
      if (e.type_code != attribute::kTypeFileName || e.record() == many) continue;
      auto name = filename::FileName::parse(*view->resolve(e)->resident_value());
      ASSERT_TRUE(name);
      if (name->name_space == filename::kNamespaceDos) continue;
      held = *name;
      break;
    }
  }
  ASSERT_TRUE(held);
  ASSERT_TRUE(v.enable_writes());
  ASSERT_TRUE(v.begin_modification());
  auto parent = v.read_record(held->parent);
  ASSERT_TRUE(parent && v.remove_name(*parent, held->name));
  ASSERT_TRUE(v.write_record(*parent));
  ASSERT_TRUE(v.mark_clean());
  {
    auto damaged = ntfs_test::open_memory(m->device->image(), false);
    auto checked = damaged->volume->check();
    ASSERT_TRUE(checked);
    EXPECT_TRUE(checked->second.stale_names.empty());
    ASSERT_EQ(checked->second.missing_names.size(), 1u) << describe(checked->first);
    EXPECT_EQ(checked->second.missing_names.front().record, many);
  }

  auto repaired = repair(m->device->image());
  ASSERT_TRUE(repaired.result) << repaired.result.error().text();
  auto after = ntfs_test::open_memory(repaired.image, false);
  auto checked = after->volume->check();
  ASSERT_TRUE(checked);
  EXPECT_TRUE(checked->first.is_clean()) << describe(checked->first);
  auto found = after->volume->lookup_name(*after->volume->read_record(held->parent), held->name);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->record, many);
  auto st = after->volume->stat(*after->volume->read_record(many));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->link_count, 150);
}

// A name whose parent is gone cannot be put back: the repair says so.
TEST(Repair, UnreachableRecordWithoutParentIsLeft) {
  auto p = geom();
  const uint64_t n = free_record(p);
  auto r = p.record(kHello);
  r.number = n;
  bytes::store_u32(r.data.data() + record::kRecordNumberOffset, uint32_t(n));
  auto name = **r.find(attribute::kTypeFileName, "");
  const size_t at = name.resident_range()->first + filename::kParentOffset;
  bytes::store_u64(r.data.data() + at, (uint64_t(1) << 48) | free_record(p, n + 1));
  // Drop the data attribute: its clusters are hello's own.
  p.put_record(r);
  p.set_record_bit(n, true);
  auto repaired = repair(p.image());
  EXPECT_TRUE(ntfs_test::is_error(repaired.result, ErrorKind::NotSafeToWrite, chk::kLeftProblems))
      << (repaired.result ? describe(*repaired.result) : repaired.result.error().text());
}

// Opens `image` over a power-cut device; with `journal`, writes are enabled
// and the journal file attached first, as the file-system module does.
ntfs_test::Mounted<ntfs_test::PowerCutDevice> open_cut(const std::vector<uint8_t>& image, bool journal,
                                                       ntfs_test::PowerCutOptions options = {}) {
  auto m = ntfs_test::mount(std::make_unique<ntfs_test::PowerCutDevice>(image, options));
  EXPECT_TRUE(m) << m.error().text();
  if (journal) {
    EXPECT_TRUE(ntfs_test::enable_for_writing(*m->volume, true));
  }
  return std::move(*m);
}

// With a journal attached, the repair's fixes are committed before the
// volume is marked clean: the device alone holds the repaired volume.
TEST(Repair, FixesAreCommittedBeforeTheCleanMark) {
  const auto& image = ntfs_test::journaled_image(kVolumeName);
  if (image.empty()) {
    if (ntfs_test::running_under_ci()) FAIL() << "ntfs-3g tools missing";
    GTEST_SKIP() << "ntfs-3g tools missing";
  }
  for (size_t i : {size_t(0), size_t(2)}) {
    const auto c = repairable_cases()[i];
    SCOPED_TRACE(c.what);
    VolumePatch p(image);
    c.patch(p);
    auto m = open_cut(p.image(), true);
    auto result = m.volume->repair();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(m.volume->writing.writes_enabled);
    // Power lost right after the repair returns.
    auto after = ntfs_test::open_memory(m.device->persisted(), false);
    auto checked = after->volume->check();
    ASSERT_TRUE(checked);
    EXPECT_TRUE(checked->first.is_clean()) << describe(checked->first);
    EXPECT_FALSE(after->volume->volume_information()->flags & volume::kVolumeDirty);
    expect_manifest(*after->volume, kVolumeName, c.renamed);
  }
}

// Power lost after `cut` writes of a repair of `image`. The next mount
// recovers the volume or asks for a repair, and a second repair brings it
// clean with every file of the manifest. Without a journal nothing keeps the
// old bytes of a torn record or index block: the second repair may refuse,
// with an error and without a write. False when it refused.
bool repaired_after_cut(const std::vector<uint8_t>& image, bool journal,
                        ntfs_test::PowerCutOptions options, uint64_t cut, const Case& c) {
  auto m = open_cut(image, journal, options);
  m.device->cut_after(cut);
  EXPECT_FALSE(m.volume->repair());
  auto next = ntfs_test::mount(std::make_unique<ntfs_test::MemoryDevice>(m.device->persisted()));
  EXPECT_TRUE(next) << next.error().text();
  if (!next) return false;
  if (auto recovered = next->volume->recover(); !recovered) {
    EXPECT_EQ(recovered.error().kind(), ErrorKind::NotSafeToWrite) << recovered.error().text();
    EXPECT_NE(recovered.error().text().find("needs repair"), std::string::npos)
        << recovered.error().text();
  }
  const bool may_refuse = !journal && options.tear;
  const auto before = may_refuse ? next->device->image() : std::vector<uint8_t>();
  auto again = next->volume->repair();
  if (!again && may_refuse) {
    EXPECT_TRUE(again.error().kind() == ErrorKind::Corrupt ||
                again.error().kind() == ErrorKind::NotSafeToWrite)
        << again.error().text();
    EXPECT_TRUE(next->device->image() == before) << "a refused repair wrote";
    return false;
  }
  EXPECT_TRUE(again) << again.error().text();
  if (!again) return false;
  EXPECT_TRUE(again->is_clean());
  // A fresh mount of what the device holds.
  auto sound = Volume::open(*next->device);
  EXPECT_TRUE(sound) << sound.error().text();
  if (!sound) return false;
  auto checked = (*sound)->check();
  EXPECT_TRUE(checked && checked->first.is_clean())
      << (checked ? describe(checked->first) : checked.error().text());
  EXPECT_FALSE((*sound)->volume_information()->flags & volume::kVolumeDirty);
  expect_manifest(**sound, kVolumeName, c.renamed);
  return true;
}

// Power lost at every device write of a repair, in each way the device can
// lose it (in order, torn, writes since the last flush lost in any subset),
// with and without a journal. The cases swept are NTFS_REPAIR_CUT_CASES
// (default: the leaked clusters and the renamed file name; "all" for every
// case); the torn and cache modes run NTFS_POWERCUT_SEEDS seeds.
class RepairPowerCut : public testing::TestWithParam<ntfs_test::PowerCutMode> {};

TEST_P(RepairPowerCut, EveryCutIsRepairedAgain) {
  const char* knob = std::getenv("NTFS_REPAIR_CUT_CASES");
  const auto cases = repairable_cases();
  std::vector<size_t> chosen{0, 2};
  if (knob && std::string(knob) == "all")
    for (size_t i = 0; i < cases.size(); ++i)
      if (i != 0 && i != 2) chosen.push_back(i);
  const auto mode = GetParam().options;
  const uint64_t seeds = mode.tear || mode.volatile_cache ? ntfs_test::powercut_seeds() : 1;
  const auto& journaled = ntfs_test::journaled_image(kVolumeName);
  for (bool journal : {false, true}) {
    if (journal && journaled.empty()) continue;
    for (size_t i : chosen) {
      SCOPED_TRACE(std::string(cases[i].what) + (journal ? ", journal" : ", no journal"));
      VolumePatch p(journal ? journaled : ntfs_test::read_image(kVolumeName));
      cases[i].patch(p);
      if (journal && (p.view().volume->volume_information()->flags & volume::kVolumeDirty)) continue;
      uint64_t writes = 0;
      {
        auto m = open_cut(p.image(), journal, mode);
        ASSERT_TRUE(m.volume->repair());
        writes = m.device->writes;
      }
      uint64_t refused = 0;
      for (uint64_t seed = 0; seed < seeds; ++seed) {
        for (uint64_t cut = 0; cut < writes; ++cut) {
          SCOPED_TRACE("seed " + std::to_string(seed) + ", cut after " + std::to_string(cut) + " of " +
                       std::to_string(writes));
          auto options = mode;
          options.seed = seed * 1000 + cut;
          if (!repaired_after_cut(p.image(), journal, options, cut, cases[i])) ++refused;
          if (HasFailure()) return;
        }
      }
      std::printf("%s%s: %llu writes, %llu cuts refused\n", cases[i].what, journal ? " (journal)" : "",
                  static_cast<unsigned long long>(writes), static_cast<unsigned long long>(refused));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, RepairPowerCut, testing::ValuesIn(ntfs_test::powercut_modes()),
                         [](const auto& info) { return std::string(info.param.name); });

// Without a journal a repair's writes reach the medium one after another: a
// device cache that kept a later write of an index fix and lost an earlier
// one left a volume that the next repair refused (an emptied leaf block,
// power lost after the 7th write).
TEST(Repair, WithoutAJournalACacheKeepsTheWriteOrder) {
  const auto c = repairable_cases()[3];
  VolumePatch p(ntfs_test::read_image(kVolumeName));
  c.patch(p);
  EXPECT_TRUE(repaired_after_cut(p.image(), false,
                                 {.flush_support = true, .volatile_cache = true, .seed = 7}, 7, c));
}

}  // namespace
