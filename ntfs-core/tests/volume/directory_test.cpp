// Directories: listing, lookup, stat and link targets on the fixture volumes
// against their manifests, and hand-built indexes and records for the
// failure texts, case-only name differences, attribute lists and damaged
// B-trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "format/attribute_list.h"
#include "base/bytes.h"
#include "fixture.h"
#include "format/index_block.h"
#include "format/index_entry.h"
#include "format/index_node.h"
#include "format/index_root.h"
#include "memory_device.h"
#include "volume/core/mount.h"
#include "format/standard_information.h"
#include "format/update_sequence.h"
#include "journal/journal.h"
#include "volume/core/volume.h"
#include "volume_access.h"

namespace {

using namespace ntfs_core;
using ntfs_test::is_error;
using volume::Volume;

// Fixes the kind to Corrupt, so the damage tests below name just the text they expect.
template <class T>
::testing::AssertionResult is_corrupt(const Result<T>& r, const char* message) {
  return is_error(r, ErrorKind::Corrupt, message);
}

// ---- Fixture volumes ----

std::string parent_path(const std::string& path) {
  // A path without a slash lies in the root, which the manifest writes as ".". So "a/b/c" gives
  // "a/b", "a" gives ".", and "." gives itself, which is why callers that look for parents leave
  // the root row out.
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}
std::string leaf_name(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The parameters of the FixtureDirectories suite: volumes whose manifest has at least one row. A
// volume without rows is left out because there would be nothing to compare it with.
std::vector<std::string> with_manifest() {
  std::vector<std::string> out;
  for (const auto& name : ntfs_test::fixture_names())
    if (!ntfs_test::load_manifest(name).rows.empty()) out.push_back(name);
  return out;
}

// Opens one fixture volume per parameter and holds it beside its manifest. The tests take the
// expected answers from the manifest rows and the actual ones from the mounted volume.
class FixtureDirectories : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    auto v = ntfs_test::open_fixture(GetParam());
    ASSERT_TRUE(v) << v.error().text();
    mounted_ = std::move(*v);
    manifest_ = ntfs_test::load_manifest(GetParam());
    // The pointers in items_ lead into manifest_.rows, so the manifest must not be reloaded or its
    // rows moved after this loop. Rows of kind "stream" are left out, and the tests that walk
    // items_ do not meet them.
    for (const auto& row : manifest_.rows)
      if (row.kind != "stream") items_.push_back(&row);
  }
  Volume& v() { return *mounted_.volume; }
  // A record that cannot be read fails the test but does not stop it: the caller gets an empty
  // record, so the error value is not dereferenced and the loop goes on to the next row.
  record::FileRecord record(uint64_t number) {
    auto r = v().read_record(number);
    EXPECT_TRUE(r) << number << ": " << r.error().text();
    return r ? std::move(*r) : record::FileRecord{};
  }

  ntfs_test::Mounted<ntfs_test::FileDevice> mounted_;
  ntfs_test::Manifest manifest_;
  std::vector<const ntfs_test::ManifestRow*> items_;
};

TEST_P(FixtureDirectories, EveryDirectoryListsItsNamesInCollationOrder) {
  auto upcase = v().upcase();
  ASSERT_TRUE(upcase) << upcase.error().text();
  size_t directories = 0;
  for (const auto* dir : items_) {
    if (dir->kind != "dir") continue;
    ++directories;
    // A multiset rather than a set: a name that the listing returned twice would vanish in a set,
    // while here the counts differ and the comparison fails.
    std::multiset<std::pair<std::string, uint64_t>> expected;
    // The root is skipped because parent_path(".") is "." as well, which would make the root an
    // entry of itself.
    for (const auto* row : items_)
      if (row->path != "." && parent_path(row->path) == dir->path)
        expected.emplace(leaf_name(row->path), row->mft);

    auto list = v().list_directory(record(dir->mft));
    ASSERT_TRUE(list) << dir->path << ": " << list.error().text();
    std::multiset<std::pair<std::string, uint64_t>> listed;
    for (size_t i = 0; i < list->size(); ++i) {
      const auto& e = (*list)[i];
      // Lookup finds DOS-only names, but a listing must leave them out, or a file with a long and
      // a short name would show up twice.
      EXPECT_NE(e.file_name.name_space, filename::kNamespaceDos) << dir->path;
      // Metafiles are not in the manifest.
      if (e.record >= 24) listed.emplace(bytes::utf16_to_utf8(e.file_name.name), e.record);
      if (i > 0) {
        // Neighbours may compare equal, so just a step backwards in the order is a failure.
        EXPECT_TRUE(collation::collate(*upcase, (*list)[i - 1].file_name.name, e.file_name.name) <= 0)
            << dir->path << " at " << i;
      }
    }
    EXPECT_EQ(listed, expected) << dir->path;
  }
  // Without this the test would pass on a manifest that has no directory rows, having compared
  // nothing.
  EXPECT_GT(directories, 0u);
}

TEST_P(FixtureDirectories, EveryPathLooksUpComponentByComponent) {
  for (const auto* row : items_) {
    if (row->path == ".") continue;
    uint64_t at = volume::kRootRecord;
    std::string path = row->path;
    // Walks one component at a time from the root. For "a/bc" the first round looks up [0, 1) and
    // sets start to 2; the second finds no slash, so min() makes the end 4, and start becomes 5,
    // past the size of 4, which ends the loop. The record found in one round is the directory
    // searched in the next.
    for (size_t start = 0; start <= path.size();) {
      size_t slash = std::min(path.find('/', start), path.size());
      auto found = v().find_entry(record(at), path.substr(start, slash - start));
      ASSERT_TRUE(found) << row->path << ": " << found.error().text();
      ASSERT_TRUE(found->has_value()) << row->path << ": not found";
      at = (*found)->record;
      start = slash + 1;
    }
    EXPECT_EQ(at, row->mft) << row->path;

    // A dash means that the row has no DOS name. Otherwise the short name must lead to the same
    // record through its own index entry, so the name space of the entry is checked as well as the
    // record number.
    if (row->dosname != "-") {
      auto by_dos_name = v().find_entry(record(manifest_.find(parent_path(row->path))->mft),
                                        row->dosname);
      ASSERT_TRUE(by_dos_name && by_dos_name->has_value()) << row->dosname;
      EXPECT_EQ((*by_dos_name)->record, row->mft) << row->dosname;
      EXPECT_EQ((*by_dos_name)->file_name.name_space, filename::kNamespaceDos);
    }
  }
}

// Compares stat with the manifest row by row. The parents are gathered in a pass of their own
// first, since a record with hard links appears in several rows and its other directories may come
// later.
TEST_P(FixtureDirectories, StatGivesSizeLinksKindAndParent) {
  // Every directory that holds a name of each record.
  std::map<uint64_t, std::set<uint64_t>> parents;
  for (const auto* row : items_)
    if (row->path != ".") parents[row->mft].insert(manifest_.find(parent_path(row->path))->mft);

  for (const auto* row : items_) {
    auto s = v().stat(record(row->mft));
    ASSERT_TRUE(s) << row->path << ": " << s.error().text();
    EXPECT_EQ(s->record, row->mft) << row->path;
    EXPECT_EQ(s->size, row->size) << row->path;
    EXPECT_EQ(s->link_count, row->links) << row->path;
    // ntfs-3g shows the directory flag as the DOS directory attribute.
    const uint32_t attrs = uint32_t(std::stoul(row->attrs, nullptr, 16));
    EXPECT_EQ(s->is_directory, (attrs & 0x10) != 0) << row->path;
    // Brings both sides to one form: the bit for an index directory is taken out of the
    // attributes, and 0x10 is put in when stat calls the record a directory.
    EXPECT_EQ((s->attributes & ~filename::kAttributeIndexDirectory) | (s->is_directory ? 0x10 : 0),
              attrs)
        << row->path;
    const bool link = row->kind == "symlink" || row->kind == "junction";
    // Junctions too must come out of stat under the symlink tag. The comparison runs in both
    // directions, so a file with some other reparse tag must not be reported as a link.
    EXPECT_EQ(s->reparse_tag == reparse::kTagSymlink, link) << row->path;
    if (row->kind == "dir" || row->kind == "symlink" || row->kind == "junction") {
      EXPECT_EQ(s->allocated_size, 0u) << row->path;
    }
    // The root is its own parent. Elsewhere stat gives a single parent, and for a record with
    // names in several directories each of those is accepted.
    if (row->path == ".")
      EXPECT_EQ(s->parent, volume::kRootRecord);
    else
      EXPECT_TRUE(parents[row->mft].contains(s->parent)) << row->path << ": " << s->parent;
  }
}

