// What removal and rename learn about a named record (its names, whether a
// directory is empty) and the freeing of a file's records and clusters.
#include <algorithm>
#include <set>
#include <unordered_set>

#include "base/bytes.h"
#include "format/filename.h"
#include "format/index_block.h"
#include "format/index_node.h"
#include "volume/namespace/namespace.h"
#include "volume/namespace/times.h"
#include "volume/core/volume.h"

namespace ntfs_core::volume {

using allocator::Extent;
using attribute::kTypeFileName;
using record::FileRecord;

namespace {

// Depth counts from 0 at the block directly under the index root, so this limit lets a walk pass
// through at most kIndexMaxDepth levels of blocks.
constexpr unsigned kDeepestBlock = kIndexMaxDepth - 1;

// A Win32 name and its DOS name differ in text, so comparing names can't pair them; the name
// spaces do. A name in any other name space has no partner.
bool is_partner(uint8_t looked_up, uint8_t other) {
  return (looked_up == filename::kNamespaceWin32 && other == filename::kNamespaceDos) ||
         (looked_up == filename::kNamespaceDos && other == filename::kNamespaceWin32);
}

// Frees one record: in-use flag cleared and sequence number advanced before
// its bit is cleared.
Status free_record(Volume& v, FileRecord record) {
  // The record came in by value: the flag and sequence number change in this copy, and the
  // caller's image stays as it was.
  record.mark_free();
  NTFS_TRY_STATUS(v.write_record(record));
  return v.set_record_bit(record.number, false);
}

}  // namespace

Result<std::vector<FileNameAt>> file_names(const FileRecords& file) {
  std::vector<FileNameAt> out;
  for (const auto& [at, a] : NTFS_TRY(file.find_all(kTypeFileName, u""))) {
    if (a.is_non_resident) return corrupt(attribute::kExpectedResident);
    const auto value = NTFS_TRY(a.resident_value());
    // The length byte counts UTF-16 units, so a 5-unit name needs kNameOffset + 10 bytes. The
    // first test must stay first, because the second one reads that byte.
    if (value.size() <= filename::kNameLengthOffset ||
        value.size() < filename::kNameOffset + 2 * size_t(value[filename::kNameLengthOffset]))
      return corrupt(bytes::kFieldOutOfBounds);
    out.push_back({at, NTFS_TRY(filename::FileName::parse(value))});
  }
  return out;
}

Result<MatchedNames> Volume::matching_names(const FileRecords& file, uint64_t directory,
                                            const NameLookup& found) {
  const auto upcase = NTFS_TRY(this->upcase());
  MatchedNames out;
  for (auto& n : NTFS_TRY(file_names(file))) {
    // The parent must match even for an equal name, since a hard link may carry the same name in
    // another directory. Example: a Win32 and DOS pair in directory 40 and a POSIX name in
    // directory 50. Looking up either name of the pair in 40 matches both and leaves `remaining`
    // at 1, which removal then stores as the link count.
    const bool belongs =
        n.name.parent == directory &&
        (collation::collate(upcase, n.name.name, found.file_name.name) == 0 ||
         is_partner(found.file_name.name_space, n.name.name_space));
    if (belongs)
      out.matched.push_back(std::move(n));
    else if (n.name.name_space != filename::kNamespaceDos)
      ++out.remaining;
  }
  // Callers may rely on at least one match: rename takes the first one's place and attribute id.
  if (out.matched.empty()) return corrupt(kNoMatchingFileName);
  return out;
}

Result<FileRecord> Volume::read_named_record(const NameLookup& found, const char* system_refusal) {
  if (found.record < kFirstUserRecord) return unsupported(system_refusal);
  NTFS_TRY_STATUS(refuse_journal_file(found.record));
  auto record = NTFS_TRY(read_record(found.record));
  // An entry is stale when its record was freed, became an extension record, or was reused under
  // another sequence number. Without the sequence test, a leftover entry could remove or rename an
  // unrelated file.
  if (!record.is_in_use() || record.base_reference() != 0 || record.sequence() != found.sequence)
    return corrupt(kStaleDirectoryEntry);
  return record;
}

// Changes the record images only; the caller still has to set the link count and write them.
Status remove_attributes(FileRecords& file, const std::vector<FileNameAt>& names) {
  for (const auto& n : names) NTFS_TRY_STATUS(file.remove(n.at));
  return {};
}

Result<bool> Volume::is_directory_empty(const FileRecord& directory) {
  const auto index = NTFS_TRY(index_root(directory));
  auto it = NTFS_TRY(index::entries(index.node));
  auto next = it.next();
  if (!next) return corrupt(index::kIndexNodeNoEndEntry);
  const auto first = NTFS_TRY(std::move(*next));
  if (!first.last) return false;
  // An end entry without a child closes a root that holds no names. With a child, the names may
  // lie in blocks below, or those blocks may hold none, so the tree has to be walked.
  if (!first.child) return true;
  std::vector<IndexedName> listed;
  NTFS_TRY_STATUS(collect_entries(index, index.node, 0, listed));
  if (!listed.empty()) return false;
  std::unordered_set<uint64_t> visited;
  // An empty listing alone is not taken as proof: the blocks are walked again and every entry
  // except the end entries is counted.
  return NTFS_TRY(subtree_has_entries(index, *first.child, 0, visited)) == 0;
}

Result<uint64_t> Volume::subtree_has_entries(const DirectoryIndex& index, uint64_t vcn,
                                             unsigned depth, std::unordered_set<uint64_t>& visited) {
  if (depth > kDeepestBlock) return corrupt(kIndexTooDeep);
  // `visited` is shared by the whole walk, so a loop, or two entries leading to one block, ends in
  // Corrupt instead of repeated reads.
  if (!visited.insert(vcn).second) return corrupt(kIndexBlockRevisited);
  const auto block = NTFS_TRY(read_index_block(index, vcn));
  if (block->size() < index::kBlockNodeOffset + 8) return corrupt(bytes::kFieldOutOfBounds);
  const auto node = std::span<const uint8_t>(*block).subspan(index::kBlockNodeOffset);
  const uint32_t first = bytes::load_u32(node.data() + index::kNodeFirstEntryOffset);
  const uint32_t length = bytes::load_u32(node.data() + index::kNodeIndexLengthOffset);
  if (first < index::kNodeHeaderSize || first % 8 != 0 || length < first || length > node.size())
    return corrupt(index::kIndexNodeHeader);
  auto it = NTFS_TRY(index::entries(node));
  uint64_t count = 0;
  while (auto next = it.next()) {
    const auto e = NTFS_TRY(std::move(*next));
    // The child is followed before the test for the end entry, because an end entry can have one
    // too. A node with two names whose end entry leads to a leaf with three counts 5.
    if (e.child) count += NTFS_TRY(subtree_has_entries(index, *e.child, depth + 1, visited));
    if (e.last) break;
    ++count;
  }
  return count;
}

// Appends to `out` the clusters of this one record's non-resident attributes; a file with
// extension records needs a call for each.
Status Volume::record_extents(const FileRecord& record, std::vector<Extent>& out) {
  const uint64_t clusters = cluster_count();
  auto it = record.attributes();
  while (auto next = it.next()) {
    const auto a = NTFS_TRY(std::move(*next));
    if (!a.is_non_resident) continue;
    for (const auto& run : NTFS_TRY(a.non_resident()).runs) {
      if (!bytes::checked_add(run.vcn, run.length)) return corrupt(kRunOutsideVolume);
      if (!run.lcn) continue;  // a sparse run holds no clusters
      // A negative or overflowing range is refused, as is one past the volume's end. With 1000
      // clusters, a run of 10 at 990 ends at 1000 and passes; a run of 11 does not.
      const auto end = *run.lcn >= 0 ? bytes::checked_add(uint64_t(*run.lcn), run.length) : std::nullopt;
      if (!end || *end > clusters) return corrupt(kRunOutsideVolume);
      if (run.length > 0) out.emplace_back(uint64_t(*run.lcn), run.length);
    }
  }
  return {};
}

// Reads and checks every record before the first write, so a corrupt list or run is refused while
// the file's records are still untouched.
Status Volume::free_file_storage(const FileRecord& record) {
  std::vector<Extent> extents;
  NTFS_TRY_STATUS(record_extents(record, extents));
  std::vector<FileRecord> extensions;
  if (auto list = NTFS_TRY(record.find(attribute::kTypeAttributeList, ""))) {
    // The list can name one record many times. The set keeps each once, so no extension's clusters
    // are gathered or freed twice.
    std::set<uint64_t> numbers;
    for (const auto& entry : NTFS_TRY(attribute_list(*list)))
      if (entry.record() != record.number) numbers.insert(entry.record());
    for (uint64_t n : numbers) {
      auto extension = NTFS_TRY(read_record(n));
      // An extension must point back to this base record; otherwise a damaged list would free
      // another file's record and clusters.
      if (!extension.is_in_use() || extension.base_record() != record.number)
        return corrupt(kForeignExtensionRecord);
      NTFS_TRY_STATUS(record_extents(extension, extents));
      extensions.push_back(std::move(extension));
    }
  }
  NTFS_TRY_STATUS(free_record(*this, record));
  for (auto& extension : extensions) NTFS_TRY_STATUS(free_record(*this, std::move(extension)));
  // The clusters go last, once no in-use record of the file refers to them.
  return release_and_flush(extents);
}

}  // namespace ntfs_core::volume
