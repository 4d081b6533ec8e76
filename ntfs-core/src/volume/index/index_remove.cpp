// Removal of one name from a directory index: an inner entry is replaced by
// its in-order predecessor, a block left without entries is unhooked from
// its parent and freed in the index bitmap, its separator key moved into a
// leaf or inserted again. No merging or borrowing between siblings.
//
// The whole removal is one savepoint over a copy of the directory record: a
// failure at any step (a full node, a failed re-insertion of a separator, a
// device error) leaves the record, the staged writes and the allocator as
// they were, so no other file's name can be lost half-way.
#include <set>

#include "base/bytes.h"
#include "format/collation.h"
#include "format/index_block.h"
#include "format/index_entry.h"
#include "format/index_node.h"
#include "volume/core/volume.h"

namespace ntfs_core::volume {

using bytes::load_u16;
using bytes::load_u32;
using record::FileRecord;

namespace {

// The smallest entry whose file reference and key length can be read.
constexpr size_t kEntryKeyFieldsEnd = 12;
// An insertion into a block reads up to its node flags.
constexpr size_t kBlockRoomMinimum = 36;

std::span<const uint8_t> block_node(const Block& block) {
  return std::span<const uint8_t>(*block).subspan(index::kBlockNodeOffset);
}

// A separator built from an entry: its file reference and key, no child.
Result<std::vector<uint8_t>> separator_of(std::span<const uint8_t> entry) {
  if (entry.size() < kEntryKeyFieldsEnd) return corrupt(bytes::kFieldOutOfBounds);
  const size_t key_length = load_u16(entry.data() + index::kEntryKeyLengthOffset);
  if (!bytes::fits(entry.size(), index::kEntryHeaderSize, key_length))
    return corrupt(bytes::kFieldOutOfBounds);
  return index::build_entry(bytes::load_u64(entry.data()),
                            entry.subspan(index::kEntryHeaderSize, key_length), std::nullopt);
}

std::vector<uint8_t> copy_entry(std::span<const uint8_t> node, const index::Entry& e) {
  return {node.begin() + ptrdiff_t(e.offset), node.begin() + ptrdiff_t(e.offset + e.length)};
}

// The search for the node that points to a block: along one name's search
// path first (where a removal's emptied blocks lie), else through the tree.
struct ParentSearch {
  Volume& volume;
  const DirectoryIndex& index;
  uint64_t target;
  std::u16string_view guide;
  std::optional<collation::Upcase> upcase{};
  std::set<uint64_t> visited{};

  Result<std::optional<BlockParent>> node(bool in_block, uint64_t vcn, std::span<const uint8_t> node,
                                          unsigned depth, bool guided) {
    if (depth > kIndexMaxDepth - 1) return corrupt(kIndexTooDeep);
    auto it = NTFS_TRY(index::entries(node));
    std::vector<index::Entry> entries;
    while (auto next = it.next()) entries.push_back(NTFS_TRY(std::move(*next)));
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      if (e.child != target) continue;
      BlockParent p;
      p.parent_in_block = in_block;
      p.parent_vcn = vcn;
      p.pointer = copy_entry(node, e);
      p.pointer_offset = e.offset;
      p.pointer_is_end = e.last;
      if (i > 0) {
        const auto& before = entries[i - 1];
        if (!before.child) return corrupt(kEntryWithoutChild);
        p.previous = BlockParent::Previous{copy_entry(node, before), before.offset, *before.child};
      }
      if (!e.last && i + 1 < entries.size()) p.next_child = entries[i + 1].child;
      return std::optional(std::move(p));
    }
    for (const auto& e : entries) {
      if (!e.child) continue;
      if (guided && !e.last) {
        // The name's search goes into the child of the first key at or
        // above it.
        if (!upcase) upcase = NTFS_TRY(volume.upcase());
        if (collation::collate_bytes(*upcase, guide, NTFS_TRY(index_key_name(e.key))) > 0) continue;
      }
      if (!visited.insert(*e.child).second) {
        if (guided) return std::optional<BlockParent>();
        return corrupt(kIndexBlockRevisited);
      }
      const auto block = NTFS_TRY(volume.read_index_block(index, *e.child));
      auto found = NTFS_TRY(this->node(true, *e.child, block_node(block), depth + 1, guided));
      if (found || guided) return found;
    }
    return std::optional<BlockParent>();
  }
};

}  // namespace