// A file's allocated size is what its contents occupy on disk: the mapped
// clusters of its unnamed $DATA, or for a system-compressed file those of
// the stream that holds the compressed data; sparse runs occupy nothing.
TEST_P(FixtureDirectories, AllocatedSizeIsWhatTheContentsOccupy) {
  size_t sparse_or_compressed = 0;
  for (const auto* row : items_) {
    if (row->kind != "file") continue;
    auto file = v().view(record(row->mft));
    ASSERT_TRUE(file) << row->path << ": " << file.error().text();
    auto s = v().stat(*file);
    ASSERT_TRUE(s) << row->path << ": " << s.error().text();
    // For this tag the unnamed $DATA does not tell what is stored on disk, so the space is counted
    // on the stream named kWofStreamName instead.
    const bool wof = s->reparse_tag == 0x80000017;
    auto data = v().open_stream(*file, attribute::kTypeData, wof ? volume::kWofStreamName : "");
    ASSERT_TRUE(data && *data) << row->path;
    uint64_t occupied = 0;
    // Resident contents leave occupied at 0: they lie inside the record and take no clusters, and
    // stat has to report 0 for them.
    if (const auto* nr = (*data)->non_resident()) {
      occupied = runlist::allocated_clusters(nr->runs) * v().cluster_size();
      // Fewer allocated than total clusters means that the run list has holes. Such files and the
      // system-compressed ones are counted to prove below that the special cases were met.
      if (runlist::allocated_clusters(nr->runs) != runlist::total_clusters(nr->runs) || wof) {
        ++sparse_or_compressed;
      }
    }
    EXPECT_EQ(s->allocated_size, occupied) << row->path;
  }
  // These two volumes are expected to hold such files; if none turned up, the loop would have
  // tested plain files alone and passed.
  if (GetParam() == "populated" || GetParam() == "wof") {
    EXPECT_GT(sparse_or_compressed, 0u);
  }
}

TEST_P(FixtureDirectories, LinksGiveTheirPosixTargets) {
  for (const auto* row : items_) {
    // The call is made on each row, links or not. A plain file or directory must answer NotFound,
    // and a link whose manifest target is "-" must answer Unsupported, so the two refusals stay
    // distinct for callers.
    auto target = v().link_target(record(row->mft));
    if (row->kind != "symlink" && row->kind != "junction") {
      EXPECT_TRUE(is_error(target, ErrorKind::NotFound)) << row->path;
    } else if (row->target == "-") {
      EXPECT_TRUE(is_error(target, ErrorKind::Unsupported, volume::kLinkTargetForm)) << row->path;
    } else {
      ASSERT_TRUE(target) << row->path << ": " << target.error().text();
      EXPECT_EQ(*target, row->target) << row->path;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Images, FixtureDirectories, ::testing::ValuesIn(with_manifest()),
                         [](const auto& info) {
                           // GoogleTest accepts only letters, digits and underscores in parameter
                           // names, so a volume such as geom-512-4k runs as geom_512_4k.
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });
// With no manifest to be found the parameter list is empty and no test is generated, which
// GoogleTest reports as a failure of its own unless the suite is marked here.
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(FixtureDirectories);

// The populated volume's special cases, by path.
class Populated : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ntfs_test::has_fixture("populated")) NTFS_FIXTURE_MISSING("populated.img");
    auto v = ntfs_test::open_fixture("populated");
    ASSERT_TRUE(v) << v.error().text();
    mounted_ = std::move(*v);
    manifest_ = ntfs_test::load_manifest("populated");
  }
  Volume& v() { return *mounted_.volume; }
  // A path missing from the manifest fails the test and yields 0. The check does not end the test,
  // so what follows then works on record 0.
  uint64_t mft(const std::string& path) {
    const auto* row = manifest_.find(path);
    EXPECT_NE(row, nullptr) << path;
    return row ? row->mft : 0;
  }
  record::FileRecord record(uint64_t number) { return *v().read_record(number); }

  ntfs_test::Mounted<ntfs_test::FileDevice> mounted_;
  ntfs_test::Manifest manifest_;
};

TEST_F(Populated, ExactCaseWinsAmongNamesEqualUnderUpcase) {
  const auto dir = record(mft("case"));
  auto abc = v().find_entry(dir, "abc");
  auto ABC = v().find_entry(dir, "ABC");
  auto Abc = v().find_entry(dir, "Abc");
  ASSERT_TRUE(abc && *abc && ABC && *ABC && Abc && *Abc);
  EXPECT_EQ((*abc)->record, mft("case/abc"));
  EXPECT_EQ((*ABC)->record, mft("case/ABC"));
  // No exact match: the first equal name in index order, as stored.
  auto list = v().list_directory(dir);
  ASSERT_TRUE(list);
  // The length of three picks the abc group out of the directory and skips longer names such as
  // Mixed.Txt. The first hit in listing order is the one that an inexact lookup has to return.
  auto first = std::find_if(list->begin(), list->end(),
                            [](const auto& e) { return e.file_name.name.size() == 3; });
  ASSERT_NE(first, list->end());
  EXPECT_EQ((*Abc)->record, first->record);
  EXPECT_EQ((*Abc)->file_name.name, first->file_name.name);

  // The match ignores case, but the entry comes back in its stored spelling, not in the spelling
  // that was asked for.
  auto mixed = v().find_entry(dir, "MIXED.TXT");
  ASSERT_TRUE(mixed && *mixed);
  EXPECT_EQ((*mixed)->file_name.name, u"Mixed.Txt");
}

TEST_F(Populated, FileNamesInExtensionRecordsCount) {
  // 150 names, most of them in extension records of a non-resident list.
  auto many = v().stat(record(mft("hardlinks/a/original")));
  ASSERT_TRUE(many) << many.error().text();
  EXPECT_EQ(many->link_count, 150);
  // The names are spread over two directories and stat reports one parent, so either is right.
  EXPECT_TRUE(many->parent == mft("hardlinks/a") || many->parent == mft("hardlinks/b"));

  auto frag = v().stat(record(mft("frag/fragmented.bin")));
  ASSERT_TRUE(frag) << frag.error().text();
  EXPECT_EQ(frag->parent, mft("frag"));
  EXPECT_EQ(frag->link_count, 1);
  EXPECT_EQ(frag->size, 1600000u);
}

TEST_F(Populated, BigDirectoryRepeatsLookupsFromTheBlockCache) {
  const auto dir = record(mft("bigdir"));
  auto list = v().list_directory(dir);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2000u);
  // The listing has walked the whole tree by now, so its blocks are in the cache and the lookups
  // below should find each block they need there.
  const size_t cached = v().cache.index_blocks.size();
  EXPECT_EQ(cached, 96u);  // every block of the three-level tree
  // Steps of 97 over 2,000 names give 21 samples, from index 0 to 1940, spread over the tree. Each
  // must lie in an index block rather than in the root.
  for (size_t i = 0; i < list->size(); i += 97) {
    auto found = v().lookup_name(dir, (*list)[i].file_name.name);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->record, (*list)[i].record);
    EXPECT_TRUE((*found)->in_block);
  }
  // An unchanged count shows that the lookups brought no further block into the cache.
  EXPECT_EQ(v().cache.index_blocks.size(), cached);
}

TEST_F(Populated, LinkStatReportsTargetLength) {
  auto unc = v().stat(record(mft("links/abs-unc")));
  ASSERT_TRUE(unc) << unc.error().text();
  EXPECT_EQ(unc->reparse_tag, reparse::kTagSymlink);
  EXPECT_EQ(unc->size, 0u);  // no POSIX form: not an error
  // Unlike a junction, this link keeps its own tag in the stat result and is not shown as a
  // symlink.
  auto wsl = v().stat(record(mft("links/wsl")));
  ASSERT_TRUE(wsl) << wsl.error().text();
  EXPECT_EQ(wsl->reparse_tag, 0xA000001Du);
}

// ---- Hand-built volumes ----

using Bytes = std::vector<uint8_t>;
using record::FileRecord;
using runlist::Run;

constexpr uint32_t kRecordSize = 1024;
// 64 records of 1 KiB make 65,536 bytes. Starting at byte 65,536, the table ends at 131,072, and
// the data that Lab places begins there.
constexpr uint64_t kMftBytes = 64 * kRecordSize;
constexpr uint64_t kMftOffset = 65536;
constexpr uint64_t kDir = 30;  // the directory most tests build
constexpr uint64_t kTime = 0x01D5C0D8A0000000ull;

