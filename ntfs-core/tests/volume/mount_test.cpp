// Opening volumes, volume information, $LogFile state, the write-safety check
// and $MFTMirr: on every fixture volume, on the write-safety states of
// state-base.img, and on synthetic volumes for the shapes mkntfs never makes.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "format/attribute_list.h"
#include "fixture.h"
#include "volume/core/mount.h"
#include "synthetic_volume.h"
#include "volume/core/volume.h"
#include "volume_access.h"

using namespace ntfs_core;
using namespace ntfs_core::volume;
using ntfs_test::Geometry;
using ntfs_test::ok;
using ntfs_test::SyntheticVolume;
using ntfs_test::is_error;
using Bytes = std::vector<uint8_t>;

namespace {

bool is(const Error& e, ErrorKind kind, const char* message) { return e.is(kind, message); }

// Opens an image that must be refused and returns the error. If it opens after all, the test is
// marked failed and a NotFound error is returned, so that callers still have an error to compare
// instead of reading one from a successful result.
Error open_error(const Bytes& image) {
  auto v = ntfs_test::open_memory(image);
  EXPECT_FALSE(v) << "opened";
  return v ? Error::not_found() : v.error();
}

// "-" when the check passes, else the refusal's text.
std::string check_text(Volume& v, bool ours) {
  // A refusal gives its bare message, which can be compared with constants such as kMarkedDirty
  // and with the columns of states.tsv. Another kind of error gives its full text with the kind in
  // it, so a Corrupt error is not mistaken for a refusal with the same words.
  auto r = v.check_writable(ours);
  if (r) return "-";
  if (r.error().kind() != ErrorKind::NotSafeToWrite) return r.error().text();
  return r.error().message();
}

// One line of states.tsv: a write-safety state of state-base.img.
struct State {
  // Filled from the four columns of a row in this order. In the two refusal columns "-" means that
  // the check passes, the same mark that check_text returns.
  std::string name, refusal_ours_false, refusal_ours_true, operations;
};

// Splits a fixture table into rows of tab-separated fields, leaving out blank lines and lines
// starting with '#'. A file that cannot be opened gives no rows and no error, so callers have to
// notice an empty table themselves.
std::vector<std::vector<std::string>> tsv_rows(const std::string& file) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(ntfs_test::fixture_path(file));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream ss(line);
    // getline yields nothing after a final tab, so an empty last column is dropped: "a\tb\t" gives
    // two fields, not three. Callers that test the field count then skip such a row.
    for (std::string f; std::getline(ss, f, '\t');) fields.push_back(f);
    rows.push_back(fields);
  }
  return rows;
}

// Rows without exactly four fields are left out silently; the test that uses the list asserts a
// minimum number of states to catch a missing or badly formed table.
std::vector<State> load_states() {
  std::vector<State> states;
  for (auto& f : tsv_rows("states.tsv"))
    if (f.size() == 4) states.push_back({f[0], f[1], f[2], f[3]});
  return states;
}

// state-base.img with the byte patches of the named states applied in order.
Bytes state_image(std::initializer_list<std::string_view> names) {
  // The base image and the patch table are read once and shared by later calls. The patches go
  // into a copy, so one state does not leak into the next.
  static const Bytes base = ntfs_test::read_image("state-base");
  static const auto patches = tsv_rows("state-patches.tsv");
  Bytes image = base;
  for (std::string_view name : names) {
    size_t applied = 0;
    for (auto& f : patches) {
      if (f.size() != 3 || f[0] != name) continue;
      // A patch row is a state name, a decimal offset and a string of hex digits. With offset 100
      // and "0a1b", i = 0 sets byte 100 to 0x0a and i = 2 sets byte 101 to 0x1b. An offset past
      // the image makes at() throw rather than write outside it.
      uint64_t at = std::stoull(f[1]);
      for (size_t i = 0; i + 1 < f[2].size(); i += 2)
        image.at(at + i / 2) = uint8_t(std::stoul(f[2].substr(i, 2), nullptr, 16));
      ++applied;
    }
    // A misspelt name or a missing table would otherwise hand back the unpatched base, and the
    // test would examine the wrong state.
    EXPECT_GT(applied, 0u) << "no patches for state " << name;
  }
  return image;
}

}  // namespace

// ---- Fixture volumes ----

