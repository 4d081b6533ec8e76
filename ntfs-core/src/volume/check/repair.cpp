// The repair: recovers an interrupted session from the journal, checks the
// volume, refuses when the check finds problems, then alternates fix passes
// (one kind of fix each) with checks until the check is clean, and ends with
// the fixes committed, $MFTMirr restored and the session closed.
//
// Every change goes through the ordinary write paths (record writes, index
// edits, record bits, cluster releases), so with a journal attached it is
// staged like any other change.
#include "volume/check/repair.h"

#include <map>
#include <shared_mutex>
#include <tuple>
#include <unordered_set>

#include "base/bytes.h"
#include "format/attribute_type.h"
#include "format/collation.h"
#include "format/filename.h"
#include "format/index_block.h"
#include "format/index_entry.h"
#include "format/index_node.h"
#include "journal/journal.h"
#include "volume/check/check.h"
#include "volume/index/index_edit.h"
#include "volume/core/mount.h"
#include "volume/core/volume.h"

namespace ntfs_core::volume::check {

using record::FileRecord;

namespace {

std::span<const uint8_t> block_node(const Block& block) {
  return std::span<const uint8_t>(*block).subspan(index::kBlockNodeOffset);
}

Result<index::Entries> node_entries(std::span<const uint8_t> node) {
  if (node.size() <= index::kNodeFlagsOffset) return corrupt(index::kIndexNodeHeader);
  return index::entries(node);
}

bool node_has_children(std::span<const uint8_t> node) {
  return node[index::kNodeFlagsOffset] & index::kNodeHasChildren;
}

struct Collect {
  Volume& v;
  const DirectoryIndex& index;
  std::vector<PlacedEntry>& out;
  std::unordered_set<uint64_t> seen{};

  Status node(std::span<const uint8_t> node, std::optional<uint64_t> vcn, unsigned depth) {
    if (depth >= kIndexMaxDepth) return corrupt(kIndexTooDeep);
    auto it = NTFS_TRY(node_entries(node));
    const bool leaf = !node_has_children(node);
    while (auto next = it.next()) {
      const auto e = NTFS_TRY(std::move(*next));
      if (!e.last) {
        out.push_back(PlacedEntry{vcn.has_value(), vcn.value_or(0), e.offset, e.length,
                                  e.file_reference, NTFS_TRY(key_units(e.key)), leaf});
      }
      if (e.child) {
        if (!seen.insert(*e.child).second) return corrupt(kIndexBlockRevisited);
        const auto block = NTFS_TRY(v.read_index_block(index, *e.child));
        NTFS_TRY_STATUS(this->node(block_node(block), *e.child, depth + 1));
      }
      if (e.last) break;
    }
    return {};
  }
};

struct Rebuild {
  Volume& v;
  const DirectoryIndex& index;
  collation::Upcase upcase;
  std::unordered_set<uint64_t> seen{};