// A file reference holds the sequence number in its top 16 bits and the record number in the low
// 48. With sequence 1, record 30 becomes 0x000100000000001E.
uint64_t ref(uint64_t record) { return uint64_t(1) << 48 | record; }

// Unwraps the result of a call that has to succeed. The error text is reported first, and the
// value is then moved out and returned by value, so it outlives a temporary result.
template <class R>
auto ok(R&& r) {
  EXPECT_TRUE(r) << r.error().text();
  return std::move(*r);
}

// The builder is given no name space, so the byte is overwritten in the finished value. The parent
// defaults to kDir because most values made here become entries of that directory.
Bytes name_value(std::u16string_view name, uint64_t parent = kDir,
                 uint8_t name_space = filename::kNamespacePosix, uint64_t time = kTime) {
  auto v = ok(filename::build_file_name(ref(parent), name, 0x20, time));
  v[filename::kNamespaceOffset] = name_space;
  return v;
}

// An entry with a child is one of an inner node: the block at that VCN holds the names that sort
// before this entry and after the one to its left.
Bytes entry(std::u16string_view name, uint64_t record, std::optional<uint64_t> child = std::nullopt,
            uint8_t name_space = filename::kNamespacePosix) {
  return index::build_entry(ref(record), name_value(name, kDir, name_space), child);
}
// The end entry closes a node and carries no name, so its key is empty and its reference 0. In an
// inner node its child holds the names that sort after the last named entry.
Bytes last(std::optional<uint64_t> child = std::nullopt) { return index::build_entry(0, {}, child); }

using Entries = std::vector<Bytes>;

// Puts the value together field by field, so that tests can give a block size or an indexed type
// that a real directory would not have. The default type 0x30 is $FILE_NAME, the attribute that
// directories index.
Bytes root_value(const Entries& entries, uint32_t block_size = 4096, uint32_t type = 0x30) {
  Bytes node(index::kNodeHeaderSize);
  for (const auto& e : entries) node.insert(node.end(), e.begin(), e.end());
  // The three node fields count from the start of the node header: where the entries begin, how
  // many bytes are used and how many are allocated. The last two are equal because a root node
  // made here has no spare room.
  bytes::store_u32(node.data(), index::kNodeHeaderSize);
  bytes::store_u32(node.data() + 4, uint32_t(node.size()));
  bytes::store_u32(node.data() + 8, uint32_t(node.size()));
  Bytes value(index::kRootNodeOffset);
  bytes::store_u32(value.data(), type);
  bytes::store_u32(value.data() + 4, 1);
  bytes::store_u32(value.data() + 8, block_size);
  value[12] = 1;
  value.insert(value.end(), node.begin(), node.end());
  return value;
}

// A block as it lies on disk: fix-ups applied.
Bytes block_image(uint64_t vcn, const Entries& entries, uint32_t block_size = 4096) {
  auto b = ok(index::build_block(block_size, vcn, entries, 0));
  EXPECT_TRUE(record::protect(b));
  return b;
}

// The last argument is true for $FILE_NAME alone, the type that directories index. The attribute's
// identifier is not settled here: make() writes it from the position in its list.
Bytes resident(uint32_t type, std::string_view name, std::span<const uint8_t> value) {
  return *attribute::build_resident(type, name, value, 0, type == 0x30);
}
Bytes info_attr(uint64_t time = kTime) {
  return resident(0x10, "", standard_information::build_standard_information(0x20, 0, time));
}
Bytes name_attr(std::u16string_view name, uint64_t parent = volume::kRootRecord,
                uint8_t name_space = filename::kNamespacePosix) {
  return resident(0x30, "", name_value(name, parent, name_space));
}
Bytes root_attr(const Bytes& value) { return resident(0x90, "$I30", value); }

// A small volume in memory: 1 KiB records, 64 of them at byte 65,536; an
// ASCII-folding $UpCase table already loaded unless asked otherwise.
struct Lab {
  // Declared before the volume, so it is built first and destroyed last: the volume works on this
  // device for its whole life.
  ntfs_test::MemoryDevice device;
  std::unique_ptr<Volume> v;
  uint32_t cluster;
  // The next cluster that place() hands out, starting right after the record table: 131,072 /
  // 4,096 = 32 with 4 KiB clusters, 2 with 64 KiB. It just moves forward, so earlier data is not
  // overwritten, and what a test places must fit the 4 MiB image.
  uint64_t next_lcn;

  explicit Lab(uint32_t cluster_size = 4096, bool upcase = true)
      : device(Bytes(4 << 20)), cluster(cluster_size), next_lcn((kMftOffset + kMftBytes) / cluster_size) {
    boot::BootSector b;
    b.bytes_per_sector = 512;
    // Cluster sizes run from 512 bytes, which is 1 sector, to 65,536, which is 128 and still fits
    // the byte.
    b.sectors_per_cluster = uint8_t(cluster / 512);
    b.cluster_size = cluster;
    b.total_sectors = device.image().size() / 512;
    b.record_size = kRecordSize;
    b.index_block_size = 4096;
    b.mft_lcn = kMftOffset / cluster;
    b.mftmirr_lcn = 1;
    v = volume::VolumeAccess::make(device, b);
    // Sets the run of the record table directly, so a lab needs no record 0 that describes it. The
    // run is 128 clusters long with 512-byte clusters, 16 with 4 KiB and 1 with 64 KiB.
    v->replace_mft({volume::RunList{Run{int64_t(kMftOffset / cluster), 0,
                                        std::max<uint64_t>(1, kMftBytes / cluster)}},
                    kMftBytes});
    // Leaves the table unset, so that the first upcase() call has to load it from record 10.
    if (!upcase) return;
    auto table = std::make_shared<volume::UpcaseTable>();
    // The counter is wider than a table index on purpose: a 16-bit one would wrap to 0 after
    // 65,535 and the loop would not end over a full table.
    for (uint32_t c = 0; c < table->size(); ++c) (*table)[c] = uint16_t(c >= 'a' && c <= 'z' ? c - 32 : c);
    v->upcase_table = table;
  }

  // Copies bytes into fresh clusters; their run.
  Run place(std::span<const uint8_t> bytes) {
    // Rounds up to whole clusters and takes one even for no bytes. In a fresh lab with 4 KiB
    // clusters 5,000 bytes take 2 clusters: the run starts at 32 and next_lcn becomes 34. The rest
    // of the last cluster stays zero, as the image was created.
    const uint64_t n = std::max<uint64_t>(1, (bytes.size() + cluster - 1) / cluster);
    std::memcpy(device.image().data() + next_lcn * cluster, bytes.data(), bytes.size());
    next_lcn += n;
    return Run{int64_t(next_lcn - n), 0, n};
  }
  // A plain non-resident stream of `size` bytes over one run.
  volume::Stream plain(const Run& run, uint64_t size) {
    volume::Stream::NonResident nr;
    nr.runs = {run};
    // The allocated size covers whole clusters while the data and initialized sizes are the exact
    // byte count, so nothing past the given bytes counts as contents.
    nr.allocated_size = run.length * cluster;
    nr.data_size = nr.initialized_size = size;
    return volume::Stream{std::move(nr)};
  }
  Bytes non_resident(uint32_t type, std::string_view name, std::span<const uint8_t> bytes) {
    // The bytes go into the image as soon as the attribute is built, whether or not a record that
    // holds the attribute is put afterwards.
    const Run run = place(bytes);
    return ok(attribute::build_non_resident(type, name, 0, std::vector{run},
                                            {run.length * cluster, bytes.size(), bytes.size()}));
  }
  // $INDEX_ALLOCATION holding the blocks at VCN 0, 1, ... (4 KiB blocks,
  // clusters of at most 4 KiB).
  Bytes allocation(const std::vector<Entries>& blocks) {
    Bytes all;
    for (size_t i = 0; i < blocks.size(); ++i) {
      // A block's VCN counts clusters, not blocks: with 512-byte clusters block 1 is VCN 8, with 4
      // KiB clusters it is VCN 1. The number is stored in the block and checked on reading, so it
      // has to match the place.
      auto b = block_image(i * (4096 / std::min<uint32_t>(cluster, 4096)), blocks[i]);
      all.insert(all.end(), b.begin(), b.end());
    }
    return non_resident(0xA0, "$I30", all);
  }

