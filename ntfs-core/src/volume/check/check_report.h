// What the consistency check finds: a report of problems the engine cannot
// fix and counts of findings it can, with the lists of items to fix that only
// the repair reads.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace ntfs_core::volume::check {

struct CheckReport {
  std::vector<std::string> problems;           // in the order found
  std::vector<uint64_t> unreachable_records;   // ascending
  uint64_t file_entries = 0;                   // index entries naming a non-directory
  uint64_t directories = 0;                    // directories whose index was examined
  uint64_t missing_names = 0;
  uint64_t stale_names = 0;
  uint64_t duplicate_entries = 0;
  uint64_t empty_leaf_blocks = 0;
  uint64_t orphan_extension_records = 0;
  uint64_t free_records_marked_used = 0;
  uint64_t leaked_clusters = 0;

  // No problem, no unreachable record and no repairable finding;
  // `file_entries` and `directories` do not count.
  bool is_clean() const {
    return problems.empty() && unreachable_records.empty() && missing_names == 0 &&
           stale_names == 0 && duplicate_entries == 0 && empty_leaf_blocks == 0 &&
           orphan_extension_records == 0 && free_records_marked_used == 0 && leaked_clusters == 0;
  }
};

// An index entry to remove: its directory, file reference and name.
struct StaleName {
  uint64_t directory = 0;
  uint64_t reference = 0;
  std::u16string name;
  friend bool operator==(const StaleName&, const StaleName&) = default;
};

// A name a record bears that its parent's index lacks.
struct MissingName {
  uint64_t record = 0;
  uint64_t parent = 0;
  std::u16string name;
  friend bool operator==(const MissingName&, const MissingName&) = default;
  // By record, then parent, then name unit by unit (a prefix first).
  friend bool operator<(const MissingName& a, const MissingName& b) {
    return std::tie(a.record, a.parent, a.name) < std::tie(b.record, b.parent, b.name);
  }
};

struct EmptyLeafBlock {
  uint64_t directory = 0;
  uint64_t vcn = 0;
  friend bool operator==(const EmptyLeafBlock&, const EmptyLeafBlock&) = default;
};

// The check's lists of what the repair fixes.
struct RepairPlan {
  std::vector<StaleName> stale_names;
  std::vector<uint64_t> duplicate_directories;
  std::vector<EmptyLeafBlock> empty_leaf_blocks;  // in walk order
  std::vector<MissingName> missing_names;         // sorted
  std::vector<uint64_t> orphan_extension_records;
  std::vector<uint64_t> free_records_marked_used;
  std::vector<std::pair<uint64_t, uint64_t>> leaked_runs;  // (first cluster, length), ascending
};

}  // namespace ntfs_core::volume::check
