// Create, remove, rename and the link requests: their checks in order, name
// forms, snapshots and the item cache, against the fake namespace (and the
// real engine where its changing functions are built). Also the removed
// item's later requests, and a rename over an item that fails.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "oslog/log_capture.h"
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
  // A writable copy of state-base on the engine's own write road.
  std::shared_ptr<NTFSVolume> mountEngine() {
    copy.emplace("state-base");
    shared::WriteSettings s;
    s.writeAll = true;
    container.writeSettings(s);
    return loadAgain();
  }
  // The copy loaded again, as after the end of the mount before.
  std::shared_ptr<NTFSVolume> loadAgain() {
    NTFSFileSystem fs;
    auto loaded = fs.load(copy->device(true), {});
    EXPECT_TRUE(loaded && (*loaded)->writable());
    return loaded ? *loaded : nullptr;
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
  auto attributes = await<fskit::ItemAttributes>([&](auto r) { v->getAttributes({}, a, r); });
  ASSERT_TRUE(attributes);
  // What the lookup of "a" kept (two links) went with the removal of "b".
  EXPECT_EQ(attributes->linkCount, 1u);
  EXPECT_EQ(item(*v, "a"), a);
}

// The lookup that found an item answers for its name while no change may
// have moved it: removals of other names leave it standing, so a removal
// after them asks the engine only to remove. A name made in the directory,
// or a change the volume does not account for (a write), makes the removal
// resolve its name again.
TEST_F(ChangesTest, ARemovalLooksItsNameUpAgainOnlyAfterAChangeThatMayHaveMovedIt) {
  REQUIRE_FIXTURE("populated");
  auto v = mountFake();
  auto dir = root(*v);
  for (const char* name : {"a", "b", "c", "d", "e"}) fake->addFile(name);
  std::map<std::string, fskit::ItemPointer> found;
  for (const char* name : {"a", "b", "c", "d", "e"}) found[name] = item(*v, name);
  struct Step {
    const char* removed;
    std::function<void()> before;
    size_t lookups;
  };
  const std::vector<Step> steps = {
      {"a", [] {}, 0},
      {"b", [] {}, 0},
      {"c", [&] { ASSERT_TRUE(create(*v, dir, "made")); }, 1},
      {"d",
       [&] {
         // Found again after the name made: only the write stands between.
         for (const char* name : {"d", "e"}) found[name] = item(*v, name);
         ASSERT_TRUE(await<size_t>([&](auto r) { v->write({'x'}, found["e"], 0, r); }));
       },
       1},
      {"e", [] {}, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.removed);
    step.before();
    const size_t lookups = seam::calls("ntfs_lookup");
    ASSERT_TRUE(remove(*v, found[step.removed], dir, step.removed));
    EXPECT_EQ(seam::calls("ntfs_lookup"), lookups + step.lookups);
  }
  EXPECT_EQ(fake->names(kRoot), (std::vector<std::string>{"made"}));
}

