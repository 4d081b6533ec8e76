// The security of a new file or directory: a security id taken over from a
// neighbour of the same kind, else from its parent, else from the first such
// record of the volume; every id found is one that $Secure already holds.
//
// Volumes made by mkntfs and written by ntfs-3g hold no security ids: each
// item carries its own $SECURITY_DESCRIPTOR. There a new item takes a copy of
// a neighbour's of the same kind, else of its parent's, rather than failing.
// The metadata files under $Extend (view indexes) are never a source. Where
// nothing lends a descriptor that fits (a fresh volume keeps its root's large
// one outside the record), the item gets the one ntfs-3g gives the files it
// makes: owned by Administrators, full access for everyone, inherited.
#include <unordered_set>

#include "base/bytes.h"
#include "format/index_block.h"
#include "format/index_node.h"
#include "format/standard_information.h"
#include "volume/namespace/namespace.h"
#include "volume/namespace/security_cache.h"
#include "volume/core/volume.h"

namespace ntfs_core::volume {

using record::FileRecord;

namespace {

// The security id of a resident $STANDARD_INFORMATION long enough to hold
// one; 0 when it holds none.
Result<uint32_t> security_id_of(const FileRecord& record) {
  auto info = NTFS_TRY(record.find(attribute::kTypeStandardInformation, ""));
  if (!info) return uint32_t(0);
  if (info->is_non_resident) return corrupt(attribute::kExpectedResident);
  const auto value = NTFS_TRY(info->resident_value());
  if (value.size() < standard_information::kSecurityIdOffset + 4) return uint32_t(0);
  return bytes::load_u32(value.data() + standard_information::kSecurityIdOffset);
}

// The records of a directory's first `limit` entries in index order, with
// their names, system records and DOS-only names skipped. The walk stops
// there: asking a large directory for a few neighbours costs a few blocks,
// not the whole index.
struct Neighbour {
  uint64_t record;
  std::u16string name;
};

struct FirstEntries {
  Volume& volume;
  const DirectoryIndex& index;
  size_t limit;
  std::vector<Neighbour> found{};
  std::unordered_set<uint64_t> visited{};