TEST(OpenFixture, EveryGeometryMatchesItsManifest) {
  auto names = ntfs_test::fixture_names();
  ASSERT_FALSE(names.empty()) << "no images in " << NTFS_TESTDATA_DIR;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto m = ntfs_test::load_manifest(name);
    ASSERT_FALSE(m.properties.empty());
    auto v = ntfs_test::open_fixture(name);
    ASSERT_TRUE(v) << v.error().text();
    Volume& volume = *v->volume;
    const auto& b = volume.boot();
    EXPECT_EQ(b.bytes_per_sector, m.number("sector_size"));
    EXPECT_EQ(b.cluster_size, m.number("cluster_size"));
    EXPECT_EQ(b.record_size, m.number("record_size"));
    EXPECT_EQ(b.index_block_size, m.number("index_block_size"));
    EXPECT_EQ(b.serial, m.number("serial"));
    EXPECT_EQ(b.total_sectors, m.number("total_sectors"));
    EXPECT_EQ(b.mft_lcn, m.number("mft_lcn"));
    EXPECT_EQ(b.mftmirr_lcn, m.number("mftmirr_lcn"));
    EXPECT_TRUE(volume.mft_initialized);

    auto info = volume.volume_information();
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->label, m.properties["volume"]);
    EXPECT_EQ(info->major_version, 3);
    EXPECT_EQ(info->minor_version, 1);

    // Every item of the manifest is an in-use record.
    for (const auto& row : m.rows) {
      auto r = volume.read_record(row.mft);
      ASSERT_TRUE(r) << row.path << ": " << r.error().text();
      EXPECT_TRUE(r->is_in_use()) << row.path;
      // Rows of other kinds are checked for being in use but say nothing about the directory flag.
      if (row.kind == "dir" || row.kind == "file") {
        EXPECT_EQ(r->is_directory(), row.kind == "dir") << row.path;
      }
    }
    // The mirror region of a volume that was unmounted cleanly is whole.
    auto [mft, mirror] = ok(volume.read_first_records());
    EXPECT_EQ(mft, mirror);
    EXPECT_TRUE(volume.logfile_state());
  }
}

// Under CI a missing image fails instead of skipping, and every image the
// tree holds packed is listed whether or not it was unpacked.
void missing_image_under_ci() {
  setenv("CI", "true", 1);
  NTFS_FIXTURE_MISSING("nothing.img");
}

TEST(OpenFixture, AMissingImageFailsUnderCi) {
  const char* was = std::getenv("CI");
  // The value is copied because the pointer from getenv may no longer be valid once setenv changes
  // the variable. The optional keeps "not set" apart from "set to an empty string" for the restore
  // at the end.
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  // EXPECT_FATAL_FAILURE runs its statement inside a static function and cannot refer to local
  // variables, and a fatal failure returns from the function it occurs in. Both are why the macro
  // under test is wrapped in a free function.
  EXPECT_FATAL_FAILURE(missing_image_under_ci(), "fixture missing: nothing.img");
  const auto names = ntfs_test::fixture_names();
  // Compares the packed images of the source tree with the list that the fixture tests loop over.
  // An image that was packed but not listed would drop out of those tests without a sign.
  for (const auto& packed : ntfs_test::names_ending(std::string(NTFS_TESTDATA_SOURCE) + "/images", ".img.zst"))
    EXPECT_TRUE(std::find(names.begin(), names.end(), packed) != names.end()) << packed;
  // The environment belongs to the whole test process, so CI is put back as it was; later tests
  // choose between skipping and failing by it.
  if (saved)
    setenv("CI", saved->c_str(), 1);
  else
    unsetenv("CI");
}

TEST(OpenFixture, FragmentedMftIsJoinedThroughItsAttributeList) {
  if (!ntfs_test::has_fixture("mft-attrlist")) NTFS_FIXTURE_MISSING("mft-attrlist.img");
  auto v = ntfs_test::open_fixture("mft-attrlist");
  ASSERT_TRUE(v) << v.error().text();
  Volume& volume = *v->volume;
  auto mft = ok(volume.read_record(0));
  ASSERT_TRUE(ok(mft.find(attribute::kTypeAttributeList, "")));
  // The $DATA found in record 0 itself describes just the first part of $MFT. The volume's run
  // list must be longer than that, which shows that the extents named by the attribute list were
  // added.
  const auto first = ok(ok(mft.find(0x80, ""))->non_resident());
  auto runs = volume.clone_mft_runs();
  ASSERT_GT(runs->size(), first.runs.size());
  // Each run must start at the VCN where the one before it ends: a run at VCN 0 of length 8 is
  // followed by one at VCN 8. An extent joined in the wrong place breaks this.
  for (size_t i = 1; i < runs->size(); ++i)
    EXPECT_EQ((*runs)[i].vcn, (*runs)[i - 1].vcn + (*runs)[i - 1].length);
  EXPECT_GE(runlist::total_clusters(*runs) * volume.cluster_size(), volume.mft_size());
  // Every record, those of the later extents included, is reachable.
  for (uint64_t n = 0; n < volume.record_count(); ++n) {
    auto r = volume.read_record(n);
    // Corrupt is accepted because a slot need not hold a valid record. Run list errors are Corrupt
    // too, so the next assertion rules them out by message; otherwise a badly joined $MFT would
    // pass here as a row of unused slots.
    ASSERT_TRUE(r || r.error().kind() == ErrorKind::Corrupt) << n << ": " << r.error().text();
    ASSERT_FALSE(!r && (r.error().is(ErrorKind::Corrupt, kReadPastEndOfRunlist) ||
                        r.error().is(ErrorKind::Corrupt, kGapInRunlist)));
  }
  for (const auto& row : ntfs_test::load_manifest("mft-attrlist").rows)
    EXPECT_TRUE(volume.read_record(row.mft)) << row.path;
}