// A lookup whose finding still holds answers without the engine; once a
// change may have moved the name, the engine is asked and its answer given.
TEST_F(ChangesTest, ALookupAsksTheEngineAgainOnlyOnceItsFindingMayNoLongerHold) {
  REQUIRE_FIXTURE("populated");
  auto v = mountFake();
  auto dir = root(*v);
  for (const char* name : {"a", "b", "x"}) fake->addFile(name);
  auto a = item(*v, "a");
  auto x = item(*v, "x");
  ASSERT_TRUE(remove(*v, item(*v, "b"), dir, "b"));
  size_t lookups = seam::calls("ntfs_lookup");
  EXPECT_EQ(item(*v, "a"), a);
  EXPECT_EQ(seam::calls("ntfs_lookup"), lookups);

  // Removed and made again: another file under the same name.
  ASSERT_TRUE(remove(*v, x, dir, "x"));
  auto made = create(*v, dir, "x");
  ASSERT_TRUE(made);
  EXPECT_EQ(item(*v, "x"), made->item);
  EXPECT_TRUE(asNTFSItem(x)->isRemoved());

  // Moved away by a rename: the old name is gone at once.
  ASSERT_TRUE(rename(*v, dir, "a", dir, "c"));
  lookups = seam::calls("ntfs_lookup");
  EXPECT_EQ(errnoOf(walk(*v, "a")), ENOENT);
  EXPECT_GT(seam::calls("ntfs_lookup"), lookups);
  EXPECT_EQ(item(*v, "c"), a);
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

TEST_F(ChangesTest, RenameOverAnItemReplacesItInOneEngineChange) {
  REQUIRE_FIXTURE("populated");
  auto v = mountFake();
  auto dir = root(*v);
  fake->addFile("source", "new data");
  const uint64_t targetRecord = fake->addFile("target", "old data");
  auto target = item(*v, "target");
  const std::string orphan = orphanName(targetRecord);

  // The engine refuses: nothing changed, the target is as it was.
  seam::answer("ntfs_rename", {NTFS_E_NO_SPACE, "NoSpace"});
  EXPECT_EQ(errnoOf(rename(*v, dir, "source", dir, "target", target)), ENOSPC);
  EXPECT_EQ(fake->names(kRoot), (std::vector<std::string>{"source", "target"}));
  EXPECT_EQ(fake->contents(fake->find("target")), "old data");
  EXPECT_FALSE(asNTFSItem(target)->isRemoved());

  // One rename replaces the target. FSKit holds the replaced item: it keeps
  // answering under its hidden orphan name until FSKit reclaims it.
  seam::script("ntfs_rename", [](VolumeHandle*) { return std::optional<seam::Answer>(); });
  ASSERT_TRUE(rename(*v, dir, "source", dir, "TARGET", target));
  EXPECT_EQ(fake->names(kRoot), (std::vector<std::string>{orphan, "TARGET"}));
  EXPECT_EQ(enumerate(*v, dir), std::vector<std::string>{"TARGET"});
  EXPECT_EQ(fake->contents(fake->find("TARGET")), "new data");
  EXPECT_FALSE(asNTFSItem(target)->isRemoved());
  EXPECT_TRUE(await<fskit::ItemAttributes>([&](auto r) { v->getAttributes({}, target, r); }));
  ASSERT_TRUE(await<void>([&](auto r) { v->reclaimItem(target, r); }));
  EXPECT_EQ(fake->names(kRoot), std::vector<std::string>{"TARGET"});
  EXPECT_FALSE(fake->exists(targetRecord));
  EXPECT_TRUE(asNTFSItem(target)->isRemoved());
  const auto history = seam::history();
  EXPECT_EQ(std::vector<std::string>(history.end() - 2, history.end()),
            (std::vector<std::string>{"rename 5 source -> 5 TARGET", "remove 5 " + orphan}));

  // A replaced item FSKit does not hold goes in the same request.
  fake->addFile("other", "other data");
  const uint64_t unheld = fake->addFile("unheld");
  ASSERT_TRUE(rename(*v, dir, "other", dir, "unheld", target));
  EXPECT_EQ(fake->names(kRoot), (std::vector<std::string>{"TARGET", "unheld"}));
  EXPECT_FALSE(fake->exists(unheld));
  EXPECT_EQ(seam::history().back(), "remove 5 " + orphanName(unheld));

  // An orphan name that cannot be removed at the reclaim stays hidden until
  // the unmount removes it.
  const uint64_t stuck = fake->find("unheld");
  auto held = item(*v, "unheld");
  fake->addFile("last", "last data");
  ASSERT_TRUE(rename(*v, dir, "last", dir, "unheld", held));
  oslog::LogCapture capture;
  seam::answer("ntfs_remove", {NTFS_E_DEVICE, "Device(5)"});
  ASSERT_TRUE(await<void>([&](auto r) { v->reclaimItem(held, r); }));
  EXPECT_EQ(fake->names(kRoot), (std::vector<std::string>{orphanName(stuck), "TARGET", "unheld"}));
  EXPECT_EQ(module_test::messagesOf(capture, kOrphanNotRemovedLog).size(), 1u);
  EXPECT_EQ(errnoOf(walk(*v, orphanName(stuck))), ENOENT);
  EXPECT_EQ(enumerate(*v, dir), (std::vector<std::string>{"TARGET", "unheld"}));
  seam::script("ntfs_remove", [](VolumeHandle*) { return std::optional<seam::Answer>(); });
  ASSERT_TRUE(await<void>([&](auto r) { v->unmount(r); }));
  EXPECT_EQ(fake->names(kRoot), (std::vector<std::string>{"TARGET", "unheld"}));
  EXPECT_FALSE(fake->exists(stuck));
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
  ASSERT_TRUE(await<void>([&](auto r) { v->reclaimItem(empty, r); }));
  EXPECT_TRUE(asNTFSItem(empty)->isRemoved());
  EXPECT_EQ(fake->names(kRoot), (std::vector<std::string>{"empty", "file", "full"}));
}

// Orphan names belong to the module: in the root they are neither found,
// listed, made nor removed through a request, and removeOrphans (the load's)
// takes them all; in another directory they are names like any other.
TEST_F(ChangesTest, OrphanNamesOfTheRootAreTheModulesOwn) {
  REQUIRE_FIXTURE("populated");
  auto v = mountFake();
  auto dir = root(*v);
  const uint64_t left = fake->addFile(".varnontfs-orphan-77", "left by a crash");
  fake->addFile(".VARNONTFS-ORPHAN-78");
  fake->addFile("kept");
  fake->addDirectory("d");
  fake->addFile("d/.varnontfs-orphan-79");
  auto d = item(*v, "d");

  for (const char* name : {".varnontfs-orphan-77", ".Varnontfs-Orphan-78"})
    EXPECT_EQ(errnoOf(walk(*v, name)), ENOENT) << name;
  EXPECT_EQ(enumerate(*v, dir), (std::vector<std::string>{"d", "kept"}));
  EXPECT_EQ(errnoOf(create(*v, dir, ".varnontfs-orphan-80")), EPERM);
  EXPECT_EQ(errnoOf(rename(*v, dir, "kept", dir, ".varnontfs-orphan-80")), EPERM);
  EXPECT_EQ(errnoOf(remove(*v, dir, dir, ".varnontfs-orphan-77")), ENOENT);
  EXPECT_EQ(errnoOf(rename(*v, dir, ".varnontfs-orphan-77", dir, "x")), ENOENT);
  EXPECT_TRUE(walk(*v, "d/.varnontfs-orphan-79"));
  EXPECT_TRUE(create(*v, d, ".varnontfs-orphan-81"));

  v->removeOrphans();
  EXPECT_EQ(fake->names(kRoot), (std::vector<std::string>{"d", "kept"}));
  EXPECT_FALSE(fake->exists(left));
  EXPECT_EQ(fake->names(fake->find("d")), (std::vector<std::string>{".varnontfs-orphan-79", ".varnontfs-orphan-81"}));
}

// A new name longer than 255 UTF-16 units, in the form given to the engine,
// is ENAMETOOLONG; so is a lookup of a name too long in either form.
TEST_F(ChangesTest, NamesLongerThanTheVolumeTakesAreTooLong) {
  REQUIRE_FIXTURE("populated");
  auto v = mountFake();
  auto dir = root(*v);
  fake->addFile("short");
  std::string emoji;
  for (int i = 0; i < 127; ++i) emoji += "\xF0\x9F\x98\x80";  // 254 units
  std::string decomposed;
  for (int i = 0; i < 200; ++i) decomposed += kDecomposed.substr(3);  // e + U+0301: 400 units, 200 composed
  struct Case {
    std::string name;
    int error;
  };
  for (const Case& c : {Case{std::string(255, 'a'), 0}, Case{std::string(256, 'b'), ENAMETOOLONG},
                        Case{emoji + "x", 0}, Case{emoji + "\xF0\x9F\x98\x80", ENAMETOOLONG},
                        Case{decomposed, 0}}) {
    SCOPED_TRACE(c.name.size());
    EXPECT_EQ(errnoOf(create(*v, dir, c.name)), c.error);
    EXPECT_EQ(errnoOf(walk(*v, c.name)), c.error);
    EXPECT_EQ(errnoOf(rename(*v, dir, "short", dir, c.name)), c.error == 0 ? EEXIST : c.error);
    EXPECT_EQ(errnoOf(remove(*v, dir, dir, c.name)), c.error);
  }
  EXPECT_EQ(fake->names(kRoot), std::vector<std::string>{"short"});
}

// A file open through its item keeps working after its last name is removed
// or replaced: its record lives on under its orphan name, hidden, until
// FSKit reclaims the item, which removes that name too.
TEST_F(ChangesTest, AnOpenFileOutlivesItsName) {
  REQUIRE_FIXTURE("populated");
  auto v = mountFake();
  auto dir = root(*v);
  const auto read = [&](const fskit::ItemPointer& it) -> foundation::Result<std::string> {
    auto buffer = std::make_shared<fskit::MutableFileDataBuffer>(64);
    auto got = await<size_t>([&](auto r) { v->read(it, 0, 64, buffer, r); });
    if (!got) return tl::unexpected(got.error());
    return std::string(buffer->bytes().begin(), buffer->bytes().begin() + *got);
  };
  const auto open = [&](const fskit::ItemPointer& it, fskit::OpenModes modes) {
    return await<void>([&](auto r) { v->openItem(it, modes, r); });
  };
  const auto close = [&](const fskit::ItemPointer& it, fskit::OpenModes keeping) {
    return await<void>([&](auto r) { v->closeItem(it, keeping, r); });
  };
  struct Case {
    const char* what;
    std::function<foundation::Status(const fskit::ItemPointer&)> takeTheName;
    std::function<foundation::Status(const fskit::ItemPointer&)> end;
  };
  const auto reclaim = [&](const fskit::ItemPointer& it) {
    // The last close keeps it: FSKit may still ask after it until then.
    EXPECT_TRUE(close(it, 0));
    EXPECT_FALSE(asNTFSItem(it)->isRemoved());
    return await<void>([&](auto r) { v->reclaimItem(it, r); });
  };
  const Case cases[] = {
      {"removed", [&](auto& it) { return remove(*v, it, dir, "file"); }, reclaim},
      {"replaced", [&](auto& it) { return rename(*v, dir, "new", dir, "file", it); }, reclaim},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake->addFile("new", "replacement");
    const uint64_t record = fake->addFile("file", "contents");
    auto it = item(*v, "file");
    ASSERT_TRUE(open(it, fskit::OpenMode::read | fskit::OpenMode::write));
    ASSERT_TRUE(c.takeTheName(it));
    EXPECT_TRUE(asNTFSItem(it)->isOrphan());
    EXPECT_TRUE(fake->exists(record));
    EXPECT_EQ(read(it).value_or(""), "contents");
    ASSERT_TRUE(await<size_t>([&](auto r) { v->write({'C'}, it, 0, r); }));
    EXPECT_EQ(read(it).value_or(""), "Contents");
    auto attributes = await<fskit::ItemAttributes>([&](auto r) { v->getAttributes({}, it, r); });
    ASSERT_TRUE(attributes);
    EXPECT_EQ(attributes->linkCount, 0u);
    EXPECT_EQ(attributes->size, 8u);
    EXPECT_EQ(errnoOf(walk(*v, orphanName(record))), ENOENT);
    EXPECT_EQ(errnoOf(walk(*v, "file")), std::string_view(c.what).starts_with("removed") ? ENOENT : 0);
    for (const auto& name : enumerate(*v, dir)) EXPECT_FALSE(isOrphanName(name)) << name;
    ASSERT_TRUE(c.end(it));
    EXPECT_FALSE(fake->exists(record));
    EXPECT_TRUE(asNTFSItem(it)->isRemoved());
    EXPECT_EQ(errnoOf(read(it)), ENOENT);
    for (const auto& name : fake->names(kRoot)) EXPECT_FALSE(isOrphanName(name)) << name;
    for (const char* name : {"file", "new"})
      if (fake->find(name)) {
        EXPECT_TRUE(remove(*v, item(*v, name), dir, name));
      }
  }
}

// On the engine: a file open when its last name goes keeps its record and
// contents until FSKit reclaims it; one still open when the mount ends (a
// crash) is gone after the next writable load.
TEST_F(ChangesTest, TheEngineKeepsAnOpenFileUntilItIsReclaimed) {
  REQUIRE_FIXTURE("state-base");
  REQUIRE_BUILT("ntfs_enable_writes", "ntfs_create", "ntfs_rename", "ntfs_remove", "ntfs_write", "ntfs_commit");
  const uint64_t top = Engine::rootRecord();
  std::vector<uint64_t> left;
  {
    auto v = mountEngine();
    ASSERT_TRUE(v);
    auto dir = root(*v);
    const auto made = [&](std::string_view name, fskit::Bytes data) {
      auto it = create(*v, dir, name);
      EXPECT_TRUE(it);
      EXPECT_TRUE(await<size_t>([&](auto r) { v->write(data, it->item, 0, r); }));
      EXPECT_TRUE(await<void>([&](auto r) { v->openItem(it->item, fskit::OpenMode::read, r); }));
      return it->item;
    };
    const auto stays = [&](const fskit::ItemPointer& it, std::string_view contents) {
      const uint64_t record = asNTFSItem(it)->record();
      auto orphan = v->engine().lookup(top, orphanName(record));
      ASSERT_TRUE(orphan);
      EXPECT_EQ(orphan->record, record);
      fskit::MutableFileDataBuffer buffer(64);
      auto got = v->readBody(it, 0, 64, buffer);
      ASSERT_TRUE(got);
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(buffer.bytes().data()), *got), contents);
    };

    auto removed = made("removed.txt", {'o', 'n', 'e'});
    ASSERT_TRUE(remove(*v, removed, dir, "removed.txt"));
    stays(removed, "one");
    auto replaced = made("replaced.txt", {'t', 'w', 'o'});
    auto source = create(*v, dir, "source.txt");
    ASSERT_TRUE(source);
    ASSERT_TRUE(rename(*v, dir, "source.txt", dir, "replaced.txt", replaced));
    stays(replaced, "two");

    ASSERT_TRUE(await<void>([&](auto r) { v->closeItem(removed, 0, r); }));
    ASSERT_TRUE(await<void>([&](auto r) { v->reclaimItem(removed, r); }));
    NtfsStat stat{};
    EXPECT_EQ(ntfs_stat(v->engine().handle(), asNTFSItem(removed)->record(), &stat), NTFS_E_NOT_FOUND);
    EXPECT_EQ(errnoOf(v->engine().lookup(top, orphanName(asNTFSItem(removed)->record()))), ENOENT);

    // Still open when the mount ends without an unmount.
    auto open = made("open.txt", {'3'});
    ASSERT_TRUE(remove(*v, open, dir, "open.txt"));
    left.assign({asNTFSItem(replaced)->record(), asNTFSItem(open)->record()});
    ASSERT_EQ(ntfs_commit(v->engine().handle()), 0);
  }
  oslog::LogCapture capture;
  auto again = loadAgain();
  ASSERT_TRUE(again);
  EXPECT_EQ(module_test::messagesOf(capture, kOrphansRemovedLog),
            std::vector<std::string>{"removed 2 orphaned items"});
  for (const uint64_t record : left) {
    NtfsStat stat{};
    EXPECT_EQ(ntfs_stat(again->engine().handle(), record, &stat), NTFS_E_NOT_FOUND);
    EXPECT_EQ(errnoOf(again->engine().lookup(top, orphanName(record))), ENOENT);
  }
  EXPECT_TRUE(again->engine().lookup(top, "replaced.txt"));
}

