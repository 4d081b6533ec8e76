#include <gtest/gtest.h>

#include <string>

#include "volume/space/allocator.h"
#include "fixture.h"
#include "journal/journal.h"

using namespace ntfs_core;
using namespace ntfs_core::allocator;

namespace {

// A bitmap from a picture: '#' used, '.' free, one character per cluster.
Allocator make(const std::string& picture) {
  std::vector<uint8_t> bytes((picture.size() + 7) / 8, 0);
  for (size_t c = 0; c < picture.size(); ++c)
    if (picture[c] == '#') bytes[c / 8] |= uint8_t(1u << (c % 8));
  return *Allocator::create(std::move(bytes), picture.size());
}

std::string picture(const Allocator& a) {
  std::string s;
  for (uint64_t c = 0; c < a.total(); ++c) s += a.is_used(c) ? '#' : '.';
  return s;
}

using Extents = std::vector<Extent>;

}  // namespace

TEST(Allocator, CreateNeedsABitPerCluster) {
  EXPECT_TRUE(Allocator::create(std::vector<uint8_t>(2), 16));
  auto short_map = Allocator::create(std::vector<uint8_t>(2), 17);
  ASSERT_FALSE(short_map);
  EXPECT_TRUE(short_map.error().is(ErrorKind::Corrupt, kBitmapShorterThanVolume));
}

TEST(Allocator, PlacementRules) {
  struct Case {
    const char* what;
    std::string before;
    uint64_t hint_from;  // a first allocation of this many clusters moves the hint
    uint64_t count;
    std::optional<uint64_t> after;
    uint64_t zs, ze;
    Extents expect;
  };
  const Case cases[] = {
      {"one cluster, first free", "##..#...", 0, 1, {}, 0, 0, {{2, 1}}},
      {"one cluster avoids the zone", "##..#...", 0, 1, {}, 2, 4, {{5, 1}}},
      {"one cluster, zone last", "####....", 0, 1, {}, 4, 8, {{4, 1}}},
      {"extension ignores the zone", "###.....", 0, 2, 3, 3, 6, {{3, 2}}},
      {"extension then elsewhere", "###.#...", 0, 3, 3, 0, 0, {{3, 1}, {5, 2}}},
      {"single run holds the remainder", "#.##....#...", 0, 3, {}, 0, 0, {{4, 3}}},
      {"single run not cut into the zone", "#...#.......", 0, 4, {}, 3, 5, {{5, 4}}},
      {"greedy when no run is long enough", "#..#..#..#", 0, 5, {}, 0, 0, {{1, 2}, {4, 2}, {7, 1}}},
  };
  for (const auto& c : cases) {
    auto a = make(c.before);
    auto got = a.allocate(c.count, c.after, c.zs, c.ze);
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.expect) << c.what;
  }
}

TEST(Allocator, ZeroCountChangesNothing) {
  auto a = make("#.......");
  ASSERT_TRUE(a.allocate(3, {}, 0, 0));
  auto before = picture(a);
  uint64_t hint = a.hint();
  EXPECT_EQ(*a.allocate(0, {}, 0, 0), Extents{});
  EXPECT_EQ(picture(a), before);
  EXPECT_EQ(a.hint(), hint);
}

TEST(Allocator, HintMovesAndWraps) {
  auto a = make("........");
  EXPECT_EQ(*a.allocate(3, {}, 0, 0), (Extents{{0, 3}}));
  EXPECT_EQ(a.hint(), 3u);
  EXPECT_EQ(*a.allocate(5, {}, 0, 0), (Extents{{3, 5}}));
  EXPECT_EQ(a.hint(), 0u);  // 8 mod 8
}

TEST(Allocator, FreeRunSpanningTheHintIsTwoRunsThatMergeBack) {
  // One free run [1, 151); moving the hint to 100 splits it for the search.
  auto a = make("#" + std::string(150, '.') + std::string(49, '#'));
  ASSERT_EQ(*a.allocate(99, {}, 0, 0), (Extents{{1, 99}}));
  ASSERT_EQ(a.hint(), 100u);
  ASSERT_TRUE(a.release(1, 99));
  // Neither half holds 120, so the single-run step finds nothing; largest
  // first takes 99 from [1, 100) and 21 from [100, 150), which claim as one.
  EXPECT_EQ(*a.allocate(120, {}, 0, 0), (Extents{{1, 120}}));
  EXPECT_EQ(a.hint(), 121u);
}

