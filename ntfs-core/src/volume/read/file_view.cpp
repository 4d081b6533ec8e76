#include "volume/read/file_view.h"

#include <algorithm>

#include "base/bytes.h"
#include "format/collation.h"
#include "format/filename.h"

namespace ntfs_core::volume {

using attribute::Attribute;
using record::FileRecord;

Result<Attribute> FileView::resolve(const attribute::ListEntry& entry) {
  const FileRecord* holder = &base_;
  if (entry.record() != base_.number) {
    auto it = extensions_.find(entry.record());
    if (it == extensions_.end()) {
      auto read = read_(entry.record());
      // A reference past the end of $MFT is damage, not a missing file.
      if (!read && read.error().kind() == ErrorKind::NotFound) return corrupt(kListForeignRecord);
      auto extension = NTFS_TRY(std::move(read));
      // The whole base reference: a base record holds 0 there, which would
      // otherwise pass for an extension of record 0 ($MFT).
      const uint64_t base = extension.base_reference();
      if (!extension.is_in_use() || base == 0 || (base & record::kRecordNumberMask) != base_.number)
        return corrupt(kListForeignRecord);
      it = extensions_.emplace(entry.record(), std::move(extension)).first;
    }
    holder = &it->second;
  }
  // Type, id and name are matched where the attributes lie; only the one
  // found is copied out (a record full of streams copied each it passed).
  auto attributes = holder->attributes();
  attribute::AttributeIter::Place place;
  const char* fault = nullptr;
  while (attributes.next_place(place, fault)) {
    const auto b = place.bytes;  // passed the header checks: fields in bounds
    if (bytes::load_u32(b.data()) != entry.type_code || bytes::load_u16(b.data() + attribute::kIdOffset) != entry.id)
      continue;
    if (collation::units_equal(attribute::name_bytes_of(b), entry.name))
      return attribute::parse_header(b, place.offset);
  }
  if (fault) return corrupt(fault);
  return corrupt(kAttributeListMissingAttribute);
}

Result<std::vector<Attribute>> FileView::find_all(uint32_t type, std::u16string_view name,
                                                  bool first_only) {
  std::vector<Attribute> out;
  if (!list_) {
    auto attributes = base_.attributes();
    while (auto next = attributes.next(type)) {
      auto a = NTFS_TRY(std::move(*next));
      if (!collation::units_equal(a.name_bytes(), name)) continue;
      out.push_back(std::move(a));
      if (first_only) break;
    }
    return out;
  }
  for (const auto& entry : *list_) {
    if (entry.type_code != type || entry.name != name) continue;
    out.push_back(NTFS_TRY(resolve(entry)));
    if (first_only) break;
  }
  return out;
}

Result<std::vector<std::u16string>> FileView::names(
    uint32_t type, const std::function<bool(std::u16string_view)>& accept, bool first_only) {
  std::vector<std::u16string> out;
  // A name is copied once accepted: a list of long stream names was copied
  // whole for every lookup.
  auto take = [&](std::u16string_view name) {
    if (!accept(name) || std::find(out.begin(), out.end(), name) != out.end()) return;
    out.emplace_back(name);
  };
  if (list_) {
    for (const auto& entry : *list_) {
      if (first_only && !out.empty()) break;
      if (entry.type_code == type) take(entry.name);
    }
    return out;
  }
  auto attributes = base_.attributes();
  while (!(first_only && !out.empty())) {
    auto next = attributes.next(type);
    if (!next) break;
    auto a = NTFS_TRY(std::move(*next));
    take(filename::Utf16le{a.name_bytes()}.to_units());
  }
  return out;
}

std::vector<uint64_t> FileView::records() const {
  std::vector<uint64_t> out{base_.number};
  for (const auto& [number, record] : extensions_) out.push_back(number);
  return out;
}

}  // namespace ntfs_core::volume
