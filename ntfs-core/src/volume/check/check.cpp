// The consistency check: reads a volume's metadata, writes nothing, and
// reports what is wrong.
//
// Steps, in order: $MFTMirr on a clean volume; $Bitmap and the record bitmap;
// the attribute lists of base records; every record against the record
// bitmap, its attributes, runs and the cluster usage; every directory index
// reachable from the root; the names the indexes lack; leaked clusters.
// Failures inside one record or one directory become problems; only the
// volume-wide reads of the first two steps end the check.
#include "volume/check/check.h"

#include <algorithm>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/bytes.h"
#include "format/attribute_type.h"
#include "format/filename.h"
#include "format/index_block.h"
#include "format/index_node.h"
#include "volume/core/volume.h"

namespace ntfs_core::volume::check {

using record::FileRecord;

namespace {

// Below this the block offset of a VCN counts in 512-byte units.
constexpr uint64_t kSmallBlockVcnUnit = 512;

std::string number(uint64_t n) { return std::to_string(n); }

// A record that an attribute list of another record may name: its base
// reference (the whole u64, since $MFT's extension records name record 0) is
// not 0.
bool is_extension(const FileRecord& r) { return r.base_reference() != 0; }

struct Name {
  uint64_t parent = 0;
  std::u16string units;
  bool indexed = false;  // found in the parent's index
};

struct RecordInfo {
  std::vector<Name> names;
  uint16_t sequence = 0;
  bool directory = false;
  bool reachable = false;
};

// Whether neighbours ascend under collation. Names equal under $UpCase may
// stand side by side (case variants) unless two of them are the same name.
bool in_order(std::span<const CheckedEntry> entries, collation::Upcase upcase) {
  for (size_t i = 1; i < entries.size(); ++i)
    if (collation::collate(upcase, entries[i - 1].name, entries[i].name) > 0) return false;
  return !has_duplicate_names(entries, upcase);
}

class Checker {
 public:
  explicit Checker(Volume& v) : v_(v) {}

  Result<std::pair<CheckReport, RepairPlan>> run() {
    NTFS_TRY_STATUS(check_mirror());
    NTFS_TRY_STATUS(load_bitmaps());
    check_attribute_lists();
    check_records();
    check_directories();
    find_missing_names();
    find_leaked_clusters();
    return std::pair(std::move(report_), std::move(plan_));
  }

 private:
  void problem(const char* pattern, std::initializer_list<std::string> args) {
    report_.problems.push_back(format_problem(pattern, args));
  }

  Status check_mirror() {
    const auto info = NTFS_TRY(v_.volume_information());
    if (info.flags & kVolumeDirty) return {};
    const auto [mft, mirror] = NTFS_TRY(v_.read_first_records());
    if (mft != mirror) problem(kMirrorDiffers, {});
    return {};
  }

  Status load_bitmaps() {
    const auto record = NTFS_TRY(v_.read_record(kBitmapRecord));
    auto data = NTFS_TRY(v_.open_stream(record, attribute::kTypeData, ""));
    if (!data) return corrupt(kBitmapHasNoData);
    // Only the bytes that cover the volume's clusters are read (the bits
    // past them are never looked at): a damaged $Bitmap claiming a size up
    // to the cap had every check zero and read up to a gigabyte.
    if (data->size() > kBitmapCap) return corrupt(kBitmapSize);
    bitmap_.resize(size_t(std::min<uint64_t>(data->size(), (v_.cluster_count() + 7) / 8)));
    if (NTFS_TRY(v_.read_stream(*data, 0, bitmap_)) < bitmap_.size()) return corrupt(kBitmapSize);
    const auto mft_bitmap = NTFS_TRY(v_.mft_bitmap_stream());
    record_bitmap_ = NTFS_TRY(v_.read_whole(mft_bitmap, kMftBitmapCap, kMftBitmapSize));
    clusters_ = v_.cluster_count();
    if (uint64_t(bitmap_.size()) * 8 < clusters_) return corrupt(kVolumeLargerThanBitmap);
    used_.emplace(clusters_);
    return {};
  }

