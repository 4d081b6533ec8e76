// NTFSVolume and NTFSItem through FSKit's requests on copies of the fixture
// volumes: identifiers, lookup with normalised names, enumeration with small
// packers and its snapshots, attributes of every manifest entry, set
// attributes, links, statistics, synchronise and the life-cycle requests.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "engine_seam.h"
#include "foundation/date.h"
#include "fskit/errors.h"
#include "module_fixture.h"
#include "name_normalization.h"
#include "ntfs_file_system.h"
#include "oslog/log_capture.h"
#include "volume_requests.h"
#include "volume_uuid.h"

namespace fsmodule {
namespace {

// One entry of a manifest: the expected values against which the volume's replies are compared.
struct Row {
  std::string path, kind;
  uint64_t size = 0, links = 0, mft = 0;
  uint32_t attrs = 0;
};

// Reads tab-separated lines of nine columns and uses six of them: path, kind, size, links,
// attributes and record number. Blank lines, '#' lines, stream rows and lines with another column
// count are skipped. A file that cannot be opened gives an empty result, so callers check the
// number of rows before they trust a loop over them.
std::vector<Row> manifest(std::string_view name) {
  std::vector<Row> rows;
  std::ifstream in(module_test::fixturePath(std::string(name) + ".tsv"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::stringstream s(line);
    // getline yields no field after a trailing tab, so a line whose last column is empty counts as
    // eight columns and is not taken.
    for (std::string x; std::getline(s, x, '\t');) f.push_back(x);
    if (f.size() != 9 || f[1] == "stream") continue;
    // Columns 2, 3 and 7 are decimal and column 6 is hexadecimal, with or without "0x". A field
    // that is not a number throws and so fails the test.
    rows.push_back({f[0], f[1], std::stoull(f[2]), std::stoull(f[3]), std::stoull(f[7]),
                    uint32_t(std::stoul(f[6], nullptr, 16))});
  }
  return rows;
}

using module_test::await;

// Adds to the request helpers a mount with a choice of writability and journal, and an enumeration
// that is carried through to its end.
class VolumeTest : public module_test::VolumeRequests {
 protected:

  // Loads the fixture; writable volumes get scripted consent and clean marks.
  std::shared_ptr<NTFSVolume> mount(std::string_view fixture, bool writable = false,
                                    bool journal = true) {
    // The fixture holds one copy at a time. A second mount in the same test replaces it, so a test
    // is done with its earlier volume before it mounts again.
    copy.emplace(fixture);
    if (writable) {
      // Consent and the scripted engine answers are put in place before load, and the volume is
      // expected to be writable as soon as load returns.
      shared::WriteSettings s;
      s.writeAll = true;
      container.writeSettings(s);
      for (auto f : {"ntfs_enable_writes", "ntfs_enable_journal", "ntfs_mark_clean"})
        seam::answer(f, {0, ""});
      // Comes after the loop on purpose: this answer takes the place of the success given there,
      // and the volume then runs without a commit timer.
      if (!journal)
        seam::answer("ntfs_enable_journal",
                     {NTFS_E_UNSUPPORTED, "Unsupported(\"journal file layout\")"});
    }
    NTFSFileSystem fs;
    // Only a writable mount asks for a writable device on the copy.
    auto v = fs.load(copy->device(writable), {});
    EXPECT_TRUE(v);
    if (!v) return nullptr;
    EXPECT_EQ((*v)->writable(), writable);
    return *v;
  }

  // Every entry of one enumeration, packed `perCall` at a time; `between`
  // runs after each call.
  std::vector<fskit::PackedEntry> enumerateAll(NTFSVolume& v, const fskit::ItemPointer& dir,
                                               bool withAttributes, size_t perCall,
                                               const std::function<void()>& between = {}) {
    // Follows the protocol of a caller: start with cookie 0 and the initial verifier, then pass
    // back the verifier of the last reply and the cookie of the last packed entry, until a call
    // packs nothing.
    std::vector<fskit::PackedEntry> all;
    fskit::DirectoryCookie cookie = 0;
    fskit::DirectoryVerifier verifier = fskit::kDirectoryVerifierInitial;
    // The bound ends the loop if a cookie should fail to advance. The longest run here, 2002
    // entries at one a call, stays far below it.
    for (int calls = 0; calls < 100000; ++calls) {
      // A megabyte of room leaves the entry count as the limit that stops a call.
      auto packer = std::make_shared<fskit::DirectoryEntryPacker>(1 << 20, perCall);
      std::optional<fskit::GetAttributesRequest> attrs;
      if (withAttributes) attrs = fskit::GetAttributesRequest{};
      auto r = await<fskit::DirectoryVerifier>([&](auto reply) {
        v.enumerateDirectory(dir, cookie, verifier, attrs, packer, reply);
      });
      EXPECT_TRUE(r);
      if (!r) break;
      verifier = *r;
      // An empty packer marks the end. The loop leaves here before `between`, which therefore runs
      // only after calls that packed something.
      if (packer->entries().empty()) break;
      for (const auto& e : packer->entries()) all.push_back(e);
      // Continuing from the last entry accepted, not the last one offered, is what brings a
      // refused entry back in the next call.
      cookie = packer->entries().back().nextCookie;
      if (between) between();
    }
    return all;
  }
};

TEST_F(VolumeTest, PropertiesAndCapabilities) {
  REQUIRE_FIXTURE("populated");
  auto v = mount("populated");
  EXPECT_EQ(v->maximumLinkCount(), 1024u);
  EXPECT_EQ(v->maximumNameLength(), 255u);
  EXPECT_EQ(v->maximumFileSizeInBits(), 53u);
  EXPECT_TRUE(v->restrictsOwnershipChanges());
  EXPECT_FALSE(v->truncatesLongNames());
  // The volume was mounted without write consent, and it says so by asking for a read-only mount
  // itself.
  EXPECT_EQ(v->requestedMountOptions(), fskit::MountOption::readOnly);
  const auto c = v->supportedVolumeCapabilities();
  EXPECT_FALSE(c.supportsPersistentObjectIDs);
  // All flags share one expectation, so a failure does not tell which of them is off.
  EXPECT_TRUE(c.supports64BitObjectIDs && c.supports2TBFiles && c.supportsFastStatFS &&
              c.supportsHardLinks && c.supportsSymbolicLinks && c.supportsSparseFiles &&
              c.supportsHiddenFiles && c.doesNotSupportSettingFilePermissions);
  EXPECT_EQ(c.caseFormat, fskit::CaseFormat::insensitiveCasePreserving);
  EXPECT_EQ(v->name(), fskit::FileName("populated"));
  EXPECT_EQ(v->volumeID().uuid, shared::volumeUUID(0x147fe04051c901ecull));
}

TEST_F(VolumeTest, AttributesOfEveryManifestEntry) {
  REQUIRE_FIXTURE("populated");
  auto v = mount("populated");
  const auto rows = manifest("populated");
  // Without this an unreadable manifest would give no rows, and the loop below would pass without
  // checking anything.
  ASSERT_GT(rows.size(), 2000u);
  // Filled in a pass of its own, because a row may come before the row of its parent directory.
  std::map<std::string, uint64_t> records;
  for (const Row& r : rows) records[r.path] = r.mft;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    auto item = walk(*v, r.path);
    ASSERT_TRUE(item) << item.error().description;
    auto a = await<fskit::ItemAttributes>(
        [&](auto reply) { v->getAttributes({}, *item, reply); });
    ASSERT_TRUE(a);
    const bool isRoot = r.path == ".";
    // Junctions are presented as symbolic links; every kind not named here is expected to be a
    // file.
    const fskit::ItemType type = r.kind == "dir"                              ? fskit::ItemType::directory
                                 : r.kind == "symlink" || r.kind == "junction" ? fskit::ItemType::symlink
                                                                               : fskit::ItemType::file;
    EXPECT_EQ(a->type, type);
    EXPECT_EQ(asNTFSItem(*item)->type(), type);
    // The root is reported under ID 2, although its record is 5; other items report their record
    // number.
    EXPECT_EQ(a->fileID, isRoot ? 2u : r.mft);
    // Directories report size 0 whatever the manifest holds, and their link count is not compared.
    EXPECT_EQ(a->size, r.kind == "dir" ? 0 : r.size);
    if (r.kind != "dir") {
      EXPECT_EQ(a->linkCount, r.links);
    }
    // A read-only volume shows no write bits for files and directories. Links carry 0777 all the
    // same.
    const uint32_t perms = type == fskit::ItemType::directory ? S_IFDIR | 0555
                           : type == fskit::ItemType::symlink ? S_IFLNK | 0777
                                                              : S_IFREG | 0444;
    EXPECT_EQ(a->mode, perms);
    // Attribute bit 0x2 becomes the hidden flag, except on the root, which must stay visible even
    // when the bit is set.
    EXPECT_EQ(a->flags, (r.attrs & 0x2) != 0 && !isRoot ? fskit::kHiddenFlag : 0u);
    EXPECT_EQ(a->uid, uint32_t(getuid()));
    // The parent: the root's is 1, the root's children say 2.
    std::string parentPath = isRoot ? "" : r.path.substr(0, std::min(r.path.rfind('/'), r.path.size()));
    if (!isRoot && r.path.find('/') == std::string::npos) parentPath = ".";
    if (isRoot) {
      EXPECT_EQ(a->parentID, 1u);
    } else if (type != fskit::ItemType::symlink && r.links == 1) {
      // A parent absent from the manifest would look up as 0 here and show as a mismatch.
      EXPECT_EQ(a->parentID, parentPath == "." ? 2u : records[parentPath]);
    }
    EXPECT_TRUE(a->isValid(fskit::ItemAttribute::modifyTime | fskit::ItemAttribute::changeTime |
                           fskit::ItemAttribute::accessTime | fskit::ItemAttribute::birthTime |
                           fskit::ItemAttribute::allocSize | fskit::ItemAttribute::gid));
  }
}

TEST_F(VolumeTest, LookupHidesSystemRecordsAndTriesTheNormalisedForm) {
  REQUIRE_FIXTURE("populated");
  auto v = mount("populated");
  auto rootItem = root(*v);
  // Inside the module the root keeps its real record number; the 2 appears only in what is
  // reported outward.
  EXPECT_EQ(asNTFSItem(rootItem)->record(), 5u);
  // The root does hold this system record, but a lookup must behave as if the name did not exist.
  auto mft = await<fskit::ItemAndName>(
      [&](auto reply) { v->lookupItem(fskit::FileName("$MFT"), rootItem, reply); });
  ASSERT_FALSE(mft);
  EXPECT_TRUE(mft.error().is(foundation::kPOSIXErrorDomain, ENOENT));
  // A name that is not valid UTF-8 cannot match anything, so it is reported as not found and not
  // as a bad argument.
  auto bad = await<fskit::ItemAndName>(
      [&](auto reply) { v->lookupItem(fskit::FileName("\xff"), rootItem, reply); });
  EXPECT_TRUE(!bad && bad.error().is(foundation::kPOSIXErrorDomain, ENOENT));

  auto unicode = walk(*v, "unicode");
  ASSERT_TRUE(unicode);
  struct Case {
    std::string asked;
    uint64_t record;
  };
  // The third case fixes the order of the attempts. "cafe" plus U+0301 normalises to the spelling
  // of record 95, yet it must find 96, so the name as given is tried before its normalised form.
  const Case cases[] = {
      {"A\xCC\x88rger", 98},            // decomposed; stored precomposed
      {"\xC3\x84rger", 98},             // as stored
      {"cafe\xCC\x81.txt", 96},         // both forms are on disk: each finds its own
      {"caf\xC3\xA9.txt", 95},
      {"A\xCC\x88RGER", 98},            // case-insensitive as well
  };
  for (const Case& c : cases) {
    auto found = await<fskit::ItemAndName>(
        [&](auto reply) { v->lookupItem(fskit::FileName(c.asked), *unicode, reply); });
    ASSERT_TRUE(found) << c.asked;
    EXPECT_EQ(asNTFSItem(found->item)->record(), c.record) << c.asked;
    // The reply carries the request's own name.
    EXPECT_EQ(found->name, fskit::FileName(c.asked));
  }
  // The same record yields the same item object.
  auto again = await<fskit::ItemAndName>(
      [&](auto reply) { v->lookupItem(fskit::FileName("Ärger"), *unicode, reply); });
  auto first = await<fskit::ItemAndName>(
      [&](auto reply) { v->lookupItem(fskit::FileName("A\xCC\x88rger"), *unicode, reply); });
  // Compares the pointers: the state an item keeps, such as its directory listings, is useful only
  // if every lookup of a record reaches the same object.
  EXPECT_EQ(again->item, first->item);

  // Korean: a name stored precomposed is found from its decomposed jamo.
  NtfsStat planted{};
  // Describes an entry that the seam adds to the directory, so the test does not depend on a
  // Korean name in the fixture.
  planted.record = 3000;
  planted.kind = NTFS_KIND_FILE;
  const std::string hangulNFC = "\xED\x95\x9C\xEA\xB8\x80";  // 한글
  const std::string hangulNFD = "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB\xE1\x84\x80\xE1\x85\xB3\xE1\x86\xAF";
  // Checks the premise first: six jamo in 18 bytes must compose to two syllables in 6 bytes. If
  // this fails, the lookup below would prove nothing.
  ASSERT_EQ(normalizedName(hangulNFD), hangulNFC);
  seam::plantName(asNTFSItem(*unicode)->record(), hangulNFC, planted);
  auto korean = await<fskit::ItemAndName>(
      [&](auto reply) { v->lookupItem(fskit::FileName(hangulNFD), *unicode, reply); });
  ASSERT_TRUE(korean);
  EXPECT_EQ(asNTFSItem(korean->item)->record(), 3000u);
  EXPECT_EQ(korean->name, fskit::FileName(hangulNFD));
}

// Normalisation composes runs of text but leaves certain scalars alone, and each of those also
// ends a run: the text before and after it is composed separately. The literal with U+F900 is
// split in two because a following "a" would otherwise be read as a further hex digit of the
// escape.
TEST(NormalizedName, KeptRangesStayAsTheyAre) {
  EXPECT_EQ(normalizedName("e\xCC\x81"), "\xC3\xA9");
  // U+2126 OHM SIGN would become U+03A9 in NFC.
  EXPECT_EQ(normalizedName("\xE2\x84\xA6"), "\xE2\x84\xA6");
  // U+F900 stays, and the text around it is still normalised on each side.
  EXPECT_EQ(normalizedName("e\xCC\x81\xEF\xA4\x80" "a\xCC\x8A"), "\xC3\xA9\xEF\xA4\x80\xC3\xA5");
  // A combining mark after a kept scalar does not merge into it.
  EXPECT_EQ(normalizedName("\xE2\x84\xA6\xCC\x81"), "\xE2\x84\xA6\xCC\x81");
  // U+2F800 (a compatibility ideograph) stays.
  EXPECT_EQ(normalizedName("\xF0\xAF\xA0\x80"), "\xF0\xAF\xA0\x80");
  // The empty string has no run to compose and must come back as it is.
  EXPECT_EQ(normalizedName(""), "");
}

TEST_F(VolumeTest, EnumerationCookiesDotsAndPackerRefusal) {
  REQUIRE_FIXTURE("populated");
  auto v = mount("populated");
  auto plain = walk(*v, "plain");
  ASSERT_TRUE(plain);
  const fskit::ItemID plainID = asNTFSItem(*plain)->record();

  // Room for two entries: the dots fill it, and the first real name is turned away.
  auto packer = std::make_shared<fskit::DirectoryEntryPacker>(1 << 20, 2);
  auto r = await<fskit::DirectoryVerifier>([&](auto reply) {
    v->enumerateDirectory(*plain, 0, 0, std::nullopt, packer, reply);
  });
  ASSERT_TRUE(r);
  const fskit::DirectoryVerifier verifier = *r;
  // The returned verifier must differ from the initial value, or a continuing call could not be
  // told from a fresh start.
  EXPECT_NE(verifier, fskit::kDirectoryVerifierInitial);
  ASSERT_EQ(packer->entries().size(), 2u);
  EXPECT_EQ(packer->entries()[0].name, fskit::FileName("."));
  EXPECT_EQ(packer->entries()[1].name, fskit::FileName(".."));
  EXPECT_EQ(packer->entries()[0].itemID, plainID);
  // Both dots carry the ID of the directory itself; ".." does not name the parent's.
  EXPECT_EQ(packer->entries()[1].itemID, plainID);
  // A cookie is the position after its entry: 1 follows ".", 2 follows "..", and the first real
  // name gives 3.
  EXPECT_EQ(packer->entries()[1].nextCookie, 2u);

  // The third entry was refused: the next call starts with it.
  auto rest = std::make_shared<fskit::DirectoryEntryPacker>(1 << 20);
  // Continues with the cookie of ".." and the verifier of the first reply; both are needed to find
  // the snapshot again.
  r = await<fskit::DirectoryVerifier>([&](auto reply) {
    v->enumerateDirectory(*plain, 2, verifier, std::nullopt, rest, reply);
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, verifier);
  ASSERT_FALSE(rest->entries().empty());
  EXPECT_EQ(rest->entries()[0].nextCookie, 3u);
  // Two calls but one read by the engine: the second was served from the listing kept by the
  // first.
  EXPECT_EQ(seam::calls("ntfs_read_dir"), 1u);
  // An enumeration that reached its end releases its snapshot, so finished ones do not take up the
  // bounded space.
  EXPECT_EQ(asNTFSItem(*plain)->keptListings(), 0u);

  // With attributes: no dot entries, attributes from the listing itself.
  auto withAttrs = std::make_shared<fskit::DirectoryEntryPacker>(1 << 20);
  r = await<fskit::DirectoryVerifier>([&](auto reply) {
    v->enumerateDirectory(*plain, 0, 0, fskit::GetAttributesRequest{}, withAttrs, reply);
  });
  ASSERT_TRUE(r);
  // Equal sizes, because the earlier call began after the dots and this one has none.
  ASSERT_EQ(withAttrs->entries().size(), rest->entries().size());
  // Without dots the positions shift by two, so the same first name has cookie 1 here and 3 above.
  // A cookie has meaning only within its own kind of enumeration.
  EXPECT_EQ(withAttrs->entries()[0].nextCookie, 1u);
  EXPECT_EQ(withAttrs->entries()[0].name, rest->entries()[0].name);
  ASSERT_TRUE(withAttrs->entries()[0].attributes);
  EXPECT_EQ(withAttrs->entries()[0].attributes->parentID, plainID);

  // A cookie past the end packs nothing and succeeds.
  auto none = std::make_shared<fskit::DirectoryEntryPacker>(1 << 20);
  r = await<fskit::DirectoryVerifier>([&](auto reply) {
    v->enumerateDirectory(*plain, 100000, 0, std::nullopt, none, reply);
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(none->entries().empty());

  // Only directories enumerate.
  auto file = walk(*v, "plain/hello.txt");
  ASSERT_TRUE(file);
  r = await<fskit::DirectoryVerifier>([&](auto reply) {
    v->enumerateDirectory(*file, 0, 0, std::nullopt, none, reply);
  });
  EXPECT_TRUE(!r && r.error().is(foundation::kPOSIXErrorDomain, ENOTDIR));

  // The root's dot entries carry 2.
  auto rootEntries = enumerateAll(*v, root(*v), false, 1000);
  ASSERT_GE(rootEntries.size(), 2u);
  // The same ID 2 that getAttributes reports for the root, so both ways of asking agree.
  EXPECT_EQ(rootEntries[0].itemID, 2u);
  EXPECT_EQ(rootEntries[1].itemID, 2u);
}

TEST_F(VolumeTest, LargeDirectoryInSmallBuffersEveryNameOnce) {
  REQUIRE_FIXTURE("populated");
  auto v = mount("populated");
  auto bigdir = walk(*v, "bigdir");
  ASSERT_TRUE(bigdir);
  std::set<std::string> expected;
  // Takes the names from the manifest and drops the seven characters of "bigdir/". The directory
  // is flat, so what is left is a bare name.
  for (const Row& r : manifest("populated"))
    if (r.path.starts_with("bigdir/")) expected.insert(r.path.substr(7));
  ASSERT_EQ(expected.size(), 2000u);

  for (bool withAttributes : {false, true}) {
    // One entry a call resumes at every position, the larger sizes at a few. Each size runs with
    // and without attributes, because the dots shift the cookies.
    for (size_t perCall : {1u, 7u, 64u}) {
      SCOPED_TRACE(std::to_string(perCall) + (withAttributes ? " with attributes" : ""));
      // Sets the call counts back to zero, so the single read expected below belongs to this round
      // alone.
      seam::reset();
      int changes = 0;
      // A change in the directory between calls must neither skip nor
      // repeat a name of the enumeration under way.
      auto entries = enumerateAll(*v, *bigdir, withAttributes, perCall, [&] {
        // At one entry a call this gives 40 changes in a pass, at seven a call 286 calls and 5
        // changes.
        if (++changes % 50 == 0) asNTFSItem(*bigdir)->noteChange();
      });
      // A multiset keeps duplicates: a repeated name raises the count above 2000, and a skipped
      // one shows in the comparison of the sets.
      std::multiset<std::string> names;
      for (const auto& e : entries)
        if (e.name.data() != "." && e.name.data() != "..") names.insert(e.name.data());
      EXPECT_EQ(names.size(), 2000u);
      EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
      // Still one read in spite of the changes: an enumeration under way stays on its snapshot and
      // does not list the directory anew.
      EXPECT_EQ(seam::calls("ntfs_read_dir"), 1u);
      EXPECT_EQ(asNTFSItem(*bigdir)->keptListings(), 0u);
    }
  }
}

TEST_F(VolumeTest, ChangeGivesANewVerifierAndALostSnapshotAsksForARestart) {
  REQUIRE_FIXTURE("populated");
  auto v = mount("populated");
  auto plain = walk(*v, "plain");
  ASSERT_TRUE(plain);
  auto dir = asNTFSItem(*plain);
  // Packs three entries at most, so the enumeration stays unfinished and the item has to keep its
  // snapshot. A continuation from cookie 3 therefore starts behind the two dots and the first
  // name.
  auto start = [&](fskit::DirectoryCookie cookie, fskit::DirectoryVerifier verifier) {
    auto packer = std::make_shared<fskit::DirectoryEntryPacker>(1 << 20, 3);
    return await<fskit::DirectoryVerifier>([&](auto reply) {
      v->enumerateDirectory(*plain, cookie, verifier, std::nullopt, packer, reply);
    });
  };
  auto first = start(0, 0);
  ASSERT_TRUE(first);
  // Invalidates the current listing without touching the disk; the next start must not reuse the
  // old verifier.
  dir->noteChange();
  auto second = start(0, 0);
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  // Both enumerations continue from their own snapshots.
  EXPECT_TRUE(start(3, *first));
  EXPECT_TRUE(start(3, *second));
  // Snapshots of unfinished enumerations are bounded; one that was dropped
  // after a change cannot continue.
  for (size_t i = 0; i < NTFSItem::kKeptListings + 1; ++i) {
    // Each round makes the last listing stale and leaves another unfinished one behind. One round
    // more than the limit is enough to push out the snapshot of `first`.
    dir->noteChange();
    ASSERT_TRUE(start(0, 0));
  }
  EXPECT_LE(dir->keptListings(), NTFSItem::kKeptListings);
  // The verifier of `first` now belongs neither to a kept snapshot nor to the present state.
  // Continuing from a newer listing could skip or repeat names, so the call has to fail.
  auto lost = start(3, *first);
  ASSERT_FALSE(lost);
  // The error is in FSKit's own domain and tells the caller to begin again from cookie 0; a POSIX
  // code would not say that.
  EXPECT_TRUE(lost.error().is(fskit::kErrorDomain, fskit::kErrorInvalidDirectoryCookie));
}

TEST_F(VolumeTest, LinksAndTheirTargets) {
  REQUIRE_FIXTURE("populated");
  auto v = mount("populated");
  auto link = walk(*v, "links/dir/sub/abs-deep");
  ASSERT_TRUE(link);
  auto target = await<fskit::FileName>([&](auto reply) { v->readSymbolicLink(*link, reply); });
  ASSERT_TRUE(target);
  // The target is relative to the directory that holds the link: three steps up from links/dir/sub
  // reach the root of the volume, and plain/hello.txt follows from there.
  EXPECT_EQ(*target, fskit::FileName("../../../plain/hello.txt"));
  auto file = walk(*v, "plain/hello.txt");
  // Reading a regular file as a link is a wrong argument, not a missing entry.
  auto notLink = await<fskit::FileName>([&](auto reply) { v->readSymbolicLink(*file, reply); });
  EXPECT_TRUE(!notLink && notLink.error().is(foundation::kPOSIXErrorDomain, EINVAL));
}

TEST_F(VolumeTest, ReadOnlyVolumeRefusesSetAttributesAndChanges) {
  REQUIRE_FIXTURE("populated");
  auto v = mount("populated");
  auto file = walk(*v, "plain/hello.txt");
  auto request = std::make_shared<fskit::SetAttributesRequest>();
  // Even a mode change is refused here, though a writable volume accepts the same request without
  // effect.
  request->mode = 0600;
  auto r = await<fskit::ItemAttributes>([&](auto reply) { v->setAttributes(request, *file, reply); });
  EXPECT_TRUE(!r && r.error().is(foundation::kPOSIXErrorDomain, EROFS));
  auto created = await<fskit::ItemAndName>([&](auto reply) {
    v->createItem(fskit::FileName("x"), fskit::ItemType::file, root(*v), {}, reply);
  });
  EXPECT_TRUE(!created && created.error().is(foundation::kPOSIXErrorDomain, EROFS));
  // A bare fskit::Item is none of the volume's own items, so even a request that changes nothing
  // is refused.
  auto notItem = await<fskit::ItemAttributes>(
      [&](auto reply) { v->getAttributes({}, std::make_shared<fskit::Item>(), reply); });
  EXPECT_TRUE(!notItem && notItem.error().is(foundation::kPOSIXErrorDomain, EINVAL));
}

TEST_F(VolumeTest, WritableVolumeSetAttributes) {
  REQUIRE_FIXTURE("state-base");
  auto v = mount("state-base", true);
  ASSERT_TRUE(v);
  auto file = walk(*v, "readme.txt");
  ASSERT_TRUE(file);
  auto before = await<fskit::ItemAttributes>([&](auto reply) { v->getAttributes({}, *file, reply); });
  ASSERT_TRUE(before);
  // Compared with the read-only volume the owner's write bit is added, for files and for the root
  // alike.
  EXPECT_EQ(before->mode, S_IFREG | 0644u);
  auto rootAttrs = await<fskit::ItemAttributes>([&](auto reply) { v->getAttributes({}, root(*v), reply); });
  EXPECT_EQ(rootAttrs->mode, S_IFDIR | 0755u);

  // Mode only: consumed, accepted, nothing changes and the engine is not asked.
  auto request = std::make_shared<fskit::SetAttributesRequest>();
  request->mode = 0600;
  auto r = await<fskit::ItemAttributes>([&](auto reply) { v->setAttributes(request, *file, reply); });
  ASSERT_TRUE(r);
  // The reply shows the mode as it was: 0600 was accepted but not stored.
  EXPECT_EQ(r->mode, before->mode);
  EXPECT_EQ(request->consumedAttributes, 11386u);
  // The counts cannot be negative, so a sum of zero means that neither function was called.
  EXPECT_EQ(seam::calls("ntfs_set_size") + seam::calls("ntfs_set_times"), 0u);

  // Size and times: one call each; the change time is left to the engine.
  seam::answer("ntfs_set_size", {0, ""});
  seam::answer("ntfs_set_times", {0, ""});
  request = std::make_shared<fskit::SetAttributesRequest>();
  request->size = 10;
  // Five seconds before the epoch: the sign must survive on the way to the engine.
  request->modifyTime = fskit::TimeSpec{-5, 0};
  request->changeTime = fskit::TimeSpec{7, 0};
  r = await<fskit::ItemAttributes>([&](auto reply) { v->setAttributes(request, *file, reply); });
  ASSERT_TRUE(r);
  EXPECT_EQ(seam::calls("ntfs_set_size"), 1u);
  EXPECT_EQ(seam::calls("ntfs_set_times"), 1u);
  // Fields that were not requested must arrive unset and not as zero, since a zero would be a
  // valid time.
  const auto times = seam::lastTimes();
  EXPECT_FALSE(times.created);
  EXPECT_FALSE(times.accessed);
  ASSERT_TRUE(times.modified);
  EXPECT_EQ(times.modified->sec, -5);

  // A size on a directory.
  request = std::make_shared<fskit::SetAttributesRequest>();
  // Zero is a real request and not the same as no size, so it is refused on a directory.
  request->size = 0;
  r = await<fskit::ItemAttributes>([&](auto reply) { v->setAttributes(request, root(*v), reply); });
  EXPECT_TRUE(!r && r.error().is(foundation::kPOSIXErrorDomain, EISDIR));

  // The engine's failure is the reply; a size change that succeeded stays.
  seam::answer("ntfs_set_times", {NTFS_E_DEVICE, "Device(5)"});
  request = std::make_shared<fskit::SetAttributesRequest>();
  // Size and access time go in one request, so that the second step can fail after the first has
  // succeeded.
  request->size = 1;
  request->accessTime = fskit::TimeSpec{1, 0};
  r = await<fskit::ItemAttributes>([&](auto reply) { v->setAttributes(request, *file, reply); });
  EXPECT_TRUE(!r && r.error().is(foundation::kPOSIXErrorDomain, EIO));
  // One call from the earlier request and one from this one. The refused directory added none, and
  // the size had been set before the times failed.
  EXPECT_EQ(seam::calls("ntfs_set_size"), 2u);

  // Links are refused on a writable volume as unsupported.
  auto link = await<fskit::FileName>(
      [&](auto reply) { v->createLink(*file, fskit::FileName("l"), root(*v), reply); });
  // ENOTSUP and not EROFS: the volume can be written, but it does not offer this operation.
  EXPECT_TRUE(!link && link.error().is(foundation::kPOSIXErrorDomain, ENOTSUP));
}

TEST_F(VolumeTest, Statistics) {
  REQUIRE_FIXTURE("state-base");
  auto ro = mount("state-base");
  // The figures read at load, from which the expected statistics are worked out.
  const auto info = ro->info();
  auto s = ro->volumeStatistics();
  EXPECT_EQ(s.fileSystemTypeName, "varnontfs");
  EXPECT_EQ(s.blockSize, 4096u);
  EXPECT_EQ(s.ioSize, 1u << 20);
  EXPECT_EQ(s.totalBytes, info.total_bytes);
  // Whole blocks only: the division drops a last part smaller than 4096 bytes.
  EXPECT_EQ(s.totalBlocks, info.total_bytes / 4096);
  EXPECT_EQ(s.freeBytes, info.free_bytes);
  EXPECT_EQ(s.availableBlocks, s.freeBlocks);
  // Used and free are made to add up to the total, in blocks here and in bytes on the next line.
  EXPECT_EQ(s.usedBlocks, s.totalBlocks - s.freeBlocks);
  EXPECT_EQ(s.usedBytes, s.totalBytes - s.freeBytes);
  // A read-only volume keeps the figure read at load.
  seam::answer("ntfs_free_bytes", {NTFS_E_DEVICE, "Device(5)"});
  EXPECT_EQ(ro->volumeStatistics(), s);
  // Clears the scripted failure, so it does not reach the writable volume mounted next.
  seam::reset();

  auto rw = mount("state-base", true);
  // This script gives no answer of its own, but the call is still counted, which shows that a
  // writable volume asks the engine each time.
  seam::script("ntfs_free_bytes", [](VolumeHandle*) { return std::nullopt; });
  EXPECT_EQ(rw->volumeStatistics().freeBytes, info.free_bytes);
  EXPECT_EQ(seam::calls("ntfs_free_bytes"), 1u);
  // When the engine cannot tell, the figure read at load stands.
  seam::answer("ntfs_free_bytes", {NTFS_E_DEVICE, "Device(5)"});
  EXPECT_EQ(rw->volumeStatistics().freeBytes, info.free_bytes);

  // Numbers that break their invariants give no division by zero and no
  // wrapped subtraction.
  NtfsVolumeInfo broken = info;
  // A zero cluster size would be a divisor, and free space 4096 above the total would wrap an
  // unsigned subtraction to a huge used figure.
  broken.cluster_size = 0;
  broken.free_bytes = broken.total_bytes + 4096;
  // Built directly with the altered figures on the engine already open, as no load would produce
  // them.
  NTFSVolume odd(rw->sharedEngine(), broken, false, {}, fskit::FileName("odd"));
  s = odd.volumeStatistics();
  EXPECT_GT(s.blockSize, 0u);
  // The free figure is cut to the total, and from that both used values come out as 0.
  EXPECT_EQ(s.freeBytes, s.totalBytes);
  EXPECT_EQ(s.usedBytes, 0u);
  EXPECT_EQ(s.usedBlocks, 0u);
}

TEST_F(VolumeTest, SynchroniseDeactivateUnmount) {
  REQUIRE_FIXTURE("state-base");
  auto sync = [](NTFSVolume& v, fskit::SyncFlags flags) {
    return await<void>([&](auto reply) { v.synchronize(flags, reply); });
  };
  // Read-only: nothing at all.
  auto ro = mount("state-base");
  EXPECT_TRUE(sync(*ro, fskit::SyncFlag::wait));
  EXPECT_TRUE(await<void>([&](auto reply) { ro->unmount(reply); }));
  // Neither unmount nor a waiting synchronise may reach the engine's writing functions on a
  // read-only volume.
  EXPECT_EQ(seam::calls("ntfs_mark_clean") + seam::calls("ntfs_sync"), 0u);

  // With a journal: no-wait only counts, a waiting one syncs.
  auto rw = mount("state-base", true);
  // The expectations below hold only with a commit timer, so its absence stops the test here.
  ASSERT_TRUE(rw->engine().hasCommitTimer());
  seam::answer("ntfs_sync", {0, ""});
  // Throws away what mounting has counted, so the next drain shows the synchronise alone.
  rw->engine().tally().drain();
  EXPECT_TRUE(sync(*rw, fskit::SyncFlag::noWait));
  // Only the request is counted and no op.sync appears: the no-wait form leaves the work to the
  // commit timer.
  EXPECT_EQ(rw->engine().tally().drain(), "sync.2=1");
  EXPECT_TRUE(sync(*rw, fskit::SyncFlag::wait));
  // A waiting synchronise adds the engine's operation to its own count. Draining each time keeps
  // the two checks apart.
  EXPECT_EQ(rw->engine().tally().drain(), "op.sync=1 sync.1=1");
  seam::answer("ntfs_sync", {NTFS_E_DEVICE, "Device(5)"});
  auto failed = sync(*rw, fskit::SyncFlag::wait);
  // Here the engine's error reaches the caller, unlike in unmount further down.
  EXPECT_TRUE(!failed && failed.error().is(foundation::kPOSIXErrorDomain, EIO));
  // Its commit timer must not tick into the log lines checked below.
  rw.reset();

  // Without a journal: every synchronise marks clean.
  seam::reset();
  auto plain = mount("state-base", true, false);
  ASSERT_FALSE(plain->engine().hasCommitTimer());
  // Taken after mounting and used as a base, so marks made during the load do not matter.
  const size_t marks = seam::calls("ntfs_mark_clean");
  EXPECT_TRUE(sync(*plain, fskit::SyncFlag::noWait));
  // Without a commit timer nothing would do the work later, so even the no-wait form marks the
  // volume clean at once.
  EXPECT_EQ(seam::calls("ntfs_mark_clean"), marks + 1);

  // Deactivate and unmount mark clean; a failure is logged and still succeeds.
  oslog::LogCapture capture;
  EXPECT_TRUE(await<void>([&](auto reply) { plain->deactivate(0, reply); }));
  EXPECT_EQ(seam::calls("ntfs_mark_clean"), marks + 2);
  seam::answer("ntfs_mark_clean", {NTFS_E_DEVICE, "Device(5)"});
  // Still a success, because the failure is only logged; the lines checked below are its only
  // trace.
  EXPECT_TRUE(await<void>([&](auto reply) { plain->unmount(reply); }));
  // The engine's own message comes before the volume's line about the dirty mark, which carries
  // the matching POSIX description. at() throws when a line is missing, so a short log fails the
  // test cleanly.
  auto lines = capture.messages();
  EXPECT_EQ(lines.at(0), "deactivate");
  EXPECT_EQ(lines.at(1), "unmount");
  EXPECT_EQ(lines.at(2), "engine error -6: Device(5)");
  EXPECT_EQ(lines.at(3), "dirty 표시를 지우지 못했다: " + fskit::errorForPOSIXError(EIO).description);

  capture.clear();
  EXPECT_TRUE(await<void>([&](auto reply) { plain->mount(fskit::TaskOptions{{"rdonly"}}, reply); }));
  // Compares the whole list: mount writes exactly this one line and adds no engine messages.
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"mount options [\"rdonly\"]"});
}

TEST_F(VolumeTest, ReclaimForgetsOnlyTheSameItem) {
  REQUIRE_FIXTURE("state-base");
  auto v = mount("state-base");
  auto item = v->cachedItem(64, fskit::ItemType::file);
  // The type counts only when the item is created. A later request with another type gets the
  // existing object, unchanged.
  EXPECT_EQ(v->cachedItem(64, fskit::ItemType::directory), item);
  EXPECT_EQ(item->type(), fskit::ItemType::file);
  v->forgetItem(64);
  auto replacement = v->cachedItem(64, fskit::ItemType::file);
  // The test still holds the old item, so the new one cannot have landed at the same address and
  // the comparison is reliable.
  ASSERT_NE(replacement, item);
  // A late reclaim of the old object has the same record number as the replacement. Removal must
  // compare the object itself, or it would drop an item still in use.
  EXPECT_TRUE(await<void>([&](auto reply) { v->reclaimItem(item, reply); }));
  EXPECT_EQ(v->cachedItem(64, fskit::ItemType::file), replacement);
  EXPECT_TRUE(await<void>([&](auto reply) { v->reclaimItem(replacement, reply); }));
  // Reclaiming the current object does clear the entry, so the next request makes a new one.
  EXPECT_NE(v->cachedItem(64, fskit::ItemType::file), replacement);
  // An item of another type is accepted and ignored: reclaim reports success here too.
  EXPECT_TRUE(await<void>([&](auto reply) { v->reclaimItem(std::make_shared<fskit::Item>(), reply); }));
}

}  // namespace
}  // namespace fsmodule
