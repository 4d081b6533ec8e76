// The C interface's reading functions: stat, lookup, file data, listing,
// link targets and named streams. Each runs under the handle's shared lock.
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "fill_stat.h"
#include "frame.h"
#include "ntfs_ffi.h"
#include "read.h"
#include "volume/read/stream.h"
#include "volume/core/volume.h"

namespace ntfs_ffi {
namespace {

using ntfs_core::Error;
using ntfs_core::Result;
using ntfs_core::Status;
using ntfs_core::volume::IndexedName;
using ntfs_core::volume::Volume;

// A listed entry described from its index copy of $FILE_NAME.
NtfsStat entry_stat(const IndexedName& entry, uint64_t directory) {
  const auto& name = entry.file_name;
  // The directory bit in the index copy decides size and kind here, and is masked out of the flags
  // handed to the caller.
  const bool is_directory = (name.attributes & ntfs_core::filename::kAttributeIndexDirectory) != 0;
  NtfsStat out{};
  out.record = entry.record;
  out.parent = directory;
  out.size = is_directory ? 0 : name.data_size;
  out.allocated_size = name.allocated_size;
  fill_times(out, name.created, name.modified, name.mft_changed, name.accessed);
  out.flags = name.attributes & ~ntfs_core::filename::kAttributeIndexDirectory;
  // The index copy of $FILE_NAME carries no link count, so 1 is reported even for a file with
  // several names.
  out.link_count = 1;
  out.kind = stat_kind(name.reparse_tag, is_directory);
  return out;
}

// A link's entry from its own record; none when that fails in any way (the
// entry is then described from the index).
std::optional<NtfsStat> link_stat(Volume& volume, uint64_t record) {
  auto file = usable_record(volume, record);
  // The error is dropped on purpose: one unreadable link record must not end the whole listing.
  if (!file) return std::nullopt;
  auto stat = volume.stat(std::move(*file));
  if (!stat) return std::nullopt;
  return fill_stat(*stat);
}

}  // namespace

Result<NtfsStat> lookup(Volume& volume, uint64_t directory, std::u16string_view name) {
  const auto parent = NTFS_TRY(usable_record(volume, directory));
  const auto entry = NTFS_TRY(volume.lookup_name(parent, name));
  // NTFS_TRY has already passed on real failures of the search; an empty result means the
  // directory was searched and has no such name.
  if (!entry) return ntfs_core::fail(Error::not_found());
  auto file = NTFS_TRY(usable_record(volume, entry->record));
  // A record number can be reused for another file, and its sequence number then changes. An entry
  // holding sequence 3 for a record now at 4 names a file that is gone, so its stat must not be
  // returned. The check comes before the move below, which gives the record away.
  if (file.sequence() != entry->sequence) return ntfs_core::corrupt(kStaleDirectoryEntry);
  return fill_stat(NTFS_TRY(volume.stat(std::move(file))));
}

}  // namespace ntfs_ffi

using ntfs_core::Status;
using ntfs_core::volume::Volume;
using ntfs_ffi::boundary;
using ntfs_ffi::kArgumentFault;
using ntfs_ffi::reading_call;
using ntfs_ffi::usable_record;

