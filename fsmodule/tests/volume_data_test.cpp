// Open and close, reading and writing file contents, and extended
// attributes over named streams: the checks in order, the 16 MiB limit, the
// four set policies, ':' and U+F03A, and empty values, on the real populated
// volume (reading) and the fake namespace (changing).
#include <gtest/gtest.h>

#include <cerrno>

#include "volume_requests.h"
#include "xattr_names.h"

namespace fsmodule {
namespace {

using module_test::await;
using module_test::errnoOf;
using Policy = fskit::SetXattrPolicy;

// Derives from fskit::Item but is none of the volume's own items, so it compiles as an argument
// and lets a test reach the check on the item's real type. Reading, writing and the attribute
// calls answer it with EINVAL.
struct ForeignItem : fskit::Item {};

// Both conversions copy by iterator range, so zero bytes inside a value and the empty value
// survive the trip.
std::string text(const fskit::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }
fskit::Bytes bytes(std::string_view s) { return fskit::Bytes(s.begin(), s.end()); }

// Turns each asynchronous request into a plain call: await hands the reply handler to the volume
// and returns what was replied, so a test can check results line by line.
class DataTest : public module_test::VolumeRequests {
 protected:
  // A path that does not resolve is recorded as a failure, but the test goes on with a null item,
  // since EXPECT does not stop it.
  fskit::ItemPointer item(NTFSVolume& v, const std::string& path) {
    auto r = walk(v, path);
    EXPECT_TRUE(r) << path;
    return r ? *r : nullptr;
  }
  foundation::Status open(NTFSVolume& v, const fskit::ItemPointer& i, fskit::OpenModes modes) {
    return await<void>([&](auto r) { v.openItem(i, modes, r); });
  }
  // Calls the body of the read directly with a buffer held by the test, so the bytes can be
  // examined after the count comes back.
  foundation::Result<size_t> read(NTFSVolume& v, const fskit::ItemPointer& i, int64_t offset, size_t length,
                                  fskit::MutableFileDataBuffer& into) {
    return v.readBody(i, offset, length, into);
  }
  foundation::Result<size_t> write(NTFSVolume& v, const fskit::ItemPointer& i, int64_t offset,
                                   std::string_view data) {
    return await<size_t>([&](auto r) { v.write(bytes(data), i, offset, r); });
  }
  // A failed listing returns an empty vector, but the failure is already recorded, so a later
  // comparison with an empty list cannot hide it.
  std::vector<std::string> list(NTFSVolume& v, const fskit::ItemPointer& i) {
    auto r = await<std::vector<fskit::FileName>>([&](auto reply) { v.listXattrs(i, reply); });
    EXPECT_TRUE(r);
    std::vector<std::string> names;
    if (r)
      for (const auto& n : *r) names.push_back(n.data());
    return names;
  }
  foundation::Result<fskit::Bytes> get(NTFSVolume& v, const fskit::ItemPointer& i, std::string_view name) {
    return await<fskit::Bytes>([&](auto r) { v.getXattr(fskit::FileName(name), i, r); });
  }
  // No data and empty data are different requests: std::nullopt removes the attribute, while an
  // engaged but empty value stores an empty one.
  foundation::Status set(NTFSVolume& v, const fskit::ItemPointer& i, std::string_view name,
                         std::optional<fskit::Bytes> data, Policy policy = Policy::alwaysSet) {
    // Moves out of this function's own copy, so a buffer such as tooBig stays whole for the
    // caller's next use.
    return await<void>([&](auto r) { v.setXattr(fskit::FileName(name), std::move(data), i, policy, r); });
  }
};

TEST_F(DataTest, OpenForWritingOnlyOnAWritableVolume) {
  REQUIRE_FIXTURE("populated");
  auto v = mount("populated", false);
  auto file = item(*v, "streams/file.txt");
  EXPECT_TRUE(open(*v, file, fskit::OpenMode::read));
  // Read combined with write is refused as a whole; the read part is not granted alone.
  EXPECT_EQ(errnoOf(open(*v, file, fskit::OpenMode::read | fskit::OpenMode::write)), EROFS);
  // The item is not examined, close always succeeds.
  EXPECT_TRUE(open(*v, std::make_shared<ForeignItem>(), fskit::OpenMode::read));
  EXPECT_TRUE(await<void>([&](auto r) { v->closeItem(nullptr, 0, r); }));
}

TEST_F(DataTest, ReadIsClippedToTheBufferAndChecksItsArguments) {
  REQUIRE_FIXTURE("populated");
  auto v = mount("populated", false);
  auto file = item(*v, "streams/file.txt");  // 10 bytes
  fskit::MutableFileDataBuffer small(4), large(64);
  auto whole = read(*v, file, 0, 64, large);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, 10u);
  // Copied out now because the large buffer is handed to further reads below.
  const std::string contents(large.bytes().begin(), large.bytes().begin() + 10);
  auto clipped = read(*v, file, 3, 64, small);  // a length beyond the buffer
  ASSERT_TRUE(clipped);
  EXPECT_EQ(*clipped, 4u);
  // From offset 3 the file has 7 bytes left and the buffer takes 4, so a request for 64 yields
  // bytes 3 to 6.
  EXPECT_EQ(std::string(small.bytes().begin(), small.bytes().end()), contents.substr(3, 4));
  // An offset past the end is a successful read of nothing, not an error.
  EXPECT_EQ(read(*v, file, 100, 8, large), size_t(0));