  Status node(std::span<const uint8_t> node, unsigned depth) {
    if (depth >= kIndexMaxDepth) return corrupt(kIndexTooDeep);
    auto it = NTFS_TRY(index::entries(node));
    while (found.size() < limit) {
      auto next = it.next();
      if (!next) break;
      const auto e = NTFS_TRY(std::move(*next));
      if (e.child) {
        if (!visited.insert(*e.child).second) return corrupt(kIndexBlockRevisited);
        auto block = NTFS_TRY(volume.read_index_block(index, *e.child));
        NTFS_TRY_STATUS(this->node(std::span<const uint8_t>(*block).subspan(index::kBlockNodeOffset),
                                   depth + 1));
        if (found.size() >= limit) break;
      }
      if (e.last) break;
      auto name = NTFS_TRY(filename::FileName::parse(e.key));
      const uint64_t number = e.file_reference & record::kRecordNumberMask;
      if (name.name_space == filename::kNamespaceDos || number < kFirstUserRecord) continue;
      found.push_back({number, std::move(name.name)});
    }
    return {};
  }
};

Result<std::vector<Neighbour>> first_entries(Volume& v, const FileRecord& directory) {
  const auto index = NTFS_TRY(v.index_root(directory));
  FirstEntries first{v, index, kSecuritySiblings};
  NTFS_TRY_STATUS(first.node(index.node, 0));
  return std::move(first.found);
}

// Self-relative: owner and group S-1-5-32-544, a DACL of one ACE allowing
// 0x1F01FF to S-1-1-0 with object and container inheritance.
constexpr uint8_t kOpenDescriptor[80] = {
    0x01, 0x00, 0x04, 0x80, 0x14, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x34, 0x00, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x20, 0x00, 0x00, 0x00,
    0x20, 0x02, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x20, 0x00, 0x00, 0x00,
    0x20, 0x02, 0x00, 0x00, 0x02, 0x00, 0x1c, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x03, 0x14, 0x00,
    0xff, 0x01, 0x1f, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};

// A resident $SECURITY_DESCRIPTOR value of the record, if any.
Result<std::optional<std::vector<uint8_t>>> descriptor_of(const FileRecord& record) {
  auto sd = NTFS_TRY(record.find(kTypeSecurityDescriptor, ""));
  if (!sd || sd->is_non_resident) return std::optional<std::vector<uint8_t>>();
  const auto value = NTFS_TRY(sd->resident_value());
  if (value.empty()) return std::optional<std::vector<uint8_t>>();
  return std::optional(std::vector<uint8_t>(value.begin(), value.end()));
}

// A record of the kind that may lend its security to a new item.
std::optional<FileRecord> lender(Volume& v, NodeKind kind, uint64_t number) {
  auto record = v.read_record(number);
  if (!record || !record->is_in_use() || record->base_reference() != 0 ||
      (record->data.size() > record::kFlagsOffset + 1 &&
       (record->data[record::kFlagsOffset] & kRecordFlagsViewIndex)) ||
      record->is_directory() != (kind == NodeKind::Directory))
    return std::nullopt;
  return std::move(*record);
}

}  // namespace

namespace {

// The answer of inherit_security with what it read: the records (the
// directory's own first), the lender's name, and whether it may be kept (it
// did not come from the scan of the volume's records).
struct Inherited {
  SecurityCache::Answer answer;
  bool keep = true;
};

}  // namespace

Result<InheritedSecurity> Volume::inherit_security(const FileRecord& parent, NodeKind kind) {
  const bool found_none = security_scan_found_none[size_t(kind)];
  if (auto kept = cache.security.find(parent.number, kind, found_none)) {
    // As inheriting an id afresh does: ids exist on the volume.
    if (kept->security.id != 0) security_scan_found_none[size_t(kind)] = false;
    auto security = kept->security;
    cache.security.carry(SecurityCache::Carried{parent.number, kind, std::move(*kept)});
    return security;
  }
  cache.security.carry(std::nullopt);
  Inherited got;
  auto& records = got.answer.records;
  records.push_back(parent.number);
  const auto neighbours = NTFS_TRY(first_entries(*this, parent));
  auto answer = [&](InheritedSecurity security, const Neighbour* lender) -> InheritedSecurity {
    got.answer.security = security;
    if (lender) got.answer.lender = lender->name;
    if (got.keep)
      cache.security.carry(SecurityCache::Carried{parent.number, kind, std::move(got.answer)});
    return security;
  };

  // An id from the first neighbour of the kind that has one, else the
  // directory's own, else the first of the volume's records.
  bool& scan_found_none = security_scan_found_none[size_t(kind)];
  for (const auto& n : neighbours) {
    records.push_back(n.record);
    if (auto id = NTFS_TRY(directory_security_id(kind, n.record))) {
      scan_found_none = false;
      return answer({*id, {}}, &n);
    }
  }
  if (uint32_t id = NTFS_TRY(security_id_of(parent)); id != 0) {
    scan_found_none = false;
    return answer({id, {}}, nullptr);
  }
  if (!scan_found_none) {
    // Without the mark every new item on a volume that keeps no ids would
    // read up to 4,096 records.
    if (auto id = NTFS_TRY(scan_security_id(kind))) {
      got.keep = false;
      return answer({*id, {}}, nullptr);
    }
    scan_found_none = true;
  }

  // No ids: a copy of a neighbour's descriptor, else of the directory's,
  // else the open one.
  for (const auto& n : neighbours) {
    if (auto record = lender(*this, kind, n.record))
      if (auto descriptor = NTFS_TRY(descriptor_of(*record)))
        return answer({0, std::move(*descriptor)}, &n);
  }
  if (auto descriptor = NTFS_TRY(descriptor_of(parent))) return answer({0, std::move(*descriptor)}, nullptr);
  return answer({0, std::vector<uint8_t>(std::begin(kOpenDescriptor), std::end(kOpenDescriptor))}, nullptr);
}

void Volume::keep_inherited(uint64_t directory, NodeKind kind, uint64_t record,
                            std::u16string_view name) {
  auto carried = cache.security.take_carried();
  if (!carried || carried->directory != directory || carried->kind != kind) return;
  auto& answer = carried->answer;
  // The new item lends the same answer from where its name sorts: when that
  // is before the lender (or nothing lent) it is the first to lend now.
  // After the lender it changes nothing the answer read.
  bool first = !answer.lender;
  if (!first) {
    auto table = upcase();
    if (!table) return;
    first = collation::collate(*table, name, *answer.lender) <= 0;
  }
  if (first) {
    if (answer.records.size() >= kSecurityCacheRecords) return;
    answer.records.push_back(record);
    answer.lender = std::u16string(name);
  }
  cache.security.insert(directory, kind, std::move(answer));
}

Result<uint32_t> Volume::inherit_security_id(const FileRecord& parent, NodeKind kind) {
  // Without the mark every new item on a volume that keeps no ids would read
  // up to 4,096 records.
  bool& found_none = security_scan_found_none[size_t(kind)];
  const auto inherited = [&](uint32_t id) {
    found_none = false;
    return id;
  };
  for (const auto& n : NTFS_TRY(first_entries(*this, parent)))
    if (auto id = NTFS_TRY(directory_security_id(kind, n.record))) return inherited(*id);
  if (uint32_t id = NTFS_TRY(security_id_of(parent)); id != 0) return inherited(id);
  if (!found_none) {
    if (auto id = NTFS_TRY(scan_security_id(kind))) return *id;
    found_none = true;
  }
  return unsupported(kNoSecurityToInherit);
}

Result<std::optional<uint32_t>> Volume::scan_security_id(NodeKind kind) {
  // Records the bitmap marks free are not read: most of a grown $MFT is free,
  // and a free record lends nothing.
  const uint64_t end = std::min<uint64_t>(record_count(), kSecurityScanEnd);
  const auto bits = NTFS_TRY(record_bits((end + 7) / 8));
  for (uint64_t number = kFirstUserRecord; number < end; ++number) {
    if (number / 8 < bits.size() && !((bits[number / 8] >> (number % 8)) & 1)) continue;
    if (auto id = NTFS_TRY(directory_security_id(kind, number))) return id;
  }
  return std::optional<uint32_t>();
}

Result<std::optional<uint32_t>> Volume::directory_security_id(NodeKind kind, uint64_t number) {
  auto record = lender(*this, kind, number);
  if (!record) return std::optional<uint32_t>();
  const uint32_t id = NTFS_TRY(security_id_of(*record));
  return id != 0 ? std::optional(id) : std::nullopt;
}

}  // namespace ntfs_core::volume
