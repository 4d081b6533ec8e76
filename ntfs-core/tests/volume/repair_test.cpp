// The repair on patched fixture images: each repairable finding fixed to a
// clean volume that the check, ntfs-3g and the manifest accept; refusals
// that write nothing; and power cut at every device write of a repair.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <sstream>

#include "base/bytes.h"
#include "fixture.h"
#include "format/attribute_type.h"
#include "format/index_block.h"
#include "format/index_node.h"
#include "memory_device.h"
#include "ntfs_tools.h"
#include "powercut_device.h"
#include "recording_device.h"
#include "volume/check.h"
#include "volume/repair.h"
#include "volume/volume.h"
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

// ntfs-3g mounts the image read-write and lists every file.
void expect_ntfs3g_accepts(const std::vector<uint8_t>& image) {
  if (!ntfs_test::ntfs_tools_present() || !ntfs_test::fuse_present()) return;
  ntfs_test::TempImage file(image);
  auto out = ntfs_test::with_ntfs3g_mount(file.path(), "ls -laR \"$MNT\" > /dev/null && find \"$MNT\" -type f -exec cat {} + > /dev/null");
  EXPECT_EQ(out.status, 0) << out.output;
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
  expect_ntfs3g_accepts(image);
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
ntfs_test::Mounted<ntfs_test::PowerCutDevice> open_cut(const std::vector<uint8_t>& image, bool journal) {
  auto m = ntfs_test::mount(std::make_unique<ntfs_test::PowerCutDevice>(image));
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

// Power lost at every device write of a repair, with and without a journal:
// the volume then needs the same repair again or is clean, and every file of
// the manifest stays. The cases swept are NTFS_REPAIR_CUT_CASES (default: the
// leaked clusters and the renamed file name; "all" for every case).
TEST(Repair, PowerCutAtEveryWrite) {
  const char* knob = std::getenv("NTFS_REPAIR_CUT_CASES");
  const auto cases = repairable_cases();
  std::vector<size_t> chosen{0, 2};
  if (knob && std::string(knob) == "all")
    for (size_t i = 0; i < cases.size(); ++i)
      if (i != 0 && i != 2) chosen.push_back(i);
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
        auto m = open_cut(p.image(), journal);
        ASSERT_TRUE(m.volume->repair());
        writes = m.device->writes;
      }
      std::printf("%s%s: %llu writes\n", cases[i].what, journal ? " (journal)" : "",
                  static_cast<unsigned long long>(writes));
      for (uint64_t cut = 0; cut < writes; ++cut) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(writes));
        auto m = open_cut(p.image(), journal);
        m.device->cut_after(cut);
        EXPECT_FALSE(m.volume->repair());
        auto again = repair(m.device->persisted());
        ASSERT_TRUE(again.result) << again.result.error().text();
        auto sound = ntfs_test::open_memory(again.image, false);
        auto checked = sound->volume->check();
        ASSERT_TRUE(checked && checked->first.is_clean());
        EXPECT_FALSE(sound->volume->volume_information()->flags & volume::kVolumeDirty);
        expect_manifest(*sound->volume, kVolumeName, cases[i].renamed);
      }
    }
  }
}

}  // namespace