  Result<std::optional<BlockRewrite>> node(std::span<const uint8_t> node, std::optional<uint64_t> vcn,
                                           const std::optional<std::u16string>& bound,
                                           unsigned depth) {
    if (depth >= kIndexMaxDepth) return corrupt(kIndexTooDeep);
    auto it = NTFS_TRY(node_entries(node));
    std::vector<std::vector<uint8_t>> kept;
    while (auto next = it.next()) {
      const auto e = NTFS_TRY(std::move(*next));
      std::optional<std::u16string> name;
      if (!e.last) name = NTFS_TRY(key_units(e.key));
      // Names equal under $UpCase may stand on either side of a bound (case
      // variants); only a name above it is out of place.
      if (vcn && bound && name && collation::collate(upcase, *name, *bound) > 0) {
        kept.push_back(index::build_entry(0, {}, e.child));
        return std::optional(BlockRewrite{*vcn, node_has_children(node), std::move(kept)});
      }
      kept.emplace_back(node.begin() + ptrdiff_t(e.offset), node.begin() + ptrdiff_t(e.offset + e.length));
      if (e.child) {
        if (!seen.insert(*e.child).second) return corrupt(kIndexBlockRevisited);
        const auto block = NTFS_TRY(v.read_index_block(index, *e.child));
        auto found = NTFS_TRY(this->node(block_node(block), *e.child, e.last ? bound : name, depth + 1));
        if (found) return found;
      }
      if (e.last) break;
    }
    return std::optional<BlockRewrite>();
  }
};

}  // namespace

Result<std::vector<PlacedEntry>> collect_subtree(Volume& v, const DirectoryIndex& index,
                                                 std::span<const uint8_t> node,
                                                 std::optional<uint64_t> vcn, unsigned depth) {
  std::vector<PlacedEntry> out;
  Collect collect{v, index, out};
  NTFS_TRY_STATUS(collect.node(node, vcn, depth));
  return out;
}

Result<std::optional<BlockRewrite>> rebuild_index(Volume& v, const DirectoryIndex& index,
                                                  std::span<const uint8_t> node,
                                                  std::optional<uint64_t> vcn,
                                                  const std::optional<std::u16string>& bound,
                                                  unsigned depth) {
  Rebuild rebuild{v, index, NTFS_TRY(v.upcase())};
  return rebuild.node(node, vcn, bound, depth);
}

namespace {

// The fix passes over one volume; each fix returns whether it changed
// anything.
class Repairer {
 public:
  explicit Repairer(Volume& v) : v_(v) {}

  Result<bool> stale_names(const RepairPlan& plan) {
    for (const auto& stale : plan.stale_names) {
      auto directory = NTFS_TRY(v_.read_record(stale.directory));
      NTFS_TRY_STATUS(v_.remove_name(directory, stale.name));
      NTFS_TRY_STATUS(v_.write_record(directory));
    }
    return true;
  }

  Result<bool> duplicates(const RepairPlan& plan) {
    bool changed = false;
    for (uint64_t d : plan.duplicate_directories) {
      changed |= NTFS_TRY(out_of_place_entries(d));
      changed |= NTFS_TRY(exact_duplicates(d));
    }
    return changed;
  }

  Result<bool> empty_leaf(const RepairPlan& plan) {
    const auto& first = plan.empty_leaf_blocks.front();
    auto directory = NTFS_TRY(v_.read_record(first.directory));
    NTFS_TRY_STATUS(v_.drop_empty_block(directory, first.vcn, 0, {}));
    NTFS_TRY_STATUS(v_.write_record(directory));
    return true;
  }

  Result<bool> missing_names(const RepairPlan& plan) {
    bool changed = false;
    for (const auto& missing : plan.missing_names) changed |= NTFS_TRY(put_back(missing));
    return changed;
  }

  Result<bool> orphans(const RepairPlan& plan) {
    for (uint64_t n : plan.orphan_extension_records) {
      auto r = NTFS_TRY(v_.read_record(n));
      r.mark_free();
      NTFS_TRY_STATUS(v_.write_record(r));
      NTFS_TRY_STATUS(v_.set_record_bit(n, false));
    }
    return true;
  }

  Result<bool> free_records(const RepairPlan& plan) {
    for (uint64_t n : plan.free_records_marked_used) NTFS_TRY_STATUS(v_.set_record_bit(n, false));
    return true;
  }

  Result<bool> leaked(const RepairPlan& plan) {
    NTFS_TRY_STATUS(v_.with_allocator([&](allocator::Allocator& a, const RunList&) -> Status {
      for (const auto& [first, length] : plan.leaked_runs) NTFS_TRY_STATUS(a.release(first, length));
      return v_.flush_bitmap(plan.leaked_runs);
    }));
    return true;
  }

