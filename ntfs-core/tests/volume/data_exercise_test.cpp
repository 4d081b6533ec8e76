// Random writes and size changes against an in-memory model on copies of
// every fixture geometry and of sparse files that ntfs-3g made (larger than
// the volume's free space): after every operation the engine reads each touched
// file back equal to the model; at every commit point the volume is marked
// clean and a fresh mount of the image, ntfscat, the cluster bitmap and our
// check agree.
//
// Between them, named streams come and go on the same files (up to a few
// hundred per file, empty to 64 KiB), so that contents and streams compete
// for room in the records. On the geometries the files include those that
// ntfs-3g gave many hard links, a hundred and more streams and 255-unit
// names; on the extension-records volume, files whose attributes already lie
// in extension records (fragmented contents, hundreds of streams and links).
// No operation may be refused for want of room in a record.
//
// NTFS_DATA_OPS sets the operations per geometry (short by default; 10000 is
// the full run), NTFS_DATA_SEED the seed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "cluster_owners.h"
#include "crowded_image.h"
#include "data_model.h"
#include "namespace_model.h"
#include "fixture.h"
#include "ntfs_tools.h"
#include "volume_access.h"
#include "volume_patch.h"
#include "writable_volume.h"

namespace {

using namespace ntfs_core;
using namespace ntfs_core::volume;

uint64_t knob(const char* name, uint64_t fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::strtoull(value, nullptr, 10) : fallback;
}

constexpr const char* kSparseVolume = "sparse";
constexpr const char* kExtensionVolume = "extension-records";

// The files of a fixture that the exerciser changes: on a geometry fixture
// its files (a few of the many small ones), on the sparse fixture the sparse
// files it holds in memory easily, and one plain file; on the
// extension-records volume its files with attribute lists and a few others.
std::vector<ntfs_test::ModelFile> exercised_files(const ntfs_test::Manifest& manifest,
                                                  std::string_view volume) {
  const bool sparse = volume == kSparseVolume, extension = volume == kExtensionVolume;
  std::vector<ntfs_test::ModelFile> out;
  for (const auto& row : manifest.rows) {
    if (row.kind != "file") continue;
    if (row.path.starts_with("many/") && row.path > "many/entry-005.txt") continue;
    if (sparse && !row.path.starts_with("small/") && row.path != "forty.bin") continue;
    if (extension && !(row.path.starts_with("frag/") || row.path == "streams/many.txt" ||
                       row.path.starts_with("xattr/x") || row.path == "grown/beside/log-0.bin" ||
                       row.path == "links/one/original" || row.path == "streams/dir/entry-04-abcd" ||
                       row.path.starts_with("grown/big/0000")))
      continue;
    out.push_back({row.mft, row.path, {}});
  }
  return out;
}

// The files ntfs-3g added to a geometry fixture (crowded_image.h).
ntfs_core::Status add_crowded_files(Volume& v, std::vector<ntfs_test::ModelFile>& files) {
  const std::string paths[] = {ntfs_test::kCrowdedLinked, ntfs_test::kCrowdedStreamy, "room/a/pair",
                               "room/" + ntfs_test::crowded_long_file()};
  for (const std::string& path : paths) {
    auto record = NTFS_TRY(ntfs_test::resolve_path(v, path));
    files.push_back({record.number, path, {}});
  }
  return {};
}

// The named streams of the model's files, changed between the data
// operations: a pool of names (some of 255 units, Korean, outside the BMP),
// values from empty to 64 KiB, most of them small.
class StreamSide {
 public:
  StreamSide(Volume& v, size_t files) : v_(v), streams_(files) {}

  ntfs_core::Status load(const std::vector<ntfs_test::ModelFile>& files) {
    for (size_t i = 0; i < files.size(); ++i) {
      auto record = NTFS_TRY(v_.read_record(files[i].record));
      for (const auto& name : NTFS_TRY(v_.list_streams(record))) {
        auto stream = NTFS_TRY(v_.open_stream(record, attribute::kTypeData, name));
        auto bytes = NTFS_TRY(v_.read_whole(*stream, uint64_t(1) << 30, "stream"));
        streams_[i][name] = std::vector<uint8_t>(bytes.begin(), bytes.end());
      }
    }
    return {};
  }

