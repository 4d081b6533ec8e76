// One file as one operation sees it: its base record, the entries of its
// attribute list (read once) and the extension records that the list names
// (each read at most once). Every walk through a file's attributes goes
// through here, with one set of checks: an extension record must be in use
// and belong to the base record, and must hold the attribute its entry names.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "format/attribute.h"
#include "format/attribute_list.h"
#include "format/record.h"

namespace ntfs_core::volume {

inline constexpr const char* kListForeignRecord = "attribute list points to a foreign record";
inline constexpr const char* kAttributeListMissingAttribute =
    "attribute list points to a missing attribute";

class FileView {
 public:
  // Reads a record by number; NotFound past the end of $MFT.
  using RecordReader = std::function<Result<record::FileRecord>(uint64_t number)>;

  FileView(record::FileRecord base, std::optional<std::vector<attribute::ListEntry>> list,
           RecordReader read)
      : base_(std::move(base)), list_(std::move(list)), read_(std::move(read)) {}

  const record::FileRecord& base() const { return base_; }
  uint64_t number() const { return base_.number; }
  // The attribute list's entries; none when the base record has no list.
  const std::optional<std::vector<attribute::ListEntry>>& list() const { return list_; }

  // The attribute that a list entry names, from whichever record holds it.
  // Corrupt "attribute list points to a foreign record" for an extension
  // record that is past $MFT's end, not in use or another file's, and
  // "attribute list points to a missing attribute" when it lacks the
  // attribute.
  Result<attribute::Attribute> resolve(const attribute::ListEntry& entry);

  // Every attribute of `type` named exactly `name` ("" for unnamed): in list
  // order when there is a list, else in record order. With `first_only` the
  // walk stops at the first one, so damage behind it is never reached.
  Result<std::vector<attribute::Attribute>> find_all(uint32_t type, std::u16string_view name,
                                                     bool first_only = false);

  // The names of `type` attributes (in the same order, each once) for which
  // `accept` holds; stops at the first when `first_only`.
  Result<std::vector<std::u16string>> names(uint32_t type,
                                            const std::function<bool(std::u16string_view)>& accept,
                                            bool first_only = false);

  // The records read so far, the base record first.
  std::vector<uint64_t> records() const;

 private:
  record::FileRecord base_;
  std::optional<std::vector<attribute::ListEntry>> list_;
  RecordReader read_;
  std::map<uint64_t, record::FileRecord> extensions_;
};

}  // namespace ntfs_core::volume
