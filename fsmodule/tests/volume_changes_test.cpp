// Create, remove, rename and the link requests: their checks in order, name
// forms, snapshots and the item cache, against the fake namespace (and the
// real engine where its changing functions are built). Also the removed
// item's later requests, and a rename over an item that fails.
#include <gtest/gtest.h>

#include <cerrno>

#include "volume_requests.h"

namespace fsmodule {
namespace {

using module_test::await;
using module_test::errnoOf;

constexpr uint64_t kRoot = 5;
const std::string kPrecomposed = "caf\xC3\xA9";   // "café", é as U+00E9
const std::string kDecomposed = "cafe\xCC\x81";   // "café", e + U+0301

class ChangesTest : public module_test::VolumeRequests {
 protected:
  foundation::Result<fskit::ItemAndName> create(NTFSVolume& v, const fskit::ItemPointer& dir,
                                                std::string_view name,
                                                fskit::ItemType type = fskit::ItemType::file) {
    return await<fskit::ItemAndName>([&](auto reply) {
      v.createItem(fskit::FileName(name), type, dir, {}, reply);
    });
  }
  foundation::Status remove(NTFSVolume& v, const fskit::ItemPointer& item, const fskit::ItemPointer& dir,
                            std::string_view name) {
    return await<void>([&](auto reply) { v.removeItem(item, fskit::FileName(name), dir, reply); });
  }
  foundation::Status rename(NTFSVolume& v, const fskit::ItemPointer& from, std::string_view name,
                            const fskit::ItemPointer& to, std::string_view newName,
                            const fskit::ItemPointer& over = nullptr) {
    return await<void>([&](auto reply) {
      v.renameItem(nullptr, from, fskit::FileName(name), fskit::FileName(newName), to, over, reply);
    });
  }
  fskit::ItemPointer item(NTFSVolume& v, const std::string& path) {
    auto r = walk(v, path);
    EXPECT_TRUE(r) << path;
    return r ? *r : nullptr;
  }
};

// An item FSKit may hold that is none of the module's.
struct ForeignItem : fskit::Item {};

TEST_F(ChangesTest, EveryRequestIsRefusedOnAReadOnlyVolumeAfterItsArgumentChecks) {
  REQUIRE_FIXTURE("populated");
  auto v = mount("populated", false);
  auto dir = root(*v);
  auto foreign = std::make_shared<ForeignItem>();
  const std::string invalid = "\xFF";
  // Arguments are checked before writability.
  EXPECT_EQ(errnoOf(create(*v, foreign, "x")), EINVAL);
  EXPECT_EQ(errnoOf(create(*v, dir, invalid)), EINVAL);
  EXPECT_EQ(errnoOf(remove(*v, foreign, dir, "x")), EINVAL);
  EXPECT_EQ(errnoOf(remove(*v, dir, foreign, "x")), EINVAL);
  EXPECT_EQ(errnoOf(rename(*v, foreign, "x", dir, "y")), EINVAL);
  EXPECT_EQ(errnoOf(rename(*v, dir, "x", foreign, "y")), EINVAL);
  EXPECT_EQ(errnoOf(rename(*v, dir, "x", dir, invalid)), EINVAL);
  // Then every request fails with EROFS whatever else is wrong.
  EXPECT_EQ(errnoOf(create(*v, dir, "x", fskit::ItemType::symlink)), EROFS);
  EXPECT_EQ(errnoOf(remove(*v, dir, dir, "no such name")), EROFS);
  EXPECT_EQ(errnoOf(rename(*v, dir, "no such name", dir, "y")), EROFS);
  EXPECT_EQ(errnoOf(await<fskit::ItemAndName>([&](auto r) {
              v->createSymbolicLink(fskit::FileName("l"), dir, {}, fskit::FileName("t"), r);
            })),
            EROFS);
  EXPECT_EQ(errnoOf(await<fskit::FileName>([&](auto r) { v->createLink(dir, fskit::FileName("l"), dir, r); })),
            EROFS);
  EXPECT_EQ(seam::history(), std::vector<std::string>{});
}

TEST_F(ChangesTest, LinksAreRefusedOnAWritableVolume) {
  REQUIRE_FIXTURE("populated");
  auto v = mountFake();
  auto dir = root(*v);
  EXPECT_EQ(errnoOf(await<fskit::ItemAndName>([&](auto r) {
              v->createSymbolicLink(fskit::FileName("l"), nullptr, {}, fskit::FileName("t"), r);
            })),
            ENOTSUP);
  EXPECT_EQ(errnoOf(await<fskit::FileName>([&](auto r) { v->createLink(nullptr, fskit::FileName("l"), dir, r); })),
            ENOTSUP);
}

TEST_F(ChangesTest, CreateStoresTheComposedFormAndKeepsTheSnapshotWhenRefused) {
  REQUIRE_FIXTURE("populated");
  auto v = mountFake();
  auto dir = root(*v);
  EXPECT_EQ(errnoOf(create(*v, dir, "s", fskit::ItemType::symlink)), ENOTSUP);

  enumerate(*v, dir);
  const auto before = verifierOf(dir);
  auto made = create(*v, dir, kDecomposed);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->name, fskit::FileName(kDecomposed));  // the request's own name
  EXPECT_EQ(fake->names(kRoot), std::vector<std::string>{kPrecomposed});
  EXPECT_NE(verifierOf(dir), before);
  // Either form finds it, as the same cached item.
  EXPECT_EQ(item(*v, kPrecomposed), made->item);
  EXPECT_EQ(item(*v, kDecomposed), made->item);