// ---- The write-safety check on the state images ----

TEST(CheckWritable, EveryStateGivesItsTextInOrder) {
  auto states = load_states();
  ASSERT_GE(states.size(), 20u) << "states.tsv missing or short";
  for (const auto& s : states) {
    SCOPED_TRACE(s.name);
    // "clean" is the base image itself and is asked for with an empty list, since state_image
    // reports a failure for a name that has no patches.
    auto v = ntfs_test::open_memory(s.name == "clean" ? state_image({}) : state_image({s.name}));
    ASSERT_TRUE(v) << v.error().text();
    EXPECT_EQ(check_text(*v->volume, false), s.refusal_ours_false);
    EXPECT_EQ(check_text(*v->volume, true), s.refusal_ours_true);
    // enable_writes is the check with ours false, then the flag.
    auto enabled = v->volume->enable_writes();
    // enable_writes must come to the same verdict as the check with ours false, and a refused call
    // must leave the flag off.
    EXPECT_EQ(bool(enabled), s.refusal_ours_false == "-");
    EXPECT_EQ(v->volume->writing.writes_enabled, s.refusal_ours_false == "-");
  }
}

// No state image has a dirty flag over a clean $LogFile: the two patches
// together make one.
TEST(CheckWritable, DirtyOverCleanLogWasAnotherSystem) {
  auto v = ntfs_test::open_memory(state_image({"dirty", "log-clean"}));
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(check_text(*v->volume, false), kMarkedDirty);
  EXPECT_EQ(check_text(*v->volume, true), kDirtyByOtherSystem);
  // The same dirty flag over a log that is in use: with ours true the answer is now about the log,
  // not about another system.
  auto inuse = ntfs_test::open_memory(state_image({"dirty", "log-inuse"}));
  ASSERT_TRUE(inuse);
  EXPECT_EQ(check_text(*inuse->volume, true), kLogFileInUse);
}

TEST(CheckWritable, ErrorTextsAsTheModuleSeesThem) {
  auto v = ntfs_test::open_memory(state_image({"log-inuse"}));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->volume->check_writable(false).error().text(),
            "NotSafeToWrite(\"log file is in use\")");
}

TEST(IsHibernated, LettersInAnyCase) {
  struct Case {
    const char* bytes;
    bool hibernated;
  } cases[] = {{"hibr", true}, {"HIBR", true}, {"HiBr", true}, {"hIbR", true},
               {"hibx", false}, {"wake", false}, {"HIB\0", false}, {"hib", false}};
  for (const auto& c : cases) {
    // The length is given by hand because the strings hide it. "hib" is passed as three bytes, a
    // head too short to compare, while "HIB\0" is passed as four, its last byte being the NUL.
    // Building the span from strlen would make both of them three bytes long.
    std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(c.bytes),
                                   std::string_view(c.bytes) == "hib" ? 3 : 4);
    EXPECT_EQ(is_hibernated(bytes), c.hibernated) << c.bytes;
  }
}

// ---- Synthetic volumes: opening ----

TEST(Open, RefusesWhatIsNotNtfs) {
  SyntheticVolume s;
  Bytes other = s.image;
  // The eight bytes at offset 3 of the boot sector name the file system. Nothing else changes, so
  // the refusal must come from them.
  std::memcpy(other.data() + 3, "EXFAT   ", 8);
  EXPECT_EQ(open_error(other).kind(), ErrorKind::NotNtfs);

  // A device of 100 bytes cannot supply a whole boot sector. The device's own error must come
  // through, not a verdict that the volume is not NTFS.
  ntfs_test::MemoryDevice tiny(Bytes(100));
  EXPECT_EQ(Volume::open(tiny).error(), Error::device(5));

  Bytes bad_cluster = s.image;
  // Byte 0x0D holds the sectors per cluster, and 3 is not a power of two. The name at offset 3 is
  // intact, so this is a damaged NTFS volume and not a foreign one.
  bad_cluster[0x0D] = 3;
  EXPECT_TRUE(is(open_error(bad_cluster), ErrorKind::Corrupt, boot::kSectorsPerCluster));
}