 private:
  // Blocks holding entries above their bound lose them (the next check finds
  // them missing and the missing-names fix puts them back).
  Result<bool> out_of_place_entries(uint64_t d) {
    for (unsigned rewrites = 0;; ++rewrites) {
      const auto directory = NTFS_TRY(v_.read_record(d));
      const auto index = NTFS_TRY(v_.index_root(directory));
      auto rewrite = NTFS_TRY(rebuild_index(v_, index, index.node, std::nullopt, std::nullopt, 0));
      if (!rewrite) return rewrites > 0;
      if (rewrites + 1 >= kMaxBlockRewrites) return corrupt(kKeepsStaleEntries);
      if (!index.allocation || !index.allocation->non_resident())
        return corrupt(kIndexWithoutAllocation);
      auto block = NTFS_TRY(index::build_block(index.block_size, rewrite->vcn, rewrite->entries,
                                               rewrite->has_children ? index::kNodeHasChildren : 0));
      NTFS_TRY_STATUS(v_.write_index_block(index, rewrite->vcn, std::move(block)));
      if (!rewrite->has_children && rewrite->entries.size() == 1) {
        auto again = NTFS_TRY(v_.read_record(d));
        NTFS_TRY_STATUS(v_.drop_empty_block(again, rewrite->vcn, 0, {}));
        NTFS_TRY_STATUS(v_.write_record(again));
      }
    }
  }

  // Of two equal entries in a leaf, the one a search by name does not reach
  // goes.
  Result<bool> exact_duplicates(uint64_t d) {
    for (unsigned removals = 0;; ++removals) {
      auto directory = NTFS_TRY(v_.read_record(d));
      const auto index = NTFS_TRY(v_.index_root(directory));
      const auto entries = NTFS_TRY(collect_subtree(v_, index, index.node, std::nullopt, 0));
      std::map<std::pair<uint64_t, std::u16string>, unsigned> counts;
      for (const auto& e : entries) ++counts[{e.reference, e.name}];
      std::optional<PlacedEntry> victim;
      for (const auto& e : entries) {
        if (!e.leaf || counts[{e.reference, e.name}] < 2) continue;
        const auto found = NTFS_TRY(v_.lookup_name(directory, e.name));
        if (!found) return corrupt(kEntryNotReachable);
        if (found->in_block == e.in_block && found->block_vcn == e.vcn &&
            found->entry_offset == e.offset)
          continue;
        victim = e;
        break;
      }
      if (!victim) return removals > 0;
      if (removals + 1 >= kMaxDuplicateRemovals) return corrupt(kKeepsDuplicateEntries);
      NTFS_TRY_STATUS(v_.remove_entry(directory, victim->in_block, victim->vcn, victim->offset,
                                      victim->length, victim->name));
      NTFS_TRY_STATUS(v_.write_record(directory));
    }
  }

  // Puts one name back into its parent's index, from the $FILE_NAME the
  // record bears (in whichever record of the file it sits).
  Result<bool> put_back(const MissingName& missing) {
    auto file = NTFS_TRY(v_.read_record(missing.record));
    auto parent = v_.read_record(missing.parent);
    if (!parent || !parent->is_in_use() || parent->base_reference() != 0 || !parent->is_directory())
      return false;
    auto view = NTFS_TRY(v_.view(file));
    std::optional<std::vector<uint8_t>> value;
    std::optional<filename::FileName> parsed;
    for (const auto& a : NTFS_TRY(view.find_all(attribute::kTypeFileName, u""))) {
      if (a.is_non_resident) return corrupt(attribute::kExpectedResident);
      const auto bytes = NTFS_TRY(a.resident_value());
      auto name = NTFS_TRY(filename::FileName::parse(bytes));
      if (name.parent != missing.parent || name.name != missing.name) continue;
      if (bytes.size() < filename::kNameOffset + 2 * name.name.size())
        return corrupt(bytes::kFieldOutOfBounds);
      value.emplace(bytes.begin(), bytes.end());
      parsed = std::move(name);
      break;
    }
    if (!value || parsed->parent_sequence != parent->sequence()) return false;
    if (NTFS_TRY(v_.lookup_name(*parent, missing.name))) return false;
    const auto entry = index::build_entry(file.reference(), *value, std::nullopt);
    const auto plan = NTFS_TRY(v_.insert_name(*parent, missing.name, entry));
    NTFS_TRY_STATUS(v_.apply_insert_plan(*parent, plan));
    NTFS_TRY_STATUS(v_.update_parent_entries(file));
    return true;
  }