  // One set or removal on file `i` (record `record`); "" or "no space" when
  // the outcome is right, else what went wrong.
  std::string change(size_t i, uint64_t record, std::mt19937_64& rng, uint64_t now) {
    auto& mine = streams_[i];
    const bool grow = mine.size() < 30 || (mine.size() < 250 && rng() % 3 != 0);
    if (!grow) {
      auto it = std::next(mine.begin(), ptrdiff_t(rng() % mine.size()));
      last_ = "remove_stream " + it->first + " of file " + std::to_string(i);
      auto r = v_.remove_stream(record, it->first, now);
      if (!r) return r.error().text();
      mine.erase(it);
      return "";
    }
    const std::string name = stream_name(rng());
    const uint64_t roll = rng() % 20;
    const uint64_t size = roll < 2 ? 0 : roll < 14 ? 1 + rng() % 300 : roll < 19 ? 300 + rng() % 6000 : rng() % 65537;
    const auto value = ntfs_test::op_bytes(rng(), size);
    last_ = "set_stream " + name + " (" + std::to_string(size) + " bytes) of file " + std::to_string(i) + " with " +
            std::to_string(mine.size()) + " streams";
    auto body = [&] { return v_.set_stream(record, name, value, now); };
    auto r = body();
    if (!r && r.error().kind() == ErrorKind::NoSpace && v_.has_uncommitted() && v_.commit()) r = body();
    if (!r) return r.error().kind() == ErrorKind::NoSpace ? "no space" : r.error().text();
    // Names differ from each other in more than letter case.
    mine[name] = value;
    return "";
  }

  // The engine lists and reads file `i`'s streams as the model holds them.
  std::string differences(size_t i, uint64_t record) {
    auto base = v_.read_record(record);
    if (!base) return base.error().text();
    auto listed = v_.list_streams(*base);
    if (!listed) return listed.error().text();
    std::set<std::string> got(listed->begin(), listed->end()), want;
    for (const auto& [name, value] : streams_[i]) {
      want.insert(name);
      auto s = v_.open_stream(*base, attribute::kTypeData, name);
      if (!s || !*s) return "stream " + name + " missing";
      auto bytes = v_.read_whole(**s, uint64_t(1) << 30, "stream");
      if (!bytes || !std::equal(bytes->begin(), bytes->end(), value.begin(), value.end()))
        return "stream " + name + " contents";
    }
    return got == want ? "" : "stream names";
  }

  const std::string& last() const { return last_; }
  size_t count() const {
    size_t n = 0;
    for (const auto& s : streams_) n += s.size();
    return n;
  }

 private:
  static std::string stream_name(uint64_t x) {
    const uint64_t k = x % 300;
    if (k % 10 == 3) return ntfs_core::bytes::utf16_to_utf8(ntfs_test::mixed_name(u"long-", 255, k));
    if (k % 10 == 5) return "스트림-" + std::to_string(k);
    if (k % 10 == 7) return "\xF0\x9F\x98\x80-" + std::to_string(k);
    return "xattr-" + std::to_string(k);
  }

