// Texts and constants of the namespace operations: create, remove, rename,
// set times, the journal file and named streams (create.cpp, remove.cpp,
// rename.cpp, times.cpp, security.cpp, journal_file.cpp, named_stream.cpp).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "format/filename.h"
#include "format/record.h"
#include "volume/data/file_records.h"
#include "volume/space/mft_records.h"

namespace ntfs_core::volume {

inline constexpr const char* kStaleDirectoryEntry = "stale directory entry";
inline constexpr const char* kRemovalOfSystemFile = "removal of a system file";
inline constexpr const char* kRenameOfSystemFile = "rename of a system file";
inline constexpr const char* kNoMatchingFileName = "directory entry has no matching file name";
inline constexpr const char* kNoSecurityToInherit = "no security descriptor to inherit";
inline constexpr const char* kForeignExtensionRecord = "attribute list points to a foreign record";
inline constexpr const char* kStreamOnSystemFile = "stream on a system file";

// What `Volume::create` makes.
enum class NodeKind : uint8_t { File = 0, Directory = 1 };

// $STANDARD_INFORMATION and $FILE_NAME file attributes.
inline constexpr uint32_t kAttributeHidden = 0x2;
inline constexpr uint32_t kAttributeSystem = 0x4;
inline constexpr uint32_t kAttributeArchive = 0x20;
// The bits of $FILE_NAME attributes that mirror $STANDARD_INFORMATION's.
inline constexpr uint32_t kMirroredAttributes = 0x0FFFFFFF;

// A new file takes its security id from at most this many of its parent's
// entries, else from the records below this number.
inline constexpr size_t kSecuritySiblings = 32;
inline constexpr uint64_t kSecurityScanEnd = 4120;

// Record flags of the $Extend metadata files (view indexes).
inline constexpr uint8_t kRecordFlagsViewIndex = 0x0C;
inline constexpr uint32_t kTypeSecurityDescriptor = 0x50;

// What a new item inherits: a security id, or (id 0) a copy of a
// $SECURITY_DESCRIPTOR value.
struct InheritedSecurity {
  uint32_t id = 0;
  std::vector<uint8_t> descriptor;
};

// A move walks at most this many parents up from its target directory.
inline constexpr unsigned kAncestryLimit = 512;

// An item that a rename replaces and that loses its last name that way is
// kept in the root under this prefix and its record number in decimal, its
// orphan name, until the caller removes that name.
inline constexpr std::u16string_view kOrphanPrefix = u".varnontfs-orphan-";
std::u16string orphan_name(uint64_t record);

// The journal file's size when it is made: the volume's bytes / 64, kept
// within these bounds and rounded up to whole clusters.
inline constexpr uint64_t kJournalSizeDivisor = 64;
inline constexpr uint64_t kJournalSizeMin = 262144;
inline constexpr uint64_t kJournalSizeMax = 8388608;
// The journal's header block, zeroed when it is attached.
inline constexpr uint64_t kJournalHeaderBlock = 4096;

// The size of a journal file made on a volume of `clusters` x `cluster_size`.
constexpr uint64_t journal_file_size(uint64_t clusters, uint64_t cluster_size) {
  const uint64_t bytes = clusters > UINT64_MAX / cluster_size ? UINT64_MAX : clusters * cluster_size;
  uint64_t size = bytes / kJournalSizeDivisor;
  size = size < kJournalSizeMin ? kJournalSizeMin : size > kJournalSizeMax ? kJournalSizeMax : size;
  return (size + cluster_size - 1) / cluster_size * cluster_size;
}

class Volume;

// The parent test of create, remove and rename: an in-use base record of a
// directory, else NotFound.
Result<record::FileRecord> read_parent(Volume& v, uint64_t number);
// A new name as UTF-16 units; InvalidName when it is not UTF-8 or not a name
// that may be created.
Result<std::u16string> new_name_units(std::string_view name);
// The $INDEX_ROOT value of an empty directory index of the parent's kind,
// from the parent's root wherever it lies.
Result<std::vector<uint8_t>> empty_index_root_like(Volume& v, const record::FileRecord& parent);

// A new file or directory: its record and its entry for the parent's index.
struct NewRecord {
  record::FileRecord record;
  std::vector<uint8_t> entry;
};
// A directory takes `index_root` as its empty root value, or, when that is
// empty, one like the root in the parent's own record.
Result<NewRecord> build_new_record(const record::FileRecord& parent, FreeRecord slot,
                                   std::u16string_view name, NodeKind kind,
                                   const InheritedSecurity& security,
                                   uint64_t now, uint32_t record_size,
                                   std::span<const uint8_t> index_root = {});

// A $FILE_NAME attribute of a file: where it lies and what it holds.
struct FileNameAt {
  AttributeAt at;
  filename::FileName name;
};
// Every $FILE_NAME of the file, in whichever of its records it lies, in list
// order (record order without a list); each resident and holding its whole
// name, else Corrupt.
Result<std::vector<FileNameAt>> file_names(const FileRecords& file);

// The names of a record that belong to one looked-up entry of a directory:
// the equal name and, for a Win32 or DOS entry, its partner of the pair.
struct MatchedNames {
  std::vector<FileNameAt> matched;  // in record order
  size_t remaining = 0;             // other names, DOS names not counted
};

// Takes the names out of the file's records.
Status remove_attributes(FileRecords& file, const std::vector<FileNameAt>& names);

}  // namespace ntfs_core::volume