Status Volume::remove_name(FileRecord& directory, std::u16string_view name) {
  NTFS_TRY_STATUS(require_writes(*this));
  NTFS_TRY_STATUS(begin_modification());
  auto sp = NTFS_TRY(savepoint());
  FileRecord work = directory;
  // The entry's place: found by one plain descent when nothing beside it
  // collates equal, else as a lookup finds it.
  std::optional<ExactEntry> found;
  {
    const auto index = NTFS_TRY(index_root(work));
    found = NTFS_TRY(exact_entry(*this, index, name, std::nullopt));
  }
  if (!found) {
    const auto looked_up = NTFS_TRY(lookup_name(work, name));
    if (!looked_up) return corrupt(kFileNameMissingFromParent);
    found = ExactEntry{looked_up->in_block, looked_up->block_vcn, looked_up->entry_offset,
                       looked_up->entry_length, looked_up->child, {}};
  }
  if (!found->child) {
    NTFS_TRY_STATUS(remove_entry(work, found->in_block, found->vcn, found->entry_offset,
                                 found->entry_length, name));
  } else {
    // The in-order predecessor: the last key of the rightmost leaf under
    // the entry's child.
    const auto index = NTFS_TRY(index_root(work));
    uint64_t vcn = *found->child;
    std::optional<std::vector<uint8_t>> predecessor;
    uint64_t predecessor_offset = 0;
    for (unsigned read = 1;; ++read) {
      const auto block = NTFS_TRY(read_index_block(index, vcn));
      const auto node = block_node(block);
      auto it = NTFS_TRY(index::entries(node));
      std::optional<uint64_t> next_child;
      predecessor.reset();
      while (auto next = it.next()) {
        const auto e = NTFS_TRY(std::move(*next));
        if (e.last) {
          next_child = e.child;
          break;
        }
        predecessor = copy_entry(node, e);
        predecessor_offset = e.offset;
      }
      if (!next_child) break;
      if (read >= kIndexMaxDepth) return corrupt(kIndexTooDeep);
      vcn = *next_child;
    }
    if (!predecessor) return unsupported(kEmptyLeafUnderDeletedEntry);
    auto replacement = NTFS_TRY(separator_of(*predecessor));
    replacement = NTFS_TRY(index::with_child(replacement, found->child));
    auto replaced = edit_index_node(work, found->in_block, found->vcn,
                                    edit::Replace{found->entry_offset, found->entry_length, replacement});
    if (!replaced) {
      // A longer predecessor that its node cannot hold: the node is split
      // as an insertion splits it (up to a push-down of the root), so that
      // no name is ever impossible to remove.
      const auto& e = replaced.error();
      if (!e.is(ErrorKind::Unsupported, kIndexBlockFull) && !e.is(ErrorKind::Unsupported, kIndexRootFull))
        return fail(e);
      const auto looked_up = NTFS_TRY(lookup_name(work, name));
      if (!looked_up) return corrupt(kFileNameMissingFromParent);
      NTFS_TRY_STATUS(replace_splitting(work, name, *looked_up, replacement));
    }
    const auto key_length = load_u16(predecessor->data() + index::kEntryKeyLengthOffset);
    const auto guide = name_units(NTFS_TRY(index_key_name(
        std::span<const uint8_t>(*predecessor).subspan(index::kEntryHeaderSize, key_length))));
    NTFS_TRY_STATUS(remove_entry(work, true, vcn, predecessor_offset, predecessor->size(), guide));
  }
  directory = std::move(work);
  sp.keep();
  return {};
}