  FileRecord make(uint64_t number, std::vector<Bytes> attributes, bool directory = false) {
    // Overwrites the identifier of each attribute with its position in the list, which keeps
    // identifiers unique within the record. The attribute lists built further down rely on this:
    // identifier 1 means the second attribute passed here. The vector is a copy, so the caller's
    // attributes stay as they were.
    for (size_t i = 0; i < attributes.size(); ++i) bytes::store_u16(attributes[i].data() + 14, uint16_t(i));
    return ok(FileRecord::create(kRecordSize, number, 1, directory, attributes));
  }
  FileRecord put(const FileRecord& r) {
    // The image gets the on-disk form while the caller gets back the record in its in-memory form,
    // ready to be passed to the volume. A record put earlier under the same number is overwritten.
    auto disk = ok(r.to_disk());
    std::memcpy(device.image().data() + kMftOffset + r.number * kRecordSize, disk.data(), disk.size());
    v->cache.clear();  // the caches would still hold the old image
    return r;
  }
  // Directory kDir under the root with these root entries and blocks.
  FileRecord directory(const Entries& root, const std::vector<Entries>& blocks = {}) {
    // Without blocks no $INDEX_ALLOCATION is added. A root entry with a child then points nowhere,
    // which one of the lookup tests makes use of.
    std::vector<Bytes> attributes{info_attr(), name_attr(u"dir"), root_attr(root_value(root))};
    if (!blocks.empty()) attributes.push_back(allocation(blocks));
    return put(make(kDir, attributes, true));
  }

  // A missing name and a failed lookup both give nullopt, but a failure is also reported, so a
  // test that expects nullopt does not pass on an error.
  std::optional<uint64_t> lookup(const FileRecord& dir, std::u16string_view name) {
    auto found = v->lookup_name(dir, name);
    EXPECT_TRUE(found) << found.error().text();
    if (!found || !*found) return std::nullopt;
    return (*found)->record;
  }
  std::vector<std::u16string> names(const FileRecord& dir) {
    std::vector<std::u16string> out;
    for (auto& e : ok(v->list_directory(dir))) out.push_back(e.file_name.name);
    return out;
  }
};

Bytes upcase_bytes(size_t size) {
  Bytes b(size);
  // Requires two bytes per unit, so with an odd size the last byte stays zero. Past 131,072 bytes
  // the unit number exceeds 65,535 and the cast wraps it, which is harmless as those bytes lie
  // behind the table.
  for (size_t c = 0; c + 1 < size; c += 2)
    bytes::store_u16(b.data() + c, uint16_t(c / 2 >= 'a' && c / 2 <= 'z' ? c / 2 - 32 : c / 2));
  return b;
}

TEST(Upcase, LoadsOnceFromRecord10) {
  Lab lab(4096, false);
  // The stream is 4,096 bytes longer than the table, which must not keep it from loading.
  lab.put(lab.make(10, {info_attr(), lab.non_resident(0x80, "", upcase_bytes(131072 + 4096))}));
  auto table = lab.v->upcase();
  ASSERT_TRUE(table) << table.error().text();
  EXPECT_EQ((*table)['q'], 'Q');
  EXPECT_EQ((*table)[0xE9], 0xE9);
  // The second call must come from memory: it adds no device read and returns the same storage,
  // not an equal copy.
  const auto reads = lab.device.reads;
  auto again = lab.v->upcase();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data(), table->data());
  EXPECT_EQ(lab.device.reads, reads);
}

TEST(Upcase, FailuresAreNotKept) {
  Lab lab(4096, false);
  lab.put(lab.make(10, {info_attr()}));
  EXPECT_TRUE(is_corrupt(lab.v->upcase(), volume::kUpcaseHasNoData));
  // One byte short of 65,536 units of two bytes.
  lab.put(lab.make(10, {info_attr(), lab.non_resident(0x80, "", upcase_bytes(131071))}));
  EXPECT_TRUE(is_corrupt(lab.v->upcase(), volume::kUpcaseTooShort));
  // After two failures the table is still unset, so the next call reads record 10 afresh and
  // succeeds once the record is sound.
  EXPECT_EQ(lab.v->upcase_table, nullptr);
  lab.put(lab.make(10, {info_attr(), lab.non_resident(0x80, "", upcase_bytes(131072))}));
  EXPECT_TRUE(lab.v->upcase());
}

TEST(IndexRoot, RefusesDamagedRoots) {
  const Entries empty{last()};
  Bytes short_value = root_value(empty);
  // Ten bytes cut the block size field, which lies at bytes 8 to 11. The 14 bytes of the next
  // value keep that field whole but end before the node begins, so the two fail at different
  // checks.
  short_value.resize(10);
  Bytes no_node = root_value(empty);
  no_node.resize(14);
  // 1,000 is not a power of two.
  Bytes odd_block = root_value(empty, 1000);
  Bytes not_names = root_value(empty, 4096, 0x80);
  struct Case {
    const char* what;
    std::vector<Bytes> attributes;
    bool directory;
    ErrorKind kind;
    const char* message;
  } cases[] = {
      {"not a directory", {info_attr(), root_attr(root_value(empty))}, false, ErrorKind::NotFound, ""},
      {"no root", {info_attr()}, true, ErrorKind::Corrupt, volume::kDirectoryHasNoIndexRoot},
      {"root of another index", {resident(0x90, "$SDH", root_value(empty))}, true, ErrorKind::Corrupt,
       volume::kDirectoryHasNoIndexRoot},
      {"value under 12 bytes", {root_attr(short_value)}, true, ErrorKind::Corrupt,
       bytes::kFieldOutOfBounds},
      {"block size", {root_attr(odd_block)}, true, ErrorKind::Corrupt, index::kIndexBlockSize},
      {"value under 16 bytes", {root_attr(no_node)}, true, ErrorKind::Corrupt, index::kIndexRoot},
      {"not a name index", {root_attr(not_names)}, true, ErrorKind::Corrupt, volume::kNotFileNameIndex},
  };
  for (auto& c : cases) {
    Lab lab;
    auto dir = lab.put(lab.make(kDir, c.attributes, c.directory));
    // The same error is expected from the three calls, so a damaged root is reported alike whether
    // a caller opens, searches or lists the directory.
    EXPECT_TRUE(is_error(lab.v->index_root(dir), c.kind, c.message)) << c.what;
    EXPECT_TRUE(is_error(lab.v->lookup_name(dir, u"x"), c.kind, c.message)) << c.what;
    EXPECT_TRUE(is_error(lab.v->list_directory(dir), c.kind, c.message)) << c.what;
  }

  Lab lab;
  auto non_resident_root = lab.non_resident(0x90, "$I30", root_value(empty));
  auto dir = lab.put(lab.make(kDir, {non_resident_root}, true));
  EXPECT_TRUE(is_corrupt(lab.v->index_root(dir), attribute::kExpectedResident));
}

TEST(IndexBlocks, VcnOffsetFollowsClusterAndBlockSize) {
  // Up to the block size, a VCN counts clusters: 3 x 4,096 = 12,288, 8 x 512 = 4,096 and 2 x 2,048
  // = 4,096. When a cluster is larger than a block it counts units of 512 bytes instead: with 64
  // KiB clusters VCN 3 lies at 3 x 512 = 1,536.
  struct Case {
    uint32_t cluster;
    uint64_t vcn;
    uint64_t byte;
  } cases[] = {{4096, 3, 12288}, {65536, 3, 1536}, {512, 8, 4096}, {2048, 2, 4096}};
  for (const auto& c : cases) {
    Lab lab(c.cluster);
    Bytes value(c.byte + 4096, 0);
    auto b = block_image(c.vcn, {last()});
    std::copy(b.begin(), b.end(), value.begin() + ptrdiff_t(c.byte));
    volume::DirectoryIndex index;
    const runlist::Run run = lab.place(value);
    index.allocation = lab.plain(run, value.size());
    index.block_size = 4096;
    index.record = kDir;
    auto read = lab.v->read_index_block(index, c.vcn);
    ASSERT_TRUE(read) << c.cluster << ": " << read.error().text();
    EXPECT_EQ((**read)[0], 'I');
    // The cache is keyed by the byte address on the device, not by directory and VCN: the start of
    // the run plus the offset of the block within it.
    EXPECT_TRUE(lab.v->cache.index_blocks.holds(uint64_t(*run.lcn) * c.cluster + c.byte));
    // One block further lies past the allocation.
    const uint64_t next = c.vcn + 4096 / std::min<uint32_t>(c.cluster < 4096 ? c.cluster : 512, 4096);
    EXPECT_TRUE(is_corrupt(lab.v->read_index_block(index, next), volume::kIndexBlockOutsideAllocation));
  }
}

