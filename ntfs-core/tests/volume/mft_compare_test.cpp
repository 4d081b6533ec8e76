// Every record of the populated volume, as our engine reads and parses it,
// against $MFT as ntfs-3g's ntfscat read it when the volume was made (ntfscat
// gives the records with their fix-ups undone).
#include <gtest/gtest.h>

#include <fstream>

#include "fixture.h"

using namespace ntfs_core;

TEST(MftAgainstNtfscat, EveryRecordParsesToTheSameBytes) {
  std::ifstream in(ntfs_test::fixture_path("populated-mft.bin"), std::ios::binary);
  auto m = ntfs_test::open_fixture("populated");
  if (!in || !m) NTFS_FIXTURE_MISSING("populated.img or populated-mft.bin");
  std::vector<uint8_t> mft((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto& v = *m->volume;
  const size_t r = v.record_size();
  ASSERT_EQ(mft.size(), v.mft_size());
  size_t in_use = 0;
  for (uint64_t n = 0; n < v.record_count(); ++n) {
    std::vector<uint8_t> theirs(mft.begin() + n * r, mft.begin() + (n + 1) * r);
    if (std::memcmp(theirs.data(), "FILE", 4) != 0) continue;  // never-used slots
    auto ours = v.read_record(n);
    ASSERT_TRUE(ours) << n << ": " << ours.error().text();
    EXPECT_EQ(ours->data, theirs) << "record " << n;
    // Protecting with the same sequence number gives back the bytes on disk.
    std::vector<uint8_t> disk(r);
    ASSERT_TRUE(v.read_runs(*v.clone_mft_runs(), n * r, disk));
    EXPECT_EQ(*ours->to_disk_same_sequence(), disk) << "record " << n;
    in_use += ours->is_in_use();
  }
  EXPECT_GT(in_use, 2000u);
}