  auto sub = create(*v, dir, "sub", fskit::ItemType::directory);
  ASSERT_TRUE(sub);
  EXPECT_EQ(asNTFSItem(sub->item)->type(), fskit::ItemType::directory);

  enumerate(*v, dir);
  const auto kept = verifierOf(dir);
  EXPECT_EQ(errnoOf(create(*v, dir, "SUB")), EEXIST);
  EXPECT_EQ(errnoOf(create(*v, dir, "bad:name")), EINVAL);
  EXPECT_EQ(verifierOf(dir), kept);
}

TEST_F(ChangesTest, CreateThatFailsAfterTheItemMayExistDropsTheSnapshot) {
  REQUIRE_FIXTURE("populated");
  auto v = mountFake();
  auto dir = root(*v);
  enumerate(*v, dir);
  const auto before = verifierOf(dir);
  // The item was made, reading it back failed.
  seam::script("ntfs_create", [this](VolumeHandle*) {
    fake->addFile("made");
    return std::optional<seam::Answer>({NTFS_E_CORRUPT, "Corrupt(\"stale directory entry\")"});
  });
  EXPECT_EQ(errnoOf(create(*v, dir, "made")), EIO);
  EXPECT_NE(verifierOf(dir), before);
}

TEST_F(ChangesTest, RemoveResolvesEitherFormAndReportsWhatTheEngineRefuses) {
  REQUIRE_FIXTURE("populated");
  auto v = mountFake();
  auto dir = root(*v);
  fake->addFile(kPrecomposed);
  fake->addDirectory("full");
  fake->addFile("full/inner");
  auto cafe = item(*v, kPrecomposed);
  ASSERT_TRUE(cafe);

  EXPECT_EQ(errnoOf(remove(*v, dir, dir, "\xFF")), ENOENT);   // no string form
  EXPECT_EQ(errnoOf(remove(*v, dir, dir, "missing")), ENOENT);  // normal form is the same
  EXPECT_EQ(errnoOf(remove(*v, dir, dir, "missinge\xCC\x81")), ENOENT);  // neither form
  EXPECT_EQ(errnoOf(remove(*v, item(*v, "full"), dir, "full")), ENOTEMPTY);

  enumerate(*v, dir);
  const auto before = verifierOf(dir);
  ASSERT_TRUE(remove(*v, cafe, dir, kDecomposed));
  EXPECT_EQ(seam::history().back(), "remove 5 " + kPrecomposed);
  EXPECT_EQ(fake->names(kRoot), std::vector<std::string>{"full"});
  EXPECT_NE(verifierOf(dir), before);
}

// An enumeration under way walks the snapshot it started with: removing the
// name it reported first, between two calls, neither skips the next name
// (which a listing read again and entered at the same index would) nor
// repeats one.
TEST_F(ChangesTest, ARemovalBetweenTwoCallsOfAnEnumerationSkipsNoOtherName) {
  REQUIRE_FIXTURE("populated");
  auto v = mountFake();
  auto dir = root(*v);
  for (const char* name : {"a", "b", "c", "d", "e"}) fake->addFile(name);
  auto first = std::make_shared<fskit::DirectoryEntryPacker>(1 << 20, 3);
  auto verifier = await<fskit::DirectoryVerifier>([&](auto reply) {
    v->enumerateDirectory(dir, 0, fskit::kDirectoryVerifierInitial, std::nullopt, first, reply);
  });
  ASSERT_TRUE(verifier);
  ASSERT_EQ(first->entries().size(), 3u);  // ".", ".." and the first name
  const std::string removed = first->entries()[2].name.data();
  ASSERT_EQ(removed, "a");
  ASSERT_TRUE(remove(*v, item(*v, removed), dir, removed));

  std::vector<std::string> names;
  fskit::DirectoryCookie cookie = first->entries().back().nextCookie;
  for (int calls = 0; calls < 10; ++calls) {
    auto packer = std::make_shared<fskit::DirectoryEntryPacker>(1 << 20, 3);
    auto r = await<fskit::DirectoryVerifier>([&](auto reply) {
      v->enumerateDirectory(dir, cookie, *verifier, std::nullopt, packer, reply);
    });
    ASSERT_TRUE(r);
    if (packer->entries().empty()) break;
    for (const auto& e : packer->entries()) names.push_back(e.name.data());
    cookie = packer->entries().back().nextCookie;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"b", "c", "d", "e"}));
}