TEST(IndexBlocks, DamagedBlocksAreRefusedAndNotCached) {
  Lab lab;
  Bytes value;
  for (uint64_t vcn : {0, 7}) {  // block 1 claims to be VCN 7
    auto b = block_image(vcn, {last()});
    value.insert(value.end(), b.begin(), b.end());
  }
  auto bad_signature = block_image(2, {last()});
  bad_signature[0] = 'X';
  value.insert(value.end(), bad_signature.begin(), bad_signature.end());
  auto torn = block_image(3, {last()});
  // Bytes 1,022 and 1,023 close the second sector of the block, where the update sequence number
  // is repeated.
  torn[1022] ^= 1;  // a sector end that no longer matches the update sequence number
  value.insert(value.end(), torn.begin(), torn.end());

  volume::DirectoryIndex index;
  index.block_size = 4096;
  index.record = kDir;
  EXPECT_TRUE(is_corrupt(lab.v->read_index_block(index, 0), volume::kIndexWithoutAllocation));
  index.allocation = lab.plain(lab.place(value), value.size());
  EXPECT_TRUE(lab.v->read_index_block(index, 0));
  EXPECT_TRUE(is_corrupt(lab.v->read_index_block(index, 1), index::kIndexBlockVcn));
  EXPECT_TRUE(is_corrupt(lab.v->read_index_block(index, 2), index::kIndexBlockSignature));
  EXPECT_TRUE(is_corrupt(lab.v->read_index_block(index, 3), record::kUpdateSequenceMismatch));
  // Multiplied by 4,096 this VCN is 2^74, which wraps to 0 in 64 bits. Without a check before the
  // multiplication the call would quietly return block 0.
  EXPECT_TRUE(is_corrupt(lab.v->read_index_block(index, uint64_t(1) << 62), index::kIndexBlockVcn));
  // Of the blocks tried, the sound block 0 alone was kept; a damaged one in the cache would be
  // served later without its checks.
  EXPECT_EQ(lab.v->cache.index_blocks.size(), 1u);

  // Blocks of other streams are read as the stream reads, without the cache.
  index.allocation = volume::Stream{volume::Stream::Resident{value}};
  lab.v->cache.clear();
  EXPECT_TRUE(lab.v->read_index_block(index, 0));
  EXPECT_TRUE(is_corrupt(lab.v->read_index_block(index, 1), index::kIndexBlockVcn));
  EXPECT_EQ(lab.v->cache.index_blocks.size(), 0u);
}

// ---- Caches below the journal overlay ----

// A directory with one index block (names a and b), the caches warm, and a
// journal attached to stage writes in.
struct Staging : ::testing::Test {
  Lab lab;
  // The members are initialized in the order of their declaration, so lab has to come before this
  // one. The old block repeats the same entries and so equals what the directory has on the
  // device; the new one has c in place of b.
  FileRecord dir = lab.directory({last(0)}, {{entry(u"a", 40), entry(u"b", 41), last()}});
  Bytes old_block = block_image(0, {entry(u"a", 40), entry(u"b", 41), last()});
  Bytes new_block = block_image(0, {entry(u"a", 40), entry(u"c", 42), last()});
  Bytes new_record = ok(lab.make(41, {info_attr(), name_attr(u"c")}).to_disk());
  uint64_t block_at = 0;
  uint64_t record_at = kMftOffset + 41 * kRecordSize;  // record 41 was never written
  std::vector<journal::Extent> journal_file;

  void SetUp() override {
    // The address comes from the run stored in the directory's own attribute, so it holds however
    // many clusters were placed before.
    auto allocation = ok(ok(dir.find(0xA0, "$I30"))->non_resident());
    block_at = uint64_t(*allocation.runs.front().lcn) * lab.cluster;
    journal_file = {{uint64_t(*lab.place(Bytes(65536)).lcn) * lab.cluster, 65536}};
    attach_journal();
    // Listing reads the index block and so puts it into the cache.
    ASSERT_EQ(lab.names(dir), (std::vector<std::u16string>{u"a", u"b"}));
    ASSERT_TRUE(lab.v->read_record(kDir));
    ASSERT_TRUE(lab.v->read_record(kDir));  // a second miss in chunk 0 keeps it
    // Both caches must be warm before a test starts. With cold caches the reads would go past
    // them, and a stale cached copy could not be noticed.
    ASSERT_EQ(lab.v->cache.index_blocks.size(), 1u);
    ASSERT_NE(lab.v->cache.records.size(), 0u);
  }
  // A fresh journal: what an abandoned pending set leaves behind.
  journal::Journal& attach_journal() {
    lab.v->writing.journal = std::make_unique<journal::Journal>(99, journal_file, 1, 1);
    return *lab.v->writing.journal;
  }
  void stage() {
    // These writes go to the pending set of the journal, while the device keeps its old bytes
    // until a commit and checkpoint.
    ASSERT_TRUE(lab.v->write_staged(block_at, new_block));
    ASSERT_TRUE(lab.v->write_staged(record_at, new_record));
  }
  // Every read path sees the new bytes, or every one the old.
  void expect_seen(bool staged) {
    SCOPED_TRACE(staged ? "new bytes" : "old bytes");
    EXPECT_EQ(lab.names(dir), (std::vector<std::u16string>{u"a", staged ? u"c" : u"b"}));
    EXPECT_EQ(lab.lookup(dir, u"c"), staged ? std::optional<uint64_t>(42) : std::nullopt);
    EXPECT_EQ(lab.lookup(dir, u"b"), staged ? std::nullopt : std::optional<uint64_t>(41));
    Bytes block(old_block.size());
    // A raw read by address has to agree with the listing and the lookups above, which take the
    // block through the cache.
    ASSERT_TRUE(lab.v->device_read(block_at, block));
    EXPECT_EQ(block, staged ? new_block : old_block);

    auto file = lab.v->read_record(41);
    // Record 41 is all zeros on the device, so without the staged bytes reading it has to fail.
    EXPECT_EQ(bool(file), staged);
    if (file) {
      EXPECT_TRUE(file->is_in_use());
    }
    Bytes through_mft(kRecordSize), at_device(kRecordSize);
    // The same 1,024 bytes are read in two ways, at offset 41 x 1,024 within the record table and
    // at their address on the device. Both must show the staged bytes, or both the zeros.
    ASSERT_TRUE(lab.v->read_runs(*lab.v->clone_mft_runs(), 41 * kRecordSize, through_mft));
    ASSERT_TRUE(lab.v->device_read(record_at, at_device));
    EXPECT_EQ(through_mft, staged ? new_record : Bytes(kRecordSize));
    EXPECT_EQ(at_device, through_mft);
  }
};

TEST_F(Staging, StagedWritesShowThroughEveryReadPathUntilAbandoned) {
  stage();
  expect_seen(true);
  attach_journal();  // the pending set is gone, as after a rollback
  expect_seen(false);
}

// A written index block is kept as reads see it: later lookups are served
// from the kept block, which is exactly what an uncached read makes of the
// written bytes; once the write is taken back (a rolled-back savepoint) no
// lookup sees it.
TEST_F(Staging, WrittenIndexBlocksShowUntilTakenBack) {
  const auto index = ok(lab.v->index_root(dir));
  Bytes written = new_block;
  ASSERT_TRUE(index::parse_block(written, 0));  // fix-ups undone, as edits hold blocks
  {
    // The savepoint lasts until the end of this scope. Leaving the scope without accepting it
    // takes the write back, which the check after the brace relies on.
    auto sp = lab.v->savepoint();
    ASSERT_TRUE(sp);
    ASSERT_TRUE(lab.v->write_index_block(index, 0, written));
    EXPECT_TRUE(lab.v->cache.shown_index_blocks.find(block_at, written.size(), lab.v->writing.journal.get()));
    EXPECT_EQ(lab.names(dir), (std::vector<std::u16string>{u"a", u"c"}));
    EXPECT_EQ(lab.lookup(dir, u"c"), std::optional<uint64_t>(42));
    EXPECT_EQ(lab.lookup(dir, u"b"), std::nullopt);
    // Taken as a copy, because the kept blocks are cleared on the next line. The second read then
    // has to build the block from the staged bytes and must arrive at the same contents.
    const Bytes kept = *ok(lab.v->read_index_block(index, 0));
    lab.v->cache.shown_index_blocks.clear();
    EXPECT_EQ(*ok(lab.v->read_index_block(index, 0)), kept);
  }
  expect_seen(false);
  // Rewritten and taken back again, this time with the written block kept.
  {
    auto sp = lab.v->savepoint();
    ASSERT_TRUE(sp);
    ASSERT_TRUE(lab.v->write_index_block(index, 0, written));
    EXPECT_EQ(lab.lookup(dir, u"c"), std::optional<uint64_t>(42));
  }
  expect_seen(false);
}

