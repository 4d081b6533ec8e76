#include "frame.h"

#include <exception>
#include <string_view>
#include <new>
#include <stdexcept>

#include "base/bytes.h"

namespace ntfs_ffi {

using ntfs_core::Error;
using ntfs_core::record::FileRecord;

bool is_utf8(const char* name, size_t length) {
  return ntfs_core::bytes::utf8_to_utf16(std::string_view(name, length)).has_value();
}

ntfs_core::Result<FileRecord> usable_record(ntfs_core::volume::Volume& volume, uint64_t number) {
  auto record = NTFS_TRY(volume.read_record(number));
  // The whole base reference, sequence included: an extension record of
  // $MFT itself names record 0, whose number part is 0 like a base record's.
  const uint64_t base = NTFS_TRY(
      ntfs_core::bytes::u64_at(record.data, ntfs_core::record::kBaseReferenceOffset));
  if (!record.is_in_use() || base != 0) return ntfs_core::fail(Error::not_found());
  return record;
}

int32_t exception_failure() noexcept {
  int32_t number = Error::kErrnoIo;
  try {
    throw;
  } catch (const std::bad_alloc&) {
    number = kErrnoNoMemory;
  } catch (const std::length_error&) {
    number = kErrnoNoMemory;  // a container asked for more than it can hold
  } catch (...) {
  }
  return failure(Error::device(number));
}

}  // namespace ntfs_ffi