TEST_F(ChangesTest, ARemovedItemAnswersNothingEvenWhenItsRecordIsReused) {
  REQUIRE_FIXTURE("populated");
  auto v = mountFake();
  auto dir = root(*v);
  const uint64_t record = fake->addFile("old", "old contents");
  fake->addFile("other");
  auto old = item(*v, "old");
  // FSKit names the other item, the name denotes "old": the record the
  // engine removed is the one that goes.
  ASSERT_TRUE(remove(*v, item(*v, "other"), dir, "old"));
  EXPECT_EQ(fake->addFile("new", "new contents"), record);
  auto fresh = item(*v, "new");
  EXPECT_NE(fresh, old);

  EXPECT_EQ(errnoOf(await<fskit::ItemAttributes>([&](auto r) { v->getAttributes({}, old, r); })), ENOENT);
  auto buffer = std::make_shared<fskit::MutableFileDataBuffer>(64);
  EXPECT_EQ(errnoOf(await<size_t>([&](auto r) { v->read(old, 0, 64, buffer, r); })), ENOENT);
  EXPECT_EQ(errnoOf(await<size_t>([&](auto r) { v->write({'x'}, old, 0, r); })), ENOENT);
  EXPECT_EQ(errnoOf(await<std::vector<fskit::FileName>>([&](auto r) { v->listXattrs(old, r); })), ENOENT);
  EXPECT_EQ(errnoOf(await<void>([&](auto r) { v->openItem(old, fskit::OpenMode::read, r); })), ENOENT);
  auto size = std::make_shared<fskit::SetAttributesRequest>();
  size->size = 0;
  EXPECT_EQ(errnoOf(await<fskit::ItemAttributes>([&](auto r) { v->setAttributes(size, old, r); })), ENOENT);
  EXPECT_EQ(fake->contents(record), "new contents");

  auto got = await<size_t>([&](auto r) { v->read(fresh, 0, 64, buffer, r); });
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(buffer->bytes().begin(), buffer->bytes().begin() + *got), "new contents");
}

TEST_F(ChangesTest, RemovingOneOfTwoLinksKeepsTheItem) {
  REQUIRE_FIXTURE("populated");
  auto v = mountFake();
  auto dir = root(*v);
  const uint64_t record = fake->addFile("a", "shared");
  fake->addLink(record, "b");
  auto a = item(*v, "a");
  ASSERT_TRUE(remove(*v, a, dir, "b"));
  EXPECT_FALSE(asNTFSItem(a)->isRemoved());
  EXPECT_EQ(item(*v, "a"), a);
  EXPECT_TRUE(await<fskit::ItemAttributes>([&](auto r) { v->getAttributes({}, a, r); }));
}