TEST_F(Staging, DeviceWritesReachTheCachedBlocks) {
  stage();
  // The bytes are now on the device and the journal is gone, so nothing lies over the caches any
  // more. A cached block that the checkpoint had not updated would show the old names.
  ASSERT_TRUE(lab.v->writing.journal->commit_and_checkpoint(lab.v->device()));
  lab.v->writing.journal.reset();
  // expect_seen makes three reads that bypass the caches: the block, the record through the
  // table's runs and the record by its address. The listings, the lookups and read_record(41) must
  // add none to those.
  const uint64_t reads = lab.device.reads;
  expect_seen(true);  // from the device now, through the patched caches
  EXPECT_EQ(lab.v->cache.index_blocks.size(), 1u);
  // A direct write must also update the cached block; the listing on the next line shows b again
  // without reading the device.
  ASSERT_TRUE(lab.v->write_direct(block_at, old_block));
  EXPECT_EQ(lab.names(dir), (std::vector<std::u16string>{u"a", u"b"}));
  // Index blocks came from the cache; only the direct reads went to the device.
  EXPECT_EQ(lab.device.reads - reads, 3u);
}

TEST(Caches, ReusedDirectoryRecordReadsItsOwnBlocks) {
  Lab lab;
  auto old_dir = lab.directory({last(0)}, {{entry(u"a", 40), last()}});
  ASSERT_EQ(lab.names(old_dir), (std::vector<std::u16string>{u"a"}));
  // The record is freed and taken by another directory, whose block 0 lies
  // elsewhere; the new record goes to the device through the volume.
  auto reused = lab.make(kDir, {info_attr(), name_attr(u"other"), root_attr(root_value({last(0)})),
                                lab.allocation({{entry(u"z", 50), last()}})},
                         true);
  bytes::store_u16(reused.data.data() + record::kSequenceOffset, 2);
  // Written through the volume and not with put(), which would clear the caches and with them the
  // stale state that this test is about.
  ASSERT_TRUE(lab.v->write_direct(kMftOffset + kDir * kRecordSize, ok(reused.to_disk())));
  auto dir = lab.v->read_record(kDir);
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(dir->sequence(), 2);
  EXPECT_EQ(lab.names(*dir), (std::vector<std::u16string>{u"z"}));
}

// A two-level index: names in the root and in three leaf blocks.
struct TwoLevels : ::testing::Test {
  Lab lab;
  // The root splits the names at g and n: block 0 holds what sorts before g, block 1 what lies
  // between g and n, and block 2 the rest, reached through the end entry. DOSNAM~1 has a DOS-only
  // entry, so a lookup finds it but a listing does not show it.
  FileRecord dir = lab.directory(
      {entry(u"g", 46, 0), entry(u"n", 53, 1), last(2)},
      {{entry(u"b", 41), entry(u"d", 43),
        entry(u"DOSNAM~1", 42, std::nullopt, filename::kNamespaceDos), last()},
       {entry(u"h", 47), entry(u"Long name", 48, std::nullopt, filename::kNamespaceWin32AndDos),
        last()},
       {entry(u"p", 55), entry(u"z", 61), last()}});
};

TEST_F(TwoLevels, ListsInIndexOrderWithoutDosOnlyNames) {
  EXPECT_EQ(lab.names(dir), (std::vector<std::u16string>{u"b", u"d", u"g", u"h", u"Long name", u"n",
                                                         u"p", u"z"}));
}

TEST_F(TwoLevels, LooksUpEveryNameAndMissesTheGaps) {
  // The misses cover the gaps of the tree: before the first name, between two names of a leaf,
  // right after a root entry, at the end of a middle leaf and after the last name. The empty name
  // sorts before the others.
  std::pair<std::u16string, std::optional<uint64_t>> cases[] = {
      {u"b", 41}, {u"DOSNAM~1", 42}, {u"dosnam~1", 42}, {u"D", 43},  {u"g", 46},
      {u"H", 47}, {u"long NAME", 48}, {u"n", 53},       {u"p", 55},  {u"Z", 61},
      {u"a", {}}, {u"c", {}},         {u"gg", {}},      {u"m", {}},  {u"zz", {}},
      {u"", {}}};
  for (const auto& [name, record] : cases)
    EXPECT_EQ(lab.lookup(dir, name), record) << bytes::utf16_to_utf8(name);
}

