// The copies of a file's times, sizes and attributes that its parents' index
// keys hold: refreshed at once without a journal, else marked by each change
// and refreshed together, each record once, before the journal commits.
#include <cstring>
#include <map>
#include <utility>

#include "base/bytes.h"
#include "format/collation.h"
#include "format/filename.h"
#include "format/index_block.h"
#include "format/index_entry.h"
#include "format/index_node.h"
#include "volume/core/volume.h"

namespace ntfs_core::volume {

using bytes::load_u32;
using bytes::load_u64;
using record::FileRecord;

namespace {

// Bytes of a key copied from $STANDARD_INFORMATION: four times, then the
// allocated and data sizes, then the attributes.
constexpr size_t kKeyTimesOffset = 8;
constexpr size_t kKeySizesOffset = 40;
constexpr size_t kKeyAttributesOffset = 56;
constexpr size_t kKeyRefreshEnd = 60;
constexpr uint32_t kKeyKeptAttributes = 0xF0000000;  // index-only bits, kept
constexpr size_t kStandardInformationMinimum = 36;
constexpr size_t kSiAttributesOffset = 32;

// What a refresh of one marked record may stage: a node for each of two
// names (a Win32 and a DOS name may lie apart), each an index block of the
// usual 4 KiB, with its journal entry. A volume with larger blocks or more
// names may need more; the commit then makes room first (Volume::commit).
constexpr uint64_t kStaleEntryReserve = 2 * (4096 + 64);
// Marks are refreshed between operations, without a commit, once their
// reserve passes this share of the journal.
constexpr uint64_t kStaleReserveShare = 8;

// What the keys of a file copy from its records.
struct KeyCopy {
  std::array<uint8_t, kKeyRefreshEnd - kKeyTimesOffset> bytes{};
  uint32_t attributes = 0;

  // Lays the copy over key bytes [0, kKeyRefreshEnd); the index-only bits of
  // the attributes stay.
  void apply(std::span<uint8_t> key) const {
    const uint32_t kept = load_u32(key.data() + kKeyAttributesOffset) & kKeyKeptAttributes;
    std::memcpy(key.data() + kKeyTimesOffset, bytes.data(), bytes.size());
    bytes::store_u32(key.data() + kKeyAttributesOffset, kept | (attributes & ~kKeyKeptAttributes));
  }
};

// A view of a file that knows only the list entries its keys are made of:
// its names and its contents. A file with hundreds of streams changes one at
// a time, and each change refreshes its keys.
Result<FileView> key_view(Volume& v, FileRecord file) {
  return v.view(std::move(file), [](uint32_t type, size_t name_units) {
    return type == attribute::kTypeFileName || (type == attribute::kTypeData && name_units == 0);
  });
}

// Four times, two sizes (zero for a directory), the attributes.
Result<KeyCopy> key_copy(Volume& v, FileView& view) {
  const FileRecord& file = view.base();
  const auto info = NTFS_TRY(file.find(attribute::kTypeStandardInformation, ""));
  if (!info) return corrupt(kNoStandardInformation);
  if (info->is_non_resident) return corrupt(attribute::kExpectedResident);
  const auto si = NTFS_TRY(info->resident_value());
  if (si.size() < kStandardInformationMinimum) return corrupt(bytes::kFieldOutOfBounds);
  KeyCopy copy;
  std::memcpy(copy.bytes.data(), si.data(), kKeySizesOffset - kKeyTimesOffset);
  if (!file.is_directory()) {
    if (auto data = NTFS_TRY(v.open_stream(view, attribute::kTypeData, ""))) {
      bytes::store_u64(copy.bytes.data() + kKeySizesOffset - kKeyTimesOffset, data->allocated_size());
      bytes::store_u64(copy.bytes.data() + kKeySizesOffset + 8 - kKeyTimesOffset, data->size());
    }
  }
  copy.attributes = load_u32(si.data() + kSiAttributesOffset);
  return copy;
}

// Refreshes the keys of the files added, collecting the changed nodes so
// that each is written once. Strict: every name's entry must be found (a
// change refreshing its own file). Lenient: names whose parent or entry is
// gone are passed over (marks refreshed later, whatever became of their
// records since).
class Refresher {
 public:
  Refresher(Volume& v, bool strict) : v_(v), strict_(strict) {}