TEST(Open, DamagedMftRecordFallsBackToMirror) {
  SyntheticVolume s;
  // The last two bytes of each 512-byte sector of a record are checked against its update sequence
  // number. Byte 1022 belongs to the second sector's pair, so changing it makes the record in $MFT
  // fail while the mirror copy still reads.
  s.image[s.mft_offset(0) + 1022] ^= 0xFF;  // update sequence mismatch
  auto v = ntfs_test::open_memory(s.image);
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->volume->mft_size(), s.g.records * s.g.record_size);

  s.image[s.mirror_offset(0)] = 'B';  // "BILE": the mirror's own error wins
  EXPECT_TRUE(is(open_error(s.image), ErrorKind::Corrupt, record::kFileRecordSignature));
}

TEST(Open, MftRecordRules) {
  using attribute::build_non_resident;
  using attribute::build_resident;
  const Geometry g;
  SyntheticVolume base(g);
  const auto whole = std::vector{SyntheticVolume::run(base.mft_lcn, base.mft_clusters)};
  const uint64_t size = g.records * g.record_size;
  // Every row breaks one rule for record 0 and names the message expected for it. The run starting
  // at VCN 4 leaves the start of $MFT undescribed; the one at clusters - 4 with length 16 ends 12
  // clusters past the volume; the last row claims one cluster more than its runs hold.
  struct Case {
    const char* what;
    std::vector<Bytes> attributes;
    bool in_use;
    const char* message;
  } cases[] = {
      {"not in use", {ok(build_non_resident(0x80, "", 0, whole, base.sizes(size)))}, false,
       kMftRecordNotInUse},
      {"no data", {*build_resident(0x10, "", Bytes(72), 0, false)}, true, kMftHasNoData},
      {"resident data", {*build_resident(0x80, "", Bytes(8), 0, false)}, true,
       attribute::kExpectedNonResident},
      {"not at VCN 0",
       {ok(build_non_resident(0x80, "", 0, std::vector{SyntheticVolume::run(base.mft_lcn, 16, 4)},
                              base.sizes(size)))},
       true, kMftDataNotAtVcn0},
      {"outside the volume",
       {ok(build_non_resident(0x80, "", 0, std::vector{SyntheticVolume::run(g.clusters - 4, 16)},
                              base.sizes(size)))},
       true, kRunOutsideVolume},
      {"size exceeds runs",
       {ok(build_non_resident(0x80, "", 0, whole, base.sizes(size + g.cluster_size)))}, true,
       kMftSizeExceedsRuns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyntheticVolume s(g);
    auto r = s.record(0, c.attributes);
    if (!c.in_use) r.mark_free();
    // put also writes the mirror unless told otherwise, so both copies of record 0 carry the fault
    // and falling back to the mirror cannot hide it.
    s.put(0, r);
    EXPECT_TRUE(is(open_error(s.image), ErrorKind::Corrupt, c.message))
        << open_error(s.image).text();
  }
}

// $MFT in three extents: the first in record 0, the others in records 16
// and 17, listed out of VCN order.
class MftExtents : public ::testing::Test {
 protected:
  SyntheticVolume s;
  // Where the second and third extents were moved to. split sets them, so they mean something only
  // after it has run.
  uint64_t lcn_b = 0, lcn_c = 0;

  // Moves VCNs 8-11 and 12-15 of $MFT elsewhere and describes them in
  // extension records; `c_vcn` is what the list says the third extent starts at.
  void split(uint64_t c_vcn = 12) {
    // The VCNs 8 and 12 used below assume a $MFT of exactly 16 clusters, which another default
    // geometry would change.
    ASSERT_EQ(s.mft_clusters, 16u);
    // Record 40 has to be written before the clusters move. With four records to a cluster it lies
    // in VCN 10, so it is carried along with VCNs 8-11; written later it would land in the old,
    // abandoned place.
    s.put(40, s.record(40, {*attribute::build_resident(0x80, "", Bytes{1, 2, 3}, 0, false)}));
    const uint64_t cs = s.g.cluster_size;
    auto moved = [&](uint64_t vcn) {
      Bytes bytes(s.image.begin() + ptrdiff_t((s.mft_lcn + vcn) * cs),
                  s.image.begin() + ptrdiff_t((s.mft_lcn + vcn + 4) * cs));
      // The old clusters are cleared, so a reader that took $MFT to be contiguous would find zeros
      // instead of a stale but valid copy of record 40.
      std::fill_n(s.image.begin() + ptrdiff_t((s.mft_lcn + vcn) * cs), 4 * cs, 0);
      return s.place(bytes).lcn.value();
    };
    lcn_b = uint64_t(moved(8));
    lcn_c = uint64_t(moved(12));
    const uint64_t size = s.g.records * s.g.record_size;
    // Records 16 and 17 lie in VCN 4, inside the first extent that stays in place. They can
    // therefore still be written at their usual offsets after the move, and can be read before the
    // other extents are known.
    auto extent = [&](uint64_t number, uint64_t lcn, uint64_t vcn) {
      auto a = ok(attribute::build_non_resident(0x80, "", 0,
                                                std::vector{SyntheticVolume::run(lcn, 4, vcn)},
                                                s.sizes(size)));
      auto r = s.record(number, {a});
      // A file reference keeps the record number in its low 48 bits and the sequence number above
      // them, so this value is record 0 with sequence 1.
      r.make_extension(uint64_t(1) << 48);
      s.put(number, r);
    };
    extent(16, lcn_b, 8);
    extent(17, lcn_c, 12);
    Bytes list;
    // The entries name the extents at VCN 0, then c_vcn, then 8, so a reader that trusts the order
    // of the list joins them wrongly. The last argument repeats the attribute id: 1 for the $DATA
    // in record 0, where the list itself has id 0, and 0 in the extension records.
    for (auto e : {attribute::build_list_entry(0x80, u"", 0, uint64_t(1) << 48, 1),
                   attribute::build_list_entry(0x80, u"", c_vcn, uint64_t(1) << 48 | 17, 0),
                   attribute::build_list_entry(0x80, u"", 8, uint64_t(1) << 48 | 16, 0)})
      list.insert(list.end(), e.begin(), e.end());
    s.put(0, s.record(0, {*attribute::build_resident(0x20, "", list, 0, false),
                          ok(attribute::build_non_resident(
                              0x80, "", 1, std::vector{SyntheticVolume::run(s.mft_lcn, 8)},
                              s.sizes(size)))}));
  }
};

TEST_F(MftExtents, AreJoinedInVcnOrder) {
  split();
  auto v = ntfs_test::open_memory(s.image);
  ASSERT_TRUE(v) << v.error().text();
  auto runs = *v->volume->clone_mft_runs();
  ASSERT_EQ(runs.size(), 3u);
  // The list names record 17 before record 16, yet the extent at VCN 8 must come first.
  EXPECT_EQ(runs[1], SyntheticVolume::run(lcn_b, 4, 8));
  EXPECT_EQ(runs[2], SyntheticVolume::run(lcn_c, 4, 12));
  auto r = v->volume->read_record(40);  // lies in the second extent
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->find(0x80, "").value());
}