TEST(Allocator, LargestRunsFirstAbove64) {
  // Free runs of 40, 30 and 20 clusters separated by used clusters.
  std::string pic = "#" + std::string(40, '.') + "#" + std::string(30, '.') + "#" + std::string(20, '.') + "#";
  auto a = make(pic);
  // 65 clusters fit no single run: largest first takes 40 then 25 of the 30.
  EXPECT_EQ(*a.allocate(65, {}, 0, 0), (Extents{{1, 40}, {42, 25}}));
  // 64 clusters are served greedily from the hint instead.
  auto b = make(pic);
  EXPECT_EQ(*b.allocate(64, {}, 0, 0), (Extents{{1, 40}, {42, 24}}));
  auto c = make(std::string(10, '.') + "#" + std::string(60, '.') + "#" + std::string(40, '.'));
  // Outside the zone [11, 71) only 50 clusters are free: the runs are listed
  // again with the zone, and the two longest cover the request.
  auto got = c.allocate(100, {}, 11, 71);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Extents{{11, 60}, {72, 40}}));
}

TEST(Allocator, NoSpaceLeavesTheBitmapAsItWas) {
  auto a = make("#..#...#");
  auto before = picture(a);
  auto got = a.allocate(6, {}, 0, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::NoSpace);
  EXPECT_EQ(picture(a), before);
  EXPECT_EQ(a.hint(), 0u);
}

TEST(Allocator, BitsPastTheClusterCountAreNeverFreeOrClaimed) {
  // 10 clusters in two bytes: bits 10..15 of the second byte are clear but not clusters.
  auto a = *Allocator::create(std::vector<uint8_t>{0xFF, 0x00}, 10);
  EXPECT_EQ(a.free_count(), 2u);
  EXPECT_EQ(*a.allocate(2, {}, 0, 0), (Extents{{8, 2}}));
  EXPECT_FALSE(a.allocate(1, {}, 0, 0));
  ASSERT_TRUE(a.release(8, 100));  // clipped to the volume
  EXPECT_EQ(a.free_count(), 2u);
}

TEST(Allocator, LimboDefersReuseButShowsFreeOnDisk) {
  auto a = make("########");
  a.defer_releases();
  ASSERT_TRUE(a.release(2, 3));
  EXPECT_EQ(a.free_count(), 0u);
  EXPECT_EQ(a.limbo_count(), 3u);
  EXPECT_EQ(a.bytes_for(0, 8).second, (std::vector<uint8_t>{0xE3}));
  EXPECT_FALSE(a.allocate(1, {}, 0, 0));  // NoSpace: limbo clusters are not handed out
  a.settle();
  EXPECT_EQ(a.limbo_count(), 0u);
  EXPECT_EQ(a.free_count(), 3u);
  EXPECT_EQ(*a.allocate(3, {}, 0, 0), (Extents{{2, 3}}));
  EXPECT_TRUE(a.defers_releases());
}

TEST(Allocator, NoSpaceWithLimboFreesItsOwnClaimAtOnce) {
  // A failed claim is no release: its clusters never waited for a commit, so
  // they are free again at once and the next, smaller claim gets them.
  auto a = make("#..##.##");
  a.defer_releases();
  ASSERT_TRUE(a.release(7, 1));
  EXPECT_FALSE(a.allocate(4, {}, 0, 0));
  EXPECT_EQ(picture(a), "#..##.##");
  EXPECT_EQ(a.limbo_count(), 1u);
  EXPECT_EQ(a.free_count(), 3u);
  EXPECT_EQ(*a.allocate(3, {}, 0, 0), (Extents{{1, 2}, {5, 1}}));
}