TEST_F(TwoLevels, LookupReportsWhereTheEntryLies) {
  auto in_root = ok(lab.v->lookup_name(dir, u"N"));
  ASSERT_TRUE(in_root);
  EXPECT_FALSE(in_root->in_block);
  // A match in an inner node keeps the child that hangs from its entry, here block 1.
  EXPECT_EQ(in_root->child, 1u);
  EXPECT_EQ(in_root->file_name.name, u"n");
  EXPECT_EQ(in_root->sequence, 1);
  // Offsets count from the start of the node header, so the second entry lies behind the header
  // and the whole of entry g, its child number included.
  EXPECT_EQ(in_root->entry_offset, index::kNodeHeaderSize + entry(u"g", 46, 0).size());
  EXPECT_EQ(in_root->entry_length, entry(u"n", 53, 1).size());

  auto in_block = ok(lab.v->lookup_name(dir, u"z"));
  ASSERT_TRUE(in_block);
  EXPECT_TRUE(in_block->in_block);
  EXPECT_EQ(in_block->block_vcn, 2u);
  EXPECT_FALSE(in_block->child);
  // Also counted from the node header. The position of the first entry is given from the start of
  // the block, so the place of the node in the block is subtracted.
  EXPECT_EQ(in_block->entry_offset,
            index::first_entry_position(4096) - index::kBlockNodeOffset + entry(u"p", 55).size());

  auto found = ok(lab.v->find_entry(dir, "Long name"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->record, 48u);
  EXPECT_FALSE(ok(lab.v->find_entry(dir, "\xff")));  // not UTF-8: no name matches
}

TEST(Lookup, ExactCaseWinsWhereverTheEqualNamesLie) {
  // A name that is equal but for its case does not end the search, since the exact one may lie
  // beside it, in the child to its left or further right. In the last layout aBC sits in the
  // second block, past the root's abc.
  struct Case {
    const char* layout;
    Entries root;
    std::vector<Entries> blocks;
  } cases[] = {
      {"same node", {entry(u"ABC", 40), entry(u"abc", 41), entry(u"aBC", 42), last()}, {}},
      {"lower one in a child", {entry(u"ABC", 40, 0), last()}, {{entry(u"abc", 41), entry(u"aBC", 42), last()}}},
      {"upper one in a child", {entry(u"aBC", 42, 0), last()}, {{entry(u"abc", 41), entry(u"ABC", 40), last()}}},
      {"split over siblings",
       {entry(u"abc", 41, 0), last(1)},
       {{entry(u"ABC", 40), last()}, {entry(u"aBC", 42), entry(u"abd", 43), last()}}},
  };
  for (const auto& c : cases) {
    Lab lab;
    auto dir = lab.directory(c.root, c.blocks);
    auto listed = lab.names(dir);
    EXPECT_EQ(lab.lookup(dir, u"ABC"), 40u) << c.layout;
    EXPECT_EQ(lab.lookup(dir, u"abc"), 41u) << c.layout;
    EXPECT_EQ(lab.lookup(dir, u"aBC"), 42u) << c.layout;
    // No exact match: the first equal name in index order, as stored.
    auto any = ok(lab.v->lookup_name(dir, u"Abc"));
    ASSERT_TRUE(any) << c.layout;
    // Each layout starts with one of the three equal names, so the first name of the listing is
    // the one expected.
    EXPECT_EQ(any->file_name.name, listed.front()) << c.layout;
  }
}

TEST(Lookup, ChildWithoutAllocationIsCorrupt) {
  Lab lab;
  // The entry for m names block 0, but the directory has no $INDEX_ALLOCATION. Looking for a goes
  // left of m and so needs that block.
  auto dir = lab.directory({entry(u"m", 40, 0), last()});
  EXPECT_TRUE(is_corrupt(lab.v->lookup_name(dir, u"a"), volume::kIndexWithoutAllocation));
  EXPECT_TRUE(is_corrupt(lab.v->list_directory(dir), volume::kIndexWithoutAllocation));
  // An exact match in the root needs no block.
  EXPECT_EQ(lab.lookup(dir, u"m"), 40u);
}

// A chain of blocks, each holding one name and its end entry's child the
// next block: the root and `blocks` levels.
FileRecord chain(Lab& lab, size_t blocks) {
  std::vector<Entries> all;
  for (size_t i = 0; i < blocks; ++i) {
    // Block i holds the i-th letter as record 40 + i, so a name that sorts after them runs down
    // the whole chain.
    std::u16string name(1, char16_t(u'a' + i));
    all.push_back({entry(name, 40 + i), i + 1 < blocks ? last(i + 1) : last()});
  }
  return lab.directory({last(0)}, all);
}

TEST(Depth, SixteenLevelsAreTheLimit) {
  {
    Lab lab;
    // The root and 15 blocks make 16 levels. The deepest name is o, the 15th letter, as record 40
    // + 14 = 54. One block more makes 17 levels, and both calls must refuse.
    auto dir = chain(lab, volume::kIndexMaxDepth - 1);
    EXPECT_EQ(lab.names(dir).size(), volume::kIndexMaxDepth - 1);
    EXPECT_EQ(lab.lookup(dir, u"o"), 54u);
    EXPECT_EQ(lab.lookup(dir, u"zz"), std::nullopt);
  }
  Lab lab;
  auto dir = chain(lab, volume::kIndexMaxDepth);
  EXPECT_TRUE(is_corrupt(lab.v->lookup_name(dir, u"zz"), volume::kIndexTooDeep));
  EXPECT_TRUE(is_corrupt(lab.v->list_directory(dir), volume::kIndexTooDeep));
}

TEST(Cycles, RevisitedBlocksAreCorruptNotLoops) {
  struct Case {
    const char* what;
    Entries root;
    std::vector<Entries> blocks;
    // Whether a search for zz meets a block twice. In the last two trees that search passes
    // through a block at most once and ends normally, while a listing, which follows every child,
    // comes back to block 0.
    bool lookup_fails;
  } cases[] = {
      {"block points to itself", {last(0)}, {{entry(u"m", 40), last(0)}}, true},
      {"two blocks point to each other", {last(0)}, {{entry(u"m", 40), last(1)}, {entry(u"n", 41), last(0)}}, true},
      {"two entries share a child", {entry(u"m", 40, 0), last(0)}, {{entry(u"a", 41), last()}}, false},
      {"a block points to its sibling",
       {entry(u"m", 40, 0), last(1)},
       {{entry(u"a", 41), last()}, {entry(u"p", 42), last(0)}},
       false},
  };
  for (const auto& c : cases) {
    Lab lab;
    auto dir = lab.directory(c.root, c.blocks);
    EXPECT_TRUE(is_corrupt(lab.v->list_directory(dir), volume::kIndexBlockRevisited)) << c.what;
    if (c.lookup_fails) {
      EXPECT_TRUE(is_corrupt(lab.v->lookup_name(dir, u"zz"), volume::kIndexBlockRevisited)) << c.what;
    }
  }
}

// Attribute-list entries for attributes with identifiers 0, 1, ... of one
// record.
Bytes list_entries(std::initializer_list<std::tuple<uint32_t, std::u16string_view, uint64_t, uint16_t>> items) {
  Bytes out;
  for (const auto& [type, name, record, id] : items) {
    // The reference carries sequence 1, and the identifier is the position that make() gave the
    // attribute in the named record. So {0x90, "$I30", 31, 0} means the first attribute of record
    // 31.
    auto e = attribute::build_list_entry(type, name, 0, ref(record), id);
    out.insert(out.end(), e.begin(), e.end());
  }
  return out;
}

FileRecord extension(Lab& lab, uint64_t number, uint64_t base, std::vector<Bytes> attributes) {
  auto r = lab.make(number, std::move(attributes));
  // Ties the record to its base file. A record that a list names but that belongs to another base
  // is refused as foreign.
  r.make_extension(ref(base));
  return lab.put(r);
}

TEST(AttributeLists, IndexRootAndAllocationInAnExtensionRecord) {
  Lab lab;
  extension(lab, 31, kDir,
            {root_attr(root_value({entry(u"k", 45, 0), last(1)})),
             lab.allocation({{entry(u"c", 41), last()}, {entry(u"q", 50), last()}})});
  auto list = list_entries({{0x10, u"", kDir, 0}, {0x20, u"", kDir, 1}, {0x30, u"", kDir, 2},
                            {0x90, u"$I30", 31, 0}, {0xA0, u"$I30", 31, 1}});
  auto dir = lab.put(lab.make(kDir, {info_attr(), resident(0x20, "", list), name_attr(u"dir")}, true));

  auto index = ok(lab.v->index_root(dir));
  EXPECT_EQ(index.root_record, 31u);
  // node_offset counts from the start of the image of the record that holds the root, here 31 and
  // not the directory's own, so node and offset have to be used together with root_record.
  auto holder = ok(lab.v->read_record(31));
  EXPECT_TRUE(std::equal(index.node.begin(), index.node.end(),
                         holder.data.begin() + ptrdiff_t(index.node_offset)));
  EXPECT_TRUE(index.allocation);
  EXPECT_EQ(lab.names(dir), (std::vector<std::u16string>{u"c", u"k", u"q"}));
  EXPECT_EQ(lab.lookup(dir, u"Q"), 50u);
  EXPECT_EQ(lab.lookup(dir, u"K"), 45u);

  // The root in the directory's own record is used as it is.
  auto plain = lab.directory({entry(u"a", 40), last()});
  auto own = ok(lab.v->index_root(plain));
  EXPECT_EQ(own.root_record, kDir);
  EXPECT_TRUE(std::equal(own.node.begin(), own.node.end(), plain.data.begin() + ptrdiff_t(own.node_offset)));
}

TEST(AttributeLists, StatCountsNamesInExtensionRecords) {
  Lab lab;
  extension(lab, 33, 32,
            {name_attr(u"first", 40), name_attr(u"FIRST~1", 40, filename::kNamespaceDos),
             name_attr(u"second", 41)});
  auto list = list_entries({{0x10, u"", 32, 0}, {0x20, u"", 32, 1}, {0x30, u"", 33, 0},
                            {0x30, u"", 33, 1}, {0x30, u"", 33, 2}, {0x80, u"", 32, 2}});
  Bytes data(100, 7);
  auto file = lab.put(lab.make(32, {info_attr(), resident(0x20, "", list), resident(0x80, "", data)}));
  auto s = ok(lab.v->stat(file));
  // Three names are found, but the DOS one belongs to the long name beside it and does not count
  // as a link.
  EXPECT_EQ(s.link_count, 2);
  EXPECT_EQ(s.parent, 40u);
  EXPECT_EQ(s.size, 100u);
  EXPECT_EQ(s.record, 32u);

  // An extension record that belongs to another file.
  extension(lab, 33, 34, {name_attr(u"first", 40)});
  // Record 33 now names 34 as its base while the list in file 32 still points at it.
  EXPECT_TRUE(is_corrupt(lab.v->stat(file), volume::kListForeignRecord));
}

// An attribute list held in clusters of its own is read once per stat and
// per index_root, however many attributes the call looks up through it: a
// call on the same file with the list resident reads one block less.
TEST(AttributeLists, ListOutsideTheRecordIsReadOncePerCall) {
  auto reads = [](Lab& lab, auto&& call) {
    // Starts from empty caches, so the count does not depend on what earlier calls have read.
    lab.v->cache.clear();
    const uint64_t before = lab.device.reads;
    call();
    return lab.device.reads - before;
  };
  Lab lab;
  extension(lab, 33, 32, {name_attr(u"first", 40), name_attr(u"second", 41)});
  const auto file_list = list_entries({{0x10, u"", 32, 0}, {0x20, u"", 32, 1}, {0x30, u"", 33, 0},
                                       {0x30, u"", 33, 1}, {0x80, u"", 32, 2}});
  Bytes data(100, 7);
  auto inside = lab.put(lab.make(32, {info_attr(), resident(0x20, "", file_list), resident(0x80, "", data)}));
  // Measured before the variant below is put, because that one overwrites the same record 32. The
  // two differ only in where the list is held, so the single extra read is the cluster of the
  // list.
  const uint64_t stat_inside = reads(lab, [&] { EXPECT_EQ(ok(lab.v->stat(inside)).link_count, 2); });
  auto outside =
      lab.put(lab.make(32, {info_attr(), lab.non_resident(0x20, "", file_list), resident(0x80, "", data)}));
  const uint64_t stat_outside = reads(lab, [&] { EXPECT_EQ(ok(lab.v->stat(outside)).size, 100u); });
  EXPECT_EQ(stat_outside, stat_inside + 1);

  extension(lab, 31, kDir, {root_attr(root_value({entry(u"k", 45), last()}))});
  const auto dir_list = list_entries({{0x10, u"", kDir, 0}, {0x20, u"", kDir, 1}, {0x30, u"", kDir, 2},
                                      {0x90, u"$I30", 31, 0}});
  auto dir_inside = lab.put(lab.make(kDir, {info_attr(), resident(0x20, "", dir_list), name_attr(u"dir")}, true));
  const uint64_t root_inside = reads(lab, [&] { EXPECT_EQ(ok(lab.v->index_root(dir_inside)).root_record, 31u); });
  auto dir_outside =
      lab.put(lab.make(kDir, {info_attr(), lab.non_resident(0x20, "", dir_list), name_attr(u"dir")}, true));
  const uint64_t root_outside =
      reads(lab, [&] { EXPECT_EQ(ok(lab.v->index_root(dir_outside)).root_record, 31u); });
  EXPECT_EQ(root_outside, root_inside + 1);
}

TEST(Stat, NamesTimesAndSizes) {
  Lab lab;
  // The names carry kTime, so a different time here shows that stat takes its times from
  // $STANDARD_INFORMATION when both are present.
  const uint64_t other = kTime + 5;
  // Two hard links in two directories and a DOS name.
  auto linked = lab.put(lab.make(40, {info_attr(other), name_attr(u"one", 50),
                                      name_attr(u"ONE~1", 51, filename::kNamespaceDos),
                                      name_attr(u"two", 51)}));
  auto s = ok(lab.v->stat(linked));
  // The DOS name is not counted, and the parent is that of the first name, 50.
  EXPECT_EQ(s.link_count, 2);
  EXPECT_EQ(s.parent, 50u);
  EXPECT_EQ(s.created, other);
  EXPECT_EQ(s.attributes, 0x20u);
  EXPECT_FALSE(s.is_directory);
  EXPECT_EQ(s.size, 0u);  // no $DATA

  // Without $STANDARD_INFORMATION the first name's times stand in.
  auto bare = lab.put(lab.make(41, {name_attr(u"bare", 52)}));
  s = ok(lab.v->stat(bare));
  EXPECT_EQ(s.created, kTime);
  EXPECT_EQ(s.accessed, kTime);
  EXPECT_EQ(s.parent, 52u);
  auto nothing = lab.put(lab.make(42, {resident(0x80, "", Bytes(3))}));
  EXPECT_TRUE(is_corrupt(lab.v->stat(nothing), volume::kNoStandardInformation));
  // With a DOS name alone the link count is still 1, and the parent falls back to the root instead
  // of the 53 stored in that name.
  s = ok(lab.v->stat(lab.put(lab.make(42, {info_attr(), name_attr(u"x", 53, filename::kNamespaceDos)}))));
  EXPECT_EQ(s.link_count, 1);
  EXPECT_EQ(s.parent, volume::kRootRecord);

  // A directory's size is 0 whatever its $DATA; a file's comes from it.
  Bytes data(20000, 1);
  auto dir = lab.put(lab.make(43, {info_attr(), name_attr(u"d"), root_attr(root_value({last()})),
                                   lab.non_resident(0x80, "", data)}, true));
  s = ok(lab.v->stat(dir));
  EXPECT_TRUE(s.is_directory);
  EXPECT_EQ(s.size, 0u);
  EXPECT_EQ(s.allocated_size, 0u);
  auto file = lab.put(lab.make(44, {info_attr(), name_attr(u"f"), lab.non_resident(0x80, "", data)}));
  s = ok(lab.v->stat(file));
  EXPECT_EQ(s.size, 20000u);
  // 20,000 bytes need 5 clusters of 4,096, which is 20,480.
  EXPECT_EQ(s.allocated_size, 20480u);

  Bytes short_info = standard_information::build_standard_information(0x20, 0, kTime);
  // The attribute flags take bytes 32 to 35, after four times of 8 bytes, so 35 bytes are one too
  // few to read them.
  short_info.resize(35);
  auto damaged = lab.put(lab.make(45, {resident(0x10, "", short_info), name_attr(u"s")}));
  EXPECT_TRUE(is_corrupt(lab.v->stat(damaged), bytes::kFieldOutOfBounds));
  auto outside = lab.put(lab.make(46, {lab.non_resident(0x30, "", name_value(u"n"))}));
  EXPECT_TRUE(is_corrupt(lab.v->stat(outside), attribute::kExpectedResident));
}

// Reparse data of a symbolic link (substitute name only).
Bytes symlink_data(std::u16string_view target, bool relative, uint32_t tag = reparse::kTagSymlink) {
  Bytes units;
  // Two bytes per unit, low byte first.
  for (char16_t c : target) units.push_back(uint8_t(c)), units.push_back(uint8_t(c >> 8));
  Bytes d(20, 0);
  bytes::store_u32(d.data(), tag);
  bytes::store_u16(d.data() + 4, uint16_t(12 + units.size()));
  bytes::store_u16(d.data() + 10, uint16_t(units.size()));
  bytes::store_u32(d.data() + 16, relative ? 1 : 0);
  d.insert(d.end(), units.begin(), units.end());
  return d;
}

TEST(Links, TargetsFollowTheParentChain) {
  Lab lab;
  lab.put(lab.make(40, {info_attr(), name_attr(u"a", 5)}, true));
  lab.put(lab.make(41, {info_attr(), name_attr(u"b", 40)}, true));
  auto link = [&](uint64_t number, uint64_t parent, const Bytes& data) {
    return lab.put(lab.make(number, {info_attr(), name_attr(u"l", parent), resident(0xC0, "", data)}));
  };
  // The link lies in b, b in a and a in the root, so two steps lead up before the path below the
  // drive letter: "../../x/y". These are 9 characters, the size that stat gives.
  auto absolute = link(42, 41, symlink_data(u"\\??\\C:\\x\\y", false));
  EXPECT_EQ(ok(lab.v->link_target(absolute)), "../../x/y");
  auto s = ok(lab.v->stat(absolute));
  EXPECT_EQ(s.reparse_tag, reparse::kTagSymlink);
  EXPECT_EQ(s.size, 9u);

  auto relative = link(43, 41, symlink_data(u"..\\up", true));
  EXPECT_EQ(ok(lab.v->link_target(relative)), "../up");
  // Both the link and its target are at the root. No step up and no name are left, and "." stands
  // for the directory itself.
  auto at_root = link(44, 5, symlink_data(u"\\??\\C:\\", false));
  EXPECT_EQ(ok(lab.v->link_target(at_root)), ".");

  auto unc = link(45, 41, symlink_data(u"\\??\\UNC\\server\\share", false));
  EXPECT_TRUE(is_error(lab.v->link_target(unc), ErrorKind::Unsupported, volume::kLinkTargetForm));
  // link_target refuses this form, but stat still succeeds and gives the length 0.
  s = ok(lab.v->stat(unc));
  EXPECT_EQ(s.size, 0u);

  auto plain = lab.put(lab.make(46, {info_attr(), name_attr(u"p", 41)}));
  EXPECT_TRUE(is_error(lab.v->link_target(plain), ErrorKind::NotFound));
  Bytes other(8, 0);
  // A reparse point that is not a link: asking for its target gives NotFound, as for a plain file,
  // while stat still reports its tag.
  bytes::store_u32(other.data(), 0x80000017);
  auto wof = link(47, 41, other);
  EXPECT_TRUE(is_error(lab.v->link_target(wof), ErrorKind::NotFound));
  EXPECT_EQ(ok(lab.v->stat(wof)).reparse_tag, 0x80000017u);

  // A directory that is its own parent never reaches the root: damage that
  // stat reports too (only a target without a POSIX form is not an error).
  lab.put(lab.make(48, {info_attr(), name_attr(u"loop", 48)}, true));
  auto looped = link(49, 48, symlink_data(u"\\??\\C:\\x", false));
  EXPECT_TRUE(is_corrupt(lab.v->link_target(looped), volume::kParentChainTooLong));
  EXPECT_TRUE(is_corrupt(lab.v->stat(looped), volume::kParentChainTooLong));
}

TEST(Links, StatReadsTheReparsePointOnce) {
  Lab lab;
  auto link = lab.put(lab.make(40, {info_attr(), name_attr(u"l"),
                                    lab.non_resident(0xC0, "", symlink_data(u"..\\up", true))}));
  const uint64_t before = lab.device.reads;
  EXPECT_EQ(ok(lab.v->stat(link)).size, 5u);
  // The record is already in memory, so the one read is that of the reparse data outside it. The
  // tag and the length of the target, 5 for "../up", both have to come from that read.
  EXPECT_EQ(lab.device.reads - before, 1u);
}

}  // namespace
