// $Bitmap against the clusters that the runs of in-use records own.
//
//   auto wrong = ntfs_test::bitmap_mismatches(volume);   // clusters that disagree
//   ASSERT_TRUE(wrong) << wrong.error().text();
//   EXPECT_EQ(*wrong, std::vector<uint64_t>{});
//
// Every non-resident attribute of every in-use record counts, extension
// records and attribute lists included; a cluster owned twice counts as a
// mismatch too.
#pragma once

#include <cstdint>
#include <vector>

#include "volume/core/volume.h"

namespace ntfs_test {

inline ntfs_core::Result<std::vector<uint64_t>> bitmap_mismatches(ntfs_core::volume::Volume& v,
                                                                   size_t limit = 20) {
  using namespace ntfs_core;
  const uint64_t total = v.cluster_count();
  std::vector<uint8_t> owners(total, 0);
  std::vector<uint64_t> out;
  for (uint64_t n = 0; n < v.record_count(); ++n) {
    auto r = v.read_record(n);
    if (!r || !r->is_in_use()) continue;
    auto attributes = r->attributes();
    while (auto next = attributes.next()) {
      auto a = NTFS_TRY(std::move(*next));
      if (!a.is_non_resident) continue;
      for (const auto& run : NTFS_TRY(a.non_resident()).runs) {
        if (!run.lcn) continue;
        for (uint64_t c = uint64_t(*run.lcn); c < uint64_t(*run.lcn) + run.length; ++c) {
          if (c >= total) return corrupt("run outside volume");
          if (owners[c] < 2) ++owners[c];
        }
      }
    }
  }
  auto bitmap_record = NTFS_TRY(v.read_record(6));
  auto stream = NTFS_TRY(v.open_stream(bitmap_record, attribute::kTypeData, ""));
  if (!stream) return corrupt("$Bitmap has no data");
  const auto bits = NTFS_TRY(v.read_whole(*stream, uint64_t(1) << 30, "$Bitmap size"));
  for (uint64_t c = 0; c < total && out.size() < limit; ++c) {
    const bool used = (bits[c / 8] >> (c % 8)) & 1;
    if (used != (owners[c] == 1) || owners[c] > 1) out.push_back(c);
  }
  return out;
}

}  // namespace ntfs_test