TEST_F(MftExtents, GapIsRefused) {
  // The list now claims that the third extent starts at VCN 13 although the second one ends after
  // VCN 11. That leaves VCN 12 without an owner, and the volume must not open.
  split(13);
  EXPECT_TRUE(is(open_error(s.image), ErrorKind::Corrupt, kMftExtentsNotContiguous));
}

// $MFT's extension records are checked as every attribute-list walk checks
// them: in use, and an extension of record 0.
TEST_F(MftExtents, ExtensionRecordsMustBelongToRecordZero) {
  split();
  const uint64_t size = s.g.records * s.g.record_size;
  auto extent = ok(attribute::build_non_resident(
      0x80, "", 0, std::vector{SyntheticVolume::run(lcn_c, 4, 12)}, s.sizes(size)));
  struct Case {
    const char* what;
    uint64_t base_reference;
    bool in_use;
  } cases[] = {{"not in use", uint64_t(1) << 48, false},
               {"a base record", 0, true},
               {"another file's", uint64_t(1) << 48 | 5, true}};
  // Each case overwrites record 17 with an otherwise correct extent, so nothing carries over from
  // the case before. A base reference of 0 means make_extension is not called and the record stays
  // a base record; the last case points to record 5 instead of record 0.
  for (const auto& c : cases) {
    auto r = s.record(17, {extent});
    if (c.base_reference != 0) r.make_extension(c.base_reference);
    if (!c.in_use) r.mark_free();
    s.put(17, r);
    EXPECT_TRUE(is(open_error(s.image), ErrorKind::Corrupt, kListForeignRecord)) << c.what;
  }
}

