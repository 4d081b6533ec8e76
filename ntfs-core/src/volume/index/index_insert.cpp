// Directory index insertion: the descent to the leaf, splits upward, the
// root's push-down into a block, growth of the index allocation and its
// bitmap, and the write of the plan.
#include "volume/index/index_insert.h"

#include <algorithm>
#include <array>
#include <numeric>

#include "base/bytes.h"
#include "format/collation.h"
#include "format/index_block.h"
#include "format/index_entry.h"
#include "format/index_node.h"
#include "format/index_root.h"
#include "format/update_sequence.h"
#include "volume/core/volume.h"

namespace ntfs_core::volume {

using attribute::Attribute;
using bytes::checked_add;
using bytes::checked_mul;
using record::FileRecord;
using record::is_record_full;

namespace {

constexpr uint32_t kSmallBlockUnit = 512;

uint64_t total_length(const std::vector<std::vector<uint8_t>>& entries) {
  return std::accumulate(entries.begin(), entries.end(), uint64_t(0),
                         [](uint64_t sum, const auto& e) { return sum + e.size(); });
}

// Bits count from the lowest of each byte: block 10 is bit 2 of byte 1. The caller must keep n
// below eight times the size of `bits`.
bool bit_set(std::span<const uint8_t> bits, uint64_t n) { return (bits[n / 8] >> (n % 8)) & 1; }

// The cluster just past a run list's last run when that run is mapped.
std::optional<uint64_t> cluster_after(std::span<const runlist::Run> runs) {
  // The result is only a hint that lets the allocator continue the stream on the device. No runs,
  // or a hole at the end, give no hint.
  if (runs.empty() || !runs.back().lcn || *runs.back().lcn < 0) return std::nullopt;
  return checked_add(uint64_t(*runs.back().lcn), runs.back().length);
}

uint64_t run_clusters(std::span<const runlist::Run> runs) {
  uint64_t n = 0;
  for (const auto& r : runs) n += r.length;
  return n;
}

// An entry handed in for insertion must be one whole ordinary entry.
Status check_entry(std::span<const uint8_t> entry) {
  // The size test comes first because the loads after it read the header. An entry flagged as last
  // is refused, since every walk of the node would stop there and lose the entries behind it.
  if (entry.size() < index::kEntryHeaderSize || entry.size() % 8 != 0 ||
      bytes::load_u16(entry.data() + index::kEntryLengthOffset) != entry.size() ||
      (bytes::load_u16(entry.data() + index::kEntryFlagsOffset) & index::kEntryLast))
    return corrupt(index::kIndexEntry);
  return {};
}

// The root value: the 16-byte header, a node header whose allocated length
// equals its index length, then the entries.
std::vector<uint8_t> root_value(std::span<const uint8_t> root_header, const IndexPathStep& root) {
  // The entries must include their end entry. With 120 bytes of entries the index length is 136
  // and the whole value 152 bytes.
  const uint64_t total = total_length(root.entries);
  std::vector<uint8_t> value(index::kRootNodeOffset + index::kNodeHeaderSize, 0);
  std::copy_n(root_header.begin(), index::kRootNodeOffset, value.begin());
  uint8_t* node = value.data() + index::kRootNodeOffset;
  bytes::store_u32(node + index::kNodeFirstEntryOffset, uint32_t(index::kNodeHeaderSize));
  bytes::store_u32(node + index::kNodeIndexLengthOffset, uint32_t(index::kNodeHeaderSize + total));
  bytes::store_u32(node + index::kNodeAllocatedOffset, uint32_t(index::kNodeHeaderSize + total));
  bytes::store_u32(node + index::kNodeFlagsOffset, root.has_children);
  for (const auto& e : root.entries) value.insert(value.end(), e.begin(), e.end());
  return value;
}

// The plan that writes what an index change made in `state` and the blocks.
IndexPlan plan_of(IndexAllocationState state, std::vector<BlockImage> fresh,
                  std::vector<BlockImage> rewritten, uint32_t cluster_size, DataLayout records) {
  IndexPlan plan;
  plan.records = std::move(records);
  plan.new_blocks = std::move(fresh);
  // Growth leaves its surplus blocks with clear bitmap bits, so a later grow_index call for the
  // same change can hand one out. Such a block is in `new_blocks` by now and must not be listed
  // for zeroing too.
  for (uint64_t vcn : state.spare_blocks) {
    const bool taken = std::any_of(plan.new_blocks.begin(), plan.new_blocks.end(),
                                   [&](const BlockImage& b) { return b.vcn == vcn; });
    if (!taken) plan.spare_blocks.push_back(vcn);
  }
  // Values are read from the finished bitmap, so repeated entries for one byte are identical and
  // unique() drops them after the sort. Changed bytes 3, 3, 0 become one write for byte 0 and one
  // for byte 3.
  for (uint64_t b : state.changed_bitmap_bytes) plan.bitmap_writes.emplace_back(b, state.bitmap[b]);
  std::sort(plan.bitmap_writes.begin(), plan.bitmap_writes.end());
  plan.bitmap_writes.erase(std::unique(plan.bitmap_writes.begin(), plan.bitmap_writes.end()),
                           plan.bitmap_writes.end());
  plan.changed_blocks = std::move(rewritten);
  plan.allocated_extents = std::move(state.allocated_extents);
  plan.bitmap_runs = std::move(state.bitmap_runs);
  plan.allocation_runs = std::move(state.allocation_runs);
  plan.block_size = state.block_size;
  plan.block_unit = index_block_unit(state.block_size, cluster_size);
  return plan;
}

// The 16 bytes of the root value in front of its node.
Result<std::vector<uint8_t>> index_root_header(Volume& v, const FileRecord& directory) {
  // The root may lie in an extension record, so the search covers all of the directory's records.
  const auto file = NTFS_TRY(v.file_records(directory));
  const auto root = NTFS_TRY(index_root_of(file));
  const auto value = NTFS_TRY(root.attribute.resident_value());
  if (value.size() < index::kRootNodeOffset) return corrupt(index::kIndexRoot);
  return std::vector<uint8_t>(value.begin(), value.begin() + index::kRootNodeOffset);
}

}  // namespace

// The room from the first entry to the end of the block. The end entry takes part of it, so this
// is compared with totals that include the end entry.
uint32_t index_block_capacity(uint32_t block_size) {
  return block_size - uint32_t(index::first_entry_position(block_size));
}

// Needs at least four entries, the end entry included; callers check this. The result lies between
// 1 and size - 3, so both halves keep an ordinary entry. For sizes 100, 100, 100, 100, 16 half is
// 208: the sum at index 1 is 200, so the loop ends and index 2 is returned, leaving two entries
// below and one above.
size_t split_median(const std::vector<std::vector<uint8_t>>& entries) {
  const uint64_t half = total_length(entries) / 2;
  const size_t last = entries.size() - 3;
  uint64_t sum = entries[0].size();
  for (size_t w = 1; w < last; ++w) {
    sum += entries[w].size();
    if (sum >= half) return w;
  }
  return last;
}

std::vector<uint8_t> end_entry(std::optional<uint64_t> child) {
  return index::build_entry(0, {}, child);
}

// The unit in which index VCNs count: the cluster while a block fills at least one, else 512
// bytes. A 4 KiB block spans one unit with 4 KiB clusters and eight with 64 KiB clusters.
uint32_t index_block_unit(uint32_t block_size, uint32_t cluster_size) {
  return cluster_size <= block_size ? cluster_size : kSmallBlockUnit;
}

uint64_t growth_blocks(uint64_t allocation_size, uint32_t block_size, uint32_t cluster_size) {
  // An allocation doubles until the growth limit caps the step; one smaller than a block grows by
  // one.
  const uint64_t blocks = allocation_size / block_size;
  uint64_t m = allocation_size < block_size ? 1 : std::min(blocks, kIndexGrowthLimit);
  // Clusters larger than blocks: whole clusters, each holding several blocks.
  if (cluster_size > block_size) {
    // Rounded up so that no cluster is claimed in part. With 4 KiB blocks and 64 KiB clusters, 16
    // blocks share a cluster, so a first growth of 1 becomes 16.
    const uint64_t per_cluster = cluster_size / block_size;
    m = (m + per_cluster - 1) / per_cluster * per_cluster;
  }
  return m;
}

// Searches this one record, for callers that already know which record holds the root.
// index_root_of covers a directory spread over several records.
Result<Attribute> find_index_root(const FileRecord& directory) {
  auto root = NTFS_TRY(directory.find(attribute::kTypeIndexRoot, kIndexName));
  if (!root) return corrupt(kDirectoryHasNoIndexRoot);
  if (root->is_non_resident) return corrupt(attribute::kExpectedResident);
  // The value is read just for its checks, so a root with a damaged value fails here and not at a
  // later use.
  NTFS_TRY(root->resident_value());
  return std::move(*root);
}

Result<FoundAttribute> index_root_of(const FileRecords& directory) {
  auto root = NTFS_TRY(directory.find(attribute::kTypeIndexRoot, kIndexNameUnits));
  if (!root) return corrupt(kDirectoryHasNoIndexRoot);
  if (root->attribute.is_non_resident) return corrupt(attribute::kExpectedResident);
  NTFS_TRY(root->attribute.resident_value());
  return std::move(*root);
}

Result<std::span<const uint8_t>> index_key_name(std::span<const uint8_t> key) {
  // The length byte must be readable before it is used. It counts UTF-16 units, so 5 means 10
  // bytes. The result is a view into `key` and stays raw bytes, as entries give no promise of
  // alignment for char16_t.
  if (key.size() <= filename::kNameLengthOffset) return corrupt(bytes::kFieldOutOfBounds);
  const size_t length = 2 * size_t(key[filename::kNameLengthOffset]);
  if (!bytes::fits(key.size(), filename::kNameOffset, length)) return corrupt(bytes::kFieldOutOfBounds);
  return key.subspan(filename::kNameOffset, length);
}

std::u16string name_units(std::span<const uint8_t> name_bytes) {
  std::u16string units(name_bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) units[i] = char16_t(bytes::load_u16(&name_bytes[2 * i]));
  return units;
}

// The entries must already include their end entry. The image gets its update sequence here, so it
// is ready to be written and must not be edited afterwards.
Result<BlockImage> build_split_block(uint32_t block_size, uint64_t vcn,
                                     std::span<const std::vector<uint8_t>> entries,
                                     uint8_t node_flags) {
  auto image = NTFS_TRY(index::build_block(block_size, vcn, entries, node_flags));
  NTFS_TRY_STATUS(record::protect_with(image, 1));
  return BlockImage{vcn, std::move(image)};
}

Status require_writes(const Volume& v) {
  if (!v.writing.writes_enabled) return fail(Error::not_safe_to_write(kWritesNotEnabled));
  return {};
}

Status fill_entries(IndexPathStep& step) {
  // A step without a held node already has its entries, perhaps edited, and must not be read again
  // over those edits.
  if (!step.unfilled) return {};
  const auto node = std::span<const uint8_t>(*step.unfilled).subspan(step.node_offset);
  auto it = NTFS_TRY(index::entries(node));
  std::vector<std::vector<uint8_t>> entries;
  while (auto next = it.next()) {
    const auto e = NTFS_TRY(std::move(*next));
    entries.emplace_back(node.begin() + ptrdiff_t(e.offset), node.begin() + ptrdiff_t(e.offset + e.length));
    if (e.last) break;
  }
  // The held node is let go only after every entry was copied; `node` points into it until then. A
  // damaged entry returns earlier and leaves the step unfilled.
  step.entries = std::move(entries);
  step.unfilled.reset();
  return {};
}

namespace {

// The entries of `step` with `entry` before entry `position`, as pieces that
// lie packed one after another; none when there is no such entry.
struct Packed {
  // The spans view `owned`, the held node or the caller's entry, so the step and the entry must
  // outlive this object. Moving it is fine, because a moved vector keeps its buffer.
  std::array<std::span<const uint8_t>, 3> pieces{};
  size_t size = 0;
  std::vector<uint8_t> owned;  // the pieces of a filled step
};

Result<std::optional<Packed>> packed_with(const IndexPathStep& step, size_t position,
                                          std::span<const uint8_t> entry) {
  Packed out;
  if (!step.unfilled) {
    // The position names an entry to insert in front of, at the latest the end entry. One past the
    // last would put the new entry behind the end entry.
    if (position >= step.entries.size()) return std::nullopt;
    out.owned.reserve(total_length(step.entries) + entry.size());
    for (size_t i = 0; i < step.entries.size(); ++i) {
      if (i == position) out.owned.insert(out.owned.end(), entry.begin(), entry.end());
      out.owned.insert(out.owned.end(), step.entries[i].begin(), step.entries[i].end());
    }
    out.pieces[0] = out.owned;
    out.size = out.owned.size();
    return std::optional(std::move(out));
  }
  // The entries of a held node lie packed from the first one's offset on.
  const auto node = std::span<const uint8_t>(*step.unfilled).subspan(step.node_offset);
  std::optional<size_t> start, split, end;
  // The usual case: the descent stored the offsets of the position it chose, so the node needs no
  // second walk. Any other position is looked up by counting entries.
  if (position == step.seen_position) {
    // The descent walked this node whole and checked every entry.
    start = step.first_offset, split = step.position_offset, end = step.end_offset;
  } else {
    auto it = NTFS_TRY(index::entries(node));
    for (size_t count = 0; auto next = it.next(); ++count) {
      const auto e = NTFS_TRY(std::move(*next));
      if (!start) start = e.offset;
      if (count == position) split = e.offset;
      if (e.last) {
        end = e.offset + e.length;
        break;
      }
    }
  }
  // An unset `split` means the node has no such entry. `start` is read only after that test, since
  // the walk sets it no later than `split`.
  if (!split || !end || *start > *split || *split > *end || *end > node.size()) return std::nullopt;
  // For entries from 40 to 248 and a split at 136, a 96-byte entry gives pieces of 96, 96 and 112
  // bytes and a size of 304.
  out.pieces = {node.subspan(*start, *split - *start), entry, node.subspan(*split, *end - *split)};
  out.size = *end - *start + entry.size();
  return std::optional(std::move(out));
}

}  // namespace

// Walks from the root to the leaf where `name` belongs and records each node passed. A key that
// collates equal is an Exists error, or the end of the walk when `stop_at_equal` is set. Unless
// `filled` is set the steps merely hold their nodes, and fill_entries copies the entries of those
// that change.
Result<IndexPath> Volume::index_path(const DirectoryIndex& index, std::u16string_view name,
                                     bool stop_at_equal, bool filled) {
  const auto upcase = NTFS_TRY(this->upcase());
  IndexPath out;
  IndexPathStep step;
  // The current node's bytes: the root's copied once, a block's shared.
  Block block = std::make_shared<const std::vector<uint8_t>>(index.node);
  std::span<const uint8_t> node = *block;
  for (unsigned depth = 1;; ++depth) {
    auto it = NTFS_TRY(index::entries(node));
    std::optional<size_t> at, first;
    std::optional<uint64_t> child;
    bool ended = false, equal = false;
    // Every entry is checked, the end entry last, as a copy of them would be.
    for (size_t count = 0; auto next = it.next(); ++count) {
      if (!*next) return fail(next->error());
      const index::Entry& e = **next;
      if (!first) first = e.offset;
      if (e.last) {
        // The end entry is taken when no key sorted at or after the name. Its child holds the keys
        // above all others in this node.
        if (!at) at = count, child = e.child, step.position_offset = e.offset;
        step.end_offset = e.offset + e.length;
        ended = true;
        break;
      }
      // The position is settled, but the walk goes on to check the remaining entries and find
      // where they end; packed_with relies on both.
      if (at) continue;
      const auto order = collation::collate_bytes(upcase, name, NTFS_TRY(index_key_name(e.key)));
      if (order == 0 && !stop_at_equal) return fail(Error::exists());
      if (order <= 0) at = count, child = e.child, equal = order == 0, step.position_offset = e.offset;
    }
    if (!ended) return corrupt(index::kIndexNodeNoEndEntry);
    step.first_offset = *first;
    step.seen_position = *at;
    // entries() checked a header of 16 bytes and more in front of the entries.
    step.has_children = node[index::kNodeFlagsOffset] & index::kNodeHasChildren;
    // The step takes over the shared buffer. `node` still points into it, so it stays valid here.
    step.unfilled = std::move(block);
    step.node_offset = step.in_block ? index::kBlockNodeOffset : 0;
    out.steps.push_back(std::move(step));
    // Without a child this is the leaf, and `position` is the place for the name in it.
    if (!child || equal) {
      out.position = *at;
      if (filled)
        for (auto& held : out.steps) NTFS_TRY_STATUS(fill_entries(held));
      return out;
    }
    // A path never has more than kIndexMaxDepth steps, which also ends a loop of child pointers.
    if (depth >= kIndexMaxDepth) return corrupt(kIndexTooDeep);
    block = NTFS_TRY(read_index_block(index, *child));
    node = std::span<const uint8_t>(*block).subspan(index::kBlockNodeOffset);
    // The step for the child remembers which entry of its parent led to it. split_node needs that
    // position to put a separator in the parent.
    step = IndexPathStep{true, *child, {}, *at, 0, {}, 0, 0, 0, 0, 0};
  }
}

Result<IndexAllocationState> Volume::index_allocation_state(const FileRecord& directory,
                                                            const DirectoryIndex& index) {
  IndexAllocationState state;
  state.block_size = index.block_size;
  if (index.allocation) {
    const auto* nr = index.allocation->non_resident();
    if (!nr) return corrupt(kResidentIndexAllocation);
    state.allocation_runs = nr->runs;
    // The data size, not the allocated size, tells how many blocks exist; grow_index derives the
    // next block number from it.
    state.allocation_size = nr->data_size;
  }
  auto view = NTFS_TRY(this->view(directory));
  auto bitmaps = NTFS_TRY(view.find_all(attribute::kTypeBitmap, kIndexNameUnits, true));
  if (auto* bitmap = bitmaps.empty() ? nullptr : &bitmaps.front()) {
    if (!bitmap->is_non_resident) {
      const auto value = NTFS_TRY(bitmap->resident_value());
      state.bitmap.assign(value.begin(), value.end());
    } else {
      const auto stream = NTFS_TRY(non_resident_stream(*bitmap));
      state.bitmap = NTFS_TRY(read_whole(stream, kIndexBitmapCap, kIndexBitmapSize));
      const auto* nr = stream.non_resident();
      state.bitmap_runs = nr->runs;
      state.bitmap_allocated = nr->allocated_size;
      // An initialized size past the end of the bitmap is cut to its length, so that grow_index
      // can use it as an index into the bytes.
      state.bitmap_initialized = std::min<uint64_t>(nr->initialized_size, state.bitmap.size());
      state.bitmap_in_record = false;
    }
  }
  return state;
}

Result<IndexPlan> Volume::plan_index_change(FileRecord& directory, const DirectoryIndex& index,
                                            IndexPath path, std::span<const uint8_t> entry) {
  // An entry that its block takes without a split changes that block alone:
  // the root, the allocation and its bitmap stay as they are, so the record
  // is left alone too.
  std::optional<Packed> packed;
  // A path of one step ends in the root, which lives in a record and not in a block, so it takes
  // the general way below.
  if (path.steps.size() > 1 && path.steps.back().in_block)
    packed = NTFS_TRY(packed_with(path.steps.back(), path.position, entry));
  if (packed && packed->size <= index_block_capacity(index.block_size)) {
    if (!index.allocation) return corrupt(kIndexWithoutAllocation);
    const auto* nr = index.allocation->non_resident();
    if (!nr) return corrupt(kResidentIndexAllocation);
    const auto& leaf = path.steps.back();
    auto image = NTFS_TRY(index::build_block_pieces(index.block_size, leaf.vcn, packed->pieces, leaf.has_children));
    // The short way hands back a plan with one changed block. No cluster is claimed, no bitmap
    // byte changes and `directory` is left alone.
    NTFS_TRY_STATUS(record::protect_with(image, 1));
    IndexPlan plan;
    plan.changed_blocks.push_back(BlockImage{leaf.vcn, std::move(image)});
    plan.allocation_runs = nr->runs;
    plan.block_size = index.block_size;
    plan.block_unit = index_block_unit(index.block_size, cluster_size());
    return plan;
  }
  auto state = NTFS_TRY(index_allocation_state(directory, index));
  const std::vector<uint8_t> root_header = NTFS_TRY(index_root_header(*this, directory));

  // The split works on a copy, so a failure at any stage leaves the caller's record as it was.
  // `state` is moved into the plan only after the split has finished with it.
  FileRecord changed = directory;
  DataLayout records;
  auto [fresh, rewritten] =
      NTFS_TRY(split_node(changed, path.steps, path.position, entry, root_header, state, records));
  auto plan = plan_of(std::move(state), std::move(fresh), std::move(rewritten), cluster_size(),
                      std::move(records));
  directory = std::move(changed);
  return plan;
}

// Moves the root's entries into a block of their own to make the record smaller. False means that
// this was not possible and that the caller's record is unchanged.
Result<bool> Volume::push_index_root_down(FileRecord& directory) {
  NTFS_TRY_STATUS(require_writes(*this));
  const auto index = NTFS_TRY(index_root(directory));
  // The leftmost descent: its first step holds every entry of the root, and
  // its length is the depth of the (balanced) tree.
  auto path = NTFS_TRY(index_path(index, u"", true));
  auto& root = path.steps.front();
  // A root with just its end entry has nothing to move, a tree at the depth limit cannot take
  // another level, and entries beyond one block would need the two-way split, which is not done
  // here.
  if (root.entries.size() < 2 || path.steps.size() >= kIndexMaxDepth ||
      total_length(root.entries) > index_block_capacity(index.block_size))
    return false;
  const std::vector<uint8_t> root_header = NTFS_TRY(index_root_header(*this, directory));
  NTFS_TRY_STATUS(begin_modification());
  auto sp = NTFS_TRY(savepoint());
  auto state = NTFS_TRY(index_allocation_state(directory, index));
  std::vector<BlockImage> fresh = NTFS_TRY(push_root_into_block(root, state));
  FileRecord changed = directory;
  // Only a full record is answered by another attempt or by false; every other error is passed on.
  auto full = [](const Result<DataLayout>& r) { return !r && r.error().is(ErrorKind::Unsupported, record::kRecordFull); };
  auto stored = store_index(changed, root_header, root, state, false);
  if (full(stored) && state.bitmap_in_record && state.bitmap.size() > kIndexBitmapKeptInRecord) {
    NTFS_TRY_STATUS(move_index_bitmap_out(state));
    changed = directory;
    stored = store_index(changed, root_header, root, state, false);
  }
  if (full(stored)) return false;  // the claims go with the savepoint
  auto records = NTFS_TRY(std::move(stored));
  // The copy is what gets written. The caller's record takes it over only after the whole plan
  // succeeded, and the claims are kept last.
  NTFS_TRY_STATUS(apply_insert_plan(
      changed, plan_of(std::move(state), std::move(fresh), {}, cluster_size(), std::move(records))));
  directory = std::move(changed);
  sp.keep();
  return true;
}

// Empties the root into one new block, or into two when one is too small, and leaves it with
// pointers to them. It changes `root` and `state` in memory and returns the block images; storing
// the root is up to the caller.
Result<std::vector<BlockImage>> Volume::push_root_into_block(IndexPathStep& root, IndexAllocationState& state) {
  std::vector<BlockImage> blocks;
  if (total_length(root.entries) <= index_block_capacity(state.block_size)) {
    const uint64_t vcn = NTFS_TRY(grow_index(state));
    // The block inherits the root's children flag, so it must be built before the root's own flag
    // is set below. A root that was a leaf gives a leaf block.
    blocks.push_back(NTFS_TRY(build_split_block(state.block_size, vcn, root.entries, root.has_children)));
    root.entries = {end_entry(vcn)};
    root.has_children = index::kNodeHasChildren;
    return blocks;
  }
  // A root in a large record (4 KiB) may hold more than one block takes:
  // it splits into two blocks around its median, which stays in the root.
  if (root.entries.size() < 4) return corrupt(kIndexRootLargerThanBlock);
  const size_t w = split_median(root.entries);
  const auto& median = root.entries[w];
  if (median.size() < index::kEntryFlagsOffset + 2) return corrupt(bytes::kFieldOutOfBounds);
  std::vector<std::vector<uint8_t>> lower(root.entries.begin(), root.entries.begin() + ptrdiff_t(w));
  // The median's old child holds the keys between the last lower entry and the median, so it
  // becomes the child of the lower block's end entry.
  lower.push_back(end_entry(NTFS_TRY(index::child_of(median))));
  const std::vector<std::vector<uint8_t>> upper(root.entries.begin() + ptrdiff_t(w) + 1, root.entries.end());
  // Both halves are measured before grow_index claims anything for them.
  if (total_length(lower) > index_block_capacity(state.block_size) ||
      total_length(upper) > index_block_capacity(state.block_size))
    return corrupt(kIndexRootLargerThanBlock);
  const uint64_t low = NTFS_TRY(grow_index(state));
  const uint64_t high = NTFS_TRY(grow_index(state));
  blocks.push_back(NTFS_TRY(build_split_block(state.block_size, low, lower, root.has_children)));
  blocks.push_back(NTFS_TRY(build_split_block(state.block_size, high, upper, root.has_children)));
  // Entries a, b, M, c, end with M as median become M pointing to the block with a and b, then an
  // end entry pointing to the block with c. `median` refers into the old entries, so it is copied
  // by with_child before the assignment replaces them.
  root.entries = {NTFS_TRY(index::with_child(median, low)), end_entry(high)};
  root.has_children = index::kNodeHasChildren;
  return blocks;
}

// Plans the insertion and updates `directory` in memory. The new and changed blocks reach the
// volume when the plan is passed to apply_insert_plan together with that record.
Result<IndexPlan> Volume::insert_name(FileRecord& directory, std::u16string_view name,
                                      std::span<const uint8_t> entry) {
  NTFS_TRY_STATUS(require_writes(*this));
  NTFS_TRY_STATUS(check_entry(entry));
  auto [index, path] = NTFS_TRY(insertion_path(directory, name));
  return insert_along(directory, index, std::move(path), entry);
}

Result<std::pair<DirectoryIndex, IndexPath>> Volume::insertion_path(const FileRecord& directory,
                                                                    std::u16string_view name) {
  auto index = NTFS_TRY(index_root(directory));
  // The steps stay unfilled, so an insertion that fits its leaf copies no entries of the nodes
  // above. A name that collates equal to an existing one fails here with Exists.
  auto path = NTFS_TRY(index_path(index, name, false, false));
  return std::pair(std::move(index), std::move(path));
}

// `index` and `path` must describe `directory` as it is now, because the positions and held nodes
// in the path are used without a new descent. A failed plan gives its claims back through the
// savepoint; a finished one keeps them for apply_insert_plan.
Result<IndexPlan> Volume::insert_along(FileRecord& directory, const DirectoryIndex& index,
                                       IndexPath path, std::span<const uint8_t> entry) {
  NTFS_TRY_STATUS(require_writes(*this));
  NTFS_TRY_STATUS(check_entry(entry));
  NTFS_TRY_STATUS(begin_modification());
  auto sp = NTFS_TRY(savepoint());
  auto plan = NTFS_TRY(plan_index_change(directory, index, std::move(path), entry));
  sp.keep();
  return plan;
}

// Inserts into the leaf and splits upward for as long as a block is too full, then stores the
// root. Returns the new blocks and the rewritten ones. A split keeps the lower half in the old
// block and puts the upper half in a new one.
Result<std::pair<std::vector<BlockImage>, std::vector<BlockImage>>> Volume::split_node(
    FileRecord& directory, std::vector<IndexPathStep>& path, size_t position,
    std::span<const uint8_t> entry, std::span<const uint8_t> root_header,
    IndexAllocationState& state, DataLayout& records) {
  // Only the nodes that change are copied into entries: the leaf, each
  // parent that takes a separator, and the root, which is stored again.
  if (path.empty() || path.front().in_block || root_header.size() < index::kRootNodeOffset)
    return corrupt(index::kIndexNodeHeader);
  NTFS_TRY_STATUS(fill_entries(path.back()));
  if (position >= path.back().entries.size()) return corrupt(index::kIndexNodeHeader);
  const uint32_t block_size = state.block_size;
  const uint64_t capacity = index_block_capacity(block_size);
  auto& leaf = path.back().entries;
  // The leaf may now hold more than a block takes. The loop below measures it and splits when
  // needed.
  leaf.insert(leaf.begin() + ptrdiff_t(position), std::vector<uint8_t>(entry.begin(), entry.end()));

  std::vector<BlockImage> fresh;
  std::vector<size_t> changed;  // steps, bottom up
  for (size_t current = path.size() - 1; path[current].in_block; --current) {
    auto& step = path[current];
    // A block that fits ends the climb: its own pointer in the parent stays right, so nothing
    // above it changes.
    if (total_length(step.entries) <= capacity) {
      changed.push_back(current);
      break;
    }
    if (step.entries.size() < 4) return corrupt(kIndexBlockTooSmallToSplit);
    const size_t w = split_median(step.entries);
    const auto& median = step.entries[w];
    if (median.size() < index::kEntryFlagsOffset + 2) return corrupt(bytes::kFieldOutOfBounds);
    std::vector<std::vector<uint8_t>> lower(step.entries.begin(), step.entries.begin() + ptrdiff_t(w));
    lower.push_back(end_entry(NTFS_TRY(index::child_of(median))));
    const std::vector<std::vector<uint8_t>> upper(step.entries.begin() + ptrdiff_t(w) + 1,
                                                  step.entries.end());
    // The lower half keeps its block number, so the separator points to the old VCN. It is built
    // now because `median` refers into the entries that are replaced a few lines below.
    auto separator = NTFS_TRY(index::with_child(median, step.vcn));

    const uint64_t vcn = NTFS_TRY(grow_index(state));
    fresh.push_back(NTFS_TRY(build_split_block(block_size, vcn, upper, step.has_children)));
    step.entries = std::move(lower);
    changed.push_back(current);

    NTFS_TRY_STATUS(fill_entries(path[current - 1]));
    auto& parent = path[current - 1].entries;  // path[0] is the root, never a block
    // Still valid, because nothing was inserted into the parent since the descent recorded it: a
    // parent is changed just by the split of the one child on this path.
    const size_t at = step.parent_position;
    if (at >= parent.size()) return corrupt(index::kIndexNodeHeader);
    if (parent[at].size() < index::kEntryFlagsOffset + 2) return corrupt(bytes::kFieldOutOfBounds);
    // The old pointer now leads to the upper half, and the separator goes in front of it. If block
    // 5 splits at M into 5 and 12, a parent with P to 5 and end to 9 becomes M to 5, P to 12, end
    // to 9. Inserting first would shift P away from `at`.
    parent[at] = NTFS_TRY(index::with_child(parent[at], vcn));
    parent.insert(parent.begin() + ptrdiff_t(at), std::move(separator));
  }

  // The root is stored on a copy, which replaces the record only once stored.
  auto& root = path.front();
  // The climb may have stopped below the root and left it unfilled, yet store_index writes the
  // root value from its entries in any case.
  NTFS_TRY_STATUS(fill_entries(root));
  auto store = [&](bool relocate) -> Status {
    FileRecord copy = directory;
    records = NTFS_TRY(store_index(copy, root_header, root, state, relocate));
    directory = std::move(copy);
    return {};
  };
  // The first attempt of several. While the record is full, each following step frees some room
  // and stores again; an error of another kind skips them all and is returned at the end.
  auto stored = store(false);
  if (is_record_full(stored) && root.entries.size() >= 2) {
    // Pushing the root down adds a level; a tree at the deepest level every
    // walk accepts would become unreadable.
    if (path.size() >= kIndexMaxDepth) return corrupt(kIndexTooDeep);
    // The root's entries move to new blocks, so the root shrinks to one or two pointers. The path
    // gains no step, as the blocks to rewrite below keep their numbers.
    for (auto& block : NTFS_TRY(push_root_into_block(root, state))) fresh.push_back(std::move(block));
    stored = store(false);
  }
  if (is_record_full(stored) && state.bitmap_in_record && state.bitmap.size() > kIndexBitmapKeptInRecord) {
    // A large directory's bitmap leaves the record, as other systems do.
    NTFS_TRY_STATUS(move_index_bitmap_out(state));
    stored = store(false);
  }
  // Named streams held in the record make way for the index: each moved
  // to clusters of its own, the one that frees the most first.
  while (is_record_full(stored) && NTFS_TRY(move_stream_out(directory))) stored = store(false);
  // Last, attributes move out to extension records.
  if (is_record_full(stored)) stored = store(true);
  NTFS_TRY_STATUS(stored);

  std::vector<BlockImage> rewritten;
  // Images are built last, when the entries no longer change, and from the top down, so a parent
  // comes before its child in the plan.
  for (auto it = changed.rbegin(); it != changed.rend(); ++it) {
    const auto& step = path[*it];
    rewritten.push_back(NTFS_TRY(build_split_block(block_size, step.vcn, step.entries, step.has_children)));
  }
  return std::pair(std::move(fresh), std::move(rewritten));
}

// Hands out one block: the first free one in the present allocation, else the first of a newly
// claimed stretch. Clusters and bitmap bits change only in `s` and the allocator; the plan made
// from `s` writes them.
Result<uint64_t> Volume::grow_index(IndexAllocationState& s) {
  const uint32_t block_size = s.block_size, cs = cluster_size();
  const uint64_t unit = index_block_unit(block_size, cs);
  const uint64_t blocks = s.allocation_size / block_size;

  // The bitmap is padded to whole bytes and more, so it may have bits for blocks that do not
  // exist. Those must not be handed out.
  const uint64_t known = std::min<uint64_t>(uint64_t(s.bitmap.size()) * 8, blocks);
  for (uint64_t n = 0; n < known; ++n) {
    // A full byte is passed in one step: 7 here and 1 from the loop. The test for eight remaining
    // bits keeps this to bytes that lie wholly inside the known range.
    if ((n & 7) == 0 && known - n >= 8 && s.bitmap[n / 8] == 0xFF) {
      n += 7;
      continue;
    }
    if (bit_set(s.bitmap, n)) continue;
    s.bitmap[n / 8] |= uint8_t(1u << (n % 8));
    // A bitmap held in the record is stored whole by store_index, so single bytes are noted only
    // for one with clusters of its own.
    if (!s.bitmap_in_record) s.changed_bitmap_bytes.push_back(n / 8);
    // The block number becomes a VCN: block 5 of 4 KiB is VCN 5 with 4 KiB clusters and VCN 40
    // with 64 KiB clusters, where a unit is 512 bytes.
    return n * block_size / unit;
  }

  // Growth: blocks of whole clusters, or whole clusters of several blocks.
  const uint64_t smallest = cs > block_size ? cs / block_size : 1;
  // Two 4 KiB blocks need 8 clusters of 1 KiB; 16 of them need one cluster of 64 KiB.
  // growth_blocks and `smallest` both give multiples of the blocks in a cluster, so the division
  // leaves no rest.
  auto clusters_for = [&](uint64_t m) { return cs > block_size ? m / smallest : m * (block_size / cs); };
  const auto zone = mft_zone();
  uint64_t m = growth_blocks(s.allocation_size, block_size, cs);
  auto claim = [&](uint64_t count, std::optional<uint64_t> after) {
    return with_allocator([&](allocator::Allocator& a, const RunList&) {
      return a.allocate(count, after, zone.first, zone.second);
    });
  };
  auto claimed = claim(clusters_for(m), cluster_after(s.allocation_runs));
  // Doubling is a wish, not a need. When the volume lacks the room, the least amount that gives
  // one block is tried before the insertion fails.
  if (!claimed && claimed.error().kind() == ErrorKind::NoSpace && m > smallest) {
    m = smallest;
    claimed = claim(clusters_for(m), cluster_after(s.allocation_runs));
  }
  if (!claimed) return fail(claimed.error());
  s.allocation_runs = to_runs(s.allocation_runs, *claimed);
  s.allocated_extents.insert(s.allocated_extents.end(), claimed->begin(), claimed->end());
  s.allocation_size += m * block_size;

  // `blocks` still counts the blocks from before the growth. With 64 old and 64 new ones 16 bytes
  // are needed, and an 8-byte bitmap grows by one step of 8.
  const uint64_t needed = (blocks + m + 7) / 8;
  // A bitmap past its cap would not be read back; a damaged allocation size
  // must not make it huge.
  if (needed > kIndexBitmapCap) return corrupt(kIndexBitmapSize);
  const uint64_t old_length = s.bitmap.size();
  while (s.bitmap.size() < needed) s.bitmap.resize(s.bitmap.size() + 8, 0);
  if (!s.bitmap_in_record && s.bitmap.size() > old_length) {
    // A non-resident bitmap grows within its clusters, and by one more
    // cluster when they are used up.
    if (s.bitmap.size() > s.bitmap_allocated) {
      // Rounded up to whole clusters; the claim is placed after the bitmap's last run when that is
      // free.
      const uint64_t more = (s.bitmap.size() - s.bitmap_allocated + cs - 1) / cs;
      auto extra = NTFS_TRY(claim(more, cluster_after(s.bitmap_runs)));
      s.bitmap_runs = to_runs(s.bitmap_runs, extra);
      s.allocated_extents.insert(s.allocated_extents.end(), extra.begin(), extra.end());
      s.bitmap_allocated = run_clusters(s.bitmap_runs) * cs;
    }
    // Bytes past the initialized size hold nothing on disk yet.
    for (uint64_t b = std::min(old_length, s.bitmap_initialized); b < s.bitmap.size(); ++b)
      s.changed_bitmap_bytes.push_back(b);
    // All bytes from the old initialized size on were just listed for writing, so the whole bitmap
    // counts as initialized. `bitmap_grew` makes store_index update the attribute's sizes and
    // runs.
    s.bitmap_initialized = s.bitmap.size();
    s.bitmap_grew = true;
  }

  // The first new block is the one handed out, so only its bit is set. The others stay free for
  // later insertions and are listed as spares, which apply_insert_plan fills with zeros.
  s.bitmap[blocks / 8] |= uint8_t(1u << (blocks % 8));
  if (!s.bitmap_in_record) s.changed_bitmap_bytes.push_back(blocks / 8);
  for (uint64_t k = 1; k < m; ++k) s.spare_blocks.push_back((blocks + k) * block_size / unit);
  return blocks * block_size / unit;
}

Status Volume::move_index_bitmap_out(IndexAllocationState& s) {
  const uint64_t cs = cluster_size();
  // At least one cluster is claimed, even for an empty bitmap.
  const uint64_t clusters = std::max<uint64_t>(1, (s.bitmap.size() + cs - 1) / cs);
  const auto zone = mft_zone();
  const auto claimed = NTFS_TRY(with_allocator([&](allocator::Allocator& a, const RunList&) {
    return a.allocate(clusters, std::nullopt, zone.first, zone.second);
  }));
  s.bitmap_runs = to_runs({}, claimed);
  s.allocated_extents.insert(s.allocated_extents.end(), claimed.begin(), claimed.end());
  s.bitmap_allocated = clusters * cs;
  // The new clusters hold none of the bitmap yet, so every byte is listed, not just those that
  // changed. This touches `s` alone: the attribute in the record becomes non-resident when
  // store_index runs next.
  for (uint64_t b = 0; b < s.bitmap.size(); ++b) s.changed_bitmap_bytes.push_back(b);
  s.bitmap_initialized = s.bitmap.size();
  s.bitmap_in_record = false;
  s.bitmap_grew = true;
  return {};
}

Status Volume::add_index_allocation(FileRecord& directory, std::span<const uint8_t> root_header,
                                    const IndexPathStep& root, const IndexAllocationState& s) {
  // Stores without moving attributes out, so a full record is an error here. New extension records
  // are written at once, while the directory's own record is changed in memory and left to the
  // caller.
  const auto records = NTFS_TRY(store_index(directory, root_header, root, s, false));
  for (const auto& r : records.new_records) NTFS_TRY_STATUS(write_record(r));
  return {};
}

// Puts the root, the allocation's runs and the bitmap into the directory's records. `directory` is
// assigned at the very end, so a failure, such as a full record, leaves it unchanged and the
// caller can try again.
Result<DataLayout> Volume::store_index(FileRecord& directory, std::span<const uint8_t> root_header,
                                       const IndexPathStep& root, const IndexAllocationState& s,
                                       bool relocate) {
  auto file = NTFS_TRY(file_records(directory));
  {
    const auto at = NTFS_TRY(index_root_of(file));
    NTFS_TRY_STATUS(file.replace(at.at, NTFS_TRY(at.attribute.with_resident_value(root_value(root_header, root)))));
  }
  if (!s.allocation_runs.empty()) {
    // The allocated size counts whole clusters, while the data and initialized sizes end with the
    // last block.
    const uint64_t allocated = run_clusters(s.allocation_runs) * cluster_size();
    const attribute::Sizes sizes{allocated, s.allocation_size, s.allocation_size};
    NTFS_TRY_STATUS(file.set_runs(attribute::kTypeIndexAllocation, kIndexNameUnits, s.allocation_runs,
                                  sizes, SIZE_MAX));
  }
  const auto existing = NTFS_TRY(file.find(attribute::kTypeBitmap, kIndexNameUnits));
  if (s.bitmap_in_record && !s.bitmap.empty()) {
    if (existing) {
      NTFS_TRY_STATUS(file.replace(existing->at, NTFS_TRY(existing->attribute.with_resident_value(s.bitmap))));
    } else {
      // The first block of an index brings its bitmap along. The allocation was set just above, so
      // finding none means that the state has a bitmap but no runs.
      if (!NTFS_TRY(file.find(attribute::kTypeIndexAllocation, kIndexNameUnits)))
        return corrupt(kIndexBitmapWithoutAllocation);
      NTFS_TRY_STATUS(file.insert(
          NTFS_TRY(attribute::build_resident(attribute::kTypeBitmap, kIndexName, s.bitmap, 0, false))));
    }
  } else if (!s.bitmap_in_record && s.bitmap_grew) {
    // Reached when a bitmap outside the record has grown or just moved out. One that merely had
    // bits changed keeps its attribute, and its bytes are written by the plan.
    if (!existing) return corrupt(kIndexBitmapWithoutAllocation);
    const uint64_t size = s.bitmap.size();
    const attribute::Sizes sizes{s.bitmap_allocated, size, size};
    const auto& a = existing->attribute;
    // A bitmap that was still resident is converted here, which completes what
    // move_index_bitmap_out began.
    NTFS_TRY_STATUS(file.replace(existing->at, a.is_non_resident ? NTFS_TRY(a.with_runs(s.bitmap_runs, sizes))
                                                                 : NTFS_TRY(a.to_non_resident(s.bitmap_runs, sizes))));
  }
  DataLayout records;
  NTFS_TRY_STATUS(file.settle(records, relocate));
  directory = file.base();
  return records;
}

// Writes a plan in a fixed order: spare blocks, volume bitmap, index bitmap, new blocks, records,
// changed blocks. `directory` must be the record as the planning left it. An error gives up the
// savepoint.
Status Volume::apply_insert_plan(const FileRecord& directory, const IndexPlan& plan) {
  NTFS_TRY_STATUS(require_writes(*this));
  NTFS_TRY_STATUS(begin_modification());
  auto sp = NTFS_TRY(savepoint());
  cache.security.forget(directory.number, directory.number);  // its entries change
  auto block_offset = [&](uint64_t vcn) -> Result<uint64_t> {
    const auto offset = checked_mul(vcn, plan.block_unit);
    if (!offset) return corrupt(index::kIndexBlockVcn);
    return *offset;
  };
  if (!plan.spare_blocks.empty()) {
    // Spares are zeroed so that they do not carry what the clusters held before into the index
    // allocation.
    const std::vector<uint8_t> zeros(plan.block_size, 0);
    for (uint64_t vcn : plan.spare_blocks)
      NTFS_TRY_STATUS(write_stream_runs(plan.allocation_runs, NTFS_TRY(block_offset(vcn)), zeros, true));
  }
  if (!plan.allocated_extents.empty())
    NTFS_TRY_STATUS(with_allocator(
        [&](allocator::Allocator&, const RunList&) { return flush_bitmap(plan.allocated_extents); }));
  // Bitmap bytes in index order; neighbours go as one piece.
  for (size_t i = 0; i < plan.bitmap_writes.size();) {
    // Relies on the sorted, unique list from plan_of. Bytes 3, 4 and 9 become one write of two
    // bytes at 3 and one of a single byte at 9.
    std::vector<uint8_t> piece{plan.bitmap_writes[i].second};
    size_t j = i + 1;
    while (j < plan.bitmap_writes.size() &&
           plan.bitmap_writes[j].first == plan.bitmap_writes[i].first + (j - i))
      piece.push_back(plan.bitmap_writes[j++].second);
    NTFS_TRY_STATUS(write_runs(plan.bitmap_runs, plan.bitmap_writes[i].first, piece));
    i = j;
  }
  auto write_block = [&](const BlockImage& b) -> Status {
    const uint64_t offset = NTFS_TRY(block_offset(b.vcn));
    NTFS_TRY_STATUS(write_runs(plan.allocation_runs, offset, b.bytes));
    show_written_index_block(plan.allocation_runs, offset, b.vcn, b.bytes);
    return {};
  };
  // New blocks come before the records and parents that point to them. Changed blocks come last,
  // since a split block loses its upper half there and those entries must already be reachable
  // through the new block.
  for (const auto& b : plan.new_blocks) NTFS_TRY_STATUS(write_block(b));
  NTFS_TRY_STATUS(apply_layout(directory, plan.records));
  for (const auto& b : plan.changed_blocks) NTFS_TRY_STATUS(write_block(b));
  sp.keep();
  return {};
}

// Puts back an entry whose name is taken from its own key, so the place found always matches the
// entry. Any child in it is passed on as it stands.
Status Volume::reinsert_entry(FileRecord& directory, std::span<const uint8_t> entry) {
  if (entry.size() < index::kEntryHeaderSize) return corrupt(bytes::kFieldOutOfBounds);
  const size_t key_length = bytes::load_u16(entry.data() + index::kEntryKeyLengthOffset);
  if (!bytes::fits(entry.size(), index::kEntryHeaderSize, key_length))
    return corrupt(bytes::kFieldOutOfBounds);
  const auto name =
      name_units(NTFS_TRY(index_key_name(entry.subspan(index::kEntryHeaderSize, key_length))));
  NTFS_TRY_STATUS(require_writes(*this));
  NTFS_TRY_STATUS(begin_modification());
  // This savepoint spans planning and writing. insert_name keeps its claims once the plan is made,
  // so a failed write needs the outer one to give them back.
  auto sp = NTFS_TRY(savepoint());
  FileRecord changed = directory;
  auto plan = NTFS_TRY(insert_name(changed, name, entry));
  NTFS_TRY_STATUS(apply_insert_plan(changed, plan));
  // The caller's record changes only after the plan was applied in full.
  directory = std::move(changed);
  sp.keep();
  return {};
}

}  // namespace ntfs_core::volume