TEST_F(ChangesTest, RenameResolvesTheSourceAndComposesTheNewName) {
  REQUIRE_FIXTURE("populated");
  auto v = mountFake();
  auto dir = root(*v);
  fake->addFile(kPrecomposed, "x");
  fake->addDirectory("d");
  fake->addFile("taken");
  auto d = item(*v, "d");
  auto moved = item(*v, kPrecomposed);

  EXPECT_EQ(errnoOf(rename(*v, dir, "missing", d, "m")), ENOENT);
  EXPECT_EQ(errnoOf(rename(*v, dir, "\xFF", d, "m")), ENOENT);
  // No item to replace: the engine refuses an existing name, even when
  // FSKit's item is none of the module's.
  EXPECT_EQ(errnoOf(rename(*v, dir, kDecomposed, dir, "taken")), EEXIST);
  EXPECT_EQ(errnoOf(rename(*v, dir, kDecomposed, dir, "taken", std::make_shared<ForeignItem>())), EEXIST);

  enumerate(*v, dir);
  enumerate(*v, d);
  const auto rootBefore = verifierOf(dir), dBefore = verifierOf(d);
  ASSERT_TRUE(rename(*v, dir, kDecomposed, d, "n" + kDecomposed));
  EXPECT_EQ(seam::history().back(), "rename 5 " + kPrecomposed + " -> " + std::to_string(fake->find("d")) +
                                        " n" + kPrecomposed);
  EXPECT_NE(verifierOf(dir), rootBefore);
  EXPECT_NE(verifierOf(d), dBefore);
  // The item that moved keeps its record and cache entry.
  EXPECT_EQ(item(*v, "d/n" + kPrecomposed), moved);
}

TEST_F(ChangesTest, RenameOverAnItemReplacesItOnlyOnceTheRenameSucceeded) {
  REQUIRE_FIXTURE("populated");
  auto v = mountFake();
  auto dir = root(*v);
  fake->addFile("source", "new data");
  const uint64_t targetRecord = fake->addFile("target", "old data");
  auto target = item(*v, "target");

  // The rename itself fails (the second engine rename: the first moved the
  // target aside): the target is back with its data, the source unchanged.
  int renames = 0;
  seam::script("ntfs_rename", [&renames](VolumeHandle*) -> std::optional<seam::Answer> {
    if (++renames == 2) return seam::Answer{NTFS_E_NO_SPACE, "NoSpace"};
    return std::nullopt;
  });
  EXPECT_EQ(errnoOf(rename(*v, dir, "source", dir, "target", target)), ENOSPC);
  EXPECT_EQ(fake->names(kRoot), (std::vector<std::string>{"source", "target"}));
  EXPECT_EQ(fake->contents(fake->find("target")), "old data");
  EXPECT_FALSE(asNTFSItem(target)->isRemoved());

  // Removing the set-aside target fails: the rename is undone as well.
  seam::script("ntfs_rename", [](VolumeHandle*) { return std::optional<seam::Answer>(); });
  seam::answer("ntfs_remove", {NTFS_E_DEVICE, "Device(5)"});
  EXPECT_EQ(errnoOf(rename(*v, dir, "source", dir, "target", target)), EIO);
  EXPECT_EQ(fake->names(kRoot), (std::vector<std::string>{"source", "target"}));
  EXPECT_EQ(fake->contents(fake->find("source")), "new data");

  seam::script("ntfs_remove", [](VolumeHandle*) { return std::optional<seam::Answer>(); });
  ASSERT_TRUE(rename(*v, dir, "source", dir, "TARGET", target));
  EXPECT_EQ(fake->names(kRoot), std::vector<std::string>{"TARGET"});
  EXPECT_EQ(fake->contents(fake->find("TARGET")), "new data");
  EXPECT_FALSE(fake->exists(targetRecord));
  EXPECT_TRUE(asNTFSItem(target)->isRemoved());
  const auto history = seam::history();
  const std::string aside = std::string(kReplacedPrefix) + std::to_string(targetRecord) + "-2";
  EXPECT_EQ(std::vector<std::string>(history.end() - 3, history.end()),
            (std::vector<std::string>{"rename 5 TARGET -> 5 " + aside, "rename 5 source -> 5 TARGET",
                                      "remove 5 " + aside}));
}

TEST_F(ChangesTest, RenameBetweenNamesOfOneFileNeverRemovesIt) {
  REQUIRE_FIXTURE("populated");
  auto v = mountFake();
  auto dir = root(*v);
  const uint64_t record = fake->addFile("a", "data");
  auto a = item(*v, "a");
  // A change of letter case: FSKit passes the item itself as the one replaced.
  ASSERT_TRUE(rename(*v, dir, "a", dir, "A", a));
  EXPECT_EQ(fake->names(kRoot), std::vector<std::string>{"A"});
  EXPECT_FALSE(asNTFSItem(a)->isRemoved());
  EXPECT_EQ(fake->contents(record), "data");

  // Two links of one file: nothing changes, both names stay.
  fake->addLink(record, "b");
  fake->addDirectory("d");
  fake->addLink(record, "d/c");
  ASSERT_TRUE(rename(*v, dir, "A", dir, "b", a));
  ASSERT_TRUE(rename(*v, dir, "A", item(*v, "d"), "c", a));
  EXPECT_EQ(fake->names(kRoot), (std::vector<std::string>{"A", "b", "d"}));
  EXPECT_TRUE(fake->exists(record));
  EXPECT_FALSE(asNTFSItem(a)->isRemoved());
}