  Status add(const FileRecord& file) {
    // One view serves the key and the names: a file with an attribute list
    // reads its extension records once.
    auto view = NTFS_TRY(key_view(v_, file));
    const auto copy = NTFS_TRY(key_copy(v_, view));
    const auto names = NTFS_TRY(view.find_all(attribute::kTypeFileName, u""));
    for (const auto& a : names) {
      if (a.is_non_resident) return corrupt(attribute::kExpectedResident);
      const auto value = NTFS_TRY(a.resident_value());
      const auto name = name_units(NTFS_TRY(index_key_name(value)));
      const auto parsed = NTFS_TRY(filename::FileName::parse(value));
      NTFS_TRY_STATUS(refresh_name(file.number, name, parsed.parent, copy));
    }
    return {};
  }

  // Writes every changed node: blocks staged, root holders written.
  Status write() {
    for (auto& [key, node] : blocks_)
      if (node.changed) NTFS_TRY_STATUS(v_.write_index_block(node.index, key.second, std::move(node.image)));
    for (auto& [number, holder] : holders_)
      if (holder.changed) NTFS_TRY_STATUS(v_.write_record(holder.record));
    return {};
  }

 private:
  struct Block {
    DirectoryIndex index;
    std::vector<uint8_t> image;
    bool changed = false;
  };
  struct Holder {
    FileRecord record;
    bool changed = false;
  };
  // A parent's record as read, and its index unless it is no directory.
  struct Parent {
    FileRecord record;
    std::optional<DirectoryIndex> index;
  };

  Status refresh_name(uint64_t number, std::u16string_view name, uint64_t parent_number,
                      const KeyCopy& copy) {
    // Files of one directory come together: its record and root are read once.
    auto known = parents_.find(parent_number);
    if (known == parents_.end()) {
      auto record = NTFS_TRY(v_.read_record(parent_number));
      std::optional<DirectoryIndex> opened;
      if (strict_ || (record.is_in_use() && record.is_directory())) opened = NTFS_TRY(v_.index_root(record));
      known = parents_.emplace(parent_number, Parent{std::move(record), std::move(opened)}).first;
    }
    if (!known->second.index) return {};
    const FileRecord& parent = known->second.record;
    const DirectoryIndex& index = *known->second.index;
    if (const auto held = held_entry(index.record, name, number))
      return patch_block(*held->first, held->second + index::kEntryHeaderSize, copy);
    auto spot = NTFS_TRY(exact_entry(v_, index, name, number));
    if (!spot) {
      const auto found = NTFS_TRY(v_.lookup_name(parent, name));
      if (!found || found->record != number) {
        if (!strict_) return {};
        return corrupt(kFileNameMissingFromParent);
      }
      spot = ExactEntry{found->in_block, found->block_vcn, found->entry_offset, found->entry_length,
                        found->child, {}};
    }
    const uint64_t key_offset = spot->entry_offset + index::kEntryHeaderSize;
    if (!spot->in_block) {
      // The root's record: the parent's own or an extension record of it.
      auto held = holders_.find(index.root_record);
      if (held == holders_.end()) {
        FileRecord record = index.root_record == parent.number ? parent
                                                               : NTFS_TRY(v_.read_record(index.root_record));
        held = holders_.emplace(index.root_record, Holder{std::move(record)}).first;
      }
      Holder& holder = held->second;
      const uint64_t at = index.node_offset + key_offset;
      if (!bytes::fits(holder.record.used, at, kKeyRefreshEnd)) return corrupt(bytes::kFieldOutOfBounds);
      std::vector<uint8_t> key(holder.record.data.begin() + ptrdiff_t(at),
                               holder.record.data.begin() + ptrdiff_t(at + kKeyRefreshEnd));
      copy.apply(key);
      if (std::equal(key.begin(), key.end(), holder.record.data.begin() + ptrdiff_t(at))) return {};
      NTFS_TRY_STATUS(holder.record.patch(at, at + kKeyRefreshEnd, key));
      holder.changed = true;
      return {};
    }
    NTFS_TRY(index_allocation_runs(index));
    auto placed = blocks_.find({index.record, spot->vcn});
    if (placed == blocks_.end()) {
      const auto block = spot->block ? spot->block : NTFS_TRY(v_.read_index_block(index, spot->vcn));
      placed = blocks_.emplace(std::pair(index.record, spot->vcn), Block{index, *block}).first;
    }
    return patch_block(placed->second, key_offset, copy);
  }

  // The files of a batch mostly share a few blocks: a block already held is
  // searched for the name's entry before a descent.
  std::optional<std::pair<Block*, uint64_t>> held_entry(uint64_t directory, std::u16string_view name,
                                                        uint64_t number) {
    for (auto it = blocks_.lower_bound({directory, 0}); it != blocks_.end() && it->first.first == directory;
         ++it) {
      if (it->second.image.size() <= index::kBlockNodeOffset) continue;
      auto entries = index::entries(std::span<const uint8_t>(it->second.image).subspan(index::kBlockNodeOffset));
      if (!entries) continue;
      for (;;) {
        auto next = entries->next();
        if (!next || !*next || (**next).last) break;
        const auto& e = **next;
        if ((e.file_reference & record::kRecordNumberMask) != number) continue;
        const auto key = index_key_name(e.key);
        if (key && collation::units_equal(*key, name)) return std::pair(&it->second, e.offset);
      }
    }
    return std::nullopt;
  }