Status Volume::replace_splitting(FileRecord& directory, std::u16string_view name,
                                 const NameLookup& found, std::span<const uint8_t> replacement) {
  const auto index = NTFS_TRY(index_root(directory));
  auto path = NTFS_TRY(index_path(index, name, true));
  auto& node = path.steps.back();
  // The descent must end at the entry the lookup found.
  const auto& entry = node.entries[path.position];
  if (entry.size() < index::kEntryHeaderSize) return corrupt(bytes::kFieldOutOfBounds);
  const size_t key_length = load_u16(entry.data() + index::kEntryKeyLengthOffset);
  if (!bytes::fits(entry.size(), index::kEntryHeaderSize, key_length)) return corrupt(bytes::kFieldOutOfBounds);
  const auto key = std::span<const uint8_t>(entry).subspan(index::kEntryHeaderSize, key_length);
  const bool same = node.in_block == found.in_block && (!found.in_block || node.vcn == found.block_vcn) &&
                    NTFS_TRY(index::child_of(entry)) == found.child &&
                    name_units(NTFS_TRY(index_key_name(key))) == found.file_name.name;
  if (!same) return unsupported(found.in_block ? kIndexBlockFull : kIndexRootFull);
  node.entries.erase(node.entries.begin() + ptrdiff_t(path.position));
  auto plan = NTFS_TRY(plan_index_change(directory, index, std::move(path), replacement));
  return apply_insert_plan(directory, plan);
}

Status Volume::remove_entry(FileRecord& directory, bool in_block, uint64_t vcn, uint64_t offset,
                            uint64_t length, std::u16string_view guide) {
  // An empty root is an empty directory; an empty block is dropped.
  const bool empty = NTFS_TRY(edit_index_node(directory, in_block, vcn, edit::Remove{offset, length}));
  if (in_block && empty) return drop_empty_block(directory, vcn, 0, guide);
  return {};
}

Status Volume::drop_empty_block(FileRecord& directory, uint64_t vcn, unsigned depth,
                                std::u16string_view guide) {
  if (depth > kIndexMaxDepth - 1) return corrupt(kIndexTooDeep);
  uint64_t target = vcn;
  for (unsigned pass = 0;; ++pass) {
    if (pass >= kIndexMaxDepth) return corrupt(kIndexTooDeep);
    const auto index = NTFS_TRY(index_root(directory));
    const auto parent = NTFS_TRY(find_block_parent(index, false, 0, index.node, target, 0, guide));
    if (!parent) return corrupt(kIndexBlockNotReferenced);
    const bool in_block = parent->parent_in_block;
    const uint64_t at = parent->parent_vcn;
    const uint64_t pointer_length = parent->pointer.size();

    if (!parent->pointer_is_end || parent->previous) {
      // The separator key moves down: the pointer's own key into the
      // leftmost leaf of the next subtree, or the previous key into the
      // rightmost leaf of its own subtree.
      const bool from_pointer = !parent->pointer_is_end;
      if (from_pointer && !parent->next_child) return corrupt(index::kIndexNodeNoEndEntry);
      const auto separator =
          NTFS_TRY(separator_of(from_pointer ? parent->pointer : parent->previous->entry));
      const uint64_t leaf = NTFS_TRY(
          edge_leaf(index, from_pointer ? *parent->next_child : parent->previous->child, from_pointer));
      const auto room = NTFS_TRY(block_has_room(index, leaf, separator.size(), from_pointer));
      if (room) NTFS_TRY(edit_index_node(directory, true, leaf, edit::InsertInBlock{*room, separator}));
      if (from_pointer) {
        NTFS_TRY(edit_index_node(directory, in_block, at, edit::Remove{parent->pointer_offset, pointer_length}));
      } else {
        const auto& previous = *parent->previous;
        NTFS_TRY(edit_index_node(directory, in_block, at,
                                 edit::CollapseToChild{previous.offset,
                                                       previous.entry.size() + pointer_length,
                                                       previous.child}));
      }
      NTFS_TRY_STATUS(set_index_block_bit(directory, target));
      if (!room) NTFS_TRY_STATUS(reinsert_entry(directory, separator));
      return {};
    }

    // The parent held only its end entry: it becomes an empty leaf itself.
    NTFS_TRY(edit_index_node(directory, in_block, at,
                             edit::CollapseToLeaf{parent->pointer_offset, pointer_length}));
    NTFS_TRY_STATUS(set_index_block_bit(directory, target));
    if (!in_block) return {};
    target = at;
  }
}

