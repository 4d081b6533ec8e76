// The rescan: which mounts are listed, their identity, sizes and status
// files, their order, the hand-off of a new mount and eject.
#include <gtest/gtest.h>

#include <algorithm>

#include "app_store.h"
#include "monitor_fixture.h"

namespace varno::testing {
namespace {

constexpr const char* kUuidA = "5652E54F-4E54-4653-0000-00000000000A";
constexpr const char* kUuidB = "5652E54F-4E54-4653-0000-00000000000B";
constexpr const char* kStatusA = "status/5652E54F-4E54-4653-0000-00000000000A.json";

using VolumeDiscovery = MonitorFixture;

TEST_F(VolumeDiscovery, ListsExactlyTheModulesAndTheSystemDriversTypes) {
  struct Case {
    const char* fsType;  // as the kernel lists it
    bool listed;
    bool ours;
  } cases[] = {
      {"fuse.varnontfs", true, true}, {"fuseblk.varnontfs", true, true}, {"ntfs", true, false},
      {"NTFS", false, false},         {"ntfs3", false, false},           {"fuse.VarnoNTFS", false, false},
      {"fuseblk", false, false},      {"ext4", false, false},            {"vfat", false, false},
      {"apfs", false, false},         {"cifs", false, false},            {"fuse.varnontfs2", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto volume = moduleVolume("/media/v" + std::to_string(n), "V" + std::to_string(n), "");
    volume.values.uuidString.reset();
    volume.fsType = c.fsType;
    table.mount(volume);
    ++n;
  }
  table.mount({.mountPoint = "/media/gone", .fsType = "fuse.varnontfs", .statfsErrno = EIO});
  start();

  n = 0;
  for (const auto& c : cases) {
    const MountedVolume* volume = listed("/media/v" + std::to_string(n++));
    EXPECT_EQ(volume != nullptr, c.listed) << c.fsType;
    if (volume) {
      EXPECT_EQ(volume->ours, c.ours) << c.fsType;
    }
  }
  EXPECT_EQ(listed("/media/gone"), nullptr);  // statfs failed
}

TEST_F(VolumeDiscovery, IdentitySizesAndFlags) {
  auto full = moduleVolume("/media/full", "Full", kUuidA);
  full.blockSize = 512;
  full.blocks = 2048;
  full.freeBlocks = 1024;
  full.availableBlocks = 1000;  // fewer than the free blocks: the user's share counts
  full.readOnly = true;
  table.mount(full);

  auto lowerCase = moduleVolume("/media/lower", "Lower", "5652e54f-4e54-4653-0000-00000000000b");
  table.mount(lowerCase);

  auto noUuid = moduleVolume("/media/no-uuid", "Plain", "");
  noUuid.values.uuidString.reset();
  table.mount(noUuid);

  auto noName = moduleVolume("/media/Nameless/", "", kUuidA);
  noName.values.name.reset();
  noName.source = "other";
  table.mount(noName);

  auto unreadable = moduleVolume("/media/unreadable", "Hidden", kUuidA);
  unreadable.valuesFailure = foundation::Error::posix(EACCES);
  table.mount(unreadable);

  auto huge = moduleVolume("/media/huge", "Huge", "");
  huge.values.uuidString.reset();
  huge.blockSize = 1u << 20;
  huge.blocks = uint64_t(1) << 50;  // 2^70 bytes: beyond a signed 64-bit count
  huge.availableBlocks = 3;
  table.mount(huge);
  start();

  ASSERT_EQ(monitor->volumes.get().size(), 6u);
  auto byPath = [&](const std::string& path) -> const MountedVolume& {
    for (const auto& volume : monitor->volumes.get()) {
      if (volume.url == path) return volume;
    }
    throw std::runtime_error("not listed: " + path);
  };
  EXPECT_EQ(byPath("/media/full"), (MountedVolume{"/media/full", "Full", kUuidA, true, true, 512 * 2048, 512 * 1000,
                                                  std::nullopt}));
  EXPECT_EQ(byPath("/media/lower").id, kUuidB);  // the platform's string, canonical
  EXPECT_EQ(byPath("/media/no-uuid").id, "/media/no-uuid");
  EXPECT_EQ(byPath("/media/no-uuid").name, "Plain");
  EXPECT_EQ(byPath("/media/Nameless/").name, "Nameless");
  EXPECT_EQ(byPath("/media/unreadable").id, "/media/unreadable");
  EXPECT_EQ(byPath("/media/unreadable").name, "unreadable");
  EXPECT_EQ(byPath("/media/huge").total, INT64_MAX);
  EXPECT_EQ(byPath("/media/huge").free, 3 * (int64_t(1) << 20));
}

TEST_F(VolumeDiscovery, StatusFilesAreFoundByTheUpperCaseUUID) {
  const shared::VolumeStatus readOnly{"Data", false, shared::ReadOnlyReason::markedDirty, std::nullopt, std::nullopt,
                                      foundation::Date(kStartDate - 5.5)};
  shared::writeRecord(readOnly, kStatusA);
  putFile("status/5652E54F-4E54-4653-0000-00000000000B.json", "{\"name\":");

  auto a = moduleVolume("/media/a", "A", "5652e54f-4e54-4653-0000-00000000000a");
  a.readOnly = true;
  table.mount(a);
  table.mount(moduleVolume("/media/b", "B", kUuidB));
  table.mount(moduleVolume("/media/c", "C", "5652E54F-4E54-4653-0000-00000000000C"));
  auto path = moduleVolume("/media/d", "D", "");
  path.values.uuidString.reset();
  table.mount(path);
  putFile("status/_media_d.json", "{}");
  start();

  ASSERT_NE(listed(kUuidA), nullptr);
  EXPECT_EQ(listed(kUuidA)->status, readOnly);
  EXPECT_TRUE(listed(kUuidA)->readOnly);
  EXPECT_EQ(listed(kUuidB)->status, std::nullopt);  // unreadable: logged
  EXPECT_EQ(listed("5652E54F-4E54-4653-0000-00000000000C")->status, std::nullopt);  // missing: silent
  EXPECT_EQ(listed("/media/d")->status, std::nullopt);                               // no UUID, no status
  std::vector<std::string> shared;
  for (const auto& entry : logs.entries()) {
    if (entry.category == "shared") shared.push_back(entry.message);
  }
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_TRUE(shared[0].starts_with("cannot read status/5652E54F-4E54-4653-0000-00000000000B.json: ")) << shared[0];
}

TEST_F(VolumeDiscovery, WithoutAContainerNoStatusIsRead) {
  shared::writeRecord(shared::VolumeStatus{"Data", true, {}, {}, {}, foundation::Date(1)}, kStatusA);
  foundation::setGroupContainersRoot(std::nullopt);
  table.mount(moduleVolume("/media/a", "A", kUuidA));
  start();
  EXPECT_EQ(listed(kUuidA)->status, std::nullopt);
  EXPECT_EQ(logs.count("no group container"), 2u);  // the settings read, the status read
}

TEST_F(VolumeDiscovery, SortsByNameLikeTheFinderAndKeepsEqualNamesInMountOrder) {
  const char* names[] = {"Disk 10", "beta", "Disk 2", "Same", "Alpha", "Same", "disk 3", "Ärger"};
  int n = 0;
  for (const char* name : names) {
    auto volume = moduleVolume("/media/" + std::to_string(n++), name, "");
    volume.values.uuidString.reset();
    table.mount(volume);
  }
  start();
  std::vector<std::string> order;
  for (const auto& volume : monitor->volumes.get()) order.push_back(volume.name + "@" + volume.url.string());
  EXPECT_EQ(order, (std::vector<std::string>{"Alpha@/media/4", "Ärger@/media/7", "beta@/media/1", "Disk 2@/media/2",
                                             "disk 3@/media/6", "Disk 10@/media/0", "Same@/media/3",
                                             "Same@/media/5"}));
}

TEST_F(VolumeDiscovery, ADidMountHandsTheMountedVolumeToOnMount) {
  table.mount(moduleVolume("/media/early", "Early", kUuidA));
  start();
  std::vector<std::string> mounted;
  monitor->onMount.set([&](const MountedVolume& volume) { mounted.push_back(volume.id); });
  loop->runPending();
  EXPECT_TRUE(mounted.empty());  // volumes present at start-up are not news

  table.mount(moduleVolume("/media/new", "New", kUuidB));
  loop->runPending();
  EXPECT_EQ(mounted, std::vector<std::string>{kUuidB});
  EXPECT_EQ(monitor->volumes.get().size(), 2u);

  table.mount({.mountPoint = "/media/usb", .fsType = "vfat"});  // not NTFS: rescans, hands nothing
  auto system = systemVolume("/media/sys", "Sys");
  table.mount(system);
  loop->runPending();
  EXPECT_EQ(mounted, (std::vector<std::string>{kUuidB, "/media/sys"}));
  EXPECT_EQ(monitor->volumes.get().size(), 3u);

  monitor->workspaceChanged({mounts::Workspace::NotificationName::didMount, std::nullopt, std::nullopt});
  monitor->workspaceChanged({mounts::Workspace::NotificationName::didMount, "/media/./new/", std::nullopt});
  EXPECT_EQ(mounted, (std::vector<std::string>{kUuidB, "/media/sys", kUuidB}));  // matched standardized
  monitor->workspaceChanged({mounts::Workspace::NotificationName::didRenameVolume, "/media/new", "/media/x"});
  EXPECT_EQ(mounted.size(), 3u);
}

// A failed eject shows the application's own text for DiskArbitration's
// dissenter status, never the unmount tool's words.
TEST_F(VolumeDiscovery, EjectUnmountsOrLeavesItsFailureInLastError) {
  struct Case {
    int number;  // the platform's failure
    const char* text;
  } cases[] = {
      {EBUSY, "'B'에 열려 있는 파일이 있어 꺼내지 못했습니다. 파일을 닫은 뒤 다시 꺼내세요."},
      {EIO, "'B'을(를) 꺼내지 못했습니다."},
      {EPERM, "'B'을(를) 꺼내지 못했습니다."},
  };
  table.mount(moduleVolume("/media/a", "A", kUuidA));
  auto stuck = moduleVolume("/media/b", "B", kUuidB);
  table.mount(stuck);
  start();
  for (const auto& c : cases) {
    table.volume("/media/b").ejectFailure =
        foundation::Error{"NSPOSIXErrorDomain", c.number, "fusermount3: failed to unmount /media/b: Device or resource busy"};
    monitor->eject(*listed(kUuidB));
    EXPECT_EQ(monitor->lastError.get(), c.text) << c.number;
  }
  monitor->eject(*listed(kUuidA));
  EXPECT_NE(listed(kUuidA), nullptr);  // listed until the unmount's rescan
  loop->runPending();
  EXPECT_EQ(listed(kUuidA), nullptr);
  EXPECT_EQ(table.ejected(), std::vector<std::string>{"/media/a"});
  EXPECT_EQ(monitor->lastError.get(), cases[2].text);  // a success clears nothing
}

std::vector<std::string> shownOrder(const VolumeMonitor& monitor) {
  std::vector<std::string> order;
  for (const auto& volume : monitor.volumes.peek()) order.push_back(volume.name + "@" + volume.url.string());
  return order;
}

// Names that compare equal (also when they differ only in letter case) keep
// the places they were shown in, though a remount puts a volume at the end of
// the mount table; a volume new to the list comes after them.
TEST_F(VolumeDiscovery, EqualNamesKeepTheirPlacesWhenARemountMovesOneInTheTable) {
  struct Case {
    const char* first;
    const char* second;
  } cases[] = {{"Same", "Same"}, {"usb", "USB"}};
  for (const auto& c : cases) {
    auto a = moduleVolume("/media/a", c.first, "");
    a.values.uuidString.reset();
    a.device = "/images/a.img";
    auto b = moduleVolume("/media/b", c.second, "");
    b.values.uuidString.reset();
    b.device = "/images/b.img";
    table.mount(a);
    table.mount(b);
    start();
    const std::vector<std::string> before{std::string(c.first) + "@/media/a", std::string(c.second) + "@/media/b"};
    ASSERT_EQ(shownOrder(*monitor), before) << c.first;
    monitor->remount(*listed("/media/a"));
    settle();
    ASSERT_EQ(table.mountedVolumePaths(), (std::vector<std::string>{"/media/b", "/media/a"}));
    EXPECT_EQ(shownOrder(*monitor), before) << c.first;

    auto late = moduleVolume("/media/c", c.first, "");
    late.values.uuidString.reset();
    table.mount(late);
    loop->runPending();
    EXPECT_EQ(shownOrder(*monitor).back(), std::string(c.first) + "@/media/c") << c.first;
    monitor.reset();
    for (const auto& point : table.mountedVolumePaths()) table.unmount(point);
    loop->runPending();
  }
}

// Copies of one volume (images made in the same second share a serial
// number, so a UUID) mounted at once: each is its own row, a status file
// written for the other copy is not taken for its own, and each remounts
// apart.
TEST_F(VolumeDiscovery, CopiesOfOneVolumeAreKeptApart) {
  auto one = moduleVolume("/media/one", "Twin", kUuidA);
  one.device = "/images/one.img";
  auto two = moduleVolume("/media/two", "Twin", kUuidA);
  two.device = "/images/two.img";
  two.readOnly = true;
  table.mount(one);
  table.mount(two);
  // The writable copy's load wrote the status last.
  shared::writeStatus({"Twin", true, std::nullopt, std::nullopt, std::nullopt, foundation::Date::now()},
                      *foundation::UUID::fromString(kUuidA));
  start();
  ASSERT_EQ(monitor->volumes.get().size(), 2u);
  const MountedVolume& writable = monitor->volumes.get()[0];
  const MountedVolume& readOnly = monitor->volumes.get()[1];
  EXPECT_EQ(writable.url, "/media/one");
  ASSERT_TRUE(writable.status);
  EXPECT_EQ(readOnly.url, "/media/two");
  EXPECT_EQ(readOnly.status, std::nullopt) << "the other copy's status";

  // Granting the read-only copy remounts it, not the other; both copies may
  // remount at once.
  backend->setBeforeMount([](mounts::FakeVolume& volume) { volume.readOnly = false; });
  backend->hold();
  monitor->grantWritesOnce(monitor->volumes.get()[1]);
  monitor->remount(monitor->volumes.get()[0]);
  EXPECT_EQ(logs.count("remount of 5652E54F-4E54-4653-0000-00000000000A still running, not started again"), 0u);
  backend->release();
  settle();
  std::vector<std::string> calls = remounts();  // in order per device
  std::stable_sort(calls.begin(), calls.end(), [](const std::string& a, const std::string& b) {
    return a.substr(a.find(' ')) < b.substr(b.find(' '));
  });
  EXPECT_EQ(calls, (std::vector<std::string>{"unmount /images/one.img", "mount /images/one.img",
                                             "unmount /images/two.img", "mount /images/two.img"}));
  EXPECT_EQ(monitor->lastError.get(), std::nullopt);
  EXPECT_FALSE(table.volume("/media/two").readOnly);
}

// A mount whose host ended: the table reports it unmounted (a rescan follows
// with nothing else happening), and it is listed for its eject only: no
// sizes, no status, nothing to switch; the eject detaches it.
TEST_F(VolumeDiscovery, AMountWhoseHostEndedIsListedForItsEjectOnly) {
  table.mount(moduleVolume("/media/a", "Alive", kUuidA));
  table.mount(moduleVolume("/media/d", "Dead", kUuidB));
  shared::writeStatus({"Dead", true, std::nullopt, std::nullopt, std::nullopt, foundation::Date::now()},
                      *foundation::UUID::fromString(kUuidB));
  start();
  ASSERT_NE(listed(kUuidB), nullptr);
  EXPECT_FALSE(listed(kUuidB)->disconnected);
  const int rescans = modules.asked;

  table.disconnect("/media/d");
  loop->runPending();
  EXPECT_GT(modules.asked, rescans) << "the table's signal rescanned";
  const MountedVolume* dead = listed(kUuidB);
  ASSERT_NE(dead, nullptr);
  EXPECT_TRUE(dead->disconnected);
  EXPECT_TRUE(dead->ours);
  EXPECT_TRUE(dead->readOnly);
  EXPECT_EQ(dead->name, "Dead");
  EXPECT_EQ(dead->total, 0);
  EXPECT_EQ(dead->status, std::nullopt);

  monitor->setWriteAll(true);  // it has no state to change: not remounted
  settle();
  EXPECT_TRUE(remounts().empty());

  monitor->eject(*dead);
  loop->runPending();
  EXPECT_EQ(table.ejected(), std::vector<std::string>{"/media/d (detached)"});
  EXPECT_EQ(listed(kUuidB), nullptr);
  EXPECT_NE(listed(kUuidA), nullptr);
}

}  // namespace
}  // namespace varno::testing