  Status patch_block(Block& block, uint64_t key_offset, const KeyCopy& copy) {
    const uint64_t at = index::kBlockNodeOffset + key_offset;
    if (!bytes::fits(block.image.size(), at, kKeyRefreshEnd)) return corrupt(bytes::kFieldOutOfBounds);
    const auto key = std::span(block.image).subspan(size_t(at), kKeyRefreshEnd);
    std::array<uint8_t, kKeyRefreshEnd> fresh;
    std::copy(key.begin(), key.end(), fresh.begin());
    copy.apply(fresh);
    if (std::equal(fresh.begin(), fresh.end(), key.begin())) return {};
    std::copy(fresh.begin(), fresh.end(), key.begin());
    block.changed = true;
    return {};
  }

  Volume& v_;
  bool strict_;
  // By (directory record, block VCN), and by record number.
  std::map<std::pair<uint64_t, uint64_t>, Block> blocks_;
  std::map<uint64_t, Holder> holders_;
  std::map<uint64_t, Parent> parents_;
};

}  // namespace

Status Volume::update_parent_entries(const FileRecord& file) {
  NTFS_TRY_STATUS(require_writes(*this));
  NTFS_TRY_STATUS(begin_modification());
  auto sp = NTFS_TRY(savepoint());
  Refresher refresher(*this, true);
  NTFS_TRY_STATUS(refresher.add(file));
  NTFS_TRY_STATUS(refresher.write());
  sp.keep();
  return {};
}

Status Volume::note_parent_entries(const FileRecord& file) {
  {
    std::shared_lock lock(writing.journal_lock);
    if (writing.journal && !writing.direct_writes) {
      // A rolled-back change leaves its mark behind: harmless, since the
      // refresh copies what the record holds then.
      writing.stale_entries.mark(file.number);
      return {};
    }
  }
  // Without a journal every write reaches the device in order: the keys
  // follow their change at once.
  return update_parent_entries(file);
}

Status Volume::refresh_stale_entries() {
  if (writing.stale_entries.count() == 0 || writing.refreshing) return {};
  const auto numbers = writing.stale_entries.sorted();
  NTFS_TRY_STATUS(require_writes(*this));
  NTFS_TRY_STATUS(begin_modification());
  writing.refreshing = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{writing.refreshing};
  auto sp = NTFS_TRY(savepoint());
  Refresher refresher(*this, false);
  for (const uint64_t number : numbers) {
    const auto file = NTFS_TRY(read_record(number));
    // Freed, or reused as an extension record, since it was marked: its
    // entries left with its names.
    if (!file.is_in_use() || file.base_reference() != 0) continue;
    NTFS_TRY_STATUS(refresher.add(file));
  }
  NTFS_TRY_STATUS(refresher.write());
  sp.keep();
  writing.stale_entries.clear();
  return {};
}

uint64_t Volume::stale_entries_reserve() const {
  if (writing.refreshing) return 0;
  return writing.stale_entries.count() * kStaleEntryReserve;
}

bool Volume::stale_entries_due() const {
  std::shared_lock lock(writing.journal_lock);
  return writing.journal && stale_entries_reserve() > writing.journal->capacity() / kStaleReserveShare;
}

void Volume::freshen_listed(IndexedName& entry) {
  if (!writing.stale_entries.contains(entry.record)) return;
  // Any failure leaves the index's copy: a listing never fails for this.
  auto file = read_record(entry.record);
  if (!file || !file->is_in_use() || file->base_reference() != 0 || file->sequence() != entry.sequence)
    return;
  auto file_view = key_view(*this, std::move(*file));
  if (!file_view) return;
  const auto copy = key_copy(*this, *file_view);
  if (!copy) return;
  const uint8_t* b = copy->bytes.data();
  auto& name = entry.file_name;
  name.created = load_u64(b);
  name.modified = load_u64(b + 8);
  name.mft_changed = load_u64(b + 16);
  name.accessed = load_u64(b + 24);
  name.allocated_size = load_u64(b + kKeySizesOffset - kKeyTimesOffset);
  name.data_size = load_u64(b + kKeySizesOffset + 8 - kKeyTimesOffset);
  name.attributes = (name.attributes & kKeyKeptAttributes) | (copy->attributes & ~kKeyKeptAttributes);
}

}  // namespace ntfs_core::volume