TEST(Allocator, DoubleFreeIsRefusedAndChangesNothing) {
  // Each case releases `first` (which succeeds), then `second`, which must be
  // refused when any of its clusters is already free or waiting in limbo.
  struct Case {
    const char* what;
    bool deferred;
    Extent first, second;
    bool second_ok;
    uint64_t free_after_settle;
  };
  const std::string all_used(64, '#');
  const Case cases[] = {
      {"same start, shorter, in limbo", true, {0, 10}, {0, 4}, false, 10},
      {"inside, in limbo", true, {0, 10}, {2, 5}, false, 10},
      {"overlapping the end, in limbo", true, {4, 8}, {10, 4}, false, 8},
      {"overlapping the start, in limbo", true, {10, 4}, {8, 4}, false, 4},
      {"covering, in limbo", true, {10, 4}, {8, 10}, false, 4},
      {"touching after merges", true, {0, 10}, {10, 6}, true, 16},
      {"touching before merges", true, {10, 6}, {0, 10}, true, 16},
      {"already free", false, {0, 10}, {0, 4}, false, 10},
      {"partly free", false, {4, 4}, {0, 6}, false, 4},
  };
  for (const auto& c : cases) {
    auto a = make(all_used);
    if (c.deferred) a.defer_releases();
    ASSERT_TRUE(a.release(c.first.first, c.first.second)) << c.what;
    const auto before = picture(a);
    const uint64_t limbo_before = a.limbo_count();
    auto second = a.release(c.second.first, c.second.second);
    EXPECT_EQ(bool(second), c.second_ok) << c.what;
    if (!second) {
      EXPECT_TRUE(second.error().is(ErrorKind::Corrupt, kReleaseOfFreeClusters)) << c.what;
      EXPECT_EQ(picture(a), before) << c.what;
      EXPECT_EQ(a.limbo_count(), limbo_before) << c.what;
    }
    // Never more free clusters than the volume has, and nothing stays used.
    EXPECT_LE(a.free_count() + a.limbo_count(), a.total()) << c.what;
    a.settle();
    EXPECT_EQ(a.free_count(), c.free_after_settle) << c.what;
    EXPECT_EQ(a.limbo_count(), 0u) << c.what;
  }
}

TEST(Allocator, MergedLimboRunsShowFreeOnDiskAndSettleWhole) {
  auto a = make(std::string(16, '#'));
  a.defer_releases();
  ASSERT_TRUE(a.release(6, 2));
  ASSERT_TRUE(a.release(2, 2));
  ASSERT_TRUE(a.release(4, 2));  // joins both neighbours: one run [2, 8)
  EXPECT_EQ(a.limbo_count(), 6u);
  EXPECT_EQ(a.bytes_for(0, 16).second, (std::vector<uint8_t>{0x03, 0xFF}));
  EXPECT_FALSE(a.release(7, 1));
  a.settle();
  EXPECT_EQ(picture(a), "##......########");
}

TEST(Allocator, UndoPutsBitmapAndLimboBackAsAtEachMark) {
  // Steps change single limbo runs (new, merged on either side, grown) and
  // the whole of limbo (turned on, settled, with runs changed after it).
  // Undoing to each mark, one at a time or straight to the first, restores
  // what was there, including what the disk would be shown.
  struct State {
    std::string bits;
    uint64_t free;
    Extents limbo;
    bool defers;
    std::vector<uint8_t> shown;
    bool operator==(const State&) const = default;
  };
  auto state = [](const Allocator& a) {
    return State{picture(a), a.free_count(), a.limbo_runs(), a.defers_releases(),
                 a.bytes_for(8, 24).second};
  };
  using Step = void (*)(Allocator&);
  const Step steps[] = {
      [](Allocator& a) { a.defer_releases(); },
      [](Allocator& a) { ASSERT_TRUE(a.release(6, 2) && a.release(2, 2)); },
      [](Allocator& a) { ASSERT_TRUE(a.release(4, 2)); },
      [](Allocator& a) { ASSERT_TRUE(a.release(8, 1) && a.release(20, 4)); },
      [](Allocator& a) { a.keep_released({28, 2}); },
      [](Allocator& a) {
        a.settle();
        ASSERT_TRUE(a.release(10, 2) && a.release(9, 1));
      },
      [](Allocator& a) {
        ASSERT_TRUE(a.release(12, 1));
        a.settle();
        ASSERT_TRUE(a.release(16, 2));
      },
  };
  for (const bool one_at_a_time : {true, false}) {
    auto a = make(std::string(32, '#'));
    a.record_undo(true);
    std::vector<std::pair<Allocator::UndoMark, State>> marks;
    for (const Step step : steps) {
      marks.emplace_back(a.undo_mark(), state(a));
      step(a);
    }
    if (one_at_a_time)
      for (auto it = marks.rbegin(); it != marks.rend(); ++it) {
        a.undo_to(it->first);
        EXPECT_EQ(state(a), it->second) << "mark " << marks.rend() - it - 1;
      }
    a.undo_to(marks.front().first);
    EXPECT_EQ(state(a), marks.front().second);
  }
}