  // Every extension record that a base record's list names, mapped to that
  // base record. Each entry must resolve as the read side resolves it: a
  // named record that cannot be read, is not in use, belongs to another file
  // or lacks the attribute makes the list damaged.
  void check_attribute_lists() {
    const uint64_t count = v_.record_count();
    for (uint64_t n = 0; n < count; ++n) {
      auto r = v_.read_record(n);
      if (!r || !r->is_in_use() || is_extension(*r)) continue;
      auto has_list = r->find(attribute::kTypeAttributeList, "");
      if (!has_list || !*has_list) continue;  // a damaged attribute shows in the record step
      auto view = v_.view(std::move(*r));
      if (!view) {
        problem(kDamagedAttributeList, {number(n), view.error().text()});
        continue;
      }
      for (const auto& entry : *view->list())
        if (entry.record() != n) listed_.emplace(entry.record(), n);
      for (const auto& entry : *view->list()) {
        if (auto resolved = view->resolve(entry); !resolved) {
          problem(kDamagedAttributeList, {number(n), resolved.error().text()});
          break;
        }
      }
    }
  }

  void check_records() {
    const uint64_t count = v_.record_count();
    const Bits in_use_bits(record_bitmap_);
    std::unordered_map<uint64_t, std::vector<Name>> extension_names;
    for (uint64_t n = 0; n < count; ++n) {
      const bool marked = in_use_bits.get(n);
      auto r = v_.read_record(n);
      if (!r) {
        if (!marked) continue;
        if (r.error().is(ErrorKind::Corrupt, record::kFileRecordSignature)) {
          free_record_marked_used(n);
        } else {
          problem(kUnreadableRecord, {number(n), r.error().text()});
        }
        continue;
      }
      if (!r->is_in_use()) {
        if (marked) free_record_marked_used(n);
        continue;
      }
      if (!marked) problem(kFreeInMftBitmap, {number(n)});
      if (is_extension(*r)) {
        const auto base = listed_.find(n);
        if (base == listed_.end()) {
          ++report_.orphan_extension_records;
          plan_.orphan_extension_records.push_back(n);
          // Its clusters stay taken while it is in use, but it is no file:
          // they neither clash with a file's nor count as leaked.
          hold_runs(*r);
          continue;
        }
        walk_attributes(*r, extension_names[base->second]);
        continue;
      }
      RecordInfo info;
      walk_attributes(*r, info.names);
      info.sequence = r->sequence();
      info.directory = r->is_directory();
      records_.insert_or_assign(n, std::move(info));
    }
    for (auto& [base, names] : extension_names) {
      auto it = records_.find(base);
      if (it == records_.end()) continue;
      for (auto& name : names) it->second.names.push_back(std::move(name));
    }
    for (const auto& [first, length] : held_) used_->set(first, length);
  }

  void free_record_marked_used(uint64_t n) {
    ++report_.free_records_marked_used;
    plan_.free_records_marked_used.push_back(n);
  }

  // The mapped runs of a record's non-resident attributes that lie inside
  // the volume; stops quietly at damage.
  void hold_runs(const FileRecord& r) {
    auto it = r.attributes();
    while (auto next = it.next()) {
      if (!*next) return;
      if (!(*next)->is_non_resident) continue;
      auto nr = (*next)->non_resident();
      if (!nr) continue;
      for (const auto& run : nr->runs)
        if (run.lcn && inside(*run.lcn, run.length)) held_.emplace_back(uint64_t(*run.lcn), run.length);
    }
  }

  bool inside(int64_t lcn, uint64_t length) const {
    if (lcn < 0) return false;
    const auto end = bytes::checked_add(uint64_t(lcn), length);
    return end && *end <= clusters_;
  }