Result<std::optional<BlockParent>> Volume::find_block_parent(const DirectoryIndex& index, bool in_block,
                                                             uint64_t vcn, std::span<const uint8_t> node,
                                                             uint64_t target, unsigned depth,
                                                             std::u16string_view guide) {
  if (!guide.empty()) {
    ParentSearch guided{*this, index, target, guide};
    if (auto found = NTFS_TRY(guided.node(in_block, vcn, node, depth, true))) return found;
  }
  ParentSearch search{*this, index, target, {}};
  return search.node(in_block, vcn, node, depth, false);
}

Result<uint64_t> Volume::edge_leaf(const DirectoryIndex& index, uint64_t start, bool first) {
  uint64_t vcn = start;
  for (unsigned read = 1;; ++read) {
    const auto block = NTFS_TRY(read_index_block(index, vcn));
    auto it = NTFS_TRY(index::entries(block_node(block)));
    std::optional<uint64_t> child;
    while (auto next = it.next()) {
      const auto e = NTFS_TRY(std::move(*next));
      if (first || e.last) {
        child = e.child;
        break;
      }
    }
    if (!child) return vcn;
    if (read >= kIndexMaxDepth) return corrupt(kIndexTooDeep);
    vcn = *child;
  }
}

Result<std::optional<uint64_t>> Volume::block_has_room(const DirectoryIndex& index, uint64_t vcn,
                                                       uint64_t length, bool at_start) {
  const auto block = NTFS_TRY(read_index_block(index, vcn));
  if (block->size() < kBlockRoomMinimum) return corrupt(bytes::kFieldOutOfBounds);
  const auto node = block_node(block);
  const uint64_t first = load_u32(node.data() + index::kNodeFirstEntryOffset);
  const uint64_t end = load_u32(node.data() + index::kNodeIndexLengthOffset);
  const uint64_t allocated = load_u32(node.data() + index::kNodeAllocatedOffset);
  if (allocated > node.size() || end > allocated || end < first + index::kEntryHeaderSize)
    return corrupt(index::kIndexNodeHeader);
  if (allocated - end < length) return std::optional<uint64_t>();
  return std::optional<uint64_t>(at_start ? first : end - index::kEntryHeaderSize);
}

Status Volume::set_index_block_bit(FileRecord& directory, uint64_t vcn) {
  const auto index = NTFS_TRY(index_root(directory));
  const uint64_t n = NTFS_TRY(index_block_offset(index, cluster_size(), vcn)) / index.block_size;
  // A resident bitmap in an extension record is changed there and written.
  auto extension = NTFS_TRY(index_extension(directory, attribute::kTypeBitmap));
  FileRecord& holder = extension ? *extension : directory;
  const auto bitmap = NTFS_TRY(holder.find(attribute::kTypeBitmap, kIndexName));
  if (!bitmap) return corrupt(kIndexBlocksWithoutBitmap);
  const uint8_t mask = uint8_t(1u << (n % 8));
  if (bitmap->is_non_resident) {
    const auto stream = NTFS_TRY(non_resident_stream(*bitmap));
    uint8_t byte = 0;
    if (NTFS_TRY(read_stream(stream, n / 8, std::span(&byte, 1))) != 1)
      return corrupt(kIndexBitmapTooShort);
    byte &= uint8_t(~mask);
    return write_runs(stream.non_resident()->runs, n / 8, std::span(&byte, 1));
  }
  const auto [start, end] = NTFS_TRY(bitmap->resident_range());
  if (n / 8 >= end - start) return corrupt(kIndexBitmapTooShort);
  const size_t at = start + size_t(n / 8);
  const uint8_t byte = holder.data[at] & uint8_t(~mask);
  NTFS_TRY_STATUS(holder.patch(at, at + 1, std::span(&byte, 1)));
  if (extension) return write_record(*extension);
  return {};
}

}  // namespace ntfs_core::volume