TEST(VolumeAllocation, HelpersForRunsAndBitmapBytes) {
  using volume::bitmap_byte_ranges;
  using volume::to_runs;
  Extents ex{{0, 8}, {9, 0}, {15, 2}};
  EXPECT_EQ(bitmap_byte_ranges(ex), (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}, {1, 2}}));
  volume::RunList runs{runlist::Run{100, 0, 4}};
  auto grown = to_runs(runs, Extents{{104, 2}, {200, 3}});
  EXPECT_EQ(grown, (volume::RunList{runlist::Run{100, 0, 6}, runlist::Run{200, 6, 3}}));
  volume::RunList sparse{runlist::Run{std::nullopt, 0, 4}};
  EXPECT_EQ(to_runs(sparse, Extents{{0, 1}}), (volume::RunList{sparse[0], runlist::Run{0, 4, 1}}));
  EXPECT_EQ(to_runs({}, Extents{{7, 1}}), (volume::RunList{runlist::Run{7, 0, 1}}));
}

TEST(VolumeAllocation, FreeCountSameLoadedOrNotOnEveryFixture) {
  for (const auto& name : ntfs_test::fixture_names()) {
    auto m = ntfs_test::open_fixture(name);
    ASSERT_TRUE(m) << name << ": " << m.error().text();
    auto& v = *m->volume;
    auto unloaded = v.free_clusters();
    ASSERT_TRUE(unloaded) << name << ": " << unloaded.error().text();
    EXPECT_GT(*unloaded, 0u) << name;
    EXPECT_LT(*unloaded, v.cluster_count()) << name;
    auto loaded = v.with_allocator([](Allocator& a, const volume::RunList&) -> Result<uint64_t> {
      return a.free_count();
    });
    ASSERT_TRUE(loaded) << name << ": " << loaded.error().text();
    EXPECT_EQ(*loaded, *unloaded) << name;
    EXPECT_EQ(*v.free_clusters(), *unloaded) << name;
    auto [zs, ze] = v.mft_zone();
    EXPECT_LE(zs, ze);
    EXPECT_LE(ze, v.cluster_count());
  }
}

TEST(VolumeAllocation, FlushWritesBitmapBytesThatReadBack) {
  auto m = ntfs_test::open_memory(ntfs_test::read_image("populated"));
  if (!m) NTFS_FIXTURE_MISSING("populated.img");
  auto& v = *m->volume;
  uint64_t free_before = *v.free_clusters();
  auto extents = v.with_allocator([&](Allocator& a, const volume::RunList&) -> Result<Extents> {
    auto [zs, ze] = v.mft_zone();
    auto got = NTFS_TRY(a.allocate(100, {}, zs, ze));
    NTFS_TRY_STATUS(v.flush_bitmap(got));
    return got;
  });
  ASSERT_TRUE(extents) << extents.error().text();
  // A fresh volume over the written image counts the claimed clusters as used.
  auto again = ntfs_test::open_memory(m->device->image());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->volume->free_clusters(), free_before - 100);
  ASSERT_TRUE(v.with_allocator([&](Allocator& a, const volume::RunList&) -> Status {
    for (auto [first, length] : *extents) NTFS_TRY_STATUS(a.release(first, length));
    return v.flush_bitmap(*extents);
  }));
  auto third = ntfs_test::open_memory(m->device->image());
  EXPECT_EQ(*third->volume->free_clusters(), free_before);
}