// Threads create, write, read back and remove files of one directory at
// once, so a record one of them frees is soon another's new file: every
// request succeeds, on the item it was given. VARNO_PARALLEL_OPS sets the
// files per thread, VARNO_PARALLEL_SEED the seed.
TEST_F(ChangesTest, ParallelCreatesAndRemovesNeverMixUpItems) {
  REQUIRE_FIXTURE("state-base");
  REQUIRE_BUILT("ntfs_enable_writes", "ntfs_create", "ntfs_remove", "ntfs_write");
  auto v = mountEngine();
  ASSERT_TRUE(v);
  auto dir = root(*v);
  const auto knob = [](const char* name, uint64_t fallback) {
    const char* text = std::getenv(name);
    return text ? std::strtoull(text, nullptr, 10) : fallback;
  };
  const uint64_t files = knob("VARNO_PARALLEL_OPS", 400), seed = knob("VARNO_PARALLEL_SEED", 1);
  constexpr int kThreads = 6;
  std::mutex failuresLock;
  std::vector<std::string> failures;
  auto fail = [&](const std::string& what, int error) {
    std::lock_guard lock(failuresLock);
    failures.push_back(what + ": errno " + std::to_string(error));
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 random(seed * 1000 + uint64_t(t));
      std::deque<std::pair<std::string, fskit::ItemPointer>> live;
      for (uint64_t n = 0; n < files; ++n) {
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(n);
        auto made = v->create(fskit::FileName(name), fskit::ItemType::file, dir);
        if (!made) {
          fail("create " + name, errnoOf(made));
          continue;
        }
        fskit::Bytes data(1 + random() % 6000, uint8_t('a' + n % 26));
        if (auto wrote = v->writeBody(data, made->item, 0); !wrote) fail("write " + name, errnoOf(wrote));
        fskit::MutableFileDataBuffer buffer(data.size() + 1);
        auto got = v->readBody(made->item, 0, buffer.length(), buffer);
        if (!got) fail("read " + name, errnoOf(got));
        else if (*got != data.size() || !std::equal(data.begin(), data.end(), buffer.bytes().begin()))
          fail("read " + name + " back", 0);
        live.emplace_back(name, made->item);
        while (live.size() > random() % 4) {
          if (auto s = v->remove(live.front().second, fskit::FileName(live.front().first), dir); !s)
            fail("remove " + live.front().first, errnoOf(s));
          live.pop_front();
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
}

// The same requests through the engine's own changing functions.
TEST_F(ChangesTest, TheEngineCreatesRenamesOverAndRemoves) {
  REQUIRE_FIXTURE("state-base");
  REQUIRE_BUILT("ntfs_enable_writes", "ntfs_create", "ntfs_rename", "ntfs_remove", "ntfs_write");
  auto v = mountEngine();
  ASSERT_TRUE(v);
  auto dir = root(*v);
  auto source = create(*v, dir, kDecomposed);
  ASSERT_TRUE(source);
  ASSERT_TRUE(await<size_t>([&](auto r) { v->write({'n', 'e', 'w'}, source->item, 0, r); }));
  auto target = create(*v, dir, "target");
  ASSERT_TRUE(target);
  ASSERT_TRUE(await<size_t>([&](auto r) { v->write({'o', 'l', 'd'}, target->item, 0, r); }));

  // A failing rename changes nothing.
  seam::answer("ntfs_rename", {NTFS_E_NO_SPACE, "NoSpace"});
  EXPECT_EQ(errnoOf(rename(*v, dir, kPrecomposed, dir, "target", target->item)), ENOSPC);
  seam::script("ntfs_rename", [](VolumeHandle*) { return std::optional<seam::Answer>(); });
  auto kept = walk(*v, "target");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, target->item);

  ASSERT_TRUE(rename(*v, dir, kPrecomposed, dir, "target", target->item));
  ASSERT_TRUE(await<void>([&](auto r) { v->reclaimItem(target->item, r); }));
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
