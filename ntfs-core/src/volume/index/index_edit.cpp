// Single-node edits of a directory index.
#include "volume/index/index_edit.h"

#include <cstring>

#include "base/bytes.h"
#include "format/index_block.h"
#include "format/index_entry.h"
#include "format/index_node.h"
#include "format/index_root.h"
#include "format/collation.h"
#include "format/filename.h"
#include "format/update_sequence.h"
#include "volume/core/volume.h"

namespace ntfs_core::volume {

using bytes::checked_mul;
using bytes::load_u32;
using record::FileRecord;

namespace {

// Inherits from every lambda passed in and merges their call operators into one overload set, so
// std::visit picks the handler by the type of the edit. An IndexEdit alternative that no lambda
// accepts stops the build.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Block edits read at least the node header; an insertion also its flags.
constexpr size_t kBlockEditMinimum = 32;
constexpr size_t kBlockInsertMinimum = 36;
// A root value holds its 16-byte header, the node header and an end entry's
// first bytes at least.
constexpr size_t kRootValueMinimum = 24;

// insert_into_node answers false when the node has no room, and that becomes Unsupported with the
// text in `full`. The text lets callers tell a full root from a full block, and both from a
// damaged node.
Status insert_entry(std::span<uint8_t> node, uint64_t offset, std::span<const uint8_t> entry,
                    const char* full) {
  if (!NTFS_TRY(index::insert_into_node(node, offset, entry))) return unsupported(full);
  return {};
}

// Applies `edit` to a node whose allocated length bounds its growth; for
// Remove, whether the first entry is now the end entry.
Result<bool> apply_edit(std::span<uint8_t> node, const IndexEdit& edit, const char* full) {
  return std::visit(
      Overloaded{
          [&](const edit::Replace& e) -> Result<bool> {
            // The old entry goes first, so its bytes count as free for the new one: a node without
            // free space can still swap a 96-byte entry for another of 96 bytes. If the insertion
            // then fails the node has already lost the old entry, which is why callers pass a
            // private copy.
            NTFS_TRY_STATUS(index::remove_from_node(node, e.offset, e.length));
            NTFS_TRY_STATUS(insert_entry(node, e.offset, e.entry, full));
            return false;
          },
          [&](const edit::Remove& e) -> Result<bool> {
            NTFS_TRY_STATUS(index::remove_from_node(node, e.offset, e.length));
            // The first entry is looked up after the removal. If it is the end entry, no ordinary
            // entry is left and the caller learns that the node is empty.
            const uint64_t first = load_u32(node.data() + index::kNodeFirstEntryOffset);
            if (!bytes::fits(node.size(), first + index::kEntryFlagsOffset, 2))
              return corrupt(bytes::kFieldOutOfBounds);
            return (bytes::load_u16(node.data() + first + index::kEntryFlagsOffset) &
                    index::kEntryLast) != 0;
          },
          [&](const edit::CollapseToChild& e) -> Result<bool> {
            // The range is replaced by an end entry that still has a child, so the node's children
            // flag stays as it is. CollapseToLeaf is the counterpart that clears it.
            NTFS_TRY_STATUS(index::remove_from_node(node, e.offset, e.length));
            NTFS_TRY_STATUS(insert_entry(node, e.offset, end_entry(e.child), full));
            return false;
          },
          [&](const edit::InsertInBlock& e) -> Result<bool> {
            NTFS_TRY_STATUS(insert_entry(node, e.offset, e.entry, full));
            return false;
          },
          [&](const edit::CollapseToLeaf& e) -> Result<bool> {
            NTFS_TRY_STATUS(index::remove_from_node(node, e.offset, e.length));
            node[index::kNodeFlagsOffset] &= uint8_t(~index::kNodeHasChildren);
            NTFS_TRY_STATUS(insert_entry(node, e.offset, end_entry(std::nullopt), full));
            return false;
          },
          [&](const edit::Overwrite& e) -> Result<bool> {
            // The target must lie in the used part of the node, from the first entry up to the
            // index length. The extra test against the header size covers a damaged node whose
            // first-entry offset points into its own header. No length changes, so nothing has to
            // be moved.
            const uint64_t first = load_u32(node.data() + index::kNodeFirstEntryOffset);
            const uint64_t end = load_u32(node.data() + index::kNodeIndexLengthOffset);
            if (end > node.size() || e.offset < first || e.offset < index::kNodeHeaderSize ||
                !bytes::fits(end, e.offset, e.bytes.size()))
              return corrupt(kIndexEntryOutsideNode);
            std::memcpy(node.data() + e.offset, e.bytes.data(), e.bytes.size());
            return false;
          },
      },
      edit);
}

}  // namespace

// Block numbers count units of index_block_unit, not blocks. With 4 KiB blocks and 4 KiB clusters,
// VCN 3 lies at byte 12288; with 64 KiB clusters the unit is 512 bytes, so VCN 8 lies at byte
// 4096. A product that overflows is reported as Corrupt.
Result<uint64_t> index_block_offset(const DirectoryIndex& index, uint32_t cluster_size, uint64_t vcn) {
  const auto offset = checked_mul(vcn, index_block_unit(index.block_size, cluster_size));
  if (!offset) return corrupt(index::kIndexBlockVcn);
  return *offset;
}

// The returned pointer refers into `index` and must not outlive it.
Result<const Stream::NonResident*> index_allocation_runs(const DirectoryIndex& index) {
  if (!index.allocation) return corrupt(kIndexWithoutAllocation);
  const auto* nr = index.allocation->non_resident();
  if (!nr || (index.allocation->flags & (attribute::kFlagCompressionMask | attribute::kFlagEncrypted)))
    return corrupt(kResidentIndexAllocation);
  return nr;
}

Result<std::optional<ExactEntry>> exact_entry(Volume& v, const DirectoryIndex& index,
                                              std::u16string_view name, std::optional<uint64_t> record) {
  // A case table that cannot be had is not reported here; the caller's fallback to lookup_name
  // meets the same condition.
  const auto upcase = v.upcase();
  if (!upcase) return std::nullopt;
  ExactEntry at;
  std::span<const uint8_t> node = index.node;
  // The depth limit also ends a descent through child pointers that form a loop.
  for (unsigned depth = 1; depth < kIndexMaxDepth; ++depth) {
    auto it = index::entries(node);
    if (!it) return std::nullopt;
    std::optional<uint64_t> child;
    for (;;) {
      auto next = it->next();
      if (!next || !*next) return std::nullopt;
      const auto& e = **next;
      if (!e.last) {
        const auto key = index_key_name(e.key);
        if (!key) return std::nullopt;
        // A positive order means the name sorts after this key, so the walk goes on. The first key
        // that sorts after the name, or the end entry, leads down through its child, which holds
        // the smaller keys.
        const auto order = collation::collate_bytes(*upcase, name, *key);
        if (order > 0) continue;
        if (order == 0) {
          // Collation ignores case, so equal order is not enough: the units must match exactly.
          // The mask strips the sequence number from the file reference before the record numbers
          // are compared.
          if (!collation::units_equal(*key, name) ||
              (record && (e.file_reference & record::kRecordNumberMask) != *record) ||
              !filename::FileName::parse(e.key))
            return std::nullopt;
          at.entry_offset = e.offset;
          at.entry_length = e.length;
          at.child = e.child;
          return at;
        }
      }
      child = e.child;
      break;
    }
    if (!child) return std::nullopt;
    auto block = v.read_index_block(index, *child);
    if (!block && block.error().kind() != ErrorKind::Corrupt) return fail(block.error());
    if (!block || (*block)->size() < index::kBlockNodeOffset + index::kNodeIndexLengthOffset + 4)
      return std::nullopt;
    // `at` takes the block before `node` is pointed into it, so the shared pointer keeps those
    // bytes alive through the next round and in the result.
    at = ExactEntry{true, *child, 0, 0, std::nullopt, std::move(*block)};
    node = std::span<const uint8_t>(*at.block).subspan(index::kBlockNodeOffset);
  }
  return std::nullopt;
}

// Finds the extension record that holds the index attribute of this type. None means the
// directory's own record is the place to look. The result is a copy, so whoever changes it must
// also write it.
Result<std::optional<FileRecord>> Volume::index_extension(const FileRecord& directory, uint32_t type) {
  auto view = NTFS_TRY(this->view(directory));
  if (!view.list()) return std::optional<FileRecord>();
  for (const auto& e : *view.list()) {
    if (e.type_code != type || e.name != kIndexNameUnits) continue;
    if (e.record() == directory.number) break;
    // Resolving checks that the record is the directory's and holds it.
    NTFS_TRY(view.resolve(e));
    return std::optional(NTFS_TRY(read_record(e.record())));
  }
  return std::optional<FileRecord>();
}

// Takes the block with its plain contents and applies the update sequence itself. The runs are
// checked before anything is changed, and the buffer is given away only after the write has used
// it.
Status Volume::write_index_block(const DirectoryIndex& index, uint64_t vcn, std::vector<uint8_t> block) {
  const auto* nr = NTFS_TRY(index_allocation_runs(index));
  NTFS_TRY_STATUS(record::protect_with(block, 1));
  cache.security.forget(index.record, index.record);  // its entries change
  const uint64_t offset = NTFS_TRY(index_block_offset(index, cluster_size(), vcn));
  NTFS_TRY_STATUS(write_runs(nr->runs, offset, block));
  show_written_index_block(nr->runs, offset, vcn, std::move(block));
  return {};
}

Result<bool> Volume::edit_index_node(FileRecord& directory, bool in_block, uint64_t vcn,
                                     const IndexEdit& edit) {
  NTFS_TRY_STATUS(require_writes(*this));
  if (in_block) {
    const auto index = NTFS_TRY(index_root(directory));
    NTFS_TRY(index_allocation_runs(index));
    const auto block = NTFS_TRY(read_index_block(index, vcn));
    // The block read is shared and const, so the edit works on a copy. An edit that fails half way
    // is dropped with the copy and nothing is written.
    std::vector<uint8_t> copy(*block);
    const size_t minimum =
        std::holds_alternative<edit::InsertInBlock>(edit) ? kBlockInsertMinimum : kBlockEditMinimum;
    if (copy.size() < minimum) return corrupt(bytes::kFieldOutOfBounds);
    const bool empty = NTFS_TRY(
        apply_edit(std::span(copy).subspan(index::kBlockNodeOffset), edit, kIndexBlockFull));
    NTFS_TRY_STATUS(write_index_block(index, vcn, std::move(copy)));
    return empty;
  }

  // The root lies in the directory's record or in an extension record,
  // which is written at once (the caller writes the directory's record).
  auto extension = NTFS_TRY(index_extension(directory, attribute::kTypeIndexRoot));
  FileRecord& holder = extension ? *extension : directory;
  const auto root = NTFS_TRY(find_index_root(holder));
  const auto value = NTFS_TRY(root.resident_value());
  if (value.size() < kRootValueMinimum) return corrupt(bytes::kFieldOutOfBounds);
  // A root has no slack: its node must end exactly where the value ends. A 72-byte value, for
  // example, needs an index length of 56 after the 16-byte header.
  const uint64_t length =
      load_u32(value.data() + index::kRootNodeOffset + index::kNodeIndexLengthOffset);
  if (length + index::kRootNodeOffset != value.size()) return corrupt(kIndexRootNodeSize);
  // The root may grow by as much as the record can still hold.
  const size_t room = (holder.data.size() - holder.used) & ~size_t(7);
  std::vector<uint8_t> node(value.begin() + index::kRootNodeOffset, value.end());
  node.resize(node.size() + room, 0);
  // The allocated length is raised for the time of the edit so that insertion sees the record's
  // free space. With 1024 bytes of record and 900 used, 124 are free and the node may grow by 120.
  // Afterwards the node is cut to its used length and the field set to match.
  bytes::store_u32(node.data() + index::kNodeAllocatedOffset, uint32_t(node.size()));
  const bool empty = NTFS_TRY(apply_edit(node, edit, kIndexRootFull));
  const uint32_t used = load_u32(node.data() + index::kNodeIndexLengthOffset);
  node.resize(used);
  bytes::store_u32(node.data() + index::kNodeAllocatedOffset, used);
  std::vector<uint8_t> new_value(value.begin(), value.begin() + index::kRootNodeOffset);
  new_value.insert(new_value.end(), node.begin(), node.end());
  const auto image = NTFS_TRY(root.with_resident_value(new_value));
  NTFS_TRY_STATUS(holder.replace_attribute(root.offset, root.offset + root.bytes.size(), image));
  if (extension) NTFS_TRY_STATUS(write_record(*extension));
  return empty;
}

}  // namespace ntfs_core::volume
