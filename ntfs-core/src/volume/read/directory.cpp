// Directories and items: the $UpCase table, "$I30" indexes and their block
// cache, name lookup, listing, stat and link targets.
//
// Index walks visit each block at most once: a child pointer that leads back
// to a block already seen in the same walk is corruption, so a crafted index
// can neither loop nor make a walk revisit subtrees.
#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "format/attribute_list.h"
#include "base/bytes.h"
#include "format/index_block.h"
#include "format/index_node.h"
#include "format/index_root.h"
#include "volume/core/mount.h"
#include "format/standard_information.h"
#include "format/system_compression.h"
#include "volume/read/file_view.h"
#include "volume/core/volume.h"

namespace ntfs_core::volume {

using record::FileRecord;

namespace {

using attribute::kTypeFileName;
constexpr const char* kI30 = "$I30";
constexpr std::u16string_view kI30Units = u"$I30";

constexpr uint64_t kUpcaseRecord = 10;
constexpr size_t kUpcaseBytes = 2 * collation::kUpcaseUnits;
constexpr size_t kParentChainLimit = 512;
// Below this the block offset of a VCN counts in 512-byte units.
constexpr uint64_t kSmallBlockVcnUnit = 512;

// Bytes of a key up to its name, and the name length byte's offset.
constexpr size_t kKeyNameOffset = filename::kNameOffset;
constexpr size_t kKeyNameLengthOffset = filename::kNameLengthOffset;

// The name bytes of an index key: longer than 64 bytes and holding the
// 2 x n bytes its length byte announces.
Result<std::span<const uint8_t>> key_name(std::span<const uint8_t> key) {
  if (key.size() <= kKeyNameLengthOffset) return corrupt(bytes::kFieldOutOfBounds);
  const size_t length = 2 * size_t(key[kKeyNameLengthOffset]);
  if (!bytes::fits(key.size(), kKeyNameOffset, length)) return corrupt(bytes::kFieldOutOfBounds);
  return key.subspan(kKeyNameOffset, length);
}

std::span<const uint8_t> block_node(const Block& block) {
  return std::span<const uint8_t>(*block).subspan(index::kBlockNodeOffset);
}

// The blocks one search has entered. A search descends a few levels, so
// the first visits are kept in a short list without allocating; one that
// goes wider (many keys equal under $UpCase) moves to a set.
class SearchVisits {
 public:
  // False when `vcn` was entered before.
  bool enter(uint64_t vcn) {
    if (wide_) return wide_->insert(vcn).second;
    const auto few = std::span(few_).first(count_);
    if (std::find(few.begin(), few.end(), vcn) != few.end()) return false;
    if (count_ < few_.size()) {
      few_[count_++] = vcn;
      return true;
    }
    wide_.emplace(few_.begin(), few_.end());
    return wide_->insert(vcn).second;
  }

 private:
  std::array<uint64_t, 16> few_{};
  size_t count_ = 0;
  std::optional<std::unordered_set<uint64_t>> wide_;
};

// One lookup: an in-order search of the keys that collate equal to the name.
// Names differing only in case are equal under $UpCase and lie side by side
// in index order, possibly spread over several nodes; the exact match wins,
// else the first of them.
struct Search {
  Volume& volume;
  const DirectoryIndex& index;
  std::u16string_view name;
  std::optional<collation::Upcase> upcase{};
  SearchVisits visited{};
  std::optional<NameLookup> best{};
  bool done = false;  // an exact match, or the walk passed the name