extern "C" {

int32_t ntfs_stat(VolumeHandle* h, uint64_t record, NtfsStat* out) {
  if (h == nullptr || out == nullptr) return kArgumentFault;
  return reading_call(*h, [&](Volume& volume) -> Status {
    // ntfs_read_dir notes its entries for this lookup. A hit answers without going through
    // usable_record; otherwise the record is read below.
    if (const auto listed = volume.listed_stat(record)) {
      *out = ntfs_ffi::fill_stat(*listed);
      return {};
    }
    auto file = NTFS_TRY(usable_record(volume, record));
    *out = ntfs_ffi::fill_stat(NTFS_TRY(volume.stat(std::move(file))));
    return {};
  });
}

int32_t ntfs_lookup(VolumeHandle* h, uint64_t directory, const char* name, size_t length,
                    NtfsStat* out) {
  if (h == nullptr || name == nullptr || out == nullptr) return kArgumentFault;
  // The conversion runs outside reading_call and may allocate, so it needs a boundary of its own
  // to keep exceptions from reaching C.
  return boundary([&] {
    // Converted once, here: no on-disk name is the conversion of malformed UTF-8.
    const auto units = ntfs_core::bytes::utf8_to_utf16(std::string_view(name, length));
    // Returned directly and not through failure, so the last-error text is not replaced.
    if (!units) return NTFS_E_NOT_FOUND;
    return reading_call(*h, [&](Volume& volume) -> Status {
      *out = NTFS_TRY(ntfs_ffi::lookup(volume, directory, *units));
      return {};
    });
  });
}

int32_t ntfs_read(VolumeHandle* h, uint64_t record, uint64_t offset, void* buffer, size_t length,
                  size_t* got) {
  if (h == nullptr || buffer == nullptr || got == nullptr) return kArgumentFault;
  return reading_call(*h, [&](Volume& volume) -> Status {
    const auto file = NTFS_TRY(usable_record(volume, record));
    if (file.is_directory()) return ntfs_core::fail(ntfs_core::Error::not_found());
    // Kept between calls, so that reading a fragmented file piece by piece
    // does not open it again each time.
    const auto data = NTFS_TRY(volume.file_data(file));
    // A file without a data stream reads as empty: success with zero bytes, not NotFound.
    if (!data) {
      *got = 0;
      return {};
    }
    *got = NTFS_TRY(volume.read_stream(
        *data, offset, std::span(static_cast<uint8_t*>(buffer), length)));
    return {};
  });
}

int32_t ntfs_read_dir(VolumeHandle* h, uint64_t directory, void* context,
                      NtfsDirEntryFn callback) {
  if (h == nullptr || callback == nullptr) return kArgumentFault;
  return reading_call(*h, [&](Volume& volume) -> Status {
    const auto parent = NTFS_TRY(usable_record(volume, directory));
    // Taken whole before the first callback.
    const auto entries = NTFS_TRY(volume.list_directory(parent));
    // A stat of each entry often follows.
    volume.note_listed(entries);
    std::string name;  // one buffer for every entry's name
    for (const auto& entry : entries) {
      // System files and the root's entry for itself.
      if (entry.record < ntfs_ffi::kFirstUserRecord) continue;
      // Ordinary entries are described from the index alone, without reading their records; only
      // link tags cost a record read.
      std::optional<NtfsStat> stat;
      if (ntfs_ffi::is_link_tag(entry.file_name.reparse_tag))
        stat = ntfs_ffi::link_stat(volume, entry.record);
      if (!stat) stat = ntfs_ffi::entry_stat(entry, directory);
      ntfs_core::bytes::utf16_to_utf8(entry.file_name.name, name);
      // The name buffer is overwritten by the next entry and the stat ends with this turn, so the
      // callback must copy what it wants to keep. It runs under the shared lock, so a slow
      // callback holds up changing calls.
      callback(context, name.data(), name.size(), &*stat);
    }
    return {};
  });
}

int32_t ntfs_read_link(VolumeHandle* h, uint64_t record, char* buffer, size_t capacity,
                       size_t* length) {
  if (h == nullptr || buffer == nullptr || length == nullptr) return kArgumentFault;
  // Carried outside the body because a Status can only hold an engine error, and kArgumentFault is
  // not the code of any.
  bool too_long = false;
  const int32_t code = reading_call(*h, [&](Volume& volume) -> Status {
    const auto file = NTFS_TRY(usable_record(volume, record));
    const auto target = NTFS_TRY(volume.link_target(file));
    // A 12-byte target with capacity 10 ends as -1, with buffer and *length untouched. With
    // capacity 12 it fits exactly, since no terminator is written and the caller goes by *length.
    if (target.size() > capacity) {
      too_long = true;
      return {};
    }
    std::memcpy(buffer, target.data(), target.size());
    *length = target.size();
    return {};
  });
  return too_long ? kArgumentFault : code;
}

int32_t ntfs_read_stream(VolumeHandle* h, uint64_t record, const char* name, size_t name_length,
                         uint64_t offset, void* buffer, size_t length, size_t* got) {
  if (h == nullptr || name == nullptr || buffer == nullptr || got == nullptr) return kArgumentFault;
  // In NTFS the empty name belongs to the unnamed data, which ntfs_read serves.
  if (name_length == 0) return kArgumentFault;
  return boundary([&] {
    // Only validated, not converted as in ntfs_lookup: open_stream is given the UTF-8 bytes.
    // Malformed input cannot name a stream, so the answer is NotFound without new error text.
    if (!ntfs_ffi::is_utf8(name, name_length)) return NTFS_E_NOT_FOUND;
    return reading_call(*h, [&](Volume& volume) -> Status {
      const auto file = NTFS_TRY(usable_record(volume, record));
      const auto stream = NTFS_TRY(volume.open_stream(file, ntfs_core::attribute::kTypeData,
                                                      std::string_view(name, name_length)));
      // Unlike missing unnamed data in ntfs_read, a missing named stream is an error.
      if (!stream) return ntfs_core::fail(ntfs_core::Error::not_found());
      *got = NTFS_TRY(volume.read_stream(
          *stream, offset, std::span(static_cast<uint8_t*>(buffer), length)));
      return {};
    });
  });
}

int32_t ntfs_list_streams(VolumeHandle* h, uint64_t record, void* context, NtfsStreamFn callback) {
  if (h == nullptr || callback == nullptr) return kArgumentFault;
  return reading_call(*h, [&](Volume& volume) -> Status {
    // One view of the file for the listing and every stream's size.
    auto file = NTFS_TRY(volume.view(NTFS_TRY(usable_record(volume, record))));
    for (const auto& name : NTFS_TRY(volume.list_streams(file))) {
      // Sizes are fetched between callbacks, so an error here ends the call after earlier streams
      // were already reported. A stream that is merely not found is reported with size 0.
      const auto stream = NTFS_TRY(volume.open_stream(file, ntfs_core::attribute::kTypeData, name));
      callback(context, name.data(), name.size(), stream ? stream->size() : 0);
    }
    return {};
  });
}

}  // extern "C"