TEST_F(MftExtents, ReloadReadsThemAgain) {
  split();
  auto v = ntfs_test::open_memory(s.image);
  ASSERT_TRUE(v) << v.error().text();
  auto& volume = *v->volume;
  ASSERT_TRUE(volume.read_record(40));
  ASSERT_TRUE(volume.read_record(40));  // a second miss in the chunk keeps it
  EXPECT_NE(volume.cache.records.size(), 0u);
  // The bitmap copy and the $MFT state are replaced by values that cannot be right. If the reload
  // kept either of them, the checks on the bitmap, the size and the three runs would show it.
  volume.mft_bitmap.bits = Bytes{1};
  volume.replace_mft({});
  ASSERT_TRUE(volume.reload_mft());
  EXPECT_EQ(volume.cache.records.size(), 0u);
  EXPECT_FALSE(volume.mft_bitmap.bits);
  EXPECT_EQ(volume.mft_size(), s.g.records * s.g.record_size);
  EXPECT_EQ(volume.clone_mft_runs()->size(), 3u);
  EXPECT_TRUE(volume.read_record(40));
}

TEST(CheckRuns, InsideTheVolume) {
  SyntheticVolume s;
  auto v = ok(ntfs_test::open_memory(s.image));
  const uint64_t n = s.g.clusters;
  using R = runlist::Run;
  // The last cluster is n - 1, so a run of length 1 there ends exactly at the end of the volume
  // and is still allowed.
  EXPECT_TRUE(v.volume->check_runs(std::vector<R>{{int64_t(n - 1), 0, 1}, {std::nullopt, 1, n}}));
  // A sparse run takes no clusters: it may be longer than the volume.
  EXPECT_TRUE(v.volume->check_runs(std::vector<R>{{std::nullopt, 0, 64 * n}, {int64_t(0), 64 * n, 1}}));
  // In order: a run ending one cluster past the volume, a sparse run whose VCN plus length wraps,
  // a negative LCN, a run whose VCN UINT64_MAX plus 1 wraps to 0, and an LCN whose end does not
  // fit in a signed 64-bit number. The wrapped sums would look small and pass a plain comparison.
  for (const auto& runs : {std::vector<R>{{int64_t(n - 1), 0, 2}}, std::vector<R>{{std::nullopt, UINT64_MAX, 2}},
                           std::vector<R>{{int64_t(-1), 0, 1}}, std::vector<R>{{int64_t(1), UINT64_MAX, 1}},
                           std::vector<R>{{INT64_MAX, 0, 2}}})
    EXPECT_TRUE(is_error(v.volume->check_runs(runs), ErrorKind::Corrupt, kRunOutsideVolume));
}

// ---- Synthetic volumes: state ----

TEST(VolumeInformation, LabelAndFieldBounds) {
  using attribute::build_resident;
  Bytes info(12, 0);
  // Bytes 8 and 9 are the major and minor version, and the flags take bytes 10 and 11. The
  // attribute therefore needs 12 bytes, which is why the case with 11 fails on a field out of
  // bounds.
  info[8] = 3, info[9] = 1, info[10] = 0x21;
  // "Ab" then an unpaired high surrogate and a trailing odd byte.
  Bytes label{'A', 0, 'b', 0, 0x00, 0xD8, 'x'};
  struct Case {
    const char* what;
    std::vector<Bytes> attributes;
    const char* message;  // nullptr: reads
  } cases[] = {
      {"label", {*build_resident(0x60, "", label, 0, false), *build_resident(0x70, "", info, 1, false)}, nullptr},
      {"no label", {*build_resident(0x70, "", info, 0, false)}, nullptr},
      {"no information", {*build_resident(0x60, "", label, 0, false)}, kVolumeHasNoInformation},
      {"11 bytes", {*build_resident(0x70, "", Bytes(11), 0, false)}, bytes::kFieldOutOfBounds},
      {"non-resident",
       {ok(attribute::build_non_resident(0x70, "", 0, std::vector{SyntheticVolume::run(900, 1)},
                                         {4096, 12, 12, std::nullopt}))},
       attribute::kExpectedResident},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SyntheticVolume s;
    s.put(3, s.record(3, c.attributes));
    auto v = ok(ntfs_test::open_memory(s.image));
    auto got = v.volume->volume_information();
    if (c.message) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(is(got.error(), ErrorKind::Corrupt, c.message)) << got.error().text();
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    // Two attributes mean that the label is present. Its unpaired surrogate becomes U+FFFD, the
    // bytes EF BF BD in UTF-8, and the odd last byte is dropped. A volume without a label
    // attribute reads as an empty label, not as an error.
    EXPECT_EQ(got->label, c.attributes.size() == 2 ? "Ab\xEF\xBF\xBD" : "");
    EXPECT_EQ(got->flags, 0x21);
    EXPECT_EQ(got->major_version, 3);
    EXPECT_EQ(got->minor_version, 1);
  }
}