  Volume& v_;
  std::vector<std::map<std::string, std::vector<uint8_t>>> streams_;
  std::string last_;
};

// The most bytes the model's files hold together: a third of the volume, or
// on the sparse fixture more than the volume, since holes take no place.
uint64_t budget(const Volume& v, bool sparse) {
  const uint64_t bytes = v.cluster_count() * v.cluster_size();
  return sparse ? 4 * bytes : bytes / 3;
}

// ntfscat's reading of every model file equals the model.
void check_with_ntfscat(const std::vector<uint8_t>& image, ntfs_test::DataModel& model) {
  ntfs_test::TempImage file(image);
  char dir[] = "/tmp/varnontfs-cat-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string script;
  for (const auto& f : model.files())
    script += "ntfscat -i " + std::to_string(f.record) + " " + file.path() + " > " + dir + "/" +
              std::to_string(f.record) + " || exit 1; ";
  auto r = ntfs_test::run_tool(script);
  EXPECT_EQ(r.status, 0) << r.output;
  for (const auto& f : model.files()) {
    const std::string path = std::string(dir) + "/" + std::to_string(f.record);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(got == f.bytes) << f.path << ": ntfscat read " << got.size() << " bytes, model holds "
                                << f.bytes.size();
    unlink(path.c_str());
  }
  rmdir(dir);
}

class Exercise : public testing::TestWithParam<const char*> {};

TEST_P(Exercise, ModelAgreesAfterEveryOperationAndCommit) {
  const std::string_view volume = GetParam();
  const bool sparse = volume == kSparseVolume;
  const bool geometry = !sparse && volume != kExtensionVolume;
  // The geometries with the files ntfs-3g adds; without FUSE, as they are.
  const auto& crowded = geometry ? ntfs_test::crowded_image(volume) : std::vector<uint8_t>();
  if (geometry && crowded.empty() && ntfs_test::running_under_ci()) FAIL() << "ntfs-3g could not add the crowded files";
  auto m = ntfs_test::open_session_on<ntfs_test::MemoryDevice>(crowded.empty() ? ntfs_test::journaled_image(volume)
                                                                               : crowded);
  REQUIRE_VOLUME(m);
  Volume& v = *m->volume;
  const bool tools = ntfs_test::ntfs_tools_present();
  if (!tools && ntfs_test::running_under_ci()) FAIL() << "ntfs-3g tools missing";

  const uint64_t ops = knob("NTFS_DATA_OPS", 300);
  const uint64_t seed = knob("NTFS_DATA_SEED", 20261216);
  SCOPED_TRACE("seed " + std::to_string(seed));
  auto baseline = ntfs_test::bitmap_mismatches(v);
  ASSERT_TRUE(baseline) << baseline.error().text();

  auto files = exercised_files(ntfs_test::load_manifest(volume), volume);
  if (!crowded.empty()) {
    ASSERT_TRUE(add_crowded_files(v, files));
  }
  ntfs_test::DataModel model(v, files, budget(v, sparse));
  ASSERT_TRUE(model.load());
  StreamSide streams(v, files.size());
  ASSERT_TRUE(streams.load(files));
  std::mt19937_64 rng(seed);
  uint64_t now = 133000000000000000ull;
  uint64_t next_check = 1 + rng() % 64;
  unsigned no_space = 0;
  for (uint64_t i = 0; i < ops; ++i) {
    if (rng() % 100 < 15) {
      const size_t f = size_t(rng() % files.size());
      const uint64_t record = model.files()[f].record;
      const auto outcome = streams.change(f, record, rng, ++now);
      SCOPED_TRACE("operation " + std::to_string(i) + ": " + ntfs_test::brief(streams.last()) + " (" +
                   ntfs_test::brief(model.files()[f].path) + ")");
      if (outcome == "no space") ++no_space;
      else ASSERT_EQ(outcome, "");
      ASSERT_EQ(streams.differences(f, record), "");
      auto same = model.check(f);
      ASSERT_TRUE(same) << same.error().text();
      continue;
    }
    const auto op = model.random_op(rng);
    SCOPED_TRACE("operation " + std::to_string(i) + ": " + op.text());
    const auto before = model.files()[op.file].bytes.size();
    auto r = model.apply(op, ++now);
    if (!r) {
      ASSERT_EQ(r.error().kind(), ErrorKind::NoSpace) << r.error().text();
      ++no_space;
      ASSERT_EQ(model.files()[op.file].bytes.size(), before);
    } else {
      auto record = v.read_record(model.files()[op.file].record);
      ASSERT_TRUE(record);
      auto st = v.stat(*record);
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(st->size, model.files()[op.file].bytes.size());
      EXPECT_EQ(st->modified, now);
      EXPECT_TRUE(st->attributes & 0x20);
    }
    auto same = model.check(op.file);
    ASSERT_TRUE(same) << same.error().text() << " (" << model.files()[op.file].path << ")";
    ASSERT_EQ(streams.differences(op.file, model.files()[op.file].record), "");

    if (i + 1 != next_check && i + 1 != ops) continue;
    next_check = i + 2 + rng() % 128;
    ASSERT_TRUE(v.mark_clean());
    auto remounted = ntfs_test::open_memory(m->device->image());
    ASSERT_TRUE(remounted) << remounted.error().text();
    for (const auto& f : model.files()) {
      auto got = ntfs_test::read_contents(*remounted->volume, f.record);
      ASSERT_TRUE(got) << f.path << ": " << got.error().text();
      ASSERT_TRUE(*got == f.bytes) << f.path << " after remount";
    }
    auto wrong = ntfs_test::bitmap_mismatches(*remounted->volume);
    ASSERT_TRUE(wrong) << wrong.error().text();
    ASSERT_EQ(*wrong, *baseline);
    auto checked = remounted->volume->check();
    ASSERT_TRUE(checked) << checked.error().text();
    ASSERT_TRUE(checked->first.is_clean()) << ntfs_test::describe(checked->first);
    if (tools) check_with_ntfscat(m->device->image(), model);
    if (HasFatalFailure()) return;
  }
  // How many operations found the volume full: the rest changed it.
  RecordProperty("no_space", int(no_space));
  if (sparse) {
    // The sparse files are sparse still, unless their runs outgrew the record.
    int still = 0;
    for (const auto& f : model.files()) {
      auto r = v.read_record(f.record);
      ASSERT_TRUE(r);
      auto data = r->find(attribute::kTypeData, "");
      if (data && *data && ((*data)->flags & attribute::kFlagSparse)) ++still;
    }
    RecordProperty("still_sparse", still);
    EXPECT_GT(still, 0);
  }
  EXPECT_LT(no_space, ops / 2 + 1);
}

INSTANTIATE_TEST_SUITE_P(Geometries, Exercise,
                         ntfs_test::kGeometries, ntfs_test::geometry_name);
INSTANTIATE_TEST_SUITE_P(SparseFiles, Exercise, testing::Values(kSparseVolume),
                         ntfs_test::geometry_name);
INSTANTIATE_TEST_SUITE_P(ExtensionRecords, Exercise, testing::Values(kExtensionVolume),
                         ntfs_test::geometry_name);

}  // namespace