TEST_F(ChangesTest, RenameOverAnItemOfAnotherKindOrAFullDirectoryIsRefused) {
  REQUIRE_FIXTURE("populated");
  auto v = mountFake();
  auto dir = root(*v);
  fake->addFile("file");
  fake->addDirectory("empty");
  fake->addDirectory("full");
  fake->addFile("full/x");
  fake->addDirectory("dir");
  struct Case {
    std::string from, to;
    int error;
  };
  for (const Case& c : {Case{"file", "empty", EISDIR}, Case{"dir", "file", ENOTDIR}, Case{"dir", "full", ENOTEMPTY}}) {
    EXPECT_EQ(errnoOf(rename(*v, dir, c.from, dir, c.to, item(*v, c.to))), c.error) << c.from << " " << c.to;
  }
  EXPECT_EQ(fake->names(kRoot), (std::vector<std::string>{"dir", "empty", "file", "full"}));
  auto empty = item(*v, "empty");
  ASSERT_TRUE(rename(*v, dir, "dir", dir, "empty", empty));
  EXPECT_TRUE(asNTFSItem(empty)->isRemoved());
  EXPECT_EQ(fake->names(kRoot), (std::vector<std::string>{"empty", "file", "full"}));
}

// The same requests through the engine's own changing functions.
TEST_F(ChangesTest, TheEngineCreatesRenamesOverAndRemoves) {
  REQUIRE_FIXTURE("state-base");
  REQUIRE_BUILT("ntfs_enable_writes", "ntfs_create", "ntfs_rename", "ntfs_remove", "ntfs_write");
  copy.emplace("state-base");
  shared::WriteSettings s;
  s.writeAll = true;
  container.writeSettings(s);
  NTFSFileSystem fs;
  auto loaded = fs.load(copy->device(true), {});
  ASSERT_TRUE(loaded && (*loaded)->writable());
  auto v = *loaded;
  auto dir = root(*v);
  auto source = create(*v, dir, kDecomposed);
  ASSERT_TRUE(source);
  ASSERT_TRUE(await<size_t>([&](auto r) { v->write({'n', 'e', 'w'}, source->item, 0, r); }));
  auto target = create(*v, dir, "target");
  ASSERT_TRUE(target);
  ASSERT_TRUE(await<size_t>([&](auto r) { v->write({'o', 'l', 'd'}, target->item, 0, r); }));

  // A failing rename (the moved-aside target's way back is the engine's own).
  int renames = 0;
  seam::script("ntfs_rename", [&renames](VolumeHandle*) -> std::optional<seam::Answer> {
    if (++renames == 2) return seam::Answer{NTFS_E_NO_SPACE, "NoSpace"};
    return std::nullopt;
  });
  EXPECT_EQ(errnoOf(rename(*v, dir, kPrecomposed, dir, "target", target->item)), ENOSPC);
  seam::script("ntfs_rename", [](VolumeHandle*) { return std::optional<seam::Answer>(); });
  auto kept = walk(*v, "target");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, target->item);

  ASSERT_TRUE(rename(*v, dir, kPrecomposed, dir, "target", target->item));
  EXPECT_TRUE(asNTFSItem(target->item)->isRemoved());
  auto now = walk(*v, "target");
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, source->item);
  fskit::MutableFileDataBuffer buffer(8);
  EXPECT_EQ(v->readBody(*now, 0, 8, buffer), size_t(3));
  EXPECT_EQ(std::string(buffer.bytes().begin(), buffer.bytes().begin() + 3), "new");
  EXPECT_EQ(errnoOf(walk(*v, kPrecomposed)), ENOENT);

  ASSERT_TRUE(remove(*v, *now, dir, "TARGET"));
  EXPECT_TRUE(asNTFSItem(source->item)->isRemoved());
  EXPECT_EQ(errnoOf(walk(*v, "target")), ENOENT);
}

}  // namespace
}  // namespace fsmodule