  void walk_attributes(const FileRecord& r, std::vector<Name>& names) {
    const uint64_t n = r.number;
    const Bits bitmap(bitmap_);
    bool shared = false, free_marked = false, outside = false;
    auto it = r.attributes();
    while (auto next = it.next()) {
      if (!*next) {
        problem(kDamagedAttribute, {number(n), next->error().text()});
        break;
      }
      const auto& a = **next;
      if (a.is_non_resident) {
        auto nr = a.non_resident();
        if (!nr) {
          problem(kDamagedRunlist, {number(n), nr.error().text()});
          continue;
        }
        for (const auto& run : nr->runs) {
          if (!run.lcn) continue;
          if (!inside(*run.lcn, run.length)) {
            outside = true;
            continue;
          }
          const uint64_t first = uint64_t(*run.lcn);
          if (used_->any(first, run.length)) shared = true;
          if (!bitmap.all(first, run.length)) free_marked = true;
          used_->set(first, run.length);
        }
        continue;
      }
      if (a.type_code != attribute::kTypeFileName) continue;
      auto value = a.resident_value();
      if (!value || !filename::FileName::parse(*value)) continue;
      auto units = key_units(*value);
      if (!units) continue;
      names.push_back(Name{bytes::load_u64(value->data()) & record::kRecordNumberMask,
                           std::move(*units)});
    }
    // One problem of each kind per record, however many runs show it.
    if (outside) problem(kPointsOutside, {number(n)});
    if (shared) problem(kSharesClusters, {number(n)});
    if (free_marked) problem(kUsesFreeClusters, {number(n)});
  }

  void check_directories() {
    std::vector<uint64_t> stack{kRootRecord};
    std::unordered_set<uint64_t> visited;
    while (!stack.empty()) {
      const uint64_t d = stack.back();
      stack.pop_back();
      if (!visited.insert(d).second) continue;
      ++report_.directories;
      uint64_t duplicates = 0;
      std::vector<uint64_t> empty_blocks;
      auto entries = examine(d, duplicates, empty_blocks);
      if (!entries) {
        problem(kDamagedIndex, {number(d), entries.error().text()});
        continue;
      }
      report_.duplicate_entries += duplicates;
      if (duplicates != 0) plan_.duplicate_directories.push_back(d);
      report_.empty_leaf_blocks += empty_blocks.size();
      for (uint64_t vcn : empty_blocks) plan_.empty_leaf_blocks.push_back({d, vcn});
      for (auto& e : *entries) judge_entry(d, e, stack);
    }
  }

  void judge_entry(uint64_t d, CheckedEntry& e, std::vector<uint64_t>& stack) {
    const uint64_t r = e.reference & record::kRecordNumberMask;
    auto it = records_.find(r);
    if (it == records_.end()) {
      problem(kNameOfFreeRecord, {number(d), number(r)});
      return;
    }
    RecordInfo& info = it->second;
    if (uint16_t(e.reference >> 48) != info.sequence) {
      problem(kStaleNameForRecord, {number(d), number(r)});
      return;
    }
    auto name = std::find_if(info.names.begin(), info.names.end(), [&](const Name& n) {
      return n.parent == d && n.units == e.name;
    });
    if (name != info.names.end()) {
      name->indexed = true;
    } else {
      ++report_.stale_names;
      plan_.stale_names.push_back({d, e.reference, std::move(e.name)});
    }
    info.reachable = true;
    if (info.directory) {
      stack.push_back(r);
    } else {
      ++report_.file_entries;
    }
  }