  Volume& v_;
};

// Applies the first fix whose list is not empty; b and d let the next kind
// run when they changed nothing. False when no list is left to work on.
Result<bool> fix_pass(Repairer& r, const RepairPlan& plan) {
  if (!plan.stale_names.empty()) return NTFS_TRY(r.stale_names(plan));
  if (!plan.duplicate_directories.empty() && NTFS_TRY(r.duplicates(plan))) return true;
  if (!plan.empty_leaf_blocks.empty()) return NTFS_TRY(r.empty_leaf(plan));
  if (!plan.missing_names.empty() && NTFS_TRY(r.missing_names(plan))) return true;
  if (!plan.orphan_extension_records.empty()) return NTFS_TRY(r.orphans(plan));
  if (!plan.free_records_marked_used.empty()) return NTFS_TRY(r.free_records(plan));
  if (!plan.leaked_runs.empty()) return NTFS_TRY(r.leaked(plan));
  // Lists that only held what no fix could change: the loop ends.
  return false;
}

}  // namespace

}  // namespace ntfs_core::volume::check

namespace ntfs_core::volume {

Result<check::CheckReport> Volume::repair() {
  NTFS_TRY_STATUS(check_writable(true));
  const auto info = NTFS_TRY(volume_information());
  std::optional<JournalFile> found_journal;
  if (info.flags & kVolumeDirty) {
    found_journal = find_journal_file();
    if (found_journal) {
      const auto replayed = journal::replay(device_, found_journal->extents, boot_.serial,
                                            cluster_count() * cluster_size());
      if (!replayed) return fail(Error::from_write_errno(replayed.error()));
      if (*replayed) NTFS_TRY_STATUS(reload_mft());
    }
  }
  auto [report, plan] = NTFS_TRY(check());
  if (!report.problems.empty()) return fail(Error::not_safe_to_write(check::kNeedsChkdsk));

  // Writes are enabled for the fixes only; the caller's setting comes back
  // on every way out. Without a journal each fix's writes reach the medium
  // in order, so that a power cut leaves a volume the next repair can fix.
  struct Restore {
    bool& flag;
    bool before;
    ~Restore() { flag = before; }
  } restore_writes{writing.writes_enabled, writing.writes_enabled},
      restore_through{writing.write_through, writing.write_through};
  writing.writes_enabled = true;
  {
    std::shared_lock lock(writing.journal_lock);
    if (!writing.journal) writing.write_through = true;
  }

  check::Repairer repairer(*this);
  for (unsigned pass = 0;; ++pass) {
    if (pass > 0) std::tie(report, plan) = NTFS_TRY(check());
    if (!report.problems.empty() || report.is_clean()) break;
    if (pass == check::kMaxFixPasses) break;
    NTFS_TRY_STATUS(begin_modification());
    if (!NTFS_TRY(check::fix_pass(repairer, plan))) break;
  }
  if (!report.is_clean()) return fail(Error::not_safe_to_write(check::kLeftProblems));

  // The fixes reach their home places before the volume is marked clean, and
  // the mirror is copied from what is committed.
  NTFS_TRY_STATUS(commit());
  NTFS_TRY_STATUS(restore_mirror());
  {
    std::shared_lock lock(writing.journal_lock);
    if (const auto& j = writing.journal)
      if (auto erased = journal::erase(device_, j->extents()); !erased)
        return fail(Error::from_write_errno(erased.error()));
  }
  NTFS_TRY_STATUS(end_session());
  // The check found the volume sound: a failed change left nothing to repair.
  writing.needs_repair = false;
  std::vector<journal::Extent> session_extents;
  {
    std::shared_lock lock(writing.journal_lock);
    if (const auto& j = writing.journal) session_extents = j->extents();
  }
  if (session_extents.empty() && found_journal) session_extents = found_journal->extents;
  if (!session_extents.empty()) {
    if (auto closed = journal::write_session(device_, session_extents, boot_.serial, false); !closed)
      return fail(Error::from_write_errno(closed.error()));
    if (int32_t rc = device_.flush(); rc != 0) return fail(Error::from_write_errno(rc));
  }
  return report;
}

}  // namespace ntfs_core::volume