  EXPECT_EQ(errnoOf(read(*v, file, -1, 8, large)), EINVAL);
  EXPECT_EQ(errnoOf(read(*v, std::make_shared<ForeignItem>(), 0, 8, large)), EINVAL);
  EXPECT_EQ(errnoOf(read(*v, item(*v, "streams"), 0, 8, large)), EISDIR);
  // Through the request too.
  auto buffer = std::make_shared<fskit::MutableFileDataBuffer>(2);
  // Ten bytes are asked for and the buffer holds two, so the reply must be 2: the clipping holds
  // on the asynchronous path as well.
  EXPECT_EQ(await<size_t>([&](auto r) { v->read(file, 0, 10, buffer, r); }), size_t(2));
}

TEST_F(DataTest, WriteChecksWritabilityBeforeTheItemKind) {
  REQUIRE_FIXTURE("populated");
  auto ro = mount("populated", false);
  // A directory on a read-only volume could fail for two reasons. EROFS rather than EISDIR shows
  // that writability is looked at before the kind of item.
  EXPECT_EQ(errnoOf(write(*ro, item(*ro, "streams"), 0, "x")), EROFS);
  // Here the volume is read-only as well, yet the answer is EINVAL: a negative offset is rejected
  // even before writability.
  EXPECT_EQ(errnoOf(write(*ro, item(*ro, "streams/file.txt"), -1, "x")), EINVAL);

  auto v = mountFake();
  const uint64_t record = fake->addFile("f", "0123456789");
  fake->addDirectory("d");
  auto f = item(*v, "f");
  EXPECT_EQ(errnoOf(write(*v, item(*v, "d"), 0, "x")), EISDIR);
  EXPECT_EQ(errnoOf(write(*v, std::make_shared<ForeignItem>(), 0, "x")), EINVAL);
  // Eight old bytes stay, "ab" replaces "89" and "cd" extends the file, so 10 bytes become 12.
  EXPECT_EQ(write(*v, f, 8, "abcd"), size_t(4));
  EXPECT_EQ(fake->contents(record), "01234567abcd");
  // An empty write succeeds with a count of 0.
  EXPECT_EQ(write(*v, f, 0, ""), size_t(0));
  // Scripts the engine's next answer, to see its no-space code come out as ENOSPC instead of a
  // general error.
  seam::answer("ntfs_write", {NTFS_E_NO_SPACE, "NoSpace"});
  EXPECT_EQ(errnoOf(write(*v, f, 0, "x")), ENOSPC);
}

TEST_F(DataTest, AttributesOfARealVolumeMapTheirNamesAndKeepEmptyValues) {
  REQUIRE_FIXTURE("populated");
  auto v = mount("populated", false);
  auto file = item(*v, "streams/file.txt");
  const std::string colon = "com.apple.metadata:kMDItemWhereFroms";
  // Compares the order as well as the names, and the first name must come back with a plain ':' in
  // it.
  EXPECT_EQ(list(*v, file), (std::vector<std::string>{colon, "empty", "large", "small"}));
  auto where = get(*v, file, colon);
  ASSERT_TRUE(where);
  EXPECT_EQ(where->size(), 39u);
  auto empty = get(*v, file, "empty");
  ASSERT_TRUE(empty) << "an empty stream is an empty value";
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(get(*v, file, "large").value().size(), 200000u);
  // A missing attribute has its own code, which keeps it apart from the empty value above.
  EXPECT_EQ(errnoOf(get(*v, file, "missing")), fskit::kENOATTR);
  EXPECT_EQ(errnoOf(get(*v, std::make_shared<ForeignItem>(), "small")), EINVAL);
  EXPECT_EQ(errnoOf(set(*v, file, "small", bytes("x"))), EROFS);
  // Directories carry named streams too and list them in the same way as files.
  EXPECT_EQ(list(*v, item(*v, "streams/dir-with-stream")), std::vector<std::string>{"dirstream"});
}

TEST_F(DataTest, SetFollowsItsPolicyInOrder) {
  REQUIRE_FIXTURE("populated");
  auto v = mountFake();
  const uint64_t record = fake->addFile("f");
  auto f = item(*v, "f");
  // One byte over the limit. It is used below both where the size decides the result and where an
  // earlier check must win.
  const fskit::Bytes tooBig(kXattrSizeLimit + 1, 'z');

  // The name is checked first: neither the empty name nor one that is not valid UTF-8 gets as far
  // as the policy.
  EXPECT_EQ(errnoOf(set(*v, f, "", bytes("x"))), EINVAL);
  EXPECT_EQ(errnoOf(set(*v, f, "\xFF", bytes("x"))), EINVAL);
  EXPECT_EQ(errnoOf(set(*v, std::make_shared<ForeignItem>(), "a", bytes("x"))), EINVAL);
  // Removal, by policy or by a missing value, of a missing attribute.
  for (Policy p : {Policy::alwaysSet, Policy::mustCreate, Policy::mustReplace, Policy::deleteXattr})
    EXPECT_EQ(errnoOf(set(*v, f, "a", std::nullopt, p)), fskit::kENOATTR);
  EXPECT_EQ(errnoOf(set(*v, f, "a", bytes("x"), Policy::deleteXattr)), fskit::kENOATTR);
  // Replacing needs an existing attribute, so nothing may be created here; the next check and the
  // must-create below rely on "a" still being absent.
  EXPECT_EQ(errnoOf(set(*v, f, "a", bytes("x"), Policy::mustReplace)), fskit::kENOATTR);
  EXPECT_EQ(errnoOf(set(*v, f, "a", tooBig)), E2BIG);

  ASSERT_TRUE(set(*v, f, "a", bytes("one"), Policy::mustCreate));
  // Must-create of an existing one fails before the size is looked at.
  EXPECT_EQ(errnoOf(set(*v, f, "a", tooBig, Policy::mustCreate)), EEXIST);
  ASSERT_TRUE(set(*v, f, "a", bytes("two"), Policy::mustReplace));
  EXPECT_EQ(text(get(*v, f, "a").value()), "two");
  // A missing value removes whatever the policy.
  ASSERT_TRUE(set(*v, f, "a", std::nullopt, Policy::mustCreate));
  EXPECT_EQ(list(*v, f), std::vector<std::string>{});
  ASSERT_TRUE(set(*v, f, "b", bytes("x")));
  // With the delete policy the data passed along is ignored and the stream goes away.
  ASSERT_TRUE(set(*v, f, "b", bytes("x"), Policy::deleteXattr));
  EXPECT_FALSE(fake->stream(record, "b"));

  seam::answer("ntfs_set_stream", {NTFS_E_NO_SPACE, "NoSpace"});
  EXPECT_EQ(errnoOf(set(*v, f, "c", bytes("x"))), ENOSPC);
}

TEST_F(DataTest, EmptyAndMissingValuesDiffer) {
  REQUIRE_FIXTURE("populated");
  auto v = mountFake();
  const uint64_t record = fake->addFile("f");
  auto f = item(*v, "f");
  ASSERT_TRUE(set(*v, f, "user.empty", fskit::Bytes{}));
  // The comparison is with an engaged, empty vector: a stream that was never created would not be
  // equal to it.
  EXPECT_EQ(fake->stream(record, "user.empty"), std::vector<uint8_t>{});
  EXPECT_EQ(list(*v, f), std::vector<std::string>{"user.empty"});
  auto got = get(*v, f, "user.empty");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  ASSERT_TRUE(set(*v, f, "user.empty", std::nullopt));
  EXPECT_EQ(errnoOf(get(*v, f, "user.empty")), fskit::kENOATTR);
}

TEST_F(DataTest, ColonsAreStoredAsTheirPrivateUseStandInAndRoundTrip) {
  REQUIRE_FIXTURE("populated");
  auto v = mountFake();
  const uint64_t record = fake->addFile("f");
  auto f = item(*v, "f");
  const std::string onDisk = "x" + std::string(kStreamColon) + "y";
  ASSERT_TRUE(set(*v, f, "a:b", bytes("1")));
  // Looks at the fake's own stream name, below the mapping, to prove that no ':' was stored.
  EXPECT_EQ(fake->stream(record, "a" + std::string(kStreamColon) + "b"), bytes("1"));
  // A stream that holds U+F03A already (as written by another system).
  fake->setStream(record, onDisk, "2");
  EXPECT_EQ(list(*v, f), (std::vector<std::string>{"a:b", "x:y"}));
  EXPECT_EQ(text(get(*v, f, "x:y").value()), "2");
  // Must-replace succeeds only if "x:y" is matched to the stream already there; a lookup by the
  // literal colon would end in ENOATTR.
  ASSERT_TRUE(set(*v, f, "x:y", bytes("3"), Policy::mustReplace));
  EXPECT_EQ(fake->stream(record, onDisk), bytes("3"));
  ASSERT_TRUE(set(*v, f, "x:y", std::nullopt));
  EXPECT_EQ(list(*v, f), std::vector<std::string>{"a:b"});
  // A name given with U+F03A itself would list back as another name.
  EXPECT_EQ(errnoOf(set(*v, f, onDisk, bytes("4"))), EINVAL);
}

TEST_F(DataTest, TheSizeLimitHidesLargerStreams) {
  REQUIRE_FIXTURE("populated");
  auto v = mountFake();
  const uint64_t record = fake->addFile("f");
  auto f = item(*v, "f");
  // Both streams are put straight into the fake, because a set of the second through the volume
  // would be refused with E2BIG.
  fake->setStream(record, "limit", std::string(kXattrSizeLimit, 'a'));
  fake->setStream(record, "over", std::string(kXattrSizeLimit + 1, 'b'));
  EXPECT_EQ(list(*v, f), std::vector<std::string>{"limit"});
  EXPECT_EQ(get(*v, f, "limit").value().size(), kXattrSizeLimit);
  // Listing and reading agree: what the list leaves out is also not found, instead of failing with
  // a size error.
  EXPECT_EQ(errnoOf(get(*v, f, "over")), fskit::kENOATTR);
  // Set of exactly the limit is allowed.
  ASSERT_TRUE(set(*v, f, "again", fskit::Bytes(kXattrSizeLimit, 'c')));
}

TEST_F(DataTest, AttributeNamesMatchInEitherNormalForm) {
  REQUIRE_FIXTURE("populated");
  auto v = mountFake();
  const uint64_t record = fake->addFile("f");
  auto f = item(*v, "f");
  // Stored precomposed (U+00E9) and asked for below as "e" plus U+0301. Reading and removal must
  // both reach the stored spelling.
  fake->setStream(record, "caf\xC3\xA9", "v");
  EXPECT_EQ(text(get(*v, f, "cafe\xCC\x81").value()), "v");
  ASSERT_TRUE(set(*v, f, "cafe\xCC\x81", std::nullopt));
  // Checked under the stored spelling, so a removal that merely reported success would be noticed.
  EXPECT_FALSE(fake->stream(record, "caf\xC3\xA9"));
}

}  // namespace
}  // namespace fsmodule