  Status node(std::span<const uint8_t> node, unsigned depth, std::optional<uint64_t> vcn) {
    auto it = NTFS_TRY(index::entries(node));
    while (!done) {
      auto next = it.next();
      if (!next) break;
      if (!*next) return fail(next->error());
      const index::Entry& e = **next;
      if (e.last) {
        if (e.child) NTFS_TRY_STATUS(descend(*e.child, depth));
        break;
      }
      if (!upcase) upcase = NTFS_TRY(volume.upcase());
      const auto key = NTFS_TRY(key_name(e.key));
      const auto order = collation::collate_bytes(*upcase, name, key);
      if (order > 0) continue;
      // An exact match ends the search at once; the subtree before any other
      // entry may still hold the name or an earlier equal one.
      const bool same = order == 0 && collation::units_equal(key, name);
      if (e.child && !same) NTFS_TRY_STATUS(descend(*e.child, depth));
      if (done) break;
      if (order < 0) {
        done = true;
        break;
      }
      if (!best || same) {
        NameLookup found;
        found.record = e.file_reference & record::kRecordNumberMask;
        found.sequence = uint16_t(e.file_reference >> 48);
        found.file_name = NTFS_TRY(filename::FileName::parse(e.key));
        found.in_block = vcn.has_value();
        found.block_vcn = vcn.value_or(0);
        found.child = e.child;
        found.entry_offset = e.offset;
        found.entry_length = e.length;
        best = std::move(found);
      }
      if (same) done = true;
    }
    return {};
  }

  Status descend(uint64_t vcn, unsigned depth) {
    if (!visited.enter(vcn)) return corrupt(kIndexBlockRevisited);
    auto block = NTFS_TRY(volume.read_index_block(index, vcn));
    if (depth >= kIndexMaxDepth) return corrupt(kIndexTooDeep);
    const auto child = block_node(block);
    if (child.size() < index::kNodeIndexLengthOffset + 4) return corrupt(bytes::kFieldOutOfBounds);
    return node(child, depth + 1, vcn);
  }
};

// One listing: every entry in index order, each subtree before its entry.
struct Listing {
  Volume& volume;
  const DirectoryIndex& index;
  std::vector<IndexedName>& out;
  std::unordered_set<uint64_t> visited{};