TEST(LogFileState, SizeAndPages) {
  {
    SyntheticVolume s;
    auto v = ok(ntfs_test::open_memory(s.image));
    EXPECT_EQ(ok(v.volume->logfile_state()), logfile::LogState::Empty);
    EXPECT_EQ(check_text(*v.volume, false), "-");
  }
  {
    SyntheticVolume s;  // 8,191 bytes
    // Two clusters' worth of bytes are there, but the stream's size is 8,191, one byte short of
    // the 8,192 used in the last block. The length must be judged by the size, not by the space
    // allocated.
    auto log = ok(attribute::build_non_resident(0x80, "", 0, std::vector{s.place(Bytes(8192, 0xFF))},
                                                s.sizes(8191)));
    s.put(2, s.record(2, {log}));
    auto v = ok(ntfs_test::open_memory(s.image));
    EXPECT_TRUE(is_error(v.volume->logfile_state(), ErrorKind::Corrupt, kLogFileTooShort));
  }
  {
    SyntheticVolume s;
    s.put(2, s.record(2, {}));
    auto v = ok(ntfs_test::open_memory(s.image));
    EXPECT_TRUE(is(v.volume->logfile_state().error(), ErrorKind::Corrupt, kLogFileHasNoData));
    // The write check passes this error on as Corrupt instead of turning it into a refusal of kind
    // NotSafeToWrite.
    EXPECT_TRUE(is(v.volume->check_writable(false).error(), ErrorKind::Corrupt, kLogFileHasNoData));
  }
  {
    SyntheticVolume s;  // both restart pages damaged
    auto log = ok(attribute::build_non_resident(0x80, "", 0, std::vector{s.place(Bytes(8192, 0x11))},
                                                s.sizes(8192)));
    s.put(2, s.record(2, {log}));
    auto v = ok(ntfs_test::open_memory(s.image));
    // Pages that are present but unreadable are a reason not to write, so the kind is
    // NotSafeToWrite, unlike the Corrupt of a log that is too short or has no data.
    EXPECT_EQ(v.volume->logfile_state().error(), Error::not_safe_to_write(kLogFileUnreadable));
  }
}

TEST(CheckWritable, HiberfilHead) {
  // The four letters count only at the very start of the data: "WAKEHIBR" passes because they
  // begin at byte 4. Three bytes or none are too few to match and leave the volume writable.
  struct Case {
    Bytes data;
    const char* expect;
  } cases[] = {{{'H', 'I', 'B', 'R', 0}, kHibernated},
               {{'h', 'i', 'b', 'r'}, kHibernated},
               {{'H', 'I', 'B'}, "-"},
               {{'W', 'A', 'K', 'E', 'H', 'I', 'B', 'R'}, "-"},
               {{}, "-"}};
  for (const auto& c : cases) {
    SyntheticVolume s;
    s.set_root({{u"hiberfil.sys", 24}});
    s.put(24, s.record(24, {*attribute::build_resident(0x80, "", c.data, 0, false)}));
    auto v = ok(ntfs_test::open_memory(s.image));
    EXPECT_EQ(check_text(*v.volume, false), c.expect) << c.data.size();
  }
  SyntheticVolume s;  // a hiberfil.sys without data
  s.set_root({{u"hiberfil.sys", 24}});
  s.put(24, s.record(24, {}));
  auto v = ok(ntfs_test::open_memory(s.image));
  EXPECT_EQ(check_text(*v.volume, false), "-");
}

TEST(CheckWritable, VersionComesFirst) {
  // Flags are set as well as version 3.0, so there could be more than one ground for refusal; the
  // version is the one that must be reported.
  SyntheticVolume s({.volume_flags = 0x4001, .major = 3, .minor = 0});
  auto v = ok(ntfs_test::open_memory(s.image));
  EXPECT_EQ(check_text(*v.volume, false), kUnsupportedVersion);
  SyntheticVolume t({.volume_flags = 0x0008});  // not a maintenance flag
  auto w = ok(ntfs_test::open_memory(t.image));
  EXPECT_EQ(check_text(*w.volume, false), "-");
  // The field is cleared by hand on a volume that has just passed, so the refusal that follows
  // comes from it alone.
  w.volume->mft_initialized = false;
  EXPECT_EQ(check_text(*w.volume, false), kMftNotInitialized);
}

// ---- $MFTMirr ----

class RestoreMirror : public ::testing::Test {
 protected:
  SyntheticVolume s;