TEST(VolumeAllocation, FlushMergesNearbyBytesByUnit) {
  // Without a journal nearby byte ranges (within 4 KiB) go out as one write.
  auto m = ntfs_test::open_memory(ntfs_test::read_image("populated"));
  if (!m) NTFS_FIXTURE_MISSING("populated.img");
  auto& v = *m->volume;
  ASSERT_TRUE(v.with_allocator([](Allocator&, const volume::RunList&) -> Status { return {}; }));
  uint64_t writes = m->device->writes;
  ASSERT_TRUE(v.with_allocator([&](Allocator&, const volume::RunList&) -> Status {
    const Extents two{{0, 1}, {33 * 8, 1}};
    return v.flush_bitmap(two);
  }));
  EXPECT_EQ(m->device->writes - writes, 1u);
}

TEST(VolumeAllocation, FreeCountIsCountedOnceThenKeptByTheAllocator) {
  auto m = ntfs_test::open_memory(ntfs_test::read_image("populated"));
  if (!m) NTFS_FIXTURE_MISSING("populated.img");
  auto& v = *m->volume;
  const uint64_t free = *v.free_clusters();
  const uint64_t reads = m->device->reads;
  EXPECT_EQ(*v.free_clusters(), free);
  EXPECT_EQ(m->device->reads, reads);  // kept, not counted again

  auto claimed = v.with_allocator([&](Allocator& a, const volume::RunList&) -> Result<Extents> {
    auto [zs, ze] = v.mft_zone();
    return a.allocate(100, {}, zs, ze);
  });
  ASSERT_TRUE(claimed) << claimed.error().text();
  EXPECT_EQ(*v.free_clusters(), free - 100);
  ASSERT_TRUE(v.with_allocator([&](Allocator& a, const volume::RunList&) -> Status {
    for (auto [first, length] : *claimed) NTFS_TRY_STATUS(a.release(first, length));
    return {};
  }));
  EXPECT_EQ(*v.free_clusters(), free);
}

// A reload of $MFT (after a journal replay) reads $Bitmap again; clusters
// released since the last commit still must not be handed out.
TEST(VolumeAllocation, ReloadKeepsReleasesWaitingForCommit) {
  auto m = ntfs_test::open_memory(ntfs_test::read_image("populated"));
  if (!m) NTFS_FIXTURE_MISSING("populated.img");
  auto& v = *m->volume;
  auto area = v.with_allocator([&](Allocator& a, const volume::RunList&) -> Result<Extents> {
    auto got = NTFS_TRY(a.allocate(16, {}, 0, 0));  // the journal file
    NTFS_TRY_STATUS(v.flush_bitmap(got));
    return got;
  });
  ASSERT_TRUE(area && area->size() == 1);
  const uint64_t cs = v.cluster_size();
  v.writing.journal = std::make_unique<journal::Journal>(
      99, std::vector<journal::Extent>{{area->front().first * cs, 16 * cs}}, v.boot().serial, 1);

  auto released = v.with_allocator([&](Allocator& a, const volume::RunList&) -> Result<Extents> {
    a.defer_releases();
    auto [zs, ze] = v.mft_zone();
    auto got = NTFS_TRY(a.allocate(8, {}, zs, ze));
    NTFS_TRY_STATUS(v.flush_bitmap(got));
    for (auto [first, length] : got) NTFS_TRY_STATUS(a.release(first, length));
    NTFS_TRY_STATUS(v.flush_bitmap(got));
    return got;
  });
  ASSERT_TRUE(released) << released.error().text();
  const uint64_t free = *v.free_clusters();

  ASSERT_TRUE(v.reload_mft());
  ASSERT_TRUE(v.with_allocator([&](Allocator& a, const volume::RunList&) -> Status {
    EXPECT_EQ(a.limbo_count(), 8u);
    for (auto [first, length] : *released)
      for (uint64_t c = first; c < first + length; ++c) EXPECT_TRUE(a.is_used(c)) << c;
    a.settle();
    for (auto [first, length] : *released) EXPECT_FALSE(a.is_used(first));
    return {};
  }));
  EXPECT_EQ(*v.free_clusters(), free);
}