  // Steps 1 to 4 of one directory: its entries in index order (or, when
  // exact duplicates were dropped, the rest sorted by collated name).
  Result<std::vector<CheckedEntry>> examine(uint64_t d, uint64_t& duplicates,
                                            std::vector<uint64_t>& empty_blocks) {
    auto view = NTFS_TRY(v_.view(NTFS_TRY(v_.read_record(d))));
    const auto index = NTFS_TRY(v_.index_root(view));
    std::vector<uint8_t> index_bitmap;
    if (auto stream = NTFS_TRY(v_.open_stream(view, attribute::kTypeBitmap, "$I30")))
      index_bitmap = NTFS_TRY(v_.read_whole(*stream, kIndexBitmapCap, kIndexBitmapSize));

    std::vector<CheckedEntry> entries;
    IndexWalk walk{v_, index, index_bitmap};
    NTFS_TRY_STATUS(verify_subtree(walk, index.node, 0, entries, empty_blocks));
    const auto upcase = NTFS_TRY(v_.upcase());
    if (in_order(entries, upcase)) return entries;

    std::vector<CheckedEntry> kept;
    std::set<std::pair<uint64_t, std::u16string>> met;
    for (auto& e : entries)
      if (met.emplace(e.reference, e.name).second) kept.push_back(std::move(e));
    if (kept.size() == entries.size()) return corrupt(kEntriesOutOfOrder);
    collation::sort_by_name_order(std::span(kept), upcase);
    if (has_duplicate_names(kept, upcase)) return corrupt(kTwoFilesUnderOneName);
    const auto& directory = view.base();
    for (const auto& e : kept) {
      auto found = NTFS_TRY(v_.lookup_name(directory, e.name));
      if (!found) return corrupt(kEntryNotReachable);
      if (found->record != (e.reference & record::kRecordNumberMask))
        return corrupt(kSearchFindsOtherFile);
    }
    duplicates = entries.size() - kept.size();
    return kept;
  }

  void find_missing_names() {
    for (auto& [n, info] : records_) {
      if (n < kFirstUserRecord) continue;
      if (!info.reachable) report_.unreachable_records.push_back(n);
      for (auto& name : info.names) {
        if (info.reachable && name.indexed) continue;
        if (info.reachable) ++report_.missing_names;
        plan_.missing_names.push_back({n, name.parent, std::move(name.units)});
      }
    }
    std::sort(report_.unreachable_records.begin(), report_.unreachable_records.end());
    std::sort(plan_.missing_names.begin(), plan_.missing_names.end());
  }

  void find_leaked_clusters() {
    const Bits bitmap(bitmap_);
    const Bits used = used_->view();
    const uint64_t set = bitmap.count(clusters_);
    const uint64_t taken = used.count(clusters_);
    report_.leaked_clusters = set > taken ? set - taken : 0;
    const auto used_bytes = used_->bytes();
    std::optional<uint64_t> start;
    for (uint64_t c = 0; c < clusters_; ++c) {
      // Whole bytes with no leaked bit are skipped.
      if ((c & 7) == 0 && !start && clusters_ - c >= 8 &&
          (bitmap_[c >> 3] & ~used_bytes[c >> 3]) == 0) {
        c += 7;
        continue;
      }
      const bool leaked = bitmap.get(c) && !used.get(c);
      if (leaked && !start) start = c;
      if (!leaked && start) {
        plan_.leaked_runs.emplace_back(*start, c - *start);
        start.reset();
      }
    }
    if (start) plan_.leaked_runs.emplace_back(*start, clusters_ - *start);
  }