  // A changed record 3 ($Volume label) in $MFT only.
  void change_volume_record() {
    // The information attribute is kept valid at version 3.1, so the volume still opens normally.
    // The final false leaves the mirror's copy of record 3 as it was, which makes the two regions
    // differ.
    Bytes info(12, 0);
    info[8] = 3, info[9] = 1;
    s.put(3, s.record(3, {*attribute::build_resident(0x60, "", SyntheticVolume::utf16(u"new"), 0, false),
                          *attribute::build_resident(0x70, "", info, 1, false)}),
          false);
  }
  // Copies four records from the offset, the span that the mirror covers here, out of the image
  // before a device works on its own copy.
  Bytes region(uint64_t offset) {
    return Bytes(s.image.begin() + ptrdiff_t(offset),
                 s.image.begin() + ptrdiff_t(offset + 4 * s.g.record_size));
  }
};

TEST_F(RestoreMirror, EqualRegionsWriteNothing) {
  auto v = ok(ntfs_test::open_memory(s.image));
  ASSERT_TRUE(v.volume->restore_mirror());
  EXPECT_EQ(v.device->writes, 0u);
}

TEST_F(RestoreMirror, CopiesChangedRecords) {
  change_volume_record();
  auto v = ok(ntfs_test::open_memory(s.image));
  auto [mft, mirror] = ok(v.volume->read_first_records());
  EXPECT_NE(mft, mirror);
  ASSERT_TRUE(v.volume->restore_mirror());
  EXPECT_EQ(v.device->writes, 1u);
  auto [mft2, mirror2] = ok(v.volume->read_first_records());
  EXPECT_EQ(mft2, mirror2);
  // The $MFT side is unchanged, so the regions became equal by writing the mirror and not the
  // other way round.
  EXPECT_EQ(mft2, mft);
}

TEST_F(RestoreMirror, NeverCopiesADamagedRecord) {
  change_volume_record();
  // Bytes 510 and 511 end the first sector of the record and must match its update sequence
  // number.
  s.image[s.mft_offset(1) + 510] ^= 0xFF;  // record 1 in $MFT no longer parses
  const Bytes good_mirror = region(s.mirror_offset(0));
  auto v = ok(ntfs_test::open_memory(s.image));
  ASSERT_TRUE(v.volume->restore_mirror());
  auto [mft, mirror] = ok(v.volume->read_first_records());
  const size_t r = s.g.record_size;
  // Record 1 of the mirror keeps its good bytes, while the changed record 3 is still copied: one
  // damaged record does not stop the others from being restored.
  EXPECT_TRUE(std::equal(mirror.begin() + r, mirror.begin() + 2 * r, good_mirror.begin() + r));
  EXPECT_TRUE(std::equal(mirror.begin() + 3 * r, mirror.end(), mft.begin() + 3 * r));

  // Only the damaged record differs: nothing to write.
  auto again = ok(ntfs_test::open_memory(v.device->image()));
  ASSERT_TRUE(again.volume->restore_mirror());
  EXPECT_EQ(again.device->writes, 0u);
}

TEST_F(RestoreMirror, WritesOnlyInsideMirrorRuns) {
  // $MFTMirr's $DATA holds one record, not four.
  Geometry small{.cluster_size = 512};
  SyntheticVolume t(small);
  Bytes info(12, 0);
  info[8] = 3, info[9] = 1;
  // Record 3 must differ from its mirror, or there would be nothing to copy and the bounds of the
  // runs would not matter.
  t.put(3, t.record(3, {*attribute::build_resident(0x70, "", info, 1, false)}), false);
  // Two clusters of 512 bytes hold 1,024 bytes, which is record 0 alone. Record 3 would go to byte
  // 3,072 of the mirror, beyond what the file owns, so nothing may be written there.
  t.put(1, t.record(1, {ok(attribute::build_non_resident(
                          0x80, "", 0, std::vector{SyntheticVolume::run(small.mirror_lcn, 2)},
                          t.sizes(1024)))}));
  auto v = ok(ntfs_test::open_memory(t.image));
  EXPECT_TRUE(is(v.volume->restore_mirror().error(), ErrorKind::Corrupt, kMirrorOutsideItsRuns));
  EXPECT_EQ(v.device->writes, 0u);

  // $MFTMirr's runs elsewhere than the boot sector says.
  SyntheticVolume u(small);
  u.put(3, u.record(3, {*attribute::build_resident(0x70, "", info, 1, false)}), false);
  // Eight clusters are enough for four records, so here the length is right and the place is
  // wrong: the runs start 100 clusters after the mirror's location in the boot sector.
  u.put(1, u.record(1, {ok(attribute::build_non_resident(
                          0x80, "", 0, std::vector{SyntheticVolume::run(small.mirror_lcn + 100, 8)},
                          u.sizes(4096)))}));
  auto w = ok(ntfs_test::open_memory(u.image));
  EXPECT_TRUE(is(w.volume->restore_mirror().error(), ErrorKind::Corrupt, kMirrorOutsideItsRuns));
  EXPECT_EQ(w.device->writes, 0u);
}
