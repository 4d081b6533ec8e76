// The times and file attributes of $STANDARD_INFORMATION in a record image:
// what set_times, create, remove, rename, named-stream and data changes patch
// before they write the record.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "base/error.h"
#include "format/record.h"

namespace ntfs_core::volume {

// The value range [start, end) of the record's resident $STANDARD_INFORMATION,
// holding at least the four times and the attributes. Corrupt "record has no
// standard information", "expected resident attribute", "field out of bounds".
Result<std::pair<size_t, size_t>> standard_information_range(const record::FileRecord& record);

// Sets the given times; absent ones stay.
struct TimePatch {
  std::optional<uint64_t> created;
  std::optional<uint64_t> modified;
  std::optional<uint64_t> mft_changed;
  std::optional<uint64_t> accessed;
};
Status patch_times(record::FileRecord& record, const TimePatch& times);

// Modified, MFT-changed and accessed times := time (a directory whose entries
// changed).
Status touch_directory(record::FileRecord& record, uint64_t time);
// MFT-changed time := time (a renamed file, a changed named stream).
Status patch_change_time(record::FileRecord& record, uint64_t time);
// Sets, then clears bits of the $STANDARD_INFORMATION file attributes.
Status change_file_attributes(record::FileRecord& record, uint32_t set, uint32_t clear);

}  // namespace ntfs_core::volume