  Status node(std::span<const uint8_t> node, unsigned depth) {
    if (depth >= kIndexMaxDepth) return corrupt(kIndexTooDeep);
    auto it = NTFS_TRY(index::entries(node));
    while (auto next = it.next()) {
      const auto e = NTFS_TRY(std::move(*next));
      if (e.child) {
        if (!visited.insert(*e.child).second) return corrupt(kIndexBlockRevisited);
        auto block = NTFS_TRY(volume.read_index_block(index, *e.child));
        NTFS_TRY_STATUS(this->node(block_node(block), depth + 1));
      }
      if (e.last) break;
      auto name = NTFS_TRY(filename::FileName::parse(e.key));
      if (name.name_space == filename::kNamespaceDos) continue;
      out.push_back(IndexedName{e.file_reference & record::kRecordNumberMask,
                                uint16_t(e.file_reference >> 48), std::move(name)});
    }
    return {};
  }
};

// Checks a block image and undoes its fix-ups in place.
Status check_block(std::vector<uint8_t>& block, uint64_t vcn) {
  NTFS_TRY(index::parse_block(block, vcn));
  return {};
}

// The POSIX form of `file`'s link (its parsed reparse point, so that stat
// does not read the point twice).
Result<std::string> link_posix_target(Volume& v, FileView& file, const reparse::Link& link) {
  size_t depth = 0;
  if (!link.relative) {
    // Directories between the link and the root; in-use flags and sequence
    // numbers are not consulted.
    uint64_t parent = NTFS_TRY(v.first_file_name(file)).parent;
    while (parent != kRootRecord) {
      if (depth == kParentChainLimit) return corrupt(kParentChainTooLong);
      auto directory = NTFS_TRY(v.view(NTFS_TRY(v.read_record(parent))));
      parent = NTFS_TRY(v.first_file_name(directory)).parent;
      ++depth;
    }
  }
  auto target = reparse::posix_target(link.target, link.relative, depth);
  if (!target) return unsupported(kLinkTargetForm);
  return std::move(*target);
}

}  // namespace

Result<collation::Upcase> Volume::upcase() {
  {
    std::lock_guard lock(upcase_lock);
    if (upcase_table) return collation::Upcase(*upcase_table);
  }
  auto record = NTFS_TRY(read_record(kUpcaseRecord));
  auto data = NTFS_TRY(open_stream(record, attribute::kTypeData, ""));
  if (!data) return corrupt(kUpcaseHasNoData);
  // Read straight into the table (little-endian u16s on disk); a
  // big-endian host swaps each unit in place.
  static_assert(sizeof(UpcaseTable) == kUpcaseBytes);
  auto table = std::make_shared_for_overwrite<UpcaseTable>();
  const std::span<uint8_t> raw(reinterpret_cast<uint8_t*>(table->data()), kUpcaseBytes);
  if (NTFS_TRY(read_stream(*data, 0, raw)) < raw.size()) return corrupt(kUpcaseTooShort);
  if constexpr (std::endian::native != std::endian::little) {
    for (size_t i = 0; i < table->size(); ++i) (*table)[i] = bytes::load_u16(raw.data() + 2 * i);
  }

  std::lock_guard lock(upcase_lock);
  if (!upcase_table) upcase_table = std::move(table);  // the first table stored stays
  return collation::Upcase(*upcase_table);
}

Result<DirectoryIndex> Volume::index_root(FileView& directory) {
  if (!directory.base().is_directory()) return fail(Error::not_found());
  auto roots = NTFS_TRY(directory.find_all(attribute::kTypeIndexRoot, kI30Units, true));
  if (roots.empty()) return corrupt(kDirectoryHasNoIndexRoot);
  const auto& attribute = roots.front();
  const auto value = NTFS_TRY(attribute.resident_value());
  const auto root = NTFS_TRY(index::IndexRoot::parse(value));
  if (root.attribute_type != kTypeFileName) return corrupt(kNotFileNameIndex);

  DirectoryIndex out;
  out.allocation = NTFS_TRY(open_stream(directory, attribute::kTypeIndexAllocation, kI30));
  out.node.assign(root.node.begin(), root.node.end());
  out.attribute_type = root.attribute_type;
  out.collation = root.collation;
  out.block_size = root.block_size;
  out.record = directory.number();
  // The value lies inside the attribute, which lies inside the record image.
  out.node_offset = uint64_t(value.data() - attribute.bytes.data()) + attribute.offset +
                    index::kRootNodeOffset;
  out.root_record = directory.number();
  if (const auto& list = directory.list()) {
    for (const auto& entry : *list) {
      if (entry.type_code != attribute::kTypeIndexRoot || entry.name != kI30Units) continue;
      out.root_record = entry.record();
      break;
    }
  }
  return out;
}

Result<DirectoryIndex> Volume::index_root(const FileRecord& directory) {
  // The key leaves out the header, so its one flag the answer reads is
  // checked first.
  if (!directory.is_directory()) return fail(Error::not_found());
  if (auto kept = cache.index_roots.find(directory)) return std::move(*kept);
  auto view = NTFS_TRY(this->view(directory));
  auto index = NTFS_TRY(index_root(view));
  if (auto key = IndexRoots::key(directory))
    cache.index_roots.insert(directory, std::move(*key), index);
  return index;
}

Result<Block> Volume::read_index_block(const DirectoryIndex& index, uint64_t vcn) {
  if (!index.allocation) return corrupt(kIndexWithoutAllocation);
  const uint64_t unit = index.block_size < cluster_size() ? kSmallBlockVcnUnit : cluster_size();
  const auto offset = bytes::checked_mul(vcn, unit);
  if (!offset) return corrupt(index::kIndexBlockVcn);

  // A block of a plain stream that lies in one piece on the device goes
  // through the caches; any other is read as the stream reads.
  const auto at = single_piece(*index.allocation, *offset, index.block_size);
  // The journal the block is laid over: shown blocks are kept per journal.
  const void* journal = nullptr;
  if (at) {
    {
      std::shared_lock lock(writing.journal_lock);
      journal = writing.journal.get();
    }
    // As reads see it, checked when it was kept; the VCN it holds must be the
    // one asked for (another index may map a VCN of its own there).
    if (auto shown = cache.shown_index_blocks.find(*at, index.block_size, journal)) {
      if (bytes::load_u64(shown->data() + index::kBlockVcnOffset) == vcn) return Block(std::move(shown));
    }
  }
  auto block = std::make_shared_for_overwrite<std::vector<uint8_t>>();
  std::vector<uint8_t> raw;  // the device's bytes on a miss, cached once they check
  if (!at) {
    block->resize(index.block_size);
    if (NTFS_TRY(read_stream(*index.allocation, *offset, *block)) < block->size())
      return corrupt(kIndexBlockOutsideAllocation);
  } else {
    block->resize(index.block_size);
    if (!cache.index_blocks.copy(*at, *block)) {
      if (int32_t rc = device_.read(*at, block->data(), block->size()); rc != 0)
        return fail(Error::device(rc));
      raw = *block;
    }
    overlay(*at, *block);
  }
  NTFS_TRY_STATUS(check_block(*block, vcn));
  if (at) {
    if (!raw.empty()) cache.index_blocks.insert(*at, std::move(raw));
    cache.shown_index_blocks.insert(*at, block, journal);
  }
  return Block(std::move(block));
}

void Volume::show_written_index_block(std::span<const runlist::Run> runs, uint64_t offset,
                                      uint64_t vcn, std::vector<uint8_t> image) {
  const auto pieces = map_runs(runs, offset, image.size());
  if (!pieces || pieces->size() != 1 || !pieces->front().device) return;
  // Checked and fixed up as a read would do it over the written bytes.
  auto block = std::make_shared<std::vector<uint8_t>>(std::move(image));
  if (!check_block(*block, vcn)) return;
  const void* journal = nullptr;
  {
    std::shared_lock lock(writing.journal_lock);
    journal = writing.journal.get();
  }
  cache.shown_index_blocks.insert(*pieces->front().device, std::move(block), journal);
}

std::optional<uint64_t> Volume::single_piece(const Stream& stream, uint64_t offset,
                                             uint64_t length) const {
  const auto* nr = stream.non_resident();
  if (!nr || (stream.flags & (attribute::kFlagCompressionMask | attribute::kFlagEncrypted)))
    return std::nullopt;
  const auto end = bytes::checked_add(offset, length);
  if (!end || *end > nr->initialized_size || length == 0) return std::nullopt;
  // Most blocks lie inside one run.
  if (const auto at = in_one_run(nr->runs, offset, length, cluster_size())) return at;
  auto pieces = map_runs(nr->runs, offset, length);
  if (!pieces || pieces->size() != 1) return std::nullopt;
  return pieces->front().device;
}

Result<std::optional<NameLookup>> Volume::lookup_name(const FileRecord& directory,
                                                      std::u16string_view name) {
  const auto index = NTFS_TRY(index_root(directory));
  if (index.node.size() < index::kNodeIndexLengthOffset + 4) return corrupt(bytes::kFieldOutOfBounds);
  Search search{*this, index, name};
  NTFS_TRY_STATUS(search.node(index.node, 1, std::nullopt));
  return std::move(search.best);
}

Result<std::optional<IndexedName>> Volume::find_entry(const FileRecord& directory,
                                                      std::string_view name) {
  // No on-disk name is the conversion of malformed UTF-8.
  const auto units = bytes::utf8_to_utf16(name);
  if (!units) return std::optional<IndexedName>();
  auto found = NTFS_TRY(lookup_name(directory, *units));
  if (!found) return std::optional<IndexedName>();
  return std::optional<IndexedName>(std::move(*found));
}

Result<std::vector<IndexedName>> Volume::list_directory(const FileRecord& directory) {
  const auto index = NTFS_TRY(index_root(directory));
  std::vector<IndexedName> out;
  NTFS_TRY_STATUS(collect_entries(index, index.node, 0, out));
  // Keys whose refresh waits for the commit are answered from their records.
  if (writing.stale_entries.count() != 0)
    for (auto& entry : out) freshen_listed(entry);
  return out;
}

Status Volume::collect_entries(const DirectoryIndex& index, std::span<const uint8_t> node,
                               unsigned depth, std::vector<IndexedName>& out) {
  // On failure the caller's list is left as it was.
  std::vector<IndexedName> found;
  Listing listing{*this, index, found};
  NTFS_TRY_STATUS(listing.node(node, depth));
  out.insert(out.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  return {};
}

Result<Stat> Volume::stat(FileView& file) {
  const FileRecord& record = file.base();
  Stat s;
  // Every name, through the attribute list when there is one: a file with
  // many hard links keeps most of them in extension records.
  uint64_t links = 0;
  std::optional<filename::FileName> first;
  for (const auto& a : NTFS_TRY(file.find_all(kTypeFileName, u""))) {
    auto name = NTFS_TRY(filename::FileName::parse(NTFS_TRY(a.resident_value())));
    if (name.name_space == filename::kNamespaceDos) continue;
    ++links;
    if (!first) first = std::move(name);
  }
  if (first) s.parent = first->parent;

  auto info = NTFS_TRY(file.find_all(attribute::kTypeStandardInformation, u"", true));
  if (!info.empty()) {
    const auto si = NTFS_TRY(standard_information::StandardInformation::parse(
        NTFS_TRY(info.front().resident_value())));
    s.created = si.created, s.modified = si.modified, s.changed = si.mft_changed;
    s.accessed = si.accessed, s.attributes = si.attributes;
  } else if (first) {
    s.created = first->created, s.modified = first->modified, s.changed = first->mft_changed;
    s.accessed = first->accessed, s.attributes = first->attributes;
  } else {
    return corrupt(kNoStandardInformation);
  }

  const auto point = NTFS_TRY(reparse_point(file));
  if (!record.is_directory()) {
    if (auto data = NTFS_TRY(open_stream(file, attribute::kTypeData, ""))) {
      s.size = data->size();
      s.allocated_size = data->allocated_size();
      // A system-compressed file's clusters are those of its compressed stream.
      if (point && point->other_tag() == reparse::kTagWof) {
        if (auto wof = NTFS_TRY(open_stream(file, attribute::kTypeData, kWofStreamName)))
          s.allocated_size = wof->allocated_size();
      }
    }
  }

  if (point) {
    const reparse::Link* link = point->link();
    s.reparse_tag = link ? reparse::kTagSymlink : *point->other_tag();
    if (link) {
      // A target without a POSIX form leaves the size 0; any other failure
      // (a device error, a damaged parent) is the stat's.
      auto target = link_posix_target(*this, file, *link);
      if (!target && !target.error().is(ErrorKind::Unsupported, kLinkTargetForm))
        return fail(target.error());
      s.size = target ? target->size() : 0;
    } else if (s.reparse_tag == reparse::kTagSymlink || s.reparse_tag == reparse::kTagMountPoint) {
      s.size = 0;
    }
  }

  s.record = record.number;
  s.link_count = uint16_t(std::clamp<uint64_t>(links, 1, UINT16_MAX));
  s.is_directory = record.is_directory();
  return s;
}

Result<Stat> Volume::stat(FileRecord file) {
  auto view = NTFS_TRY(this->view(std::move(file)));
  return stat(view);
}

Result<std::optional<reparse::ReparsePoint>> Volume::reparse_point(FileView& file) {
  auto stream = NTFS_TRY(open_stream(file, attribute::kTypeReparsePoint, ""));
  if (!stream) return std::optional<reparse::ReparsePoint>();
  const auto data = NTFS_TRY(read_whole(*stream, kReparsePointCap, kReparsePointSize));
  return std::optional(NTFS_TRY(reparse::ReparsePoint::parse(data)));
}

Result<std::optional<reparse::ReparsePoint>> Volume::reparse_point(const FileRecord& file) {
  auto view = NTFS_TRY(this->view(file));
  return reparse_point(view);
}

Result<std::string> Volume::link_target(const FileRecord& file) {
  auto view = NTFS_TRY(this->view(file));
  const auto point = NTFS_TRY(reparse_point(view));
  const reparse::Link* link = point ? point->link() : nullptr;
  if (link == nullptr) return fail(Error::not_found());
  return link_posix_target(*this, view, *link);
}

Result<filename::FileName> Volume::first_file_name(FileView& file) {
  auto names = NTFS_TRY(file.find_all(kTypeFileName, u"", true));
  if (names.empty()) return corrupt(kRecordHasNoFileName);
  return filename::FileName::parse(NTFS_TRY(names.front().resident_value()));
}

Result<filename::FileName> Volume::first_file_name(const FileRecord& file) {
  auto view = NTFS_TRY(this->view(file));
  return first_file_name(view);
}

}  // namespace ntfs_core::volume