  Volume& v_;
  CheckReport report_;
  RepairPlan plan_;
  std::vector<uint8_t> bitmap_;
  std::vector<uint8_t> record_bitmap_;
  uint64_t clusters_ = 0;
  std::optional<BitTable> used_;
  std::vector<std::pair<uint64_t, uint64_t>> held_;
  std::unordered_map<uint64_t, uint64_t> listed_;  // extension record -> its base record
  std::unordered_map<uint64_t, RecordInfo> records_;
};

}  // namespace

Result<std::u16string> key_units(std::span<const uint8_t> key) {
  if (key.size() <= filename::kNameLengthOffset) return corrupt(bytes::kFieldOutOfBounds);
  const size_t length = 2 * size_t(key[filename::kNameLengthOffset]);
  if (!bytes::fits(key.size(), filename::kNameOffset, length)) return corrupt(bytes::kFieldOutOfBounds);
  return filename::Utf16le{key.subspan(filename::kNameOffset, length)}.to_units();
}

std::string format_problem(std::string_view pattern, std::initializer_list<std::string> args) {
  std::string out;
  auto arg = args.begin();
  size_t at = 0;
  for (size_t place; (place = pattern.find("{}", at)) != std::string_view::npos; at = place + 2) {
    out.append(pattern.substr(at, place - at));
    if (arg != args.end()) out.append(*arg++);
  }
  out.append(pattern.substr(at));
  return out;
}

Status verify_subtree(IndexWalk& walk, std::span<const uint8_t> node, unsigned depth,
                      std::vector<CheckedEntry>& entries, std::vector<uint64_t>& empty_blocks) {
  if (depth >= kIndexMaxDepth) return corrupt(kIndexTooDeep);
  if (node.size() <= index::kNodeFlagsOffset) return corrupt(bytes::kFieldOutOfBounds);
  const uint32_t first = bytes::load_u32(node.data() + index::kNodeFirstEntryOffset);
  const uint32_t used = bytes::load_u32(node.data() + index::kNodeIndexLengthOffset);
  if (used > node.size() || first > used || first < index::kNodeHeaderSize || first % 8 != 0)
    return corrupt(index::kIndexNodeHeader);
  const bool has_children = node[index::kNodeFlagsOffset] & index::kNodeHasChildren;

  const DirectoryIndex& index = walk.index;
  const Bits in_use(walk.bitmap);
  const uint64_t unit =
      index.block_size < walk.volume.cluster_size() ? kSmallBlockVcnUnit : walk.volume.cluster_size();
  index::Entries it(node, first, used);
  while (auto next = it.next()) {
    const auto e = NTFS_TRY(std::move(*next));
    if (e.child.has_value() != has_children) return corrupt(kEntryDisagreesWithNode);
    if (e.child) {
      const uint64_t vcn = *e.child;  // below 2^40: the product cannot wrap
      if (index.block_size == 0 || !in_use.get(vcn * unit / index.block_size))
        return corrupt(kBlockFreeInIndexBitmap);
      if (!walk.seen.insert(vcn).second) return corrupt(kIndexBlockRevisited);
      const auto block = NTFS_TRY(walk.volume.read_index_block(index, vcn));
      const auto child = std::span<const uint8_t>(*block).subspan(index::kBlockNodeOffset);
      NTFS_TRY_STATUS(verify_subtree(walk, child, depth + 1, entries, empty_blocks));
      if (!(child[index::kNodeFlagsOffset] & index::kNodeHasChildren)) {
        auto child_entries = NTFS_TRY(index::entries(child));
        auto head = child_entries.next();
        if (head && *head && (*head)->last) empty_blocks.push_back(vcn);
      }
    }
    if (e.last) break;
    entries.push_back(CheckedEntry{e.file_reference, NTFS_TRY(key_units(e.key))});
  }
  return {};
}

bool has_duplicate_names(std::span<const CheckedEntry> sorted, collation::Upcase upcase) {
  size_t run_start = 0;
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (collation::collate(upcase, sorted[i - 1].name, sorted[i].name) != 0) {
      run_start = i;
      continue;
    }
    for (size_t j = run_start; j < i; ++j)
      if (sorted[j].name == sorted[i].name) return true;
  }
  return false;
}

}  // namespace ntfs_core::volume::check

namespace ntfs_core::volume {

Result<std::pair<check::CheckReport, check::RepairPlan>> Volume::check() {
  check::Checker checker(*this);
  return checker.run();
}

}  // namespace ntfs_core::volume
